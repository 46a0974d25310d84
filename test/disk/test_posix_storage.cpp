/*
 * Tests how posix_storage maps piece and offset ranges onto a torrent's files, its padding and its
 * part file. Each test prepares the fixture's priorities, renames or files on disk, then calls
 * make(), which builds a storage from params() as they stand at that moment. Results are checked
 * through returned byte counts, the storage_error and the files found in the folder. The offsets
 * follow one layout: t/a ends at 10000, padding runs to 16384, t/b takes the next 20000 bytes and
 * t/c starts at 36384.
 */
#include "quillon/aux/posix_storage.hpp"

#include "five_file_torrent.hpp"
#include "quillon/aux/part_file_rule.hpp"
#include "quillon/error_code.hpp"
#include "quillon/file_storage.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quillon::aux {
namespace {

namespace fs = std::filesystem;

struct posix_storage_fixture : ::testing::Test, test::five_file_torrent
{
    std::unique_ptr<posix_storage> make() { return std::make_unique<posix_storage>(params()); }
};

TEST_F(posix_storage_fixture, writes_make_missing_directories_and_read_back_across_files)
{
    auto s = make();
    auto const all = pattern(static_cast<int>(files.total_size()), 3);
    storage_error se;
    for (int p = 0; p < 3; ++p)
    {
        // The last piece can be shorter than piece_length, so each write takes its length from the
        // torrent.
        int const size = files.piece_size(piece_index_t(p));
        EXPECT_EQ(s->write(settings, {all.data() + p * piece_length, static_cast<std::size_t>(size)}, piece_index_t(p),
                           0, se),
                  size);
        ASSERT_FALSE(se) << se.ec.message();
    }
    EXPECT_TRUE(fs::exists(folder / "t/b"));
    // The first write covered the padding range as well, yet no file may appear for it.
    EXPECT_FALSE(fs::exists(folder / "t/.pad"));
    EXPECT_EQ(on_disk("t/b").size(), 20000u);

    // Across t/a, the pad file (zeros), t/empty and into t/b.
    std::vector<char> back(piece_length);
    // Torrent bytes 8000 to 24384: 2000 from the end of t/a, 6384 of padding, none from t/empty,
    // then 8000 from the start of t/b.
    EXPECT_EQ(s->read(settings, back, piece_index_t(0), 8000, se), piece_length);
    ASSERT_FALSE(se) << se.ec.message();
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + 2000, all.begin() + 8000));
    EXPECT_TRUE(std::all_of(back.begin() + 2000, back.begin() + 8384, [](char c) { return c == 0; }));
    EXPECT_TRUE(std::equal(back.begin() + 8384, back.end(), all.begin() + 16384));
}

TEST_F(posix_storage_fixture, read_failures_name_the_file_and_the_step)
{
    auto s = make();
    std::vector<char> back(1000);
    storage_error se;
    s->read(settings, back, piece_index_t(0), 0, se);
    EXPECT_EQ(se.ec, boost::system::errc::no_such_file_or_directory);
    EXPECT_EQ(se.operation, operation_t::file_open);
    EXPECT_EQ(se.file(), file_index_t(0));

    // t/c is shorter on disk than in the torrent.
    fs::create_directories(folder / "t");
    test::write_file(folder / "t/c", std::string(100, 'c'));
    se = {};
    // Piece 2 starts at 32768, so offset 3616 is the first byte of t/c. A short read returns the
    // 100 bytes it got and sets the error too.
    EXPECT_EQ(s->read(settings, back, piece_index_t(2), 36384 - 32768, se), 100);
    EXPECT_EQ(se.ec, errors::make_error_code(errors::file_too_short));
    EXPECT_EQ(se.operation, operation_t::file_read);
    EXPECT_EQ(se.file(), file_index_t(4));
}

TEST_F(posix_storage_fixture, has_any_file_ignores_the_part_file)
{
    auto s = make();
    storage_error se;
    test::write_file(folder / part_file_name(info_hash), "x");
    EXPECT_FALSE(s->has_any_file(se));
    // Finding none of the torrent's files is a plain false, not an error.
    EXPECT_FALSE(se);
    fs::create_directories(folder / "t");
    test::write_file(folder / "t/c", "c");
    EXPECT_TRUE(make()->has_any_file(se));
}

TEST_F(posix_storage_fixture, unwanted_file_lives_in_the_part_file_until_wanted)
{
    priorities.assign(5, default_priority);
    // File 3 is t/b. It starts at 16384, where piece 1 does, so all of piece 1 lies inside it.
    priorities[3] = dont_download;
    auto s = make();
    storage_error se;
    EXPECT_EQ(s->initialize(settings, se), disk_status_t{});
    ASSERT_FALSE(se) << se.ec.message();
    auto const block = pattern(piece_length, 9);
    EXPECT_EQ(s->write(settings, block, piece_index_t(1), 0, se), piece_length);
    ASSERT_FALSE(se) << se.ec.message();
    EXPECT_FALSE(fs::exists(folder / "t/b"));
    std::vector<char> back(piece_length);
    // The data must be readable while t/b does not exist, so the caller need not know where it is
    // kept.
    EXPECT_EQ(s->read(settings, back, piece_index_t(1), 0, se), piece_length);
    EXPECT_EQ(back, block);
    s->release_files(se);
    EXPECT_TRUE(fs::exists(folder / part_file_name(info_hash)));

    std::vector<download_priority_t> wanted(5, default_priority);
    s->set_file_priority(settings, wanted, se);
    ASSERT_FALSE(se) << se.ec.message();
    auto const b = on_disk("t/b");
    // Stops the test before the comparison could run past the end of a shorter file. The block is
    // only the first 16384 of t/b's 20000 bytes, hence no check for the full size.
    ASSERT_GE(b.size(), std::size_t(piece_length));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), b.begin()));
}

TEST_F(posix_storage_fixture, failed_export_keeps_the_old_priority_and_reports_what_is_in_effect)
{
    priorities.assign(5, default_priority);
    priorities[3] = dont_download;
    priorities[4] = dont_download;
    auto s = make();
    storage_error se;
    s->initialize(settings, se);
    s->write(settings, pattern(piece_length, 1), piece_index_t(1), 0, se);
    ASSERT_FALSE(se) << se.ec.message();
    // t/b cannot be written: a directory stands in its place.
    fs::create_directories(folder / "t/b");
    std::vector<download_priority_t> wanted(5, top_priority);
    // The vector is both input and output: it comes back holding the priorities in effect.
    s->set_file_priority(settings, wanted, se);
    ASSERT_TRUE(se);
    EXPECT_EQ(se.file(), file_index_t(3));
    EXPECT_EQ(se.operation, operation_t::partfile_write);
    // Files before it changed, the pad file kept its priority, t/b and later files did not.
    EXPECT_EQ(wanted, (std::vector<download_priority_t>{top_priority, default_priority, top_priority, dont_download,
                                                        dont_download}));
}

TEST_F(posix_storage_fixture, existing_empty_unwanted_file_keeps_its_data)
{
    priorities.assign(5, default_priority);
    priorities[4] = dont_download;
    fs::create_directories(folder / "t");
    // The file's existence decides here, not its size: even empty, it takes the write in place of
    // the part file.
    test::write_file(folder / "t/c", "");
    auto s = make();
    storage_error se;
    s->initialize(settings, se);
    s->write(settings, pattern(1000, 2), piece_index_t(2), 36384 - 32768, se);
    ASSERT_FALSE(se) << se.ec.message();
    EXPECT_EQ(on_disk("t/c").size(), 1000u);
    EXPECT_FALSE(fs::exists(folder / part_file_name(info_hash)));
}

TEST_F(posix_storage_fixture, a_write_the_device_refuses_when_the_stream_closes_is_an_error)
{
    // 100 bytes stay in the stream's buffer until fclose, which is where /dev/full says no.
    if (!fs::is_character_file("/dev/full")) GTEST_SKIP() << "no /dev/full";
    renamed.rename_file(files, file_index_t(0), "/dev/full");
    auto s = make();
    storage_error se;
    // The count is 0 although the stream had accepted all 100 bytes, because none reached the
    // device.
    EXPECT_EQ(s->write(settings, pattern(100, 1), piece_index_t(0), 0, se), 0);
    EXPECT_EQ(se.ec, boost::system::errc::no_space_on_device);
    EXPECT_EQ(se.operation, operation_t::file_write);
    EXPECT_EQ(se.file(), file_index_t(0));
}

} // namespace
} // namespace quillon::aux
