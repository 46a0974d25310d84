// File and piece priorities of a torrent, and how they reach the disk and the piece picker.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "support/alert_helpers.hpp"
#include "support/temp_folder.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_probe.hpp"
#include "torrent/download_priorities.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::piece_length;
using test::prio;
using test::prios;

// "a" covers pieces 0-2, the pad file fills piece 2, "b" covers pieces 3-4 and "c" starts in piece 4.
add_torrent_params padded()
{
    // The first two lengths add up to exactly 3 * piece_length, so "b" starts on a piece boundary.
    // It ends 50 bytes into piece 4, which makes that piece shared with "c". Tests below rely on
    // both facts, so a changed length changes their expected piece priorities.
    return test::params_for(test::load_torrent(test::v1_padded_torrent_file(
        {{"a", 2 * piece_length + 100}, {".pad/0", piece_length - 100, true}, {"b", piece_length + 50}, {"c", 900}})));
}

TEST(torrent_priorities, file_priority_answers)
{
    test::network_loop loop;
    add_torrent_params p = padded();
    // Two values for four files. The pad file gets a 6 on purpose, to show that its own answer
    // does not come from the stored value.
    p.file_priorities = {prio(2), prio(6)};
    auto const t = test::make_probe(loop, std::move(p));
    struct row
    {
        int file;
        int expected;
    };
    // The pad file reads 0 whatever is stored; files past the vector read 4.
    row const rows[] = {{-1, 0}, {0, 2}, {1, 0}, {2, 4}, {3, 4}, {4, 0}, {100, 0}};
    for (row const& r : rows) EXPECT_EQ(t->file_priority(file_index_t(r.file)), prio(r.expected)) << r.file;
    // The list form returns what is stored, so the pad file shows its 6 here while the query for
    // that single file answered 0. The missing entries are filled with 4 up to the file count.
    prios all;
    t->file_priorities(all);
    EXPECT_EQ(all, (prios{prio(2), prio(6), prio(4), prio(4)}));

    // Without metadata only negative indexes read 0.
    auto const magnet = test::make_probe(loop, test::magnet_params());
    EXPECT_EQ(magnet->file_priority(file_index_t(-1)), dont_download);
    EXPECT_EQ(magnet->file_priority(file_index_t(50)), default_priority);
}

TEST(torrent_priorities, files_to_pieces_takes_the_highest)
{
    auto const ti = test::load_torrent(test::v1_padded_torrent_file(
        {{"a", 2 * piece_length + 100}, {".pad/0", piece_length - 100, true}, {"b", piece_length + 50}, {"c", 900}}));
    struct row
    {
        char const* name;
        prios files;
        prios pieces;
    };
    // In the second row piece 2 holds the last 100 bytes of "a" and the pad file: it reads 1, as
    // the pad file's 7 is passed over. Piece 4 holds "b" at 3 and "c" at 6 and reads 6. An empty
    // file list counts as 4 for each file.
    row const rows[] = {
        {"defaults", {}, {prio(4), prio(4), prio(4), prio(4), prio(4)}},
        {"shared piece takes the higher",
         {prio(1), prio(7), prio(3), prio(6)},
         {prio(1), prio(1), prio(1), prio(3), prio(6)}},
        {"pad file never counts", {prio(0), prio(7), prio(2), prio(0)}, {prio(0), prio(0), prio(0), prio(2), prio(2)}},
        {"all off", {prio(0), prio(0), prio(0), prio(0)}, {prio(0), prio(0), prio(0), prio(0), prio(0)}},
    };
    for (row const& r : rows)
        EXPECT_EQ(aux::torrent::file_priorities_to_piece_priorities(ti->layout(), r.files), r.pieces) << r.name;
}

TEST(torrent_priorities, without_storage_files_are_normalised_and_kept)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, padded());
    loop.on_network_thread([&] {
        // Above 7 becomes 7, the pad file 0, and missing files 4.
        t->prioritize_files({prio(9), prio(5)});
        EXPECT_EQ(t->file_priorities(), (prios{prio(7), prio(0), prio(4), prio(4)}));
        // The change has to mark the resume data as out of date, or a save made only if modified
        // would miss it.
        EXPECT_TRUE(t->need_save_resume_data() & aux::resume_config_changed);
        // The setter for one file limits the value in the same way as the list: 200 becomes 7.
        t->set_file_priority(file_index_t(3), prio(200));
        EXPECT_EQ(t->file_priority(file_index_t(3)), top_priority);
        // The torrent has files 0 to 3, so 4 is the first index past the end. Neither this nor -1
        // may change the length of the list.
        t->set_file_priority(file_index_t(4), prio(1));
        t->set_file_priority(file_index_t(-1), prio(1));
        EXPECT_EQ(t->file_priorities().size(), 4u);
    });
}

// Without metadata the priority list grows to the index set: an index no metadata can have is
// refused, not grown to (2^31 - 1 would make a 2 GiB list, copied at each resume-data save).
TEST(torrent_priorities, without_metadata_indexes_stop_at_what_metadata_can_hold)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, test::magnet_params());
    loop.on_network_thread([&] {
        t->set_file_priority(file_index_t(std::numeric_limits<int>::max()), prio(1));
        // The first index refused. The last one accepted is one lower and is tried below; it grows
        // the list to exactly max_metadata_files entries.
        t->set_file_priority(file_index_t(max_metadata_files), prio(1));
        EXPECT_TRUE(t->file_priorities().empty());
        // Growing to index 2 fills the two skipped files with the default, 4.
        t->set_file_priority(file_index_t(2), prio(6));
        EXPECT_EQ(t->file_priorities(), (prios{prio(4), prio(4), prio(6)}));
        t->set_file_priority(file_index_t(max_metadata_files - 1), prio(1));
        EXPECT_EQ(t->file_priorities().size(), std::size_t(max_metadata_files));
    });
}

TEST(torrent_priorities, share_mode_starts_wanting_nothing)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, padded());
    loop.on_network_thread([&] {
        t->set_share_mode(true);
        // Four entries, one a file, the pad file included.
        EXPECT_EQ(t->file_priorities(), prios(4, dont_download));
    });
}

TEST(torrent_priorities, second_update_while_the_disk_works_wins)
{
    // Declared before the loop, so it is destroyed after it and the folder outlasts the disk work.
    test::temp_folder folder;
    test::disk_loop loop;
    add_torrent_params p = padded();
    p.save_path = folder.path();
    auto const t = test::make_probe(loop, std::move(p));
    loop.on_network_thread([&] {
        // The torrent needs its storage before the updates, or they would be kept without a disk
        // job as in the test without storage above.
        t->init();
        t->prioritize_files({prio(1), prio(0), prio(1), prio(1)});
        // The first update is in flight: this one waits for it and then replaces it.
        t->prioritize_files({prio(0), prio(0), prio(7), prio(2)});
        t->set_file_priority(file_index_t(0), prio(3));
    });
    // Three calls give two alerts: one for the first update and one for the two that waited,
    // merged. Reading the priorities earlier could still find the values of the first update.
    EXPECT_EQ(test::wait_for_alerts<file_prio_alert>(loop, 2, [](file_prio_alert const&) {}), 2);
    prios files;
    prios pieces;
    loop.on_network_thread([&] {
        t->file_priorities(files);
        t->piece_priorities(pieces);
    });
    test::abort_and_wait(loop, *t);
    // set_file_priority came last and wins for file 0; it leaves the rest of the later vector.
    EXPECT_EQ(files, (prios{prio(3), prio(0), prio(7), prio(2)}));
    // Files at 3, 0, 7 and 2 give 3 for pieces 0 to 2, which hold "a", and 7 for piece 3. Piece 4
    // is shared by "b" at 7 and "c" at 2 and takes the 7.
    EXPECT_EQ(pieces, (prios{prio(3), prio(3), prio(3), prio(7), prio(7)}));
}

TEST(torrent_priorities, piece_priorities_are_clamped_and_ignored_by_seeds)
{
    test::network_loop loop;
    // 70000 bytes make five pieces, so 4 is the last valid index and 5 the first one past it.
    auto const t = test::make_probe(loop, test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 70000}}))));
    prios pieces;
    loop.on_network_thread([&] {
        EXPECT_EQ(t->piece_priority(piece_index_t(0)), default_priority);
        t->piece_priorities(pieces);
        EXPECT_EQ(pieces, prios(5, prio(4)));

        // Four values for five pieces: 9 and 255 become 7, and the piece without a value keeps its
        // 4.
        t->prioritize_pieces({prio(0), prio(9), prio(255), prio(1)});
        t->piece_priorities(pieces);
        EXPECT_EQ(pieces, (prios{prio(0), prio(7), prio(7), prio(1), prio(4)}));

        // Out of range or above 7: skipped.
        t->prioritize_piece_list({{piece_index_t(4), prio(2)},
                                  {piece_index_t(5), prio(2)},
                                  {piece_index_t(-1), prio(2)},
                                  {piece_index_t(3), prio(8)}});
        // Piece 1 held 7 before this call and must still hold 7 after it, never 20.
        t->set_piece_priority(piece_index_t(1), prio(20));
        t->piece_priorities(pieces);
        EXPECT_EQ(pieces, (prios{prio(0), prio(7), prio(7), prio(1), prio(2)}));
        // A read past the last piece answers 0 rather than the default.
        EXPECT_EQ(t->piece_priority(piece_index_t(5)), dont_download);

        // Having all pieces and no picker makes the torrent a seed. The two setters that follow
        // must do nothing, since creating a picker just to store priorities would undo that.
        t->m_have_all = true;
        t->m_picker.reset();
        t->prioritize_pieces(prios(5, prio(1)));
        t->set_piece_priority(piece_index_t(0), prio(1));
        EXPECT_FALSE(t->has_picker());
    });

    auto const magnet = test::make_probe(loop, test::magnet_params());
    loop.on_network_thread([&] {
        magnet->prioritize_pieces({prio(1)});
        // The vector still holds the five values read from the other torrent, so finding it empty
        // shows that the call clears what it is given.
        magnet->piece_priorities(pieces);
        EXPECT_TRUE(pieces.empty());
    });
}

TEST(torrent_priorities, wanting_more_resumes_the_download)
{
    test::network_loop loop;
    add_torrent_params p = test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}, {"b", 30000}})));
    // "b" is off, so the wanted pieces are those that hold "a": 0, 1 and 2. Piece 2 also holds the
    // start of "b" and takes the higher priority. Having these three finishes the torrent with
    // pieces 3 and 4 missing.
    p.file_priorities = {prio(4), prio(0)};
    auto const t = test::make_probe(loop, std::move(p));
    std::vector<std::string> lines;
    loop.on_network_thread([&] {
        auto& picker = t->picker();
        for (int piece : {0, 1, 2}) picker.mark_had(piece_index_t(piece));
        ASSERT_TRUE(t->is_finished());
        // Set by hand, so that the step back to downloading can be seen below.
        t->m_state = torrent_status::finished;
        std::vector<alert*> dropped;
        // Empties the queue, so that the log lines collected later come from the priority change
        // alone.
        loop.impl->alerts().get_all(dropped);

        // Piece 3 lies wholly in "b" and is missing. Wanting it means the torrent is no longer
        // finished.
        t->set_piece_priority(piece_index_t(3), default_priority);
        EXPECT_FALSE(t->is_finished());
        EXPECT_EQ(t->state(), torrent_status::downloading);
        EXPECT_EQ(t->completed_time(), 0);
        std::vector<alert*> alerts;
        loop.impl->alerts().get_all(alerts);
        // The messages are copied into strings, so no alert pointer is used after the lambda.
        for (auto const* a : test::alerts_of<torrent_log_alert>(alerts)) lines.emplace_back(a->log_message());
    });
    EXPECT_NE(std::find(lines.begin(), lines.end(), "*** RESUME_DOWNLOAD"), lines.end());
    // Downloading again put it in the session's queue, which the session would reach at its end.
    test::abort_and_wait(loop, *t);
}

} // namespace
} // namespace quillon
