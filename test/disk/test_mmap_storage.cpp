/*
 * Runs mmap_storage against real files in a temporary folder to check which files get mapped,
 * whether writes go through the mapping, and how errors come back. The fixture lays out two files
 * on either side of the mapping cutoff, and make() builds storages that share the fixture's one
 * pool of open files. Three of the tests call initialize() before any I/O; the other reads a file
 * it has put on disk itself. Errors arrive in a storage_error that names the file and the
 * operation.
 */
#include "quillon/aux/mmap_storage.hpp"

#include "block_size.hpp"
#include "quillon/aux/classify_drive.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/settings_pack.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <vector>

namespace quillon::aux {
namespace {

namespace fs = std::filesystem;

using test::block;

// t/small (40 blocks) and t/big (41 blocks), in pieces of one block.
struct mmap_storage_fixture : ::testing::Test
{
    mmap_storage_fixture()
    {
        files.set_piece_length(block);
        files.add_file("t/small", 40 * block);
        // One block over the cutoff set below, while t/small sits exactly on it. Pieces 0 to 39
        // are t/small and 40 to 80 are t/big.
        files.add_file("t/big", 41 * block);
        files.set_num_pieces(81);
        settings.set_int(settings_pack::mmap_file_size_cutoff, 40);
    }

    std::shared_ptr<mmap_storage> make()
    {
        storage_params params{files, renamed, folder.path(), {}, storage_mode_sparse, priorities, sha1_hash()};
        return std::make_shared<mmap_storage>(params, pool);
    }

    // Bytes step by 11 modulo 251: seed 1 gives 1, 12, 23 and so on, repeating only after 251
    // bytes, so data from a slightly wrong offset does not compare equal.
    static std::vector<char> pattern(int size, int seed)
    {
        std::vector<char> v(static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) v[static_cast<std::size_t>(i)] = static_cast<char>((i * 11 + seed) % 251);
        return v;
    }

    // The first piece of t/big.
    static constexpr piece_index_t big{40};

    test::temp_folder folder;
    file_storage files;
    renamed_files renamed;
    std::vector<download_priority_t> priorities;
    settings_pack settings;
    file_view_pool pool{10};
};

TEST_F(mmap_storage_fixture, files_up_to_the_cutoff_get_no_view)
{
    auto s = make();
    storage_error se;
    s->initialize(settings, se);
    auto const data = pattern(block, 1);
    s->write(settings, data, piece_index_t(0), 0, {}, {}, se);
    s->write(settings, data, big, 0, {}, {}, se);
    ASSERT_FALSE(se) << se.ec.message();
    // The pool lists both files as open, mapped or not, so the open mode has to tell them apart.
    auto const status = pool.get_status(s->storage_index());
    ASSERT_EQ(status.size(), 2u);
    for (auto const& f : status)
    {
        bool const mapped = (f.open_mode & file_open_mode::mmapped) == file_open_mode::mmapped;
        EXPECT_EQ(mapped, f.file_index == file_index_t(1)) << static_cast<int>(f.file_index);
    }
    std::vector<char> back(block);
    for (auto const piece : {piece_index_t(0), big})
    {
        EXPECT_EQ(s->read(settings, back, piece, 0, {}, {}, se), block);
        EXPECT_EQ(back, data);
    }
}

TEST_F(mmap_storage_fixture, write_mode_decides_whether_writes_go_through_the_view)
{
    // The automatic mode follows the kind of drive, so the expected value is taken from wherever
    // the temporary folder happens to be.
    bool const dax = classify_drive(folder.path()) == drive_kind::memory_or_dax;
    struct row
    {
        int mode;
        bool mapped_writes;
    };
    for (auto const r : {row{settings_pack::always_pwrite, false}, row{settings_pack::always_mmap_write, true},
                         row{settings_pack::auto_mmap_write, dax}})
    {
        settings.set_int(settings_pack::disk_write_mode, r.mode);
        auto s = make();
        storage_error se;
        s->initialize(settings, se);
        EXPECT_EQ(s->mapped_writes(), r.mapped_writes) << r.mode;
        // Either way the bytes land, and reads through the view see them.
        auto const data = pattern(block, r.mode);
        // The mode is also the seed, so bytes an earlier row left in the same file cannot pass for
        // this row's write.
        s->write(settings, data, big, block, {}, {}, se);
        std::vector<char> back(block);
        s->read(settings, back, big, block, {}, {}, se);
        ASSERT_FALSE(se) << se.ec.message();
        EXPECT_EQ(back, data);
        s->release_files(se);
    }
}

TEST_F(mmap_storage_fixture, a_read_past_the_mapped_size_is_the_end_of_the_file)
{
    // t/big is shorter on disk than in the torrent; opened for reading it is mapped at its size.
    fs::create_directories(folder / "t");
    test::write_file(folder / "t/big", std::string(20000, 'b'));
    auto s = make();
    storage_error se;
    std::vector<char> back(1000);
    // A short read reports both its count and an error: 20000 - 19500 leaves 500 of the 1000 bytes
    // asked for, and eof is set as well.
    EXPECT_EQ(s->read(settings, back, big, 19500, {}, {}, se), 500);
    EXPECT_EQ(se.ec, boost::asio::error::eof);
    EXPECT_EQ(se.operation, operation_t::file_read);
    EXPECT_EQ(se.file(), file_index_t(1));
}

TEST_F(mmap_storage_fixture, a_file_cut_under_its_mapping_fails_the_operation_not_the_process)
{
    auto s = make();
    storage_error se;
    s->initialize(settings, se);
    // The last check needs writes to go through the mapping; a plain positioned write would simply
    // grow the truncated file again and succeed.
    ASSERT_TRUE(s->mapped_writes());
    auto const data = pattern(block, 7);
    s->write(settings, data, big, 0, {}, {}, se);
    ASSERT_FALSE(se) << se.ec.message();
    // The mapping keeps its length but its pages no longer have file content behind them. Touching
    // one raises SIGBUS, which ends the process unless it is handled.
    ASSERT_EQ(::truncate((folder / "t/big").c_str(), 0), 0);

    std::vector<char> back(block);
    s->read(settings, back, big, 0, {}, {}, se);
    EXPECT_EQ(se.ec, boost::system::errc::io_error);
    EXPECT_EQ(se.operation, operation_t::file_read);
    EXPECT_EQ(se.file(), file_index_t(1));

    se = {};
    hasher ph;
    s->hash(settings, ph, block, big, 0, {}, {}, se);
    EXPECT_EQ(se.ec, boost::system::errc::io_error);
    EXPECT_EQ(se.operation, operation_t::file_read);

    se = {};
    hasher256 ph2;
    EXPECT_EQ(s->hash2(settings, ph2, block, big, 0, {}, {}, se), -1);
    EXPECT_EQ(se.ec, boost::system::errc::io_error);
    EXPECT_EQ(se.operation, operation_t::file_read);

    se = {};
    // The same fault is reported differently for a write: as a full disk, not as an I/O error.
    EXPECT_EQ(s->write(settings, data, big, 0, {}, {}, se), -1);
    EXPECT_EQ(se.ec, boost::system::errc::no_space_on_device);
    EXPECT_EQ(se.operation, operation_t::file_write);
    EXPECT_EQ(se.file(), file_index_t(1));
}

} // namespace
} // namespace quillon::aux
