// A disk back end over another one (the default unless told) whose reads and writes of chosen
// pieces complete with a chosen error in place of their own result, whose reads and writes of other
// chosen pieces complete only when the test lets them, whose hashes of chosen pieces complete with
// a chosen error or a wrong digest, held apart until the test lets them, and which notes the flags
// of every read; every other job is the other back end's.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "quillon/disk_interface.hpp"

namespace quillon::test {

// What the faulty disk fails, and the flags of each read it was asked for; read and changed on the
// network thread only.
struct disk_faults
{
    std::vector<piece_index_t> reads;
    std::vector<piece_index_t> writes;
    storage_error error;
    std::vector<disk_job_flags_t> read_flags;
    // Reads and writes of these pieces are done, but their completions wait for release_held.
    std::vector<piece_index_t> held_reads;
    std::vector<piece_index_t> held_writes;
    std::vector<std::function<void()>> held_completions;
    // Hashes of these pieces complete with hash_error, or with a wrong digest while it is clear.
    std::vector<piece_index_t> hashes;
    storage_error hash_error;
    // Hashes of these pieces are done, but their completions wait for release_held_hashes.
    std::vector<piece_index_t> held_hashes;
    std::vector<std::function<void()>> held_hash_completions;

    bool fails(std::vector<piece_index_t> const& pieces, piece_index_t piece) const
    {
        return std::find(pieces.begin(), pieces.end(), piece) != pieces.end();
    }
    void release_held()
    {
        auto const completions = std::move(held_completions);
        held_completions.clear();
        for (auto const& complete : completions) complete();
    }
    void release_held_hashes()
    {
        auto const completions = std::move(held_hash_completions);
        held_hash_completions.clear();
        for (auto const& complete : completions) complete();
    }
};

class faulty_disk final : public disk_interface
{
public:
    faulty_disk(std::unique_ptr<disk_interface> inner, std::shared_ptr<disk_faults> faults)
        : m_inner(std::move(inner)), m_faults(std::move(faults))
    {}

    storage_holder new_torrent(storage_params const& params, std::shared_ptr<void> const& torrent) override
    {
        return m_inner->new_torrent(params, torrent);
    }
    void remove_torrent(storage_index_t storage) override { m_inner->remove_torrent(storage); }

    void async_read(storage_index_t storage, peer_request const& r, read_handler handler,
                    disk_job_flags_t flags) override
    {
        m_faults->read_flags.push_back(flags);
        if (m_faults->fails(m_faults->reads, r.piece))
            handler = [h = std::move(handler), e = m_faults->error](disk_buffer_holder, storage_error const&) {
                h(disk_buffer_holder(), e);
            };
        if (m_faults->fails(m_faults->held_reads, r.piece))
            handler = [h = std::make_shared<read_handler>(std::move(handler)),
                       faults = m_faults](disk_buffer_holder buffer, storage_error const& e) {
                // Shared: the buffer is move-only, and the completion must be copyable.
                auto held = std::make_shared<disk_buffer_holder>(std::move(buffer));
                faults->held_completions.push_back([h, held, e] { (*h)(std::move(*held), e); });
            };
        m_inner->async_read(storage, r, std::move(handler), flags);
    }
    bool async_write(storage_index_t storage, peer_request const& r, char const* buf,
                     std::shared_ptr<disk_observer> observer, write_handler handler, disk_job_flags_t flags) override
    {
        if (m_faults->fails(m_faults->writes, r.piece))
            handler = [h = std::move(handler), e = m_faults->error](storage_error const&) { h(e); };
        if (m_faults->fails(m_faults->held_writes, r.piece))
            handler = [h = std::move(handler), faults = m_faults](storage_error const& e) {
                faults->held_completions.push_back([h, e] { h(e); });
            };
        return m_inner->async_write(storage, r, buf, std::move(observer), std::move(handler), flags);
    }
    void async_hash(storage_index_t storage, piece_index_t piece, std::span<sha256_hash> block_hashes,
                    disk_job_flags_t flags, hash_handler handler) override
    {
        if (m_faults->fails(m_faults->hashes, piece))
            handler = [h = std::move(handler), e = m_faults->hash_error](piece_index_t p, sha1_hash const& digest,
                                                                         storage_error const& error) {
                sha1_hash wrong = digest;
                wrong[0] = static_cast<std::uint8_t>(~wrong[0]);
                h(p, e ? sha1_hash() : wrong, e ? e : error);
            };
        if (m_faults->fails(m_faults->held_hashes, piece))
            // Shared, not copied: a copy would take another vector than the one the block hashes fill.
            handler = [h = std::make_shared<hash_handler>(std::move(handler)),
                       faults = m_faults](piece_index_t p, sha1_hash const& digest, storage_error const& e) {
                faults->held_hash_completions.push_back([h, p, digest, e] { (*h)(p, digest, e); });
            };
        m_inner->async_hash(storage, piece, block_hashes, flags, std::move(handler));
    }
    void async_hash2(storage_index_t storage, piece_index_t piece, int offset, disk_job_flags_t flags,
                     hash2_handler handler) override
    {
        m_inner->async_hash2(storage, piece, offset, flags, std::move(handler));
    }
    void async_move_storage(storage_index_t storage, std::string path, move_flags_t flags,
                            move_storage_handler handler) override
    {
        m_inner->async_move_storage(storage, std::move(path), flags, std::move(handler));
    }
    void async_release_files(storage_index_t storage, std::function<void()> handler) override
    {
        m_inner->async_release_files(storage, std::move(handler));
    }
    void async_check_files(storage_index_t storage, add_torrent_params const* resume_data,
                           std::vector<std::string> links, check_files_handler handler) override
    {
        m_inner->async_check_files(storage, resume_data, std::move(links), std::move(handler));
    }
    void async_stop_torrent(storage_index_t storage, std::function<void()> handler) override
    {
        m_inner->async_stop_torrent(storage, std::move(handler));
    }
    void async_rename_file(storage_index_t storage, file_index_t index, std::string name,
                           rename_file_handler handler) override
    {
        m_inner->async_rename_file(storage, index, std::move(name), std::move(handler));
    }
    void async_delete_files(storage_index_t storage, remove_flags_t options, delete_files_handler handler) override
    {
        m_inner->async_delete_files(storage, options, std::move(handler));
    }
    void async_set_file_priority(storage_index_t storage, std::vector<download_priority_t> priorities,
                                 file_priority_handler handler) override
    {
        m_inner->async_set_file_priority(storage, std::move(priorities), std::move(handler));
    }
    void async_clear_piece(storage_index_t storage, piece_index_t piece, clear_piece_handler handler) override
    {
        m_inner->async_clear_piece(storage, piece, std::move(handler));
    }

    void update_stats_counters(aux::counters& c) const override { m_inner->update_stats_counters(c); }
    std::vector<open_file_state> get_status(storage_index_t storage) const override
    {
        return m_inner->get_status(storage);
    }
    void abort(bool wait) override
    {
        // What the test never let complete goes with the disk, as a stopped disk's jobs do.
        m_faults->held_completions.clear();
        m_faults->held_hash_completions.clear();
        m_inner->abort(wait);
    }
    void submit_jobs() override { m_inner->submit_jobs(); }
    void settings_updated() override { m_inner->settings_updated(); }

private:
    std::unique_ptr<disk_interface> m_inner;
    std::shared_ptr<disk_faults> m_faults;
};

inline disk_io_constructor_type faulty_disk_constructor(std::shared_ptr<disk_faults> faults,
                                                        disk_io_constructor_type inner = default_disk_io_constructor)
{
    return [faults, inner](boost::asio::io_context& ios, settings_interface const& settings, aux::counters& counters) {
        return std::make_unique<faulty_disk>(inner(ios, settings, counters), faults);
    };
}

} // namespace quillon::test
