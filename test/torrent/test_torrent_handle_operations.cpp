// The torrent handle's operations: each reaches its torrent member, and a handle whose torrent is
// gone throws or answers empty values.
#include <functional>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/entry.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hex.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/partial_piece_info.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_status.hpp"
#include "support/torrent_params.hpp"
#include "torrent/download_priorities.hpp"
#include "torrent/torrent_peers.hpp"
#include "torrent/torrent_probe.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::piece_length;

// Drives the named operations of torrent_handle against a test probe of a torrent and compares the
// outcome with the torrent's own state. An operation is called on the test thread, a synchronous
// query such as flags() then waits behind it, and the state is read inside on_network_thread,
// where the torrent's data belongs. Queries go the other way: state is set up on the network
// thread and read back through the handle. The remaining tests cover handles that outlive their
// torrent, the text of magnet links, and download-queue records that are kept apart for each
// calling thread.
add_torrent_params five_pieces_with_tracker()
{
    // 70000 bytes make five pieces: four of piece_length and a shorter last one. The tests rely on
    // 0 to 4 being valid indexes and 5 lying just outside.
    add_torrent_params p = test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 70000}})));
    p.trackers = {"http://tracker.example/announce"};
    return p;
}

TEST(torrent_handle_operations, each_reaches_its_member)
{
    namespace tf = torrent_flags;
    // call runs on the test thread and sees only the handle; check runs on the network thread and
    // may look into the probe directly.
    struct row
    {
        char const* name;
        std::function<void(torrent_handle const&)> call;
        std::function<bool(test::torrent_probe&)> check;
    };
    row const rows[] = {
        {"set_flags", [](auto const& h) { h.set_flags(tf::sequential_download); },
         [](auto& t) { return bool(t.flags() & tf::sequential_download); }},
        {"set_flags with a mask",
         [](auto const& h) { h.set_flags(tf::super_seeding, tf::super_seeding | tf::share_mode); },
         [](auto& t) { return t.super_seeding() && !(t.flags() & tf::share_mode); }},
        {"unset_flags", [](auto const& h) { h.unset_flags(tf::apply_ip_filter); },
         [](auto& t) { return !(t.flags() & tf::apply_ip_filter); }},
        {"pause", [](auto const& h) { h.pause(); }, [](auto& t) { return t.is_torrent_paused(); }},
        {"auto_managed", [](auto const& h) { h.auto_managed(true); }, [](auto& t) { return t.is_auto_managed(); }},
        {"set_upload_mode", [](auto const& h) { h.set_upload_mode(true); }, [](auto& t) { return t.is_upload_mode(); }},
        {"set_upload_limit", [](auto const& h) { h.set_upload_limit(5000); },
         [](auto& t) { return t.upload_limit() == 5000; }},
        {"set_download_limit", [](auto const& h) { h.set_download_limit(7000); },
         [](auto& t) { return t.download_limit() == 7000; }},
        {"set_max_connections", [](auto const& h) { h.set_max_connections(5); },
         [](auto& t) { return t.max_connections() == 5; }},
        {"set_max_uploads", [](auto const& h) { h.set_max_uploads(3); }, [](auto& t) { return t.max_uploads() == 3; }},
        {"piece_priority",
         [](auto const& h) { h.piece_priority(piece_index_t(1), download_priority_t(std::uint8_t(6))); },
         [](auto& t) { return t.piece_priority(piece_index_t(1)) == download_priority_t(std::uint8_t(6)); }},
        {"prioritize_pieces",
         [](auto const& h) { h.prioritize_pieces(std::vector<download_priority_t>(5, top_priority)); },
         [](auto& t) { return t.piece_priority(piece_index_t(4)) == top_priority; }},
        {"prioritize_pieces pairs",
         [](auto const& h) {
             // The vector type is written out to pick the overload taking pairs of index and
             // priority; only piece 2 is named.
             h.prioritize_pieces(
                 std::vector<std::pair<piece_index_t, download_priority_t>>{{piece_index_t(2), dont_download}});
         },
         [](auto& t) { return t.piece_priority(piece_index_t(2)) == dont_download; }},
        {"file_priority", [](auto const& h) { h.file_priority(file_index_t(0), dont_download); },
         [](auto& t) { return t.file_priority(file_index_t(0)) == dont_download; }},
        {"prioritize_files", [](auto const& h) { h.prioritize_files({download_priority_t(std::uint8_t(2))}); },
         [](auto& t) { return t.file_priority(file_index_t(0)) == download_priority_t(std::uint8_t(2)); }},
        {"connect_peer",
         [](auto const& h) {
             // The check counts an entry in the peer list, so it does not depend on a connection
             // being made.
             h.connect_peer({boost::asio::ip::make_address("127.0.0.1"), 6881});
         },
         [](auto& t) { return t.get_peer_list() && t.get_peer_list()->num_peers() == 1; }},
        {"set_piece_deadline", [](auto const& h) { h.set_piece_deadline(piece_index_t(3), 100); },
         [](auto& t) { return t.piece_priority(piece_index_t(3)) == top_priority; }},
        // A session-wide setting, not the torrent's own.
        {"use_interface", [](auto const& h) { h.use_interface("lo"); },
         [](auto& t) { return t.settings().get_str(settings_pack::outgoing_interfaces) == "lo"; }},
    };
    test::network_loop loop;
    for (row const& r : rows)
    {
        // A fresh torrent for each row, so that no operation can satisfy or spoil the check of
        // another. The session behind the loop is shared, and the row that changes its settings
        // comes last.
        auto const t = test::make_probe(loop, five_pieces_with_tracker());
        torrent_handle const h = t->get_handle();
        r.call(h);
        // A synchronous call runs after the queued one.
        h.flags();
        bool ok = false;
        // on_network_thread returns after the check has run, so ok can be read on the test thread
        // and a failure names its row.
        loop.on_network_thread([&] { ok = r.check(*t); });
        EXPECT_TRUE(ok) << r.name;
    }
}

TEST(torrent_handle_operations, queries_answer_from_the_torrent)
{
    test::network_loop loop;
    add_torrent_params p = five_pieces_with_tracker();
    // Sets both flags so that is_paused and is_auto_managed have something other than false to
    // report, and so that auto_managed(false) further down is a real change.
    p.flags |= torrent_flags::auto_managed | torrent_flags::paused;
    // Copied first, because p is moved into the probe on the next line.
    std::string const save_path = p.save_path;
    auto const t = test::make_probe(loop, std::move(p));
    torrent_handle const h = t->get_handle();
    // The picker is touched on the network thread only. With piece 2 marked, have_piece has one
    // index to answer true for and its neighbour 1 to answer false.
    loop.on_network_thread([&] { t->picker().mark_had(piece_index_t(2)); });
    EXPECT_TRUE(h.is_paused());
    EXPECT_TRUE(h.is_auto_managed());
    EXPECT_FALSE(h.is_seed());
    EXPECT_FALSE(h.is_finished());
    EXPECT_FALSE(h.super_seeding());
    EXPECT_TRUE(h.has_metadata());
    // No limit is set in this test: the two counts then read as 16777215, which is 2^24 - 1, and
    // the upload limit as -1.
    EXPECT_EQ(h.max_connections(), 16777215);
    EXPECT_EQ(h.max_uploads(), 16777215);
    EXPECT_EQ(h.upload_limit(), -1);
    EXPECT_EQ(h.name(), "T");
    EXPECT_EQ(h.save_path(), save_path);
    EXPECT_TRUE(h.have_piece(piece_index_t(2)));
    EXPECT_FALSE(h.have_piece(piece_index_t(1)));
    // The indexes just outside 0 to 4 answer false and do not throw.
    EXPECT_FALSE(h.have_piece(piece_index_t(-1)));
    EXPECT_FALSE(h.have_piece(piece_index_t(5)));
    EXPECT_EQ(h.get_piece_priorities().size(), 5u);
    EXPECT_EQ(h.get_file_priorities(), std::vector<download_priority_t>{default_priority});
    EXPECT_EQ(h.file_priority(file_index_t(0)), default_priority);
    EXPECT_EQ(h.status(torrent_status::query_name).name, "T");
    EXPECT_EQ(h.status().handle, h);
    EXPECT_NE(h.torrent_file(), nullptr);
    EXPECT_TRUE(h.url_seeds().empty());
    EXPECT_TRUE(h.get_download_queue().empty());
    EXPECT_EQ(h.write_resume_data()["name"].string(), "T");
    // Starts with one entry to show that get_peer_info replaces the contents of the vector and
    // does not append to them.
    std::vector<peer_info> peers(1);
    h.get_peer_info(peers);
    EXPECT_TRUE(peers.empty());

    // A block being written counts unless only passed pieces are asked for.
    loop.on_network_thread([&] { t->picker().mark_as_writing(piece_block{piece_index_t(1), 0}, nullptr); });
    std::vector<std::int64_t> progress;
    h.file_progress(progress);
    // The sum is the single block of piece 1, as long as the piece itself. Piece 2 was only marked
    // in the picker and adds nothing, neither here nor at piece granularity, where the sum is 0.
    EXPECT_EQ(progress, std::vector<std::int64_t>{piece_length});
    h.file_progress(progress, piece_granularity);
    EXPECT_EQ(progress, std::vector<std::int64_t>{0});

    // Saving clears the pending reasons; a configuration change sets one again.
    h.save_resume_data();
    EXPECT_FALSE(h.need_save_resume_data());
    h.auto_managed(false);
    EXPECT_TRUE(h.need_save_resume_data());
    // The argument narrows the question to the given reasons: the change of auto_managed set the
    // configuration reason and left the progress reason clear.
    EXPECT_TRUE(h.need_save_resume_data(resume_data_flags_t(aux::resume_config_changed)));
    EXPECT_FALSE(h.need_save_resume_data(resume_data_flags_t(aux::resume_progress_changed)));
}

TEST(torrent_handle_operations, pause_keeps_only_the_graceful_bit)
{
    test::network_loop loop;
    // The expected answer is worked out from flags & graceful_pause, so the other bits of a mixed
    // value must make no difference to the result.
    for (auto const flags : {pause_flags_t(0xff), graceful_pause, pause_flags_t(0xfe)})
    {
        auto const t = test::make_probe(loop, five_pieces_with_tracker());
        // Declared outside the lambda so that the connection stays alive after the call that
        // attaches it, through the pause and the check.
        std::shared_ptr<test::torrent_connection> c;
        loop.on_network_thread([&] {
            t->set_state(torrent_status::downloading);
            c = test::attach(*loop.impl, t);
            // Blocks are on their way: a graceful pause waits for them.
            c->download_queue = 3;
            c->choked = false;
        });
        t->get_handle().pause(flags);
        // Waits for the pause queued just before; its answer is not used.
        t->get_handle().flags();
        bool graceful = false;
        loop.on_network_thread([&] {
            // Read before the second pause, which carries no flags from the row and could change
            // the state being checked.
            graceful = t->is_graceful_paused();
            t->pause();
        });
        // The cast to int makes the message show a number, as a std::uint8_t would be streamed as
        // a character.
        EXPECT_EQ(graceful, bool(flags & graceful_pause)) << int(static_cast<std::uint8_t>(flags));
    }
}

// A torrent with both hashes answers with the v2 hash, cut to the length of a sha1_hash: the first
// 20 of its 32 bytes. A torrent with only a v1 hash answers with that one.
TEST(torrent_handle_operations, info_hash_is_the_best_hash)
{
    test::network_loop loop;
    auto const hybrid =
        test::make_probe(loop, test::params_for(test::load_torrent(test::v2_torrent_file(40000, true))));
    auto const v1 = test::make_probe(loop, five_pieces_with_tracker());
    info_hash_t const both = hybrid->info_hashes();
    // Both hashes have to be present, or the comparison below would not show which one is
    // preferred.
    ASSERT_TRUE(both.has_v1() && both.has_v2());
    EXPECT_EQ(hybrid->get_handle().info_hash(), sha1_hash(both.v2.data()));
    EXPECT_EQ(v1->get_handle().info_hash(), v1->info_hashes().v1);
}

TEST(torrent_handle_operations, a_gone_torrent)
{
    test::network_loop loop;
    auto t = test::make_probe(loop, five_pieces_with_tracker());
    torrent_handle const h = t->get_handle();
    // Dropped on the network thread so that the torrent is destroyed where its state is used.
    loop.on_network_thread([&] { t.reset(); });
    // Answered on the caller's thread: empty values, no exception.
    EXPECT_TRUE(h.info_hash().is_all_zeros());
    EXPECT_EQ(h.torrent_file(), nullptr);
    EXPECT_TRUE(h.file_status().empty());
    EXPECT_TRUE(h.http_seeds().empty());
    EXPECT_EQ(make_magnet_uri(h), "");
    // Nothing to do: not even the handle is checked.
    EXPECT_NO_THROW(h.rename_file(file_index_t(0), ""));
    EXPECT_NO_THROW(h.rename_file(file_index_t(-1), "name"));
    // With a valid index and a name there is something to do, so this call gets as far as the
    // handle and throws, unlike the two before it.
    EXPECT_THROW(h.rename_file(file_index_t(0), "name"), system_error);
    EXPECT_THROW(h.pause(), system_error);
    // The calls from here on need the torrent itself and have no empty value to fall back on, so
    // they throw, as pause does.
    EXPECT_THROW(h.status(), system_error);
    EXPECT_THROW(h.have_piece(piece_index_t(0)), system_error);
    EXPECT_THROW(h.get_download_queue(), system_error);
}

TEST(torrent_handle_operations, magnet_link_of_a_live_torrent)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, five_pieces_with_tracker());
    loop.on_network_thread([&] { t->start(); });
    std::string const uri = make_magnet_uri(t->get_handle());
    // rfind with position 0 can match only at the very start, so this is a test for the prefix.
    EXPECT_EQ(uri.rfind("magnet:?xt=urn:btih:", 0), 0u) << uri;
    EXPECT_NE(uri.find("&dn=T"), std::string::npos) << uri;
    // The colon and slashes of the tracker's URL are percent-encoded with lower-case digits, as
    // %3a and %2f, while dots stay as they are.
    EXPECT_NE(uri.find("&tr=http%3a%2f%2ftracker.example%2fannounce"), std::string::npos) << uri;
}

// The whole link is compared, so anything that should stay out of it, such as a file priority, a
// DHT node or a peer, would show up as extra text.
TEST(torrent_handle_operations, magnet_link_names_the_torrent_its_trackers_and_its_usable_seeds_only)
{
    test::network_loop loop;
    add_torrent_params p = test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}, {"b", 30000}})));
    // The files laid out under another name: the link keeps the torrent's own.
    file_storage layout;
    // One file of 40000 + 30000 = 70000 bytes, the same total as the two files it replaces.
    layout.add_file("other/whole", 70000);
    p.ti->remap_files(layout);
    // Given in reverse alphabetical order, which the link must keep: z comes before a.
    p.trackers = {"http://z.example/announce", "http://a.example/announce"};
    p.file_priorities = {test::prio(4), test::prio(0)};
    p.dht_nodes = {{"router.example", 6881}};
    auto const t = test::make_probe(loop, std::move(p));
    loop.on_network_thread([&] {
        t->start();
        t->add_peer({boost::asio::ip::make_address("10.0.0.1"), 6881}, peer_info::tracker, {});
        // The seeds are added z first and then m, yet the link lists m before z, so unlike the
        // trackers they do not come out in the order they were added.
        t->add_web_seed("http://z.example/");
        t->add_web_seed("http://m.example/");
        // Banned but still on the torrent's list, whereas the next seed is taken off it again;
        // neither may appear in the link.
        t->add_web_seed("http://banned.example/")->peer_info.banned = true;
        t->add_web_seed("http://removed.example/");
        t->remove_web_seed_by_url("http://removed.example/");
    });
    EXPECT_EQ(make_magnet_uri(t->get_handle()),
              "magnet:?xt=urn:btih:" + to_hex({t->info_hashes().v1.data(), 20})
                  + "&dn=T&tr=http%3a%2f%2fz.example%2fannounce&tr=http%3a%2f%2fa.example%2fannounce"
                    "&ws=http%3a%2f%2fm.example%2f&ws=http%3a%2f%2fz.example%2f");
}

// The blocks pointer in a record leads to storage kept for the thread that asked, so a call from
// one thread must not disturb the records another still holds.
TEST(torrent_handle_operations, download_queue_blocks_belong_to_the_calling_thread)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, five_pieces_with_tracker());
    loop.on_network_thread([&] {
        auto& picker = t->picker();
        picker.mark_as_downloading(piece_block{piece_index_t(4), 0}, nullptr);
        picker.mark_as_writing(piece_block{piece_index_t(4), 0}, nullptr);
    });
    torrent_handle const h = t->get_handle();
    // Taken while the block is being written and not asked for again, so later changes in the
    // picker must not show in it.
    std::vector<partial_piece_info> mine = h.get_download_queue();
    std::vector<partial_piece_info> theirs;
    // Their blocks live as long as their thread: read them there.
    std::optional<block_info::block_state_t> their_state;
    // Joined within the same statement, so theirs and their_state can be read afterwards without a
    // lock.
    std::thread([&] {
        theirs = h.get_download_queue();
        // The other thread's next call refills its own records only.
        loop.on_network_thread([&] { t->picker().mark_as_finished(piece_block{piece_index_t(4), 0}, nullptr); });
        theirs = h.get_download_queue();
        // Guards the index. If the list had another size, their_state would stay empty and could
        // not equal finished at the end.
        if (theirs.size() == 1) their_state = block_info::block_state_t(theirs[0].blocks[0].state);
    }).join();
    ASSERT_EQ(mine.size(), 1u);
    ASSERT_EQ(theirs.size(), 1u);
    // Compares the pointers only; the blocks behind theirs went with their thread and must not be
    // read here.
    EXPECT_NE(mine[0].blocks, theirs[0].blocks);
    EXPECT_EQ(mine[0].piece_index, piece_index_t(4));
    EXPECT_EQ(mine[0].blocks_in_piece, 1);
    EXPECT_EQ(mine[0].writing, 1);
    // Still writing, although the picker has since moved on to finished: these are the records as
    // they stood when this thread asked.
    EXPECT_EQ(mine[0].blocks[0].state, block_info::writing);
    // The last block of the last piece has only what is left.
    EXPECT_EQ(mine[0].blocks[0].block_size, std::uint32_t(70000 - 4 * piece_length));
    // A block being written has arrived in full, so its progress equals its size.
    EXPECT_EQ(mine[0].blocks[0].bytes_progress, mine[0].blocks[0].block_size);
    EXPECT_EQ(their_state, block_info::finished);
}

} // namespace
} // namespace quillon
