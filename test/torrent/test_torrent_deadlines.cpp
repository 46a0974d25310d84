// Pieces with deadlines and pieces read back to the host.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/progress_alerts.hpp"
#include "support/temp_folder.hpp"
#include "support/torrent_params.hpp"
#include "torrent/download_priorities.hpp"
#include "torrent/torrent_probe.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::piece_length;

// A copy of what one alert carried, so that the results can be checked after the alert itself is
// gone. The piece starts at -1, which is no valid index.
struct read_result
{
    piece_index_t piece{-1};
    error_code error;
    std::string bytes;
};

// Waits for the expected number of read alerts and returns them in order of arrival. A failed read
// may carry no buffer, which becomes an empty string. Tests that must rule out extra alerts check
// the queue again afterwards.
std::vector<read_result> reads(test::network_loop& loop, int expected)
{
    std::vector<read_result> out;
    test::wait_for_alerts<read_piece_alert>(loop, expected, [&](read_piece_alert const& a) {
        out.push_back({a.piece, a.error, a.buffer ? std::string(a.buffer.get(), std::size_t(a.size)) : std::string()});
    });
    return out;
}

// The answer to a host whose wait ends without a read: its deadline was dropped or refused, or the
// torrent is aborting.
error_code const cancelled = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);

// One file of 70000 bytes in five pieces, so the valid indices are 0 to 4.
add_torrent_params five_pieces() { return test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 70000}}))); }

// A dropped deadline is answered only if the host asked for an alert, and only once. Three
// deadlines are set and dropped in three different ways, yet just pieces 1 and 2 are answered.
TEST(torrent_deadlines, cancelled_deadlines_answer_once)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, five_pieces());
    loop.on_network_thread([&] {
        t->set_piece_deadline(piece_index_t(1), 1000, alert_when_available);
        t->set_piece_deadline(piece_index_t(2), 500, alert_when_available);
        // Set without the alert flag, so clearing it later posts nothing.
        t->set_piece_deadline(piece_index_t(3), 100, {});
        EXPECT_EQ(t->piece_priority(piece_index_t(1)), top_priority);
        // Priority 0 drops piece 1's deadline; the list's order by deadline does not matter here.
        t->set_piece_priority(piece_index_t(1), dont_download);
        EXPECT_EQ(t->piece_priority(piece_index_t(1)), dont_download);
        t->reset_piece_deadline(piece_index_t(2));
        // The first reset has already answered and removed the deadline; the repeat finds none and
        // must stay silent.
        t->reset_piece_deadline(piece_index_t(2));
        // Only piece 3 still has a deadline here.
        t->clear_time_critical();
        // Dropped deadlines leave their pieces at the lowest wanted priority.
        EXPECT_EQ(t->piece_priority(piece_index_t(2)), download_priority_t(std::uint8_t(1)));
        EXPECT_EQ(t->piece_priority(piece_index_t(3)), download_priority_t(std::uint8_t(1)));
    });
    // Everything was posted before the lambda returned: nothing more comes.
    auto const got = reads(loop, 2);
    EXPECT_TRUE(loop.popped<read_piece_alert>().empty());
    ASSERT_EQ(got.size(), 2u);
    // The order is that of the drops, piece 1 before piece 2, and not that of the deadlines.
    EXPECT_EQ(got[0].piece, piece_index_t(1));
    EXPECT_EQ(got[1].piece, piece_index_t(2));
    for (auto const& r : got) EXPECT_EQ(r.error, cancelled);
}

// Pieces 0-2 are "a"'s, pieces 2-4 "b"'s.
add_torrent_params files_a_and_b()
{
    return test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}, {"b", 30000}})));
}

// Sets pieces to zero by three routes that should agree: the deadlines of pieces 3 and 4 go, piece
// 1 keeps its own, and dropping a deadline does not lift a piece from 0 to the lowest wanted
// priority.
TEST(torrent_deadlines, pieces_set_to_zero_lose_their_deadlines_and_keep_the_zero)
{
    using test::prio;
    struct row
    {
        char const* name;
        std::function<void(aux::torrent&)> set_to_zero;
        test::prios pieces;
    };
    // Piece 1 has the 7 its deadline gave it, pieces 0 and 2 the default 4, and pieces 3 and 4 the
    // zero.
    test::prios const deadline_kept{prio(4), prio(7), prio(4), prio(0), prio(0)};
    row const rows[] = {
        {"piece by piece",
         [](aux::torrent& t) {
             t.set_piece_priority(piece_index_t(3), dont_download);
             t.set_piece_priority(piece_index_t(4), dont_download);
         },
         deadline_kept},
        {"every piece at once", [&](aux::torrent& t) { t.prioritize_pieces(deadline_kept); }, deadline_kept},
        // The file's priority replaces the deadline's 7 of piece 1, whose deadline stays.
        {"through their file",
         [](aux::torrent& t) {
             // Called directly, as if the disk had reported success. Piece 2 has bytes of both
             // files and takes the higher of 4 and 0, so only pieces 3 and 4 drop to zero.
             t.on_file_priority(storage_error(), {prio(4), prio(0)});
         },
         {prio(4), prio(4), prio(4), prio(0), prio(0)}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        test::network_loop loop;
        auto const t = test::make_probe(loop, files_a_and_b());
        test::prios pieces;
        loop.on_network_thread([&] {
            t->set_piece_deadline(piece_index_t(1), 1000, alert_when_available);
            t->set_piece_deadline(piece_index_t(3), 500, alert_when_available);
            t->set_piece_deadline(piece_index_t(4), 100, {});
            r.set_to_zero(*t);
            // Has to be fatal, because front() on an empty list is undefined.
            ASSERT_EQ(t->num_time_critical_pieces(), 1);
            EXPECT_EQ(t->m_time_critical_pieces.front().piece, piece_index_t(1));
            t->piece_priorities(pieces);
        });
        EXPECT_EQ(pieces, r.pieces);
        // Only the piece whose host waits for it is answered, once.
        auto const got = reads(loop, 1);
        EXPECT_TRUE(loop.popped<read_piece_alert>().empty());
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].piece, piece_index_t(3));
        EXPECT_EQ(got[0].error, cancelled);
    }
}

TEST(torrent_deadlines, deadline_refusals_and_pieces_to_read_at_once)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, five_pieces());
    // Both torrents share the loop, so their alerts arrive in one queue and are counted together.
    auto const magnet = test::make_probe(loop, test::magnet_params());
    loop.on_network_thread([&] {
        // With five pieces, 5 is the first index past the end. It is refused with an alert, while
        // the -1 on the next line has no alert flag and is refused silently. That leaves three
        // answers: this one, the magnet link's and the one for piece 0.
        t->set_piece_deadline(piece_index_t(5), 10, alert_when_available);
        t->set_piece_deadline(piece_index_t(-1), 10, {});
        magnet->set_piece_deadline(piece_index_t(0), 10, alert_when_available);
        // A piece already had is read at once: without storage that read is cancelled.
        t->picker().mark_had(piece_index_t(0));
        t->set_piece_deadline(piece_index_t(0), 10, alert_when_available);
        // A piece already had is not to be downloaded, so its deadline does not raise the
        // priority.
        EXPECT_EQ(t->piece_priority(piece_index_t(0)), default_priority);
    });
    auto const got = reads(loop, 3);
    EXPECT_TRUE(loop.popped<read_piece_alert>().empty());
    ASSERT_EQ(got.size(), 3u);
    for (auto const& r : got) EXPECT_EQ(r.error, cancelled);
}

TEST(torrent_deadlines, read_piece_errors)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, five_pieces());
    auto const magnet = test::make_probe(loop, test::magnet_params());
    loop.on_network_thread([&] {
        magnet->read_piece(piece_index_t(0));
        // The index is valid but the piece has not been downloaded, which gives the same error as
        // the index past the end below.
        t->read_piece(piece_index_t(0));
        t->read_piece(piece_index_t(9));
        // The same piece 0 now gives the cancelled error, so the abort is looked at before whether
        // the piece is there.
        t->m_abort = true;
        t->read_piece(piece_index_t(0));
        t->m_abort = false;
    });
    auto const got = reads(loop, 4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].error, errors::make_error_code(errors::no_metadata));
    EXPECT_EQ(got[0].error.message(), "torrent has no metadata");
    EXPECT_EQ(got[1].error, errors::make_error_code(errors::invalid_piece_index));
    EXPECT_EQ(got[1].error.message(), "invalid piece index in slot list");
    EXPECT_EQ(got[2].error, errors::make_error_code(errors::invalid_piece_index));
    EXPECT_EQ(got[3].error, cancelled);
}

// Reads through a real disk thread, where the tests above get by without storage.
TEST(torrent_deadlines, read_piece_returns_the_bytes_on_disk)
{
    test::temp_folder folder;
    test::disk_loop loop;
    // Two files, so piece 2 is read across both; the last piece is short.
    add_torrent_params p = test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}, {"b", 30000}})));
    p.save_path = folder.path();
    // The files are written before init() and the pieces are marked by hand, because read_piece
    // refuses a piece the torrent does not have.
    test::write_file(folder.path(), "a", 40000, 'a');
    test::write_file(folder.path(), "b", 30000, 'b');
    auto const t = test::make_probe(loop, std::move(p));
    loop.on_network_thread([&] {
        t->init();
        t->picker().mark_had(piece_index_t(2));
        t->picker().mark_had(piece_index_t(4));
        t->read_piece(piece_index_t(2));
        t->read_piece(piece_index_t(4));
    });
    auto const got = reads(loop, 2);
    // The disk work has to end before the folder goes; the folder is declared first and so is
    // destroyed last.
    test::abort_and_wait(loop, *t);
    ASSERT_EQ(got.size(), 2u);
    for (auto const& r : got) EXPECT_FALSE(r.error) << r.error.message();
    // The two reads may finish in either order, so the results are matched by piece.
    read_result const& middle = got[0].piece == piece_index_t(2) ? got[0] : got[1];
    read_result const& last = got[0].piece == piece_index_t(2) ? got[1] : got[0];
    // Piece 2 starts at 2 x piece_length and file "a" ends at 40000: the piece has the bytes up to
    // there from "a" and the rest, up to 3 x piece_length, from "b".
    EXPECT_EQ(middle.bytes, std::string(40000 - 2 * piece_length, 'a') + std::string(3 * piece_length - 40000, 'b'));
    EXPECT_EQ(last.bytes, std::string(70000 - 4 * piece_length, 'b'));
}

// A piece may pass its check while its block is still on its way to the disk; reading it back
// then gets the block from the disk's cache, not an error.
TEST(torrent_deadlines, a_passed_piece_still_being_written_is_read_back)
{
    test::temp_folder folder;
    test::disk_loop loop;
    add_torrent_params p = five_pieces();
    p.save_path = folder.path();
    auto const t = test::make_probe(loop, std::move(p));
    std::string const bytes(piece_length, 'w');
    loop.on_network_thread([&] {
        t->init();
        // Written past the torrent, so that the picker keeps the block writing.
        piece_block const block{piece_index_t(1), 0};
        // The request covers the whole piece, so block 0 is its only block.
        peer_request const r{block.piece_index, 0, piece_length};
        loop.impl->disk_thread().async_write(t->storage(), r, bytes.data(), nullptr, [](storage_error const&) {});
        // The picker is taken by hand through the steps of a download: requested, being written,
        // then passed by the hash check.
        t->picker().mark_as_downloading(block, nullptr);
        t->picker().mark_as_writing(block, nullptr);
        t->picker().hash_passed(block.piece_index);
        // Passing the check is not enough to count as had while the block is still being written.
        // The read below must be accepted all the same, unlike that of a piece never downloaded.
        EXPECT_FALSE(t->have_piece(block.piece_index));
        t->read_piece(block.piece_index);
    });
    auto const got = reads(loop, 1);
    test::abort_and_wait(loop, *t);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].error) << got[0].error.message();
    EXPECT_EQ(got[0].bytes, bytes);
}

} // namespace
} // namespace quillon
