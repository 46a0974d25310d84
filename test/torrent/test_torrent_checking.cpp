// Checking a torrent's files: refusals of metadata, resume data accepted or rejected, the full
// hash check with its jobs in flight, missing and unreadable files, forced rechecks and seed mode.
#include "quillon/aux/torrent.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillon/storage_alerts.hpp"
#include "torrent/checking_session.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// 16 KiB pieces: "a" is pieces 0-2, the pad file fills piece 2 up, "b" and "c" share piece 4.
test::payload_torrent padded_torrent()
{
    return test::make_v1_torrent({{"a", 40000}, {".pad/0", 9152, true}, {"b", 20000}, {"c", 30000}}, 16384);
}

test::payload_torrent three_files() { return test::make_v1_torrent({{"a", 40000}, {"b", 25000}, {"c", 30000}}, 16384); }

int hashed_pieces(test::checking_session const& s) { return int(s.log_lines("on_piece_hashed, piece:").size()); }

bool checked(test::checking_session& s, int times = 1)
{
    return s.wait_for([&] {
        s.collect();
        return int(s.of_type<torrent_checked_alert>().size()) >= times;
    });
}

TEST(torrent_checking, default_dont_download_extends_the_priorities_with_zero)
{
    auto const tor = three_files();
    test::checking_session s;
    add_torrent_params p = test::payload_params(tor);
    p.file_priorities = {download_priority_t(7)};
    p.flags |= torrent_flags::default_dont_download;
    auto const t = s.add(p);
    EXPECT_EQ(s.get([&] { return t->file_priorities(); }),
              (std::vector<download_priority_t>{download_priority_t(7), dont_download, dont_download}));
}

TEST(torrent_checking, without_files_nothing_is_hashed)
{
    auto const tor = padded_torrent();
    test::checking_session s;
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(checked(s));
    EXPECT_EQ(hashed_pieces(s), 0);
    EXPECT_EQ(s.get([&] { return int(t->state()); }), int(torrent_status::downloading));
    EXPECT_EQ(s.get([&] { return t->num_have(); }), 0);
    EXPECT_TRUE(s.of_type<fastresume_rejected_alert>().empty());
    EXPECT_EQ(s.log_lines("fastresume data accepted").size(), 1u);
}

TEST(torrent_checking, a_full_check_of_complete_files_seeds)
{
    auto const tor = padded_torrent();
    test::checking_session s;
    tor.write_files(s.dir.path());
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(checked(s));
    EXPECT_EQ(s.get([&] { return int(t->state()); }), int(torrent_status::seeding));
    EXPECT_EQ(s.get([&] { return t->num_have(); }), tor.num_pieces());
    // Each file once; the pad file never.
    std::vector<int> files;
    for (auto const& r : s.of_type<file_completed_alert>()) files.push_back(r.file);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(s.of_type<torrent_checked_alert>().size(), 1u);
}

TEST(torrent_checking, each_hashed_piece_logs_where_the_check_goes_on)
{
    auto const tor = padded_torrent();
    test::checking_session s;
    settings_pack p;
    // Two hash jobs in flight: each completion queues the next piece until every piece is queued.
    p.set_int(settings_pack::checking_mem_usage, 1);
    p.set_int(settings_pack::hashing_threads, 1);
    s.apply(p);
    tor.write_files(s.dir.path());
    s.add(test::payload_params(tor));
    ASSERT_TRUE(checked(s));
    std::vector<std::string> expected;
    for (int cursor = 3; cursor <= tor.num_pieces(); ++cursor)
        expected.push_back("on_piece_hashed, m_checking_piece: " + std::to_string(cursor));
    EXPECT_EQ(s.log_lines("on_piece_hashed, m_checking_piece:"), expected);
}

TEST(torrent_checking, force_recheck_misses_exactly_the_changed_piece)
{
    auto const tor = padded_torrent();
    test::checking_session s;
    tor.write_files(s.dir.path());
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(checked(s));
    ASSERT_EQ(s.get([&] { return t->num_have(); }), tor.num_pieces());

    // Byte 20000 of "a" lies in piece 1.
    {
        std::fstream f(tor.path_in(s.dir.path(), 0), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(20000);
        f.put(char(tor.content[20000] ^ 0x55));
    }
    int const generation = s.get([&] { return int(t->checking_generation()); });
    s.loop.on_network_thread([&] { t->force_recheck(); });
    EXPECT_EQ(s.get([&] { return int(t->checking_generation()); }), generation + 1);
    ASSERT_TRUE(checked(s, 2));
    EXPECT_EQ(s.get([&] { return t->num_have(); }), tor.num_pieces() - 1);
    EXPECT_FALSE(s.get([&] { return t->picker().is_had(piece_index_t(1)); }));
    EXPECT_EQ(s.get([&] { return int(t->state()); }), int(torrent_status::downloading));
    EXPECT_EQ(s.log_lines("on_force_recheck: starting from 0").size(), 1u);
}

TEST(torrent_checking, resume_data_decides_which_pieces_are_hashed)
{
    auto const tor = three_files();
    int const n = tor.num_pieces();
    struct row
    {
        char const* name;
        int have_bits;
        bool write_files;
        torrent_flags_t flags;
        int hashed;
        bool accepted;
        int had;
    };
    row const rows[] = {
        {"all pieces", n, true, {}, 0, true, n},
        {"the first two", 2, true, {}, n - 2, true, n},
        {"more bits than pieces", n + 3, true, {}, 0, true, n},
        {"no_verify_files without files", n, false, torrent_flags::no_verify_files, 0, true, n},
        {"files gone", n, false, {}, n, false, 0},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        test::checking_session s;
        if (r.write_files) tor.write_files(s.dir.path());
        add_torrent_params p = test::payload_params(tor);
        p.flags |= r.flags;
        p.have_pieces.resize(r.have_bits, true);
        auto const t = s.add(p);
        ASSERT_TRUE(checked(s));
        EXPECT_EQ(hashed_pieces(s), r.hashed);
        EXPECT_EQ(s.log_lines("fastresume data accepted").size(), r.accepted ? 1u : 0u);
        EXPECT_EQ(s.of_type<fastresume_rejected_alert>().size(), r.accepted ? 0u : 1u);
        EXPECT_EQ(s.get([&] { return t->num_have(); }), r.had);
    }
}

TEST(torrent_checking, a_missing_file_leaves_its_pieces_missing)
{
    // 16 KiB pieces: "a" is pieces 0-2, "c" pieces 3-5 (the pad file fills piece 2 up).
    auto const tor = test::make_v1_torrent({{"a", 40000}, {"pad", 9152, true}, {"c", 40000}}, 16384);
    test::checking_session s;
    tor.write_files(s.dir.path());
    std::filesystem::remove(tor.path_in(s.dir.path(), 0));
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(checked(s));
    for (int p = 0; p < tor.num_pieces(); ++p)
        EXPECT_EQ(s.get([&] { return t->picker().is_had(piece_index_t(p)); }), p >= 3) << p;
    EXPECT_FALSE(s.get([&] { return bool(t->error()); }));
    EXPECT_TRUE(s.of_type<file_error_alert>().empty());
}

TEST(torrent_checking, an_unreadable_file_stops_the_check)
{
    auto const tor = three_files();
    test::checking_session s;
    tor.write_files(s.dir.path());
    // "a" is a directory now: reading it fails with an error other than a missing file.
    std::filesystem::remove(tor.path_in(s.dir.path(), 0));
    std::filesystem::create_directories(tor.path_in(s.dir.path(), 0));
    add_torrent_params p = test::payload_params(tor);
    p.flags |= torrent_flags::auto_managed;
    auto const t = s.add(p);
    ASSERT_TRUE(s.wait_for([&] { return bool(t->error()); }));
    s.settle();
    EXPECT_TRUE(s.get([&] { return t->is_paused(); }));
    EXPECT_FALSE(s.get([&] { return t->is_auto_managed(); }));
    EXPECT_EQ(s.get([&] { return t->error_file(); }), file_index_t(0));
    EXPECT_FALSE(s.of_type<file_error_alert>().empty());
}

TEST(torrent_checking, hash_jobs_in_flight_follow_the_checking_memory)
{
    struct row
    {
        int piece_length;
        int pieces;
        int in_flight;
    };
    row const rows[] = {{32768, 200, 128}, {16 << 20, 3, 2}};
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.piece_length);
        auto const tor = test::make_v1_torrent({{"a", std::int64_t(r.piece_length) * r.pieces}}, r.piece_length);
        test::holding_session s;
        s.held->check_status = disk_status::need_full_check;
        s.add(test::payload_params(tor));
        ASSERT_TRUE(s.wait_for([&] { return !s.held->hashes.empty(); }));
        s.settle();
        EXPECT_EQ(s.get([&] { return int(s.held->hashes.size()); }), r.in_flight);
    }
}

TEST(torrent_checking, hash_jobs_ask_for_what_the_torrent_can_judge)
{
    struct row
    {
        char const* name;
        test::payload_torrent torrent;
        torrent_flags_t flags;
        disk_job_flags_t job_flags;
        std::size_t block_hashes;
    };
    row const rows[] = {
        {"v1", test::make_v1_torrent({{"a", 65536}}, 32768), {}, disk_job_flags_t{0x38}, 0},
        {"v2", test::make_v2_torrent(65536, 32768, false), {}, disk_job_flags_t{0x18}, 2},
        {"hybrid", test::make_v2_torrent(65536, 32768, true), {}, disk_job_flags_t{0x38}, 2},
        {"hybrid, v2 only", test::make_v2_torrent(65536, 32768, true), torrent_flags::disable_v1_hashes,
         disk_job_flags_t{0x18}, 2},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        test::holding_session s;
        s.held->check_status = disk_status::need_full_check;
        add_torrent_params p = test::payload_params(r.torrent);
        p.flags |= r.flags;
        s.add(p);
        ASSERT_TRUE(s.wait_for([&] { return s.held->hashes.size() == 2; }));
        EXPECT_EQ(s.get([&] { return s.held->hashes.front().flags; }), r.job_flags);
        EXPECT_EQ(s.get([&] { return s.held->hashes.front().block_hashes; }), r.block_hashes);
    }
}

TEST(torrent_checking, a_v2_piece_checked_without_its_hashes_waits_with_its_blocks_finished)
{
    // Only the root is known: the blocks of pieces 0 and 1 cannot be judged until peers send the
    // piece layer, or the third piece's blocks complete the tree (here they are unreadable).
    auto const tor = test::make_v2_torrent(3 * 32768, 32768, false, 1, false);
    test::holding_session s;
    s.held->check_status = disk_status::need_full_check;
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(s.wait_for([&] { return s.held->hashes.size() == 3; }));
    s.loop.on_network_thread([&] {
        s.held->finish(sha1_hash(), {}, tor.piece_block_hashes(0));
        s.held->finish(sha1_hash(), {}, tor.piece_block_hashes(1));
        s.held->finish(sha1_hash());
    });
    ASSERT_TRUE(checked(s));
    EXPECT_EQ(s.get([&] { return t->num_have(); }), 0);
    EXPECT_TRUE(s.get([&] { return t->picker().is_piece_finished(piece_index_t(1)); }));
}

TEST(torrent_checking, a_recheck_drops_what_the_old_check_still_delivers)
{
    auto const tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
    test::holding_session s;
    s.held->check_status = disk_status::need_full_check;
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(s.wait_for([&] { return s.held->hashes.size() == 4; }));

    // Paused mid-check, the torrent may be rechecked; the four old jobs are still out.
    s.loop.on_network_thread([&] {
        t->pause();
        t->force_recheck();
    });
    ASSERT_TRUE(s.wait_for([&] { return t->state() == torrent_status::checking_files; }));
    s.loop.on_network_thread([&] {
        for (int p = 0; p < 4; ++p) s.held->finish(t->torrent_file().hash_for_piece(piece_index_t(p)));
    });
    s.settle();
    EXPECT_EQ(s.get([&] { return t->num_have(); }), 0);
    EXPECT_TRUE(s.of_type<piece_finished_alert>().empty());

    s.loop.on_network_thread([&] { t->resume(); });
    ASSERT_TRUE(s.wait_for([&] { return s.held->hashes.size() == 4; }));
    s.loop.on_network_thread([&] {
        for (int p = 0; p < 4; ++p) s.held->finish(t->torrent_file().hash_for_piece(piece_index_t(p)));
    });
    ASSERT_TRUE(checked(s));
    EXPECT_EQ(s.get([&] { return t->num_have(); }), 4);
}

TEST(torrent_checking, with_hash_checks_disabled_every_piece_passes)
{
    auto const tor = test::make_v1_torrent({{"a", 3 * 16384}}, 16384);
    test::holding_session s;
    settings_pack pack;
    pack.set_bool(settings_pack::disable_hash_checks, true);
    s.apply(pack);
    s.held->check_status = disk_status::need_full_check;
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(s.wait_for([&] { return s.held->hashes.size() == 3; }));
    s.loop.on_network_thread([&] {
        for (int p = 0; p < 3; ++p) s.held->finish(sha1_hash());
    });
    ASSERT_TRUE(checked(s));
    EXPECT_EQ(s.get([&] { return int(t->state()); }), int(torrent_status::seeding));
}

TEST(torrent_checking, leaving_seed_mode_by_its_flag_rechecks)
{
    auto const tor = test::make_v1_torrent({{"a", 3 * 16384}}, 16384);
    test::holding_session s;
    add_torrent_params p = test::payload_params(tor);
    p.flags |= torrent_flags::seed_mode;
    auto const t = s.add(p);
    ASSERT_TRUE(checked(s));
    EXPECT_EQ(s.get([&] { return int(t->state()); }), int(torrent_status::seeding));
    EXPECT_TRUE(s.get([&] { return t->in_seed_mode(); }));

    // Setting it again changes nothing; clearing it leaves seed mode and checks the files.
    s.loop.on_network_thread([&] { t->set_flags(torrent_flags::seed_mode, torrent_flags::seed_mode); });
    EXPECT_TRUE(s.get([&] { return t->in_seed_mode(); }));
    s.held->check_status = disk_status::need_full_check;
    s.loop.on_network_thread([&] { t->set_flags({}, torrent_flags::seed_mode); });
    ASSERT_TRUE(s.wait_for([&] { return s.held->hashes.size() == 3; }));
    EXPECT_FALSE(s.get([&] { return t->in_seed_mode(); }));
    EXPECT_EQ(s.log_lines("*** FAILED SEED MODE, rechecking").size(), 1u);
    EXPECT_EQ(s.log_lines("*** LEAVING SEED MODE (as non-seed)").size(), 1u);
}

TEST(torrent_checking, unfinished_pieces_from_resume_data_mark_only_their_own_blocks)
{
    // 32 KiB pieces of two blocks; the last piece holds one block.
    auto const tor = test::make_v1_torrent({{"a", 2 * 32768 + 1000}}, 32768);
    test::holding_session s;
    add_torrent_params p = test::payload_params(tor);
    bitfield both(2, true);
    bitfield first(2, false);
    first.set_bit(0);
    // The last piece's second bit names no block of it.
    p.unfinished_pieces = {{piece_index_t(0), first}, {piece_index_t(2), both}};
    auto const t = s.add(p);
    ASSERT_TRUE(s.wait_for([&] { return t->are_files_checked(); }));
    s.settle();
    EXPECT_EQ(s.get([&] { return int(s.held->hashes.size()); }), 1);
    EXPECT_EQ(s.get([&] { return s.held->hashes.front().piece; }), piece_index_t(2));
    EXPECT_TRUE(s.get([&] { return t->picker().is_finished(piece_block{piece_index_t(0), 0}); }));
    EXPECT_FALSE(s.get([&] { return t->picker().is_finished(piece_block{piece_index_t(0), 1}); }));
    s.loop.on_network_thread([&] { s.held->finish(tor.ti->hash_for_piece(piece_index_t(2))); });
    ASSERT_TRUE(s.wait_for([&] { return t->num_have() == 1; }));
}

} // namespace
} // namespace quillon
