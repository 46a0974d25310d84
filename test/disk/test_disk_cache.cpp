#include "quillon/aux/disk_cache.hpp"

#include "block_size.hpp"
#include "counting_observer.hpp"
#include "held_piece.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/disk_buffer_pool.hpp"
#include "quillon/aux/file_pool.hpp"
#include "quillon/aux/pread_storage.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/renamed_files.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon::aux {
namespace {

using test::block;
constexpr int cache_piece_size = 4 * block;
constexpr storage_index_t storage{0};

// The cache alone: a fake flush function records what it was given and completes the jobs.
struct cache_fixture : ::testing::Test
{
    cache_fixture()
    {
        cache.set_max_blocks(100);
        flush = [this](bitfield& done, std::span<disk_job*> jobs) {
            for (std::size_t i = 0; i < jobs.size(); ++i)
            {
                if (jobs[i] == nullptr) continue;
                auto& w = std::get<job::write>(jobs[i]->action);
                if (fail_writes) jobs[i]->error = storage_error(make_error_code(boost::system::errc::io_error));
                written.emplace_back(w.piece, w.offset, std::vector<char>(w.data, w.data + w.buffer_size));
                completed.push_back(jobs[i]);
                done.set_bit(static_cast<int>(i));
            }
            if (during_flush) during_flush();
        };
        completion = [this](tailqueue<disk_job>& dropped, disk_job* clear_job) {
            while (auto* j = dropped.pop_front()) aborted.push_back(j);
            if (clear_job != nullptr) cleared.push_back(clear_job);
        };
    }
    ~cache_fixture() override
    {
        // The jobs handed back are owned by `jobs`.
        tailqueue<disk_job> rest;
        cache.remove_storage(storage, rest);
        while (rest.pop_front() != nullptr)
        {}
    }

    static std::vector<char> data_of(int piece, int index)
    {
        std::vector<char> v(block);
        for (int i = 0; i < block; ++i) v[static_cast<std::size_t>(i)] = static_cast<char>(piece * 31 + index * 7 + i);
        return v;
    }

    disk_job* make_write(int piece, int index, disk_job_flags_t flags = {})
    {
        char* buf = pool.allocate_buffer("receive buffer");
        auto const d = data_of(piece, index);
        std::memcpy(buf, d.data(), d.size());
        job::write w;
        w.buf = disk_buffer_holder(pool, buf);
        w.piece = piece_index_t(piece);
        w.offset = index * block;
        w.buffer_size = block;
        jobs.push_back(std::make_unique<disk_job>(flags, std::move(w), nullptr));
        return jobs.back().get();
    }

    int insert(int piece, int index, disk_job_flags_t flags = {},
               write_piece_info info = {0, cache_piece_size, true, false})
    {
        auto* j = make_write(piece, index, flags);
        return cache.insert_block(storage, piece_index_t(piece), index, bool(flags & disk_job_flags::flush_piece),
                                  nullptr, j, info);
    }

    disk_job* make_hash(int piece, std::span<sha256_hash> block_hashes = {})
    {
        jobs.push_back(std::make_unique<disk_job>(disk_job_flags::v1_hash,
                                                  job::hash{piece_index_t(piece), block_hashes, {}, {}}, nullptr));
        return jobs.back().get();
    }

    // An assisted hash whose routine takes cached blocks and "reads" the others from the model,
    // recording which blocks it had to read.
    disk_cache::assisted_answer assisted(int piece, disk_job* j, std::function<void()> const& meanwhile = {})
    {
        return cache.hash_piece_assisted(
            storage, piece_index_t(piece), j,
            [&, piece](hasher& running, int cursor, std::span<char const* const> blocks) {
                if (meanwhile) meanwhile();
                given_cursor = cursor;
                for (int i = cursor; i < static_cast<int>(blocks.size()); ++i)
                {
                    auto const d = data_of(piece, i);
                    if (blocks[static_cast<std::size_t>(i)] == nullptr)
                    {
                        read_from_disk.push_back(i);
                        running.update(d);
                    }
                    else
                    {
                        EXPECT_EQ(std::memcmp(blocks[static_cast<std::size_t>(i)], d.data(), d.size()), 0) << i;
                        running.update(blocks[static_cast<std::size_t>(i)], block);
                    }
                }
                return static_cast<int>(blocks.size());
            },
            completion, assisted_retry);
    }

    disk_job* make_clear(int piece)
    {
        jobs.push_back(
            std::make_unique<disk_job>(disk_job_flags_t{}, job::clear_piece{piece_index_t(piece), {}}, nullptr));
        return jobs.back().get();
    }

    sha1_hash expected_hash(int piece) const
    {
        hasher h;
        for (int i = 0; i < 4; ++i) h.update(data_of(piece, i));
        return h.final();
    }

    bool hash_pending()
    {
        tailqueue<disk_job> done, retry;
        bool const end = cache.hash_requested_pieces(completion, done, retry);
        while (auto* j = done.pop_front()) hashed.push_back(j);
        while (auto* j = retry.pop_front()) retried.push_back(j);
        return end;
    }

    boost::asio::io_context ios;
    disk_buffer_pool pool;
    counters stats;
    disk_cache cache{ios, pool, stats};
    std::vector<std::unique_ptr<disk_job>> jobs;
    flush_function flush;
    clear_completion completion;
    std::function<void()> during_flush;
    bool fail_writes = false;
    std::vector<std::tuple<piece_index_t, int, std::vector<char>>> written;
    std::vector<disk_job*> completed, aborted, cleared, hashed, retried;
    int given_cursor = -1;
    std::vector<int> read_from_disk;
    tailqueue<disk_job> assisted_retry;
};

TEST_F(cache_fixture, a_piece_written_in_order_is_hashed_without_reading_back_and_leaves_once_flushed)
{
    EXPECT_EQ(insert(0, 0), disk_cache::start_hashing);
    EXPECT_EQ(insert(0, 1), 0);
    EXPECT_FALSE(hash_pending());
    // The cursor reached block 2: its arrival asks for hashing again, block 3 behind it does not.
    EXPECT_EQ(insert(0, 2), disk_cache::start_hashing);
    EXPECT_EQ(insert(0, 3), 0);
    EXPECT_EQ(cache.cache_stats().unhashed, 2);
    EXPECT_TRUE(hash_pending());
    EXPECT_EQ(cache.cache_stats().unhashed, 0);

    auto* h = make_hash(0);
    ASSERT_EQ(cache.try_hash_piece(storage, piece_index_t(0), h), disk_cache::hash_answer::finished);
    EXPECT_EQ(std::get<job::hash>(h->action).piece_hash, expected_hash(0));
    EXPECT_EQ(stats[counters::num_blocks_hashed], 4);

    // Fully hashed: requested for flushing, and gone once flushed.
    cache.flush_down_to(100, flush, completion, true);
    EXPECT_EQ(written.size(), 4u);
    EXPECT_EQ(cache.cache_stats().level, 0);
    disk_buffer_holder out;
    EXPECT_FALSE(cache.read_block(storage, piece_index_t(0), 0, out, 0, 10));
}

TEST_F(cache_fixture, out_of_order_hashing_stops_at_the_gap_and_resumes)
{
    insert(1, 0);
    insert(1, 2);
    insert(1, 3);
    EXPECT_FALSE(hash_pending());
    auto* h = make_hash(1);
    // Block 1 is missing and no hashing runs: the hash job must read the disk.
    EXPECT_EQ(cache.try_hash_piece(storage, piece_index_t(1), h), disk_cache::hash_answer::not_cached);
    EXPECT_EQ(cache.cache_stats().unhashed, 2);
    EXPECT_EQ(insert(1, 1) & disk_cache::start_hashing, disk_cache::start_hashing);
    EXPECT_EQ(cache.try_hash_piece(storage, piece_index_t(1), h), disk_cache::hash_answer::parked);
    EXPECT_TRUE(hash_pending());
    ASSERT_EQ(hashed.size(), 1u);
    EXPECT_EQ(std::get<job::hash>(hashed[0]->action).piece_hash, expected_hash(1));
    // Hashed in two passes, each block once.
    EXPECT_EQ(stats[counters::num_blocks_hashed], 4);
}

TEST_F(cache_fixture, reads_come_from_dirty_and_kept_blocks)
{
    insert(2, 0);
    insert(2, 2);
    disk_buffer_holder out;
    ASSERT_TRUE(cache.read_block(storage, piece_index_t(2), 2, out, 100, 50));
    EXPECT_EQ(std::memcmp(out.data(), data_of(2, 2).data() + 100, 50), 0);

    // 16384 bytes at 8192 of block 0: the second half (block 1) is not cached.
    disk_buffer_holder two;
    EXPECT_EQ(cache.read_two_blocks(storage, piece_index_t(2), 0, two, 8192, 8192, block), 2);
    EXPECT_EQ(std::memcmp(two.data(), data_of(2, 0).data() + 8192, 8192), 0);
    disk_buffer_holder none;
    EXPECT_EQ(cache.read_two_blocks(storage, piece_index_t(2), 2, none, 0, 0, block), 2);
    EXPECT_EQ(cache.read_two_blocks(storage, piece_index_t(3), 0, none, 0, 0, block), 0);

    // Flushed ahead of the hasher (block 2 lies beyond the hash cursor): the buffer is kept.
    cache.flush_down_to(0, flush, completion, false);
    EXPECT_EQ(written.size(), 2u);
    disk_buffer_holder kept;
    EXPECT_TRUE(cache.read_block(storage, piece_index_t(2), 2, kept, 0, block));
}

TEST_F(cache_fixture, a_duplicate_block_completes_at_once_and_the_first_stays)
{
    insert(4, 0);
    auto const level = cache.cache_stats().level;
    EXPECT_EQ(insert(4, 0), disk_cache::duplicate);
    EXPECT_FALSE(std::get<job::write>(jobs.back()->action).buf);
    EXPECT_EQ(cache.cache_stats().level, level);
    hash_pending();
    cache.flush_down_to(0, flush, completion, false);
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(std::get<2>(written[0]), data_of(4, 0));
    // Hashed and written, the block holds no data any more and may be written again.
    EXPECT_NE(insert(4, 0), disk_cache::duplicate);
}

TEST_F(cache_fixture, flush_phases)
{
    // A flush_piece write is flushed even with the level below the target, and nothing else is.
    insert(5, 0, disk_job_flags::flush_piece);
    insert(6, 1);
    cache.flush_down_to(1000, flush, completion, false);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(std::get<0>(written[0]), piece_index_t(5));
    cache.flush_down_to(0, flush, completion, true);
    EXPECT_EQ(written.size(), 1u);
    // Down to a level: dirty pieces are written.
    cache.flush_down_to(0, flush, completion, false);
    EXPECT_EQ(written.size(), 2u);
    EXPECT_EQ(cache.cache_stats().level, 1); // block 0 of piece 5 kept for the hasher
}

TEST_F(cache_fixture, pieces_of_equal_rank_are_flushed_and_hashed_in_the_order_they_got_there)
{
    auto const pieces_written = [&] {
        std::vector<int> order;
        for (auto const& w : written)
        {
            int const piece = static_cast<int>(std::get<0>(w));
            if (order.empty() || order.back() != piece) order.push_back(piece);
        }
        written.clear();
        return order;
    };
    // Requested for flushing in the order 9, 3, 7.
    for (int const piece : {9, 3, 7}) insert(piece, 1, disk_job_flags::flush_piece);
    cache.flush_down_to(1000, flush, completion, true);
    EXPECT_EQ(pieces_written(), (std::vector<int>{9, 3, 7}));

    // Hashed ahead of flushing: 8 by two blocks; 5, then 2, by one.
    insert(5, 0);
    hash_pending();
    insert(2, 0);
    hash_pending();
    insert(8, 0);
    insert(8, 1);
    hash_pending();
    cache.flush_down_to(0, flush, completion, false);
    EXPECT_EQ(pieces_written(), (std::vector<int>{8, 5, 2}));

    // Asking for write hashing in the order 6, 4: the jobs waiting for them finish in that order.
    for (int const piece : {6, 4})
        for (int i = 0; i < 4; ++i) insert(piece, i);
    auto* h6 = make_hash(6);
    auto* h4 = make_hash(4);
    ASSERT_EQ(cache.try_hash_piece(storage, piece_index_t(6), h6), disk_cache::hash_answer::parked);
    ASSERT_EQ(cache.try_hash_piece(storage, piece_index_t(4), h4), disk_cache::hash_answer::parked);
    hash_pending();
    EXPECT_EQ(hashed, (std::vector<disk_job*>{h6, h4}));
}

TEST_F(cache_fixture, back_pressure_at_the_limit)
{
    cache.set_max_blocks(4);
    int result = 0;
    for (int i = 0; i < 4; ++i) result = insert(7, i);
    EXPECT_EQ(result & disk_cache::back_pressure, disk_cache::back_pressure);
    EXPECT_TRUE(cache.cache_flush_target().has_value());
}

TEST_F(cache_fixture, an_insert_says_when_the_level_calls_for_a_flush)
{
    // 16 blocks: the high watermark is 14, the limit 16.
    cache.set_max_blocks(16);
    for (int i = 0; i < 16; ++i)
    {
        int const result = insert(i / 4, i % 4);
        // The block just inserted counts: the 14th reaches the watermark.
        bool const due = i + 1 >= 14;
        EXPECT_EQ((result & disk_cache::flush_due) != 0, due) << i;
        EXPECT_EQ(cache.cache_flush_target().has_value(), due) << i;
    }
}

TEST_F(cache_fixture, a_failed_write_completes_with_its_error_and_leaves)
{
    fail_writes = true;
    insert(8, 1);
    cache.flush_down_to(0, flush, completion, false);
    ASSERT_EQ(completed.size(), 1u);
    EXPECT_TRUE(completed[0]->error);
    EXPECT_EQ(cache.cache_stats().level, 0);
}

TEST_F(cache_fixture, clear_while_flushing_waits_for_the_flush)
{
    insert(9, 0);
    insert(9, 1);
    auto* clear = make_clear(9);
    int cleared_now = -1;
    during_flush = [&] {
        tailqueue<disk_job> dropped;
        cleared_now = cache.clear_piece(storage, piece_index_t(9), clear, dropped);
        during_flush = nullptr;
    };
    cache.flush_down_to(0, flush, completion, false);
    EXPECT_EQ(cleared_now, 0);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0], clear);
    EXPECT_EQ(cache.cache_stats().level, 0);
    EXPECT_EQ(cache.cache_stats().unhashed, 0);
}

TEST_F(cache_fixture, clear_drops_unwritten_blocks)
{
    insert(10, 0);
    insert(10, 3);
    tailqueue<disk_job> dropped;
    EXPECT_EQ(cache.clear_piece(storage, piece_index_t(10), make_clear(10), dropped), 1);
    EXPECT_EQ(dropped.size(), 2);
    EXPECT_EQ(cache.cache_stats().level, 0);
    while (auto* j = dropped.pop_front()) std::get<job::write>(j->action).buf.reset();
    // The hasher starts afresh.
    EXPECT_EQ(insert(10, 0) & disk_cache::start_hashing, disk_cache::start_hashing);
}

// A check of a piece that ran after the piece was cleared read the file, which may hold nothing of
// the piece (its writes failed on a full disk): the piece's blocks written again are hashed afresh,
// not answered with that check's digest.
TEST_F(cache_fixture, blocks_written_after_a_check_of_a_cleared_piece_are_hashed_anew)
{
    for (int i = 0; i < 4; ++i) insert(16, i);
    tailqueue<disk_job> dropped;
    ASSERT_EQ(cache.clear_piece(storage, piece_index_t(16), make_clear(16), dropped), 1);
    while (auto* j = dropped.pop_front()) std::get<job::write>(j->action).buf.reset();

    auto* stale = make_hash(16);
    ASSERT_EQ(cache.hash_piece_assisted(
                  storage, piece_index_t(16), stale,
                  [](hasher& running, int cursor, std::span<char const* const> blocks) {
                      std::vector<char> const hole(block, '\0');
                      for (int i = cursor; i < static_cast<int>(blocks.size()); ++i) running.update(hole);
                      return static_cast<int>(blocks.size());
                  },
                  completion, assisted_retry),
              disk_cache::assisted_answer::hashed);
    EXPECT_NE(std::get<job::hash>(stale->action).piece_hash, expected_hash(16));

    for (int i = 0; i < 4; ++i) insert(16, i);
    hash_pending();
    auto* h = make_hash(16);
    ASSERT_EQ(cache.try_hash_piece(storage, piece_index_t(16), h), disk_cache::hash_answer::finished);
    EXPECT_EQ(std::get<job::hash>(h->action).piece_hash, expected_hash(16));
    EXPECT_EQ(cache.cache_stats().unhashed, 0);
}

// A clear made while write hashing runs on a piece, with nothing else going on there, is parked
// and carried out once the hashing ends. The hashing thread is held inside the hashing meanwhile.
TEST_F(cache_fixture, a_clear_parked_behind_hashing_alone_is_carried_out_when_it_ends)
{
    struct clear_case
    {
        char const* name;
        int piece;
        // Written before the hashing: the blocks keep their buffers for the hasher alone.
        bool written;
        // Write jobs the clear hands back unwritten.
        std::size_t dropped;
    };
    for (auto const& c : {clear_case{"written blocks", 11, true, 0}, clear_case{"dirty blocks", 19, false, 4}})
    {
        SCOPED_TRACE(c.name);
        piece_index_t const piece(c.piece);
        cleared.clear();
        aborted.clear();
        for (int i = 0; i < 4; ++i) insert(c.piece, i);
        if (c.written) cache.flush_down_to(0, flush, completion, false);
        auto* clear = make_clear(c.piece);
        auto const held = std::make_shared<test::held_piece>(piece);
        cache.set_step_hook(test::held_piece::hook(held));

        std::thread hasher([&] { hash_pending(); });
        bool const inside = held->wait_until_held();
        int now = -1;
        if (inside)
        {
            tailqueue<disk_job> dropped;
            now = cache.clear_piece(storage, piece, clear, dropped);
            EXPECT_EQ(dropped.size(), 0);
            EXPECT_TRUE(cleared.empty());
            EXPECT_TRUE(aborted.empty());
        }
        held->release();
        hasher.join();
        ASSERT_TRUE(inside);
        EXPECT_EQ(held->hold_ended(), true);

        EXPECT_EQ(now, 0);
        EXPECT_EQ(cleared, std::vector<disk_job*>{clear});
        EXPECT_EQ(aborted.size(), c.dropped);
        EXPECT_EQ(cache.cache_stats().level, 0);
        EXPECT_EQ(cache.cache_stats().unhashed, 0);
        // Carried out whole: the hasher starts the piece afresh. Cleared again for the next case.
        EXPECT_EQ(insert(c.piece, 0) & disk_cache::start_hashing, disk_cache::start_hashing);
        tailqueue<disk_job> again;
        EXPECT_EQ(cache.clear_piece(storage, piece, make_clear(c.piece), again), 1);
        EXPECT_EQ(again.size(), 1);
    }
}

// A pure v2 torrent of one piece: three full blocks and 100 bytes.
struct v2_cache_fixture : cache_fixture
{
    v2_cache_fixture()
    {
        fs.set_piece_length(cache_piece_size);
        fs.add_file("f", 3 * block + 100);
        fs.set_num_pieces(1);
    }
    file_storage fs;
    renamed_files renamed;
    std::vector<download_priority_t> prio;
    file_pool files{1};
    std::shared_ptr<pread_storage> store = std::make_shared<pread_storage>(
        storage_params{fs, renamed, "/nonexistent", {}, storage_mode_sparse, prio, sha1_hash{}, false, true}, files);
    write_piece_info const info{3 * block + 100, 3 * block + 100, false, true, store};
};

TEST_F(v2_cache_fixture, v2_blocks_are_hashed_into_the_storage)
{
    auto* j = make_write(0, 0);
    cache.insert_block(storage, piece_index_t(0), 0, false, nullptr, j, info);
    // The buffer moved into the queue: the level counts it there.
    EXPECT_EQ(cache.cache_stats().level, 1);
    tailqueue<disk_job> retry;
    cache.hash_queued_blocks(completion, retry);
    auto const stored = store->block_hashes().take_piece(piece_index_t(0));
    ASSERT_EQ(stored.size(), 4u);
    EXPECT_EQ(stored[0], hasher256(data_of(0, 0)).final());
    // The job owns its buffer again until it is written.
    EXPECT_EQ(cache.cache_stats().level, 1);
    cache.flush_down_to(0, flush, completion, false);
    EXPECT_EQ(cache.cache_stats().level, 0);
}

TEST_F(v2_cache_fixture, a_hash_job_waits_for_queued_block_hashes_and_single_blocks_come_from_memory)
{
    cache.insert_block(storage, piece_index_t(0), 0, false, nullptr, make_write(0, 0), info);
    std::vector<sha256_hash> span(4);
    auto* h = make_hash(0, span);
    EXPECT_TRUE(cache.park_until_block_hashes(storage, piece_index_t(0), h));
    // One job parks at a time; a piece without pending block hashes parks none.
    EXPECT_FALSE(cache.park_until_block_hashes(storage, piece_index_t(0), make_hash(0, span)));
    EXPECT_FALSE(cache.park_until_block_hashes(storage, piece_index_t(1), make_hash(1, span)));
    tailqueue<disk_job> retry;
    cache.hash_queued_blocks(completion, retry);
    ASSERT_EQ(retry.size(), 1);
    EXPECT_EQ(retry.pop_front(), h);

    int fallbacks = 0;
    auto const from_disk = [&] {
        ++fallbacks;
        return sha256_hash();
    };
    EXPECT_EQ(cache.hash_block_cached(storage, piece_index_t(0), 0, from_disk), hasher256(data_of(0, 0)).final());
    EXPECT_EQ(fallbacks, 0);
    EXPECT_EQ(cache.hash_block_cached(storage, piece_index_t(0), 1, from_disk), sha256_hash());
    EXPECT_EQ(fallbacks, 1);
}

// A writer held back at the limit goes on as soon as hashing alone brings the level down to the low
// watermark: the kept buffers a v1 piece's hashing gives back, and the queued v2 block hashes it books.
TEST_F(v2_cache_fixture, writers_held_back_go_on_when_hashing_lowers_the_level)
{
    auto const observer = std::make_shared<test::counting_observer>();
    auto const told = [&] {
        ios.restart();
        ios.poll();
        return observer->calls;
    };

    // Limit 8, low watermark 6. Blocks 1 to 3 of a v1 piece are written ahead of the hasher and
    // kept for it; the writer whose block 0 reaches the limit is held back.
    cache.set_max_blocks(8);
    for (int i = 1; i < 4; ++i) insert(1, i);
    cache.flush_down_to(0, flush, completion, false);
    for (int i = 1; i < 4; ++i) insert(2, i);
    insert(3, 1);
    write_piece_info const v1{0, cache_piece_size, true, false};
    int const result = cache.insert_block(storage, piece_index_t(1), 0, false, observer, make_write(1, 0), v1);
    EXPECT_EQ(result & disk_cache::back_pressure, disk_cache::back_pressure);
    EXPECT_EQ(told(), 0);
    // Hashed to its end, the piece keeps only its dirty block 0: 5 blocks are left.
    hash_pending();
    EXPECT_EQ(cache.cache_stats().level, 5);
    EXPECT_EQ(told(), 1);
    // Written, then the buffers kept for the other pieces' hasher given back.
    cache.flush_down_to(0, flush, completion, false);
    cache.flush_down_to(0, flush, completion, false);
    ASSERT_EQ(cache.cache_stats().level, 0);

    // Limit 4, low watermark 3: the v2 piece's four blocks, written before their hashes are booked,
    // hold their writer back until the hashers take them off the queue.
    cache.set_max_blocks(4);
    for (int i = 0; i < 4; ++i)
        cache.insert_block(storage, piece_index_t(0), i, false, observer, make_write(0, i), info);
    cache.flush_down_to(0, flush, completion, false);
    EXPECT_EQ(cache.cache_stats().level, 4);
    EXPECT_EQ(told(), 1);
    tailqueue<disk_job> retry;
    cache.hash_queued_blocks(completion, retry);
    EXPECT_EQ(cache.cache_stats().level, 0);
    EXPECT_EQ(told(), 2);
}

TEST_F(cache_fixture, an_assisted_hash_continues_the_running_sha1_and_reads_only_missing_blocks)
{
    auto* h = make_hash(14);
    EXPECT_EQ(assisted(14, h), disk_cache::assisted_answer::not_cached);

    insert(14, 0);
    insert(14, 2);
    insert(14, 3);
    hash_pending();
    // Everything written: block 0 (hashed) gives its buffer back, 2 and 3 keep theirs for the hasher.
    cache.flush_down_to(0, flush, completion, false);
    EXPECT_EQ(cache.cache_stats().unhashed, 2);

    ASSERT_EQ(assisted(14, h), disk_cache::assisted_answer::hashed);
    EXPECT_EQ(given_cursor, 1);
    EXPECT_EQ(read_from_disk, std::vector<int>{1});
    EXPECT_EQ(std::get<job::hash>(h->action).piece_hash, expected_hash(14));
    // Written and hashed, the piece has left the cache.
    EXPECT_EQ(cache.cache_stats().level, 0);
    EXPECT_EQ(cache.cache_stats().unhashed, 0);
    disk_buffer_holder out;
    EXPECT_FALSE(cache.read_block(storage, piece_index_t(14), 2, out, 0, 10));
}

TEST_F(cache_fixture, a_hash_job_arriving_during_an_assisted_hash_is_parked_and_handed_back_after_it)
{
    insert(15, 1);
    auto* first = make_hash(15);
    auto* second = make_hash(15);
    auto* third = make_hash(15);
    ASSERT_EQ(assisted(15, first,
                       [&] {
                           tailqueue<disk_job> none;
                           EXPECT_EQ(cache.hash_piece_assisted(
                                         storage, piece_index_t(15), second,
                                         [](hasher&, int, std::span<char const* const>) { return 0; }, completion,
                                         none),
                                     disk_cache::assisted_answer::parked);
                           // The piece is busy: a clear waits for the hashing too.
                           tailqueue<disk_job> dropped;
                           EXPECT_EQ(cache.clear_piece(storage, piece_index_t(15), make_clear(15), dropped), 0);
                       }),
              disk_cache::assisted_answer::hashed);
    EXPECT_EQ(read_from_disk, (std::vector<int>{0, 2, 3}));
    ASSERT_EQ(assisted_retry.size(), 1);
    EXPECT_EQ(assisted_retry.pop_front(), second);
    // The clear was carried out when the hashing ended: its write job came back unwritten.
    EXPECT_EQ(cleared.size(), 1u);
    EXPECT_EQ(aborted.size(), 1u);
    for (auto* j : aborted) std::get<job::write>(j->action).buf.reset();
    read_from_disk.clear();
    EXPECT_EQ(assisted(15, third), disk_cache::assisted_answer::hashed);
    EXPECT_EQ(read_from_disk, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(cache_fixture, a_flush_during_an_assisted_hash_keeps_the_buffers_it_reads)
{
    for (int i = 0; i < 4; ++i) insert(16, i);
    auto* h = make_hash(16);
    // The routine checks every cached block's bytes after the flush has written them.
    ASSERT_EQ(assisted(16, h, [&] { cache.flush_down_to(0, flush, completion, false); }),
              disk_cache::assisted_answer::hashed);
    EXPECT_EQ(written.size(), 4u);
    EXPECT_TRUE(read_from_disk.empty());
    EXPECT_EQ(std::get<job::hash>(h->action).piece_hash, expected_hash(16));
    EXPECT_EQ(cache.cache_stats().level, 0);
    EXPECT_EQ(cache.cache_stats().unhashed, 0);
}

TEST_F(cache_fixture, stopping_a_storages_hashers_waits_for_the_running_one)
{
    insert(17, 1);
    // The assisted hash is held inside its hashing until the stopper waits for it.
    auto const held = std::make_shared<test::held_piece>(piece_index_t(17));
    cache.set_step_hook(test::held_piece::hook(held));
    auto* h = make_hash(17);
    std::thread hashing([&] { assisted(17, h); });
    bool const inside = held->wait_until_held();
    // A piece waiting for write hashing is not picked any more.
    EXPECT_EQ(insert(18, 0), disk_cache::start_hashing);
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        cache.wait_for_storage_hashers(storage);
        returned = true;
    });
    EXPECT_TRUE(held->wait_until_waited_for());
    EXPECT_FALSE(returned);
    held->release();
    hashing.join();
    stopper.join();
    ASSERT_TRUE(inside);
    EXPECT_EQ(held->hold_ended(), true);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(hash_pending());
    EXPECT_EQ(cache.cache_stats().unhashed, 1);
}

TEST_F(cache_fixture, removing_a_storage_hands_back_its_parked_jobs)
{
    insert(12, 0);
    insert(12, 1);
    auto* h = make_hash(12);
    EXPECT_EQ(cache.try_hash_piece(storage, piece_index_t(12), h), disk_cache::hash_answer::parked);
    tailqueue<disk_job> dropped;
    cache.remove_storage(storage, dropped);
    EXPECT_EQ(dropped.size(), 3);
    EXPECT_EQ(cache.cache_stats().level, 0);
    while (auto* j = dropped.pop_front())
        if (j->kind() == job_kind::write) std::get<job::write>(j->action).buf.reset();
}

} // namespace
} // namespace quillon::aux

namespace quillon::aux {
namespace {

TEST_F(cache_fixture, removing_a_storage_waits_for_a_flush_of_it_that_is_running)
{
    insert(13, 0);
    // The flush is held until the removal waits for it, or for ten seconds.
    auto const held = std::make_shared<test::held_piece>(piece_index_t(13));
    cache.set_step_hook(test::held_piece::hook(held));
    std::mutex mutex;
    std::condition_variable flushing;
    bool in_flush = false;
    bool waited_for = false;
    during_flush = [&] {
        {
            std::lock_guard lock(mutex);
            in_flush = true;
        }
        flushing.notify_all();
        waited_for = held->wait_until_waited_for();
    };
    std::thread flusher([&] { cache.flush_down_to(0, flush, completion, false); });
    bool entered = false;
    {
        std::unique_lock lock(mutex);
        entered = flushing.wait_for(lock, std::chrono::seconds(10), [&] { return in_flush; });
    }
    tailqueue<disk_job> dropped;
    if (entered) cache.remove_storage(storage, dropped);
    flusher.join();
    ASSERT_TRUE(entered);
    EXPECT_TRUE(waited_for);
    // The block was written by the flush, not dropped under it.
    EXPECT_EQ(dropped.size(), 0);
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(cache.cache_stats().level, 0);
}

} // namespace
} // namespace quillon::aux
