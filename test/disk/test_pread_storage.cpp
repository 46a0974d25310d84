/*
 * Checks how pread_storage maps byte ranges of pieces onto the files of a small torrent with a pad
 * file and an empty file, and where bytes go when a file is unwanted. Tests set the priorities and
 * settings they need first, then build a storage over a temporary folder and write, read or hash
 * through it. Results are compared with the source pattern, and often with the files on disk as
 * well, so that a mapping error made alike in both directions is still seen. All storages of a
 * test share one file pool.
 */
#include "quillon/aux/pread_storage.hpp"

#include "five_file_torrent.hpp"
#include "quillon/aux/file_pool.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace quillon::aux {
namespace {

namespace fs = std::filesystem;
using test::temp_folder;

// GoogleTest builds a new fixture for each test, so changed priorities and settings do not leak
// into the next one. They do persist between the loop rounds inside a test, which is why those
// loops assign them anew.
struct storage_fixture : ::testing::Test, test::five_file_torrent
{
    std::shared_ptr<pread_storage> make(storage_mode_t mode = storage_mode_sparse, std::string_view part_dir = {})
    {
        return std::make_shared<pread_storage>(params(mode, part_dir), pool);
    }

    // Passes the data as a list of one buffer and returns the byte count the storage reports.
    int write(pread_storage& s, piece_index_t piece, int offset, std::vector<char> const& data, storage_error& se)
    {
        std::span<char const> const buf(data);
        return s.write(settings, {&buf, 1}, piece, offset, {}, {}, se);
    }

    // file_size throws when the file is missing, so this also fails a test whose file was never
    // created.
    static std::int64_t size_of(std::string const& p) { return static_cast<std::int64_t>(fs::file_size(p)); }

    // Outlives the storages that use it, as those are locals of the test bodies.
    file_pool pool{10};
};

// In torrent offsets t/a covers 0 to 10000, the pad runs to 16384, t/b to 36384 and t/c to 49152,
// which makes exactly three pieces of 16384 bytes.
TEST_F(storage_fixture, writes_and_reads_across_files_skipping_empty_ones_and_pads)
{
    auto s = make();
    storage_error se;
    EXPECT_EQ(s->initialize(settings, se), disk_status_t{});
    ASSERT_FALSE(se) << se.ec.message();
    // Looked for before the first write: a file of no bytes is never touched by a write, so
    // initialize has to create it.
    EXPECT_TRUE(fs::exists(path("t/empty")));

    // Piece 0 is t/a then the pad file; piece 1 starts t/b behind the empty file.
    auto const whole = pattern(3 * piece_length, 3);
    for (int p = 0; p < 3; ++p)
    {
        int const size = files.piece_size(piece_index_t(p));
        std::vector<char> block(whole.begin() + p * piece_length, whole.begin() + p * piece_length + size);
        EXPECT_EQ(write(*s, piece_index_t(p), 0, block, se), size);
        ASSERT_FALSE(se) << se.ec.message();
    }
    EXPECT_EQ(size_of(path("t/a")), 10000);
    // All 16384 bytes of piece 1 and the first 3616 of piece 2 make 20000; the other 12768 of
    // piece 2 are t/c.
    EXPECT_EQ(size_of(path("t/b")), 20000);
    EXPECT_EQ(size_of(path("t/c")), 12768);
    EXPECT_FALSE(fs::exists(path("t/.pad/6384")));

    // Two buffers back to back across the t/b, t/c boundary.
    std::vector<char> back(piece_length);
    EXPECT_EQ(s->read(settings, back, piece_index_t(2), 0, {}, {}, se), piece_length);
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 1000),
              std::vector<char>(whole.begin() + 2 * piece_length, whole.begin() + 2 * piece_length + 1000));

    std::vector<char> first(piece_length);
    EXPECT_EQ(s->read(settings, first, piece_index_t(0), 0, {}, {}, se), piece_length);
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 10000, whole.begin()));
    // The write of piece 0 put pattern bytes in this range, so zeros here show that the pad's
    // content is made up on reading and not taken from what was written.
    EXPECT_TRUE(std::all_of(first.begin() + 10000, first.end(), [](char c) { return c == 0; }));

    // The hash of piece 0 covers the pad file as zeros.
    hasher h;
    EXPECT_EQ(s->hash(settings, h, piece_length, piece_index_t(0), 0, {}, {}, se), piece_length);
    EXPECT_EQ(h.final(), hasher(first).final());

    // One v2 block inside t/b.
    hasher256 h2;
    // These are bytes 1000 to 5000 of t/b, found at 17384 in the torrent.
    EXPECT_EQ(s->hash2(settings, h2, 4000, piece_index_t(1), 1000, {}, {}, se), 4000);
    EXPECT_EQ(h2.final(), hasher256(whole.data() + piece_length + 1000, 4000).final());
}

TEST_F(storage_fixture, gathered_write_splits_buffers_at_file_boundaries)
{
    auto s = make();
    storage_error se;
    auto const data = pattern(piece_length, 9);
    // Five uneven buffers; t/b ends 3616 bytes into piece 2.
    std::vector<std::span<char const>> buffers;
    // The start advances before the step doubles, giving buffers of 1000, 2000, 4000, 8000 and a
    // last one cut to 1384. The file boundary at 3616 falls 616 bytes into the third, so that
    // buffer must be split between t/b and t/c.
    for (int start = 0, step = 1000; start < piece_length; start += step, step *= 2)
        buffers.emplace_back(data.data() + start, std::min(step, piece_length - start));
    EXPECT_EQ(s->write(settings, buffers, piece_index_t(2), 0, {}, {}, se), piece_length);
    ASSERT_FALSE(se);
    std::vector<char> back(piece_length);
    s->read(settings, back, piece_index_t(2), 0, {}, {}, se);
    EXPECT_EQ(back, data);
}

TEST_F(storage_fixture, a_short_file_fails_the_read_with_its_index)
{
    auto s = make();
    fs::create_directories(path("t"));
    test::write_file(path("t/b"), std::string(100, 'x'));
    storage_error se;
    std::vector<char> buf(1000);
    // t/b holds 100 bytes where the torrent expects 20000. The count is only required to fall
    // short of the request; the error carries the file and the operation.
    EXPECT_LT(s->read(settings, buf, piece_index_t(1), 0, {}, {}, se), 1000);
    EXPECT_TRUE(se);
    EXPECT_EQ(se.file(), file_index_t(3));
    EXPECT_EQ(se.operation, operation_t::file_read);
}

TEST_F(storage_fixture, unwanted_missing_file_goes_to_the_part_file_until_wanted)
{
    for (std::string_view part_dir : {std::string_view{}, std::string_view{"parts"}})
    {
        SCOPED_TRACE(std::string(part_dir));
        temp_folder fresh;
        priorities.assign(5, default_priority);
        // Index 3 is t/b. Piece 1 lies wholly inside it, so the block written below touches no
        // other file.
        priorities[3] = dont_download;
        storage_params params{files, renamed, fresh.path(), part_dir, storage_mode_sparse, priorities, info_hash};
        auto s = std::make_shared<pread_storage>(params, pool);
        storage_error se;
        s->initialize(settings, se);
        ASSERT_FALSE(se) << se.ec.message();

        auto const block = pattern(piece_length, 5);
        EXPECT_EQ(write(*s, piece_index_t(1), 0, block, se), piece_length);
        ASSERT_FALSE(se) << se.ec.message();
        EXPECT_FALSE(fs::exists(fresh / "t/b"));
        std::vector<char> back(piece_length);
        EXPECT_EQ(s->read(settings, back, piece_index_t(1), 0, {}, {}, se), piece_length);
        EXPECT_EQ(back, block);

        std::string const part_path =
            (part_dir.empty() ? fresh.path() : fresh / part_dir) + "/" + part_file_name(info_hash);
        // The name is a dot, the info hash in hex and ".parts", which keeps part files of
        // different torrents apart in one folder.
        EXPECT_EQ(part_file_name(info_hash), ".303132333435363738396162636465666768696a.parts");
        s->release_files(se);
        EXPECT_TRUE(fs::exists(part_path));

        // A copy, as set_file_priority can change the vector it is given to the priorities that
        // took effect.
        auto wanted = priorities;
        wanted[3] = default_priority;
        s->set_file_priority(settings, wanted, se);
        ASSERT_FALSE(se) << se.ec.message();
        std::vector<char> on_disk(static_cast<std::size_t>(size_of(fresh / "t/b")));
        std::ifstream(fresh / "t/b", std::ios::binary)
            .read(on_disk.data(), static_cast<std::streamsize>(on_disk.size()));
        // Only the first 16384 bytes of t/b were ever written; its remaining 3616 belong to piece
        // 2, so nothing is expected of them.
        ASSERT_GE(on_disk.size(), std::size_t(piece_length));
        EXPECT_TRUE(std::equal(block.begin(), block.end(), on_disk.begin()));
        // The exported piece is gone from the part file, which then holds nothing.
        EXPECT_FALSE(fs::exists(part_path));
    }
}

TEST_F(storage_fixture, unwanted_file_already_on_disk_keeps_receiving_writes)
{
    priorities.assign(5, default_priority);
    priorities[3] = dont_download;
    fs::create_directories(path("t"));
    // The file has its full size of 20000, so initialize has nothing to report. Being on disk
    // already is what sends the writes to it and not to a part file, despite the priority.
    test::write_file(path("t/b"), std::string(20000, 'x'));
    auto s = make();
    storage_error se;
    EXPECT_EQ(s->initialize(settings, se), disk_status_t{});
    auto const block = pattern(piece_length, 1);
    write(*s, piece_index_t(1), 0, block, se);
    ASSERT_FALSE(se);
    EXPECT_FALSE(fs::exists(path(part_file_name(info_hash))));
    std::ifstream in(path("t/b"), std::ios::binary);
    std::vector<char> on_disk(piece_length);
    in.read(on_disk.data(), piece_length);
    EXPECT_EQ(on_disk, block);
}

TEST_F(storage_fixture, oversized_files_are_reported)
{
    // Wanted or not, a file larger on disk than in the torrent.
    for (auto const priority : {default_priority, dont_download})
    {
        temp_folder fresh;
        priorities.assign(5, default_priority);
        // Index 4 is t/c, 12768 bytes in the torrent against the 20000 written here.
        priorities[4] = priority;
        fs::create_directories(fresh / "t");
        test::write_file(fresh / "t/c", std::string(20000, 'x'));
        storage_params params{files, renamed, fresh.path(), {}, storage_mode_sparse, priorities, info_hash};
        auto s = std::make_shared<pread_storage>(params, pool);
        storage_error se;
        EXPECT_EQ(s->initialize(settings, se), disk_status::oversized_file);
    }
}

TEST_F(storage_fixture, has_any_file_sees_the_part_file_alone)
{
    // initialize is left out on purpose of the check: it would create t/empty, and a torrent file
    // would then be found before the part file is.
    auto s = make();
    storage_error se;
    EXPECT_FALSE(s->has_any_file(se));
    EXPECT_FALSE(se);
    test::write_file(path(part_file_name(info_hash)), "x");
    EXPECT_TRUE(s->has_any_file(se));
    EXPECT_FALSE(se);
}

TEST_F(storage_fixture, first_write_open_after_a_check_preallocates_only_when_allocating)
{
    struct row
    {
        storage_mode_t mode;
        bool valid_data;
        download_priority_t priority;
        std::int64_t expected_size;
    };
    // t/b gets one block at its start.
    for (auto const& r : {row{storage_mode_allocate, true, default_priority, 20000},
                          row{storage_mode_allocate, false, default_priority, piece_length},
                          row{storage_mode_sparse, true, default_priority, piece_length}})
    {
        temp_folder fresh;
        priorities.assign(5, r.priority);
        settings.set_bool(settings_pack::enable_set_file_valid_data, r.valid_data);
        storage_params params{files, renamed, fresh.path(), {}, r.mode, priorities, info_hash};
        auto s = std::make_shared<pread_storage>(params, pool);
        storage_error se;
        s->initialize(settings, se);
        write(*s, piece_index_t(1), 0, pattern(piece_length, 2), se);
        ASSERT_FALSE(se) << se.ec.message();
        s->release_files(se);
        // The full 20000 takes both storage_mode_allocate and enable_set_file_valid_data. With
        // either one missing the file ends where the single block does, at 16384.
        EXPECT_EQ(size_of(fresh / "t/b"), r.expected_size);
    }
}

TEST_F(storage_fixture, failed_priority_change_keeps_earlier_files_and_reports_what_is_in_effect)
{
    priorities.assign(5, dont_download);
    auto s = make();
    storage_error se;
    s->initialize(settings, se);
    ASSERT_FALSE(se);
    // t/b cannot be opened: a directory stands in its place.
    fs::create_directories(path("t/b"));
    std::vector<download_priority_t> wanted(5, default_priority);
    // Files are taken by index: 0 and 2 change, 3 fails and 4 is not reached. The vector is
    // rewritten to match, so the caller can store it as the current state even after an error.
    s->set_file_priority(settings, wanted, se);
    ASSERT_TRUE(se);
    EXPECT_EQ(se.file(), file_index_t(3));
    EXPECT_EQ(se.operation, operation_t::file_open);
    // The pad file keeps its priority; t/empty, before the failure, changed.
    EXPECT_EQ(wanted, (std::vector<download_priority_t>{default_priority, dont_download, default_priority,
                                                        dont_download, dont_download}));
    // No data was written in this test, so t/a is there because of the priority change that
    // preceded the failure.
    EXPECT_TRUE(fs::exists(path("t/a")));
}

TEST_F(storage_fixture, pad_file_writes_are_dropped_but_counted)
{
    auto s = make();
    storage_error se;
    auto const block = pattern(6384, 4);
    // The range from 10000 to 16384 is exactly the pad. The full count is returned, so a caller
    // comparing it with the request sees no short write.
    EXPECT_EQ(write(*s, piece_index_t(0), 10000, block, se), 6384);
    EXPECT_FALSE(se);
    EXPECT_FALSE(fs::exists(path("t/.pad")));
}

} // namespace
} // namespace quillon::aux
