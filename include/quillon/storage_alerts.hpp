// The alerts about a torrent's data on disk and its resume data: moves, deletes, renames, file
// errors, file priorities, saved and rejected resume data and cache flushes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quillon/add_torrent_params.hpp"
#include "quillon/alert.hpp"
#include "quillon/alert_string_arena.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/entry.hpp"
#include "quillon/error_code.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/operations.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

// A rename job succeeded.
class file_renamed_alert final : public torrent_alert
{
public:
    file_renamed_alert(alert_string_arena& arena, torrent_alert_origin const& h, std::string_view new_name,
                       std::string_view old_name, file_index_t file);

    QUILLON_DEFINE_ALERT(alert_number::file_renamed, 2, alert_category::storage);

    char const* new_name() const noexcept { return m_arena.get().ptr(m_new_name_idx); }
    // The file's path within the torrent before the rename.
    char const* old_name() const noexcept { return m_arena.get().ptr(m_old_name_idx); }

    file_index_t const index;
    // The new name.
    std::string name;

private:
    std::int32_t m_new_name_idx;
    std::int32_t m_old_name_idx;
};

// A rename job failed, or could not be started.
class file_rename_failed_alert final : public torrent_alert
{
public:
    file_rename_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h, file_index_t file,
                             error_code const& e);

    QUILLON_DEFINE_ALERT(alert_number::file_rename_failed, 2, alert_category::storage);

    file_index_t const index;
    error_code const error;
};

// The torrent's save path changed, with or without files to move.
class storage_moved_alert final : public torrent_alert
{
public:
    storage_moved_alert(alert_string_arena& arena, torrent_alert_origin const& h, std::string_view new_path,
                        std::string_view old_path);

    QUILLON_DEFINE_ALERT(alert_number::storage_moved, 2, alert_category::storage);

    char const* storage_path() const noexcept { return m_arena.get().ptr(m_new_path_idx); }
    char const* old_path() const noexcept { return m_arena.get().ptr(m_old_path_idx); }

    // The new save path.
    std::string path;

private:
    std::int32_t m_new_path_idx;
    std::int32_t m_old_path_idx;
};

// Moving the storage failed; a torrent being removed reports operation_aborted.
class storage_moved_failed_alert final : public torrent_alert
{
public:
    storage_moved_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h, error_code const& e,
                               std::string_view file, operation_t o);

    QUILLON_DEFINE_ALERT(alert_number::storage_moved_failed, 2, alert_category::storage);

    // The file the failure concerns; may be empty.
    char const* file_path() const noexcept { return m_arena.get().ptr(m_file_idx); }

    error_code const error;
    operation_t op;
    // The name of `op`.
    char const* operation;

private:
    std::int32_t m_file_idx;
};

// The files of a removed torrent were deleted. The message shows the alert's own hashes.
class torrent_deleted_alert final : public torrent_alert
{
public:
    torrent_deleted_alert(alert_string_arena& arena, torrent_alert_origin const& h, info_hash_t const& hashes);

    QUILLON_DEFINE_ALERT(alert_number::torrent_deleted, 2, alert_category::storage);

    // The best of `info_hashes`.
    sha1_hash info_hash;
    info_hash_t info_hashes;
};

// Deleting the files of a removed torrent failed or could not start. The message shows the alert's
// own hashes.
class torrent_delete_failed_alert final : public torrent_alert
{
public:
    torrent_delete_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h, error_code const& e,
                                info_hash_t const& hashes);

    QUILLON_DEFINE_ALERT(alert_number::torrent_delete_failed, 2, alert_category::error | alert_category::storage);

    error_code const error;
    // The best of `info_hashes`.
    sha1_hash info_hash;
    info_hash_t info_hashes;
    // The error's text.
    std::string msg;
};

// The resume data the host asked for, both as parameters to add the torrent again and as the
// bencode tree, written once here on the posting thread.
class save_resume_data_alert final : public torrent_alert
{
public:
    save_resume_data_alert(alert_string_arena& arena, add_torrent_params&& p, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::save_resume_data, 2, alert_category::storage);

    // `params.info_hash` is the best of `params.info_hashes`.
    add_torrent_params params;
    // Shared, so that the host may keep the tree after the alert is gone.
    std::shared_ptr<entry> resume_data;
};

// A request for resume data produced none.
class save_resume_data_failed_alert final : public torrent_alert
{
public:
    save_resume_data_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h, error_code const& e);

    QUILLON_DEFINE_ALERT(alert_number::save_resume_data_failed, 2, alert_category::error | alert_category::storage);

    error_code const error;
    // The error's text.
    std::string msg;
};

// A disk job, a check or a disk write of the torrent failed on a file.
class file_error_alert final : public torrent_alert
{
public:
    file_error_alert(alert_string_arena& arena, error_code const& e, std::string_view file, operation_t o,
                     torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::file_error, 1,
                         alert_category::error | alert_category::storage | alert_category::status);

    char const* filename() const noexcept { return m_arena.get().ptr(m_file_idx); }

    error_code const error;
    operation_t op;
    // The file's path.
    std::string file;
    // The error's text.
    std::string msg;

private:
    std::int32_t m_file_idx;
};

// The torrent's resume data was rejected, when it started or when the disk checked it.
class fastresume_rejected_alert final : public torrent_alert
{
public:
    fastresume_rejected_alert(alert_string_arena& arena, torrent_alert_origin const& h, error_code const& e,
                              std::string_view file, operation_t o);

    QUILLON_DEFINE_ALERT(alert_number::fastresume_rejected, 2, alert_category::error | alert_category::status);

    // The file the rejection concerns; may be empty.
    char const* file_path() const noexcept { return m_arena.get().ptr(m_file_idx); }

    error_code error;
    operation_t op;
    // The name of `op`.
    char const* operation;
    // The error's text.
    std::string msg;

private:
    std::int32_t m_file_idx;
};

// A flush of the torrent's cached disk data completed. Its message is the torrent's short hash.
class cache_flushed_alert final : public torrent_alert
{
public:
    cache_flushed_alert(alert_string_arena& arena, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::cache_flushed, 1, alert_category::storage);
};

// New file priorities reached the disk.
class file_prio_alert final : public torrent_alert
{
public:
    file_prio_alert(alert_string_arena& arena, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::file_prio, 0, alert_category::storage);
};

// A file on disk is larger than the torrent says.
class oversized_file_alert final : public torrent_alert
{
public:
    oversized_file_alert(alert_string_arena& arena, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::oversized_file, 0, alert_category::storage);
};

} // namespace quillon
