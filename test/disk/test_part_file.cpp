// The part file on disk, in both forms (positioned I/O and C streams): slots, header writes,
// export, moving and removal.
#include "quillon/aux/part_file.hpp"
#include "quillon/aux/posix_part_file.hpp"

#include "storage_files_fixture.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

namespace aux = quillon::aux;
using boost::system::errc::errc_t;
using quillon::piece_index_t;
using quillon::test::exists;
using quillon::test::read_file;

namespace {

constexpr int piece_size = 0x4000;

std::string piece_bytes(char c) { return std::string(piece_size, c); }

template <typename T>
struct part_files : ::testing::Test
{
    // The portable form leaves exported pieces in the file.
    static constexpr bool keeps_exported = std::is_same_v<T, aux::posix_part_file>;
};
using part_file_types = ::testing::Types<aux::part_file, aux::posix_part_file>;
TYPED_TEST_SUITE(part_files, part_file_types);

} // namespace

TYPED_TEST(part_files, writes_reads_and_reloads)
{
    quillon::test::temp_folder folder;
    auto const path = folder / "parts";
    quillon::error_code ec;
    {
        TypeParam pf(path, ".abc.parts", 10, piece_size);
        std::string buf(10, '\0');
        EXPECT_EQ(pf.read(buf, piece_index_t(3), 0, ec), -1);
        EXPECT_EQ(ec, errc_t::no_such_file_or_directory);

        // The directory is made on the first write.
        EXPECT_EQ(pf.write(piece_bytes('a'), piece_index_t(7), 0, ec), piece_size);
        EXPECT_EQ(pf.write(std::string("helloworld"), piece_index_t(2), 100, ec), 10);
        EXPECT_EQ(pf.read(buf, piece_index_t(2), 100, ec), 10);
        EXPECT_EQ(buf, "helloworld");
        // Past what was written of a slot: too short.
        std::string beyond(100, '\0');
        ec.clear();
        EXPECT_EQ(pf.read(beyond, piece_index_t(2), 100, ec), -1);
        EXPECT_EQ(ec, quillon::errors::make_error_code(quillon::errors::file_too_short));
        // Nothing is written to the header until asked.
        EXPECT_EQ(read_file(path + "/.abc.parts").substr(0, 4), std::string(4, '\0'));
        ec.clear();
        pf.flush_metadata(ec);
        EXPECT_FALSE(ec);
    }
    auto const content = read_file(path + "/.abc.parts");
    ASSERT_EQ(content.size(), 1024u + piece_size + 110);
    EXPECT_EQ(content.substr(0, 8), std::string("\0\0\0\x0a\0\0\x40\0", 8));
    EXPECT_EQ(content.substr(8 + 4 * 7, 4), std::string("\0\0\0\0", 4));
    EXPECT_EQ(content.substr(8 + 4 * 2, 4), std::string("\0\0\0\x01", 4));
    EXPECT_EQ(content.substr(8, 4), std::string("\xff\xff\xff\xff", 4));
    EXPECT_EQ(content.substr(1024, 4), "aaaa");

    TypeParam again(path, ".abc.parts", 10, piece_size);
    std::string buf(piece_size, '\0');
    EXPECT_EQ(again.read(buf, piece_index_t(7), 0, ec), piece_size);
    EXPECT_EQ(buf, piece_bytes('a'));
    // Another piece count: the old content is ignored.
    TypeParam other(path, ".abc.parts", 11, piece_size);
    EXPECT_EQ(other.read(buf, piece_index_t(7), 0, ec), -1);
}

TYPED_TEST(part_files, export_and_the_empty_file)
{
    quillon::test::temp_folder folder;
    quillon::error_code ec;
    TypeParam pf(folder.path(), "p", 4, piece_size);
    for (int i = 0; i < 3; ++i) pf.write(piece_bytes(static_cast<char>('a' + i)), piece_index_t(i), 0, ec);
    pf.flush_metadata(ec);

    // A file from the middle of piece 0 to the middle of piece 2.
    std::map<std::int64_t, std::string> got;
    auto collect = [&](std::int64_t pos, std::span<char> data) { got[pos] = std::string(data.data(), data.size()); };
    pf.export_file(collect, 100, 2 * piece_size, ec);
    EXPECT_FALSE(ec);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::string(piece_size - 100, 'a'));
    EXPECT_EQ(got[piece_size - 100], piece_bytes('b'));
    EXPECT_EQ(got[2 * piece_size - 100], std::string(100, 'c'));
    // Only the whole piece leaves, and only from the threaded form.
    std::string buf(10, '\0');
    EXPECT_EQ(pf.read(buf, piece_index_t(1), 0, ec), TestFixture::keeps_exported ? 10 : -1);
    EXPECT_EQ(pf.read(buf, piece_index_t(0), 0, ec), 10);

    got.clear();
    pf.export_file(collect, 0, 3 * piece_size, ec);
    EXPECT_EQ(got.size(), TestFixture::keeps_exported ? 3u : 2u);
    ec.clear();
    pf.flush_metadata(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(exists(folder / "p"), TestFixture::keeps_exported);
    pf.flush_metadata(ec);
    EXPECT_FALSE(ec);
}

TYPED_TEST(part_files, moves_with_its_pieces)
{
    quillon::test::temp_folder folder;
    quillon::error_code ec;
    TypeParam pf(folder / "a", "p", 4, piece_size);
    // Nothing stored: only the directory changes.
    pf.move_partfile(folder / "b", ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(exists(folder / "b"));
    pf.write(piece_bytes('x'), piece_index_t(1), 0, ec);
    // Into a directory that does not exist yet: the file goes along instead of being left behind.
    pf.move_partfile(folder / "c/d", ec);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(exists(folder / "b/p"));
    EXPECT_TRUE(exists(folder / "c/d/p"));
    std::string buf(piece_size, '\0');
    EXPECT_EQ(pf.read(buf, piece_index_t(1), 0, ec), piece_size);
    EXPECT_EQ(buf, piece_bytes('x'));
    // The header went along.
    TypeParam reloaded(folder / "c/d", "p", 4, piece_size);
    EXPECT_EQ(reloaded.read(buf, piece_index_t(1), 0, ec), piece_size);
}

TEST(part_file, writes_several_buffers_and_hashes_stored_bytes)
{
    quillon::test::temp_folder folder;
    quillon::error_code ec;
    aux::part_file pf(folder.path(), "p", 4, piece_size);
    std::string const b1 = "hello", b2 = "world";
    std::vector<std::span<char const>> bufs{b1, b2};
    EXPECT_EQ(pf.writev(bufs, piece_index_t(2), 100, ec), 10);
    std::string buf(10, '\0');
    EXPECT_EQ(pf.read(buf, piece_index_t(2), 100, ec), 10);
    EXPECT_EQ(buf, "helloworld");
    quillon::hasher h;
    EXPECT_EQ(pf.hash(h, 5, piece_index_t(2), 100, ec), 5);
    EXPECT_EQ(h.final(), quillon::hasher("hello", 5).final());
    quillon::hasher256 h2;
    EXPECT_EQ(pf.hash(h2, 10, piece_index_t(2), 100, ec), 10);
    EXPECT_EQ(h2.final(), quillon::hasher256(std::string("helloworld")).final());
    EXPECT_EQ(pf.hash(h, 5, piece_index_t(3), 0, ec), -1);
    EXPECT_EQ(ec, errc_t::no_such_file_or_directory);
}
