// The disk subsystem as the session, torrents and connections see it: asynchronous jobs whose
// handlers run on the network thread, and the records that cross that boundary.
#pragma once

#include "quillon/disk_buffer_holder.hpp"
#include "quillon/disk_observer.hpp"
#include "quillon/download_priority.hpp"
#include "quillon/flags.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/storage_error.hpp"
#include "quillon/storage_mode.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/time.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace quillon {

class settings_interface;
class file_storage;
class renamed_files;
struct add_torrent_params;

namespace aux {
class counters;
}

// Names one torrent's storage inside the back end that issued it.
using storage_index_t = strong_typedef<std::int32_t, struct storage_index_tag>;

using disk_status_t = bitfield_flag<std::uint8_t, struct disk_status_tag>;
namespace disk_status {
inline constexpr disk_status_t fatal_disk_error{0x01};
// The resume data cannot be trusted: hash every piece.
inline constexpr disk_status_t need_full_check{0x02};
// A move with fail_if_exist found a file at the destination.
inline constexpr disk_status_t file_exist{0x04};
// A file on disk is larger than the metadata says.
inline constexpr disk_status_t oversized_file{0x08};
} // namespace disk_status

using disk_job_flags_t = bitfield_flag<std::uint8_t, struct disk_job_flags_tag>;
namespace disk_job_flags {
// Back-end state; callers pass these as zero.
inline constexpr disk_job_flags_t fence{0x02};
inline constexpr disk_job_flags_t in_progress{0x04};
inline constexpr disk_job_flags_t aborted{0x40};
// What callers pass.
inline constexpr disk_job_flags_t sequential_access{0x08};
inline constexpr disk_job_flags_t volatile_read{0x10};
inline constexpr disk_job_flags_t v1_hash{0x20};
inline constexpr disk_job_flags_t flush_piece{0x80};
} // namespace disk_job_flags

using remove_flags_t = bitfield_flag<std::uint8_t, struct remove_flags_tag>;
namespace remove_flags {
// The torrent's files and the directories they leave empty.
inline constexpr remove_flags_t delete_files{0x01};
inline constexpr remove_flags_t delete_partfile{0x02};
} // namespace remove_flags

enum class move_flags_t : std::uint8_t
{
    always_replace_files = 0,
    fail_if_exist = 1,
    dont_replace = 2,
    // Move nothing; the new path becomes the save path (and every piece is checked).
    reset_save_path = 3,
    reset_save_path_unchecked = 4,
};

using file_open_mode_t = bitfield_flag<std::uint8_t, struct file_open_mode_tag>;
namespace file_open_mode {
inline constexpr file_open_mode_t read_only{0x00};
inline constexpr file_open_mode_t write_only{0x01};
inline constexpr file_open_mode_t read_write{0x02};
inline constexpr file_open_mode_t rw_mask{0x03};
inline constexpr file_open_mode_t sparse{0x04};
inline constexpr file_open_mode_t no_atime{0x08};
inline constexpr file_open_mode_t random_access{0x20};
inline constexpr file_open_mode_t mmapped{0x80};
inline constexpr file_open_mode_t locked{0x00};
} // namespace file_open_mode

// One file a back end holds open.
struct open_file_state
{
    file_index_t file_index{0};
    file_open_mode_t open_mode;
    time_point last_use;
};

// What new_torrent receives; the back end copies what it keeps.
struct storage_params
{
    file_storage const& files;
    quillon::renamed_files const& renamed_files;
    std::string_view path;
    std::string_view part_file_dir;
    storage_mode_t mode = storage_mode_sparse;
    std::vector<download_priority_t> const& priorities;
    // The first 20 bytes of the v2 info-hash when there is one, else the v1 info-hash.
    sha1_hash info_hash;
    bool v1_hashes = true;
    bool v2_hashes = false;
};

class disk_interface;

// Owns one storage of a back end: removes it from the back end when dropped or overwritten.
class storage_holder
{
public:
    storage_holder() noexcept = default;
    storage_holder(storage_index_t index, disk_interface& disk) noexcept : m_disk(&disk), m_index(index) {}
    storage_holder(storage_holder&& other) noexcept;
    storage_holder& operator=(storage_holder&& other) noexcept;
    storage_holder(storage_holder const&) = delete;
    storage_holder& operator=(storage_holder const&) = delete;
    ~storage_holder() { reset(); }

    void reset() noexcept;

    explicit operator bool() const noexcept { return m_disk != nullptr; }
    storage_index_t index() const noexcept { return m_index; }

private:
    disk_interface* m_disk = nullptr;
    storage_index_t m_index{0};
};

using read_handler = std::function<void(disk_buffer_holder, storage_error const&)>;
using write_handler = std::function<void(storage_error const&)>;
using hash_handler = std::function<void(piece_index_t, sha1_hash const&, storage_error const&)>;
using hash2_handler = std::function<void(piece_index_t, sha256_hash const&, storage_error const&)>;
using move_storage_handler = std::function<void(disk_status_t, std::string, storage_error const&)>;
using check_files_handler = std::function<void(disk_status_t, storage_error const&)>;
using rename_file_handler = std::function<void(std::string, file_index_t, storage_error const&)>;
using delete_files_handler = std::function<void(storage_error const&)>;
using file_priority_handler = std::function<void(storage_error const&, std::vector<download_priority_t>)>;
using clear_piece_handler = std::function<void(piece_index_t)>;

// Every operation is called on the network thread. The asynchronous ones queue a job; its handler
// is posted to the network thread, never run inside the call, except for an async_read request the
// back end refuses at once.
class disk_interface
{
public:
    virtual storage_holder new_torrent(storage_params const& params, std::shared_ptr<void> const& torrent) = 0;
    // The index may be handed out again afterwards.
    virtual void remove_torrent(storage_index_t storage) = 0;

    virtual void async_read(storage_index_t storage, peer_request const& r, read_handler handler,
                            disk_job_flags_t flags = {}) = 0;
    // Copies the bytes before returning. True: stop writing until the observer is told.
    virtual bool async_write(storage_index_t storage, peer_request const& r, char const* buf,
                             std::shared_ptr<disk_observer> observer, write_handler handler,
                             disk_job_flags_t flags = {}) = 0;
    // Fills block_hashes (one per 16 KiB block, or empty) before the handler runs; the caller
    // keeps that memory alive until then.
    virtual void async_hash(storage_index_t storage, piece_index_t piece, std::span<sha256_hash> block_hashes,
                            disk_job_flags_t flags, hash_handler handler) = 0;
    virtual void async_hash2(storage_index_t storage, piece_index_t piece, int offset, disk_job_flags_t flags,
                             hash2_handler handler) = 0;
    virtual void async_move_storage(storage_index_t storage, std::string path, move_flags_t flags,
                                    move_storage_handler handler) = 0;
    virtual void async_release_files(storage_index_t storage, std::function<void()> handler) = 0;
    // resume_data may be null; links is indexed by file and may be empty.
    virtual void async_check_files(storage_index_t storage, add_torrent_params const* resume_data,
                                   std::vector<std::string> links, check_files_handler handler) = 0;
    virtual void async_stop_torrent(storage_index_t storage, std::function<void()> handler) = 0;
    virtual void async_rename_file(storage_index_t storage, file_index_t index, std::string name,
                                   rename_file_handler handler) = 0;
    virtual void async_delete_files(storage_index_t storage, remove_flags_t options, delete_files_handler handler) = 0;
    virtual void async_set_file_priority(storage_index_t storage, std::vector<download_priority_t> priorities,
                                         file_priority_handler handler) = 0;
    virtual void async_clear_piece(storage_index_t storage, piece_index_t piece, clear_piece_handler handler) = 0;

    // Stores the back end's gauges into the session's counters.
    virtual void update_stats_counters(aux::counters& c) const = 0;
    virtual std::vector<open_file_state> get_status(storage_index_t storage) const = 0;
    // Stops the disk threads; with `wait`, returns once they have ended.
    virtual void abort(bool wait) = 0;
    // Hands the jobs queued so far to the disk threads.
    virtual void submit_jobs() = 0;
    // The settings changed: re-read them.
    virtual void settings_updated() = 0;

    virtual ~disk_interface() = default;
};

// The four back ends by name. The settings and counters outlive the object made.
std::unique_ptr<disk_interface> pread_disk_io_constructor(boost::asio::io_context& ios,
                                                          settings_interface const& settings, aux::counters& counters);
std::unique_ptr<disk_interface> mmap_disk_io_constructor(boost::asio::io_context& ios,
                                                         settings_interface const& settings, aux::counters& counters);
std::unique_ptr<disk_interface> posix_disk_io_constructor(boost::asio::io_context& ios,
                                                          settings_interface const& settings, aux::counters& counters);
// Forwards to pread_disk_io_constructor.
std::unique_ptr<disk_interface>
default_disk_io_constructor(boost::asio::io_context& ios, settings_interface const& settings, aux::counters& counters);

} // namespace quillon
