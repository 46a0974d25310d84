// The plain file copy.
#include "quillon/aux/copy_file.hpp"

#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::operation_t;
using quillon::test::read_file;
using quillon::test::write_file;

TEST(copy_file, copies_and_replaces)
{
    quillon::test::temp_folder folder;
    std::string content(200000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    write_file(folder / "from", content);
    write_file(folder / "to", std::string(300000, 'x'));
    ::chmod((folder / "from").c_str(), 0700);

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

TEST(copy_file, reports_the_failed_step)
{
    quillon::test::temp_folder folder;
    quillon::storage_error se;
    aux::copy_file(folder / "missing", folder / "to", se);
    EXPECT_TRUE(se);
    EXPECT_EQ(se.ec, errc_t::no_such_file_or_directory);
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
    EXPECT_EQ(se.file(), quillon::file_index_t(0x7fffff));
    se.file(quillon::file_index_t(-6));
    EXPECT_EQ(se.file(), quillon::file_index_t(-6));

    quillon::storage_error const e(make_error_code(errc_t::io_error), quillon::file_index_t(3),
                                   operation_t::file_write);
    EXPECT_TRUE(e);
    EXPECT_EQ(e.file(), quillon::file_index_t(3));
    EXPECT_EQ(e.operation, operation_t::file_write);
    EXPECT_EQ(static_cast<int>(operation_t::file_truncate), 46);
    EXPECT_EQ(static_cast<int>(operation_t::file_stat), 24);
}
