// Bytes of passed pieces per file: pieces over several files, pad files, empty files, and the
// table filled from the picker; then the blocks of pieces in progress added to it.
#include "quillon/aux/file_progress.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/file_storage.hpp"
#include "support/connection_stub.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct file_row
{
    char const* path;
    std::int64_t size;
    bool pad = false;
};

file_storage files_of(std::vector<file_row> const& rows, int piece_length)
{
    file_storage fs;
    fs.set_piece_length(piece_length);
    for (auto const& r : rows) fs.add_file(r.path, r.size, r.pad ? file_storage::flag_pad_file : file_flags_t{});
    fs.set_num_pieces(int((fs.total_size() + piece_length - 1) / piece_length));
    return fs;
}

std::vector<std::int64_t> counts(aux::file_progress const& fp)
{
    std::vector<std::int64_t> out;
    fp.export_progress(out);
    return out;
}

// Passes the pieces in order and returns the files reported complete, in order.
std::vector<int> pass(aux::file_progress& fp, file_storage const& fs, std::vector<int> const& pieces)
{
    std::vector<int> completed;
    for (int p : pieces) fp.update(fs, piece_index_t(p), [&](file_index_t f) { completed.push_back(int(f)); });
    return completed;
}

TEST(file_progress, a_piece_over_three_files_adds_to_each)
{
    // Piece 1 (100-199) covers the end of "a", all of "b" and the start of "c".
    auto const fs = files_of({{"T/a", 150}, {"T/b", 20}, {"T/c", 130}}, 100);
    aux::piece_picker picker(fs.total_size(), fs.piece_length());
    aux::file_progress fp;
    fp.init(picker, fs);
    EXPECT_EQ(pass(fp, fs, {1}), (std::vector<int>{1}));
    EXPECT_EQ(counts(fp), (std::vector<std::int64_t>{50, 20, 30}));
    EXPECT_EQ(pass(fp, fs, {0}), (std::vector<int>{0}));
    EXPECT_EQ(pass(fp, fs, {2}), (std::vector<int>{2}));
    EXPECT_EQ(counts(fp), (std::vector<std::int64_t>{150, 20, 130}));
    EXPECT_EQ(fp.total_on_disk(), 300);
}

TEST(file_progress, pad_files_count_but_never_complete)
{
    auto const fs = files_of({{"T/a", 150}, {"T/.pad/0", 50, true}, {"T/b", 80}}, 100);
    aux::piece_picker picker(fs.total_size(), fs.piece_length());
    aux::file_progress fp;
    fp.init(picker, fs);
    EXPECT_EQ(pass(fp, fs, {0, 1, 2}), (std::vector<int>{0, 2}));
    EXPECT_EQ(counts(fp), (std::vector<std::int64_t>{150, 50, 80}));
    EXPECT_EQ(fp.total_on_disk(), 230);
}

TEST(file_progress, nothing_is_counted_before_init_and_a_second_init_keeps_the_counts)
{
    auto const fs = files_of({{"T/a", 150}, {"T/b", 50}}, 100);
    aux::piece_picker picker(fs.total_size(), fs.piece_length());
    aux::file_progress fp;
    EXPECT_TRUE(pass(fp, fs, {0}).empty());
    EXPECT_TRUE(counts(fp).empty());
    fp.init(picker, fs);
    pass(fp, fs, {0});
    picker.mark_had(piece_index_t(1));
    fp.init(picker, fs);
    EXPECT_EQ(counts(fp), (std::vector<std::int64_t>{100, 0}));
    fp.clear();
    EXPECT_TRUE(fp.empty());
    EXPECT_EQ(fp.total_on_disk(), 0);
}

TEST(file_progress, init_spreads_had_pieces_and_skips_empty_files)
{
    // An empty file at the boundary of pieces 0 and 1.
    auto const fs = files_of({{"T/a", 100}, {"T/empty", 0}, {"T/b", 150}, {"T/.pad/0", 50, true}}, 100);
    aux::piece_picker picker(fs.total_size(), fs.piece_length());
    picker.mark_had(piece_index_t(1));
    picker.mark_had(piece_index_t(2));
    aux::file_progress fp;
    fp.init(picker, fs);
    EXPECT_EQ(counts(fp), (std::vector<std::int64_t>{0, 0, 150, 50}));
    EXPECT_EQ(fp.total_on_disk(), 150);
    // Passing the first piece completes "a" only; the empty file was never waited for.
    EXPECT_EQ(pass(fp, fs, {0}), (std::vector<int>{0}));
}

TEST(file_progress, an_empty_file_inside_a_piece_completes_with_it)
{
    // "inside" lies within piece 1; "at boundary" between pieces 1 and 2, in neither.
    auto const fs = files_of({{"T/a", 150}, {"T/inside", 0}, {"T/b", 50}, {"T/at boundary", 0}, {"T/c", 100}}, 100);
    aux::piece_picker picker(fs.total_size(), fs.piece_length());
    aux::file_progress fp;
    fp.init(picker, fs);
    EXPECT_EQ(pass(fp, fs, {1}), (std::vector<int>{1, 2}));
    EXPECT_EQ(pass(fp, fs, {0, 2}), (std::vector<int>{0, 4}));
    EXPECT_EQ(counts(fp), (std::vector<std::int64_t>{150, 0, 50, 0, 100}));
}

// A connection that is receiving one given block.
class receiving_connection final : public test::connection_stub
{
public:
    std::optional<aux::piece_block_progress> downloading_piece_progress() const override { return receiving; }
    std::optional<aux::piece_block_progress> receiving;
};

TEST(file_progress, blocks_in_progress_split_at_file_ends_and_a_requested_one_counts_what_arrived)
{
    // Pieces of two blocks. Block 1 of piece 0 starts 100 bytes before the end of "a", covers all
    // of "b" and runs on into "c".
    auto const fs = files_of({{"T/a", 16484}, {"T/b", 100}, {"T/c", 60000}}, 32768);
    aux::piece_picker picker(fs.total_size(), fs.piece_length());
    for (int p = 0; p < fs.num_pieces(); ++p) picker.add_availability(piece_index_t(p));
    aux::ipv4_peer receiver(aux::tcp_endpoint(boost::asio::ip::make_address("127.0.0.1"), 1), true, {});
    aux::ipv4_peer other(aux::tcp_endpoint(boost::asio::ip::make_address("127.0.0.1"), 2), true, {});
    receiving_connection c1;
    receiving_connection c2;
    receiver.connection = &c1;
    other.connection = &c2;
    c1.receiving = aux::piece_block_progress{piece_index_t(0), 0, 5000, 16384};
    // This one is receiving a block it was not asked for here.
    c2.receiving = aux::piece_block_progress{piece_index_t(1), 0, 7000, 16384};

    ASSERT_TRUE(picker.mark_as_downloading(piece_block{piece_index_t(0), 0}, &receiver));
    ASSERT_TRUE(picker.mark_as_writing(piece_block{piece_index_t(0), 1}, &other));
    ASSERT_TRUE(picker.mark_as_downloading(piece_block{piece_index_t(1), 1}, &other));

    std::vector<std::int64_t> progress(3, 0);
    aux::add_partial_pieces(picker, fs, progress);
    EXPECT_EQ(progress, (std::vector<std::int64_t>{5000 + 100, 100, 16184}));

    // Once the piece passed, though a block is still being written, or is had, its blocks are
    // counted by the table instead.
    ASSERT_TRUE(picker.mark_as_writing(piece_block{piece_index_t(0), 0}, &receiver));
    picker.hash_passed(piece_index_t(0));
    std::vector<std::int64_t> passed(3, 0);
    aux::add_partial_pieces(picker, fs, passed);
    EXPECT_EQ(passed, (std::vector<std::int64_t>{0, 0, 0}));
    picker.mark_as_finished(piece_block{piece_index_t(0), 0}, &receiver);
    picker.mark_as_finished(piece_block{piece_index_t(0), 1}, &other);
    ASSERT_TRUE(picker.is_had(piece_index_t(0)));
    std::vector<std::int64_t> had(3, 0);
    aux::add_partial_pieces(picker, fs, had);
    EXPECT_EQ(had, (std::vector<std::int64_t>{0, 0, 0}));
}

TEST(file_progress, the_last_block_stops_at_the_last_file)
{
    // One piece of two blocks; the second block is 1000 bytes long.
    auto const fs = files_of({{"T/a", 17000}, {"T/b", 384}}, 32768);
    aux::piece_picker picker(fs.total_size(), fs.piece_length());
    picker.add_availability(piece_index_t(0));
    aux::ipv4_peer peer(aux::tcp_endpoint(boost::asio::ip::make_address("127.0.0.1"), 1), true, {});
    ASSERT_TRUE(picker.mark_as_writing(piece_block{piece_index_t(0), 1}, &peer));
    std::vector<std::int64_t> progress(2, 0);
    aux::add_partial_pieces(picker, fs, progress);
    EXPECT_EQ(progress, (std::vector<std::int64_t>{616, 384}));
}

} // namespace
} // namespace quillon
