// The write-back block cache of the positional-I/O back end: written blocks parked per piece until
// a flush function writes them, v1 pieces hashed as their blocks arrive in order, v2 block hashes
// queued for the hashing threads, reads served from the parked data.
#pragma once

#include "quillon/aux/disk_job.hpp"
#include "quillon/aux/disk_watermark.hpp"
#include "quillon/aux/tailqueue.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/disk_buffer_holder.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/hasher.hpp"

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace quillon::aux {

class counters;
class disk_buffer_pool;
class pread_storage;

// What the cache needs to know of the piece a block belongs to.
struct write_piece_info
{
    // Bytes of the piece covered by v2 block hashes; 0 where none.
    int v2_piece_size = 0;
    int piece_size = 0;
    bool v1 = true;
    bool v2 = false;
    std::shared_ptr<pread_storage> storage;
};

// Writes the non-null jobs of a span of blocks (consecutive ones in one vectored write),
// completes them, and sets the bit of every block done, written or failed.
using flush_function = std::function<void(bitfield& done, std::span<disk_job*> jobs)>;
// Receives the write jobs a clear dropped, and the clear job that waited for them.
using clear_completion = std::function<void(tailqueue<disk_job>& dropped, disk_job* clear_job)>;
// Continues a cached piece's running SHA-1 from its hash cursor with the blocks' data (null where
// the cache does not hold a block, which the routine reads from disk), and fills the hash job's
// missing block hashes. Returns the new hash cursor.
using assisted_hash_routine = std::function<int(hasher& running, int cursor, std::span<char const* const> blocks)>;
// The SHA-256 of a block the cache does not hold, read from disk.
using block_hash_fallback = std::function<sha256_hash()>;

// Where a thread is in the cache, for the cache's step hook.
enum class cache_step : std::uint8_t
{
    // The piece has just been marked hashing and the mutex let go; none of its blocks is read yet.
    hashing,
    // Mutex held: the thread is about to wait for the piece's flush or hashing to end.
    waiting,
    // A queued block hash of the piece has just been taken and the mutex let go; the block is not
    // hashed yet, and the request holds its storage.
    block_hashing,
};

class disk_cache
{
public:
    // insert_block's result bits.
    static constexpr int start_hashing = 1;
    static constexpr int back_pressure = 2;
    // The cache already holds this block (a duplicate from the end game): the job was not taken
    // and the caller completes it.
    static constexpr int duplicate = 4;
    // The level calls for a flush (what cache_flush_target would return), read under the same lock.
    static constexpr int flush_due = 8;

    // Blocks hashed here count in `disk.num_blocks_hashed` of `stats`.
    disk_cache(boost::asio::io_context& ios, disk_buffer_pool& pool, counters& stats);
    ~disk_cache();
    disk_cache(disk_cache const&) = delete;
    disk_cache& operator=(disk_cache const&) = delete;

    void set_max_blocks(int limit);
    std::optional<int> cache_flush_target();
    struct stats
    {
        int unhashed = 0;
        int level = 0;
    };
    stats cache_stats();

    // The block lies inside the piece (the back end checked the request).
    int insert_block(storage_index_t storage, piece_index_t piece, int block, bool flush_piece,
                     std::shared_ptr<disk_observer> const& observer, disk_job* write_job, write_piece_info const& info);

    // True when the block's data is cached; `out` stays empty when no buffer could be had.
    bool read_block(storage_index_t storage, piece_index_t piece, int block, disk_buffer_holder& out, int offset,
                    int length);
    // For a read crossing into block + 1: 0 when neither block is cached, -1 when no buffer could
    // be had, else 2 (first part copied) + 1 (second part copied).
    int read_two_blocks(storage_index_t storage, piece_index_t piece, int block, disk_buffer_holder& out, int offset,
                        int first_length, int total_length);

    // 1: done now, `dropped` holds the write jobs dropped; 0: the clear job was parked and comes
    // back through a clear_completion.
    int clear_piece(storage_index_t storage, piece_index_t piece, disk_job* clear_job, tailqueue<disk_job>& dropped);

    void flush_down_to(int target, flush_function const& flush, clear_completion const& completion,
                       bool only_requested);
    void flush_storage_pieces(storage_index_t storage, flush_function const& flush, clear_completion const& completion);
    // Drops every piece of the storage; its parked jobs go to `dropped`. Waits for a flush or
    // hashing of its pieces that is running.
    void remove_storage(storage_index_t storage, tailqueue<disk_job>& dropped);

    // Write hashing: feeds every piece marked hash-requested with the blocks that arrived in order.
    // Hash jobs answered go to `completed`; parked jobs that must read the disk go to `retry`.
    // True when a piece was hashed to its end.
    bool hash_requested_pieces(clear_completion const& completion, tailqueue<disk_job>& completed,
                               tailqueue<disk_job>& retry);
    // Hashes the queued v2 blocks into their storages' block-hash stores.
    void hash_queued_blocks(clear_completion const& completion, tailqueue<disk_job>& retry);

    enum class hash_answer
    {
        // The digest is in the job.
        finished,
        // The job waits for the piece's hashing and comes back from hash_requested_pieces or
        // hash_queued_blocks.
        parked,
        not_cached,
    };
    hash_answer try_hash_piece(storage_index_t storage, piece_index_t piece, disk_job* hash_job);

    enum class assisted_answer
    {
        not_cached,
        // The routine ran; the job holds its results (the SHA-1 when it reached the piece's end).
        hashed,
        // Another thread hashes the piece: the job waits for it and comes back in a `retry` list.
        parked,
    };
    // Hashes a cached piece with the help of its buffers. A job parked on the piece meanwhile, and
    // a clear waiting for the hashing, are handed on through `retry` and `completion`.
    assisted_answer hash_piece_assisted(storage_index_t storage, piece_index_t piece, disk_job* hash_job,
                                        assisted_hash_routine const& routine, clear_completion const& completion,
                                        tailqueue<disk_job>& retry);
    // A hash job found every block hash of a cached piece already made as its blocks arrived: the
    // piece counts as hashed and is queued to be written, as a piece hashed here would be.
    void block_hashes_taken(storage_index_t storage, piece_index_t piece);
    // The SHA-256 of one v2 block from memory when cached, else from `fallback`.
    sha256_hash hash_block_cached(storage_index_t storage, piece_index_t piece, int block,
                                  block_hash_fallback const& fallback);
    // Parks a hash job until the piece's queued block hashes are done; false when nothing is
    // pending or the piece is busy.
    bool park_until_block_hashes(storage_index_t storage, piece_index_t piece, disk_job* hash_job);
    // No piece of the storage is picked for write hashing any more; returns once none is hashed.
    void wait_for_storage_hashers(storage_index_t storage);

    // For tests only: called on the thread at each `cache_step` with the piece it concerns, so that
    // a test can hold a thread inside a piece's hashing and see another wait for the piece. A hook
    // may wait only for a bounded time: while it holds a hashing thread the piece stays marked
    // hashing, and whoever needs it quiet (a clear, a flush for memory, a storage's removal, a
    // block hash read from memory) parks, skips it or waits. At `waiting` the mutex is held: the
    // hook must not call into the cache. Unset, it costs one test of an empty function per step.
    // Set before the cache is used.
    void set_step_hook(std::function<void(cache_step, storage_index_t, piece_index_t)> hook)
    {
        m_step_hook = std::move(hook);
    }

private:
    struct cache_block
    {
        // The parked write job while dirty.
        disk_job* job = nullptr;
        // A flushed block's buffer, kept while the hasher still needs it.
        char* kept = nullptr;
        bool flushed = false;
        bool dirty() const noexcept { return job != nullptr; }
    };

    // A piece unlinks itself from every order when it is destroyed.
    using arrival_hook = boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;
    using rank_hook = boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

    struct cache_piece
    {
        storage_index_t storage{0};
        piece_index_t piece{0};
        std::vector<cache_block> blocks;
        std::optional<hasher> ph;
        std::optional<sha1_hash> digest;
        disk_job* waiting_hash = nullptr;
        disk_job* waiting_clear = nullptr;
        int v2_piece_size = 0;
        int piece_size = 0;
        int hash_cursor = 0;
        // While hashing: the first block whose data the hashing thread may read.
        int hashing_from = 0;
        int flush_cursor = 0;
        int dirty = 0;
        int pending_block_hashes = 0;
        bool hashing = false;
        bool flushing = false;
        bool hashed = false;
        bool flush_waiter = false;
        bool hash_waiter = false;
        // Places in the orders the flush and hash passes walk; linked while the piece is in that
        // order. A piece is flush requested (hash requested) while it is in that list.
        arrival_hook flush_requested_hook;
        arrival_hook hash_requested_hook;
        rank_hook ahead_hook;

        int num_blocks() const noexcept { return static_cast<int>(blocks.size()); }
        bool flush_requested() const noexcept { return flush_requested_hook.is_linked(); }
        bool hash_requested() const noexcept { return hash_requested_hook.is_linked(); }
        // Blocks hashed but not yet flushed.
        int ahead() const noexcept { return hash_cursor - flush_cursor; }
        int block_size(int block) const noexcept;
        bool needs_v1() const noexcept { return ph.has_value(); }
    };

    struct block_hash_request
    {
        storage_index_t storage{0};
        piece_index_t piece{0};
        std::shared_ptr<pread_storage> store;
        int block = 0;
        int length = 0;
        disk_buffer_holder buf;
    };

    // The pieces by (storage, piece): lookup, and the order of one storage's pieces.
    using key = std::pair<storage_index_t, piece_index_t>;
    using piece_map = std::map<key, std::unique_ptr<cache_piece>>;
    // The pieces with a flag, in the order they got it.
    template <arrival_hook cache_piece::*Hook>
    using arrival_list =
        boost::intrusive::list<cache_piece, boost::intrusive::member_hook<cache_piece, arrival_hook, Hook>,
                               boost::intrusive::constant_time_size<false>>;
    // The pieces with hashed but unflushed blocks, most first; equal ones in the order they got there.
    struct most_ahead_first
    {
        bool operator()(cache_piece const& a, cache_piece const& b) const noexcept { return a.ahead() > b.ahead(); }
    };
    using ahead_order = boost::intrusive::multiset<
        cache_piece, boost::intrusive::member_hook<cache_piece, rank_hook, &cache_piece::ahead_hook>,
        boost::intrusive::compare<most_ahead_first>, boost::intrusive::constant_time_size<false>>;

    int level() const noexcept { return m_cached_buffers + static_cast<int>(m_block_hashes.size()); }
    cache_piece* find(storage_index_t storage, piece_index_t piece);
    static char const* block_data(cache_block const& b) noexcept;
    void request_flush(cache_piece& p);
    void request_hashing(cache_piece& p);
    // Moves the cursors, keeping the piece's place in the ahead order.
    void set_cursors(cache_piece& p, int hash_cursor, int flush_cursor);
    void flush_span(std::unique_lock<std::mutex>& lock, cache_piece& p, int first, int end, flush_function const& flush,
                    clear_completion const& completion);
    void drop_piece_data(cache_piece& p, tailqueue<disk_job>& dropped);
    void release_kept_buffers(cache_piece& p, int end);
    // Gives back the kept buffers the hasher no longer needs.
    void release_hashed_buffers(cache_piece& p);
    // Clears the hashing flag and wakes whoever waits for it.
    void end_hashing(cache_piece& p);
    // Forgets a v1 piece's running hash and digest: its blocks are hashed again from the first.
    void restart_hash(cache_piece& p);
    // Carries out a parked clear once the piece is quiet.
    void maybe_release_clear(cache_piece& p, clear_completion const& completion, std::unique_lock<std::mutex>& lock);
    void erase(cache_piece& p);
    // Waits on the piece condition for `p`'s flush or hashing to end; the caller set its waiter flag.
    void wait_for_piece(std::unique_lock<std::mutex>& lock, cache_piece const& p);
    void flush_waiting(std::unique_lock<std::mutex>& lock, storage_index_t storage, piece_index_t piece,
                       flush_function const& flush, clear_completion const& completion, bool skip_when_awaited);
    void free_buffer(char* buf);

    std::mutex m_mutex;
    std::condition_variable m_piece_cond;
    piece_map m_pieces;
    // Declared after the pieces, so destroyed first: they only unlink.
    arrival_list<&cache_piece::flush_requested_hook> m_flush_requested;
    arrival_list<&cache_piece::hash_requested_hook> m_hash_requested;
    ahead_order m_ahead;
    disk_buffer_pool& m_pool;
    counters& m_stats;
    buffer_allocator_interface* m_allocator = nullptr;
    int m_cached_buffers = 0;
    int m_unhashed = 0;
    disk_watermark m_watermark;
    std::deque<block_hash_request> m_block_hashes;
    std::function<void(cache_step, storage_index_t, piece_index_t)> m_step_hook;
};

} // namespace quillon::aux
