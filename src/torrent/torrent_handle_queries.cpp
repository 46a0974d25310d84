// The torrent handle's questions answered by the network thread while the caller waits.
#include "quillon/add_torrent_params.hpp"
#include "quillon/entry.hpp"
#include "quillon/impl/torrent_handle.hpp"
#include "quillon/partial_piece_info.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_status.hpp"
#include "quillon/write_resume_data.hpp"

namespace quillon {

using aux::torrent;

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
queue_position_t torrent_handle::queue_position() const
{
    return sync_call_ret(queue_position_t{-1}, &torrent::queue_position);
}
namespace {

// Limits as stored: 16777215 for unlimited.
int stored_limit(int limit) { return limit < 0 ? 0xffffff : limit; }

} // namespace

int torrent_handle::max_connections() const
{
    return sync_call_ret(0, [](torrent& t) { return stored_limit(t.max_connections()); });
}
int torrent_handle::max_uploads() const
{
    return sync_call_ret(0, [](torrent& t) { return stored_limit(t.max_uploads()); });
}
int torrent_handle::upload_limit() const { return sync_call_ret(0, &torrent::upload_limit); }
int torrent_handle::download_limit() const { return sync_call_ret(0, &torrent::download_limit); }
std::string torrent_handle::name() const { return sync_call_ret(std::string(), &torrent::name); }
std::string torrent_handle::save_path() const { return sync_call_ret(std::string(), &torrent::save_path); }

std::set<std::string> torrent_handle::url_seeds() const
{
    return sync_call_ret(std::set<std::string>(), [](torrent& t) {
        std::set<std::string> urls;
        for (auto const& seed : t.web_seeds()) urls.insert(seed.url);
        return urls;
    });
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
    std::vector<block_info>* const mine = &blocks;
    std::vector<partial_piece_info> out;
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
    return sync_call_ret(
        false, [mask](torrent& t) { return (t.need_save_resume_data() & static_cast<std::uint8_t>(mask)) != 0; });
}

torrent_status torrent_handle::status(status_flags_t flags) const
{
    torrent_status st;
    sync_call([&st, flags](torrent& t) { t.status(&st, flags); });
    return st;
}

entry torrent_handle::write_resume_data() const
{
    add_torrent_params p;
    sync_call([&p](torrent& t) { t.write_resume_data({}, p); });
    return quillon::write_resume_data(p);
}

} // namespace quillon
