// Blocks handed to the memory-mapped back end's writes and not yet written. Reads and hashes of
// such a block are answered from the queued copy, and the number of entries is the back end's
// measure of write back pressure.
#pragma once

#include "quillon/aux/disk_watermark.hpp"
#include "quillon/disk_interface.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quillon::aux {

// Where a written block goes. Reads and hashes look up block-aligned offsets only.
struct torrent_location
{
    storage_index_t storage{0};
    piece_index_t piece{0};
    int offset = 0;

    bool operator==(torrent_location const&) const noexcept = default;
};

struct torrent_location_hash
{
    std::size_t operator()(torrent_location const& l) const noexcept;
};

class store_buffer
{
public:
    // Who first hashed a buffered v2 block: its write stores the hash for the piece's hash job; a
    // hash job that took it uses it itself.
    enum class block_hasher : std::uint8_t
    {
        nobody,
        write,
        hash_job,
    };
    struct buffered_block
    {
        char const* data = nullptr;
        block_hasher hashed_by = block_hasher::nobody;
    };

    // Observers waiting for the buffer to drain are told on this context.
    explicit store_buffer(boost::asio::io_context& ios);

    void set_max(int max_blocks);

    // The buffer is owned by the queued write job; the entry only points into it. A location
    // already buffered keeps its first entry. True: the writer must wait for the observer's call.
    bool insert(torrent_location loc, char const* buffer, std::shared_ptr<disk_observer> const& observer);

    // Calls f(buffer) under the lock, which keeps the buffer alive meanwhile. False when the
    // location is not buffered; f is then not called.
    template <typename F>
    bool get(torrent_location loc, F&& f)
    {
        std::lock_guard lock(m_mutex);
        auto const it = m_store.find(loc);
        if (it == m_store.end()) return false;
        f(it->second.data);
        return true;
    }

    // As get, with the whole entry: f(buffered_block&).
    template <typename F>
    bool get_entry(torrent_location loc, F&& f)
    {
        std::lock_guard lock(m_mutex);
        auto const it = m_store.find(loc);
        if (it == m_store.end()) return false;
        f(it->second);
        return true;
    }

    // Calls f(first, second), null for a location not buffered, when at least one is; returns its
    // result, or 0 without calling f.
    template <typename F>
    int get2(torrent_location first, torrent_location second, F&& f)
    {
        std::lock_guard lock(m_mutex);
        auto const a = m_store.find(first);
        auto const b = m_store.find(second);
        if (a == m_store.end() && b == m_store.end()) return 0;
        return f(a == m_store.end() ? nullptr : a->second.data, b == m_store.end() ? nullptr : b->second.data);
    }

    // The write of loc has finished. A location with no entry (its entry was shared with an
    // earlier write of the same block, which removed it) is left alone.
    void erase(torrent_location loc);

    // The block's write hashes it: true when the location is buffered and nobody hashed it yet.
    bool take_hash(torrent_location loc);

    int size() const;

private:
    mutable std::mutex m_mutex;
    std::unordered_map<torrent_location, buffered_block, torrent_location_hash> m_store;
    disk_watermark m_watermark;
};

} // namespace quillon::aux
