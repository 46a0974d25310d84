// A torrent built from its parameters: the fields taken at construction, the checks on the
// metadata, its names, and its start.
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/extensions.hpp"
#include "quillon/hex.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/alert_helpers.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_peers.hpp"
#include "support/session_loop.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using aux::counters;
using test::file_spec;

// One tier for each tracker in list order, so equal tiers repeat and the length is also the number
// of trackers.
std::vector<int> tiers_of(aux::torrent& t)
{
    std::vector<int> tiers;
    t.trackers().for_each([&](aux::tracker_entry const& e) { tiers.push_back(e.tier); });
    return tiers;
}

TEST(torrent, starts_checking_resume_data_with_the_params_fields)
{
    test::network_loop loop;
    // A SHA-1 hash is 20 bytes, so the string must have 20 characters. The magnet form carries no
    // metadata, so what the torrent reports comes from the params.
    add_torrent_params p = test::magnet_params(info_hash_t(sha1_hash("abcdefghijklmnopqrst")), "name");
    p.trackerid = "tid";
    p.total_uploaded = 10;
    p.total_downloaded = 20;
    p.added_time = 1000;
    p.completed_time = 500;
    p.flags |= torrent_flags::paused | torrent_flags::sequential_download | torrent_flags::disable_pex;
    auto const t = test::make_torrent(loop, p);
    EXPECT_EQ(t->state(), torrent_status::checking_resume_data);
    // Pins the number behind the name, so reordering the enum fails here.
    EXPECT_EQ(t->state(), 7);
    EXPECT_FALSE(t->valid_metadata());
    EXPECT_EQ(t->name(), "name");
    EXPECT_EQ(t->total_uploaded(), 10);
    EXPECT_EQ(t->total_downloaded(), 20);
    // An earlier completion is raised to the time of adding.
    EXPECT_EQ(t->completed_time(), 1000);
    // The test never sets apply_ip_filter; it is there because the flags above are added to the
    // defaults with |=, not assigned.
    EXPECT_EQ(t->flags(), torrent_flags::apply_ip_filter | torrent_flags::paused | torrent_flags::sequential_download
                              | torrent_flags::disable_pex);
    EXPECT_TRUE(t->is_paused());
    EXPECT_FALSE(t->announces_to_trackers());
    EXPECT_EQ(t->save_path(), p.save_path);
    EXPECT_EQ(t->queue_position(), queue_position_t(-1));
}

TEST(torrent, times_are_clamped_and_converted)
{
    struct row
    {
        std::int32_t active;
        std::int32_t expected;
    };
    // Negative times become 0 and the top is 2^30 - 1 = 1073741823, so 2000000000 is cut to that.
    // The same input goes to all three times, so a clamp left out of one shows.
    row const rows[] = {{-5, 0}, {0, 0}, {100, 100}, {2000000000, 1073741823}};
    test::network_loop loop;
    for (row const& r : rows)
    {
        add_torrent_params p = test::magnet_params();
        p.active_time = r.active;
        p.seeding_time = r.active;
        p.finished_time = r.active;
        auto const t = test::make_torrent(loop, p);
        EXPECT_EQ(t->active_time().total, r.expected) << r.active;
        EXPECT_EQ(t->seeding_time().total, r.expected) << r.active;
        EXPECT_EQ(t->finished_time().total, r.expected) << r.active;
    }

    add_torrent_params p = test::magnet_params();
    p.completed_time = 0;
    // Far beyond the 32-bit steady range, and far before it: saturated, not wrapped.
    p.last_download = std::int64_t(1) << 60;
    p.last_upload = -(std::int64_t(1) << 60);
    auto const t = test::make_torrent(loop, p);
    EXPECT_EQ(t->completed_time(), 0);
    EXPECT_EQ(t->last_download(), time_point32(seconds32(std::numeric_limits<std::int32_t>::max())));
    EXPECT_EQ(t->last_upload(), time_point32(seconds32(std::numeric_limits<std::int32_t>::min())));

    // A time in range comes out where the clock puts it.
    p.last_download = aux::posix_time_now() - 60;
    auto const u = test::make_torrent(loop, p);
    // The time is given on the wall clock and kept on the steady one, in whole seconds. Rounding
    // and the moment between the clock readings allow one second either way.
    auto const ago = aux::steady_clock_now() - u->last_download();
    EXPECT_GE(ago.count(), 59);
    EXPECT_LE(ago.count(), 61);
}

TEST(torrent, trackers_take_the_given_tiers)
{
    struct row
    {
        std::vector<std::int32_t> tiers;
        std::vector<int> expected;
    };
    // The last tier given goes on for the trackers after it, and no tiers at all means 0.
    row const rows[] = {
        {{3}, {3, 3}},
        {{}, {0, 0}},
        {{1, 5}, {1, 5}},
    };
    test::network_loop loop;
    for (row const& r : rows)
    {
        add_torrent_params p = test::magnet_params();
        // The empty URL is dropped and uses up no tier: with tiers 1 and 5 the second tracker,
        // third in this list, still gets 5.
        p.trackers = {"http://a.example/announce", "", "http://b.example/announce"};
        p.tracker_tiers = r.tiers;
        auto const t = test::make_torrent(loop, p);
        EXPECT_EQ(tiers_of(*t), r.expected);
        // Kept in the stand-in metadata until the real one arrives.
        EXPECT_EQ(t->torrent_file().trackers().size(), 2u);
    }
}

TEST(torrent, metadata_trackers_unless_overridden)
{
    test::network_loop loop;
    auto const ti = test::load_torrent(
        test::v1_torrent_file({{"f", 100}}, {{"announce", test::str("http://meta.example/announce")}}));
    for (bool override_trackers : {false, true})
    {
        add_torrent_params p = test::params_for(ti);
        p.trackers = {"udp://meta.example:80/announce"};
        if (override_trackers) p.flags |= torrent_flags::override_trackers;
        auto const t = test::make_torrent(loop, p);
        std::vector<std::string> urls;
        t->trackers().for_each([&](aux::tracker_entry const& e) { urls.push_back(e.url); });
        // The UDP tracker of the same host goes first.
        std::vector<std::string> const expected =
            override_trackers
                ? std::vector<std::string>{"udp://meta.example:80/announce"}
                : std::vector<std::string>{"udp://meta.example:80/announce", "http://meta.example/announce"};
        EXPECT_EQ(urls, expected);
        // The flag is an instruction for construction only. It is used up there and not reported
        // as a flag of the torrent.
        EXPECT_EQ(t->flags() & torrent_flags::override_trackers, torrent_flags_t{});
    }
}

TEST(torrent, url_seeds_of_multi_file_torrents_name_directories)
{
    struct row
    {
        std::vector<file_spec> files;
        char const* url;
        char const* expected;
    };
    // With several files the URL names a directory, so a missing slash is added and a present one
    // is not doubled. With one file the URL names the file itself, where a slash would change it.
    row const rows[] = {
        {{{"a", 10}, {"b", 20}}, "http://seed.example/t", "http://seed.example/t/"},
        {{{"a", 10}, {"b", 20}}, "http://seed.example/t/", "http://seed.example/t/"},
        {{{"a", 10}}, "http://seed.example/t", "http://seed.example/t"},
    };
    test::network_loop loop;
    for (row const& r : rows)
    {
        add_torrent_params p = test::params_for(test::load_torrent(test::v1_torrent_file(r.files)));
        p.url_seeds = {r.url};
        auto const t = test::make_torrent(loop, p);
        EXPECT_EQ(t->web_seeds(), std::set<std::string>{r.expected});
    }
}

TEST(torrent, seed_mode_only_with_everything_wanted_and_had)
{
    struct row
    {
        char const* name;
        std::vector<download_priority_t> file_priorities;
        std::vector<download_priority_t> piece_priorities;
        int have;
        bool seed_mode;
    };
    // With -1 have_pieces is not filled in and nothing counts as missing, unlike a bitfield of 2
    // with 1 set. The second row gives a priority for the first piece only: a piece the list does
    // not reach counts as wanted.
    row const rows[] = {
        {"all", {}, {}, -1, true},
        {"priorities given", {download_priority_t(4), download_priority_t(7)}, {download_priority_t(1)}, -1, true},
        {"a file not wanted", {download_priority_t(4), download_priority_t(0)}, {}, -1, false},
        {"a piece not wanted", {}, {download_priority_t(4), download_priority_t(0)}, -1, false},
        {"a piece missing", {}, {}, 1, false},
        {"every piece had", {}, {}, 2, true},
    };
    test::network_loop loop;
    // 16384 + 10000 = 26384 bytes make 2 pieces of 16 KiB, which is the size given to have_pieces
    // below.
    auto const ti = test::load_torrent(test::v1_torrent_file({{"a", 16384}, {"b", 10000}}));
    for (row const& r : rows)
    {
        add_torrent_params p = test::params_for(ti);
        p.flags |= torrent_flags::seed_mode;
        p.file_priorities = r.file_priorities;
        p.piece_priorities = r.piece_priorities;
        if (r.have >= 0)
        {
            p.have_pieces.resize(2, false);
            for (int i = 0; i < r.have; ++i) p.have_pieces.set_bit(piece_index_t(i));
        }
        auto const t = test::make_torrent(loop, p);
        EXPECT_EQ(t->in_seed_mode(), r.seed_mode) << r.name;
        // The torrent has not been started and no data was checked, so what makes it a seed here
        // is the seed-mode promise alone.
        EXPECT_EQ(t->is_seed(), r.seed_mode) << r.name;
    }
    // Without metadata there is nothing to be a seed of.
    add_torrent_params p = test::magnet_params();
    p.flags |= torrent_flags::seed_mode;
    EXPECT_FALSE(test::make_torrent(loop, p)->in_seed_mode());
}

TEST(torrent, piece_layers_are_checked_against_the_roots)
{
    test::network_loop loop;
    for (bool hybrid : {false, true})
    {
        // Three full blocks of 16384 bytes and one of 5, hence the 4 blocks in the first tree.
        // Both the v2 and the hybrid form must pass.
        auto const t = test::make_torrent(
            loop, test::params_for(test::load_torrent(test::v2_torrent_file(3 * 16384 + 5, hybrid))));
        EXPECT_TRUE(t->piece_layers_validated()) << hybrid;
        // A pad file after the last file gets an empty tree.
        ASSERT_GE(t->merkle_trees().size(), 1u);
        EXPECT_EQ(t->merkle_trees()[0].num_blocks(), 4);
    }

    // A layer that does not hash to its root never reaches a torrent: loading refuses it with
    // the error the torrent would raise.
    std::string bad_layer;
    // The layer is the hashes of the single blocks joined end to end. Flipping one bit in the
    // first hash keeps the length right, so only checking against the root can catch it.
    for (auto const& h : test::block_hashes(3 * 16384 + 5)) bad_layer += h;
    bad_layer[7] ^= 1;
    try
    {
        test::load_torrent(test::v2_torrent_file(3 * 16384 + 5, false, &bad_layer));
        // Reached only if loading did not throw; without it the test would then pass in silence.
        ADD_FAILURE();
    }
    catch (system_error const& e)
    {
        EXPECT_EQ(e.code(), errors::make_error_code(errors::torrent_invalid_piece_layer));
        EXPECT_EQ(e.code().message(), "a piece layer is invalid");
    }

    // A file of one piece has no layer to check.
    auto const small =
        test::make_torrent(loop, test::params_for(test::load_torrent(test::v2_torrent_file(1000, false))));
    EXPECT_TRUE(small->piece_layers_validated());
}

TEST(torrent, counts_pieces_and_torrents_without_the_ip_filter)
{
    test::network_loop loop;
    auto const& stats = loop.impl->stats_counters();
    // The reference stays live while the counters move, so the starting values are copied first
    // and the test compares differences: 40000 bytes are two pieces of 16384 and one of 7232, so 3
    // more.
    std::int64_t const pieces = stats[counters::num_total_pieces_added];
    std::int64_t const unfiltered = stats[counters::non_filter_torrents];
    add_torrent_params p = test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}})));
    p.flags &= ~torrent_flags::apply_ip_filter;
    auto const t = test::make_torrent(loop, p);
    EXPECT_EQ(stats[counters::num_total_pieces_added], pieces + 3);
    EXPECT_EQ(stats[counters::non_filter_torrents], unfiltered + 1);
    loop.on_network_thread([&] {
        // Aborting twice must lower the count once, or it would drift below the number of torrents
        // that are there.
        t->abort();
        t->abort();
    });
    EXPECT_EQ(stats[counters::non_filter_torrents], unfiltered);
}

TEST(torrent, names_in_alerts)
{
    test::network_loop loop;
    sha1_hash const v1("abcdefghijklmnopqrst");
    sha256_hash v2;
    v2[0] = 0x5e;
    struct row
    {
        info_hash_t hashes;
        char const* name;
        std::string expected;
    };
    // Without a name the alert shows the hash in hex, and the v2 hash wins when both are present:
    // 32 bytes give 64 digits, 20 bytes give 40. A given name goes before either.
    std::vector<row> const rows = {
        {info_hash_t(v1), "", to_hex({v1.data(), 20})},
        {info_hash_t(v1, v2), "", to_hex({v2.data(), 32})},
        {info_hash_t(v1), "given", "given"},
    };
    for (row const& r : rows)
    {
        auto const t = test::make_torrent(loop, test::magnet_params(r.hashes, r.name));
        // The hash stands in for the name in alerts only; name() stays empty.
        EXPECT_EQ(t->name(), r.name);
        loop.on_network_thread([&] { t->set_state(torrent_status::downloading_metadata); });
        auto const alerts = loop.popped<state_changed_alert>();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(std::string(alerts[0]->torrent_name()), r.expected);
        EXPECT_TRUE(r.expected.size() != 40 || r.hashes.has_v2() == false);
    }
    auto const ti = test::load_torrent(test::v1_torrent_file({{"a", 10}}));
    EXPECT_EQ(test::make_torrent(loop, test::params_for(ti))->name(), "T");
}

// Remapping the files to another root folder moves them, not the torrent's name: its own name,
// its alerts and its start's log line keep the metadata's.
TEST(torrent, a_remap_to_another_root_keeps_the_metadatas_name)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::params_for(test::remapped_to_another_root()));
    std::vector<std::string> lines;
    std::vector<std::string> alert_names;
    loop.on_network_thread([&] {
        // Throws away what construction posted, so the alerts collected below come from start().
        // Their text is copied out inside the lambda, and the checks after it need no alert
        // object.
        loop.popped<alert>();
        t->start();
        std::vector<alert*> posted;
        loop.impl->alerts().get_all(posted);
        for (auto const* a : test::alerts_of<torrent_log_alert>(posted))
        {
            lines.emplace_back(a->log_message());
            alert_names.emplace_back(a->torrent_name());
        }
    });
    EXPECT_EQ(t->name(), "T");
    EXPECT_EQ(std::ranges::count_if(
                  lines, [](std::string const& l) { return l.starts_with("creating torrent: T max-uploads: "); }),
              1);
    // Guards the loop after it, which would pass without checking anything if no alert had come.
    ASSERT_FALSE(alert_names.empty());
    for (auto const& name : alert_names) EXPECT_EQ(name, "T");
    loop.on_network_thread([&] { t->abort(); });
}

TEST(torrent, start_applies_the_params_limits_and_peers)
{
    test::network_loop loop;
    add_torrent_params p = test::magnet_params(info_hash_t(sha1_hash("abcdefghijklmnopqrst")));
    p.max_uploads = 3;
    p.max_connections = 7;
    p.upload_limit = 1000;
    p.download_limit = -1;
    // The torrent connects to them at once: both on loopback.
    p.peers = {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 6881),
               boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 6881)};
    auto const t = test::make_torrent(loop, p);
    // Drops earlier state changes, so the single one counted further down belongs to start().
    loop.popped<state_changed_alert>();
    std::size_t dht_nodes = 0;
    loop.on_network_thread([&] {
        // The count is taken before start() on the network thread, so an equal count later means
        // the two peers added none.
        dht_nodes = loop.impl->pending_dht_nodes().size();
        t->start();
    });
    EXPECT_EQ(t->max_uploads(), 3);
    EXPECT_EQ(t->max_connections(), 7);
    EXPECT_EQ(t->upload_limit(), 1000);
    EXPECT_EQ(t->download_limit(), -1);
    // The upload limit of 1000 is what calls for a class of its own; the second torrent, with no
    // limits, keeps 0, which stands for none.
    EXPECT_NE(t->peer_class(), peer_class_t{0});
    ASSERT_NE(t->get_peer_list(), nullptr);
    EXPECT_EQ(t->get_peer_list()->num_peers(), 2);
    // Equality rather than a bit test: resume_data must be the only source noted for the peers.
    for (auto const* entry : *t->get_peer_list())
        EXPECT_EQ(entry->source, static_cast<std::uint8_t>(peer_info::resume_data));
    // Peers from resume data are not offered to the DHT.
    loop.on_network_thread([&] { EXPECT_EQ(loop.impl->pending_dht_nodes().size(), dht_nodes); });
    // Without metadata the torrent waits for it.
    EXPECT_EQ(t->state(), torrent_status::downloading_metadata);
    auto const changes = loop.popped<state_changed_alert>();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]->prev_state, torrent_status::checking_resume_data);

    // Unlimited limits make no peer class.
    auto const u = test::make_torrent(loop, test::magnet_params());
    loop.on_network_thread([&] { u->start(); });
    EXPECT_EQ(u->peer_class(), peer_class_t{0});
    EXPECT_EQ(u->max_uploads(), -1);
    EXPECT_EQ(u->max_connections(), -1);
    // The connections go before the torrent whose peer list they point into.
    loop.on_network_thread([&] { t->abort(); });
}

// Counts what a torrent tells it of its check.
struct check_hearing_plugin final : torrent_plugin
{
    int heard = 0;
    void on_files_checked() override { ++heard; }
};

// A plugin added once the torrent's connections are set up, which metadata does, hears at once
// that the files are checked; one added to a magnet link waits for that.
TEST(torrent, a_plugin_hears_of_the_check_once_connections_are_set_up)
{
    struct row
    {
        char const* name;
        add_torrent_params params;
        int heard;
    };
    // Neither torrent is started, so the difference comes from construction alone: the one with
    // metadata has its connections set up by then.
    row const rows[] = {
        {"metadata", test::one_file_params(), 1},
        {"magnet link", test::magnet_params(info_hash_t(sha1_hash("abcdefghijklmnopqrst"))), 0},
    };
    test::network_loop loop;
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto const t = test::make_torrent(loop, r.params);
        // The test keeps its own shared pointer so that it can read the count after handing the
        // plugin to the torrent.
        auto const plugin = std::make_shared<check_hearing_plugin>();
        loop.on_network_thread([&] { t->add_extension(plugin); });
        EXPECT_EQ(plugin->heard, r.heard);
    }
}

TEST(torrent, start_with_metadata_builds_storage)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 10}}))));
    // Construction with metadata must not make the storage yet; that is left to start().
    EXPECT_FALSE(t->has_storage());
    // Read before the disk's answer to the resume check moves the state on.
    torrent_status::state_t state{};
    // Starting and reading happen in one call on the network thread, so no answer handled on that
    // thread can come in between.
    loop.on_network_thread([&] {
        t->start();
        state = t->state();
    });
    EXPECT_TRUE(t->has_storage());
    EXPECT_EQ(state, torrent_status::checking_resume_data);
    EXPECT_NE(t->torrent_file_copy(), nullptr);
}

} // namespace
} // namespace quillon
