// Deleting a torrent's files, its emptied directories and its part file.
#include "quillon/aux/storage_file_ops.hpp"

#include "storage_files_fixture.hpp"

#include <gtest/gtest.h>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::file_index_t;
using quillon::operation_t;
using quillon::remove_flags_t;
using quillon::storage_error;
using quillon::test::exists;
namespace remove_flags = quillon::remove_flags;

namespace {

// The torrent's files under "save", with a part file beside them.
struct delete_fixture : ::testing::Test
{
    delete_fixture()
    {
        f.write_all(save);
        quillon::test::write_file(parts, "p");
    }

    storage_error delete_with(remove_flags_t options)
    {
        storage_error se;
        // The outcome comes back only through `se`. It starts out holding no error, so an
        // `EXPECT_FALSE` on the result means the deletion succeeded.
        aux::delete_storage_files(f.files(), save, parts, options, se);
        return se;
    }

    quillon::test::storage_files_fixture f;
    // `f`, `save` and `parts` are initialised in this order, each from the one before, and all are
    // ready when the constructor body writes the files.
    std::string const save = f.folder / "save";
    std::string const parts = save + "/.parts";
};

} // namespace

TEST_F(delete_fixture, files_directories_and_part_file)
{
    EXPECT_FALSE(delete_with(remove_flags::delete_files));
    EXPECT_FALSE(exists(save + "/t"));
    EXPECT_FALSE(exists(parts));
    // Only the torrent's own directory `t` goes; the save path stays, even with nothing left in
    // it.
    EXPECT_TRUE(exists(save));
    // Again, with nothing left: no error.
    EXPECT_FALSE(delete_with(remove_flags::delete_files));
}

TEST_F(delete_fixture, part_file_alone)
{
    EXPECT_FALSE(delete_with(remove_flags::delete_partfile));
    EXPECT_FALSE(exists(parts));
    EXPECT_TRUE(exists(save + "/t/a"));
    // A part file that is already gone counts as deleted.
    EXPECT_FALSE(delete_with(remove_flags::delete_partfile));
}

TEST_F(delete_fixture, foreign_files_keep_their_directory)
{
    quillon::test::write_file(save + "/t/sub/mine", "x");
    auto const se = delete_with(remove_flags::delete_files);
    EXPECT_EQ(se.ec, errc_t::directory_not_empty);
    // The error concerns a directory, not one of the torrent's files, hence index -1. It doesn't
    // cut the deletion short: `a` and `sub/b` are gone all the same.
    EXPECT_EQ(se.file(), file_index_t(-1));
    EXPECT_EQ(se.operation, operation_t::file_remove);
    EXPECT_TRUE(exists(save + "/t/sub/mine"));
    EXPECT_FALSE(exists(save + "/t/sub/b"));
    EXPECT_FALSE(exists(save + "/t/a"));
}
