// Bytes of passed pieces per file: pieces over several files, pad files, empty files, and the
// table filled from the picker.
#include "quillon/aux/file_progress.hpp"

#include <cstdint>
#include <vector>

#include "quillon/aux/piece_picker.hpp"
#include "quillon/file_storage.hpp"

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

} // namespace
} // namespace quillon
