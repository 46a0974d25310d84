// Construction and messages of the storage, file and resume-data alerts.
#include "quillon/storage_alerts.hpp"

#include "quillon/aux/alert_message.hpp"
#include "quillon/write_resume_data.hpp"

namespace quillon {

// Builds the alerts about renamed, moved, deleted and failing files and about resume data, and
// words them. Names and paths are copied into the arena and kept as an index, and some alerts also
// hold an owned string of the same text. message() usually starts from the torrent text and
// appends names through accessors such as old_name(). The two deletion alerts start from their own
// copy of the info hashes instead. Failures keep the error code, and several also keep its text as
// it was at construction.
file_renamed_alert::file_renamed_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                       std::string_view new_name, std::string_view old_name, file_index_t file)
    : torrent_alert(arena, h),
      index(file),
      name(new_name),
      m_new_name_idx(arena.copy_string(new_name)),
      m_old_name_idx(arena.copy_string(old_name))
{}

std::string file_renamed_alert::message() const
{
    // Only the part up to the opening quote goes through the buffer; the names are appended whole.
    return torrent_alert::message() + aux::format_message(200, ": file %d renamed from \"", static_cast<int>(index))
           + old_name() + "\" to \"" + new_name() + "\"";
}

file_rename_failed_alert::file_rename_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                                   file_index_t file, error_code const& e)
    : torrent_alert(arena, h), index(file), error(e)
{}

std::string file_rename_failed_alert::message() const
{
    // Just the file index passes through the limit of 200; the error text is appended whole,
    // however long it is.
    return torrent_alert::message() + aux::format_message(200, ": failed to rename file %d: ", static_cast<int>(index))
           + error.message();
}

// The new path is held both as an owned string and in the arena, the old path in the arena alone.
storage_moved_alert::storage_moved_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                         std::string_view new_path, std::string_view old_path)
    : torrent_alert(arena, h),
      path(new_path),
      m_new_path_idx(arena.copy_string(new_path)),
      m_old_path_idx(arena.copy_string(old_path))
{}

std::string storage_moved_alert::message() const
{
    return torrent_alert::message() + " moved storage from \"" + old_path() + "\" to: \"" + storage_path() + "\"";
}

// The operation is kept as a value in op and as its name in operation. Both are set from the
// parameter, so neither depends on the other being initialised first.
storage_moved_failed_alert::storage_moved_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                                       error_code const& e, std::string_view file, operation_t o)
    : torrent_alert(arena, h), error(e), op(o), operation(operation_name(o)), m_file_idx(arena.copy_string(file))
{}

std::string storage_moved_failed_alert::message() const
{
    return torrent_alert::message() + " storage move failed. " + operation_name(op) + " (" + file_path()
           + "): " + error.message();
}

// get_best() reduces the set of hashes to the single one in info_hash, while info_hashes keeps the
// full set.
torrent_deleted_alert::torrent_deleted_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                             info_hash_t const& hashes)
    : torrent_alert(arena, h), info_hash(hashes.get_best()), info_hashes(hashes)
{}

// The text is made from the alert's own hashes and does not use the base message.
std::string torrent_deleted_alert::message() const { return short_hash_text(info_hashes) + " deleted"; }

// msg is fixed at construction, while message() asks error for its text again.
torrent_delete_failed_alert::torrent_delete_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                                         error_code const& e, info_hash_t const& hashes)
    : torrent_alert(arena, h), error(e), info_hash(hashes.get_best()), info_hashes(hashes), msg(e.message())
{}

std::string torrent_delete_failed_alert::message() const
{
    return short_hash_text(info_hashes) + " torrent deletion failed: " + error.message();
}

// The order of members matters. p is moved into params first, and the resume data is then written
// from params, not from the emptied p. Members are initialised in the order the class declares
// them, so params must be declared before resume_data.
save_resume_data_alert::save_resume_data_alert(alert_string_arena& arena, add_torrent_params&& p,
                                               torrent_alert_origin const& h)
    : torrent_alert(arena, h), params(std::move(p)), resume_data(std::make_shared<entry>(write_resume_data(params)))
{
    // After writing: the resume data reads info_hashes only.
    params.info_hash = params.info_hashes.get_best();
}

std::string save_resume_data_alert::message() const { return torrent_alert::message() + " resume data generated"; }

save_resume_data_failed_alert::save_resume_data_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                                             error_code const& e)
    : torrent_alert(arena, h), error(e), msg(e.message())
{}

std::string save_resume_data_failed_alert::message() const
{
    return torrent_alert::message() + " resume data was not generated: " + error.message();
}

// The parameters are ordered differently from the neighbouring alerts: the error comes first after
// the arena and the torrent origin comes last.
file_error_alert::file_error_alert(alert_string_arena& arena, error_code const& e, std::string_view filename,
                                   operation_t o, torrent_alert_origin const& h)
    : torrent_alert(arena, h),
      error(e),
      op(o),
      file(filename),
      msg(e.message()),
      m_file_idx(arena.copy_string(filename))
{}

std::string file_error_alert::message() const
{
    // Plain joining keeps a long path whole, as no part of this text passes through a limited
    // buffer.
    return torrent_alert::message() + " " + operation_name(op) + " (" + filename() + ") error: " + error.message();
}

// Holds the failed operation as value and name, and the error as code and text. The file name is
// kept only as an arena index.
fastresume_rejected_alert::fastresume_rejected_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                                     error_code const& e, std::string_view file, operation_t o)
    : torrent_alert(arena, h),
      error(e),
      op(o),
      operation(operation_name(o)),
      msg(e.message()),
      m_file_idx(arena.copy_string(file))
{}

std::string fastresume_rejected_alert::message() const
{
    // No blank before the parenthesis, unlike the other file failures.
    return torrent_alert::message() + " fast resume rejected. " + operation_name(op) + "(" + file_path()
           + "): " + error.message();
}

cache_flushed_alert::cache_flushed_alert(alert_string_arena& arena, torrent_alert_origin const& h)
    : torrent_alert(arena, h)
{}

// Adds nothing to the base text, so the line alone does not say that a flush took place; the
// alert's type does.
std::string cache_flushed_alert::message() const { return torrent_alert::message(); }

file_prio_alert::file_prio_alert(alert_string_arena& arena, torrent_alert_origin const& h) : torrent_alert(arena, h) {}

std::string file_prio_alert::message() const { return torrent_alert::message() + " file priorities updated"; }

// Has no data of its own; the arena and origin are only passed on to the base.
oversized_file_alert::oversized_file_alert(alert_string_arena& arena, torrent_alert_origin const& h)
    : torrent_alert(arena, h)
{}

std::string oversized_file_alert::message() const { return torrent_alert::message() + " has an oversized file"; }

} // namespace quillon
