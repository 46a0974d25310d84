// The session's torrent registry as the engine reaches it: lookups by info-hash and by
// obfuscated hash, re-keying and removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <random>

#include "quillon/aux/peer_class_set.hpp"
#include "quillon/extensions.hpp"
#include "quillon/hasher.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_info.hpp"
#include "support/metadata_fixtures.hpp"
#include "support/running_session.hpp"
#include "support/temp_folder.hpp"
#include "support/torrent_connection.hpp"

namespace quillon {
namespace {

using test::recording_torrent;

TEST(session_registry, lookups_rekeying_and_removal)
{
    session s(test::quiet_params());
    auto v1 = test::add_recording_torrent(s, 0, info_hash_t(test::filled_hash(1)));
    auto hybrid =
        test::add_recording_torrent(s, 0, info_hash_t(test::filled_hash(2), test::filled_hash<sha256_hash>(3)));
    auto last = test::add_recording_torrent(s, 0, info_hash_t(test::filled_hash(4)));

    // The host's lookups, by SHA-1 or SHA-256.
    EXPECT_EQ(s.find_torrent(test::filled_hash(1)).lock_torrent(), v1);
    EXPECT_EQ(s.find_torrent(test::filled_hash<sha256_hash>(3)).lock_torrent(), hybrid);
    EXPECT_FALSE(s.find_torrent(test::filled_hash(8)).is_valid());
    EXPECT_FALSE(s.find_torrent(test::filled_hash<sha256_hash>(8)).is_valid());

    // The engine-side checks run in sync_call, which returns once the lambda has finished, so the
    // lambda can capture the test's locals by reference.
    s.sync_call([&](aux::session_impl& impl) {
        EXPECT_EQ(impl.num_torrents(), 3);
        EXPECT_EQ(impl.find_torrent(info_hash_t(test::filled_hash(1))).lock(), v1);
        EXPECT_EQ(impl.find_torrent(info_hash_t(test::filled_hash(2))).lock(), hybrid);
        EXPECT_EQ(impl.find_torrent(info_hash_t(test::filled_hash<sha256_hash>(3))).lock(), hybrid);
        EXPECT_TRUE(impl.find_torrent(info_hash_t(test::filled_hash(9))).expired());

        // SHA-1("req2" + v1 key) XOR a mask, as an encrypted handshake sends it.
        sha1_hash const mask = test::filled_hash(0x5a);
        // The length 4 covers just the letters of "req2", so the literal's terminating zero stays
        // out of the hash.
        hasher h("req2", 4);
        h.update({test::filled_hash(1).data(), 20});
        sha1_hash sent = h.final();
        // XOR undoes itself: applying the same mask to the sent bytes gives back the hash. With
        // the zero mask tried below, the masked bytes stay as they are and match no torrent.
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] ^= mask[i];
        EXPECT_EQ(impl.find_encrypted_torrent(sent, mask), v1.get());
        EXPECT_EQ(impl.find_encrypted_torrent(sent, test::filled_hash(0)), nullptr);

        // Metadata arrived with a v2 hash: the torrent answers to both keys now.
        info_hash_t const old = v1->ih;
        v1->ih = info_hash_t(test::filled_hash(1), test::filled_hash<sha256_hash>(7));
        EXPECT_TRUE(impl.update_torrent_info_hash(v1, old));
        EXPECT_EQ(impl.find_torrent(info_hash_t(test::filled_hash<sha256_hash>(7))).lock(), v1);
        // A second key is not a second torrent, so the count stays at 3.
        EXPECT_EQ(impl.num_torrents(), 3);

        // The last torrent takes the removed one's slot.
        impl.remove_torrent_impl(hybrid, {});
        EXPECT_EQ(impl.num_torrents(), 2);
        // The test still owns hybrid here, so an expired pointer means the registry no longer
        // finds the torrent, not that the torrent has been destroyed.
        EXPECT_TRUE(impl.find_torrent(info_hash_t(test::filled_hash<sha256_hash>(3))).expired());
    });
    // After the removal this local may be the torrent's last owner. It is handed to the helper so
    // that the torrent does not simply die with the local on the test's thread.
    test::release_on_network_thread(s, hybrid);
}

// Answers for unknown torrents: declines, or supplies the torrent it holds.
struct supplying_plugin final : plugin
{
    // Null makes the plugin decline; otherwise this is the torrent it supplies.
    std::shared_ptr<torrent_info> ti;
    std::string save_path;
    int asked = 0;
    // Holds the result of the latest call only, and stays false until the plugin has been asked.
    bool live_handle = false;

    bool on_unknown_torrent(info_hash_t const&, peer_connection_handle const& h, add_torrent_params& p) override
    {
        // The call is counted and the handle checked before the plugin decides, so a declining
        // plugin records them too.
        ++asked;
        live_handle = !h.expired();
        if (!ti) return false;
        // The added torrent gets its own copy, so the plugin's torrent_info is not shared with the
        // session.
        p.ti = std::make_shared<torrent_info>(*ti);
        p.save_path = save_path;
        return true;
    }
};

TEST(session_registry, plugins_supply_an_unknown_torrent_for_an_incoming_peer)
{
    test::temp_folder folder;
    // One piece of 16384 bytes is the whole file: length equals piece length, so "pieces" holds a
    // single SHA-1 digest.
    std::string const piece(16384, 'u');
    std::string const file = test::dict({{"info", test::dict({{"name", test::str("unknown")},
                                                              {"piece length", test::num(16384)},
                                                              {"length", test::num(16384)},
                                                              {"pieces", test::str(test::openssl_sha1(piece))}})}});
    auto const ti = std::make_shared<torrent_info>(std::span<char const>(file.data(), file.size()));
    auto const declining = std::make_shared<supplying_plugin>();
    auto const supplying = std::make_shared<supplying_plugin>();
    supplying->ti = ti;
    supplying->save_path = folder.path();
    auto const after = std::make_shared<supplying_plugin>();

    session s(test::quiet_params());
    s.sync_call([&](aux::session_impl& impl) {
        // The peer has to be owned by a shared_ptr, since plugins receive a handle that can
        // expire. The stack object at the end of this test shows what happens without an owner.
        auto const peer = std::make_shared<test::torrent_connection>(impl);
        sha1_hash const ih = ti->info_hashes().v1;

        // Nobody answers: nothing is added.
        impl.add_ses_extension(declining);
        EXPECT_TRUE(impl.delay_load_torrent(ih, peer.get()).expired());
        EXPECT_EQ(declining->asked, 1);
        EXPECT_TRUE(declining->live_handle);

        // The first that answers ends the search; its torrent is added and returned.
        impl.add_ses_extension(supplying);
        impl.add_ses_extension(after);
        std::shared_ptr<aux::torrent> const t = impl.delay_load_torrent(ih, peer.get()).lock();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->info_hashes().v1, ih);
        EXPECT_EQ(impl.find_torrent(info_hash_t(ih)).lock(), t);
        // Plugins are asked in the order they were added. The declining one is asked again and
        // reaches 2, the supplying one answers, and the one added after it is not asked.
        EXPECT_EQ(declining->asked, 2);
        EXPECT_EQ(supplying->asked, 1);
        EXPECT_EQ(after->asked, 0);

        // A connection nobody owns cannot be handed to plugins.
        test::connection_stub unowned;
        // The stub lives on the stack with no shared_ptr behind it, so a weak handle to it cannot
        // be made and std::bad_weak_ptr comes out of the call.
        EXPECT_THROW(impl.delay_load_torrent(ih, &unowned), std::bad_weak_ptr);
    });
}

TEST(session_registry, removing_through_a_gone_handle_throws_on_the_callers_thread)
{
    session s(test::quiet_params());
    torrent_handle h;
    s.sync_call([&h](aux::session_impl& impl) {
        // The torrent is never added to the session, and t is its only owner. It dies when the
        // lambda returns, which leaves h pointing at a torrent that is gone.
        auto t = std::make_shared<recording_torrent>(impl, 0, info_hash_t(test::filled_hash(1)));
        h = torrent_handle(t);
    });
    // Two kinds of invalid handle must behave alike: one whose torrent has died and one that never
    // had a torrent.
    for (torrent_handle const& gone : {h, torrent_handle()})
    {
        try
        {
            // The exception has to surface from this call for the catch below to see it; an error
            // raised later on another thread would reach ADD_FAILURE instead.
            s.remove_torrent(gone, session_handle::delete_files);
            ADD_FAILURE() << "a gone handle must throw";
        }
        catch (boost::system::system_error const& e)
        {
            EXPECT_EQ(e.code(), make_error_code(errors::invalid_torrent_handle));
        }
    }
    // Checked at compile time: a different value for this flag stops the build.
    static_assert(static_cast<std::uint8_t>(session_handle::delete_partfile) == 2);
}

TEST(session_registry, ip_filter_reaches_every_torrent_and_bans_post_alerts)
{
    session s(test::quiet_params());
    auto a = test::add_recording_torrent(s, 0, info_hash_t(test::filled_hash(1)));
    auto b = test::add_recording_torrent(s, 0, info_hash_t(test::filled_hash(2)));
    // Alerts from adding the two torrents are thrown away here, so the pops below see what the
    // bans post.
    test::drain(s);

    // No filter yet: a ban makes one holding exactly the banned address.
    auto const addr = boost::asio::ip::make_address("10.1.2.3");
    s.sync_call([&](aux::session_impl& impl) { impl.ban_ip(addr); });
    auto const bans = test::alerts_of<ip_ban_alert>(test::pop(s));
    ASSERT_EQ(bans.size(), 1u);
    EXPECT_EQ(bans[0]->banned_address, addr);
    ip_filter const f = s.get_ip_filter();
    auto const v4 = f.export_filter().first;
    std::vector<address_range<boost::asio::ip::address_v4>> blocked;
    // Ranges with other flags are passed over. What remains must be one range that starts and ends
    // at 10.1.2.3.
    for (auto const& r : v4)
        if (r.flags == ip_filter::blocked) blocked.push_back(r);
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].first, addr.to_v4());
    EXPECT_EQ(blocked[0].last, addr.to_v4());
    for (auto const& t : {a, b})
    {
        // The recording torrent keeps each filter it is handed, so the size counts how often the
        // session passed one on: 1 after the first ban, 2 after the second, 3 after the
        // replacement.
        ASSERT_EQ(t->ip_filters.size(), 1u);
        EXPECT_EQ(t->ip_filters[0]->access(addr), ip_filter::blocked);
    }

    // Without the ip_block category the ban is silent, and still reaches the torrents.
    settings_pack quiet;
    quiet.set_int(settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(alert_category::error)));
    // The mask has to be in force before the ban, or the ban could still post its alert.
    test::apply_now(s, quiet);
    s.sync_call([](aux::session_impl& impl) { impl.ban_ip(boost::asio::ip::make_address("::1")); });
    EXPECT_TRUE(test::alerts_of<ip_ban_alert>(test::pop(s)).empty());
    EXPECT_EQ(a->ip_filters.size(), 2u);

    // A new filter replaces the old one in every torrent.
    ip_filter fresh;
    fresh.add_rule(boost::asio::ip::make_address("1.2.3.4"), boost::asio::ip::make_address("1.2.3.9"),
                   ip_filter::blocked);
    s.set_ip_filter(fresh);
    // The torrents' records are read directly from this thread, so the new filter must have
    // reached them first.
    test::flush(s);
    ASSERT_EQ(b->ip_filters.size(), 3u);
    EXPECT_EQ(b->ip_filters[2]->access(boost::asio::ip::make_address("1.2.3.5")), ip_filter::blocked);
    EXPECT_EQ(b->ip_filters[2]->access(addr), 0u);
    EXPECT_EQ(s.get_ip_filter().access(addr), 0u);
}

TEST(session_registry, peer_classes_through_the_handle)
{
    session s(test::quiet_params());
    EXPECT_EQ(s.get_peer_class(session_handle::global_peer_class_id).label, "global");
    EXPECT_EQ(s.get_peer_class(session_handle::local_peer_class_id).label, "local");

    peer_class_t const c = s.create_peer_class("mine");
    // The built-in classes take the ids below 3, so the first class a host creates gets 3.
    EXPECT_EQ(c, 3u);
    peer_class_info info = s.get_peer_class(c);
    EXPECT_EQ(info.label, "mine");
    info.upload_limit = 1000;
    info.ignore_unchoke_slots = true;
    s.set_peer_class(c, info);
    EXPECT_EQ(s.get_peer_class(c).upload_limit, 1000);
    EXPECT_TRUE(s.get_peer_class(c).ignore_unchoke_slots);

    s.delete_peer_class(c);
    // Unknown ids: an empty record; delete and set change nothing.
    for (peer_class_t id : {c, peer_class_t(31), peer_class_t(1000)})
    {
        s.delete_peer_class(id);
        // info still carries the label "mine" and a limit of 1000, so a set that took effect on an
        // unknown id would show up in the record read next.
        s.set_peer_class(id, info);
        peer_class_info const gone = s.get_peer_class(id);
        EXPECT_EQ(gone.label, "");
        EXPECT_EQ(gone.upload_limit, 0);
        EXPECT_EQ(gone.connection_limit_factor, 0);
        EXPECT_FALSE(gone.ignore_unchoke_slots);
    }
    // A null label is accepted, and the deleted class's id is handed out again. The filters below
    // rely on c naming a live class once more.
    EXPECT_EQ(s.create_peer_class(nullptr), c);

    // The filters decide the classes of a new connection: 8.8.8.8 over uTP joins none while
    // rate_limit_utp is off, with the class-type filter as start-up leaves it.
    settings_pack p;
    p.set_bool(settings_pack::rate_limit_utp, false);
    test::apply_now(s, p);
    // Runs the session's class selection on an empty set and returns how many classes were joined,
    // not which ones.
    auto classes = [&](char const* a, peer_class_type_filter::socket_type_t st) {
        return s.sync_call_ret([&](aux::session_impl& impl) {
            aux::peer_class_set set;
            impl.set_peer_classes(&set, boost::asio::ip::make_address(a), st);
            return set.num_classes();
        });
    };
    EXPECT_EQ(classes("8.8.8.8", peer_class_type_filter::utp_socket), 0);
    EXPECT_EQ(classes("8.8.8.8", peer_class_type_filter::tcp_socket), 2);

    ip_filter by_address;
    by_address.add_rule(boost::asio::ip::make_address("0.0.0.0"), boost::asio::ip::make_address("255.255.255.255"),
                        1u << c);
    s.set_peer_class_filter(by_address);
    peer_class_type_filter types;
    types.add(peer_class_type_filter::utp_socket, session_handle::local_peer_class_id);
    s.set_peer_class_type_filter(types);
    // Every address maps to the new class c; uTP adds the local class, TCP no longer the tcp class.
    EXPECT_EQ(classes("8.8.8.8", peer_class_type_filter::utp_socket), 2);
    EXPECT_EQ(classes("8.8.8.8", peer_class_type_filter::tcp_socket), 1);
}

// Adds a magnet-like torrent through the session's own add, which queues it at the end.
std::shared_ptr<aux::torrent> add_magnet(session& s, std::uint8_t id)
{
    // The id fills the info-hash, so torrents added to one session need different ids.
    return s.add_torrent(test::magnet_params(info_hash_t(test::filled_hash(id)))).lock_torrent();
}

// The result follows the order of ts, not of the queue: entry i is the position of ts[i], and -1
// means it is not queued.
std::vector<int> positions(session& s, std::vector<std::shared_ptr<aux::torrent>> const& ts)
{
    return s.sync_call_ret([&](aux::session_impl&) {
        std::vector<int> out;
        for (auto const& t : ts) out.push_back(static_cast<int>(t->queue_position()));
        return out;
    });
}

TEST(session_registry, queue_moves_renumber_the_torrents_between)
{
    struct row
    {
        int from;
        int to;
        std::vector<int> expected; // the positions of the torrents first queued at 0..5
    };
    // In the first row torrent 5 moves to position 1, and those at 1 to 4 shift up to 2 to 5. In
    // the second, 100 is past the end and becomes 5, while those at 2 to 5 shift down. Moving to
    // the same place changes nothing, and -1 takes the torrent out and closes the gap.
    row const rows[] = {
        {5, 1, {0, 2, 3, 4, 5, 1}}, {1, 100, {0, 5, 1, 2, 3, 4}}, {0, 5, {5, 0, 1, 2, 3, 4}},
        {3, 3, {0, 1, 2, 3, 4, 5}}, {2, -1, {0, 1, -1, 2, 3, 4}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(std::to_string(r.from) + " -> " + std::to_string(r.to));
        // A fresh session for each row, so that a move starts from positions 0 to 5 and not from
        // the previous row's result.
        session s(test::quiet_params());
        std::vector<std::shared_ptr<aux::torrent>> ts;
        for (std::uint8_t i = 0; i < 6; ++i) ts.push_back(add_magnet(s, std::uint8_t(i + 1)));
        ASSERT_EQ(positions(s, ts), (std::vector<int>{0, 1, 2, 3, 4, 5}));
        s.sync_call([&](aux::session_impl&) { ts[std::size_t(r.from)]->set_queue_position(queue_position_t(r.to)); });
        EXPECT_EQ(positions(s, ts), r.expected);
    }
}

TEST(session_registry, a_torrent_out_of_the_queue_ignores_negative_positions_and_rejoins)
{
    session s(test::quiet_params());
    std::vector<std::shared_ptr<aux::torrent>> ts;
    for (std::uint8_t i = 0; i < 3; ++i) ts.push_back(add_magnet(s, std::uint8_t(i + 1)));
    s.sync_call([&](aux::session_impl& impl) {
        // Leaving closes the gap: the other two move from 1 and 2 to 0 and 1. The repeated calls
        // must not shift them a second time.
        impl.set_queue_position(ts[0].get(), queue_position_t(-1));
        // Not queued now: any negative position leaves the queue as it is.
        impl.set_queue_position(ts[0].get(), queue_position_t(-1));
        impl.set_queue_position(ts[0].get(), queue_position_t(-7));
    });
    EXPECT_EQ(positions(s, ts), (std::vector<int>{-1, 0, 1}));
    // Joining between the others, then at the end however far it asks.
    s.sync_call([&](aux::session_impl& impl) { impl.set_queue_position(ts[0].get(), queue_position_t(1)); });
    // Rejoining at 1 pushes the torrent that held 1 up to 2, while the one at 0 stays.
    EXPECT_EQ(positions(s, ts), (std::vector<int>{1, 0, 2}));
    s.sync_call([&](aux::session_impl& impl) {
        impl.set_queue_position(ts[0].get(), queue_position_t(-1));
        impl.set_queue_position(ts[0].get(), queue_position_t(50));
    });
    // With the torrent out again the others hold 0 and 1, so a request for 50 is cut to 2, the
    // first free position.
    EXPECT_EQ(positions(s, ts), (std::vector<int>{2, 0, 1}));
}

TEST(session_registry, removal_renumbers_the_queue_and_reports_what_it_could_not_delete)
{
    session s(test::quiet_params());
    std::vector<std::shared_ptr<aux::torrent>> ts;
    for (std::uint8_t i = 0; i < 4; ++i) ts.push_back(add_magnet(s, std::uint8_t(i + 1)));
    test::drain(s);

    // No storage, so nothing to delete: the host hears so, with no error.
    s.remove_torrent(ts[1]->get_handle(), session_handle::delete_files);
    test::flush(s);
    auto alerts = test::pop(s);
    auto const failed = test::alerts_of<torrent_delete_failed_alert>(alerts);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(failed[0]->error);
    EXPECT_EQ(test::alerts_of<torrent_removed_alert>(alerts).size(), 1u);
    // The removed torrent reports -1, and the two behind it move from 2 and 3 to 1 and 2.
    EXPECT_EQ(positions(s, ts), (std::vector<int>{0, -1, 1, 2}));
    EXPECT_FALSE(s.find_torrent(test::filled_hash(2)).is_valid());
    s.sync_call([&](aux::session_impl& impl) {
        EXPECT_FALSE(ts[1]->is_added());
        EXPECT_TRUE(ts[1]->is_aborted());
        // The array's last torrent took the slot.
        EXPECT_EQ(impl.num_torrents(), 3);
    });
    // Array order and queue order differ after a removal. Torrent 3 fills slot 1 of the array,
    // giving 0, 3, 2, while the queue still runs 0, 2, 3.
    EXPECT_EQ(s.get_torrents(),
              (std::vector<torrent_handle>{ts[0]->get_handle(), ts[3]->get_handle(), ts[2]->get_handle()}));

    // Removed already: a second removal does nothing.
    s.remove_torrent(ts[1]->get_handle());
    test::flush(s);
    EXPECT_TRUE(test::alerts_of<torrent_removed_alert>(test::pop(s)).empty());
    test::release_on_network_thread(s, ts);
}

TEST(session_registry, disconnect_candidates_prefer_peers_then_finished_then_more_peers)
{
    session s(test::quiet_params());
    // With no torrents in the session there is no candidate, and the result is an empty weak
    // pointer.
    EXPECT_TRUE(
        s.sync_call_ret([](aux::session_impl& impl) { return impl.find_disconnect_candidate_torrent(); }).expired());
    // The torrents report 0, 2, 5 and 5 peers, so the two with 5 compete for the pick.
    test::add_recording_torrent(s, 0, info_hash_t(test::filled_hash(1)));
    test::add_recording_torrent(s, 2, info_hash_t(test::filled_hash(2)));
    auto more = test::add_recording_torrent(s, 5, info_hash_t(test::filled_hash(3)));
    auto also_more = test::add_recording_torrent(s, 5, info_hash_t(test::filled_hash(4)));
    auto const pick = [&] {
        return s.sync_call_ret([](aux::session_impl& impl) { return impl.find_disconnect_candidate_torrent(); }).lock();
    };
    // The first of two equals.
    EXPECT_EQ(pick(), more);
    s.sync_call([&](aux::session_impl& impl) { impl.remove_torrent_impl(more, {}); });
    // The removed torrent must no longer be considered, and the other one with 5 peers still beats
    // the one with 2.
    EXPECT_EQ(pick(), also_more);
    test::release_on_network_thread(s, more);
}

TEST(session_registry, collections_are_found_in_array_order)
{
    session s(test::quiet_params());
    test::temp_folder dir;
    auto const with_collections = [&](std::string const& name, std::vector<std::string> const& names) {
        using namespace test;
        std::vector<std::string> encoded;
        for (auto const& n : names) encoded.push_back(str(n));
        // The name is part of the info dictionary, so "a" and "c" get different info-hashes
        // although both list "music". The 20 characters in "pieces" stand for one SHA-1 digest, as
        // a single piece needs.
        std::string const info = dict({{"collections", list(encoded)},
                                       {"length", num(16384)},
                                       {"name", str(name)},
                                       {"piece length", num(16384)},
                                       {"pieces", str(std::string(20, 'p'))}});
        add_torrent_params p = magnet_params();
        p.ti = std::make_shared<torrent_info>(std::span<char const>(dict({{"info", info}})));
        p.save_path = dir.path();
        return s.add_torrent(p);
    };
    torrent_handle const a = with_collections("a", {"music", "jazz"});
    with_collections("b", {"books"});
    torrent_handle const c = with_collections("c", {"music"});
    // A torrent without metadata has no collections to read, and the search has to pass over it.
    add_magnet(s, 9);
    auto const found = [&](std::string const& name) {
        // The search returns weak pointers, which become handles here so that they can be compared
        // with those from add_torrent.
        std::vector<torrent_handle> out;
        for (auto const& w : s.sync_call_ret([&](aux::session_impl& impl) { return impl.find_collection(name); }))
            out.emplace_back(w);
        return out;
    };
    // a was added before c, and the result keeps that order. Names match exactly, case included,
    // and an empty name finds nothing.
    EXPECT_EQ(found("music"), (std::vector<torrent_handle>{a, c}));
    EXPECT_TRUE(found("Music").empty());
    EXPECT_TRUE(found("").empty());
}

// Everything that must agree after any sequence of adds, removals and moves.
void check_consistent(aux::session_impl& impl, std::vector<std::shared_ptr<aux::torrent>> const& live,
                      std::vector<std::shared_ptr<aux::torrent>> const& removed)
{
    // A failed ASSERT leaves this function only, so the caller's loop goes on to its next step.
    ASSERT_EQ(impl.num_torrents(), int(live.size()));
    sha1_hash const mask = test::filled_hash(0x3c);
    std::vector<int> queued;
    for (auto const& t : live)
    {
        info_hash_t const ih = t->info_hashes();
        EXPECT_EQ(impl.find_torrent(ih).lock(), t);
        // A hybrid has more than one key, and the encrypted lookup must lead to the same torrent
        // from each of them.
        aux::registry_keys const keys(ih);
        for (int k = 0; k < keys.count; ++k)
        {
            sha1_hash sent = aux::obfuscated_hash(keys.keys[std::size_t(k)]);
            for (std::size_t i = 0; i < sent.size(); ++i) sent[i] ^= mask[i];
            EXPECT_EQ(impl.find_encrypted_torrent(sent, mask), t.get());
        }
        // Torrents outside the queue have a negative position and take no part in the numbering
        // check.
        if (t->queue_position() >= queue_position_t(0)) queued.push_back(static_cast<int>(t->queue_position()));
    }
    // The lookup may return null or another torrent, but not the removed one.
    for (auto const& t : removed) EXPECT_NE(impl.find_torrent(t->info_hashes()).lock(), t);
    std::sort(queued.begin(), queued.end());
    // Once sorted, the positions must be exactly 0, 1, 2 and so on. A duplicate or a gap breaks
    // this: 0, 1, 1 fails at index 2.
    for (std::size_t i = 0; i < queued.size(); ++i) ASSERT_EQ(queued[i], int(i));
    for (int list = 0; list < aux::session_interface::num_torrent_lists; ++list)
    {
        auto const& members = impl.torrent_list(list);
        // The links are checked both ways: each member of a list must know its own index, and
        // below, each live torrent's index must lead back to that torrent.
        for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i]->list_position(list), int(i));
        for (auto const& t : live)
        {
            int const link = t->list_position(list);
            // A negative link means the torrent is not in this list; it must be skipped before it
            // is used as an index.
            if (link < 0) continue;
            EXPECT_EQ(members[std::size_t(link)], t.get());
        }
    }
}

TEST(session_registry, random_adds_removals_and_moves_keep_every_index_in_step)
{
    session s(test::quiet_params());
    // The fixed seed gives the same sequence in each run, so a failure can be repeated.
    std::mt19937 rng(25);
    std::vector<std::shared_ptr<aux::torrent>> live, removed;
    std::uint32_t next_id = 1;
    for (int step = 0; step < 400; ++step)
    {
        int const op = int(rng() % 4);
        // Two of the four outcomes add a torrent, so the set tends to grow. An empty set also
        // leads here, which keeps the modulo by live.size() below from dividing by zero.
        if (op <= 1 || live.empty())
        {
            // Every third torrent is a hybrid, answering to both keys.
            sha1_hash v1;
            std::memcpy(v1.data(), &next_id, sizeof(next_id));
            sha256_hash v2;
            // The id goes in 4 bytes further along than in v1, so a hybrid's two hashes do not
            // start with the same bytes.
            if (next_id % 3 == 0) std::memcpy(v2.data() + 4, &next_id, sizeof(next_id));
            ++next_id;
            live.push_back(s.add_torrent(test::magnet_params(info_hash_t(v1, v2))).lock_torrent());
        }
        else if (op == 2)
        {
            std::size_t const victim = rng() % live.size();
            s.remove_torrent(live[victim]->get_handle());
            // The torrent is kept in removed before its entry is erased, so that later checks can
            // confirm that its hashes no longer lead to it.
            removed.push_back(live[victim]);
            live.erase(live.begin() + std::ptrdiff_t(victim));
        }
        else
        {
            auto const& t = live[rng() % live.size()];
            // The target runs from -1 to two past the last position. With 4 torrents that is -1 to
            // 5: leaving the queue, moving within 0 to 3, or asking for a place past the end.
            int const to = int(rng() % (live.size() + 3)) - 1;
            s.sync_call([&](aux::session_impl& impl) { impl.set_queue_position(t.get(), queue_position_t(to)); });
        }
        // The full check runs after steps 19, 39, 59 and so on, not after each step.
        if (step % 20 == 19) s.sync_call([&](aux::session_impl& impl) { check_consistent(impl, live, removed); });
    }
    s.sync_call([&](aux::session_impl& impl) { check_consistent(impl, live, removed); });
    test::release_on_network_thread(s, live, removed);
}

} // namespace
} // namespace quillon
