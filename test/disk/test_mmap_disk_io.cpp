/*
 * Runs the memory-mapped back end against real files in a temporary folder and checks its results,
 * the order of its handlers and the number of blocks it reads and hashes. A test first changes
 * files, priorities or settings if it needs to, then calls start(), which builds the back end and
 * adds a first storage. Jobs are then issued from the test's thread, and run_until() drives them
 * and the posted handlers until a condition holds. Expected bytes come from data, the two files
 * laid end to end, and time stands still unless a test changes offset.
 */
#include "quillon/aux/mmap_disk_io.hpp"

#include "block_size.hpp"
#include "completion_order.hpp"
#include "disk_io_torrent.hpp"

#include "quillon/aux/counters.hpp"
#include "quillon/aux/part_file_rule.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/settings_pack.hpp"
#include "support/run_until.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillon::aux {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using test::block;

// t/a (65536 bytes) and t/b (40000), in pieces of 32768. The back end runs on a clock the test
// moves.
struct mmap_fixture : ::testing::Test, test::disk_io_torrent
{
    mmap_fixture()
    {
        files.set_piece_length(0x8000);
        files.add_file("t/a", 0x10000);
        files.add_file("t/b", 40000);
        // The files make 105536 bytes: three whole pieces and a fourth of 7232 bytes. Piece 2
        // starts exactly at t/b, since t/a fills pieces 0 and 1.
        files.set_num_pieces(4);
        fill_data(17, 3, 251);
    }
    ~mmap_fixture() override
    {
        // The storages are given back while the back end still exists. A stopped io_context runs
        // nothing until restart(), so that call must precede poll(), which runs handlers still
        // posted before the members go.
        holders.clear();
        if (disk) disk->abort(true);
        ios.restart();
        ios.poll();
    }

    void start(int aio_threads, int hashing_threads, bool v2 = false)
    {
        // The settings go in before the back end is built from them, and files and priorities must
        // be final by the time add() passes them on.
        settings.set_int(settings_pack::aio_threads, aio_threads);
        settings.set_int(settings_pack::hashing_threads, hashing_threads);
        // Threads of the back end call this clock while the test moves offset, hence the atomic.
        disk = std::make_unique<mmap_disk_io>(ios, settings, cnt, [this] { return base + offset.load(); });
        holders.push_back(add(v2));
    }

    storage_holder add(bool v2 = false) { return disk->new_torrent(params(folder.path(), {}, v2), nullptr); }
    storage_index_t index() const { return holders.front().index(); }

    bool run_until(std::function<bool()> const& pred) { return test::run_disk_until(ios, *disk, pred); }

    char const* bytes(int piece, int offset) const { return data.data() + piece * 0x8000 + offset; }
    // offset selects the source bytes in data, not a place in the file: the file is replaced and
    // its content starts at 0.
    void write_on_disk(std::string const& name, std::int64_t offset, std::int64_t length)
    {
        fs::create_directories(folder / "t");
        std::ofstream out(folder / name, std::ios::binary);
        out.write(data.data() + offset, length);
    }

    std::chrono::steady_clock::time_point const base = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::duration> offset{};
    std::unique_ptr<mmap_disk_io> disk;
    std::vector<storage_holder> holders;
};

TEST_F(mmap_fixture, reads_of_queued_writes_are_answered_from_the_store_buffer)
{
    // No thread is woken until submit_jobs, so the write stays queued meanwhile.
    start(1, 1);
    write_on_disk("t/a", 0, block);
    bool written = false;
    disk->async_write(index(), {piece_index_t(0), block, block}, bytes(0, block), nullptr, [&](storage_error const& e) {
        EXPECT_FALSE(e) << e.ec.message();
        written = true;
    });

    // Inside one buffered block: answered before async_read returns.
    std::optional<std::vector<char>> inside;
    disk->async_read(index(), {piece_index_t(0), block + 100, 1000}, [&](disk_buffer_holder b, storage_error const& e) {
        EXPECT_FALSE(e) << e.ec.message();
        inside.emplace(b.data(), b.data() + 1000);
    });
    // Nothing has polled the io_context yet, so a result here means that async_read() called the
    // handler directly.
    ASSERT_TRUE(inside);
    EXPECT_TRUE(std::equal(inside->begin(), inside->end(), bytes(0, block + 100)));

    // 100 bytes at 16300: 84 from the file, 16 from the buffered second block.
    auto const reads = cnt[counters::num_blocks_read];
    std::optional<std::vector<char>> across;
    disk->async_read(index(), {piece_index_t(0), 16300, 100}, [&](disk_buffer_holder b, storage_error const& e) {
        EXPECT_FALSE(e) << e.ec.message();
        across.emplace(b.data(), b.data() + 100);
    });
    // The part at 16300 has to come from the file, so this read goes through the queue and has no
    // answer yet.
    EXPECT_FALSE(across);
    ASSERT_TRUE(run_until([&] { return across.has_value() && written; }));
    EXPECT_TRUE(std::equal(across->begin(), across->end(), bytes(0, 16300)));
    EXPECT_EQ(cnt[counters::num_blocks_read] - reads, 1);
}

// A whole-storage job that waited for a write is handed its turn by the write's completion; however
// fast it then runs on another thread, its handler comes after the write's, so a flush of the cache
// is never reported before a write it waited for.
TEST_F(mmap_fixture, a_fence_job_released_by_a_write_completes_after_it)
{
    // The completing thread waits in the hook, after the fence job is queued, until another thread
    // has run the job and its handler has been called, or for ten seconds. What they share lives
    // as long as the last of them.
    struct shared
    {
        std::mutex mutex;
        std::condition_variable called;
        int released = 0;
        bool written = false;
        std::optional<bool> written_before_release;
        // Set once every job is issued: a thread just started may have run the first job before.
        std::atomic<bool> issued{false};
        std::atomic<bool> waited{false};
    };
    auto const seen = std::make_shared<shared>();
    // Two threads are needed: one is held in the hook while the other runs the released job.
    start(2, 1);
    disk->set_released_queued_hook([this, seen] {
        // The write's completion released the last job held back.
        if (!seen->issued || cnt[counters::blocked_disk_jobs] != 0 || seen->waited.exchange(true)) return;
        std::unique_lock lock(seen->mutex);
        // Waiting gives up the mutex, which the handlers need. If the time runs out the thread
        // goes on, and the test still checks the order.
        seen->called.wait_for(lock, seconds(10), [&] { return seen->written_before_release.has_value(); });
    });
    // Counted without the mutex, since released is used by the handlers and the predicate, which
    // run from run_until(); the hook looks at written_before_release instead.
    disk->async_release_files(index(), [seen] { ++seen->released; });
    disk->async_write(index(), {piece_index_t(0), 0, block}, bytes(0, 0), nullptr, [seen](storage_error const& e) {
        EXPECT_FALSE(e) << e.ec.message();
        std::lock_guard lock(seen->mutex);
        seen->written = true;
    });
    disk->async_release_files(index(), [seen] {
        std::lock_guard lock(seen->mutex);
        ++seen->released;
        // Copies written as it stands when this handler runs. Checking written at the end would
        // prove nothing, as both handlers have been called by then.
        seen->written_before_release = seen->written;
        seen->called.notify_all();
    });
    seen->issued = true;
    ASSERT_TRUE(run_until([&] {
        std::lock_guard lock(seen->mutex);
        return seen->released == 2 && seen->written;
    }));
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->written_before_release, true);
}

// Two writes finish on two threads, and the second to finish releases a whole-storage job. The
// thread that finished first is held between telling the fence and handing its write on until a
// while after the other write finished; its write's handler still reaches the network thread
// before the released job's.
TEST_F(mmap_fixture, a_fence_job_completes_after_jobs_it_waited_for_that_finished_on_other_threads)
{
    auto const order = std::make_shared<test::completion_order>();
    start(2, 1);
    disk->set_completion_hook(test::completion_order::hook(order));
    for (int const b : {0, 1})
        disk->async_write(index(), {piece_index_t(0), b * block, block}, bytes(0, b * block), nullptr,
                          [order, name = "write " + std::to_string(b)](storage_error const& e) {
                              EXPECT_FALSE(e) << e.ec.message();
                              order->reached(name);
                          });
    disk->async_release_files(index(), [order] { order->reached("release"); });
    // Waiting for hold_ended() as well keeps the test from passing before the held thread has gone
    // on.
    ASSERT_TRUE(run_until([&] { return order->order().size() == 3 && order->hold_ended(); }));
    EXPECT_EQ(order->hold_ended(), true);
    // The two writes may complete in either order; the test asks just that the release comes after
    // both.
    EXPECT_EQ(order->order().back(), "release") << testing::PrintToString(order->order());
}

TEST_F(mmap_fixture, without_threads_jobs_run_inside_the_call_and_handlers_are_still_posted)
{
    start(0, 0);
    bool written = false;
    disk->async_write(index(), {piece_index_t(1), 0, block}, bytes(1, 0), nullptr,
                      [&](storage_error const&) { written = true; });
    // The write has already run, but its handler waits in the io_context until poll(), so it is
    // not called from inside async_write().
    EXPECT_FALSE(written);
    std::ifstream in(folder / "t/a", std::ios::binary);
    in.seekg(0x8000);
    std::vector<char> on_disk(block);
    in.read(on_disk.data(), block);
    EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), bytes(1, 0)));
    ios.poll();
    EXPECT_TRUE(written);
}

TEST_F(mmap_fixture, a_v2_block_hash_kept_from_its_write_spares_one_read)
{
    start(0, 0, true);
    // With no threads, the write has run by the time this returns, and the hash of its block is
    // kept for the first round below.
    disk->async_write(index(), {piece_index_t(0), 0, block}, bytes(0, 0), nullptr, [](storage_error const&) {});
    auto const expected = hasher256(bytes(0, 0), block).final();
    auto const reads = cnt[counters::num_blocks_read];
    for (int round = 0; round < 2; ++round)
    {
        std::optional<sha256_hash> result;
        disk->async_hash2(index(), piece_index_t(0), 0, {},
                          [&](piece_index_t, sha256_hash const& h, storage_error const& e) {
                              EXPECT_FALSE(e) << e.ec.message();
                              result = h;
                          });
        ASSERT_TRUE(run_until([&] { return result.has_value(); }));
        EXPECT_EQ(*result, expected);
        // The first answer is the kept hash; the second reads the file.
        EXPECT_EQ(cnt[counters::num_blocks_read] - reads, round);
    }
}

TEST_F(mmap_fixture, a_v2_block_is_hashed_once_whether_its_write_or_the_piece_hash_comes_first)
{
    // Writes and hashes race on two threads each: the piece's hash takes a still-buffered block's
    // hash itself, or waits for the one its write makes.
    start(2, 2, true);
    int const pieces = files.num_pieces();
    for (int round = 0; round < 40; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        auto const hashed_before = cnt[counters::num_blocks_hashed];
        int blocks = 0;
        int written = 0;
        // Sized before the loop, so that the inner vectors stay in place while the hashing threads
        // fill them. They must outlive the jobs.
        std::vector<std::vector<sha256_hash>> hashes(static_cast<std::size_t>(pieces));
        int answered = 0;
        for (int p = 0; p < pieces; ++p)
        {
            piece_index_t const piece(p);
            int const size = files.piece_size_v2(piece);
            // Pieces 0 to 2 have two full blocks each and piece 3, with 7232 bytes, has one short
            // block, which makes 7 blocks a round.
            for (int offset = 0; offset < size; offset += block, ++blocks)
                disk->async_write(index(), {piece, offset, std::min(block, size - offset)}, bytes(p, offset), nullptr,
                                  [&](storage_error const& e) {
                                      EXPECT_FALSE(e) << e.ec.message();
                                      ++written;
                                  });
            auto& out = hashes[static_cast<std::size_t>(p)];
            out.resize(static_cast<std::size_t>(files.blocks_in_piece_v2(piece)));
            disk->async_hash(index(), piece, out, {}, [&](piece_index_t, sha1_hash const&, storage_error const& e) {
                EXPECT_FALSE(e) << e.ec.message();
                ++answered;
            });
            // Wakes the threads after each piece and not once at the end, so that jobs of earlier
            // pieces can run while later ones are issued.
            disk->submit_jobs();
        }
        ASSERT_TRUE(run_until([&] { return answered == pieces && written == blocks; }));
        for (int p = 0; p < pieces; ++p)
        {
            int const size = files.piece_size_v2(piece_index_t(p));
            for (int b = 0; b * block < size; ++b)
                EXPECT_EQ(hashes[static_cast<std::size_t>(p)][static_cast<std::size_t>(b)],
                          hasher256(bytes(p, b * block), std::min(block, size - b * block)).final())
                    << "piece " << p << " block " << b;
        }
        // Covers both ways of hashing: a block hashed by its write and again by the piece's job
        // would raise the difference above 7.
        EXPECT_EQ(cnt[counters::num_blocks_hashed] - hashed_before, blocks);
    }
}

TEST_F(mmap_fixture, a_v1_piece_of_40000_bytes_hashes_three_blocks)
{
    files = file_storage();
    files.set_piece_length(0x10000);
    files.add_file("t/b", 40000);
    files.set_num_pieces(1);
    // t/b is now the first file, so its bytes start at the beginning of data, and the expected
    // hash covers those same 40000 bytes.
    write_on_disk("t/b", 0, 40000);
    start(0, 0);
    auto const reads = cnt[counters::num_blocks_read];
    std::optional<sha1_hash> result;
    disk->async_hash(index(), piece_index_t(0), {}, disk_job_flags::v1_hash,
                     [&](piece_index_t, sha1_hash const& h, storage_error const& e) {
                         EXPECT_FALSE(e) << e.ec.message();
                         result = h;
                     });
    ASSERT_TRUE(run_until([&] { return result.has_value(); }));
    EXPECT_EQ(*result, hasher(data.data(), 40000).final());
    // 40000 = 16384 + 16384 + 7232, so there are two full blocks and a short one.
    EXPECT_EQ(cnt[counters::num_blocks_read] - reads, 3);
}

TEST_F(mmap_fixture, a_storage_writes_its_part_file_header_once_120_seconds_after_its_first_write)
{
    priorities = {default_priority, dont_download};
    start(1, 0);
    std::optional<disk_status_t> checked;
    disk->async_check_files(index(), nullptr, {}, [&](disk_status_t s, storage_error const&) { checked = s; });
    ASSERT_TRUE(run_until([&] { return checked.has_value(); }));
    bool written = false;
    // Piece 2 lies in t/b, which is unwanted: the block goes to the part file.
    disk->async_write(index(), {piece_index_t(2), 0, block}, bytes(2, 0), nullptr,
                      [&](storage_error const&) { written = true; });
    ASSERT_TRUE(run_until([&] { return written; }));
    auto const part = folder / part_file_name(sha1_hash());
    auto const header = [&] {
        std::ifstream in(part, std::ios::binary);
        // Zeroed, because a read that fails leaves it as it is. Four zeros would then also mean a
        // missing file, so the existence of the part file is asserted first.
        char first[4] = {};
        in.read(first, 4);
        return std::string(first, 4);
    };
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(header(), std::string(4, '\0'));

    // Housekeeping runs before the oldest thread's next job.
    auto const one_job = [&] {
        // The clear serves to give the thread a job; its handler shows that the thread has been
        // through its housekeeping.
        bool done = false;
        disk->async_clear_piece(index(), piece_index_t(0), [&](piece_index_t) { done = true; });
        ASSERT_TRUE(run_until([&] { return done; }));
    };
    // The clock stood at base during the write, so the two checks come 119 and 121 seconds after
    // it, one on each side of the limit.
    offset = seconds(119);
    one_job();
    EXPECT_EQ(header(), std::string(4, '\0'));
    offset = seconds(121);
    one_job();
    EXPECT_NE(header(), std::string(4, '\0'));
}

TEST_F(mmap_fixture, the_oldest_file_is_closed_every_close_file_interval)
{
    struct row
    {
        int interval;
        bool closed;
    };
    for (auto const r : {row{10, true}, row{0, false}})
    {
        SCOPED_TRACE(r.interval);
        settings.set_int(settings_pack::close_file_interval, r.interval);
        // Back to base for the new back end, or the second round would start at 11 s. The holders
        // go before the back end they came from, and disk is still null in the first round.
        offset = std::chrono::steady_clock::duration::zero();
        holders.clear();
        if (disk) disk->abort(true);
        disk.reset();
        write_on_disk("t/a", 0, 0x10000);
        start(1, 0);
        auto const one_job = [&] {
            bool done = false;
            disk->async_clear_piece(index(), piece_index_t(0), [&](piece_index_t) { done = true; });
            ASSERT_TRUE(run_until([&] { return done; }));
        };
        one_job();
        bool read = false;
        disk->async_read(index(), {piece_index_t(0), 0, 100}, [&](disk_buffer_holder, storage_error const& e) {
            EXPECT_FALSE(e) << e.ec.message();
            read = true;
        });
        ASSERT_TRUE(run_until([&] { return read; }));
        // The read has left t/a open; without this check, an empty status later could mean that it
        // was never open.
        EXPECT_EQ(disk->get_status(index()).size(), 1u);
        // 11 s is past the interval of 10, and the next job brings the housekeeping that closes
        // t/a.
        offset = seconds(11);
        one_job();
        EXPECT_EQ(disk->get_status(index()).empty(), r.closed);
    }
}

TEST_F(mmap_fixture, stopping_aborts_queued_volatile_hashes_only)
{
    start(1, 1);
    write_on_disk("t/a", 0, 0x10000);
    // A thread still starting takes what is queued as it starts; one counted as running holds
    // the job mutex until it waits, and a queued job wakes no one.
    ASSERT_TRUE(run_until([&] { return cnt[counters::num_running_threads] == 2; }));
    std::optional<storage_error> volatile_result;
    std::optional<storage_error> kept_result;
    // The two hashes differ in piece and in volatile_read, and the stop cancels just the one with
    // the flag. Neither has been submitted, so both are still queued when async_stop_torrent()
    // comes.
    disk->async_hash(index(), piece_index_t(0), {}, disk_job_flags::v1_hash | disk_job_flags::volatile_read,
                     [&](piece_index_t, sha1_hash const&, storage_error const& e) { volatile_result = e; });
    disk->async_hash(index(), piece_index_t(1), {}, disk_job_flags::v1_hash,
                     [&](piece_index_t, sha1_hash const&, storage_error const& e) { kept_result = e; });
    bool stopped = false;
    disk->async_stop_torrent(index(), [&] { stopped = true; });
    ASSERT_TRUE(run_until([&] { return volatile_result && kept_result && stopped; }));
    EXPECT_EQ(volatile_result->ec, boost::system::errc::operation_canceled);
    EXPECT_FALSE(*kept_result) << kept_result->ec.message();
}

TEST_F(mmap_fixture, after_abort_queued_hashes_fail_and_queued_writes_still_run)
{
    start(1, 1);
    std::optional<storage_error> write_result;
    std::optional<storage_error> hash_result;
    disk->async_write(index(), {piece_index_t(0), 0, block}, bytes(0, 0), nullptr,
                      [&](storage_error const& e) { write_result = e; });
    disk->async_hash(index(), piece_index_t(1), {}, disk_job_flags::v1_hash,
                     [&](piece_index_t, sha1_hash const&, storage_error const& e) { hash_result = e; });
    // The results are collected afterwards, as handlers posted by then still need the io_context
    // to run. The fixture's destructor calls abort() a second time, so the back end has to accept
    // that.
    disk->abort(true);
    ASSERT_TRUE(run_until([&] { return write_result && hash_result; }));
    EXPECT_FALSE(*write_result) << write_result->ec.message();
    EXPECT_EQ(hash_result->ec, boost::system::errc::operation_canceled);
    EXPECT_EQ(fs::file_size(folder / "t/a"), 0x10000u);

    // A write refused after the abort leaves nothing behind for reads to find.
    std::optional<storage_error> late_write;
    disk->async_write(index(), {piece_index_t(2), 0, block}, bytes(2, 0), nullptr,
                      [&](storage_error const& e) { late_write = e; });
    std::optional<storage_error> late_read;
    // Had the refused write left its block in the store buffer, this read would be answered from
    // it without an error.
    disk->async_read(index(), {piece_index_t(2), 0, block}, [&](disk_buffer_holder b, storage_error const& e) {
        EXPECT_FALSE(b);
        late_read = e;
    });
    ASSERT_TRUE(run_until([&] { return late_write && late_read; }));
    EXPECT_EQ(late_write->ec, boost::system::errc::operation_canceled);
    EXPECT_EQ(late_read->ec, boost::system::errc::operation_canceled);
}

TEST_F(mmap_fixture, freed_indexes_are_reused_last_freed_first)
{
    start(0, 0);
    for (int i = 0; i < 3; ++i) holders.push_back(add());
    // The indexes in use are 0 from start() and 1 to 3 from the loop. Freeing 1 and then 3 makes 3
    // the last freed, so the next two storages get 3 and then 1.
    holders[1].reset();
    holders[3].reset();
    auto const first = add();
    auto const second = add();
    EXPECT_EQ(first.index(), storage_index_t(3));
    EXPECT_EQ(second.index(), storage_index_t(1));
}

} // namespace
} // namespace quillon::aux
