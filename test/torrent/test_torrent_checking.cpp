// Checking a torrent's files: refusals of metadata, resume data accepted or rejected, the full
// hash check with its jobs in flight, missing and unreadable files, forced rechecks and seed mode.
#include "quillon/aux/torrent.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillon/aux/counters.hpp"
#include "quillon/storage_alerts.hpp"
#include "support/torrent_connection.hpp"
#include "torrent/checking_session.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// 16 KiB pieces: "a" is pieces 0-2, the pad file fills piece 2 up, "b" and "c" share piece 4.
test::payload_torrent padded_torrent()
{
    // Bytes: "a" ends 7232 into piece 2 and 9152 of padding complete it. "b" starts at 49152 and
    // fills piece 3 and 3616 bytes of piece 4, where "c" begins. The total of 99152 makes seven
    // pieces, the last with 848 bytes.
    return test::make_v1_torrent({{"a", 40000}, {".pad/0", 9152, true}, {"b", 20000}, {"c", 30000}}, 16384);
}

// Unpadded, so files share pieces: "a" ends in piece 2, where "b" starts, and "b" ends at 65000 in
// piece 3, where "c" starts. The 95000 bytes make six pieces.
test::payload_torrent three_files() { return test::make_v1_torrent({{"a", 40000}, {"b", 25000}, {"c", 30000}}, 16384); }

// Counts completed hash jobs by their log line. The cursor lines, "on_piece_hashed,
// m_checking_piece:", differ after the comma and are not counted.
int hashed_pieces(test::checking_session const& s) { return int(s.log_lines("on_piece_hashed, piece:").size()); }

// Waits until the session has reported the given number of finished checks in total. Alerts
// gathered earlier stay counted, so a test that rechecks asks for 2, not for 1 again.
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
    // One priority for three files: the flag decides what the other two get, which is
    // dont_download.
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
    // Having no files is no contradiction of resume data that claims no pieces, so the data is
    // accepted and the torrent goes straight to downloading.
    EXPECT_EQ(s.log_lines("fastresume data accepted").size(), 1u);
}

TEST(torrent_checking, a_full_check_of_complete_files_seeds)
{
    auto const tor = padded_torrent();
    test::checking_session s;
    // The files must be there before the torrent is added, because adding it starts the check.
    tor.write_files(s.dir.path());
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(checked(s));
    EXPECT_EQ(s.get([&] { return int(t->state()); }), int(torrent_status::seeding));
    EXPECT_EQ(s.get([&] { return t->num_have(); }), tor.num_pieces());
    // Each file once; the pad file never.
    std::vector<int> files;
    for (auto const& r : s.of_type<file_completed_alert>()) files.push_back(r.file);
    // Files may complete in a different order; sorting ignores that, yet a file reported twice
    // would still show as a repeated index. Index 1 is the pad file.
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
    // Applied before the torrent is added, so that the check starts with these limits.
    s.apply(p);
    tor.write_files(s.dir.path());
    s.add(test::payload_params(tor));
    ASSERT_TRUE(checked(s));
    std::vector<std::string> expected;
    // Pieces 0 and 1 are queued at the start, leaving the cursor at 2. The first completion queues
    // piece 2 and logs 3, and so on up to 7; the last two of the seven completions have nothing to
    // queue and log no cursor.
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
        // Opening for both reading and writing keeps the contents; writing alone would truncate
        // the file. The block closes the stream, and so flushes the byte, before the recheck reads
        // it.
        std::fstream f(tor.path_in(s.dir.path(), 0), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(20000);
        // XOR with a nonzero value gives a byte that differs from the original, whatever that was.
        f.put(char(tor.content[20000] ^ 0x55));
    }
    int const generation = s.get([&] { return int(t->checking_generation()); });
    s.loop.on_network_thread([&] { t->force_recheck(); });
    // The generation moves on as soon as the recheck is asked for, not when it ends.
    EXPECT_EQ(s.get([&] { return int(t->checking_generation()); }), generation + 1);
    // The first check's alert is still counted, so the second check is the one waited for here.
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
        // How many leading pieces the resume data claims; it may exceed the number of pieces.
        int have_bits;
        bool write_files;
        torrent_flags_t flags;
        int hashed;
        bool accepted;
        int had;
    };
    // With n = 6, "the first two" leaves four pieces to hash, and all six are had because the
    // files are complete. Nine bits for six pieces count as six. With the files gone the claim is
    // rejected, all six are hashed and none is had, unless no_verify_files takes the claim as it
    // is.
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
        // Decides whether the claim in have_pieces is backed by data on disk.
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

// The peers of the resume data are logged by address, each followed by a blank: after the resume
// check also when there are none, when the torrent starts only when there are some.
TEST(torrent_checking, resume_peers_are_logged_by_address)
{
    struct row
    {
        char const* name;
        std::vector<char const*> peers;
        std::vector<std::string> logged;
    };
    // With no peers the line for the start of the torrent is absent, but the one after the resume
    // check still appears with an empty list and a count of -1.
    row const rows[] = {
        {"none", {}, {"resume-checked add_peer() [ ] connect-candidates: -1"}},
        {"v4 and v6",
         {"127.0.0.1", "::1"},
         {"add_torrent add_peer() [ 127.0.0.1 ::1 ] connect-candidates: ",
          "resume-checked add_peer() [ 127.0.0.1 ::1 ] connect-candidates: "}},
    };
    auto const tor = three_files();
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        test::checking_session s;
        add_torrent_params p = test::payload_params(tor);
        for (char const* a : r.peers) p.peers.emplace_back(boost::asio::ip::make_address(a), 6881);
        s.add(p);
        ASSERT_TRUE(checked(s));
        // Lines of the start come first in the comparison, then those of the resume check,
        // whatever else was logged between them.
        std::vector<std::string> logged = s.log_lines("add_torrent add_peer() ");
        for (auto const& line : s.log_lines("resume-checked add_peer() ")) logged.push_back(line);
        // The candidate counts depend on what was dialled meanwhile.
        if (!r.peers.empty())
            for (auto& line : logged) line.erase(line.rfind(' ') + 1);
        // In the row without peers the count is compared too; in the other the text after the last
        // blank has been cut off.
        EXPECT_EQ(logged, r.logged);
    }
}

// Records the events it logs.
struct logging_connection : test::torrent_connection
{
    using test::torrent_connection::torrent_connection;
    // Says yes for both directions, so that no event is held back from peer_log.
    bool should_log(peer_log_alert::direction_t) const override { return true; }
    // Keeps the event and ignores the format and its arguments, which are never read.
    void peer_log(peer_log_alert::direction_t, peer_log_event event, char const*, ...) override
    {
        events.push_back(event);
    }
    std::vector<peer_log_event> events;
};

// Once the files are checked, each connection hears of it, and those we want something from and
// whose peer unchokes us ask for blocks.
TEST(torrent_checking, after_the_check_unchoked_interesting_connections_ask_for_blocks)
{
    struct row
    {
        char const* name;
        bool interesting;
        bool peer_choked;
        // Whether the connection should pick and request blocks: it takes both being interested
        // and not being choked.
        bool asks;
    };
    std::vector<row> const rows = {
        {"interesting and unchoked", true, false, true},
        {"choked by the peer", true, true, false},
        {"not interesting", false, false, false},
    };
    auto const tor = three_files();
    test::checking_session s;
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(checked(s));
    std::vector<std::shared_ptr<logging_connection>> cs;
    s.loop.on_network_thread([&] {
        for (std::size_t i = 0; i < rows.size(); ++i)
        {
            // Each connection gets an address of its own, so the three are distinct peers of the
            // torrent.
            auto c = test::attach<logging_connection>(*s.loop.impl, t, ("10.0.0." + std::to_string(i + 1)).c_str());
            c->interesting = rows[i].interesting;
            c->peer_choked = rows[i].peer_choked;
            // Attaching may already have logged events or updated interest; starting from nothing
            // lets the counts below speak for files_checked alone.
            c->events.clear();
            c->interest_updates = 0;
            cs.push_back(c);
        }
        // Called in the same job that set the connections up, so no other handler on the network
        // thread can change them in between.
        t->files_checked();
    });
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE(rows[i].name);
        auto const& c = *cs[i];
        EXPECT_EQ(std::count(c.events.begin(), c.events.end(), peer_log_event::ON_FILES_CHECKED), 1);
        // The pick must carry the reason unchoke_piece_picks and happen once; the other two rows
        // expect an empty list.
        EXPECT_EQ(c.block_picks,
                  rows[i].asks ? std::vector<int>{aux::counters::unchoke_piece_picks} : std::vector<int>{});
        EXPECT_EQ(c.block_request_sends, rows[i].asks ? 1 : 0);
        EXPECT_EQ(c.interest_updates, 0);
    }
}

TEST(torrent_checking, a_missing_file_leaves_its_pieces_missing)
{
    // 16 KiB pieces: "a" is pieces 0-2, "c" pieces 3-5 (the pad file fills piece 2 up).
    auto const tor = test::make_v1_torrent({{"a", 40000}, {"pad", 9152, true}, {"c", 40000}}, 16384);
    test::checking_session s;
    tor.write_files(s.dir.path());
    // Removing "a" takes the real data of pieces 0 to 2, as piece 2 holds the end of "a" and
    // otherwise padding. Piece 3 starts at 49152, exactly where "c" does.
    std::filesystem::remove(tor.path_in(s.dir.path(), 0));
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(checked(s));
    for (int p = 0; p < tor.num_pieces(); ++p)
        EXPECT_EQ(s.get([&] { return t->picker().is_had(piece_index_t(p)); }), p >= 3) << p;
    // A missing file counts as data not yet had: the check runs to its end, without an error on
    // the torrent or an alert.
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
    // Set so that the test can see the error take it away; otherwise the torrent could be started
    // again automatically.
    p.flags |= torrent_flags::auto_managed;
    auto const t = s.add(p);
    // Waits for the error rather than for the end of the check, which does not come when the check
    // is stopped.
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
    // 128 jobs of 32 KiB hold 4 MiB. One 16 MiB piece is more than that, yet two jobs still go
    // out. Both torrents have more pieces than the limit, 200 and 3, so the limit shows and not
    // the piece count.
    row const rows[] = {{32768, 200, 128}, {16 << 20, 3, 2}};
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.piece_length);
        auto const tor = test::make_v1_torrent({{"a", std::int64_t(r.piece_length) * r.pieces}}, r.piece_length);
        test::holding_session s;
        // Makes the storage check ask for a full check, so that hash jobs are queued though no
        // file exists. The held jobs stay unanswered until a test calls finish.
        s.held->check_status = disk_status::need_full_check;
        s.add(test::payload_params(tor));
        ASSERT_TRUE(s.wait_for([&] { return !s.held->hashes.empty(); }));
        // The wait ends at the first job; settling gives the rest time to arrive, including any
        // beyond the limit.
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
        // One hash per 16 KiB block where v2 hashes are judged: 32768 / 16384 = 2. A v1 piece is
        // judged as a whole and asks for none.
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
        // 65536 bytes in pieces of 32768 make two jobs, and the first stands for both below.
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
    // finish answers the held jobs in the order they were queued, so the three calls are for
    // pieces 0, 1 and 2. The third brings no block hashes, which keeps the tree incomplete.
    s.loop.on_network_thread([&] {
        s.held->finish(sha1_hash(), {}, tor.piece_block_hashes(0));
        s.held->finish(sha1_hash(), {}, tor.piece_block_hashes(1));
        s.held->finish(sha1_hash());
    });
    ASSERT_TRUE(checked(s));
    EXPECT_EQ(s.get([&] { return t->num_have(); }), 0);
    // The check ends all the same: the piece's blocks count as finished, while the piece is not
    // had until its hashes can be proven.
    EXPECT_TRUE(s.get([&] { return t->picker().is_piece_finished(piece_index_t(1)); }));
}

// The last piece's block hashes complete the tree: the pieces they prove along with it are had
// first, then the piece itself.
TEST(torrent_checking, pieces_proven_with_another_are_had_before_it)
{
    auto const tor = test::make_v2_torrent(3 * 32768, 32768, false, 1, false);
    test::holding_session s;
    s.held->check_status = disk_status::need_full_check;
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(s.wait_for([&] { return s.held->hashes.size() == 3; }));
    // The hashes of pieces 0 and 1 cannot be judged when they arrive; those of piece 2 complete
    // the tree up to the known root, and all three are proven at once.
    s.loop.on_network_thread([&] {
        for (int piece = 0; piece < 3; ++piece) s.held->finish(sha1_hash(), {}, tor.piece_block_hashes(piece));
    });
    ASSERT_TRUE(checked(s));
    std::vector<int> order;
    for (auto const& r : s.of_type<piece_finished_alert>()) order.push_back(r.piece);
    // Not sorted, as the order is what is tested: the piece whose hashes completed the tree comes
    // last.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(s.get([&] { return t->num_have(); }), 3);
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
    // The hashes are the right ones on purpose. If the old jobs were still accepted, the pieces
    // would be had; with wrong hashes the test could not tell dropping from failing.
    s.loop.on_network_thread([&] {
        for (int p = 0; p < 4; ++p) s.held->finish(t->torrent_file().hash_for_piece(piece_index_t(p)));
    });
    s.settle();
    EXPECT_EQ(s.get([&] { return t->num_have(); }), 0);
    EXPECT_TRUE(s.of_type<piece_finished_alert>().empty());

    s.loop.on_network_thread([&] { t->resume(); });
    // The four old jobs have been answered, so four held jobs now are those of the new check,
    // queued once the torrent is resumed.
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
    // Set before the torrent is added, so it already holds when the first job is answered.
    pack.set_bool(settings_pack::disable_hash_checks, true);
    s.apply(pack);
    s.held->check_status = disk_status::need_full_check;
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(s.wait_for([&] { return s.held->hashes.size() == 3; }));
    s.loop.on_network_thread([&] {
        // A default hash is not the one the metadata lists for these pieces, so without the
        // setting they would fail.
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
    // In seed mode the pieces are taken as had, so this check ends though no hash job is answered.
    ASSERT_TRUE(checked(s));
    EXPECT_EQ(s.get([&] { return int(t->state()); }), int(torrent_status::seeding));
    EXPECT_TRUE(s.get([&] { return t->in_seed_mode(); }));

    // Setting it again changes nothing; clearing it leaves seed mode and checks the files.
    s.loop.on_network_thread([&] { t->set_flags(torrent_flags::seed_mode, torrent_flags::seed_mode); });
    EXPECT_TRUE(s.get([&] { return t->in_seed_mode(); }));
    // Changed after the torrent is in seed mode, so that it affects the recheck and not the check
    // at the start.
    s.held->check_status = disk_status::need_full_check;
    // The second argument is the mask of flags to change: an empty first argument with seed_mode
    // in the mask clears that flag and leaves the others.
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
    // One block of the two in piece 0, so the piece stays incomplete and must not be hashed.
    bitfield first(2, false);
    first.set_bit(0);
    // The last piece's second bit names no block of it.
    p.unfinished_pieces = {{piece_index_t(0), first}, {piece_index_t(2), both}};
    auto const t = s.add(p);
    ASSERT_TRUE(s.wait_for([&] { return t->are_files_checked(); }));
    s.settle();
    // Piece 2 has 1000 bytes and so one block; that block is marked, which completes the piece and
    // queues its hash job. Piece 0 still lacks a block, and piece 1 is not mentioned in the resume
    // data.
    EXPECT_EQ(s.get([&] { return int(s.held->hashes.size()); }), 1);
    EXPECT_EQ(s.get([&] { return s.held->hashes.front().piece; }), piece_index_t(2));
    EXPECT_TRUE(s.get([&] { return t->picker().is_finished(piece_block{piece_index_t(0), 0}); }));
    EXPECT_FALSE(s.get([&] { return t->picker().is_finished(piece_block{piece_index_t(0), 1}); }));
    s.loop.on_network_thread([&] { s.held->finish(tor.ti->hash_for_piece(piece_index_t(2))); });
    // Having its blocks is not enough for piece 2: it is had once the hash job returns the hash
    // listed in the metadata.
    ASSERT_TRUE(s.wait_for([&] { return t->num_have() == 1; }));
}

} // namespace
} // namespace quillon
