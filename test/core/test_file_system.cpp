// File-system calls on real files, each test in a fresh temporary folder.
#include "quillon/aux/file_system.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::test::read_file;
using quillon::test::write_file;

namespace {

// The fixture is built anew for each test, so no test sees files left by another.
class file_system : public ::testing::Test
{
protected:
    quillon::test::temp_folder folder;
    // Starting from an error makes a call that forgets to clear ec on success fail the test.
    quillon::error_code ec = make_error_code(errc_t::io_error); // every call must clear it
};

bool is_directory(std::string const& path)
{
    // The struct keyword is needed because stat also names the function called below.
    struct stat st
    {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

TEST_F(file_system, stat_reports_size_times_and_kind)
{
    auto const file = folder / "f";
    write_file(file, "12345");
    // Sets the permissions exactly, whatever the umask; without an execute bit the mode must be 0.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // Taken after the write, so the file's time cannot be later. The lower bounds allow 60 seconds
    // for a slow run.
    auto const before = std::time(nullptr);

    aux::file_status st;
    aux::stat_file(file, st, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(st.file_size, 5);
    EXPECT_EQ(st.mode, 0u);
    EXPECT_LE(st.mtime, before);
    EXPECT_GT(st.mtime, before - 60);
    EXPECT_GT(st.ctime, before - 60);
    EXPECT_GT(st.atime, before - 60);

    // 0744 adds the execute bit for the owner alone, which is enough for the executable flag.
    ASSERT_EQ(::chmod(file.c_str(), 0744), 0);
    aux::stat_file(file, st, ec);
    EXPECT_EQ(st.mode, aux::file_status::executable);

    aux::stat_file(folder.path(), st, ec);
    ASSERT_FALSE(ec);
    // An exact comparison: a directory reports no other flag, even though its permissions may
    // include execute bits.
    EXPECT_EQ(st.mode, aux::file_status::directory);
}

TEST_F(file_system, stat_times_are_whole_seconds)
{
    auto const file = folder / "f";
    write_file(file, "");
    // The first element is the access time and the second the modification time. The fractions are
    // close to a full second, so rounding up instead of cutting off would show.
    timespec const times[2] = {{1000000000, 999999999}, {1234567890, 900000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    aux::file_status st;
    aux::stat_file(file, st, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(st.atime, 1000000000);
    EXPECT_EQ(st.mtime, 1234567890);
}

TEST_F(file_system, stat_follows_links_unless_told_not_to)
{
    auto const dir = folder / "d";
    auto const link = folder / "l";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);

    aux::file_status st;
    aux::stat_file(link, st, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(st.mode, aux::file_status::directory);

    aux::stat_file(link, st, ec, aux::stat_no_follow);
    ASSERT_FALSE(ec);
    // The link itself is reported, with no directory flag taken from its target.
    EXPECT_EQ(st.mode, aux::file_status::symlink);
}

TEST_F(file_system, stat_of_a_missing_file_leaves_the_status_alone)
{
    aux::file_status st;
    // A marker value, to show that a failed call writes nothing to the status.
    st.file_size = 77;
    aux::stat_file(folder / "missing", st, ec);
    EXPECT_EQ(ec, errc_t::no_such_file_or_directory);
    EXPECT_EQ(st.file_size, 77);
}

TEST_F(file_system, exists)
{
    write_file(folder / "f", "x");
    EXPECT_TRUE(aux::exists(folder / "f", ec));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(aux::exists(folder.path(), ec));

    // Missing, under a file, or too long to exist: false and no error.
    for (auto const& path : {folder / "missing", folder / "f/below", folder / std::string(300, 'n')})
    {
        // Set again for each path, because the previous call has cleared it.
        ec = make_error_code(errc_t::io_error);
        EXPECT_FALSE(aux::exists(path, ec)) << path;
        EXPECT_FALSE(ec) << path << ": " << ec.message();
    }
}

TEST_F(file_system, exists_reports_other_failures)
{
    auto const loop = folder / "loop";
    // A link that points to itself can never be resolved, so following it fails with an error
    // other than "not found".
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    EXPECT_FALSE(aux::exists(loop, ec));
    EXPECT_EQ(ec, errc_t::too_many_symbolic_link_levels);
    // Without following, the link itself is looked up, and it does exist.
    EXPECT_TRUE(aux::exists(loop, ec, aux::stat_no_follow));
    EXPECT_FALSE(ec);
}

TEST_F(file_system, create_directories_makes_every_missing_parent)
{
    auto const deep = folder / "a/b/c";
    aux::create_directories(deep, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(is_directory(folder / "a"));
    EXPECT_TRUE(is_directory(deep));

    // Creating a directory that is already there counts as success and must clear the error.
    ec = make_error_code(errc_t::io_error);
    aux::create_directories(deep, ec);
    EXPECT_FALSE(ec);

    // Covers a trailing slash, and a parent that already exists.
    aux::create_directories(folder / "a/x/", ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(is_directory(folder / "a/x"));
}

TEST_F(file_system, create_directories_over_a_file_fails)
{
    write_file(folder / "f", "x");
    aux::create_directories(folder / "f", ec);
    // A file at the final path gives file_exists; a file in place of a parent, as below, gives
    // not_a_directory.
    EXPECT_EQ(ec, errc_t::file_exists);

    aux::create_directories(folder / "f/sub/dir", ec);
    EXPECT_EQ(ec, errc_t::not_a_directory);
    EXPECT_EQ(read_file(folder / "f"), "x");
}

TEST_F(file_system, remove_files_and_empty_directories)
{
    write_file(folder / "f", "x");
    aux::remove(folder / "f", ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(aux::exists(folder / "f", ec));

    ASSERT_EQ(::mkdir((folder / "d").c_str(), 0755), 0);
    ec = make_error_code(errc_t::io_error);
    // A trailing slash must not prevent the removal of a directory.
    aux::remove(folder / "d/", ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(is_directory(folder / "d"));

    ASSERT_EQ(::mkdir((folder / "full").c_str(), 0755), 0);
    write_file(folder / "full/f", "x");
    aux::remove(folder / "full", ec);
    // Removal does not descend: a directory with contents is refused.
    EXPECT_EQ(ec, errc_t::directory_not_empty);

    aux::remove(folder / "missing", ec);
    // Unlike exists, remove reports a missing path as an error.
    EXPECT_EQ(ec, errc_t::no_such_file_or_directory);
}

TEST_F(file_system, rename_moves_files_and_directories)
{
    write_file(folder / "f", "content");
    aux::rename(folder / "f", folder / "g", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(read_file(folder / "g"), "content");
    EXPECT_FALSE(aux::exists(folder / "f", ec));

    ASSERT_EQ(::mkdir((folder / "d").c_str(), 0755), 0);
    write_file(folder / "d/inner", "i");
    aux::rename(folder / "d", folder / "e", ec);
    ASSERT_FALSE(ec);
    // The contents move along with their directory.
    EXPECT_EQ(read_file(folder / "e/inner"), "i");

    aux::rename(folder / "missing", folder / "other", ec);
    EXPECT_EQ(ec, errc_t::no_such_file_or_directory);

    // The same path: nothing to do.
    ec = make_error_code(errc_t::io_error);
    // This has to succeed although the target exists, which is otherwise refused with file_exists.
    aux::rename(folder / "g", folder / "g", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(read_file(folder / "g"), "content");
}

TEST_F(file_system, rename_onto_an_existing_file_fails_and_keeps_both)
{
    write_file(folder / "from", "new");
    write_file(folder / "to", "old");
    // The POSIX rename call would silently replace the target, so this wrapper's refusal is what
    // protects existing data.
    aux::rename(folder / "from", folder / "to", ec);
    EXPECT_EQ(ec, errc_t::file_exists);
    EXPECT_EQ(read_file(folder / "from"), "new");
    EXPECT_EQ(read_file(folder / "to"), "old");

    ASSERT_EQ(::mkdir((folder / "empty").c_str(), 0755), 0);
    aux::rename(folder / "from", folder / "empty", ec);
    // An empty directory as the target is refused with the same error as a file.
    EXPECT_EQ(ec, errc_t::file_exists);
    EXPECT_TRUE(is_directory(folder / "empty"));
}
