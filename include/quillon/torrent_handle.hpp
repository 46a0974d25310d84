// The public, copyable reference to one torrent; it never keeps the torrent alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillon/add_piece_flags.hpp"
#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/download_priority.hpp"
#include "quillon/flags.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/storage_mode.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/torrent_flags.hpp"

namespace quillon {

namespace aux {
class torrent;
}

struct add_torrent_params;
struct announce_entry;
struct block_info;
class entry;
struct open_file_state;
struct partial_piece_info;
struct peer_info;
class renamed_files;
class torrent_info;
struct torrent_status;
enum class move_flags_t : std::uint8_t;

// Selects the members of a status that cost work to fill.
using status_flags_t = bitfield_flag<std::uint32_t, struct status_flags_tag>;

// How a torrent pauses: graceful lets the peers finish their requests first.
using pause_flags_t = bitfield_flag<std::uint8_t, struct pause_flags_tag>;
inline constexpr pause_flags_t graceful_pause{1};
// What happens when a piece with a deadline completes: alert_when_available reads it to the host.
using deadline_flags_t = bitfield_flag<std::uint8_t, struct deadline_flags_tag>;
inline constexpr deadline_flags_t alert_when_available{1};
// How resume data is saved; bits 3-7 name kinds of change, and a save asking for any of them
// happens only when one is pending.
using resume_data_flags_t = bitfield_flag<std::uint8_t, struct resume_data_flags_tag>;
inline constexpr resume_data_flags_t flush_disk_cache{1};
inline constexpr resume_data_flags_t save_info_dict{2};
inline constexpr resume_data_flags_t only_if_modified{0xf8};
// How file progress is counted: piece_granularity counts passed pieces only, leaving out the
// blocks of pieces in progress.
using file_progress_flags_t = bitfield_flag<std::uint8_t, struct file_progress_flags_tag>;
inline constexpr file_progress_flags_t piece_granularity{1};
// How a forced announce goes out: past the tracker's minimum interval, and ahead of queued announces.
using reannounce_flags_t = bitfield_flag<std::uint8_t, struct reannounce_flags_tag>;
inline constexpr reannounce_flags_t ignore_min_interval{1};
inline constexpr reannounce_flags_t high_priority{2};

class torrent_handle
{
public:
    torrent_handle() noexcept = default;
    explicit torrent_handle(std::weak_ptr<aux::torrent> t) noexcept
        : m_torrent(std::move(t)), m_address(reinterpret_cast<std::uintptr_t>(m_torrent.lock().get()))
    {}

    // True while the torrent exists.
    bool is_valid() const noexcept { return !m_torrent.expired(); }

    // The torrent's info-hashes; both all zero once the torrent is gone. Never throws.
    info_hash_t info_hashes() const;

    // The torrent itself, or null once it is gone.
    std::shared_ptr<aux::torrent> lock_torrent() const noexcept { return m_torrent.lock(); }

    // Equal when both refer to the same torrent, even after it is gone; two empty handles are equal.
    bool operator==(torrent_handle const& other) const noexcept
    {
        return !m_torrent.owner_before(other.m_torrent) && !other.m_torrent.owner_before(m_torrent);
    }
    bool operator<(torrent_handle const& other) const noexcept { return m_torrent.owner_before(other.m_torrent); }

    // The torrent's address, kept from construction: 0 for an empty handle, unchanged once the
    // torrent is gone, so it agrees with ==.
    std::size_t hash_value() const noexcept { return static_cast<std::size_t>(m_address); }

    // Answered on the caller's thread; never throw. Empty values once the torrent is gone.
    // The best single info-hash: the first 20 bytes of v2 when there is one, else v1.
    sha1_hash info_hash() const;
    // The metadata once it is valid; null before (a magnet link's) and once the torrent is gone.
    std::shared_ptr<torrent_info const> torrent_file() const;
    std::vector<open_file_state> file_status() const;
    // HTTP seeds are not kept: always empty, and adding or removing one changes nothing.
    std::set<std::string> http_seeds() const { return {}; }
    void add_http_seed(std::string const&) const {}
    void remove_http_seed(std::string const&) const {}
    // Kept for older hosts; they do nothing.
    void set_ratio(float) const {}
    void set_peer_upload_limit(aux::tcp_endpoint const&, int) const {}
    void set_peer_download_limit(aux::tcp_endpoint const&, int) const {}

    // Queued on the network thread; failures arrive as alerts.
    void pause(pause_flags_t flags = {}) const;
    void resume() const;
    void clear_error() const;
    // Every flag named is asked to be on (set_flags) or off (unset_flags).
    void set_flags(torrent_flags_t flags) const;
    void set_flags(torrent_flags_t flags, torrent_flags_t mask) const;
    void unset_flags(torrent_flags_t flags) const;
    void auto_managed(bool m) const;
    void apply_ip_filter(bool b) const;
    void set_sequential_download(bool b) const;
    void set_share_mode(bool b) const;
    void set_upload_mode(bool b) const;
    void super_seeding(bool b) const;
    void stop_when_ready(bool b) const;
    void queue_position_up() const;
    void queue_position_down() const;
    void queue_position_top() const;
    void queue_position_bottom() const;
    void set_upload_limit(int limit) const;
    void set_download_limit(int limit) const;
    void set_priority(int priority) const;
    void set_max_connections(int limit) const;
    void set_max_uploads(int limit) const;
    // Peers given by the host; `flags` are hints as peer exchange gives them.
    void connect_peer(aux::tcp_endpoint const& ep, std::uint8_t source = 0, std::uint8_t flags = 0) const;
    void post_status(status_flags_t flags = status_flags_t::all()) const;
    void save_resume_data(resume_data_flags_t flags = {}) const;
    // A new name for a file; an empty name or a negative index does nothing at all.
    void rename_file(file_index_t index, std::string const& new_name) const;
    void move_storage(std::string const& save_path, move_flags_t flags = move_flags_t{}) const;
    void flush_cache() const;
    void force_recheck() const;
    // Data that is not exactly the piece's size is ignored.
    void add_piece_buffer(piece_index_t piece, std::vector<char> data, add_piece_flags_t flags = {}) const;
    // An entry with an empty URL is ignored; a listed URL takes the new source bits.
    void add_tracker(announce_entry const& entry) const;
    void replace_trackers(std::vector<announce_entry> const& trackers) const;
    void post_trackers() const;
    // Announces `seconds` from now (read on the caller's thread) to every tracker, one by index, or
    // one by URL.
    void force_reannounce(int seconds = 0, int tracker_index = -1, reannounce_flags_t flags = {}) const;
    void force_reannounce(int seconds, reannounce_flags_t flags) const;
    void force_reannounce(int seconds, std::string url, reannounce_flags_t flags = {}) const;
    // Announces to the DHT now, if the torrent may.
    void force_dht_announce() const;
    // A user-triggered scrape; an index or URL not listed picks the last working tracker, else the first.
    void scrape_tracker(int tracker_index = -1) const;
    void scrape_tracker(std::string url) const;
    void add_url_seed(std::string const& url) const;
    void remove_url_seed(std::string const& url) const;
    void post_file_progress(file_progress_flags_t flags = {}) const;
    void post_peer_info() const;
    // Credentials for the torrent's trackers, sent as basic authentication.
    void set_tracker_login(std::string const& name, std::string const& password) const;
    // An SSL torrent's own certificate, private key and Diffie-Hellman parameters, as files (the
    // key perhaps protected by `passphrase`) or as PEM text; failures arrive as torrent_error_alert.
    void set_ssl_certificate(std::string const& certificate, std::string const& private_key,
                             std::string const& dh_params, std::string const& passphrase = {}) const;
    void set_ssl_certificate_buffer(std::string const& certificate, std::string const& private_key,
                                    std::string const& dh_params) const;
    // Sets the session-wide outgoing_interfaces setting: it applies to every torrent.
    void use_interface(std::string const& net_interface) const;
    void read_piece(piece_index_t piece) const;
    void piece_priority(piece_index_t piece, download_priority_t priority) const;
    void prioritize_pieces(std::vector<download_priority_t> const& pieces) const;
    void prioritize_pieces(std::vector<std::pair<piece_index_t, download_priority_t>> const& pieces) const;
    void set_piece_deadline(piece_index_t piece, int milliseconds, deadline_flags_t flags = {}) const;
    void reset_piece_deadline(piece_index_t piece) const;
    void clear_piece_deadlines() const;
    void post_piece_availability() const;
    void post_download_queue() const;
    void file_priority(file_index_t index, download_priority_t priority) const;
    void prioritize_files(std::vector<download_priority_t> const& files) const;

    // Answered by the network thread while the caller waits.
    torrent_flags_t flags() const;
    bool is_paused() const;
    bool is_auto_managed() const;
    bool is_seed() const;
    bool is_finished() const;
    bool super_seeding() const;
    bool has_metadata() const;
    queue_position_t queue_position() const;
    // 16777215 when unlimited.
    int max_connections() const;
    int max_uploads() const;
    int upload_limit() const;
    int download_limit() const;
    std::string name() const;
    std::string save_path() const;
    std::set<std::string> url_seeds() const;
    renamed_files get_renamed_files() const;
    // False for an index out of range.
    bool have_piece(piece_index_t piece) const;
    download_priority_t piece_priority(piece_index_t piece) const;
    std::vector<download_priority_t> get_piece_priorities() const;
    void piece_availability(std::vector<int>& availability) const;
    // The block records the pieces point at belong to the calling thread and stay valid until its
    // next call.
    std::vector<partial_piece_info> get_download_queue() const;
    download_priority_t file_priority(file_index_t index) const;
    std::vector<download_priority_t> get_file_priorities() const;
    // Whether saved resume data is stale in any of the kinds in `mask`.
    bool need_save_resume_data(resume_data_flags_t mask = only_if_modified) const;
    torrent_status status(status_flags_t flags = status_flags_t::all()) const;
    // Waits until the torrent has taken its copy of `data`, which is ignored unless it is exactly
    // the piece's size.
    void add_piece(piece_index_t piece, std::span<char const> data, add_piece_flags_t flags = {}) const;
    std::vector<announce_entry> trackers() const;
    // Bytes per file, in file order; empty without metadata.
    void file_progress(std::vector<std::int64_t>& progress, file_progress_flags_t flags = {}) const;
    // One snapshot per connected peer.
    void get_peer_info(std::vector<peer_info>& peers) const;
    // Gives a magnet link's torrent its info dictionary; false when it does not match the info-hash.
    bool set_metadata(std::span<char const> info_dict) const;
    // The resume data as a bencoded entry.
    entry write_resume_data() const;

    // Throws errors::invalid_torrent_handle.
    [[noreturn]] static void throw_invalid_handle();

    // The three ways a call reaches the network thread: run at once when the caller is the
    // network thread, queued on its loop otherwise. `f` is invoked with the torrent and `a`.
    // A handle whose torrent is gone throws errors::invalid_torrent_handle before anything is
    // queued. async_call returns at once; an exception from `f` becomes a torrent_error_alert.
    // sync_call and sync_call_ret wait, then rethrow whatever `f` threw; sync_call_ret returns
    // `f`'s result, or `def` when the call could not assign one. Bodies:
    // quillon/impl/torrent_handle.hpp.
    template <typename Fun, typename... Args>
    void async_call(Fun f, Args&&... a) const;
    template <typename Fun, typename... Args>
    void sync_call(Fun f, Args&&... a) const;
    template <typename Ret, typename Fun, typename... Args>
    Ret sync_call_ret(Ret def, Fun f, Args&&... a) const;

private:
    std::weak_ptr<aux::torrent> m_torrent;
    std::uintptr_t m_address = 0;
};

} // namespace quillon

template <>
struct std::hash<quillon::torrent_handle>
{
    std::size_t operator()(quillon::torrent_handle const& h) const noexcept { return h.hash_value(); }
};
