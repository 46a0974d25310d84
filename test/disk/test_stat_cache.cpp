// Cached file sizes and errors.
#include "quillon/aux/stat_cache.hpp"

#include "storage_files_fixture.hpp"

#include <gtest/gtest.h>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::file_index_t;

TEST(stat_cache, one_stat_per_file_until_dirty)
{
    quillon::test::storage_files_fixture f;
    auto const save = f.folder.path();
    aux::stat_cache cache;
    quillon::error_code ec;
    EXPECT_EQ(cache.get_filesize(file_index_t(0), f.files(), save, ec), aux::stat_cache::file_error);
    EXPECT_EQ(ec, errc_t::no_such_file_or_directory);
    f.write_at(save, 0);
    ec.clear();
    // Still the cached answer: the file system was not asked again.
    EXPECT_EQ(cache.get_filesize(file_index_t(0), f.files(), save, ec), aux::stat_cache::file_error);
    EXPECT_EQ(ec, errc_t::no_such_file_or_directory);
    cache.set_dirty(file_index_t(0));
    ec.clear();
    EXPECT_EQ(cache.get_filesize(file_index_t(0), f.files(), save, ec), 10);
    EXPECT_FALSE(ec);
    cache.set_dirty(file_index_t(99));

    // Two files failing alike, and a file of the torrent that is a symbolic link.
    ec.clear();
    EXPECT_EQ(cache.get_filesize(file_index_t(1), f.files(), save, ec), aux::stat_cache::file_error);
    EXPECT_EQ(cache.get_filesize(file_index_t(2), f.files(), save, ec), aux::stat_cache::file_error);
    EXPECT_EQ(ec, errc_t::no_such_file_or_directory);
    f.fs.add_file("t/link", 0, quillon::file_storage::flag_symlink, 0, "t/a");
    ec.clear();
    EXPECT_EQ(cache.get_filesize(file_index_t(3), f.files(), save, ec), -1);
    EXPECT_EQ(ec, errc_t::no_such_file_or_directory);

    cache.clear();
    ec.clear();
    EXPECT_EQ(cache.get_filesize(file_index_t(0), f.files(), save, ec), 10);
}
