// The torrent handle's operations queued on the network thread: pausing, flags, modes, the queue,
// limits, pieces, files and the alerts that carry answers.
#include <limits>

#include "quillon/announce_entry.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/impl/torrent_handle.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

using aux::torrent;

// Passes requests to the network thread through async_call, so the methods here return nothing and
// cannot tell the caller of a failure. Where a torrent method fits as it is, its address is
// passed; elsewhere a lambda converts the arguments or settles the overload. Little is checked on
// this side: rename_file drops bad input itself, while limits and modes are normalised by the
// torrent. Since a call may run later than it was made, reannounce delays become absolute times
// first, and piece data is moved along with its call.
void torrent_handle::pause(pause_flags_t flags) const
{
    // Only the graceful bit means anything to the torrent.
    async_call(&torrent::pause, flags & graceful_pause);
}
void torrent_handle::resume() const { async_call(&torrent::resume); }
void torrent_handle::clear_error() const { async_call(&torrent::clear_error); }

// The caller's flags serve as the mask and the values are all ones, so the named bits are turned
// on and the rest stay as they are. Asking for seed_mode this way does nothing, as
// torrent::set_flags acts on that bit only when it is cleared.
void torrent_handle::set_flags(torrent_flags_t flags) const
{
    async_call(&torrent::set_flags, torrent_flags_t::all(), flags);
}
// Bits outside mask are ignored, whatever flags holds. With mask = paused | auto_managed and flags
// = auto_managed, paused is cleared and auto_managed is set.
void torrent_handle::set_flags(torrent_flags_t flags, torrent_flags_t mask) const
{
    async_call(&torrent::set_flags, flags, mask);
}
// Empty values under the caller's mask clear just those bits. Clearing disable_dht therefore
// enables DHT, since the torrent stores that flag inverted.
void torrent_handle::unset_flags(torrent_flags_t flags) const
{
    async_call(&torrent::set_flags, torrent_flags_t{}, flags);
}

void torrent_handle::auto_managed(bool m) const { async_call(&torrent::set_auto_managed, m); }
void torrent_handle::apply_ip_filter(bool b) const { async_call(&torrent::set_apply_ip_filter, b); }
void torrent_handle::set_sequential_download(bool b) const { async_call(&torrent::set_sequential_download, b); }
void torrent_handle::set_share_mode(bool b) const { async_call(&torrent::set_share_mode, b); }
void torrent_handle::set_upload_mode(bool b) const { async_call(&torrent::set_upload_mode, b); }
void torrent_handle::super_seeding(bool b) const { async_call(&torrent::set_super_seeding, b); }
void torrent_handle::stop_when_ready(bool b) const { async_call(&torrent::set_stop_when_ready, b); }

void torrent_handle::queue_position_up() const { async_call(&torrent::queue_up); }
void torrent_handle::queue_position_down() const { async_call(&torrent::queue_down); }
void torrent_handle::queue_position_top() const { async_call(&torrent::set_queue_position, queue_position_t(0)); }
// The queue's length is not known on this thread, so the largest int stands for the end instead of
// a computed position.
void torrent_handle::queue_position_bottom() const
{
    async_call(&torrent::set_queue_position, queue_position_t(std::numeric_limits<int>::max()));
}

void torrent_handle::set_upload_limit(int limit) const { async_call(&torrent::set_upload_limit, limit); }
void torrent_handle::set_download_limit(int limit) const { async_call(&torrent::set_download_limit, limit); }
void torrent_handle::set_priority(int priority) const { async_call(&torrent::set_priority, priority); }
// The true makes the torrent mark its state as updated, log the new limit and flag its resume data
// for saving. Lowering the limit below the current number of peers disconnects the surplus.
void torrent_handle::set_max_connections(int limit) const { async_call(&torrent::set_max_connections, limit, true); }
void torrent_handle::set_max_uploads(int limit) const { async_call(&torrent::set_max_uploads, limit, true); }

// Reaches beyond this torrent: torrent::use_interface writes the session's outgoing_interfaces
// setting.
void torrent_handle::use_interface(std::string const& net_interface) const
{
    async_call(&torrent::use_interface, net_interface);
}
void torrent_handle::set_tracker_login(std::string const& name, std::string const& password) const
{
    async_call(&torrent::set_tracker_login, name, password);
}

void torrent_handle::set_ssl_certificate(std::string const& certificate, std::string const& private_key,
                                         std::string const& dh_params, std::string const& passphrase) const
{
    async_call(&torrent::set_ssl_cert, certificate, private_key, dh_params, passphrase);
}
void torrent_handle::set_ssl_certificate_buffer(std::string const& certificate, std::string const& private_key,
                                                std::string const& dh_params) const
{
    async_call(&torrent::set_ssl_cert_buffer, certificate, private_key, dh_params);
}

void torrent_handle::connect_peer(aux::tcp_endpoint const& ep, std::uint8_t source, std::uint8_t flags) const
{
    async_call([](torrent& t, aux::tcp_endpoint const& e, std::uint8_t s,
                  std::uint8_t f) { t.connect_named_peer(e, peer_source_flags_t(s), aux::peer_hints_t(f)); },
               ep, source, flags);
}

void torrent_handle::post_status(status_flags_t flags) const { async_call(&torrent::post_status, flags); }
void torrent_handle::save_resume_data(resume_data_flags_t flags) const
{
    async_call(&torrent::save_resume_data, flags);
}

void torrent_handle::rename_file(file_index_t index, std::string const& new_name) const
{
    // An empty name or a negative index is dropped without a word to the caller: nothing is
    // queued, so no answer follows. An index past the last file still goes through, as the file
    // count is not looked up here.
    if (new_name.empty() || index < file_index_t(0)) return;
    async_call(&torrent::rename_file, index, new_name);
}
void torrent_handle::move_storage(std::string const& save_path, move_flags_t flags) const
{
    async_call(&torrent::move_storage, save_path, flags);
}
void torrent_handle::flush_cache() const { async_call(&torrent::flush_cache); }
void torrent_handle::force_recheck() const { async_call(&torrent::force_recheck); }

// The vector is taken by value and moved along, because the span over its bytes is made only when
// the lambda runs, by which time the caller may have returned. add_piece is the waiting
// counterpart, working on the caller's own memory.
void torrent_handle::add_piece_buffer(piece_index_t piece, std::vector<char> data, add_piece_flags_t flags) const
{
    async_call([](torrent& t, piece_index_t p, std::vector<char> const& d,
                  add_piece_flags_t f) { t.add_piece(p, std::span<char const>(d), f); },
               piece, std::move(data), flags);
}

void torrent_handle::add_tracker(announce_entry const& entry) const
{
    async_call([](torrent& t, announce_entry const& e) { t.add_tracker(e); }, entry);
}
void torrent_handle::add_url_seed(std::string const& url) const { async_call(&torrent::add_url_seed, url); }
void torrent_handle::remove_url_seed(std::string const& url) const
{
    async_call(&torrent::remove_web_seed_by_url, url);
}

void torrent_handle::replace_trackers(std::vector<announce_entry> const& trackers) const
{
    async_call([](torrent& t, std::vector<announce_entry> const& v) { t.replace_trackers(v); }, trackers);
}

void torrent_handle::force_reannounce(int seconds, int tracker_index, reannounce_flags_t flags) const
{
    // The delay is fixed to a point in time on the calling thread, so time spent in the queue is
    // not added to it: a delay of 30 seconds that waits 2 in the queue has 28 left.
    time_point const at = clock_type::now() + std::chrono::seconds(seconds);
    // force_tracker_request is called with an index here and with a URL further down; the lambda's
    // parameter types settle which is meant.
    async_call([](torrent& t, time_point a, int i, reannounce_flags_t f) { t.force_tracker_request(a, i, f); }, at,
               tracker_index, flags);
}

void torrent_handle::force_reannounce(int seconds, reannounce_flags_t flags) const
{
    force_reannounce(seconds, -1, flags);
}

void torrent_handle::force_reannounce(int seconds, std::string url, reannounce_flags_t flags) const
{
    time_point const at = clock_type::now() + std::chrono::seconds(seconds);
    async_call(
        [](torrent& t, time_point a, std::string const& u, reannounce_flags_t f) { t.force_tracker_request(a, u, f); },
        at, std::move(url), flags);
}

void torrent_handle::force_dht_announce() const { async_call(&torrent::dht_announce); }

void torrent_handle::scrape_tracker(int tracker_index) const
{
    async_call([](torrent& t, int i) { t.scrape_tracker(i, true); }, tracker_index);
}

void torrent_handle::scrape_tracker(std::string url) const
{
    async_call([](torrent& t, std::string const& u) { t.scrape_tracker(u, true); }, std::move(url));
}

void torrent_handle::read_piece(piece_index_t piece) const { async_call(&torrent::read_piece, piece); }
void torrent_handle::piece_priority(piece_index_t piece, download_priority_t priority) const
{
    async_call(&torrent::set_piece_priority, piece, priority);
}
void torrent_handle::prioritize_pieces(std::vector<download_priority_t> const& pieces) const
{
    async_call(&torrent::prioritize_pieces, pieces);
}
void torrent_handle::prioritize_pieces(std::vector<std::pair<piece_index_t, download_priority_t>> const& pieces) const
{
    async_call(&torrent::prioritize_piece_list, pieces);
}
// Unlike the reannounce delays, the milliseconds are passed on as a relative count and not fixed
// to a time on this thread.
void torrent_handle::set_piece_deadline(piece_index_t piece, int milliseconds, deadline_flags_t flags) const
{
    async_call(&torrent::set_piece_deadline, piece, milliseconds, flags);
}
void torrent_handle::reset_piece_deadline(piece_index_t piece) const
{
    async_call(&torrent::reset_piece_deadline, piece);
}
void torrent_handle::clear_piece_deadlines() const { async_call(&torrent::clear_time_critical); }
void torrent_handle::post_piece_availability() const { async_call(&torrent::post_piece_availability); }
void torrent_handle::post_download_queue() const { async_call(&torrent::post_download_queue); }
void torrent_handle::post_file_progress(file_progress_flags_t flags) const
{
    async_call(&torrent::post_file_progress, flags);
}
void torrent_handle::post_peer_info() const { async_call(&torrent::post_peer_info); }

void torrent_handle::file_priority(file_index_t index, download_priority_t priority) const
{
    async_call(&torrent::set_file_priority, index, priority);
}
void torrent_handle::prioritize_files(std::vector<download_priority_t> const& files) const
{
    async_call(&torrent::prioritize_files, files);
}

} // namespace quillon
