// Renaming one file of a torrent on disk and in its renames.
#include "quillon/aux/storage_file_ops.hpp"

#include "storage_files_fixture.hpp"

#include <gtest/gtest.h>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::file_index_t;
using quillon::operation_t;
using quillon::storage_error;
using quillon::test::exists;
using quillon::test::read_file;

namespace {

// Built as a local in each test. The error `se` is kept across calls, so a later rename also shows
// whether an earlier error is cleared.
struct rename_fixture : quillon::test::storage_files_fixture
{
    void rename(int index, std::string const& name)
    {
        aux::rename_storage_file(fs, renamed, file_index_t(index), name, save, se);
    }
    std::string save = folder / "save";
    storage_error se;
};

} // namespace

TEST(rename_storage_file, moves_the_file_and_records_the_name)
{
    rename_fixture f;
    f.write_all(f.save);
    // The folders t/new and t/new/dir do not exist beforehand, so the rename has to create them.
    f.rename(0, "t/new/dir/a2");
    EXPECT_FALSE(f.se);
    EXPECT_EQ(read_file(f.save + "/t/new/dir/a2"), f.content(0));
    EXPECT_FALSE(exists(f.save + "/t/a"));
    EXPECT_EQ(f.renamed.file_path(f.fs, file_index_t(0), f.save), f.save + "/t/new/dir/a2");

    // An absolute name is allowed and kept as given.
    auto const elsewhere = f.folder / "elsewhere/c";
    // The target lies outside the save path, which an absolute name may do while a relative name
    // climbing out with ".." is refused.
    f.rename(2, elsewhere);
    EXPECT_FALSE(f.se);
    EXPECT_EQ(read_file(elsewhere), f.content(2));
    EXPECT_TRUE(f.renamed.file_absolute_path(f.fs, file_index_t(2)));
}

TEST(rename_storage_file, refusals)
{
    rename_fixture f;
    f.write_all(f.save);
    // Onto an existing file: both stay.
    f.rename(0, "t/c");
    EXPECT_EQ(f.se.ec, errc_t::file_exists);
    EXPECT_EQ(f.se.operation, operation_t::file_rename);
    EXPECT_EQ(f.se.file(), file_index_t(0));
    EXPECT_EQ(read_file(f.save + "/t/a"), f.content(0));
    EXPECT_EQ(read_file(f.save + "/t/c"), f.content(2));

    // Out of the save path.
    f.rename(0, "../outside");
    EXPECT_EQ(f.se.ec, errc_t::invalid_argument);
    EXPECT_EQ(f.se.file(), file_index_t(0));
    EXPECT_FALSE(exists(f.folder / "outside"));
    // Neither refusal has touched the recorded name, so it still matches the file on disk.
    EXPECT_EQ(f.renamed.file_path(f.fs, file_index_t(0), f.save), f.save + "/t/a");

    // An index outside the list does nothing.
    f.rename(7, "x");
    // `se` held the previous refusal, so the call has to clear it even though it does nothing
    // else.
    EXPECT_FALSE(f.se);
}

TEST(rename_storage_file, a_file_not_on_disk_only_changes_its_name)
{
    rename_fixture f;
    // Nothing was written to disk here. A missing source is no error: the name is recorded for
    // when the file is created.
    f.rename(1, "t/b2");
    EXPECT_FALSE(f.se);
    EXPECT_FALSE(exists(f.save + "/t/b2"));
    EXPECT_EQ(f.renamed.file_path(f.fs, file_index_t(1), f.save), f.save + "/t/b2");
}
