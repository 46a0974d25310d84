// The torrent handle's questions answered by the network thread, while the caller waits or later
// in an alert.
#include "quillon/add_torrent_params.hpp"
#include "quillon/tracker_alerts.hpp"
#include "quillon/announce_entry.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/tracker_list.hpp"
#include "quillon/entry.hpp"
#include "quillon/impl/torrent_handle.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/partial_piece_info.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_status.hpp"
#include "quillon/write_resume_data.hpp"

namespace quillon {

using aux::torrent;

// Asks the network thread for the torrent's state while the caller waits. Single values go through
// sync_call_ret, whose first argument is a fallback of the result's type; larger results are
// written by a lambda into the caller's variables by reference, which relies on the caller being
// blocked until the lambda has run. Trackers are translated from internal records into
// announce_entry on the network thread, and the list is then either returned by trackers or posted
// by post_trackers. Some calls also change the torrent, such as add_piece and set_metadata.
torrent_flags_t torrent_handle::flags() const { return sync_call_ret(torrent_flags_t{}, &torrent::flags); }
bool torrent_handle::is_paused() const
{
    // The torrent's own pause, not the session's.
    return sync_call_ret(false, &torrent::is_torrent_paused);
}
bool torrent_handle::is_auto_managed() const { return sync_call_ret(false, &torrent::is_auto_managed); }
bool torrent_handle::is_seed() const { return sync_call_ret(false, &torrent::is_seed); }
bool torrent_handle::is_finished() const { return sync_call_ret(false, &torrent::is_finished); }
bool torrent_handle::super_seeding() const { return sync_call_ret(false, &torrent::super_seeding); }
bool torrent_handle::has_metadata() const { return sync_call_ret(false, &torrent::valid_metadata); }
// The fallback -1 cannot be mistaken for a place in the queue, where 0 is the top.
queue_position_t torrent_handle::queue_position() const
{
    return sync_call_ret(queue_position_t{-1}, &torrent::queue_position);
}
namespace {

// Limits as stored: 16777215 for unlimited.
int stored_limit(int limit) { return limit < 0 ? 0xffffff : limit; }

} // namespace

// The torrent reports an unlimited count as -1, and stored_limit turns that back into 16777215.
// After set_max_connections(0) this returns 16777215, while a limit of 50 comes back as 50.
int torrent_handle::max_connections() const
{
    return sync_call_ret(0, [](torrent& t) { return stored_limit(t.max_connections()); });
}
int torrent_handle::max_uploads() const
{
    return sync_call_ret(0, [](torrent& t) { return stored_limit(t.max_uploads()); });
}
// Rates are not converted like the counts above: an unlimited rate comes back as -1, and 0 is only
// the fallback.
int torrent_handle::upload_limit() const { return sync_call_ret(0, &torrent::upload_limit); }
int torrent_handle::download_limit() const { return sync_call_ret(0, &torrent::download_limit); }
std::string torrent_handle::name() const { return sync_call_ret(std::string(), &torrent::name); }
std::string torrent_handle::save_path() const { return sync_call_ret(std::string(), &torrent::save_path); }

std::set<std::string> torrent_handle::url_seeds() const
{
    return sync_call_ret(std::set<std::string>(), &torrent::web_seeds);
}

renamed_files torrent_handle::get_renamed_files() const
{
    return sync_call_ret(renamed_files(), &torrent::get_renamed_files);
}

bool torrent_handle::have_piece(piece_index_t piece) const { return sync_call_ret(false, &torrent::have_piece, piece); }

download_priority_t torrent_handle::piece_priority(piece_index_t piece) const
{
    return sync_call_ret(dont_download, &torrent::piece_priority, piece);
}

std::vector<download_priority_t> torrent_handle::get_piece_priorities() const
{
    std::vector<download_priority_t> out;
    sync_call([&out](torrent& t) { t.piece_priorities(out); });
    return out;
}

void torrent_handle::piece_availability(std::vector<int>& availability) const
{
    sync_call([&availability](torrent& t) { t.piece_availability(availability); });
}

std::vector<partial_piece_info> torrent_handle::get_download_queue() const
{
    // One block array per calling thread: two host threads asking at once never share records.
    thread_local std::vector<block_info> blocks;
    // A lambda cannot capture a thread_local variable: naming blocks inside it would reach the
    // network thread's array. The pointer is taken here so that the caller's own array is filled.
    std::vector<block_info>* const mine = &blocks;
    std::vector<partial_piece_info> out;
    // The next call on the same thread hands over the same array, even through another handle, so
    // block records should be used or copied before then.
    sync_call([&out, mine](torrent& t) { t.get_download_queue(out, *mine); });
    return out;
}

download_priority_t torrent_handle::file_priority(file_index_t index) const
{
    return sync_call_ret(dont_download, &torrent::file_priority, index);
}

std::vector<download_priority_t> torrent_handle::get_file_priorities() const
{
    std::vector<download_priority_t> out;
    sync_call([&out](torrent& t) { t.file_priorities(out); });
    return out;
}

bool torrent_handle::need_save_resume_data(resume_data_flags_t mask) const
{
    // True when at least one of the reasons picked by mask is pending. With pending bits 0101, a
    // mask of 0100 gives true and 0010 gives false.
    return sync_call_ret(
        false, [mask](torrent& t) { return (t.need_save_resume_data() & static_cast<std::uint8_t>(mask)) != 0; });
}

torrent_status torrent_handle::status(status_flags_t flags) const
{
    torrent_status st;
    sync_call([&st, flags](torrent& t) { t.status(&st, flags); });
    return st;
}

namespace {

// The host's view of a tracker: its settings and the announce state of every listen socket.
announce_entry public_entry(aux::tracker_entry const& e)
{
    announce_entry ae(e.url);
    ae.trackerid = e.trackerid;
    ae.tier = e.tier;
    ae.fail_limit = e.fail_limit;
    ae.source = e.source;
    ae.verified = e.verified;
    for (auto const& ep : e.endpoints)
    {
        announce_endpoint_status& st = ae.endpoints.emplace_back();
        st.local_endpoint = ep.local_endpoint;
        st.info_hashes = ep.info_hashes;
        st.enabled = ep.enabled;
        // The status gets the records of both hashes in info_hashes, while its flat fields repeat
        // the record at index 0, so a host reading just those sees nothing of index 1.
        auto const& v1 = ep.info_hashes[0];
        st.message = v1.message;
        st.last_error = v1.last_error;
        st.next_announce = v1.next_announce;
        st.min_announce = v1.min_announce;
        st.scrape_incomplete = v1.scrape_incomplete;
        st.scrape_complete = v1.scrape_complete;
        st.scrape_downloaded = v1.scrape_downloaded;
        st.fails = v1.fails;
        st.updating = v1.updating;
        st.start_sent = v1.start_sent;
        st.complete_sent = v1.complete_sent;
        // The tracker's own complete_sent is set once either hash on any socket has it; nothing in
        // the loop clears it again.
        if (ep.info_hashes[0].complete_sent || ep.info_hashes[1].complete_sent) ae.complete_sent = true;
    }
    return ae;
}

std::vector<announce_entry> public_trackers(torrent& t)
{
    std::vector<announce_entry> out;
    out.reserve(t.trackers().size());
    t.trackers().for_each([&out](aux::tracker_entry const& e) { out.push_back(public_entry(e)); });
    return out;
}

} // namespace

// Unlike add_piece_buffer this waits, so the span can point straight into the caller's memory.
void torrent_handle::add_piece(piece_index_t piece, std::span<char const> data, add_piece_flags_t flags) const
{
    sync_call([piece, data, flags](torrent& t) { t.add_piece(piece, data, flags); });
}

std::vector<announce_entry> torrent_handle::trackers() const
{
    std::vector<announce_entry> out;
    sync_call([&out](torrent& t) { out = public_trackers(t); });
    return out;
}

void torrent_handle::post_trackers() const
{
    async_call([](torrent& t) { t.alerts().emplace_alert<tracker_list_alert>(t.alert_origin(), public_trackers(t)); });
}

void torrent_handle::file_progress(std::vector<std::int64_t>& progress, file_progress_flags_t flags) const
{
    sync_call([&progress, flags](torrent& t) { t.get_file_progress(progress, flags); });
}

void torrent_handle::get_peer_info(std::vector<peer_info>& peers) const
{
    sync_call([&peers](torrent& t) { t.get_peer_info(peers); });
}

// False covers several cases: metadata already present, a hash mismatch, a parse error, or the
// fallback. True is also returned when the torrent is aborting or its hashes conflict with another
// torrent's, and then the metadata is not adopted.
bool torrent_handle::set_metadata(std::span<char const> info_dict) const
{
    return sync_call_ret(false, [info_dict](torrent& t) { return t.set_metadata(info_dict); });
}

// The torrent only fills p on the network thread; turning it into an entry happens afterwards on
// the caller's. The quillon:: prefix is needed, since the bare name would find this method itself.
entry torrent_handle::write_resume_data() const
{
    add_torrent_params p;
    sync_call([&p](torrent& t) { t.write_resume_data({}, p); });
    return quillon::write_resume_data(p);
}

} // namespace quillon
