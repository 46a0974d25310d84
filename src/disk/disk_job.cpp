// Delivering a finished job to its handler, and what every threaded back end does around a job.
#include "quillon/aux/disk_job.hpp"

#include "quillon/aux/counters.hpp"
#include "quillon/error_code.hpp"

#include <boost/asio/error.hpp>

#include <new>
#include <system_error>
#include <utility>

namespace quillon::aux {

// Hands a finished job's result to its typed handler, and gives back ends shared helpers for
// running, timing and counting jobs. A back end passes its work to run_job_action, which turns
// exceptions into the job's error and a fatal status. When the job is done, call_callback picks
// the handler arguments by action type. It moves buffers, names and paths out of the action, so it
// must run at most once per job.
void disk_job::call_callback()
{
    // Only move_storage and check_fastresume pass this status on; the other handlers that report
    // failure do so through error alone.
    disk_status_t const status{ret};
    std::visit(
        [&](auto& a) {
            using action_type = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<action_type, job::read> || std::is_same_v<action_type, job::partial_read>)
                a.handler(std::move(a.buf), error);
            else if constexpr (std::is_same_v<action_type,
                                              job::write> || std::is_same_v<action_type, job::delete_files>)
                a.handler(error);
            else if constexpr (std::is_same_v<action_type, job::hash>)
                a.handler(a.piece, a.piece_hash, error);
            else if constexpr (std::is_same_v<action_type, job::hash2>)
                a.handler(a.piece, a.piece_hash2, error);
            else if constexpr (std::is_same_v<action_type, job::move_storage>)
                a.handler(status, std::move(a.path), error);
            else if constexpr (std::is_same_v<action_type,
                                              job::release_files> || std::is_same_v<action_type, job::stop_torrent>)
                a.handler();
            else if constexpr (std::is_same_v<action_type, job::check_fastresume>)
                a.handler(status, error);
            else if constexpr (std::is_same_v<action_type, job::rename_file>)
                a.handler(std::move(a.name), a.file_index, error);
            else if constexpr (std::is_same_v<action_type, job::file_priority>)
                a.handler(error, std::move(a.prio));
            else if constexpr (std::is_same_v<action_type, job::clear_piece>)
                a.handler(a.piece);
        },
        action);
}

// Maps a whole-storage job kind to its gauge of fenced jobs. Kinds without one, such as read, give
// -1, which is no counter index, so a caller must not pass that on to inc_stats_counter.
int fence_counter(job_kind kind) noexcept
{
    switch (kind)
    {
    case job_kind::move_storage: return counters::num_fenced_move_storage;
    case job_kind::release_files: return counters::num_fenced_release_files;
    case job_kind::delete_files: return counters::num_fenced_delete_files;
    case job_kind::check_fastresume: return counters::num_fenced_check_fastresume;
    case job_kind::rename_file: return counters::num_fenced_rename_file;
    case job_kind::stop_torrent: return counters::num_fenced_stop_torrent;
    case job_kind::file_priority: return counters::num_fenced_file_priority;
    case job_kind::clear_piece: return counters::num_fenced_clear_piece;
    default: return -1;
    }
}

// The error a job carries when it is dropped unrun; file index -1 says that no particular file is
// to blame.
storage_error aborted_error() noexcept
{
    return storage_error(make_error_code(boost::asio::error::operation_aborted), file_index_t(-1),
                         operation_t::unknown);
}

// Returns the action's own status, or the fatal status with j->error filled in when it throws. The
// specific handlers must stay above the std::exception one, since these types derive from it and
// would otherwise lose their codes.
std::uint8_t run_job_action(disk_job* j, std::function<std::uint8_t()> const& action)
{
    constexpr auto fatal = static_cast<std::uint8_t>(disk_status::fatal_disk_error);
    // The file index stays as the action left it.
    auto const fail = [j](error_code ec) {
        j->error.ec = ec;
        j->error.operation = operation_t::exception;
        return fatal;
    };
    try
    {
        return action();
    }
    catch (std::system_error const& e)
    {
        // Only the number is kept and is read as an errno value, which suits errors thrown with
        // the generic category, as file_mapping does.
        return fail(error_code(e.code().value(), boost::system::generic_category()));
    }
    catch (boost::system::system_error const& e)
    {
        return fail(e.code());
    }
    catch (std::bad_alloc const&)
    {
        return fail(errors::make_error_code(errors::no_memory));
    }
    catch (std::exception const&)
    {
        return fail(make_error_code(boost::system::errc::bad_address));
    }
}

// Adds the time since start to the given counter and to the total over all job kinds. The cast
// truncates, so 2500900 ns counts as 2500 microseconds.
void add_job_time(counters& c, int time_counter, disk_clock::time_point start) noexcept
{
    auto const us = std::chrono::duration_cast<std::chrono::microseconds>(disk_clock::now() - start).count();
    c.inc_stats_counter(time_counter, us);
    c.inc_stats_counter(counters::disk_job_time, us);
}

} // namespace quillon::aux
