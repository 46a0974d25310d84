// Deleting a torrent's files, its emptied directories and its part file.
#include "quillon/aux/storage_file_ops.hpp"

#include "storage_files_fixture.hpp"

#include <gtest/gtest.h>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::file_index_t;
using quillon::operation_t;
using quillon::storage_error;
using quillon::test::exists;
namespace remove_flags = quillon::remove_flags;

TEST(delete_storage_files, files_directories_and_part_file)
{
    quillon::test::storage_files_fixture f;
    auto const save = f.folder / "save";
    f.write_all(save);
    quillon::test::write_file(save + "/.parts", "p");
    storage_error se;
    aux::delete_storage_files(f.files(), save, save + "/.parts", remove_flags::delete_files, se);
    EXPECT_FALSE(se);
    EXPECT_FALSE(exists(save + "/t"));
    EXPECT_FALSE(exists(save + "/.parts"));
    EXPECT_TRUE(exists(save));
    // Again, with nothing left: no error.
    aux::delete_storage_files(f.files(), save, save + "/.parts", remove_flags::delete_files, se);
    EXPECT_FALSE(se);
}

TEST(delete_storage_files, part_file_alone)
{
    quillon::test::storage_files_fixture f;
    auto const save = f.folder / "save";
    f.write_all(save);
    quillon::test::write_file(save + "/.parts", "p");
    storage_error se;
    aux::delete_storage_files(f.files(), save, save + "/.parts", remove_flags::delete_partfile, se);
    EXPECT_FALSE(se);
    EXPECT_FALSE(exists(save + "/.parts"));
    EXPECT_TRUE(exists(save + "/t/a"));
    aux::delete_storage_files(f.files(), save, save + "/.parts", remove_flags::delete_partfile, se);
    EXPECT_FALSE(se);
}

TEST(delete_storage_files, foreign_files_keep_their_directory)
{
    quillon::test::storage_files_fixture f;
    auto const save = f.folder / "save";
    f.write_all(save);
    quillon::test::write_file(save + "/t/sub/mine", "x");
    storage_error se;
    aux::delete_storage_files(f.files(), save, save + "/.parts", remove_flags::delete_files, se);
    EXPECT_EQ(se.ec, errc_t::directory_not_empty);
    EXPECT_EQ(se.file(), file_index_t(-1));
    EXPECT_EQ(se.operation, operation_t::file_remove);
    EXPECT_TRUE(exists(save + "/t/sub/mine"));
    EXPECT_FALSE(exists(save + "/t/sub/b"));
    EXPECT_FALSE(exists(save + "/t/a"));
}
