// Every queued disk job submitted at the end of the network thread's turn.
#include "quillon/aux/submitting_disk.hpp"

#include <utility>

#include "quillon/aux/session_interface.hpp"

namespace quillon::aux {

namespace {

// Debug builds check that the back end runs every completion on the network thread; release
// builds pass the handler through as it is.
#ifdef QUILLON_THREAD_CHECKS
template <typename Handler>
Handler on_network_thread(session_interface& ses, Handler handler)
{
    // An empty handler must stay empty: wrapped, it would look callable to the back end and throw
    // when called.
    if (!handler) return handler;
    // The session is captured by reference, so it must outlive every job whose handler is wrapped
    // here. The lambda is mutable because the handler it owns may change its own state when
    // called.
    return [&ses, handler = std::move(handler)](auto&&... args) mutable {
        QUILLON_ASSERT_NETWORK_THREAD(ses);
        handler(std::forward<decltype(args)>(args)...);
    };
}
#else
// Returns a reference to the caller's handler, not a copy. The callers below pass their own
// parameter, which lives until they return, so the reference holds for the whole call into m_disk.
template <typename Handler>
Handler&& on_network_thread(session_interface&, Handler&& handler) noexcept
{
    return std::forward<Handler>(handler);
}
#endif

} // namespace

// Passed straight on with no submit requested, as is remove_torrent; only the async_ calls ask for
// one.
storage_holder submitting_disk::new_torrent(storage_params const& params, std::shared_ptr<void> const& torrent)
{
    return m_disk.new_torrent(params, torrent);
}

void submitting_disk::remove_torrent(storage_index_t storage) { m_disk.remove_torrent(storage); }

// Shows the pattern of all the async_ calls: wrap the handler, queue the job on m_disk, then ask
// the session for a deferred submit. The request comes after the job is queued, and callers need
// not call submit_jobs themselves.
void submitting_disk::async_read(storage_index_t storage, peer_request const& r, read_handler handler,
                                 disk_job_flags_t flags)
{
    m_disk.async_read(storage, r, on_network_thread(m_ses, std::move(handler)), flags);
    m_ses.deferred_submit_jobs();
}

bool submitting_disk::async_write(storage_index_t storage, peer_request const& r, char const* buf,
                                  std::shared_ptr<disk_observer> observer, write_handler handler,
                                  disk_job_flags_t flags)
{
    // The result is held in a local so that the submit is requested before returning, whatever the
    // back end answered.
    bool const over_limit =
        m_disk.async_write(storage, r, buf, std::move(observer), on_network_thread(m_ses, std::move(handler)), flags);
    m_ses.deferred_submit_jobs();
    return over_limit;
}

// The span does not own the hashes and is passed on as it is, so the caller's array must stay
// valid for as long as the back end uses it.
void submitting_disk::async_hash(storage_index_t storage, piece_index_t piece, std::span<sha256_hash> block_hashes,
                                 disk_job_flags_t flags, hash_handler handler)
{
    m_disk.async_hash(storage, piece, block_hashes, flags, on_network_thread(m_ses, std::move(handler)));
    m_ses.deferred_submit_jobs();
}

void submitting_disk::async_hash2(storage_index_t storage, piece_index_t piece, int offset, disk_job_flags_t flags,
                                  hash2_handler handler)
{
    m_disk.async_hash2(storage, piece, offset, flags, on_network_thread(m_ses, std::move(handler)));
    m_ses.deferred_submit_jobs();
}

void submitting_disk::async_move_storage(storage_index_t storage, std::string path, move_flags_t flags,
                                         move_storage_handler handler)
{
    // The path is taken by value and moved on, so the job does not depend on the caller's string.
    // The same goes for the links, name and priorities in the calls below.
    m_disk.async_move_storage(storage, std::move(path), flags, on_network_thread(m_ses, std::move(handler)));
    m_ses.deferred_submit_jobs();
}

void submitting_disk::async_release_files(storage_index_t storage, std::function<void()> handler)
{
    // With an empty handler, both forms of on_network_thread hand an empty one to the back end.
    m_disk.async_release_files(storage, on_network_thread(m_ses, std::move(handler)));
    m_ses.deferred_submit_jobs();
}

// Unlike the links, resume_data is a plain pointer that is not copied here, so its owner must keep
// it alive for as long as the back end reads it.
void submitting_disk::async_check_files(storage_index_t storage, add_torrent_params const* resume_data,
                                        std::vector<std::string> links, check_files_handler handler)
{
    m_disk.async_check_files(storage, resume_data, std::move(links), on_network_thread(m_ses, std::move(handler)));
    m_ses.deferred_submit_jobs();
}

void submitting_disk::async_stop_torrent(storage_index_t storage, std::function<void()> handler)
{
    // Stopping a torrent is a queued job like the others, so it needs the submit request too.
    m_disk.async_stop_torrent(storage, on_network_thread(m_ses, std::move(handler)));
    m_ses.deferred_submit_jobs();
}

void submitting_disk::async_rename_file(storage_index_t storage, file_index_t index, std::string name,
                                        rename_file_handler handler)
{
    m_disk.async_rename_file(storage, index, std::move(name), on_network_thread(m_ses, std::move(handler)));
    m_ses.deferred_submit_jobs();
}

void submitting_disk::async_delete_files(storage_index_t storage, remove_flags_t options, delete_files_handler handler)
{
    m_disk.async_delete_files(storage, options, on_network_thread(m_ses, std::move(handler)));
    m_ses.deferred_submit_jobs();
}

void submitting_disk::async_set_file_priority(storage_index_t storage, std::vector<download_priority_t> priorities,
                                              file_priority_handler handler)
{
    m_disk.async_set_file_priority(storage, std::move(priorities), on_network_thread(m_ses, std::move(handler)));
    m_ses.deferred_submit_jobs();
}

void submitting_disk::async_clear_piece(storage_index_t storage, piece_index_t piece, clear_piece_handler handler)
{
    m_disk.async_clear_piece(storage, piece, on_network_thread(m_ses, std::move(handler)));
    m_ses.deferred_submit_jobs();
}

// This query and get_status queue nothing, so they request no submit.
void submitting_disk::update_stats_counters(counters& c) const { m_disk.update_stats_counters(c); }

std::vector<open_file_state> submitting_disk::get_status(storage_index_t storage) const
{
    return m_disk.get_status(storage);
}

void submitting_disk::abort(bool wait) { m_disk.abort(wait); }
// Submits at once through the back end, without going through the session's deferred request.
void submitting_disk::submit_jobs() { m_disk.submit_jobs(); }
void submitting_disk::settings_updated() { m_disk.settings_updated(); }

} // namespace quillon::aux
