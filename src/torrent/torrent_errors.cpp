// How a torrent meets failures (disk errors, exceptions in its handlers, v1/v2 disagreement), its
// error state, moving and renaming its files, and the names files get in messages.
#include "quillon/aux/torrent.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"

namespace quillon::aux {

// Negative indices stand for things that are not files of the torrent. One without a case of its
// own, such as -2, falls through to the save path, as does an index past the last file.
std::string torrent::resolve_filename(file_index_t file) const
{
    int const f = static_cast<int>(file);
    switch (f)
    {
    case -1: return {};
    case -3: return "SSL Context";
    case -4: return "metadata";
    case -5: return "exception";
    case -6: return "partfile";
    default: break;
    }
    // The order matters: the layout is asked for its file count only once storage and metadata are
    // known to be there.
    if (f < 0 || !m_storage || !m_torrent_file->is_valid() || f >= storage_layout().num_files()) return m_save_path;
    return m_renamed_files.file_path(storage_layout(), file, m_save_path);
}

// Records the error and announces it but does not pause the torrent; callers that want it stopped
// do that themselves. An empty code still posts the alert, but nothing is logged to the peers.
void torrent::set_error(error_code const& ec, file_index_t file)
{
    m_error = ec;
    m_error_file = file;
    update_gauge();
    if (alerts().should_post<torrent_error_alert>())
        alerts().emplace_alert<torrent_error_alert>(alert_origin(), ec, resolve_filename(file));
    if (ec)
    {
        char buf[1024];
        // snprintf cuts the text at 1023 characters, so a long path shortens the log line and
        // can't overrun the buffer.
        std::snprintf(buf, sizeof(buf), "error %s: %s", ec.message().c_str(), resolve_filename(file).c_str());
        log_to_all_peers(buf);
    }
    state_updated();
    update_state_list();
}

void torrent::clear_error()
{
    // Without an error there is nothing to undo, and returning here avoids starting a check by
    // accident.
    if (!m_error) return;
    m_ses.trigger_auto_manage();
    m_error.clear();
    m_error_file = error_file_none;
    update_gauge();
    state_updated();
    update_want_peers();
    update_state_list();
    // An error may have struck before the torrent was initialized. With metadata at hand that step
    // is taken now, and the check that follows is decided on the state it leaves.
    if (!m_torrent_initialized && m_torrent_file->is_valid()) init();
    if (should_check_files()) start_checking();
}

// Sorts a failure by how much it should stop. Lack of memory costs at most the one connection, a
// cancelled job costs nothing, some write errors switch to upload mode, and the rest set the
// torrent's error and pause it. `c` may be null when no peer is tied to the job.
void torrent::handle_disk_error(char const* job, storage_error const& error, peer_connection_interface* c,
                                int job_class)
{
    if (should_log())
        debug_log("disk error: (%d) %s [%*s : %s] in file: %s", error.ec.value(), error.ec.message().c_str(),
                  int(std::strlen(job)), job, operation_name(error.operation), resolve_filename(error.file()).c_str());

    auto const post_file_error = [&] {
        if (alerts().should_post<file_error_alert>())
            alerts().emplace_alert<file_error_alert>(error.ec, resolve_filename(error.file()), error.operation,
                                                     alert_origin());
    };

    if (error.ec == std::errc::not_enough_memory)
    {
        post_file_error();
        if (c != nullptr)
            c->disconnect(errors::make_error_code(errors::no_memory), error.operation, disconnect_severity::normal);
        return;
    }
    // A job cancelled on purpose.
    if (error.ec == boost::asio::error::operation_aborted) return;

    // Comes after the test for cancelled jobs, so those post no file error.
    post_file_error();

    constexpr int write_job = 1;
    // The same code means different things by job: permission_denied on a write leads to upload
    // mode, while on a read it falls through to the error and pause below.
    if (job_class == write_job)
    {
        // The disk may make room or become writable: keep seeding and retry later.
        for (auto const e :
             {std::errc::read_only_file_system, std::errc::permission_denied, std::errc::operation_not_permitted,
              std::errc::no_space_on_device, std::errc::file_too_large})
        {
            if (error.ec == e)
            {
                set_upload_mode(true);
                return;
            }
        }
    }
    set_error(error.ec, error.file());
    pause();
}

// Call this from inside a catch block only: the bare throw rethrows the exception being handled,
// and with none the program terminates.
void torrent::handle_exception()
{
    try
    {
        throw;
    }
    catch (system_error const& e)
    {
        if (should_log())
            debug_log("torrent exception: (%d) %s: %s", e.code().value(), e.code().message().c_str(), e.what());
        set_error(e.code(), error_file_exception);
    }
    catch (std::exception const& e)
    {
        // These exceptions carry no error code, so set_error gets an empty one and the text goes
        // to the debug log alone.
        set_error(error_code(), error_file_exception);
        if (should_log()) debug_log("torrent exception: %s", e.what());
    }
    catch (...)
    {
        set_error(error_code(), error_file_exception);
        if (should_log()) debug_log("torrent exception: unknown");
    }
}

void torrent::set_error_from_exception(std::exception const&)
{
    // The exception itself is not examined: any of them is recorded as no_memory, with no file.
    set_error(errors::make_error_code(errors::no_memory), error_file_none);
}

void torrent::handle_inconsistent_hashes(piece_index_t piece)
{
    // Maps the first byte of the piece to find a file to name in the error. For a piece that spans
    // several files, that is the one it starts in.
    auto const slices = storage_layout().map_block(piece, 0, 1);
    file_index_t const file = slices.empty() ? error_file_none : slices.front().file_index;
    set_error(errors::make_error_code(errors::torrent_inconsistent_hashes), file);
    // Every hash or write job in flight is ignored when it completes.
    ++m_checking_generation;
    // With the picker gone and m_have_all cleared below, have_piece answers false for every piece,
    // so nothing checked under the disputed hashes still counts as held.
    m_picker.reset();
    m_hash_picker.reset();
    m_file_progress.clear();
    if (m_have_all)
    {
        m_have_all = false;
        update_activity_times();
    }
    // set_error updated the gauge while the torrent still had its pieces, so it is brought up to
    // date again.
    update_gauge();
    // Tested before set_paused, since the pause changes the resume data only if the torrent was
    // running.
    if (!m_paused) set_need_save_resume(resume_state_changed);
    set_paused(true);
}

// Like handle_exception it must run inside a catch block, but it only reports: the torrent's error
// state and its pause are left alone.
void torrent::post_exception_alert()
{
    try
    {
        throw;
    }
    catch (system_error const& e)
    {
        debug_log("EXCEPTION: (%d %s) %s", e.code().value(), e.code().message().c_str(), e.what());
        // The host reads the bare text, as a failed handle call gives it: what() carries " [category:value]".
        alerts().emplace_alert<torrent_error_alert>(alert_origin(), e.code(), exception_message(e));
    }
    catch (std::exception const& e)
    {
        debug_log("EXCEPTION: %s", e.what());
        alerts().emplace_alert<torrent_error_alert>(alert_origin(), error_code(), e.what());
    }
    catch (...)
    {
        debug_log("EXCEPTION: unknown");
        alerts().emplace_alert<torrent_error_alert>(alert_origin(), error_code(), "unknown error");
    }
}

void torrent::pause_after_exception()
{
    if (!m_paused) set_need_save_resume(resume_state_changed);
    set_paused(true);
}

// With storage the disk thread does the move and on_storage_moved finishes it. Without storage
// there are no files to move, so the new path simply takes effect and is announced at once.
void torrent::move_storage(std::string const& path, move_flags_t flags)
{
    if (m_abort)
    {
        if (alerts().should_post<storage_moved_failed_alert>())
            alerts().emplace_alert<storage_moved_failed_alert>(
                alert_origin(), error_code(boost::asio::error::operation_aborted), "", operation_t::unknown);
        return;
    }
    std::string const target = normalize_path(path);
    if (m_torrent_file->is_valid() && m_storage)
    {
        // The captured pointer keeps the torrent alive until the disk thread has answered.
        m_ses.disk_thread().async_move_storage(
            m_storage.index(), target, flags,
            [self = shared_from_this()](disk_status_t status, std::string p, storage_error const& error) {
                self->on_storage_moved(status, p, error);
            });
        m_moving_storage = true;
        return;
    }
    std::string const new_path = m_torrent_file->is_valid() ? target : normalize_path(complete_path(target));
    // Posted before m_save_path changes, because the alert carries the old path as well as the new
    // one.
    if (alerts().should_post<storage_moved_alert>())
        alerts().emplace_alert<storage_moved_alert>(alert_origin(), new_path, m_save_path);
    m_save_path = new_path;
    if (m_torrent_file->is_valid()) set_need_save_resume(resume_config_changed);
}

void torrent::on_storage_moved(disk_status_t status, std::string const& path, storage_error const& error)
{
    // Cleared before the outcome is looked at, so a failed move does not leave the torrent marked
    // as moving.
    m_moving_storage = false;
    try
    {
        // On failure, m_save_path keeps its old value and no resume data is asked for.
        if (status & (disk_status::fatal_disk_error | disk_status::file_exist))
        {
            if (alerts().should_post<storage_moved_failed_alert>())
                alerts().emplace_alert<storage_moved_failed_alert>(alert_origin(), error.ec,
                                                                   resolve_filename(error.file()), error.operation);
            return;
        }
        if (alerts().should_post<storage_moved_alert>())
            alerts().emplace_alert<storage_moved_alert>(alert_origin(), path, m_save_path);
        m_save_path = path;
        set_need_save_resume(resume_config_changed);
        // Runs after the new path is stored, so the recheck concerns the files at their new place.
        if (status & disk_status::need_full_check) force_recheck();
    }
    catch (...)
    {
        handle_exception();
    }
}

// An index out of range, or a torrent without metadata, is ignored without an alert. Other
// refusals are answered with file_rename_failed_alert.
void torrent::rename_file(file_index_t index, std::string name)
{
    if (!m_torrent_file->is_valid() || index < file_index_t(0) || index >= storage_layout().end_file()) return;
    // The host reaches any folder with an absolute name. A relative one that climbs out of the save
    // path is refused by the disk, but only once the file is there: before, it would be recorded
    // and every later read or write of the file would fail.
    if (is_refused_rename(name))
    {
        refuse_rename(index);
        return;
    }
    if (!m_storage)
    {
        if (alerts().should_post<file_rename_failed_alert>())
            alerts().emplace_alert<file_rename_failed_alert>(alert_origin(), index,
                                                             errors::make_error_code(errors::session_is_closing));
        return;
    }
    // The new name is not recorded yet: on_file_renamed does that once the disk reports success,
    // so a failed rename leaves the old name in force.
    m_ses.disk_thread().async_rename_file(
        m_storage.index(), index, std::move(name),
        [self = shared_from_this()](std::string const& n, file_index_t i, storage_error const& error) {
            self->on_file_renamed(n, i, error);
        });
}

// Absolute names pass whatever they hold. Of the relative ones, "../a" is refused and "sub/a" is
// not.
bool torrent::is_refused_rename(std::string_view name) noexcept { return !is_complete(name) && climbs_out(name); }

void torrent::refuse_rename(file_index_t index)
{
    // It answers the host's rename as the disk's job would have, so it is posted whatever the
    // mask, with the error the disk gives such a name.
    alerts().emplace_alert<file_rename_failed_alert>(
        alert_origin(), index, boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
}

void torrent::on_file_renamed(std::string const& name, file_index_t index, storage_error const& error)
{
    try
    {
        if (error)
        {
            alerts().emplace_alert<file_rename_failed_alert>(alert_origin(), index, error.ec);
            return;
        }
        file_storage const& fs = storage_layout();
        // Has to be read before rename_file below replaces the entry, or the alert would give the
        // new name twice.
        std::string const old_name = m_renamed_files.file_path(fs, index);
        alerts().emplace_alert<file_renamed_alert>(alert_origin(), name, old_name, index);
        m_renamed_files.rename_file(fs, index, name);
        set_need_save_resume(resume_state_changed);
    }
    catch (...)
    {
        handle_exception();
    }
}

} // namespace quillon::aux
