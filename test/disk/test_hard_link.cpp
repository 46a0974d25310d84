// Hard links, and the copy where the file system has none.
#include "quillon/aux/file_system.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::test::write_file;

namespace {

class hard_link : public ::testing::Test
{
protected:
    quillon::test::temp_folder folder;
    quillon::error_code ec = make_error_code(errc_t::io_error); // every call must clear it
};

} // namespace

TEST_F(hard_link, shares_the_file)
{
    write_file(folder / "f", "data");
    aux::hard_link(folder / "f", folder / "l", ec);
    ASSERT_FALSE(ec) << ec.message();
    struct stat a
    {
    }, b{};
    ASSERT_EQ(::stat((folder / "f").c_str(), &a), 0);
    ASSERT_EQ(::stat((folder / "l").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);

    aux::hard_link(folder / "f", folder / "l", ec);
    EXPECT_EQ(ec, errc_t::file_exists);
    aux::hard_link(folder / "missing", folder / "m", ec);
    EXPECT_EQ(ec, errc_t::no_such_file_or_directory);
}

TEST_F(hard_link, never_copies_across_file_systems)
{
    // /dev/shm is a tmpfs on Linux, usually another file system than the temporary folder.
    struct stat shm
    {
    }, here{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(folder.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    quillon::test::temp_folder const other("/dev/shm");
    write_file(folder / "f", "data");

    aux::hard_link(folder / "f", other / "l", ec);
    EXPECT_EQ(ec, errc_t::cross_device_link);
    EXPECT_FALSE(aux::exists(other / "l", ec));
}
