/*
 * Checks a disk backend that does its file work inside the async call itself and only posts the
 * handler to the io_context. Results on disk and in caller buffers can therefore be checked
 * straight after a call, while whatever a handler records is there only after ios.run(). The
 * fixture supplies a small torrent with its data, and add() registers it and returns a holder
 * whose index names the storage in later calls.
 */
#include "quillon/aux/posix_disk_io.hpp"

#include "counting_observer.hpp"
#include "disk_io_torrent.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/settings_pack.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillon::aux {
namespace {

namespace fs = std::filesystem;

using test::counting_observer;

// One file t/a of 52768 bytes in pieces of 32768: the second piece has 20000 bytes.
struct posix_disk_io_fixture : ::testing::Test, test::disk_io_torrent
{
    posix_disk_io_fixture()
    {
        files.set_piece_length(0x8000);
        files.add_file("t/a", 0x8000 + 20000);
        files.set_num_pieces(2);
        fill_data(31, 0, 253);
    }

    storage_holder add(std::string const& path) { return disk.new_torrent(params(path), nullptr); }

    // The io_context, settings and counters come from a base class, and bases are built before
    // members, so they exist by the time this constructor uses them.
    posix_disk_io disk{ios, settings, cnt};
};

TEST_F(posix_disk_io_fixture, handlers_are_posted_in_call_order_never_run_inside_the_call)
{
    auto const h = add(folder.path());
    std::vector<std::string> order;
    auto const observer = std::make_shared<counting_observer>();
    for (int off = 0; off < 0x8000; off += 0x4000)
    {
        bool const pushed_back = disk.async_write(h.index(), {piece_index_t(0), off, 0x4000}, data.data() + off,
                                                  observer, [&](storage_error const& e) {
                                                      EXPECT_FALSE(e) << e.ec.message();
                                                      order.push_back("write");
                                                  });
        // No write asks the caller to hold back, which is also why the observer must end with no
        // calls.
        EXPECT_FALSE(pushed_back);
    }
    // The write already happened; only its handler waits.
    EXPECT_EQ(fs::file_size(folder / "t/a"), 0x8000u);
    disk.async_read(h.index(), {piece_index_t(0), 100, 1000}, [&](disk_buffer_holder b, storage_error const& e) {
        EXPECT_FALSE(e) << e.ec.message();
        EXPECT_TRUE(std::equal(b.data(), b.data() + 1000, data.data() + 100));
        order.push_back("read");
    });
    // One byte more than the 0x4000 blocks written above. Even a refused request gets its handler
    // posted, in its turn, and not called on the spot.
    disk.async_read(h.index(), {piece_index_t(0), 0, 0x4001},
                    [&](disk_buffer_holder, storage_error const&) { order.push_back("refused"); });
    disk.async_hash(h.index(), piece_index_t(0), {}, disk_job_flags::v1_hash,
                    [&](piece_index_t, sha1_hash const& hash, storage_error const& e) {
                        EXPECT_FALSE(e) << e.ec.message();
                        EXPECT_EQ(hash, hasher(data.data(), 0x8000).final());
                        order.push_back("hash");
                    });
    disk.async_clear_piece(h.index(), piece_index_t(0), [&](piece_index_t) { order.push_back("clear"); });
    disk.async_stop_torrent(h.index(), [&] { order.push_back("stop"); });
    // Seven requests have been made by now, and not one handler may have run. They capture locals
    // by reference, so ios.run() has to come before those go out of scope.
    EXPECT_TRUE(order.empty());
    ios.run();
    EXPECT_EQ(order, (std::vector<std::string>{"write", "write", "read", "refused", "hash", "clear", "stop"}));
    EXPECT_EQ(observer->calls, 0);
    EXPECT_TRUE(disk.get_status(h.index()).empty());
}

TEST_F(posix_disk_io_fixture, a_short_piece_hashes_its_blocks_with_one_read_each)
{
    auto const h = add(folder.path());
    disk.async_write(h.index(), {piece_index_t(1), 0, 0x4000}, data.data() + 0x8000, nullptr,
                     [](storage_error const&) {});
    // The piece has 20000 bytes, so its second block is 20000 - 16384 = 3616 bytes long and starts
    // at 0x8000 + 0x4000 = 0xC000 in the data.
    disk.async_write(h.index(), {piece_index_t(1), 0x4000, 20000 - 0x4000}, data.data() + 0xC000, nullptr,
                     [](storage_error const&) {});
    auto const before = cnt[counters::num_blocks_read];
    std::vector<sha256_hash> blocks(2);
    sha1_hash result;
    // Asks for the SHA-1 of the piece and the SHA-256 of each block together. The counter may rise
    // by only 2, so both kinds of hash have to be fed from the same read of a block.
    disk.async_hash(h.index(), piece_index_t(1), blocks, disk_job_flags::v1_hash,
                    [&](piece_index_t, sha1_hash const& hash, storage_error const& e) {
                        EXPECT_FALSE(e) << e.ec.message();
                        result = hash;
                    });
    // The block hashes are there before the handler runs.
    EXPECT_EQ(blocks[0], hasher256(data.data() + 0x8000, 0x4000).final());
    EXPECT_EQ(blocks[1], hasher256(data.data() + 0xC000, 3616).final());
    EXPECT_EQ(cnt[counters::num_blocks_read] - before, 2);
    ios.run();
    EXPECT_EQ(result, hasher(data.data() + 0x8000, 20000).final());
}

TEST_F(posix_disk_io_fixture, clear_piece_and_stop_touch_no_file)
{
    // The folder does not exist, and none of the three calls may create it. Each handler must
    // still run, or a caller waiting for it would hang.
    auto const h = add(folder / "never");
    int done = 0;
    disk.async_clear_piece(h.index(), piece_index_t(1), [&](piece_index_t p) {
        EXPECT_EQ(p, piece_index_t(1));
        ++done;
    });
    disk.async_stop_torrent(h.index(), [&] { ++done; });
    disk.async_release_files(h.index(), [&] { ++done; });
    ios.run();
    EXPECT_EQ(done, 3);
    EXPECT_FALSE(fs::exists(folder / "never"));
}

TEST_F(posix_disk_io_fixture, freed_indexes_are_reused_last_freed_first)
{
    std::vector<storage_holder> holders;
    for (int i = 0; i < 3; ++i) holders.push_back(add(folder.path()));
    // Frees index 2 and then 0, while holder 1 keeps index 1 in use. The free indexes act as a
    // stack, so the next torrent gets 0 and the one after it gets 2.
    holders[2].reset();
    holders[0].reset();
    // Both new holders stay in named variables, since dropping the first would free its index
    // again before the second torrent is added.
    auto const first = add(folder.path());
    auto const second = add(folder.path());
    EXPECT_EQ(first.index(), storage_index_t(0));
    EXPECT_EQ(second.index(), storage_index_t(2));
}

} // namespace
} // namespace quillon::aux
