// Renames layered over a file_storage: the three kinds, path queries, import and export.
#include "quillon/renamed_files.hpp"

#include <gtest/gtest.h>

#include "quillon/file_storage.hpp"

using namespace quillon;

namespace {

// Checks a layer of renames kept apart from the storage it applies to: queries take the storage
// and a file index together, so one fixed three-file layout serves both tests. A new path is
// classed by its text as below the torrent's root, elsewhere under the save path, or absolute, and
// the path, name and export calls must all agree on it. Importing a map must leave the same state
// as renaming file by file.
file_storage three_files()
{
    file_storage fs;
    fs.add_file("T/a.txt", 1);
    fs.add_file("T/d/b.txt", 1);
    fs.add_file("T/c.txt", 1);
    return fs;
}

} // namespace

TEST(renamed_files, kinds_and_paths)
{
    auto const fs = three_files();
    renamed_files renamed;
    file_index_t const a(0), b(1), c(2);

    // An empty name records no rename, so queries fall back to the storage's own path.
    renamed.rename_file(fs, a, "");
    EXPECT_TRUE(renamed.export_filenames(fs).empty());
    EXPECT_EQ(renamed.file_path(fs, a, "s"), "s/T/a.txt");
    EXPECT_EQ(renamed.file_name(fs, a), "a.txt");

    // First element equal to the torrent's name: kept below the root.
    renamed.rename_file(fs, a, "T/new.txt");
    EXPECT_EQ(renamed.file_path(fs, a, "s"), "s/T/new.txt");
    EXPECT_EQ(renamed.file_name(fs, a), "new.txt");
    EXPECT_FALSE(renamed.file_absolute_path(fs, a));

    renamed.rename_file(fs, b, "U/elsewhere.txt");
    EXPECT_EQ(renamed.file_path(fs, b, "s"), "s/U/elsewhere.txt");
    EXPECT_FALSE(renamed.file_absolute_path(fs, b));

    // An absolute path drops the save path "s", while the file name is still its last element.
    renamed.rename_file(fs, c, "/x/y.txt");
    EXPECT_EQ(renamed.file_path(fs, c, "s"), "/x/y.txt");
    EXPECT_EQ(renamed.file_name(fs, c), "y.txt");
    EXPECT_TRUE(renamed.file_absolute_path(fs, c));

    EXPECT_EQ(renamed.export_filenames(fs),
              (std::map<file_index_t, std::string>{{a, "T/new.txt"}, {b, "U/elsewhere.txt"}, {c, "/x/y.txt"}}));

    // A later rename replaces the earlier one; the storage itself never changes.
    renamed.rename_file(fs, a, "T/sub/again.txt");
    EXPECT_EQ(renamed.file_path(fs, a), "T/sub/again.txt");
    EXPECT_EQ(fs.file_path(a), "T/a.txt");
}

TEST(renamed_files, import_skips_unknown_files)
{
    auto const fs = three_files();
    renamed_files renamed;
    // Three files give the indices 0 to 2, so -1 and 3 are dropped and the rest of the map still
    // counts.
    renamed.import_filenames(fs,
                             {{file_index_t(-1), "T/neg"}, {file_index_t(1), "T/one"}, {file_index_t(3), "T/three"}});
    EXPECT_EQ(renamed.export_filenames(fs), (std::map<file_index_t, std::string>{{file_index_t(1), "T/one"}}));

    renamed_files round_trip;
    round_trip.import_filenames(fs, renamed.export_filenames(fs));
    EXPECT_EQ(round_trip.file_path(fs, file_index_t(1), "s"), "s/T/one");
}
