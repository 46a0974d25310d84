// The file list: adding files, paths, v2 padding and the maps between pieces and files.
#include "quillon/file_storage.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "quillon/aux/path_hash.hpp"

using namespace quillon;

namespace {

// Distinct non-zero roots that outlive the storages pointing at them.
char const* root_bytes(int n)
{
    // The vector is filled once and never changed, so the pointers handed out stay valid for the
    // whole run. The index is not checked: callers must keep n within 0 to 63.
    static std::vector<std::string> roots = [] {
        std::vector<std::string> r;
        // Each root is one byte repeated 32 times, the length of a SHA-256 hash. Sixty-four values
        // from 'A' (65) reach 128, which still neither repeats nor becomes zero when stored in a
        // char.
        for (int i = 0; i < 64; ++i) r.emplace_back(32, static_cast<char>('A' + i));
        return r;
    }();
    return roots[static_cast<std::size_t>(n)].data();
}

// Hands back the error code instead of throwing, so that tests can compare it. Passing no root
// makes a v1 file; a root makes a v2 file and needs a piece length set beforehand.
error_code add(file_storage& fs, std::string_view path, std::int64_t size, char const* root = nullptr,
               file_flags_t flags = {}, std::string_view symlink = {})
{
    error_code ec;
    // The empty view in second place means no borrowed name is given, so the file name comes from
    // the last part of the path.
    fs.add_file_impl(ec, {}, path, size, flags, nullptr, 0, symlink, root);
    return ec;
}

// The storage only becomes v2 once a file with a root is added; until then it merely has a piece
// length. The default of 0x8000 is two blocks of 0x4000.
file_storage v2_storage(int piece_length = 0x8000)
{
    file_storage fs;
    fs.set_piece_length(piece_length);
    return fs;
}

} // namespace

TEST(file_storage, paths_below_the_torrent_name)
{
    file_storage fs;
    fs.add_file("T/a.txt", 5);
    fs.add_file("T/b/c.txt", 7);
    fs.add_file("U/y", 1);
    EXPECT_EQ(fs.name(), "T");
    // Directories are kept relative to the torrent's name: a.txt sits in the empty one and c.txt
    // in "b". "U" does not start with "T", so it is stored as it is.
    EXPECT_EQ(fs.directories(), (std::vector<std::string>{"", "b", "U"}));
    EXPECT_EQ(fs.file_path(file_index_t(0), "s"), "s/T/a.txt");
    EXPECT_EQ(fs.file_path(file_index_t(1), "s"), "s/T/b/c.txt");
    EXPECT_EQ(fs.file_offset(file_index_t(1)), 5);
    // A directory that does not begin with the torrent's name is used whole.
    EXPECT_EQ(fs.file_path(file_index_t(2), "s"), "s/U/y");
    EXPECT_EQ(fs.path_below_root(file_index_t(1)), "b/c.txt");
    EXPECT_EQ(fs.path_below_root(file_index_t(2)), "U/y");
    EXPECT_EQ(fs.file_name(file_index_t(1)), "c.txt");
    EXPECT_EQ(fs.total_size(), 13);
    EXPECT_EQ(fs.size_on_disk(), 13);
    EXPECT_FALSE(fs.v2());
}

TEST(file_storage, directories_are_listed_once)
{
    file_storage fs;
    std::vector<std::string> paths;
    // Directories revisited out of order, as nested trees do.
    for (int i = 0; i < 600; ++i) paths.push_back("T/d" + std::to_string(i * 7 % 50) + "/f" + std::to_string(i));
    // Since 7 and 50 share no factor, i * 7 % 50 walks through all 50 directories before
    // repeating: d0, d7, d14 and so on. Each is used 12 times, with 49 others in between.
    for (auto const& p : paths) fs.add_file(p, 1);
    EXPECT_EQ(fs.directories().size(), 50u);
    for (auto const i : fs.file_range())
        EXPECT_EQ(fs.file_path(i), paths[static_cast<std::size_t>(static_cast<int>(i))]);

    // The copy must recognise directories it took over from the original: d3 is found again and
    // adds nothing, while "new" becomes the 51st.
    file_storage copy = fs;
    copy.add_file("T/d3/again", 1);
    copy.add_file("T/new/x", 1);
    EXPECT_EQ(copy.directories().size(), 51u);
}

TEST(file_storage, single_file_and_absolute_paths)
{
    file_storage fs;
    // A path with no directory makes the file name the torrent name as well, so the full path is
    // the save path plus one component, not "s/x.txt/x.txt".
    fs.add_file("x.txt", 3);
    EXPECT_EQ(fs.name(), "x.txt");
    EXPECT_EQ(fs.file_path(file_index_t(0), "s"), "s/x.txt");
    EXPECT_EQ(fs.path_below_root(file_index_t(0)), "x.txt");
    EXPECT_FALSE(fs.file_absolute_path(file_index_t(0)));

    // Every file without a directory names the torrent.
    fs.add_file("y.txt", 4);
    EXPECT_EQ(fs.name(), "y.txt");

    fs.add_file("/abs/z", 1);
    EXPECT_TRUE(fs.file_absolute_path(file_index_t(2)));
    // An absolute path ignores the save path, and the whole path is held as the file's name.
    EXPECT_EQ(fs.file_path(file_index_t(2), "s"), "/abs/z");
    EXPECT_EQ(fs.file_name(file_index_t(2)), "/abs/z");
}

TEST(file_storage, borrowed_and_owned_names)
{
    std::string const buffer = "name-in-the-metainfo";
    file_storage fs;
    error_code ec;
    // The name passed separately, "name", replaces the last part of the path, and only the
    // directory "T" is taken from "T/ignored".
    fs.add_file_impl(ec, std::string_view(buffer).substr(0, 4), "T/ignored", 1, {}, 0, {}, nullptr);
    ASSERT_FALSE(ec);
    // Comparing data pointers rather than text proves that nothing was copied. The buffer
    // therefore has to outlive this storage and every copy of it.
    EXPECT_EQ(fs.file_name(file_index_t(0)).data(), buffer.data());
    EXPECT_EQ(fs.file_path(file_index_t(0)), "T/name");

    // Copies keep borrowed names borrowed and duplicate owned ones.
    fs.add_file("T/owned", 1);
    file_storage copy = fs;
    EXPECT_EQ(copy.file_name(file_index_t(0)).data(), buffer.data());
    // The owned name needs its own memory in the copy, because the original may be renamed or
    // destroyed first.
    EXPECT_NE(copy.file_name(file_index_t(1)).data(), fs.file_name(file_index_t(1)).data());
    EXPECT_EQ(copy.file_name(file_index_t(1)), "owned");

    // 4,095 bytes pass the check but do not fit a borrowed length: the name is copied.
    std::string const long_name(4095, 'n');
    fs.add_file_impl(ec, long_name, "T/x", 1, {}, 0, {}, nullptr);
    ASSERT_FALSE(ec);
    EXPECT_EQ(fs.file_name(file_index_t(2)), long_name);
    EXPECT_NE(fs.file_name(file_index_t(2)).data(), long_name.data());

    // Renaming to a path made from the file's own name must not read freed memory.
    fs.rename_file(file_index_t(1), std::string("T/sub/") + std::string(fs.file_name(file_index_t(1))));
    EXPECT_EQ(fs.file_path(file_index_t(1)), "T/sub/owned");
}

TEST(file_storage, add_file_failures)
{
    // An empty expected code means the add must succeed. The name length counts only the last part
    // of the path, without the "T/" in front of it.
    struct row
    {
        char const* what;
        std::int64_t size;
        std::size_t name_length;
        error_code expected;
    };
    row const rows[] = {
        {"largest file", file_storage::max_file_size, 1, {}},
        {"file too large", file_storage::max_file_size + 1, 1, make_error_code(boost::system::errc::file_too_large)},
        {"negative size", -1, 1, errors::make_error_code(errors::torrent_invalid_length)},
        {"longest name", 1, 4095, {}},
        {"name too long", 1, 4096, make_error_code(boost::system::errc::filename_too_long)},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.what);
        file_storage fs;
        EXPECT_EQ(add(fs, "T/" + std::string(r.name_length, 'a'), r.size), r.expected);
        // A refused file must leave no entry behind, so the count stays at 0.
        EXPECT_EQ(fs.num_files(), r.expected ? 0 : 1);
    }

    // The total of 48 bits.
    file_storage fs;
    // The same path is added 16 times on purpose: duplicates are not refused here, only sizes
    // matter.
    for (int i = 0; i < 16; ++i) ASSERT_FALSE(add(fs, "T/f", file_storage::max_file_size));
    // Sixteen largest files leave room for exactly 0x4000 * 16 - 1 = 262,143 bytes. One byte more
    // is refused, and the refusal must not change the total, or the next add would fail too.
    EXPECT_EQ(add(fs, "T/g", 0x4000 * 16), errors::make_error_code(errors::torrent_invalid_length));
    EXPECT_FALSE(add(fs, "T/g", 0x4000 * 16 - 1));
    EXPECT_EQ(fs.total_size(), file_storage::max_total_size);
    EXPECT_EQ(add(fs, "T/h", 1), errors::make_error_code(errors::torrent_invalid_length));
    EXPECT_EQ(error_code(errors::torrent_invalid_length).message(), "invalid length of torrent");
}

TEST(file_storage, v1_and_v2_files_do_not_mix)
{
    auto const missing_root = errors::make_error_code(errors::torrent_missing_pieces_root);
    auto const inconsistent = errors::make_error_code(errors::torrent_inconsistent_files);
    {
        // Empty files and symlinks never decide the kind.
        auto fs = v2_storage();
        EXPECT_FALSE(add(fs, "T/empty", 0));
        EXPECT_FALSE(add(fs, "T/link", 0, nullptr, file_storage::flag_symlink, "target"));
        // The first non-empty regular file settles the kind. This one has a root, so from here on
        // a non-empty file without one is an error, while empty files are still accepted.
        EXPECT_FALSE(add(fs, "T/a", 100, root_bytes(0)));
        EXPECT_TRUE(fs.v2());
        EXPECT_FALSE(add(fs, "T/empty2", 0));
        EXPECT_EQ(add(fs, "T/b", 100), missing_root);
        EXPECT_EQ(missing_root.message(), "a v2 file entry has no root hash");
    }
    {
        auto fs = v2_storage();
        EXPECT_FALSE(add(fs, "T/a", 100));
        EXPECT_FALSE(fs.v2());
        // The count is taken before the failing add to show that neither the file nor a pad file
        // for it was left in the list.
        int const files = fs.num_files();
        EXPECT_EQ(add(fs, "T/b", 100, root_bytes(0)), inconsistent);
        EXPECT_EQ(fs.num_files(), files);
        EXPECT_EQ(inconsistent.message(), "the v1 and v2 file metadata does not match");
    }
    {
        // A root needs a piece length to pad to.
        file_storage fs;
        EXPECT_EQ(add(fs, "T/a", 100, root_bytes(0)), errors::make_error_code(errors::invalid_piece_size));
        EXPECT_EQ(fs.num_files(), 0);
        // The failed add must not switch the storage to v2, or later v1 files would be refused for
        // lacking a root.
        EXPECT_FALSE(fs.v2());
        EXPECT_EQ(errors::make_error_code(errors::invalid_piece_size).message(), "invalid piece size");
    }
}

TEST(file_storage, v2_files_are_padded_to_piece_boundaries)
{
    auto fs = v2_storage();
    ASSERT_FALSE(add(fs, "T/a", 20000, root_bytes(0)));
    // The pad is added right behind the file, without waiting for a next one: 32,768 - 20,000 =
    // 12,768 bytes. It takes an index of its own, so file indices here are not the count of add
    // calls.
    ASSERT_EQ(fs.num_files(), 2);
    file_index_t const pad(1);
    EXPECT_TRUE(fs.pad_file_at(pad));
    EXPECT_EQ(fs.file_path(pad), "T/.pad/12768");
    EXPECT_EQ(fs.file_size(pad), 12768);
    EXPECT_EQ(fs.file_offset(pad), 20000);
    EXPECT_EQ(fs.total_size(), 32768);
    // Pad files count towards the total size and the offsets but take no space on disk.
    EXPECT_EQ(fs.size_on_disk(), 20000);

    ASSERT_FALSE(add(fs, "T/b", 32768, root_bytes(1)));
    // A file of exactly one piece ends on a boundary and gets no pad, so "b" is index 2 and "c"
    // will be index 3.
    EXPECT_EQ(fs.num_files(), 3);

    // 40,000 bytes take two pieces, so a pad of 65,536 - 40,000 = 25,536 bytes follows at index 4
    // and the total becomes four pieces.
    ASSERT_FALSE(add(fs, "T/c", 40000, root_bytes(2)));
    fs.set_num_pieces(piece_count_of(fs));
    EXPECT_EQ(fs.num_pieces(), 4);
    // The v2 size of a piece stops where the file's data ends: 20,000 bytes, which need two blocks
    // of 16,384. The plain piece size checked below includes the padding and stays 32,768.
    EXPECT_EQ(fs.piece_size_v2(piece_index_t(0)), 20000);
    EXPECT_EQ(fs.blocks_in_piece_v2(piece_index_t(0)), 2);
    EXPECT_EQ(fs.piece_size_v2(piece_index_t(1)), 32768);
    EXPECT_EQ(fs.piece_size_v2(piece_index_t(3)), 40000 - 32768);
    EXPECT_EQ(fs.blocks_in_piece_v2(piece_index_t(3)), 1);
    EXPECT_EQ(fs.piece_size(piece_index_t(0)), 32768);
    EXPECT_EQ(fs.file_num_pieces(file_index_t(3)), 2);
    EXPECT_EQ(fs.file_num_blocks(file_index_t(3)), 3);
    // Three blocks round up to a tree of four leaves, and the three nodes above the leaves come
    // first, so the first leaf is node 3. For file 0, two leaves have a single node above them,
    // giving 1.
    EXPECT_EQ(fs.file_first_block_node(file_index_t(3)), 3);
    EXPECT_EQ(fs.file_first_block_node(file_index_t(0)), 1);
    EXPECT_EQ(fs.blocks_per_piece(), 2);
    EXPECT_EQ(fs.file_index_for_root(sha256_hash(root_bytes(2))), file_index_t(3));
    EXPECT_EQ(fs.file_index_for_root(sha256_hash(root_bytes(9))), file_index_t(-1));
    // Pad files have no root, so an all-zero hash finds the first of them.
    EXPECT_EQ(fs.file_index_for_root(sha256_hash()), pad);

    // The metainfo parser drops the padding after the last file when it compares v1 and v2 lists.
    ASSERT_FALSE(add(fs, "T/empty", 0));
    // The empty file behind the pad does not protect it: the pad at index 4 goes, the total falls
    // to 105,536, and the empty file moves down to index 4 with its offset set to the new total.
    fs.drop_trailing_pad_file();
    EXPECT_EQ(fs.total_size(), 32768 * 2 + 40000);
    EXPECT_EQ(fs.num_files(), 5);
    EXPECT_EQ(fs.file_offset(file_index_t(4)), fs.total_size());
    EXPECT_FALSE(fs.pad_file_at(file_index_t(3)));
    // A second call changes nothing. The pad at index 1 stays because files with data follow it,
    // and removing it would shift their offsets.
    fs.drop_trailing_pad_file();
    EXPECT_EQ(fs.num_files(), 5);
}

TEST(file_storage, pad_names_outlive_the_storage_they_were_made_in)
{
    // Enough pads to fill several blocks of names; the copy goes on adding after the original is gone.
    constexpr int files = 2000;
    // The original lives on the heap so that it can be destroyed before the copy is used again.
    auto original = std::make_unique<file_storage>(v2_storage(0x4000));
    for (int i = 0; i < files; ++i) ASSERT_FALSE(add(*original, "T/f" + std::to_string(i), 1 + i, root_bytes(i % 64)));
    file_storage copy = *original;
    // Both storages add a pad after the copy was made, with different sizes: 16,382 here and
    // 16,381 in the copy. Neither may disturb the names the other one uses.
    ASSERT_FALSE(add(*original, "T/late", 2, root_bytes(0)));
    original.reset();
    ASSERT_FALSE(add(copy, "T/last", 3, root_bytes(1)));

    ASSERT_EQ(copy.num_files(), 2 * (files + 1));
    for (int i = 0; i <= files; ++i)
    {
        // Every file is shorter than a piece, so each is followed by its pad: files have even
        // indices and pads odd ones. The last round checks the pad of "T/last", which is 3 bytes
        // long.
        file_index_t const pad(2 * i + 1);
        ASSERT_TRUE(copy.pad_file_at(pad));
        std::int64_t const size = i < files ? 0x4000 - 1 - i : 0x4000 - 3;
        EXPECT_EQ(copy.file_size(pad), size);
        EXPECT_EQ(copy.file_path(pad), "T/.pad/" + std::to_string(size));
    }
}

TEST(file_storage, at_describes_one_file)
{
    // Twenty characters make up the SHA-1 digest; the extra element holds the terminating zero of
    // the literal.
    char const sha1[21] = "0123456789abcdefghij";
    file_storage fs;
    error_code ec;
    fs.add_file_impl(ec, {}, "T/a", 10, file_storage::flag_executable | file_storage::flag_hidden, sha1, 1234, {},
                     nullptr);
    fs.add_file("T/link", 0, file_storage::flag_symlink, 0, "a");
    fs.add_file("T/plain", 0, {}, 0, {});
    auto const a = fs.at(file_index_t(0));
    EXPECT_EQ(a.path, "T/a");
    EXPECT_EQ(a.size, 10);
    EXPECT_EQ(a.mtime, 1234);
    EXPECT_EQ(a.filehash, sha1_hash(sha1));
    EXPECT_TRUE(a.executable_attribute && a.hidden_attribute);
    EXPECT_FALSE(a.pad_file || a.symlink_attribute);
    EXPECT_EQ(fs.file_flags(file_index_t(0)), file_storage::flag_executable | file_storage::flag_hidden);

    auto const link = fs.at(file_index_t(1));
    EXPECT_TRUE(link.symlink_attribute);
    // The entry gives the target resolved against the link's own directory, so "a" next to
    // "T/link" becomes "T/a". The stored target keeps the text as it was added.
    EXPECT_EQ(link.symlink_path, "T/a");
    EXPECT_EQ(fs.stored_symlink_target(file_index_t(1)), "a");
    EXPECT_TRUE(fs.at(file_index_t(1)).filehash.is_all_zeros());
    EXPECT_EQ(fs.mtime(file_index_t(2)), 0);
    EXPECT_EQ(fs.symlink(file_index_t(2)), "");

    // The entry form adds the same file.
    file_storage again;
    again.add_file(a, sha1);
    EXPECT_EQ(again.at(file_index_t(0)).path, a.path);
    EXPECT_EQ(again.file_flags(file_index_t(0)), fs.file_flags(file_index_t(0)));
    EXPECT_EQ(again.hash(file_index_t(0)), sha1_hash(sha1));

    file_entry too_big;
    too_big.path = "T/x";
    too_big.size = file_storage::max_file_size + 1;
    // The add_file overloads report errors by throwing, unlike add_file_impl, which sets an error
    // code.
    EXPECT_THROW(again.add_file(too_big), system_error);
    EXPECT_THROW(again.add_file("T/x", -5), system_error);
}

TEST(file_storage, symlink_without_target_is_a_regular_file)
{
    file_storage fs;
    // The flag is passed but no target, so the flag is dropped and the entry is kept as an
    // ordinary empty file.
    fs.add_file("T/link", 0, file_storage::flag_symlink);
    EXPECT_FALSE(fs.file_flags(file_index_t(0)) & file_storage::flag_symlink);
    EXPECT_EQ(fs.symlink(file_index_t(0)), "");
}

TEST(file_storage, file_index_at_offset_prefers_non_empty_files)
{
    file_storage fs;
    fs.set_piece_length(16);
    fs.add_file("T/a", 10);
    fs.add_file("T/e1", 0);
    fs.add_file("T/e2", 0);
    fs.add_file("T/b", 30);
    fs.add_file("T/e3", 0);
    fs.set_num_pieces(piece_count_of(fs));
    EXPECT_EQ(fs.file_index_at_offset(0), file_index_t(0));
    EXPECT_EQ(fs.file_index_at_offset(9), file_index_t(0));
    // Offset 10 is the start of e1, e2 and b alike. The answer has to be b, the only one of them
    // that holds a byte there.
    EXPECT_EQ(fs.file_index_at_offset(10), file_index_t(3));
    EXPECT_EQ(fs.file_index_at_piece(piece_index_t(1)), file_index_t(3));
    // Piece 0 covers bytes 0 to 15, and its last byte belongs to b, which runs from 10 to 39.
    EXPECT_EQ(fs.last_file_index_at_piece(piece_index_t(0)), file_index_t(3));
    // The last piece is cut short at byte 39. Looking up its nominal end, or offset 40, would lead
    // past b to the empty e3.
    EXPECT_EQ(fs.last_file_index_at_piece(piece_index_t(2)), file_index_t(3));
    EXPECT_EQ(fs.piece_index_at_file(file_index_t(3)), piece_index_t(0));
    EXPECT_EQ(fs.piece_size(piece_index_t(2)), 8);
}

TEST(file_storage, map_block_and_map_file_ends)
{
    file_storage fs;
    fs.set_piece_length(0x4000);
    fs.add_file("T/a", 40);
    fs.add_file("T/e", 0);
    fs.add_file("T/b", 60);
    fs.set_num_pieces(piece_count_of(fs));

    // The requested megabyte is cut down to the 100 bytes present, and the empty file yields no
    // slice, so the file indices jump from 0 to 2.
    auto const slices = fs.map_block(piece_index_t(0), 0, 1 << 20);
    EXPECT_EQ(slices, (std::vector<file_slice>{{file_index_t(0), 0, 40}, {file_index_t(2), 0, 60}}));
    EXPECT_TRUE(fs.map_block(piece_index_t(0), 100, 1).empty());
    EXPECT_TRUE(fs.map_block(piece_index_t(0), 0, 0).empty());
    EXPECT_TRUE(file_storage().map_block(piece_index_t(0), 0, 10).empty());

    // Anything at or past the end maps to the piece after the last one with length 0, which
    // callers can tell from a real request.
    EXPECT_EQ(fs.map_file(fs.end_file(), 0, 10), (peer_request{piece_index_t(1), 0, 0}));
    EXPECT_EQ(fs.map_file(file_index_t(2), 60, 10), (peer_request{piece_index_t(1), 0, 0}));
    // File 2 starts at 40, so its offset 50 is byte 90 of the torrent, and only 10 of the 20 bytes
    // asked for remain.
    EXPECT_EQ(fs.map_file(file_index_t(2), 50, 20), (peer_request{piece_index_t(0), 90, 10}));
}

// Ranges whose arithmetic would pass the 64-bit limits, or start before the torrent, cover nothing,
// however the sums would wrap.
TEST(file_storage, map_block_and_map_file_outside_the_torrent)
{
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t least = std::numeric_limits<std::int64_t>::min();
    file_storage fs;
    fs.set_piece_length(0x4000);
    fs.add_file("T/a", 20000);
    fs.add_file("T/b", 12000);
    fs.add_file("T/c", 8768);
    fs.set_num_pieces(piece_count_of(fs));

    struct block_row
    {
        int piece;
        std::int64_t offset;
        std::int64_t size;
    };
    // In order: a negative size, an offset that overflows once the start of piece 1 is added, one
    // far past the end, one far before the start, and one where offset plus size overflows.
    block_row const blocks[] = {
        {0, 0, least}, {1, most, 1}, {0, 1ll << 48, 10}, {0, least, 0x10000}, {2, most - 5, most},
    };
    for (auto const& b : blocks)
    {
        SCOPED_TRACE(testing::Message() << b.piece << " " << b.offset << " " << b.size);
        EXPECT_TRUE(fs.map_block(piece_index_t(b.piece), b.offset, b.size).empty());
    }

    struct file_row
    {
        int file;
        std::int64_t offset;
    };
    // File 2 starts at 32,000, so -40,769 lands at -8,769, before the torrent. Indices below zero
    // are covered too. The total of 40,768 bytes makes three pieces, hence piece 3 as the empty
    // answer.
    file_row const files[] = {{2, most}, {1, most}, {0, least}, {2, -40769}, {-1, 0}, {-3, 100}};
    for (auto const& f : files)
    {
        SCOPED_TRACE(testing::Message() << f.file << " " << f.offset);
        EXPECT_EQ(fs.map_file(file_index_t(f.file), f.offset, 1), (peer_request{piece_index_t(3), 0, 0}));
    }
    // A negative offset that stays inside the torrent names the bytes before the file.
    EXPECT_EQ(fs.map_file(file_index_t(1), -5, 10), (peer_request{piece_index_t(1), 19995 - 0x4000, 10}));
}

TEST(file_storage, random_layouts_map_both_ways)
{
    // The fixed seed gives the same layouts on every run, so a failing round can be repeated.
    std::mt19937 random(20261213);
    for (int round = 0; round < 50; ++round)
    {
        // Odd rounds build v2 lists with padding, even rounds plain v1 lists. At most 20 files are
        // made, which keeps root_bytes(i) within its 64 roots.
        bool const v2 = round % 2 == 1;
        file_storage fs;
        fs.set_piece_length(0x4000 << (random() % 3));
        int const files = 1 + static_cast<int>(random() % 20);
        for (int i = 0; i < files; ++i)
        {
            // Empty files now and then, sizes around the piece length.
            std::int64_t const size = random() % 5 == 0 ? 0 : 1 + random() % 100000;
            ASSERT_FALSE(add(fs, "T/f" + std::to_string(i), size, v2 ? root_bytes(i) : nullptr));
        }
        fs.set_num_pieces(piece_count_of(fs));
        // When all the files came out empty there are no bytes to map.
        if (fs.total_size() == 0) continue;

        for (auto const i : fs.file_range())
        {
            if (fs.file_size(i) == 0) continue;
            std::int64_t const offset =
                static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(fs.file_size(i)));
            int const size = 1 + static_cast<int>(random() % 0x4000);
            // Maps a random range of the file to a piece and back. The first slice must return to
            // the same file and offset, and the slices together must cover the whole request, even
            // where it runs on into later files.
            auto const request = fs.map_file(i, offset, size);
            auto const slices = fs.map_block(request.piece, request.start, request.length);
            ASSERT_FALSE(slices.empty());
            EXPECT_EQ(slices.front().file_index, i);
            EXPECT_EQ(slices.front().offset, offset);
            std::int64_t covered = 0;
            for (auto const& s : slices) covered += s.size;
            EXPECT_EQ(covered, request.length);
            // A request may pass the end of its file but not the end of the torrent, so only the
            // bytes left in the torrent limit its length.
            EXPECT_EQ(request.length, std::min<std::int64_t>(size, fs.total_size() - fs.file_offset(i) - offset));
        }

        if (!v2) continue;
        EXPECT_EQ(fs.total_size() % fs.piece_length(), 0);
        for (auto const p : fs.piece_range())
        {
            int real_files = 0;
            // Padding starts each v2 file on a fresh piece, so a whole piece holds data of one
            // real file at most, plus perhaps a pad.
            for (auto const& s : fs.map_block(p, 0, fs.piece_length()))
                if (!fs.pad_file_at(s.file_index)) ++real_files;
            EXPECT_LE(real_files, 1);
            // Asking only for the v2 size leaves the padding out, so exactly one slice must
            // remain.
            auto const slices = fs.map_block(p, 0, fs.piece_size_v2(p));
            ASSERT_FALSE(slices.empty());
            EXPECT_EQ(slices.size(), 1u);
        }
    }
}

TEST(file_storage, path_hashes_follow_the_paths)
{
    file_storage fs;
    fs.add_file("T/a.txt", 1);
    fs.add_file("T/Sub/Dir/c.txt", 1);
    fs.add_file("/abs/y", 1);
    for (auto const i : fs.file_range())
    {
        EXPECT_EQ(fs.file_path_hash(i, {}), aux::path_hash(fs.file_path(i)));
        EXPECT_EQ(fs.file_path_hash(i, "S"), fs.file_path_hash(i, "s"));
    }
    // Hashing ignores case: "T/Sub/Dir/c.txt" below "save" hashes like its lower-case form.
    EXPECT_EQ(fs.file_path_hash(file_index_t(1), "save"), aux::path_hash("save/t/sub/dir/c.txt"));

    file_storage single;
    single.add_file("X", 1);
    EXPECT_EQ(single.file_path_hash(file_index_t(0), "s"), aux::path_hash("s/x"));

    std::unordered_set<std::uint32_t> hashes;
    fs.collect_path_hashes(hashes);
    // "t/sub" is included although no file lies directly in it, since parent directories are
    // collected too. The torrent's own directory and the absolute path add nothing.
    EXPECT_EQ(hashes, (std::unordered_set<std::uint32_t>{aux::path_hash("t/sub"), aux::path_hash("t/sub/dir")}));
}

TEST(file_storage, same_file_layout_ignores_pads_and_empty_files)
{
    auto const make = [](bool with_pad, std::string_view second) {
        file_storage fs;
        fs.set_piece_length(0x4000);
        fs.add_file("T/a", 100);
        // The middle entry has size 0 either way, as a pad or as an empty file, so it shifts no
        // offsets and the two lists differ only in something the comparison passes over.
        fs.add_file(with_pad ? "T/.pad/x" : "T/empty", 0, with_pad ? file_storage::flag_pad_file : file_flags_t{});
        fs.add_file(second, 50);
        return fs;
    };
    EXPECT_TRUE(same_file_layout(make(false, "T/b"), make(true, "T/b")));
    EXPECT_FALSE(same_file_layout(make(false, "T/b"), make(false, "T/c")));

    file_storage other_length = make(false, "T/b");
    other_length.set_piece_length(0x8000);
    EXPECT_FALSE(same_file_layout(make(false, "T/b"), other_length));

    file_storage one_file;
    one_file.set_piece_length(0x4000);
    // The total is the same 150 bytes, so equal totals alone must not count as an equal layout.
    one_file.add_file("T/a", 150);
    EXPECT_FALSE(same_file_layout(make(false, "T/b"), one_file));

    // A real file against a pad file of the same size.
    file_storage a, b;
    for (auto* fs : {&a, &b}) fs->set_piece_length(0x4000);
    a.add_file("T/x", 10);
    b.add_file("T/x", 10, file_storage::flag_pad_file);
    EXPECT_FALSE(same_file_layout(a, b));

    // Symlinks must lead to the same place.
    file_storage l1, l2;
    for (auto* fs : {&l1, &l2}) fs->set_piece_length(0x4000), fs->add_file("T/x", 10);
    // Everything but the target agrees: one link leads to "T/x", the other to "T/z".
    l1.add_file("T/y", 1, file_storage::flag_symlink, 0, "x");
    l2.add_file("T/y", 1, file_storage::flag_symlink, 0, "z");
    EXPECT_FALSE(same_file_layout(l1, l2));
    EXPECT_TRUE(same_file_layout(l1, l1));
}

TEST(file_storage, rename_and_swap)
{
    file_storage fs;
    fs.add_file("T/a", 1);
    fs.rename_file(file_index_t(0), "T/d/e/b");
    EXPECT_EQ(fs.file_path(file_index_t(0)), "T/d/e/b");
    // The new directory lies outside the torrent's name, so it is used whole and "T" no longer
    // appears in the path.
    fs.rename_file(file_index_t(0), "V/c");
    EXPECT_EQ(fs.file_path(file_index_t(0), "s"), "s/V/c");

    file_storage other;
    other.add_file("x", 7);
    // Swapping must exchange the name, sizes, files and directories together; file entries left
    // with the other storage's directories would give wrong paths.
    fs.swap(other);
    EXPECT_EQ(fs.name(), "x");
    EXPECT_EQ(fs.total_size(), 7);
    EXPECT_EQ(other.file_path(file_index_t(0)), "V/c");
}
