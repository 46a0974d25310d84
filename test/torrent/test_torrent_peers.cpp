// The gate every peer address passes, bans, the privileged-port filter and info-hash conflicts.
#include <string>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_peers.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using tcp = boost::asio::ip::tcp;

// Adds peers to magnet torrents and judges the outcome by what add_peer returns, which alerts come
// out and how many entries the peer list holds. The rules that decide an outcome come from the
// session's settings and port filter and from each torrent's flags and IP filter, so they are set
// before the call under test. That call runs inside on_network_thread. Alerts queued by the setup
// are popped and dropped first where a test counts them. The last test leaves peers aside and has
// two torrents claim the same info-hash.
TEST(torrent_peers, the_gate_refuses_in_order)
{
    struct row
    {
        char const* name;
        char const* address;
        int port;
        bool apply_filter;
        bool i2p;
        bool no_privileged;
        // A peer_blocked_alert reason when the peer is refused. The loop tells the two cases apart
        // by the sign alone.
        int reason; // -1 admitted
    };
    row const rows[] = {
        {"admitted", "10.0.0.1", 6881, true, false, false, -1},
        {"ip filter", "10.9.9.9", 6881, true, false, false, peer_blocked_alert::ip_filter},
        {"ip filter not applied", "10.9.9.9", 6881, false, false, false, -1},
        {"port filter", "10.0.0.1", 7000, true, false, false, peer_blocked_alert::port_filter},
        {"ip filter first", "10.9.9.9", 7000, true, false, false, peer_blocked_alert::ip_filter},
        {"i2p only", "10.0.0.1", 6881, true, true, false, peer_blocked_alert::i2p_mixed},
        {"privileged", "10.0.0.1", 1023, true, false, true, peer_blocked_alert::privileged_ports},
        {"not privileged", "10.0.0.1", 1024, true, false, true, -1},
    };
    test::network_loop loop;
    loop.on_network_thread([&] {
        port_filter ports;
        // The range holds port 7000 alone, so the filter can stay in place for all rows without
        // touching those that use 6881, 1023 or 1024.
        ports.add_rule(7000, 7000, port_filter::blocked);
        loop.impl->set_port_filter(ports);
    });
    auto filter = std::make_shared<ip_filter>();
    filter->add_rule(make_address("10.9.9.0"), make_address("10.9.9.255"), ip_filter::blocked);
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // The session is shared by all rows, so each row applies its own value, false included.
        // Otherwise the setting of the "privileged" row would carry over into a later one.
        settings_pack pack;
        pack.set_bool(settings_pack::no_connect_privileged_ports, r.no_privileged);
        add_torrent_params p = test::magnet_params(info_hash_t(sha1_hash("abcdefghijklmnopqrst")));
        // The filter is still handed to the torrent below. Only this flag makes the same address
        // pass in one row and fail in the other.
        if (!r.apply_filter) p.flags &= ~torrent_flags::apply_ip_filter;
        if (r.i2p) p.flags |= torrent_flags::i2p;
        auto const t = test::make_torrent(loop, p);
        aux::torrent_peer* entry = nullptr;
        loop.on_network_thread([&] {
            loop.impl->apply_settings_pack(pack);
            t->set_ip_filter(filter);
            // Drops what was queued before, so that the count after the call covers this one
            // add_peer.
            loop.popped<peer_blocked_alert>();
            entry = t->add_peer(tcp::endpoint(make_address(r.address), std::uint16_t(r.port)), peer_info::tracker, {});
        });
        auto const blocked = loop.popped<peer_blocked_alert>();
        if (r.reason < 0)
        {
            EXPECT_NE(entry, nullptr);
            EXPECT_TRUE(blocked.empty());
        }
        else
        {
            EXPECT_EQ(entry, nullptr);
            // Fatal on a mismatch, because the next line reads blocked[0].
            ASSERT_EQ(blocked.size(), 1u);
            EXPECT_EQ(blocked[0]->reason, r.reason);
        }
    }
}

TEST(torrent_peers, sources_and_versions)
{
    test::network_loop loop;
    sha256_hash v2;
    v2[0] = 1;
    auto const v2_only = test::make_torrent(loop, test::magnet_params(info_hash_t(v2)));
    auto const v1 = test::make_torrent(loop, test::magnet_params(info_hash_t(sha1_hash("abcdefghijklmnopqrst"))));
    loop.on_network_thread([&] {
        // Only the growth is compared, so nodes already pending do not matter. Two peers are added
        // below and the count must rise by one.
        auto const before = loop.impl->pending_dht_nodes().size();
        auto* a = v2_only->add_peer(tcp::endpoint(make_address("10.0.0.1"), 6881), peer_info::tracker, {});
        auto* b = v1->add_peer(tcp::endpoint(make_address("10.0.0.2"), 6882), peer_info::resume_data, {});
        // A fatal check inside a lambda leaves only the lambda. That is enough here, as both
        // pointers are used only within it.
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // A tracker's peer may be a DHT node; one from resume data is not offered.
        EXPECT_EQ(loop.impl->pending_dht_nodes().size(), before + 1);
        EXPECT_TRUE(a->pex_flag_0x80);
        EXPECT_FALSE(b->pex_flag_0x80);
        // The same address again finds the same entry.
        EXPECT_EQ(v1->add_peer(tcp::endpoint(make_address("10.0.0.2"), 6882), peer_info::tracker, {}), b);
        // One entry after two calls: the repeated address did not add a second, although its
        // source differed.
        EXPECT_EQ(v1->get_peer_list()->num_peers(), 1);
    });
}

TEST(torrent_peers, privileged_ports_leave_the_list_when_forbidden)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::magnet_params(info_hash_t(sha1_hash("abcdefghijklmnopqrst"))));
    settings_pack allowed;
    // Off while the peers are added, so that port 80 is not refused at the gate as port 1023 is in
    // the first test.
    allowed.set_bool(settings_pack::no_connect_privileged_ports, false);
    loop.on_network_thread([&] {
        loop.impl->apply_settings_pack(allowed);
        t->add_peer(tcp::endpoint(make_address("10.0.0.1"), 80), peer_info::tracker, {});
        t->add_peer(tcp::endpoint(make_address("10.0.0.2"), 6881), peer_info::tracker, {});
        // Drops anything the two adds queued, so the check at the end sees only what
        // port_filter_updated() posts.
        loop.popped<peer_blocked_alert>();
        t->port_filter_updated();
        EXPECT_EQ(t->get_peer_list()->num_peers(), 1);
    });
    // The list reports only entries whose connection it closed; this one had none.
    EXPECT_TRUE(loop.popped<peer_blocked_alert>().empty());
}

TEST(torrent_peers, a_changed_filter_drops_blocked_entries_only_when_applied)
{
    test::network_loop loop;
    auto filter = std::make_shared<ip_filter>();
    filter->add_rule(make_address("10.0.0.1"), make_address("10.0.0.1"), ip_filter::blocked);
    for (bool apply : {false, true})
    {
        add_torrent_params p = test::magnet_params(info_hash_t(sha1_hash("abcdefghijklmnopqrst")));
        if (!apply) p.flags &= ~torrent_flags::apply_ip_filter;
        auto const t = test::make_torrent(loop, p);
        loop.on_network_thread([&] {
            t->add_peer(tcp::endpoint(make_address("10.0.0.1"), 6881), peer_info::tracker, {});
            t->add_peer(tcp::endpoint(make_address("10.0.0.2"), 6881), peer_info::tracker, {});
            // Set after the peers are in the list, so the entry has to be removed from it. Set
            // earlier, the filter would have refused the peer in add_peer and the removal would go
            // untested.
            t->set_ip_filter(filter);
            EXPECT_EQ(t->get_peer_list()->num_peers(), apply ? 1 : 2);
        });
    }
}

TEST(torrent_peers, a_second_info_hash_owned_by_another_torrent_stops_both)
{
    test::network_loop loop;
    sha1_hash const v1("abcdefghijklmnopqrst");
    sha256_hash v2;
    v2[0] = 7;
    auto const existing = test::make_torrent(loop, test::magnet_params(info_hash_t(v1)));
    auto const magnet = test::make_torrent(loop, test::magnet_params(info_hash_t(v2)));
    auto const metadata = test::load_torrent(test::v2_torrent_file(1000, true));
    loop.on_network_thread([&] {
        // Both torrents are entered under their own hashes before the checks: v1 then leads to the
        // other torrent, v2 to the magnet itself, which is no conflict.
        loop.impl->insert_torrent(existing->info_hashes(), existing);
        loop.impl->insert_torrent(magnet->info_hashes(), magnet);
        loop.popped<alert>();
        bool conflict = false;
        // Both hashes of the new metadata are checked: one of them conflicts.
        EXPECT_FALSE(magnet->check_info_hash_conflict(info_hash_t(v2), metadata, conflict));
        EXPECT_TRUE(magnet->check_info_hash_conflict(info_hash_t(v1), metadata, conflict));
        // Repeats the previous call, with the same conflict variable, and must answer false.
        // Together with the single alert expected below, this shows that a conflict is reported
        // once.
        EXPECT_FALSE(magnet->check_info_hash_conflict(info_hash_t(v1), metadata, conflict));
    });
    // The error falls on both torrents, not just on the one whose metadata arrived.
    for (auto const& t : {existing, magnet})
    {
        EXPECT_EQ(t->error(), errors::make_error_code(errors::duplicate_torrent));
        EXPECT_EQ(t->resolve_filename(t->error_file()), "metadata");
        EXPECT_TRUE(t->is_paused());
    }
    auto const conflicts = loop.popped<torrent_conflict_alert>();
    ASSERT_EQ(conflicts.size(), 1u);
    // The alert's handle is the torrent that ran the check; the one that already held the hash is
    // in conflicting_torrent.
    EXPECT_EQ(conflicts[0]->handle, magnet->get_handle());
    EXPECT_EQ(conflicts[0]->conflicting_torrent, existing->get_handle());
}

} // namespace
} // namespace quillon
