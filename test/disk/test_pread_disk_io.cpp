// The positional back end writing a torrent as a session would: blocks written, then each piece
// hashed with the flags the write mode asks for, and the files read back from disk.
#include "block_size.hpp"
#include "completion_order.hpp"
#include "held_thread.hpp"
#include "held_transfers.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/pread_disk_io.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/settings_pack.hpp"
#include "support/run_until.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillon {
namespace {

using test::block;
constexpr int written_piece_length = 2 * block;
constexpr int written_num_pieces = 6;

// Files "t/a" and "t/b", by default straddling a piece boundary; the data is a fixed pseudo-random
// pattern.
struct written_torrent
{
    explicit written_torrent(int boundary_offset = 1000)
    {
        files.set_piece_length(written_piece_length);
        files.add_file("t/a", 2 * written_piece_length + boundary_offset);
        files.add_file("t/b", 4 * written_piece_length - boundary_offset);
        files.set_num_pieces(written_num_pieces);
        data.resize(std::size_t(written_num_pieces) * written_piece_length);
        std::uint32_t x = 7;
        for (auto& c : data) c = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
    }

    // Runs the network thread's loop until `done` holds, for at most 20 seconds.
    template <typename Pred>
    bool run_until(disk_interface& disk, Pred done)
    {
        return test::run_disk_until(ios, disk, done);
    }

    std::string on_disk() const { return test::read_file(folder / "t/a") + test::read_file(folder / "t/b"); }

    test::temp_folder folder;
    file_storage files;
    renamed_files renamed;
    std::vector<download_priority_t> priorities;
    std::vector<char> data;
    boost::asio::io_context ios;
};

// Every piece is on disk once its hash came back, without a flush of the cache, whatever the write
// mode and however many threads write and hash.
TEST(pread_disk_io, every_hashed_piece_reaches_its_files)
{
    struct mode
    {
        int write_mode;
        disk_job_flags_t hash_flags;
    };
    mode const modes[] = {
        {settings_pack::write_through, disk_job_flags::flush_piece},
        {settings_pack::disable_os_cache, disk_job_flags::flush_piece | disk_job_flags::volatile_read},
    };
    for (auto const& m : modes)
        for (int const threads : {0, 1, 4})
        {
            SCOPED_TRACE(testing::Message() << "write mode " << m.write_mode << ", threads " << threads);
            written_torrent t;
            settings_pack settings;
            settings.set_int(settings_pack::disk_io_write_mode, m.write_mode);
            settings.set_int(settings_pack::aio_threads, threads);
            settings.set_int(settings_pack::hashing_threads, threads);
            aux::counters cnt;
            auto disk = default_disk_io_constructor(t.ios, settings, cnt);
            auto holder = disk->new_torrent(
                {t.files, t.renamed, t.folder.path(), {}, storage_mode_sparse, t.priorities}, nullptr);

            int written = 0;
            int hashed = 0;
            for (int p = 0; p < written_num_pieces; ++p)
            {
                for (int b = 0; b < written_piece_length / block; ++b)
                {
                    int const start = p * written_piece_length + b * block;
                    disk->async_write(holder.index(), {piece_index_t(p), b * block, block}, t.data.data() + start,
                                      nullptr, [&](storage_error const& e) {
                                          EXPECT_FALSE(e) << e.ec.message();
                                          ++written;
                                      });
                }
                sha1_hash const expected =
                    hasher(t.data.data() + p * written_piece_length, written_piece_length).final();
                disk->async_hash(holder.index(), piece_index_t(p), {}, m.hash_flags | disk_job_flags::v1_hash,
                                 [&, expected](piece_index_t, sha1_hash const& h, storage_error const& e) {
                                     EXPECT_FALSE(e) << e.ec.message();
                                     EXPECT_EQ(h, expected);
                                     ++hashed;
                                 });
            }
            ASSERT_TRUE(
                t.run_until(*disk, [&] { return hashed == written_num_pieces && written == written_num_pieces * 2; }));
            EXPECT_TRUE(t.on_disk() == std::string(t.data.begin(), t.data.end()));
            holder.reset();
            disk->abort(true);
            t.ios.restart();
            t.ios.poll();
        }
}

// A v2 storage's blocks are hashed as they arrive; the hash job that then only collects those block
// hashes still leaves the piece to be written, whatever the write mode and however many threads.
TEST(pread_disk_io, every_piece_hashed_from_its_block_hashes_reaches_its_files)
{
    constexpr int blocks_per_piece = written_piece_length / block;
    struct mode
    {
        int write_mode;
        disk_job_flags_t hash_flags;
    };
    mode const modes[] = {
        {settings_pack::enable_os_cache, {}},
        {settings_pack::write_through, disk_job_flags::flush_piece},
    };
    for (auto const& m : modes)
        for (int const threads : {0, 1, 4})
        {
            SCOPED_TRACE(testing::Message() << "write mode " << m.write_mode << ", threads " << threads);
            // v2 files start at piece boundaries.
            written_torrent t(0);
            settings_pack settings;
            settings.set_int(settings_pack::disk_io_write_mode, m.write_mode);
            settings.set_int(settings_pack::aio_threads, threads);
            settings.set_int(settings_pack::hashing_threads, threads);
            aux::counters cnt;
            auto disk = default_disk_io_constructor(t.ios, settings, cnt);
            auto holder = disk->new_torrent(
                {t.files, t.renamed, t.folder.path(), {}, storage_mode_sparse, t.priorities, sha1_hash(), false, true},
                nullptr);

            std::vector<std::vector<sha256_hash>> block_hashes(written_num_pieces,
                                                               std::vector<sha256_hash>(blocks_per_piece));
            int written = 0;
            int hashed = 0;
            for (int p = 0; p < written_num_pieces; ++p)
            {
                for (int b = 0; b < blocks_per_piece; ++b)
                {
                    int const start = p * written_piece_length + b * block;
                    disk->async_write(holder.index(), {piece_index_t(p), b * block, block}, t.data.data() + start,
                                      nullptr, [&](storage_error const& e) {
                                          EXPECT_FALSE(e) << e.ec.message();
                                          ++written;
                                      });
                }
                disk->async_hash(holder.index(), piece_index_t(p), block_hashes[std::size_t(p)], m.hash_flags,
                                 [&](piece_index_t, sha1_hash const&, storage_error const& e) {
                                     EXPECT_FALSE(e) << e.ec.message();
                                     ++hashed;
                                 });
            }
            ASSERT_TRUE(t.run_until(*disk, [&] {
                return hashed == written_num_pieces && written == written_num_pieces * blocks_per_piece;
            }));
            for (int p = 0; p < written_num_pieces; ++p)
                for (int b = 0; b < blocks_per_piece; ++b)
                    EXPECT_EQ(block_hashes[std::size_t(p)][std::size_t(b)],
                              hasher256(t.data.data() + p * written_piece_length + b * block, block).final())
                        << p << " " << b;
            EXPECT_TRUE(t.on_disk() == std::string(t.data.begin(), t.data.end()));
            holder.reset();
            disk->abort(true);
            t.ios.restart();
            t.ios.poll();
        }
}

// With hashing threads, written blocks are hashed as they arrive, before the caller submits
// anything: a v1 piece's blocks in order for its running hash, a v2 storage's blocks one by one.
TEST(pread_disk_io, hashing_threads_hash_written_blocks_before_any_submission)
{
    for (bool const v2 : {false, true})
    {
        SCOPED_TRACE(v2 ? "v2" : "v1");
        // v2 files start at piece boundaries.
        written_torrent t(v2 ? 0 : 1000);
        settings_pack settings;
        settings.set_int(settings_pack::aio_threads, 1);
        settings.set_int(settings_pack::hashing_threads, 1);
        aux::counters cnt;
        auto disk = default_disk_io_constructor(t.ios, settings, cnt);
        auto holder = disk->new_torrent(
            {t.files, t.renamed, t.folder.path(), {}, storage_mode_sparse, t.priorities, sha1_hash(), !v2, v2},
            nullptr);

        // The writes are dropped with the storage at the end: only their hashing is looked at.
        int const blocks = written_num_pieces * written_piece_length / block;
        for (int b = 0; b < blocks; ++b)
            disk->async_write(
                holder.index(),
                {piece_index_t(b * block / written_piece_length), b * block % written_piece_length, block},
                t.data.data() + b * block, nullptr, [](storage_error const&) {});
        EXPECT_TRUE(test::run_until(t.ios, [&] { return cnt[aux::counters::num_blocks_hashed] == blocks; }))
            << cnt[aux::counters::num_blocks_hashed] << " of " << blocks << " blocks hashed";
        holder.reset();
        disk->abort(true);
        t.ios.restart();
        t.ios.poll();
    }
}

// A piece hashed from its files, as a seeder in seed mode hashes it before serving it, serves the
// reads that follow from memory, until a write to the piece or an operation on the files.
TEST(pread_disk_io, reads_after_a_hash_from_the_files_are_served_from_the_hashed_piece)
{
    written_torrent t;
    std::filesystem::create_directories(t.folder / "t");
    test::write_file(t.folder / "t/a", std::string_view(t.data.data(), t.files.file_size(file_index_t(0))));
    test::write_file(t.folder / "t/b", std::string_view(t.data.data() + t.files.file_size(file_index_t(0)),
                                                        t.files.file_size(file_index_t(1))));
    settings_pack settings;
    settings.set_int(settings_pack::aio_threads, 1);
    settings.set_int(settings_pack::hashing_threads, 1);
    aux::counters cnt;
    auto disk = default_disk_io_constructor(t.ios, settings, cnt);
    auto holder =
        disk->new_torrent({t.files, t.renamed, t.folder.path(), {}, storage_mode_sparse, t.priorities}, nullptr);

    auto const hash = [&](int piece) {
        bool done = false;
        disk->async_hash(holder.index(), piece_index_t(piece), {}, disk_job_flags::v1_hash,
                         [&](piece_index_t, sha1_hash const& h, storage_error const& e) {
                             EXPECT_FALSE(e) << e.ec.message();
                             EXPECT_EQ(
                                 h, hasher(t.data.data() + piece * written_piece_length, written_piece_length).final());
                             done = true;
                         });
        ASSERT_TRUE(t.run_until(*disk, [&] { return done; }));
    };
    // Reads the range and checks it against `expected`; returns the disk reads it took.
    auto const read = [&](int piece, int offset, int length, char const* expected) {
        auto const before = cnt[aux::counters::num_read_ops];
        bool done = false;
        disk->async_read(holder.index(), {piece_index_t(piece), offset, length},
                         [&](disk_buffer_holder b, storage_error const& e) {
                             EXPECT_FALSE(e) << e.ec.message();
                             EXPECT_EQ(std::memcmp(b.data(), expected, std::size_t(length)), 0);
                             done = true;
                         });
        EXPECT_TRUE(t.run_until(*disk, [&] { return done; }));
        return cnt[aux::counters::num_read_ops] - before;
    };
    auto const at = [&](int piece, int offset) { return t.data.data() + piece * written_piece_length + offset; };

    hash(1);
    // Both blocks, and a read across them, straddling the files' boundary too.
    EXPECT_EQ(read(1, 0, block, at(1, 0)), 0);
    EXPECT_EQ(read(1, block, block, at(1, block)), 0);
    EXPECT_EQ(read(1, block - 100, 200, at(1, block - 100)), 0);
    // Another piece was not hashed: it comes from the files.
    EXPECT_EQ(read(2, 0, block, at(2, 0)), 1);

    // A block written over the hashed piece: the piece's other block is read from the file again.
    std::vector<char> const other(block, 'w');
    bool written = false;
    disk->async_write(holder.index(), {piece_index_t(1), 0, block}, other.data(), nullptr, [&](storage_error const& e) {
        EXPECT_FALSE(e) << e.ec.message();
        written = true;
    });
    EXPECT_EQ(read(1, 0, block, other.data()), 0);
    EXPECT_EQ(read(1, block, block, at(1, block)), 1);

    // Files released (or moved, renamed, deleted): the piece is read from them again.
    hash(3);
    EXPECT_EQ(read(3, 0, block, at(3, 0)), 0);
    bool released = false;
    disk->async_release_files(holder.index(), [&] { released = true; });
    ASSERT_TRUE(t.run_until(*disk, [&] { return released; }));
    EXPECT_EQ(read(3, 0, block, at(3, 0)), 1);
    // The cache wrote the lone block before the files were let go.
    EXPECT_TRUE(written);

    holder.reset();
    disk->abort(true);
    t.ios.restart();
    t.ios.poll();
}

// A write and a read of the same block that wait behind a whole-storage job: once it is done, the
// read sees the write, not what the file held before.
TEST(pread_disk_io, a_read_held_by_a_fence_sees_the_write_held_before_it)
{
    written_torrent t;
    // The file holds other bytes there already. They are put there directly: a block the cache
    // still kept from an earlier write would make the later one an end-game duplicate.
    std::filesystem::create_directories(t.folder / "t");
    test::write_file(t.folder / "t/a", std::string(std::size_t(block), 'x'));
    settings_pack settings;
    settings.set_int(settings_pack::aio_threads, 2);
    aux::counters cnt;
    auto disk = default_disk_io_constructor(t.ios, settings, cnt);
    auto holder =
        disk->new_torrent({t.files, t.renamed, t.folder.path(), {}, storage_mode_sparse, t.priorities}, nullptr);
    peer_request const first{piece_index_t(0), 0, block};
    int written = 0;
    auto const count_write = [&](storage_error const& e) {
        EXPECT_FALSE(e) << e.ec.message();
        ++written;
    };

    // The fence waits for a write the file layer holds; the second write and the read wait for it.
    test::held_transfers held(aux::file_fault_injector::transfer::write, block);
    disk->async_write(holder.index(), {piece_index_t(1), 0, block}, t.data.data() + written_piece_length, nullptr,
                      count_write);
    bool prioritized = false;
    disk->async_set_file_priority(holder.index(), {default_priority, default_priority},
                                  [&](storage_error const& e, std::vector<download_priority_t>) {
                                      EXPECT_FALSE(e) << e.ec.message();
                                      prioritized = true;
                                  });
    disk->async_write(holder.index(), first, t.data.data(), nullptr, count_write);
    std::vector<char> read;
    disk->async_read(holder.index(), first, [&](disk_buffer_holder buf, storage_error const& e) {
        EXPECT_FALSE(e) << e.ec.message();
        read.assign(buf.data(), buf.data() + block);
    });
    ASSERT_TRUE(t.run_until(*disk, [&] { return held.held() > 0; }));
    held.release();
    ASSERT_TRUE(t.run_until(*disk, [&] { return prioritized && !read.empty(); }));
    EXPECT_TRUE(read == std::vector<char>(t.data.begin(), t.data.begin() + block));
    bool stopped = false;
    disk->async_stop_torrent(holder.index(), [&] { stopped = true; });
    ASSERT_TRUE(t.run_until(*disk, [&] { return stopped && written == 2; }));
    EXPECT_EQ(t.on_disk().substr(0, std::size_t(block)), std::string(t.data.data(), std::size_t(block)));
    holder.reset();
    disk->abort(true);
    t.ios.restart();
    t.ios.poll();
}

// A write a whole-storage job held back is in the cache before anything else passes the fence: a
// hash or a read issued the moment the fence released the write, on another disk thread while the
// completing one waits, finds the written block in memory instead of the file it has not reached.
TEST(pread_disk_io, a_write_released_by_a_fence_is_cached_before_the_fence_lets_anything_through)
{
    // The piece's first block is in its file already; the second is written behind the fence, and
    // the file ends before it.
    peer_request const held_block{piece_index_t(0), block, block};
    struct row
    {
        char const* name;
        // Issues the request on the network thread; `done` gets what failed, empty when it was right.
        std::function<void(disk_interface&, storage_index_t, std::vector<char> const&,
                           std::function<void(std::string)> done)>
            issue;
    };
    row const rows[] = {
        {"hash of the piece",
         [](disk_interface& disk, storage_index_t storage, std::vector<char> const& data, auto done) {
             sha1_hash const expected = hasher(data.data(), written_piece_length).final();
             disk.async_hash(storage, piece_index_t(0), {}, disk_job_flags::v1_hash,
                             [done, expected](piece_index_t, sha1_hash const& h, storage_error const& e) {
                                 done(e ? e.ec.message() : h == expected ? "" : "wrong hash");
                             });
         }},
        {"read of the block",
         [held_block](disk_interface& disk, storage_index_t storage, std::vector<char> const& data, auto done) {
             disk.async_read(storage, held_block,
                             [done, expected = data.data() + block](disk_buffer_holder b, storage_error const& e) {
                                 done(e                                                          ? e.ec.message()
                                      : std::memcmp(b.data(), expected, std::size_t(block)) == 0 ? ""
                                                                                                 : "wrong bytes");
                             });
         }},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        written_torrent t;
        std::filesystem::create_directories(t.folder / "t");
        test::write_file(t.folder / "t/a", std::string_view(t.data.data(), block));
        settings_pack settings;
        // One general thread completes the fence job and waits in the hook; another runs what the
        // hook issues.
        settings.set_int(settings_pack::aio_threads, 2);
        settings.set_int(settings_pack::hashing_threads, 0);
        aux::counters cnt;
        aux::pread_disk_io disk(t.ios, settings, cnt);

        std::mutex mutex;
        std::condition_variable issuing;
        bool issue_started = false;
        std::optional<std::string> failure;
        bool issued = false;
        disk.set_completion_hook([&](aux::completion_step step, int released) {
            // Only the file-priority job telling its fence releases the held write. Held right
            // there, before anything else is done with the write: the request passes the fence and
            // runs on the other thread meanwhile. Its answer waits for the completion lock this
            // thread holds, so the hold ends a while after the request was issued.
            if (step != aux::completion_step::fence_told || released == 0
                || cnt[aux::counters::num_fenced_file_priority] != 0 || issued)
                return;
            issued = true;
            boost::asio::post(t.ios, [&] {
                {
                    std::lock_guard lock(mutex);
                    issue_started = true;
                }
                issuing.notify_all();
                r.issue(disk, storage_index_t(0), t.data, [&](std::string what) {
                    std::lock_guard lock(mutex);
                    failure = std::move(what);
                });
                disk.submit_jobs();
            });
            std::unique_lock lock(mutex);
            if (issuing.wait_for(lock, std::chrono::seconds(10), [&] { return issue_started; }))
            {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        });
        auto holder =
            disk.new_torrent({t.files, t.renamed, t.folder.path(), {}, storage_mode_sparse, t.priorities}, nullptr);

        // The file-priority job waits for a write the file layer holds; the block's write waits for it.
        test::held_transfers held(aux::file_fault_injector::transfer::write, 2 * written_piece_length);
        int written = 0;
        auto const count_write = [&](storage_error const& e) {
            EXPECT_FALSE(e) << e.ec.message();
            ++written;
        };
        disk.async_write(holder.index(), {piece_index_t(2), 0, block}, t.data.data() + 2 * written_piece_length,
                         nullptr, count_write);
        bool prioritized = false;
        disk.async_set_file_priority(holder.index(), {default_priority, default_priority},
                                     [&](storage_error const& e, std::vector<download_priority_t>) {
                                         EXPECT_FALSE(e) << e.ec.message();
                                         prioritized = true;
                                     });
        disk.async_write(holder.index(), held_block, t.data.data() + block, nullptr, count_write);
        ASSERT_TRUE(t.run_until(disk, [&] { return held.held() > 0; }));
        held.release();
        ASSERT_TRUE(t.run_until(disk, [&] {
            std::lock_guard lock(mutex);
            return prioritized && failure.has_value();
        }));
        EXPECT_EQ(*failure, "");
        bool stopped = false;
        disk.async_stop_torrent(holder.index(), [&] { stopped = true; });
        ASSERT_TRUE(t.run_until(disk, [&] { return stopped && written == 2; }));
        holder.reset();
        disk.abort(true);
        t.ios.restart();
        t.ios.poll();
    }
}

// Two reads from disk finish on two threads, and the second to finish releases a whole-storage job.
// The thread that finished first is held between telling the fence and handing its read on until a
// while after the other read finished; its read's handler still reaches the network thread before
// the released job's.
TEST(pread_disk_io, a_fence_job_completes_after_jobs_it_waited_for_that_finished_on_other_threads)
{
    written_torrent t;
    std::filesystem::create_directories(t.folder / "t");
    test::write_file(t.folder / "t/a", std::string_view(t.data.data(), written_piece_length));
    settings_pack settings;
    settings.set_int(settings_pack::aio_threads, 2);
    settings.set_int(settings_pack::hashing_threads, 0);
    aux::counters cnt;
    aux::pread_disk_io disk(t.ios, settings, cnt);
    auto const order = std::make_shared<test::completion_order>();
    disk.set_completion_hook(test::completion_order::hook(order));
    auto holder =
        disk.new_torrent({t.files, t.renamed, t.folder.path(), {}, storage_mode_sparse, t.priorities}, nullptr);

    for (int const b : {0, 1})
        disk.async_read(holder.index(), {piece_index_t(0), b * block, block},
                        [order, name = "read " + std::to_string(b),
                         expected = t.data.data() + b * block](disk_buffer_holder buf, storage_error const& e) {
                            EXPECT_FALSE(e) << e.ec.message();
                            EXPECT_TRUE(e || std::memcmp(buf.data(), expected, std::size_t(block)) == 0);
                            order->reached(name);
                        });
    disk.async_release_files(holder.index(), [order] { order->reached("release"); });
    ASSERT_TRUE(t.run_until(disk, [&] { return order->order().size() == 3 && order->hold_ended(); }));
    EXPECT_EQ(order->hold_ended(), true);
    EXPECT_EQ(order->order().back(), "release") << testing::PrintToString(order->order());
    holder.reset();
    disk.abort(true);
    t.ios.restart();
    t.ios.poll();
}

// The thread that freed what a storage kept alive for its torrent, once it went.
class freed_on
{
public:
    // Stands for the torrent: when it goes, it notes the thread.
    static std::shared_ptr<void> torrent(std::shared_ptr<freed_on> const& record)
    {
        return std::shared_ptr<int>(new int(0), [record](int* p) {
            delete p;
            std::lock_guard lock(record->m_mutex);
            record->m_thread = std::this_thread::get_id();
        });
    }

    std::optional<std::thread::id> thread() const
    {
        std::lock_guard lock(m_mutex);
        return m_thread;
    }

private:
    mutable std::mutex m_mutex;
    std::optional<std::thread::id> m_thread;
};

// A disk thread holds a storage of its own while it works on it, and the torrent lets the storage
// go meanwhile: it is stopped, removed and released, as a torrent's abort does, while the thread is
// held right there. The thread's hold is the last one, and the torrent it kept alive is still freed
// on the network thread.
TEST(pread_disk_io, a_torrent_whose_storage_a_disk_thread_holds_last_is_freed_on_the_network_thread)
{
    struct row
    {
        char const* name;
        bool v2;
        int aio_threads;
        int hashing_threads;
        // Sets the hook that holds the thread.
        std::function<void(aux::pread_disk_io&, std::shared_ptr<test::held_thread> const&)> hold;
    };
    row const rows[] = {
        // The stop's fence defers a flush of the cached write; the flushing thread holds the
        // storage past the flush, and the stop it let through runs on the other general thread.
        {"a deferred flush's copy", false, 2, 0,
         [](aux::pread_disk_io& disk, std::shared_ptr<test::held_thread> const& held) {
             disk.set_deferred_flush_hook([held](storage_index_t) { held->hold(); });
         }},
        // The v2 block's hash request holds the storage on the hashing thread, while the stop
        // writes the block and the storage is removed.
        {"a block-hash request's storage", true, 1, 1,
         [](aux::pread_disk_io& disk, std::shared_ptr<test::held_thread> const& held) {
             disk.set_cache_step_hook([held](aux::cache_step step, storage_index_t, piece_index_t) {
                 if (step == aux::cache_step::block_hashing) held->hold();
             });
         }},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        written_torrent t(0);
        settings_pack settings;
        settings.set_int(settings_pack::aio_threads, r.aio_threads);
        settings.set_int(settings_pack::hashing_threads, r.hashing_threads);
        aux::counters cnt;
        aux::pread_disk_io disk(t.ios, settings, cnt);
        auto const held = std::make_shared<test::held_thread>();
        r.hold(disk, held);
        auto const freed = std::make_shared<freed_on>();
        auto torrent = freed_on::torrent(freed);
        auto holder = disk.new_torrent(
            {t.files, t.renamed, t.folder.path(), {}, storage_mode_sparse, t.priorities, {}, !r.v2, r.v2}, torrent);

        bool written = false;
        disk.async_write(holder.index(), {piece_index_t(0), 0, block}, t.data.data(), nullptr,
                         [&](storage_error const& e) {
                             EXPECT_FALSE(e) << e.ec.message();
                             written = true;
                         });
        bool stopped = false;
        disk.async_stop_torrent(holder.index(), [&] { stopped = true; });
        ASSERT_TRUE(t.run_until(disk, [&] { return written && stopped && held->held(); }));
        holder.reset();
        torrent.reset();
        EXPECT_FALSE(freed->thread()) << "the held thread's hold is not the last";
        held->release();
        ASSERT_TRUE(t.run_until(disk, [&] { return freed->thread().has_value(); }));
        EXPECT_EQ(*freed->thread(), std::this_thread::get_id()) << "freed on a disk thread";
        EXPECT_EQ(held->hold_ended(), true);
        disk.abort(true);
        t.ios.restart();
        t.ios.poll();
    }
}

} // namespace
} // namespace quillon
