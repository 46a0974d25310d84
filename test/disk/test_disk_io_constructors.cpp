// What every disk back end must do, run over the factories: each operation, its result, its error
// and that its handler is posted to the network thread. The threaded back ends run it in three
// thread configurations; where back ends differ by design, the difference is a field of the row.
#include "block_size.hpp"
#include "disk_io_torrent.hpp"
#include "failing_transfer.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/settings_pack.hpp"
#include "support/run_until.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

namespace quillon {
namespace {

namespace fs = std::filesystem;
using aux::counters;

using test::block;
// 32768 bytes, two blocks to a piece, so that one piece can be half in the cache and half on disk.
// The file layout below depends on it: 40000 + 25536 = 65536 = 2 * 32768, which puts the first
// byte of t/b at the start of piece 2.
constexpr int piece_length = 0x8000;

// One row of the test table. The constructor of the fixture turns it into settings and a disk
// object, and the tests branch on the two flags where the expected results differ.
struct backend_config
{
    // Becomes the last part of the test's name through config_name, so it must be unique within
    // its instantiation and hold only letters, digits and underscores.
    char const* name;
    std::function<std::unique_ptr<disk_interface>(boost::asio::io_context&, settings_interface const&, counters&)>
        factory;
    int aio_threads;
    int hashing_threads;
    // The work is done inside the call (the handler is still posted), and abort stops nothing.
    bool synchronous = false;
    // Written blocks wait in a cache that answers piece hashes without reading the files.
    bool hashes_from_cache = false;
};

// GoogleTest prints the parameter of a failing test with this operator; without it the row would
// be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, backend_config const& c) { return os << c.name; }

// t/a (40000), a pad file up to 65536, t/b (50000): four pieces, the last 17232 bytes.
struct disk_fixture : ::testing::TestWithParam<backend_config>, test::disk_io_torrent
{
    // The order matters: the layout is complete before params() hands it to new_torrent, and the
    // thread counts are in the settings before the factory is given them. The total is 40000 +
    // 25536 + 50000 = 115536 bytes, so three full pieces take 98304 and the fourth gets the
    // remaining 17232.
    disk_fixture()
    {
        files.set_piece_length(piece_length);
        files.add_file("t/a", 40000);
        files.add_file("t/.pad/25536", 25536, file_storage::flag_pad_file);
        files.add_file("t/b", 50000);
        files.set_num_pieces(4);
        settings.set_int(settings_pack::aio_threads, GetParam().aio_threads);
        settings.set_int(settings_pack::hashing_threads, GetParam().hashing_threads);
        disk = GetParam().factory(ios, settings, cnt);
        fill_data(13, 5, 251);
        // The pad file's bytes are zeros.
        std::fill(data.begin() + 40000, data.begin() + 65536, char(0));
        holder = disk->new_torrent(params(), nullptr);
    }
    // The torrent is released while the disk object still exists, then the disk is aborted. The
    // context may have stopped for lack of work, and poll() would return at once without the
    // restart(). Handlers still queued run in that poll, after the locals of the test body are
    // gone, so a handler that may come this late can touch only fixture members.
    ~disk_fixture() override
    {
        holder.reset();
        disk->abort(true);
        ios.restart();
        ios.poll();
    }

    // The hash is the 20 characters themselves, the size of a SHA-1 digest. It is the same on each
    // call, so a test can remove the torrent and add the same one again.
    storage_params params() const { return disk_io_torrent::params(folder.path(), sha1_hash("abcdefghij0123456789")); }

    // Runs the network thread until pred holds; at most ten seconds.
    bool run_until(std::function<bool()> const& pred) { return test::run_disk_until(ios, *disk, pred); }

    // The expected contents, as a view into the flat image of the torrent. bytes(2, 8192, n)
    // starts at 2 * 32768 + 8192 = 73728, which is byte 8192 of t/b. Nothing is checked here: the
    // caller keeps the range inside the data.
    std::span<char const> bytes(int piece, int offset, int length) const
    {
        return {data.data() + piece * piece_length + offset, static_cast<std::size_t>(length)};
    }

    int piece_size(int piece) const { return files.piece_size(piece_index_t(piece)); }

    // Writes piece p block by block, counting the handlers run in `written`.
    void write_piece(int p, disk_job_flags_t flags = {})
    {
        for (int off = 0; off < piece_size(p); off += block)
        {
            // The last block may be short. For piece 3 the offsets are 0 and 16384, and the second
            // length is min(16384, 17232 - 16384) = 848.
            int const len = std::min(block, piece_size(p) - off);
            // Only queues the write. The handler runs when the context is run, so a caller that
            // needs the result waits on `written` or calls stop().
            disk->async_write(
                holder.index(), {piece_index_t(p), off, len}, bytes(p, off, len).data(), nullptr,
                [this](storage_error const& e) {
                    EXPECT_FALSE(e) << e.ec.message();
                    ++written;
                },
                flags);
        }
    }

    // Rounds up, so a short last block counts: piece 3 gives (17232 + 16383) / 16384 = 2.
    // write_piece makes this many calls, and so this many handlers are due.
    int blocks_in(int p) const { return (piece_size(p) + block - 1) / block; }

    // Queues one read and runs the network thread until it is answered. It is for reads that
    // should succeed, since an error fails the test here; tests that expect an error call
    // async_read themselves. The result is empty only if the handler did not come in time.
    std::optional<std::vector<char>> read(int p, int off, int len)
    {
        std::optional<std::vector<char>> out;
        storage_error err;
        disk->async_read(holder.index(), {piece_index_t(p), off, len},
                         [&](disk_buffer_holder b, storage_error const& e) {
                             err = e;
                             // Copies the bytes out while the handler still holds the buffer. An
                             // empty buffer gives an empty vector, not an empty optional, so a
                             // failed read still ends the wait below.
                             out.emplace(b.data(), b.data() + (b ? len : 0));
                         });
        // An EXPECT and not an ASSERT, because ASSERT needs a function returning void. Callers
        // therefore test the optional before they use it.
        EXPECT_TRUE(run_until([&] { return out.has_value(); }));
        EXPECT_FALSE(err) << err.ec.message();
        return out;
    }

    // Asks for a piece hash and waits for it. An error is not reported as a test failure here: the
    // caller passes `error` to look at it, or compares the hash with the expected one.
    std::optional<sha1_hash> hash(int p, storage_error* error = nullptr,
                                  disk_job_flags_t flags = disk_job_flags::v1_hash)
    {
        std::optional<sha1_hash> result;
        disk->async_hash(holder.index(), piece_index_t(p), {}, flags,
                         [&](piece_index_t piece, sha1_hash const& h, storage_error const& e) {
                             EXPECT_EQ(piece, piece_index_t(p));
                             if (error != nullptr) *error = e;
                             // Set on failure as well, since this is what ends the wait. After an
                             // error the hash means nothing and only `error` counts.
                             result = h;
                         });
        EXPECT_TRUE(run_until([&] { return result.has_value(); }));
        return result;
    }

    // The tests use this as a flush: once the handler has run they expect the written blocks in
    // the files. A failed ASSERT leaves only this helper, not the test that called it.
    void stop()
    {
        bool stopped = false;
        disk->async_stop_torrent(holder.index(), [&] { stopped = true; });
        ASSERT_TRUE(run_until([&] { return stopped; }));
    }

    std::unique_ptr<disk_interface> disk;
    // Declared after `disk`, so it would also be destroyed before it; the destructor makes the
    // same order explicit because the abort has to come in between.
    storage_holder holder;
    // Write handlers may run as late as the fixture's abort.
    int written = 0;
};

TEST_P(disk_fixture, written_blocks_read_back_before_and_after_the_flush_and_hash_without_reading_back)
{
    // Eight blocks are queued, and the network thread has not run yet, so no write handler has
    // been called when the first read is made.
    for (int p = 0; p < 4; ++p) write_piece(p);
    // Before anything reached the disk, the cache answers.
    auto const early = read(1, 100, 1000);
    ASSERT_TRUE(early);
    EXPECT_TRUE(std::equal(early->begin(), early->end(), bytes(1, 100, 1000).begin()));

    for (int p = 0; p < 4; ++p)
    {
        auto const h = hash(p);
        ASSERT_TRUE(h);
        // Piece 1 is the case to watch: it holds the last 7232 bytes of t/a followed by the 25536
        // bytes of the pad file, so its hash is right only if the pad counts as zeros.
        EXPECT_EQ(*h, hasher(bytes(p, 0, piece_size(p))).final()) << p;
    }
    int const total_blocks = blocks_in(0) + blocks_in(1) + blocks_in(2) + blocks_in(3);
    ASSERT_TRUE(run_until([&] { return written == total_blocks; }));
    if (GetParam().hashes_from_cache)
    {
        // The pieces were hashed after all their blocks had been handed over, so a back end with
        // such a cache has no reason to read one back from the files.
        EXPECT_EQ(cnt[counters::num_read_back], 0);
    }

    stop();
    auto const a = on_disk("t/a");
    auto const b = on_disk("t/b");
    // Exact sizes: the pad range that follows t/a in the torrent must not spill into the file, and
    // the folder check further down shows that it gets no file of its own.
    ASSERT_EQ(a.size(), 40000u);
    ASSERT_EQ(b.size(), 50000u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), data.begin()));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + 65536));
    EXPECT_FALSE(fs::exists(folder / "t/.pad"));

    // From disk now, across the piece's two blocks.
    auto const late = read(2, 8192, block);
    ASSERT_TRUE(late);
    EXPECT_TRUE(std::equal(late->begin(), late->end(), bytes(2, 8192, block).begin()));
    auto const again = hash(2);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, hasher(bytes(2, 0, piece_length)).final());
}

TEST_P(disk_fixture, a_read_across_two_blocks_takes_the_cached_half_from_memory)
{
    // Only block 1 of piece 0 is written and stays cached; block 0 is on disk.
    fs::create_directories(folder / "t");
    {
        // The inner scope closes the stream, which flushes it, before the disk object can look at
        // the file.
        std::ofstream out(folder / "t/a", std::ios::binary);
        out.write(data.data(), 40000);
    }
    disk->async_write(holder.index(), {piece_index_t(0), block, block}, bytes(0, block, block).data(), nullptr,
                      [&](storage_error const&) { ++written; });
    // Bytes 8192 to 24576 of the piece: the last 8192 of block 0 and the first 8192 of block 1.
    // The answer has to be put together from two sources.
    auto const r = read(0, 8192, block);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::equal(r->begin(), r->end(), bytes(0, 8192, block).begin()));
}

TEST_P(disk_fixture, check_files_asks_for_a_full_check_only_when_files_exist)
{
    auto check = [&](add_torrent_params const* rd) {
        std::optional<disk_status_t> status;
        disk->async_check_files(holder.index(), rd, {}, [&](disk_status_t s, storage_error const& e) {
            EXPECT_FALSE(e) << e.ec.message();
            status = s;
        });
        EXPECT_TRUE(run_until([&] { return status.has_value(); }));
        // If no answer came, this gives a status that none of the expectations below accepts, so
        // the test fails without reading an empty optional.
        return status.value_or(disk_status::fatal_disk_error);
    };
    // Nothing has been written yet, so there is nothing to check and no flag is set.
    EXPECT_EQ(check(nullptr), disk_status_t{});
    fs::create_directories(folder / "t");
    test::write_file(folder / "t/b", "x");
    // A check sees files as they were when the storage's files were last released.
    bool released = false;
    disk->async_release_files(holder.index(), [&] { released = true; });
    ASSERT_TRUE(run_until([&] { return released; }));
    EXPECT_EQ(check(nullptr), disk_status::need_full_check);
    // The pack is changed in place and settings_updated() tells the disk object about it. t/b
    // still exists, so the different answer comes from the setting alone.
    settings.set_bool(settings_pack::no_recheck_incomplete_resume, true);
    disk->settings_updated();
    EXPECT_EQ(check(nullptr), disk_status_t{});
}

TEST_P(disk_fixture, whole_storage_operations_post_their_results)
{
    // The steps of this test build on each other: piece 0 creates t/a, the rename gives it a new
    // name, the move takes it to another folder and the delete looks for it there. A step moved
    // elsewhere would leave the later ones without their file.
    write_piece(0);

    std::optional<std::string> renamed_to;
    disk->async_rename_file(holder.index(), file_index_t(0), "t/renamed",
                            [&](std::string name, file_index_t index, storage_error const& e) {
                                EXPECT_FALSE(e) << e.ec.message();
                                EXPECT_EQ(index, file_index_t(0));
                                renamed_to = name;
                            });
    EXPECT_FALSE(renamed_to); // posted, never run inside the call
    ASSERT_TRUE(run_until([&] { return renamed_to.has_value(); }));
    EXPECT_EQ(*renamed_to, "t/renamed");
    // The rename's fence wrote the cached blocks first. Without a cache the writes ran before the
    // rename too, though their handlers, queued from other threads, may come just after its own.
    if (GetParam().hashes_from_cache)
    {
        EXPECT_EQ(written, blocks_in(0));
    }
    ASSERT_TRUE(run_until([&] { return written == blocks_in(0); }));
    EXPECT_TRUE(fs::exists(folder / "t/renamed"));
    // At least the 32768 bytes of piece 0. Whether the file already has its full 40000 bytes is
    // left to the back end.
    EXPECT_GE(fs::file_size(folder / "t/renamed"), std::uintmax_t(piece_length));

    bool released = false;
    disk->async_release_files(holder.index(), [&] { released = true; });
    ASSERT_TRUE(run_until([&] { return released; }));

    std::optional<std::vector<download_priority_t>> prio;
    // One entry per file in index order: t/a, the pad file, t/b. Only the arrival of the answer
    // and the lack of an error are checked, not the list that comes back.
    disk->async_set_file_priority(holder.index(), {default_priority, dont_download, top_priority},
                                  [&](storage_error const& e, std::vector<download_priority_t> p) {
                                      EXPECT_FALSE(e) << e.ec.message();
                                      prio = std::move(p);
                                  });
    ASSERT_TRUE(run_until([&] { return prio.has_value(); }));

    test::temp_folder target;
    std::optional<std::string> moved_to;
    disk->async_move_storage(holder.index(), target.path(), move_flags_t::always_replace_files,
                             [&](disk_status_t s, std::string path, storage_error const& e) {
                                 EXPECT_FALSE(e) << e.ec.message();
                                 EXPECT_EQ(s, disk_status_t{});
                                 moved_to = path;
                             });
    ASSERT_TRUE(run_until([&] { return moved_to.has_value(); }));
    // The handler reports the new folder, and the renamed file must have kept its new name on the
    // way there.
    EXPECT_EQ(*moved_to, target.path());
    EXPECT_TRUE(fs::exists(target / "t/renamed"));

    std::optional<piece_index_t> cleared;
    // Piece 1 was never written here, so this also covers clearing a piece that has no blocks. The
    // handler has to name the piece it was asked for.
    disk->async_clear_piece(holder.index(), piece_index_t(1), [&](piece_index_t p) { cleared = p; });
    ASSERT_TRUE(run_until([&] { return cleared.has_value(); }));
    EXPECT_EQ(*cleared, piece_index_t(1));

    bool deleted = false;
    disk->async_delete_files(holder.index(), remove_flags::delete_files, [&](storage_error const& e) {
        EXPECT_FALSE(e) << e.ec.message();
        deleted = true;
    });
    ASSERT_TRUE(run_until([&] { return deleted; }));
    // Looks in the new folder: the delete must follow both the move and the rename.
    EXPECT_FALSE(fs::exists(target / "t/renamed"));
}

TEST_P(disk_fixture, a_bad_read_is_refused)
{
    struct bad_request
    {
        int piece;
        int start;
        int length;
    };
    // In turn: one byte more than a block, no bytes, a negative start, an end at 17000 + 1000 =
    // 18000 in a piece of 17232 bytes, and a piece index one past the last, which is 3.
    for (auto const r : {bad_request{0, 0, block + 1}, bad_request{0, 0, 0}, bad_request{0, -1, 10},
                         bad_request{3, 17000, 1000}, bad_request{4, 0, 10}})
    {
        std::optional<storage_error> error;
        disk->async_read(holder.index(), {piece_index_t(r.piece), r.start, r.length},
                         [&](disk_buffer_holder b, storage_error const& e) {
                             EXPECT_FALSE(b);
                             error = e;
                         });
        // The threaded back ends answer inside the call; the portable one posts, like all its
        // completions.
        EXPECT_EQ(error.has_value(), !GetParam().synchronous);
        ASSERT_TRUE(run_until([&] { return error.has_value(); }));
        EXPECT_EQ(error->ec, errors::make_error_code(errors::invalid_request));
        EXPECT_EQ(error->operation, operation_t::file_read);
    }
}

TEST_P(disk_fixture, a_missing_file_fails_the_read_with_its_index)
{
    std::optional<storage_error> error;
    disk->async_read(holder.index(), {piece_index_t(2), 0, 100},
                     [&](disk_buffer_holder, storage_error const& e) { error = e; });
    ASSERT_TRUE(run_until([&] { return error.has_value(); }));
    EXPECT_TRUE(*error);
    // Nothing was written, so t/b does not exist. Its index is 2, not 1, because the pad file
    // takes an index too.
    EXPECT_EQ(error->file(), file_index_t(2));
}

TEST_P(disk_fixture, removing_a_torrent_aborts_its_cached_writes_and_frees_its_index)
{
    std::vector<storage_error> results;
    // Large enough to stay in the cache; nothing flushes before the removal.
    for (int off = 0; off < piece_length; off += block)
        disk->async_write(holder.index(), {piece_index_t(1), off, block}, bytes(1, off, block).data(), nullptr,
                          [&](storage_error const& e) { results.push_back(e); });
    // Kept before the reset, which gives the index back. The new torrent at the end must get the
    // same one.
    auto const index = holder.index();
    holder.reset();
    ASSERT_TRUE(run_until([&] { return results.size() == 2; }));
    // Aborted, or written when a thread got to them first: never lost.
    for (auto const& e : results) EXPECT_TRUE(!e || e.ec == boost::system::errc::operation_canceled) << e.ec.message();
    holder = disk->new_torrent(params(), nullptr);
    EXPECT_EQ(holder.index(), index);
}

TEST_P(disk_fixture, after_abort_new_jobs_fail_as_aborted_and_queued_blocks_are_written)
{
    write_piece(3);
    // The destructor of the fixture aborts again, so this test also needs a second abort to do no
    // harm.
    disk->abort(true);
    ASSERT_TRUE(run_until([&] { return written == blocks_in(3); }));
    auto const b = on_disk("t/b");
    // Full length although piece 2 was never written, because piece 3 ends the file. Piece 3
    // starts at 3 * 32768 - 65536 = 32768 in t/b, and the comparison covers the 17232 bytes from
    // there to the end.
    ASSERT_EQ(b.size(), 50000u);
    EXPECT_TRUE(std::equal(b.begin() + (3 * piece_length - 65536), b.end(), data.begin() + 3 * piece_length));

    std::optional<storage_error> error;
    std::optional<sha256_hash> result;
    disk->async_hash2(holder.index(), piece_index_t(3), 0, {},
                      [&](piece_index_t, sha256_hash const& h, storage_error const& e) {
                          error = e;
                          result = h;
                      });
    ASSERT_TRUE(run_until([&] { return error.has_value(); }));
    if (GetParam().synchronous)
    {
        // This back end still does the work after an abort, so the hash must be the real one,
        // taken over the first block of piece 3 only.
        EXPECT_FALSE(*error) << error->ec.message();
        EXPECT_EQ(*result, hasher256(bytes(3, 0, block)).final());
    }
    else
        EXPECT_EQ(error->ec, boost::system::errc::operation_canceled);
}

TEST_P(disk_fixture, a_duplicate_block_completes_at_once_without_error)
{
    for (int i = 0; i < 2; ++i)
        disk->async_write(holder.index(), {piece_index_t(0), 0, block}, bytes(0, 0, block).data(), nullptr,
                          [&](storage_error const& e) {
                              EXPECT_FALSE(e);
                              ++written;
                          });
    // Either of the two handlers ends this wait. The stop then flushes the block, so both must
    // have run by the time it returns.
    ASSERT_TRUE(run_until([&] { return written >= 1; }));
    stop();
    EXPECT_EQ(written, 2);
}

TEST_P(disk_fixture, statistics_gauges)
{
    write_piece(0);
    disk->update_stats_counters(cnt);
    EXPECT_GE(cnt[counters::disk_blocks_in_use], 0);
    stop();
    disk->update_stats_counters(cnt);
    // Written blocks the hasher has not reached yet may stay for it; they leave with the storage.
    EXPECT_LE(cnt[counters::cached_blocks], blocks_in(0));
    EXPECT_GE(cnt[counters::num_blocks_written], blocks_in(0));
    EXPECT_EQ(cnt[counters::num_fenced_stop_torrent], 0);
    // With the storage gone no block may be left behind, so the gauge must now be exactly zero and
    // not merely within a bound.
    holder.reset();
    disk->update_stats_counters(cnt);
    EXPECT_EQ(cnt[counters::cached_blocks], 0);
}

// Shared by the two pread instantiations. The last two values of each row are `synchronous` and
// `hashes_from_cache`; the rows of the other back ends leave out what stays false.
auto const pread_configs =
    ::testing::Values(backend_config{"threads", pread_disk_io_constructor, 4, 1, false, true},
                      backend_config{"no_threads", pread_disk_io_constructor, 0, 0, false, true},
                      backend_config{"no_hashing_threads", pread_disk_io_constructor, 2, 0, false, true});
std::string config_name(::testing::TestParamInfo<backend_config> const& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(pread, disk_fixture, pread_configs, config_name);

INSTANTIATE_TEST_SUITE_P(mmap, disk_fixture,
                         ::testing::Values(backend_config{"threads", mmap_disk_io_constructor, 4, 1},
                                           backend_config{"no_threads", mmap_disk_io_constructor, 0, 0},
                                           backend_config{"no_hashing_threads", mmap_disk_io_constructor, 2, 0}),
                         config_name);

// A single row, since the work runs on the calling thread and other thread counts would add
// nothing.
INSTANTIATE_TEST_SUITE_P(posix, disk_fixture,
                         ::testing::Values(backend_config{"calling_thread", posix_disk_io_constructor, 0, 0, true}),
                         config_name);

// What the positional back end's cache adds: reads it spares.
using pread_fixture = disk_fixture;

// Block 0 of piece 0 is on disk already; block 1 arrives now and stays cached.
void half_on_disk(disk_fixture& f)
{
    fs::create_directories(f.folder / "t");
    {
        std::ofstream out(f.folder / "t/a", std::ios::binary);
        // Only the first block, so the file ends where block 1 begins: the second half of the
        // piece can come from nowhere but the cache.
        out.write(f.data.data(), block);
    }
    f.disk->async_write(f.holder.index(), {piece_index_t(0), block, block}, f.bytes(0, block, block).data(), nullptr,
                        [&](storage_error const&) { ++f.written; });
}

TEST_P(pread_fixture, a_hash_reads_from_disk_only_the_blocks_the_cache_does_not_hold)
{
    half_on_disk(*this);
    auto const h = hash(0);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, hasher(bytes(0, 0, piece_length)).final());
    // Exactly one: block 0 from the file. Zero would mean that it was not read, two that the
    // cached block was read as well.
    EXPECT_EQ(cnt[counters::num_read_back], 1);
}

using transfer = aux::file_fault_injector::transfer;

// Compares the code, the operation and the file together, so an error that is reported for the
// wrong file or the wrong step does not pass.
bool is_io_error(storage_error const& e, operation_t op, file_index_t file)
{
    return e.ec == boost::system::errc::io_error && e.operation == op && e.file() == file;
}

TEST_P(pread_fixture, a_failed_write_reaches_every_block_of_its_run)
{
    std::vector<storage_error> results;
    {
        // In place before the writes are queued, since a disk thread could otherwise write them
        // before the fault exists. Its scope ends before the blocks are written again.
        test::failing_transfer fault(transfer::write, 1);
        for (int off = 0; off < piece_length; off += block)
            disk->async_write(holder.index(), {piece_index_t(0), off, block}, bytes(0, off, block).data(), nullptr,
                              [&](storage_error const& e) { results.push_back(e); });
        stop();
        // The two adjacent blocks go out in one transfer. That single failure must still reach
        // both handlers, which is why two results are expected below.
        EXPECT_EQ(fault.seen(), 1);
    }
    ASSERT_EQ(results.size(), 2u);
    for (auto const& e : results) EXPECT_TRUE(is_io_error(e, operation_t::file_write, file_index_t(0))) << e.ec;
    // The blocks left the cache: a later write of them is taken again and lands.
    write_piece(0);
    stop();
    auto const a = on_disk("t/a");
    ASSERT_GE(a.size(), static_cast<std::size_t>(piece_length));
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + piece_length, data.begin()));
}

TEST_P(pread_fixture, failed_reads_fail_reads_and_hashes_with_the_files_index)
{
    half_on_disk(*this);
    {
        test::failing_transfer fault(transfer::read, 1);
        storage_error error;
        // Block 1 is cached, but block 0 has to be read, and that read is the one that fails.
        hash(0, &error);
        EXPECT_TRUE(is_io_error(error, operation_t::file_read, file_index_t(0))) << error.ec;
    }
    // The running SHA-1 was not fed half a block: the next hash is right.
    EXPECT_EQ(hash(0), hasher(bytes(0, 0, piece_length)).final());

    // Piece 2 lies in t/b, which the cache never held: a read, and the hash's one read of the whole
    // piece, fail.
    test::write_file(folder / "t/b", std::string(data.begin() + 65536, data.end()));
    test::failing_transfer fault(transfer::read, 1);
    std::optional<storage_error> read_error;
    disk->async_read(holder.index(), {piece_index_t(2), 0, 100},
                     [&](disk_buffer_holder, storage_error const& e) { read_error = e; });
    ASSERT_TRUE(run_until([&] { return read_error.has_value(); }));
    EXPECT_TRUE(is_io_error(*read_error, operation_t::file_read, file_index_t(2))) << read_error->ec;
    // The read above has met the first fault, so the hash needs another. Both objects are still in
    // scope at the last hash, which must succeed: each may fail its one transfer and no more.
    test::failing_transfer second(transfer::read, 1);
    storage_error error;
    hash(2, &error);
    EXPECT_TRUE(is_io_error(error, operation_t::file_read, file_index_t(2))) << error.ec;
    EXPECT_EQ(hash(2), hasher(bytes(2, 0, piece_length)).final());
}

// GoogleTest registers by the name written in the macro, so the alias makes a suite of its own and
// the tests above run for these rows only, not for the mmap and posix ones.
INSTANTIATE_TEST_SUITE_P(pread, pread_fixture, pread_configs, config_name);

} // namespace
} // namespace quillon
