// Reading whole files under a size limit: exact sizes, sparse giants refused before any
// allocation, and system errors.
#include "quillon/aux/load_file.hpp"

#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillon {
namespace {

using test::temp_folder;

TEST(load_file, reads_the_whole_file)
{
    temp_folder const folder;
    // The explicit length of 3 is needed because the text contains a zero byte, where a plain C
    // string would end. The limit passed below equals the file's size, so the limit itself is
    // still allowed.
    test::write_file(folder / "f", std::string("a\0b", 3));
    std::vector<char> buffer;
    error_code ec;
    aux::load_file(folder / "f", buffer, ec, 3);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string("a\0b", 3));

    test::write_file(folder / "empty", "");
    // The buffer still holds the three bytes of the first load, so finding it empty shows that a
    // load replaces earlier content.
    aux::load_file(folder / "empty", buffer, ec, 0);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(buffer.empty());
}

TEST(load_file, refuses_files_above_the_limit_without_allocating)
{
    struct row
    {
        std::int64_t size;
        bool loads;
    };
    constexpr std::int64_t gib = std::int64_t(1) << 30;
    // 3 GiB reads negative and 5 GiB wraps below the limit where a size is taken in 32 bits.
    for (row const r : {row{10000000, true}, row{10000001, false}, row{3 * gib, false}, row{5 * gib, false}})
    {
        SCOPED_TRACE(r.size);
        temp_folder const folder;
        std::string const path = folder / "sparse";
        test::write_file(path, "");
        // Sets the length without writing data, so sizes of several GiB cost the test next to
        // nothing.
        std::filesystem::resize_file(path, std::uintmax_t(r.size));

        std::vector<char> buffer;
        error_code ec;
        aux::load_file(path, buffer, ec, 10000000);
        if (r.loads)
        {
            EXPECT_FALSE(ec);
            EXPECT_EQ(std::int64_t(buffer.size()), r.size);
        }
        else
        {
            EXPECT_EQ(ec, errors::metadata_too_large);
            // The buffer is new in each round. A capacity of zero therefore shows that the size
            // was refused before memory was reserved for it.
            EXPECT_EQ(buffer.capacity(), 0u);
        }
    }
}

TEST(load_file, reports_system_errors)
{
    temp_folder const folder;
    std::vector<char> buffer;
    error_code ec;
    aux::load_file(folder / "missing", buffer, ec, 100);
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);
    // The comparison above would also accept an equivalent code from the system category.
    // Comparing addresses pins down the category itself.
    EXPECT_EQ(&ec.category(), &boost::system::generic_category());

    // The limit of 1 MiB leaves ample room, so that the error is about the path being a directory
    // and not about its size.
    aux::load_file(folder.path(), buffer, ec, 1 << 20);
    EXPECT_EQ(ec, boost::system::errc::is_a_directory);
}

TEST(load_file, opens_the_utf8_name_as_given)
{
    temp_folder const folder;
    // Mixes ASCII with two-byte and three-byte UTF-8 sequences. The same bytes create the file and
    // open it, so a conversion in between would miss it.
    std::string const path = folder / "\xc3\xa9t\xc3\xa9 \xe2\x82\xac.torrent";
    test::write_file(path, "x");
    std::vector<char> buffer;
    error_code ec;
    aux::load_file(path, buffer, ec, 10);
    EXPECT_FALSE(ec);
    EXPECT_EQ(buffer, std::vector<char>{'x'});
}

} // namespace
} // namespace quillon
