// Hashing a new torrent's files: a private event loop and disk back end read every piece and
// store its v1 hash and its file's v2 piece hash in the creator.
#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/fork_stamp.hpp"
#include "quillon/aux/merkle.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/disk_buffer_holder.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon {
namespace {

class piece_hasher
{
public:
    piece_hasher(create_torrent& t, file_storage const& fs, disk_interface& disk, storage_index_t storage,
                 int in_flight, std::function<void(piece_index_t)> const& progress, error_code& ec)
        : m_torrent(t), m_files(fs), m_disk(disk), m_storage(storage), m_progress(progress), m_ec(ec)
    {
        m_flags = disk_job_flags::sequential_access;
        if (!t.is_v2_only()) m_flags |= disk_job_flags::v1_hash;
        std::size_t const blocks = t.is_v1_only() ? 0 : static_cast<std::size_t>(t.piece_length() / default_block_size);
        m_block_hashes.assign(static_cast<std::size_t>(in_flight), std::vector<sha256_hash>(blocks));
    }

    void start()
    {
        for (std::size_t slot = 0; slot < m_block_hashes.size() && m_next_piece < m_files.num_pieces(); ++slot)
            issue(slot);
        m_disk.submit_jobs();
    }

    // Tells progress of each piece hashed since the last call and gives its buffer the next piece.
    // Called between the loop's handlers, so that progress runs outside the loop's frames; in a
    // child forked inside progress, it returns at once with forked() true, touching nothing of the
    // back end's again.
    void settle()
    {
        bool issued = false;
        for (std::size_t const slot : m_hashed)
        {
            report_progress();
            if (forked()) return;
            ++m_completed;
            if (m_stopped) continue;
            if (m_next_piece < m_files.num_pieces())
            {
                issue(slot);
                issued = true;
            }
            else if (m_completed == m_files.num_pieces())
            {
                stop();
            }
        }
        m_hashed.clear();
        if (issued) m_disk.submit_jobs();
    }

    // Stops the back end once; called when done, on the first failure or raise, and at the end.
    void stop()
    {
        if (m_stopped) return;
        m_stopped = true;
        m_disk.abort(true);
    }

    bool forked() const noexcept { return m_origin.inherited(); }

    void rethrow_progress_error() const
    {
        if (m_progress_error) std::rethrow_exception(m_progress_error);
    }

private:
    void issue(std::size_t slot)
    {
        piece_index_t const piece(m_next_piece++);
        m_disk.async_hash(m_storage, piece, m_block_hashes[slot], m_flags,
                          [this, slot](piece_index_t p, sha1_hash const& hash, storage_error const& error) {
                              on_hashed(slot, p, hash, error);
                          });
    }

    void on_hashed(std::size_t slot, piece_index_t piece, sha1_hash const& hash, storage_error const& error)
    {
        if (error)
        {
            // A later failure overwrites an earlier one, but a job in flight that our own stop
            // cancelled did not fail of itself.
            if (!(m_stopped && error.ec == boost::asio::error::operation_aborted)) m_ec = error.ec;
            stop();
            return;
        }

        // A job that finishes after another failed is still stored and counted; it only issues
        // nothing new.
        if (!m_torrent.is_v2_only()) m_torrent.set_hash(piece, hash);
        if (!m_torrent.is_v1_only()) store_v2_hash(m_block_hashes[slot], piece);
        m_hashed.push_back(slot);
    }

    // A progress callable that raised is not called again; its exception waits for the loop's end.
    void report_progress()
    {
        if (!m_progress || m_progress_error) return;
        try
        {
            m_progress(piece_index_t(m_completed));
        }
        catch (...)
        {
            m_progress_error = std::current_exception();
            if (!forked()) stop();
        }
    }

    // Every file starts on a piece boundary in a v2 layout, so the piece lies in one file.
    void store_v2_hash(std::vector<sha256_hash>& blocks, piece_index_t piece)
    {
        file_index_t const file = m_files.file_index_at_piece(piece);
        if (m_files.pad_file_at(file)) return;
        int const in_piece = m_files.blocks_in_piece_v2(piece);
        int const leafs = m_files.file_size(file) >= m_files.piece_length()
                              ? m_files.piece_length() / default_block_size
                              : aux::merkle_num_leafs(m_files.file_num_blocks(file));
        std::fill(blocks.begin() + in_piece, blocks.begin() + leafs, sha256_hash());
        sha256_hash const root =
            aux::merkle_compute_root(std::span<sha256_hash const>(blocks.data(), std::size_t(leafs)), sha256_hash());
        int const first_piece = static_cast<int>(m_files.file_offset(file) / m_files.piece_length());
        m_torrent.set_v2_piece_hash(file, piece_index_t(static_cast<int>(piece) - first_piece), root);
    }

    create_torrent& m_torrent;
    file_storage const& m_files;
    disk_interface& m_disk;
    storage_index_t m_storage;
    std::function<void(piece_index_t)> const& m_progress;
    error_code& m_ec;
    disk_job_flags_t m_flags;
    // One buffer per job in flight; a finished job's buffer goes to the next piece.
    std::vector<std::vector<sha256_hash>> m_block_hashes;
    // The buffers of the pieces hashed since the last settle.
    std::vector<std::size_t> m_hashed;
    int m_next_piece = 0;
    int m_completed = 0;
    // Set on the first failure or raise too: from then on no job is issued.
    bool m_stopped = false;
    std::exception_ptr m_progress_error;
    // The back end's threads are in this process only.
    aux::fork_stamp const m_origin;
};

// The private loop and the back end whose threads run its jobs.
struct hashing_loop
{
    boost::asio::io_context ios;
    aux::counters counters;
    std::unique_ptr<disk_interface> disk;
    storage_holder storage;
};

// At least one job, so that the call ends with every piece hashed, and no more than the pieces,
// each job holding a block-hash buffer of its own: worked out in 64 bits, since any thread count
// can come from a settings pack.
int jobs_in_flight(settings_pack const& settings, file_storage const& fs)
{
    std::int64_t const wanted = std::max({std::int64_t{4} * settings.get_int(settings_pack::hashing_threads),
                                          std::int64_t{1024 * 1024} / std::max(fs.piece_length(), 1), std::int64_t{1}});
    return static_cast<int>(std::min<std::int64_t>(wanted, fs.num_pieces()));
}

} // namespace

void set_piece_hashes(create_torrent& t, std::string const& path, settings_pack const& settings,
                      create_torrent_disk_io const& disk_io_constructor,
                      std::function<void(piece_index_t)> const& progress, error_code& ec)
{
    ec.clear();
    std::string const root = aux::normalize_path(path);
    if (t.file_list().empty())
    {
        ec = errors::no_files_in_torrent;
        return;
    }
    if (t.total_size() == 0)
    {
        ec = errors::torrent_invalid_length;
        return;
    }

    file_storage const& fs = t.files();
    renamed_files const renames;
    std::vector<download_priority_t> const priorities;
    storage_params const params{fs,          renames,         root,           {}, storage_mode_sparse, priorities,
                                sha1_hash(), !t.is_v2_only(), !t.is_v1_only()};
    auto loop = std::make_unique<hashing_loop>();
    loop->disk = disk_io_constructor(loop->ios, settings, loop->counters);
    loop->storage = loop->disk->new_torrent(params, nullptr);

    piece_hasher hasher(t, fs, *loop->disk, loop->storage.index(), jobs_in_flight(settings, fs), progress, ec);
    hasher.start();
    while (loop->ios.run_one() != 0)
    {
        // The loop stops itself when a handler leaves it no work; the pieces settled may give it
        // more.
        loop->ios.restart();
        hasher.settle();
        if (hasher.forked())
        {
            // A child forked inside progress has none of the back end's threads, one of which may
            // have held a lock of the loop's or the back end's at the fork: the loop is left as it
            // is, and the hashing stops as stopped from outside.
            static_cast<void>(loop.release());
            hasher.rethrow_progress_error();
            ec = boost::asio::error::operation_aborted;
            return;
        }
    }

    loop->storage.reset();
    hasher.stop();
    loop->disk.reset();
    hasher.rethrow_progress_error();
}

void set_piece_hashes(create_torrent& t, std::string const& path, std::function<void(piece_index_t)> const& progress,
                      error_code& ec)
{
    set_piece_hashes(t, path, settings_pack(), default_disk_io_constructor, progress, ec);
}

} // namespace quillon
