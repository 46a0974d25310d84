// The record of one queued disk operation in the threaded back ends: its flags, result, error,
// the kind's arguments with the caller's handler, and the storage it works on.
#pragma once

#include "quillon/aux/open_mode.hpp"
#include "quillon/disk_interface.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quillon::aux {

namespace job {

struct read
{
    disk_buffer_holder buf;
    std::uint16_t buffer_size = 0;
    piece_index_t piece{0};
    std::int32_t offset = 0;
    read_handler handler;
};

struct write
{
    disk_buffer_holder buf;
    piece_index_t piece{0};
    std::int32_t offset = 0;
    std::uint16_t buffer_size = 0;
    // Set by the block cache when it takes the block.
    char const* data = nullptr;
    write_handler handler;
};

struct hash
{
    piece_index_t piece{0};
    // The caller's, filled before the handler runs.
    std::span<sha256_hash> block_hashes;
    sha1_hash piece_hash;
    hash_handler handler;
};

struct hash2
{
    piece_index_t piece{0};
    std::int32_t offset = 0;
    sha256_hash piece_hash2;
    hash2_handler handler;
};

struct move_storage
{
    // The save path in effect once the job has run.
    std::string path;
    move_flags_t move_flags = move_flags_t::always_replace_files;
    move_storage_handler handler;
};

struct release_files
{
    std::function<void()> handler;
};

struct delete_files
{
    remove_flags_t flags;
    delete_files_handler handler;
};

struct check_fastresume
{
    // Absent when the caller gave no links.
    std::unique_ptr<std::vector<std::string>> links;
    add_torrent_params const* resume_data = nullptr;
    check_files_handler handler;
};

struct rename_file
{
    file_index_t file_index{0};
    std::string name;
    rename_file_handler handler;
};

struct stop_torrent
{
    std::function<void()> handler;
};

struct file_priority
{
    std::vector<download_priority_t> prio;
    file_priority_handler handler;
};

struct clear_piece
{
    piece_index_t piece{0};
    clear_piece_handler handler;
};

// A read half served from memory; its handler is the read's.
struct partial_read
{
    disk_buffer_holder buf;
    std::uint16_t buffer_offset = 0;
    std::uint16_t buffer_size = 0;
    piece_index_t piece{0};
    std::int32_t offset = 0;
    read_handler handler;
};

} // namespace job

// The alternatives' order is the job kind the statistics count by.
using disk_job_action = std::variant<job::read, job::write, job::hash, job::hash2, job::move_storage,
                                     job::release_files, job::delete_files, job::check_fastresume, job::rename_file,
                                     job::stop_torrent, job::file_priority, job::clear_piece, job::partial_read>;

enum class job_kind : std::uint8_t
{
    read,
    write,
    hash,
    hash2,
    move_storage,
    release_files,
    delete_files,
    check_fastresume,
    rename_file,
    stop_torrent,
    file_priority,
    clear_piece,
    partial_read,
};
inline constexpr int num_job_kinds = std::variant_size_v<disk_job_action>;

struct disk_job
{
    disk_job(disk_job_flags_t f, disk_job_action a, std::shared_ptr<void> s) noexcept
        : flags(f), action(std::move(a)), storage(std::move(s))
    {}

    job_kind kind() const noexcept { return static_cast<job_kind>(action.index()); }
    // Hands the result and error to the caller's handler.
    void call_callback();

    disk_job* next = nullptr;
    disk_job_flags_t flags;
    // A disk_status_t for the kinds that report one.
    std::uint8_t ret = 0;
    storage_error error;
    disk_job_action action;
    // The back end's storage object of the job's torrent.
    std::shared_ptr<void> storage;
};

class counters;

inline bool has_flag(disk_job const* j, disk_job_flags_t f) noexcept { return (j->flags & f) == f; }

// How the job's files are opened for its reads and writes.
inline open_mode_t job_open_mode(disk_job const* j) noexcept
{
    return has_flag(j, disk_job_flags::sequential_access) ? open_mode::sequential_access : open_mode_t{};
}

// The gauge "disk.num_fenced_*" of a fence job's kind; -1 for the kinds that never take a fence.
int fence_counter(job_kind kind) noexcept;

// A job that will not run: operation aborted, no file.
storage_error aborted_error() noexcept;

// Runs a job's action and returns its status. What the action throws becomes the job's error
// with the operation `exception` and fatal_disk_error, so that it never reaches a disk thread's
// top level.
std::uint8_t run_job_action(disk_job* j, std::function<std::uint8_t()> const& action);

using disk_clock = std::chrono::steady_clock;
// Adds the microseconds since start to the operation's time gauge and to "disk.disk_job_time".
void add_job_time(counters& c, int time_counter, disk_clock::time_point start) noexcept;

} // namespace quillon::aux
