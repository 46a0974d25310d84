// Metadata a magnet-link torrent received from its peers: checked against the info-hashes, parsed
// under fixed limits, adopted, and the torrent initialised with it.
#include <map>

#include "quillon/alert_types.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/resolve_duplicate_filenames.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/hasher.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// What the swarm's metadata is parsed under: a peer chose every byte of it.
decode_limits swarm_metadata_limits(session_settings const& s)
{
    decode_limits l;
    l.max_buffer_size = 10000000;
    l.max_pieces = s.get_int(settings_pack::max_piece_count);
    l.max_decode_depth = 100;
    l.max_decode_tokens = 3000000;
    l.max_duplicate_filenames = 500;
    l.max_path_depth = 100;
    return l;
}

bool matches_v1(sha1_hash const& v1, std::span<char const> buffer)
{
    if (hasher(buffer).final() == v1) return true;
    // A v1 slot may hold a v2 hash cut to 20 bytes.
    sha256_hash const full = hasher256(buffer).final();
    return sha1_hash(full.data()) == v1;
}

} // namespace

bool torrent::set_metadata(std::span<char const> buffer)
{
    if (m_torrent_file->is_valid()) return false;

    auto const mismatch = [&] {
        if (alerts().should_post<metadata_failed_alert>())
            alerts().emplace_alert<metadata_failed_alert>(alert_origin(),
                                                          errors::make_error_code(errors::mismatching_info_hash));
        return false;
    };
    if (m_info_hash.has_v1() && !matches_v1(m_info_hash.v1, buffer)) return mismatch();
    if (m_info_hash.has_v2() && hasher256(buffer).final() != m_info_hash.v2) return mismatch();

    info_hash_t const old_hashes = m_info_hash;

    error_code ec;
    bdecode_node const root =
        bdecode(buffer, ec, nullptr, 200, settings().get_int(settings_pack::metadata_token_limit));
    std::shared_ptr<torrent_info> ti;
    if (!ec)
    {
        ti = std::make_shared<torrent_info>(root, ec, swarm_metadata_limits(settings()));
        if (!ec && !ti->is_valid()) ec = errors::make_error_code(errors::invalid_swarm_metadata);
    }
    std::map<file_index_t, std::string> renames;
    if (!ec)
    {
        renames = resolve_duplicate_filenames(ti->orig_files(), 500, ec);
        for (auto const& [index, name] : renames) ti->rename_file(index, name);
    }
    if (ec)
    {
        update_gauge();
        if (alerts().should_post<metadata_failed_alert>())
            alerts().emplace_alert<metadata_failed_alert>(alert_origin(), ec);
        set_error(errors::make_error_code(errors::invalid_swarm_metadata), error_file_none);
        pause();
        return false;
    }

    // Another torrent of the session may already own the hashes: both stop.
    bool conflict = false;
    info_hash_t const& new_hashes = ti->info_hashes();
    if (new_hashes.has_v1()) check_info_hash_conflict(info_hash_t(new_hashes.v1), ti, conflict);
    if (new_hashes.has_v2() && !conflict)
        check_info_hash_conflict(info_hash_t(sha1_hash(new_hashes.v2.data())), ti, conflict);
    if (conflict || m_abort) return true;

    m_torrent_file = ti;
    m_renamed_files = renamed_files();
    m_renamed_files.import_filenames(m_torrent_file->orig_files(), renames);
    {
        std::lock_guard<std::mutex> l(m_torrent_file_mutex);
        m_info_hash = m_torrent_file->info_hashes();
    }
    if (!m_info_hash.has_v2() && m_peer_list)
        for (torrent_peer* entry : *m_peer_list) entry->pex_flag_0x80 = false;
    m_size_on_disk = m_torrent_file->size_on_disk();
    m_ses.update_torrent_info_hash(shared_from_this(), old_hashes);

    m_hash_picker.reset();
    m_merkle_trees.clear();
    load_piece_layers();
    // Published once loading the piece layers is done with the object: host threads copy it.
    {
        std::lock_guard<std::mutex> l(m_torrent_file_mutex);
        m_torrent_file_copy = m_torrent_file;
    }

    update_gauge();
    update_want_tick();
    if (alerts().should_post<metadata_received_alert>())
        alerts().emplace_alert<metadata_received_alert>(alert_origin());
    init();
    m_ses.stats_counters().inc_stats_counter(counters::num_total_pieces_added, m_torrent_file->num_pieces());
    // A copy: a connection closing as redundant leaves the list.
    std::vector<peer_connection_interface*> const connections = m_connections;
    for (auto* c : connections) c->disconnect_if_redundant();
    set_need_save_resume(resume_metadata_changed);
    return true;
}

} // namespace quillon::aux
