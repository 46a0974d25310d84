// Copying files, plain and sparse.
#include "quillon/aux/copy_file.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::operation_t;
using quillon::test::read_file;
using quillon::test::write_file;

// Covers both an existing destination, which is replaced, and a new one, which takes over the
// source's permissions.
TEST(copy_file, copies_and_replaces)
{
    quillon::test::temp_folder folder;
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    write_file(folder / "from", content);
    // The old destination is 100000 bytes longer than the source, so the contents match only if
    // the surplus tail is cut off.
    write_file(folder / "to", std::string(300000, 'x'));
    ::chmod((folder / "from").c_str(), 0700);

    // Starts out holding an error: a successful copy has to reset both the code and the operation.
    quillon::storage_error se(make_error_code(errc_t::io_error), operation_t::file_read);
    aux::copy_file(folder / "from", folder / "to", se);
    EXPECT_FALSE(se);
    EXPECT_EQ(se.operation, operation_t::unknown);
    EXPECT_EQ(read_file(folder / "to"), content);

    aux::copy_file(folder / "from", folder / "new", se);
    EXPECT_FALSE(se);
    EXPECT_EQ(read_file(folder / "new"), content);
    struct stat st
    {};
    ASSERT_EQ(::stat((folder / "new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

namespace {

// A file of `size` bytes with data only in the given ranges: holes elsewhere.
void write_sparse(std::string const& path, std::int64_t size,
                  std::vector<std::pair<std::int64_t, std::string>> const& data)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Writing at explicit offsets leaves the gaps between ranges untouched, which is what makes
    // them holes.
    for (auto const& [offset, bytes] : data)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    // Extends the file to its full size without writing, so whatever follows the last range is a
    // hole too. With no ranges the whole file is one.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Bytes the file takes up on disk, as opposed to its length. On Linux st_blocks counts units of
// 512 bytes, whatever the file system's block size.
std::int64_t allocated(std::string const& path)
{
    struct stat st
    {};
    ::stat(path.c_str(), &st);
    return st.st_blocks * 512;
}

} // namespace

// Copies three layouts of a 4 MiB file and checks that the copy has the same bytes and still takes
// up little space.
TEST(copy_file, keeps_the_holes_of_a_sparse_source)
{
    quillon::test::temp_folder folder;
    constexpr std::int64_t mib = 1 << 20;
    std::string const head(5000, 'h');
    std::string const tail(70000, 't');
    struct row
    {
        char const* name;
        std::vector<std::pair<std::int64_t, std::string>> data;
    };
    for (auto const& r :
         {row{"middle_hole", {{0, head}, {2 * mib, tail}}}, row{"ends_in_hole", {{0, head}}}, row{"all_hole", {}}})
    {
        write_sparse(folder / r.name, 4 * mib, r.data);
        // An existing destination full of other bytes: none of them may survive in the holes.
        write_file(folder / "to", std::string(3 * mib, 'x'));
        quillon::storage_error se;
        aux::copy_file(folder / r.name, folder / "to", se);
        EXPECT_FALSE(se) << r.name << se.ec.message();
        // Holes read as zeros, so any leftover 'x' would show up as a difference.
        EXPECT_EQ(read_file(folder / "to"), read_file(folder / r.name)) << r.name;
        // The data comes to at most 75000 bytes, far below 1 MiB even when rounded up to blocks. A
        // copy that wrote the zeros out would need about 4 MiB.
        EXPECT_LT(allocated(folder / "to"), mib) << r.name;
    }
}

TEST(copy_file, refuses_what_is_not_a_regular_file)
{
    quillon::test::temp_folder folder;
    // Preset with file 4 to show that a failure replaces the code and operation but keeps the file
    // index the caller had set.
    quillon::storage_error se(make_error_code(errc_t::io_error), quillon::file_index_t(4), operation_t::file_read);
    ::mkdir((folder / "dir").c_str(), 0755);
    aux::copy_file(folder / "dir", folder / "to", se);
    EXPECT_EQ(se.ec, errc_t::is_a_directory);
    EXPECT_EQ(se.operation, operation_t::file_copy);
    EXPECT_EQ(se.file(), quillon::file_index_t(4));
    // A character device whose reads never reach an end, so it has to be refused by its type, not
    // by reading it.
    aux::copy_file("/dev/zero", folder / "to", se);
    EXPECT_EQ(se.ec, errc_t::invalid_argument);
    struct stat st
    {};
    // Neither refused copy may leave a destination behind.
    EXPECT_NE(::stat((folder / "to").c_str(), &st), 0);
}

// Opening the destination with truncation would empty the source here. The second name is a hard
// link, so the paths differ while the file is the same, and comparing path strings would not
// notice.
TEST(copy_file, onto_itself_keeps_the_file)
{
    quillon::test::temp_folder folder;
    write_file(folder / "f", "content");
    ASSERT_EQ(::link((folder / "f").c_str(), (folder / "g").c_str()), 0);
    quillon::storage_error se;
    aux::copy_file(folder / "f", folder / "f", se);
    EXPECT_FALSE(se);
    aux::copy_file(folder / "f", folder / "g", se);
    EXPECT_FALSE(se);
    EXPECT_EQ(read_file(folder / "f"), "content");
}

TEST(copy_file, reports_the_failed_step)
{
    quillon::test::temp_folder folder;
    quillon::storage_error se;
    aux::copy_file(folder / "missing", folder / "to", se);
    EXPECT_TRUE(se);
    EXPECT_EQ(se.ec, errc_t::no_such_file_or_directory);
    // The missing source and the missing destination folder give the same error code; only the
    // operation tells which step failed, file_stat here and file_copy below.
    EXPECT_EQ(se.operation, operation_t::file_stat);

    write_file(folder / "from", "x");
    aux::copy_file(folder / "from", folder / "no/such/dir", se);
    EXPECT_EQ(se.ec, errc_t::no_such_file_or_directory);
    EXPECT_EQ(se.operation, operation_t::file_copy);
}

TEST(storage_error, carries_code_file_and_operation)
{
    quillon::storage_error se;
    EXPECT_FALSE(se);
    EXPECT_EQ(se.file(), quillon::file_index_t(-1));
    se.file(quillon::file_index_t(0x7fffff));
    // 0x7fffff is the largest signed 24-bit value; together with the negative index below it
    // checks that large values and the sign both survive being stored.
    EXPECT_EQ(se.file(), quillon::file_index_t(0x7fffff));
    se.file(quillon::file_index_t(-6));
    EXPECT_EQ(se.file(), quillon::file_index_t(-6));

    quillon::storage_error const e(make_error_code(errc_t::io_error), quillon::file_index_t(3),
                                   operation_t::file_write);
    EXPECT_TRUE(e);
    EXPECT_EQ(e.file(), quillon::file_index_t(3));
    EXPECT_EQ(e.operation, operation_t::file_write);
    // Pins the numeric values, so inserting or reordering enumerators ahead of these two fails
    // here.
    EXPECT_EQ(static_cast<int>(operation_t::file_truncate), 46);
    EXPECT_EQ(static_cast<int>(operation_t::file_stat), 24);
}
