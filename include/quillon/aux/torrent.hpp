// One torrent in a session: its metadata, peers, connections, trackers, statistics and the flags
// every operation reads. Lives on the network thread; only the published metadata is locked.
#pragma once

#include <array>
#include <list>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "quillon/add_piece_flags.hpp"
#include "quillon/add_torrent_params.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/announce_entry.hpp"
#include "quillon/aux/file_progress.hpp"
#include "quillon/aux/fork_stamp.hpp"
#include "quillon/aux/guarded_storage.hpp"
#include "quillon/aux/hash_picker.hpp"
#include "quillon/aux/merkle_tree.hpp"
#include "quillon/aux/peer_class_set.hpp"
#include "quillon/aux/peer_list.hpp"
#include "quillon/aux/request_callback.hpp"
#include "quillon/aux/rtc_signaling.hpp"
#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/piece_time_average.hpp"
#include "quillon/aux/stat_channel.hpp"
#include "quillon/aux/suggested_pieces.hpp"
#include "quillon/aux/torrent_announcer.hpp"
#include "quillon/aux/tracker_list.hpp"
#include "quillon/aux/tracker_request.hpp"
#include "quillon/aux/web_seed.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/error_code.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/operations.hpp"
#include "quillon/partial_piece_info.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/piece_block.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/storage_error.hpp"
#include "quillon/time.hpp"
#include "quillon/torrent_flags.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"

namespace boost::asio::ssl {
class context;
class verify_context;
} // namespace boost::asio::ssl

namespace quillon {

struct torrent_alert_origin;
class peer_connection_interface;
struct torrent_plugin;

namespace aux {

// What the torrent's extensions hear of an address offered to its gate.
using add_peer_flags_t = std::uint8_t;
inline constexpr add_peer_flags_t add_peer_new = 0x02;
inline constexpr add_peer_flags_t add_peer_refused = 0x04;

class alert_manager;
class session_interface;
class session_settings;
class polymorphic_socket;
struct peer_connection_args;

// What makes saved resume data stale; a save asking for any of these bits saves only when one is set.
using resume_data_flags_t = std::uint8_t;
inline constexpr resume_data_flags_t resume_counters_changed = 0x08;
inline constexpr resume_data_flags_t resume_progress_changed = 0x10;
inline constexpr resume_data_flags_t resume_config_changed = 0x20;
inline constexpr resume_data_flags_t resume_state_changed = 0x40;
inline constexpr resume_data_flags_t resume_metadata_changed = 0x80;

// Names of the special file indexes of torrent errors.
inline constexpr file_index_t error_file_none{-1};
inline constexpr file_index_t error_file_url{-2};
inline constexpr file_index_t error_file_ssl_ctx{-3};
inline constexpr file_index_t error_file_metadata{-4};
inline constexpr file_index_t error_file_exception{-5};
inline constexpr file_index_t error_file_partfile{-6};

// The connection `a` should be given up before `b`.
bool prefer_to_disconnect(peer_connection_interface const& a, peer_connection_interface const& b, time_point now);

// States 2-5, in which the torrent trades with peers.
bool is_downloading_state(int state) noexcept;

// Seconds accumulated while a condition holds, and the second the current run began.
struct activity_time
{
    std::int32_t total = 0;
    time_point32 start{};
    bool running = false;

    // The total including the current run.
    std::int32_t seconds(time_point32 now) const noexcept;
};

// The torrent hears its own tracker requests' replies and hands them to its announcer.
class torrent : public request_callback,
                public rtc_signaling_owner,
                private torrent_announcer_host,
                public std::enable_shared_from_this<torrent>
{
public:
    // Takes what the constructor applies from `p`; the limits and peers wait for start().
    // Throws system_error 215 when a piece layer does not match its file's root.
    torrent(session_interface& ses, bool session_paused, add_torrent_params&& p);
    virtual ~torrent();
    torrent(torrent const&) = delete;
    torrent& operator=(torrent const&) = delete;

    // Applies the params' limits and peers, then builds storage or waits for metadata.
    void start();
    // Once metadata is there: settles priorities, builds the storage and the picker, and asks the
    // disk to check the files against the resume data.
    void init();

    // A handle to this torrent; empty while no shared reference owns it.
    torrent_handle get_handle() const
    {
        return torrent_handle(std::const_pointer_cast<torrent>(weak_from_this().lock()));
    }
    session_interface& session() noexcept { return m_ses; }
    alert_manager& alerts() const override;
    session_settings const& settings() const override;

    // Whether torrent log lines are wanted: the session's alert mask has torrent_log.
    bool should_log() const override;
    // Posts a torrent_log_alert; logging never fails the caller.
    void debug_log(char const* fmt, ...) const noexcept override __attribute__((format(printf, 2, 3)));
    // The line in every connection's log, then in the torrent's.
    void log_to_all_peers(char const* message);

    // Read on any thread: the v1 and v2 info-hashes, consistent with a metadata swap.
    virtual info_hash_t info_hashes() const;
    // What this torrent's alerts tell of it: its handle, name and info-hashes. On the network thread.
    torrent_alert_origin alert_origin() const override;
    // The published metadata, for other threads.
    std::shared_ptr<torrent_info const> torrent_file_copy() const;
    torrent_info const& torrent_file() const noexcept { return *m_torrent_file; }
    bool valid_metadata() const noexcept { return m_torrent_file->is_valid(); }
    // The name the metadata gives, whatever the files were remapped to since; empty without it.
    std::string const& metadata_name() const noexcept;
    // The torrent's own name: the metadata's, or before it arrives the name given when added.
    std::string const& name() const noexcept;
    std::string save_path() const { return m_save_path; }
    // "" for -1, the save path for -2 and other negatives, else the special name or the file's path.
    std::string resolve_filename(file_index_t file) const;
    bool has_own_peer_id(sha1_hash const& pid) const { return m_our_peer_ids.count(pid) != 0; }
    sha1_hash const& peer_id() const noexcept override { return m_peer_id; }
    bool has_storage() const noexcept { return bool(m_storage); }
    storage_index_t storage() const noexcept override { return m_storage.index(); }
    // Any thread: the files the disk holds open for this torrent's storage.
    std::vector<open_file_state> open_files() const;
    // True in a child forked since the torrent was made, where a thread of the parent may have
    // held one of the locks above at the fork, for good.
    bool inherited() const noexcept { return m_origin.inherited(); }

    // State.
    torrent_status::state_t state() const noexcept override { return torrent_status::state_t(m_state); }
    void set_state(torrent_status::state_t s);
    torrent_flags_t flags() const;
    void set_flags(torrent_flags_t flags, torrent_flags_t mask);
    error_code const& error() const noexcept { return m_error; }
    file_index_t error_file() const noexcept { return m_error_file; }
    std::uint8_t need_save_resume_data() const noexcept { return m_need_save_resume_data; }
    void set_need_save_resume(resume_data_flags_t f);
    queue_position_t queue_position() const noexcept { return m_queue_position; }
    // The session stores the position it gave the torrent.
    void set_queue_position_stored(queue_position_t p) noexcept { m_queue_position = p; }
    bool is_added() const noexcept { return m_added; }
    // The session sets it once the torrent is in its map.
    void set_added(bool a);
    bool is_aborted() const noexcept override { return m_abort; }
    // Set once the files' deletion is queued: no block is read or written for peers after it.
    bool files_being_deleted() const noexcept { return m_deleted; }
    bool is_auto_managed() const noexcept { return m_auto_managed; }
    bool is_upload_mode() const noexcept { return m_upload_mode; }
    bool is_graceful_paused() const noexcept { return m_graceful_pause_mode; }
    bool is_session_paused() const noexcept { return m_session_paused; }
    bool in_seed_mode() const noexcept { return m_seed_mode; }
    bool is_i2p() const noexcept override { return m_i2p; }
    bool is_ssl_torrent() const noexcept override { return m_ssl_torrent; }
    // The SSL torrent's TLS context; null for other torrents and while the root certificate is bad.
    boost::asio::ssl::context* ssl_ctx() const noexcept { return m_ssl_ctx.get(); }
    // Builds the TLS context trusting only `root_certificate` (PEM) and asks the host for our own
    // certificate; a bad root pauses the torrent with an error on "SSL Context".
    void init_ssl(std::string_view root_certificate);
    // Our certificate, private key and Diffie-Hellman parameters, from files or from PEM text.
    // Each failure posts a torrent_error_alert and the rest still load.
    void set_ssl_cert(std::string const& certificate, std::string const& private_key, std::string const& dh_params,
                      std::string const& passphrase);
    void set_ssl_cert_buffer(std::string const& certificate, std::string const& private_key,
                             std::string const& dh_params);
    // The check of every certificate a peer shows: the chain must lead to our root and the
    // peer's own certificate must name this torrent, or "*".
    bool verify_peer_cert(bool preverified, boost::asio::ssl::verify_context& ctx);
    // POSIX seconds when a complete copy was last seen; 0 never.
    std::int64_t last_seen_complete() const noexcept { return m_last_seen_complete; }
    bool announces_to_dht() const noexcept { return m_announce_to_dht; }
    bool announces_to_trackers() const noexcept { return m_announcer.announces_to_trackers(); }
    bool announces_to_lsd() const noexcept { return m_announce_to_lsd; }
    // The auto-manager lets a running torrent announce where its limits allow.
    void set_announce_to_dht(bool b) noexcept { m_announce_to_dht = b; }
    void set_announce_to_trackers(bool b) noexcept { m_announcer.set_announce_to_trackers(b); }
    void set_announce_to_lsd(bool b) noexcept { m_announce_to_lsd = b; }
    std::int64_t added_time() const noexcept { return m_added_time; }
    std::int64_t completed_time() const noexcept { return m_completed_time; }
    time_point32 last_download() const noexcept { return m_last_download; }
    time_point32 last_upload() const noexcept { return m_last_upload; }
    // A connection sent payload.
    void set_last_upload(time_point32 t) noexcept { m_last_upload = t; }
    activity_time const& active_time() const noexcept { return m_active_time; }
    activity_time const& seeding_time() const noexcept { return m_seeding_time; }
    activity_time const& finished_time() const noexcept { return m_finished_time; }
    // The URLs of the web seeds neither removed nor banned.
    std::set<std::string> web_seeds() const;
    // The existing entry when one has the URL (made permanent unless the flags say ephemeral).
    web_seed_t* add_web_seed(std::string const& url, std::string const& auth = {},
                             web_seed_t::headers_t const& extra_headers = {}, web_seed_flag_t flags = {});
    // What the handle adds and removes.
    void add_url_seed(std::string const& url) { add_web_seed(url); }
    void remove_web_seed_by_url(std::string const& url);
    // The entry at that address, when it is still listed.
    void remove_web_seed_conn(web_seed_t const* seed);
    // The web seed of the connection is not dialled again for `delay_seconds` (urlseed_wait_retry
    // without one).
    void retry_web_seed(peer_connection_interface const* c, std::optional<int> delay_seconds = std::nullopt);
    // Once a second and when the files are checked: dials the web seeds that are due.
    void maybe_connect_web_seeds();
    tracker_list& trackers() noexcept { return m_announcer.trackers(); }
    torrent_announcer& announcer() noexcept { return m_announcer; }
    torrent_announcer const& announcer() const noexcept { return m_announcer; }
    std::vector<download_priority_t> const& file_priorities() const noexcept { return m_file_priority; }
    std::vector<merkle_tree> const& merkle_trees() const noexcept { return m_merkle_trees; }
    bool piece_layers_validated() const noexcept { return m_piece_layers_validated; }
    int current_gauge_state() const noexcept { return m_current_gauge_state; }
    std::int64_t total_uploaded() const noexcept { return m_total_uploaded; }
    std::int64_t total_downloaded() const noexcept { return m_total_downloaded; }
    stat_channel const& statistics(stat_channel_index c) const noexcept { return m_stat[c]; }
    // Counts transferred bytes into a channel (tests).
    void add_stat(stat_channel_index c, int bytes) { m_stat[c].add(bytes); }
    // What the connections moved, counted here and forwarded to the session's totals.
    void received_bytes(int payload, int protocol);
    void sent_bytes(int payload, int protocol);
    void sent_syn(bool ipv6);
    void received_synack(bool ipv6);
    // IP headers of the packets that carried `bytes`, one packet each way.
    void account_ip_overhead(int bytes, bool ipv6);
    add_torrent_params const* stored_params() const noexcept { return m_add_torrent_params.get(); }

    // The lists and the gauge.
    void update_list(int list, bool in);
    std::int32_t list_position(int list) const noexcept { return m_links[static_cast<std::size_t>(list)]; }
    // The session emptied the list at once.
    void left_list(int list) noexcept { m_links[static_cast<std::size_t>(list)] = -1; }
    void update_gauge();
    virtual void update_want_peers();
    void update_want_tick();
    void update_want_scrape();
    void update_state_list();
    void update_activity_times();
    void state_updated() override;
    bool want_tick() const;
    bool want_peers() const;
    bool should_check_files() const;

    // Predicates.
    bool is_paused() const noexcept override { return m_paused || m_session_paused; }
    // The torrent's own pause, whatever the session's.
    bool is_torrent_paused() const noexcept override { return m_paused; }
    bool super_seeding() const noexcept { return m_super_seeding; }
    renamed_files get_renamed_files() const { return m_renamed_files; }
    bool is_seed() const override;
    bool is_finished() const override;
    bool is_upload_only() const;
    bool is_inactive_internal() const;
    bool is_inactive() const;
    std::uint32_t seed_rank(session_settings const& s) const;

    // Pausing and the queue.
    void pause(pause_flags_t flags = {});
    void resume();
    void set_paused(bool b, pause_flags_t flags = {});
    virtual void set_session_paused(bool b);
    void set_auto_managed(bool a);
    void set_queue_position(queue_position_t p);
    void queue_up();
    void queue_down();
    void set_stop_when_ready(bool b);

    // Modes and limits.
    void set_upload_mode(bool b);
    // The peer of `entry` announced upload-only, or stopped doing so: as a connect candidate it
    // counts only while we want something.
    void set_upload_only(torrent_peer* entry, bool b);
    void set_share_mode(bool b);
    void set_sequential_download(bool b);
    void set_super_seeding(bool b);
    void set_apply_ip_filter(bool b);
    // The session's IP filter (null for none), shared by every torrent.
    virtual void set_ip_filter(std::shared_ptr<ip_filter const> filter);
    // Changes of the checking generation make every hash or write job in flight stale.
    std::uint8_t checking_generation() const noexcept { return m_checking_generation; }
    void set_upload_limit(int limit);
    void set_download_limit(int limit);
    int upload_limit() const;
    int download_limit() const;
    void set_priority(int p);
    void set_max_connections(int limit, bool state_update = true);
    void set_max_uploads(int limit, bool state_update = true);
    // Sets the session's outgoing_interfaces: every torrent's connections go out through it.
    void use_interface(std::string net_interface);
    virtual int max_connections() const;
    int max_uploads() const;
    peer_class_t peer_class() const noexcept { return m_peer_class; }
    peer_class_set const& classes() const noexcept { return m_classes; }
    virtual void update_auto_sequential();
    bool auto_sequential() const noexcept { return m_auto_sequential; }

    // Errors.
    void set_error(error_code const& ec, file_index_t file);
    void clear_error();
    void handle_disk_error(char const* job, storage_error const& error, peer_connection_interface* c = nullptr,
                           int job_class = 0);
    // Call inside a catch block: classifies the current exception into the torrent error.
    void handle_exception() override;
    void handle_inconsistent_hashes(piece_index_t piece);
    void set_error_from_exception(std::exception const&);
    // Runs a posted member; what it throws becomes a log line, a torrent_error_alert and a pause.
    template <typename F>
    void wrap_handler(F&& f);

    // Files on disk.
    void move_storage(std::string const& path, move_flags_t flags);
    void rename_file(file_index_t index, std::string name);
    void flush_cache();
    bool delete_files(remove_flags_t options);

    // Leaving.
    void abort();
    void release_on_shutdown();

    // Per second.
    void second_tick(int tick_interval_ms);
    virtual void on_inactivity_tick(error_code const& ec);

    // The gate every peer address passes: null when refused or when the peer list rejects it. A
    // full list refuses a new entry unless `make_room`, which weeds an unconnected entry for it.
    torrent_peer* add_peer(tcp_endpoint const& ep, peer_source_flags_t source, peer_hints_t hints,
                           bool make_room = false);
    // Peers saved in resume data; returns their addresses, each followed by a blank, for the log.
    std::string add_resume_peers(std::vector<tcp_endpoint> const& peers);
    // A peer the user names: it gets a place in the list even when full, and is dialled at once.
    void connect_named_peer(tcp_endpoint const& ep, peer_source_flags_t source, peer_hints_t hints);
    // A peer known by the SHA-256 digest of its I2P destination: its ".b32.i2p" name is looked up
    // through the session, and the destination joins the peer list when the answer comes.
    void add_i2p_peer(sha256_hash const& digest, peer_source_flags_t source);
    // The lookups' completions: what they throw sets the torrent's error, without a pause.
    void on_i2p_resolve(error_code const& ec, std::string_view destination, peer_source_flags_t source);
    // A peer a tracker named by host name, looked up: its first address passes the IP filter, even
    // where the torrent does not apply it, and then the gate.
    void on_tracker_peer_lookup(error_code const& ec, std::vector<address> const& addresses, std::uint16_t port,
                                protocol_version version);
    bool ban_peer(torrent_peer* entry);
    // Privileged ports (below 1024) were forbidden: the list drops such entries.
    void port_filter_updated();
    // The peer list recounts its connect candidates against the max_failcount setting.
    void update_max_failcount();
    void ip_filter_updated();
    // The external address changed: ranks are computed again.
    void clear_peer_ranks();
    // The session reopened its listen sockets: every tracker endpoint is tried again.
    void enable_tracker_endpoints();
    // Metadata arrived whose info-hash `ih` may already belong to another torrent: then both stop
    // with error 19 and one torrent_conflict_alert is posted per `conflict_found`. True on a conflict.
    bool check_info_hash_conflict(info_hash_t const& ih, std::shared_ptr<torrent_info> const& metadata,
                                  bool& conflict_found);
    // The info dictionary the swarm gave a torrent without metadata: true when it was adopted,
    // or dropped for a conflict or an abort; false when refused or unparsable.
    bool set_metadata(std::span<char const> buffer);
    peer_list_state get_peer_list_state() const;
    void need_peer_list();
    peer_list const* get_peer_list() const noexcept { return m_peer_list.get(); }

    // Connections.
    virtual int num_peers() const;
    virtual int num_connect_candidates() const;
    // Disconnects the n connections that come first in prefer_to_disconnect order; returns how many.
    virtual int disconnect_peers(int n, error_code const& ec);
    // The connection with the lowest peer rank among those not disconnecting; null when none.
    peer_connection_interface* find_lowest_ranking_peer() const;
    // An incoming connection the session matched to the torrent; false when refused (then it is
    // already disconnected).
    bool attach_peer(std::shared_ptr<peer_connection_interface> const& p);
    // A closing connection leaves; its removal from m_connections is deferred to a posted handler.
    void remove_peer(std::shared_ptr<peer_connection_interface> const& p);
    void remove_connection(peer_connection_interface const* p);
    // Opens an outgoing connection to the entry; false when none was started. Limits are the
    // callers' business, so a retry may go past them.
    bool connect_to_peer(torrent_peer* entry);
    // One attempt of the session's connection pass: the peer list's next candidate is connected;
    // true when an attempt started.
    bool connect_one_peer();
    // Connects at once to the best candidates while the connect boost lasts.
    void connect_boost_candidates() override;
    // Upload slots: false when the connection did not change state (or no slot is free).
    bool choke_peer(peer_connection_interface& c);
    bool unchoke_peer(peer_connection_interface& c, bool optimistic = false);
    int num_uploads() const noexcept { return m_num_uploads; }
    // What connections tell of their peer's entry in the peer list.
    void set_seed(torrent_peer* entry, bool seed);
    void set_peer_listen_port(int port, torrent_peer* entry, peer_source_flags_t source);
    // The session moved its 16-bit clock base forward by `seconds`.
    void step_session_time(int seconds);
    void clear_failcount(torrent_peer* entry);
    // An outgoing connection starts and ends connecting (a seed's counted apart).
    void inc_num_connecting(torrent_peer const* entry);
    void dec_num_connecting(torrent_peer const* entry);
    std::vector<peer_connection_interface*> const& connections() const noexcept { return m_connections; }
    // What a closing connection hands back: its requests to the picker, its partial block as waste.
    piece_picker& picker() noexcept { return *m_picker; }
    bool are_files_checked() const noexcept { return m_files_checked; }
    // The metadata is set up and the connections were told the piece count.
    bool connections_initialized() const noexcept { return m_connections_initialized; }
    // Why received bytes were of no use.
    enum class waste_reason : std::uint8_t
    {
        piece_timed_out,
        piece_cancelled,
        piece_unknown,
        piece_seed,
        piece_end_game,
        piece_closing,
    };
    void add_redundant_bytes(int bytes, waste_reason reason);
    // A seed sent us payload: the swarm had a complete copy at this POSIX time.
    void set_last_seen_complete(std::int64_t posix_time) noexcept;
    renamed_files const& renamed() const noexcept { return m_renamed_files; }

    // The piece picker, made on first need and freed once every piece is had.
    void need_picker();
    void release_picker_if_seed();
    bool has_picker() const noexcept { return bool(m_picker); }
    piece_picker const& picker() const noexcept { return *m_picker; }
    // Every connection withdraws its request of the block (not forced): another copy arrived.
    void cancel_block(piece_block block);
    // After a failed write: the piece is downloaded again and peers re-evaluate interest.
    void restore_failed_piece(piece_index_t piece);

    // The connection a received block came from, held until the block is written: its write
    // completion runs there, and the block's bytes count in its disk queue. Empty for a block the
    // host added with add_piece.
    struct block_sender
    {
        std::shared_ptr<peer_connection_interface> connection;
        std::shared_ptr<disk_observer> observer;
    };
    // A received block, from a connection and from add_piece alike, goes through these three in
    // turn; a connection does its own accounts between them. First its write is queued: true when
    // the disk's write queue is over its limit.
    bool write_block(peer_request const& r, char const* data, block_sender sender, disk_job_flags_t flags = {});
    // Then its bytes join the session's disk queue; a peer's block that takes the queue over
    // `max_queued_disk_bytes` warns, not every one after it nor the host's own pieces, which the
    // limit never holds back.
    void add_queued_write_bytes(int length, bool from_peer);
    // Last it is cancelled at the connections that asked for it when more than one did
    // (`requesters`, counted before the block arrived), marked writing, and its piece queued for
    // the hash check once every block is written or on its way.
    void mark_block_writing(piece_block block, torrent_peer* peer, int requesters);
    enum class block_write_outcome : std::uint8_t
    {
        finished,
        // The write was aborted: the block may be requested again.
        cancelled,
        // The write failed: what was written of the piece is cleared and the piece downloaded again.
        failed,
        // The torrent was checked again or stopped meanwhile, or needs the block no longer.
        stale,
    };
    // Who wrote a block, as its completion names them: the connection that received it, with its
    // endpoint and peer id for block_finished_alert; none for a block the host added.
    struct block_writer
    {
        peer_connection_interface* connection = nullptr;
        peer_alert::peer_endpoint endpoint;
        sha1_hash pid;
    };
    // A block's write completed: the torrent decides the block's fate, the one place that does.
    // The connection that received it calls this from its own write completion, which catches what
    // it throws; the host's blocks from the torrent's.
    block_write_outcome settle_written_block(storage_error const& error, peer_request const& r, std::uint8_t generation,
                                             block_writer const& writer);
    // After a connection's block was accepted: the piece's outstanding blocks should all be in
    // within `predictive_piece_announce`, so every connection announces it now.
    void announce_if_arriving_soon(piece_index_t piece);
    // Pieces had: every piece in seed mode or with have-all, else the picker's count.
    int num_have() const;
    // Every piece takes the highest priority of the files it touches (pad and empty files none).
    static std::vector<download_priority_t>
    file_priorities_to_piece_priorities(file_storage const& files, std::vector<download_priority_t> const& priorities);
    file_progress const& files_progress() const noexcept { return m_file_progress; }

    // Checking the files: the hash jobs of the full check, a forced recheck, leaving seed mode.
    void start_checking();
    void force_recheck();
    enum class seed_mode_exit : std::uint8_t
    {
        // The seed-mode promise failed: check every piece.
        failed,
        as_seed,
        as_non_seed,
    };
    void leave_seed_mode(seed_mode_exit how);
    // Share mode: downloads only as much as it uploads again, the rarest pieces, and keeps its
    // mix of seeds and downloaders balanced.
    void rebalance_share_mode();
    // A piece read for an upload joins the suggested pieces when it is no more available than the
    // average.
    void add_suggest_piece(piece_index_t piece);
    // Newest last.
    std::span<piece_index_t const> suggest_pieces() const noexcept { return m_suggest_pieces.pieces(); }
    // Super seeding: the piece to offer a peer that has `peer_has` next, the rarest it lacks among
    // our connections; -1 when it lacks nothing.
    piece_index_t super_seeding_piece(typed_bitfield<piece_index_t> const& peer_has) const;
    // Seed mode serves a piece only once it was hashed; one hash job per piece at a time. The
    // caller skips the hash when `disable_hash_checks` is set.
    bool seed_mode_needs_hash(piece_index_t piece) const noexcept;
    bool is_verifying(piece_index_t piece) const;
    void set_verifying(piece_index_t piece);
    // The flags and SHA-256 block slots of the hash job that verifies a piece in seed mode.
    disk_job_flags_t seed_mode_hash_flags() const;
    int seed_mode_block_hashes(piece_index_t piece) const;
    enum class seed_mode_verdict : std::uint8_t
    {
        passed,
        failed,
        // v1 and v2 hashes disagree.
        inconsistent,
    };
    seed_mode_verdict judge_seed_mode_piece(piece_index_t piece, sha1_hash const& sha1,
                                            std::span<sha256_hash const> block_hashes);
    // Ends checking and starts the transfer.
    void files_checked();
    int checking_piece() const noexcept { return m_checking_piece; }
    int num_checked_pieces() const noexcept { return m_num_checked_pieces; }
    int progress_ppm() const noexcept { return m_progress_ppm; }

    // Piece completion: writing pieces the host hands in, hashing complete pieces, and what a pass
    // or a failure changes.
    enum class hash_verdict : std::uint8_t
    {
        unknown,
        pass,
        fail,
        // The v1 hash and the v2 block hashes disagree.
        inconsistent,
    };
    // The one verdict on a hashed piece, for downloads, checks and seed mode alike, from what its v1
    // hash and its v2 block hashes said.
    static hash_verdict piece_verdict(hash_verdict v1, hash_verdict v2) noexcept;
    // The piece's v1 hash against the metadata's; unknown where v1 hashes are not used.
    hash_verdict v1_verdict(piece_index_t piece, sha1_hash const& hash) const;
    // Data not exactly the piece's size, or an index out of range, is ignored.
    void add_piece(piece_index_t piece, std::span<char const> data, add_piece_flags_t flags = {});
    void verify_piece(piece_index_t piece);
    void piece_passed(piece_index_t piece);
    // `bad_blocks` names the blocks known to be corrupt; empty when unknown.
    void piece_failed(piece_index_t piece, std::vector<int> bad_blocks = {});
    // The piece passed: peers are told, progress advances, alerts are posted.
    void we_have(piece_index_t piece, bool from_resume_data);
    void set_piece_verified(piece_index_t piece);
    // A connection expects the piece to be written and checked within `milliseconds`: HAVE goes out now.
    void predicted_have_piece(piece_index_t piece, int milliseconds);
    peer_request block_to_request(piece_block block) const;
    peer_request block_to_request(piece_block block, int piece_size) const;
    // Pieces end at their file's end without v1 hashes: hashes, requests and their checks use those sizes.
    bool uses_v2_piece_sizes() const noexcept;
    // The size hashes and requests cover: the v2 piece where the torrent uses those sizes, else the v1 piece.
    int hashed_piece_size(piece_index_t piece) const;
    // Everything wanted is had: finished, and seeding when every piece is had.
    void become_finished();
    // Every piece is had: the picker goes once they are written too, and trackers hear "completed".
    void become_seed();
    // A wanted piece is missing again: the torrent leaves finished and downloads.
    void resume_download();
    // A piece passed its check from blocks still being written, and one of them failed to reach
    // the disk: the piece no longer counts, and a torrent it completed is complete no more.
    void passed_piece_not_written(piece_index_t piece);

    // v2 hashes from and for peers; the hash picker is made on first need over the files' trees.
    void need_hash_picker();
    // Nothing (count 0) without a picker or when nothing is wanted from a peer that has `have`.
    hash_request pick_hashes(typed_bitfield<piece_index_t> const& have);
    // False when the reply is refused; pieces it proves pass, pieces it contradicts fail.
    bool add_received_hashes(hash_request const& request, std::span<sha256_hash const> hashes);
    // The request may go to another peer; every BitTorrent connection may ask its next one.
    void hashes_rejected(hash_request const& request);
    // The base hashes and their uncles from our trees; empty when we cannot answer.
    std::vector<sha256_hash> hash_for_piece_request(hash_request const& request) const;

    // Trackers: the torrent's announcer does the work; these are its operations under the torrent's
    // names.
    void start_announcing();
    void stop_announcing() { m_announcer.stop_announcing(); }
    bool is_announcing() const noexcept { return m_announcer.is_announcing(); }
    void update_tracker_timer(time_point32 now) { m_announcer.update_tracker_timer(now); }
    void force_tracker_request(time_point t, int tracker_index, reannounce_flags_t flags)
    {
        m_announcer.force_tracker_request(t, tracker_index, flags);
    }
    void force_tracker_request(time_point t, std::string const& url, reannounce_flags_t flags)
    {
        m_announcer.force_tracker_request(t, url, flags);
    }
    void scrape_tracker(int tracker_index, bool user_triggered)
    {
        m_announcer.scrape_tracker(tracker_index, user_triggered);
    }
    void scrape_tracker(std::string const& url, bool user_triggered)
    {
        m_announcer.scrape_tracker(url, user_triggered);
    }
    bool add_tracker(announce_entry const& e) { return m_announcer.add_tracker(e); }
    void replace_trackers(std::vector<announce_entry> const& list) { m_announcer.replace_trackers(list); }
    void set_tracker_login(std::string username, std::string password)
    {
        m_announcer.set_tracker_login(std::move(username), std::move(password));
    }
    std::uint32_t tracker_key() const { return m_announcer.tracker_key(); }
    int scrape_complete() const noexcept { return m_announcer.scrape_complete(); }
    int scrape_incomplete() const noexcept { return m_announcer.scrape_incomplete(); }
    int scrape_downloaded() const noexcept { return m_announcer.scrape_downloaded(); }

    // The DHT and local discovery: one turn of the session's announce passes.
    void dht_announce();
    // The peers one DHT announce found for that info-hash version.
    void on_dht_announce_reply(protocol_version v, std::vector<tcp_endpoint> const& peers);
    void lsd_announce();

    // What trackers report.
    void tracker_warning(tracker_request const& req, std::string const& msg) override
    {
        m_announcer.tracker_warning(req, msg);
    }
    void tracker_scrape_response(tracker_request const& req, int complete, int incomplete, int downloaded,
                                 int /* downloaders */) override
    {
        m_announcer.tracker_scrape_response(req, complete, incomplete, downloaded);
    }
    void tracker_response(tracker_request const& req, address const& tracker_ip,
                          std::vector<address> const& tracker_ips, struct tracker_response const& response) override
    {
        m_announcer.tracker_response(req, tracker_ip, tracker_ips, response);
    }
    void tracker_request_error(tracker_request const& req, error_code const& ec, operation_t op, std::string const& msg,
                               int retry_interval) override
    {
        m_announcer.tracker_request_error(req, ec, op, msg, retry_interval);
    }

    // WebTorrent peers: offers for WebSocket announces, the offers and answers trackers relay, and
    // the data channels signalling opens, each becoming a peer connection.
    void generate_rtc_offers(int count, rtc_offers_handler handler) override;
    void on_rtc_offer(rtc_offer const& offer) override;
    void on_rtc_answer(rtc_answer const& answer) override;
    void on_rtc_stream(rtc_stream_init init);
    std::vector<piece_index_t> const& predictive_pieces() const noexcept { return m_predictive_pieces; }
    // Announced before it completed: requests for it wait until it does.
    bool is_predictive_piece(piece_index_t piece) const noexcept;
    bitfield const& verified_pieces() const noexcept { return m_verified; }
    int num_verified() const noexcept { return m_num_verified; }
    std::int64_t total_failed_bytes() const noexcept { return m_total_failed_bytes; }
    std::int64_t total_redundant_bytes() const noexcept { return m_total_redundant_bytes; }
    bool is_v2_only() const noexcept { return m_v2_only; }

    // Extensions the host's factories and the session's plugins gave the torrent when it was added.
    // The plugin joins the torrent's list and is offered every connection; it hears at once that
    // the files are checked when they are.
    void add_extension(std::shared_ptr<torrent_plugin> ext);
    // Every torrent plugin in turn may give the connection a peer plugin.
    void add_peer_extensions(peer_connection_interface& c);
    std::vector<std::shared_ptr<torrent_plugin>> const& extensions() const noexcept { return m_extensions; }

    // File and piece priorities.
    download_priority_t file_priority(file_index_t f) const;
    // One per file with metadata (4 where none was given).
    void file_priorities(std::vector<download_priority_t>& out) const;
    void prioritize_files(std::vector<download_priority_t> files);
    void set_file_priority(file_index_t f, download_priority_t prio);
    // The disk applied `applied`; a priority change asked for meanwhile follows.
    void on_file_priority(storage_error const& error, std::vector<download_priority_t> applied);
    void update_piece_priorities(std::vector<download_priority_t> const& files);
    download_priority_t piece_priority(piece_index_t p) const;
    void piece_priorities(std::vector<download_priority_t>& out) const;
    void prioritize_pieces(std::vector<download_priority_t> const& pieces);
    void prioritize_piece_list(std::vector<std::pair<piece_index_t, download_priority_t>> const& pieces);
    void set_piece_priority(piece_index_t p, download_priority_t prio);
    // The wanted pieces changed: peers re-evaluate interest and the torrent may download again.
    void update_peer_interest(bool was_finished);

    // Pieces with a deadline, and pieces read back to the host.
    void set_piece_deadline(piece_index_t p, int milliseconds, deadline_flags_t flags);
    void reset_piece_deadline(piece_index_t p);
    void remove_time_critical_piece(piece_index_t p, bool finished);
    // Pieces set to 0 lose their deadlines, and keep the 0; a host waiting for one hears it was
    // cancelled.
    void drop_unwanted_time_critical_pieces();
    int num_time_critical_pieces() const noexcept { return int(m_time_critical_pieces.size()); }
    void clear_time_critical();
    // Once a second: blocks of the pieces with the nearest deadlines go to the fastest connections.
    void request_time_critical_pieces();
    // Every connection drops its requests of pieces without a deadline.
    void cancel_non_critical();
    // The piece's bytes, or why not, arrive as one read_piece_alert.
    void read_piece(piece_index_t p);
    // Metadata, an index in range and the piece had (have-all without a picker).
    bool have_piece(piece_index_t p) const;
    // The piece passed its check, though some blocks may still be on their way to the disk, which
    // serves them from its cache meanwhile.
    bool passed_piece(piece_index_t p) const;

    // Progress and status.
    // 16 KiB, or the piece length when smaller; 0 without metadata.
    int block_size() const;
    void status(torrent_status* st, status_flags_t flags);
    // The four byte totals of a status.
    void bytes_done(torrent_status& st, status_flags_t flags) const;

    // The pieces in progress; their block records go to `blocks`, which the caller owns and which
    // stays valid until it is filled again.
    void get_download_queue(std::vector<partial_piece_info>& out, std::vector<block_info>& blocks) const;
    // How many connected peers have each piece; empty without a picker.
    void piece_availability(std::vector<int>& out) const;
    // Bytes per file, in file order; empty without metadata. Unless `flags` asks for piece
    // granularity, the blocks of pieces in progress count too.
    void get_file_progress(std::vector<std::int64_t>& out, file_progress_flags_t flags) const;
    // One snapshot per live connection.
    void get_peer_info(std::vector<peer_info>& out) const;
    // The posting forms: each answer arrives as an alert.
    void post_status(status_flags_t flags);
    void post_download_queue();
    void post_piece_availability();
    void post_file_progress(file_progress_flags_t flags);
    void post_peer_info();

    // Resume data: what re-adds the torrent in its current state.
    void write_resume_data(quillon::resume_data_flags_t flags, add_torrent_params& ret) const;
    // Posts save_resume_data_alert, or save_resume_data_failed_alert when aborting or unchanged.
    void save_resume_data(quillon::resume_data_flags_t flags);

protected:
    // Every member below is the torrent's own; see the construction for their initial values.

    // Hot members.
    std::unique_ptr<piece_picker> m_picker;
    // Over m_merkle_trees, which must neither move nor shrink while it lives.
    std::unique_ptr<hash_picker> m_hash_picker;
    std::shared_ptr<torrent_info> m_torrent_file;
    // This torrent's own copy of the files its metadata was remapped to, null when it was not: the
    // storage reads it while the shared metadata may still be renamed or remapped.
    std::unique_ptr<file_storage const> m_remapped_files;
    renamed_files m_renamed_files;
    std::int64_t m_size_on_disk = 0;
    session_interface& m_ses;
    // Sorted by address.
    std::vector<peer_connection_interface*> m_connections;
    std::unique_ptr<peer_list> m_peer_list;
    // Made on the first request for WebRTC offers.
    std::shared_ptr<rtc_signaling> m_rtc_signaling;
    // 0xffffff is unlimited.
    int m_max_connections = 0xffffff;
    int m_max_uploads = 0xffffff;
    int m_num_uploads = 0;
    std::uint8_t m_state = torrent_status::checking_resume_data;

    peer_class_set m_classes;
    time_point m_dht_start_time{};
    std::shared_ptr<ip_filter const> m_ip_filter;
    std::int64_t m_total_uploaded = 0;
    std::int64_t m_total_downloaded = 0;
    std::int64_t m_padding_bytes = 0;
    guarded_storage m_storage;
    // A list: an entry keeps its address while others come and go (connections point at theirs).
    std::list<web_seed_t> m_web_seeds;
    std::vector<std::shared_ptr<torrent_plugin>> m_extensions;
    torrent_announcer m_announcer;
    boost::asio::steady_timer m_inactivity_timer;
    std::array<stat_channel, num_stat_channels> m_stat;
    std::vector<download_priority_t> m_file_priority;
    std::string m_save_path;
    std::string m_part_file_dir;
    std::vector<merkle_tree> m_merkle_trees;
    suggested_pieces m_suggest_pieces;
    bitfield m_verified;
    bitfield m_verifying;
    error_code m_error;
    std::unique_ptr<add_torrent_params> m_add_torrent_params;
    std::unique_ptr<std::string> m_name;
    std::int64_t m_added_time = 0;
    std::int64_t m_completed_time = 0;
    std::int64_t m_last_seen_complete = 0;
    std::int64_t m_swarm_last_seen_complete = 0;
    // Written on the network thread and read by handles on theirs: under m_torrent_file_mutex.
    info_hash_t m_info_hash;
    mutable std::mutex m_torrent_file_mutex;
    std::shared_ptr<torrent_info const> m_torrent_file_copy;
    fork_stamp const m_origin;
    std::string m_comment;
    std::string m_created_by;
    std::int64_t m_creation_date = 0;
    std::array<std::int32_t, 8> m_links{-1, -1, -1, -1, -1, -1, -1, -1};
    int m_num_verified = 0;
    activity_time m_active_time;
    activity_time m_seeding_time;
    activity_time m_finished_time;
    int m_checking_piece = 0;
    int m_num_checked_pieces = 0;
    std::uint8_t m_checking_generation = 0;
    file_index_t m_error_file{-1};
    std::int64_t m_total_failed_bytes = 0;
    std::int64_t m_total_redundant_bytes = 0;
    queue_position_t m_queue_position{-1};
    std::vector<std::shared_ptr<peer_connection_interface>> m_peers_to_disconnect;
    bool m_deferred_removal_pending = false;
    std::set<sha1_hash> m_our_peer_ids;
    peer_class_t m_peer_class{0};
    int m_num_connecting = 0;
    sha1_hash m_peer_id;
    time_point32 m_upload_mode_time{};
    std::uint8_t m_need_save_resume_data = 0;
    int m_connect_boost_counter = 0;
    time_point32 m_last_download{};
    int m_num_seeds = 0;
    int m_num_connecting_seeds = 0;
    time_point32 m_last_upload{};
    client_data_t m_userdata;
    // The gauge counting the torrent, as an offset from ses.num_checking_torrents; 15 none.
    int m_current_gauge_state = 15;
    int m_progress_ppm = 0;
    storage_mode_t m_storage_mode = storage_mode_sparse;

    bool m_upload_mode = false;
    bool m_connections_initialized = false;
    bool m_abort = false;
    bool m_paused = false;
    bool m_session_paused = false;
    bool m_share_mode = false;
    bool m_have_all = false;
    bool m_graceful_pause_mode = false;
    bool m_state_subscription = false;
    bool m_announce_to_lsd = false;
    bool m_announce_to_dht = false;
    bool m_has_incoming = false;
    bool m_files_checked = false;
    bool m_added = false;
    bool m_sequential_download = false;
    bool m_auto_sequential = false;
    bool m_seed_mode = false;
    bool m_super_seeding = false;
    bool m_stop_when_ready = false;
    bool m_enable_dht = true;
    bool m_enable_lsd = true;
    bool m_enable_pex = true;
    bool m_i2p = false;
    bool m_v2_only = false;
    bool m_apply_ip_filter = false;
    bool m_pending_active_change = false;
    bool m_piece_layers_validated = false;
    bool m_ssl_torrent = false;
    // Shared with the tracker requests that carry it.
    std::shared_ptr<boost::asio::ssl::context> m_ssl_ctx;
    bool m_deleted = false;
    bool m_auto_managed = false;
    bool m_moving_storage = false;
    bool m_inactive = false;
    bool m_torrent_initialized = false;

    // Priorities and deadlines.
    struct time_critical_piece
    {
        // Minimum: never.
        time_point first_requested = time_point::min();
        time_point last_requested = time_point::min();
        time_point deadline;
        deadline_flags_t flags;
        piece_index_t piece{0};
    };
    // Blocks of a piece just given a deadline that connections have queued go ahead of their others.
    void make_requested_blocks_time_critical(piece_index_t p);
    // Blocks of one time-critical piece for the candidates, fastest first, until none is left
    // or the fastest is busy for more than 2 s. A candidate that cannot take the block picked for
    // it goes to `set_aside`; one that received a request is remembered in `with_requests`.
    // `timed_out`: 0, or how many peers a block already requested may have to be asked again.
    void pick_time_critical_block(std::vector<peer_connection_interface*>& candidates,
                                  std::vector<peer_connection_interface*>& set_aside, time_critical_piece& piece,
                                  int timed_out, std::vector<peer_connection_interface*>& with_requests);
    // Sorted by deadline.
    std::vector<time_critical_piece> m_time_critical_pieces;
    // Milliseconds a time-critical piece took, and how much that varies.
    piece_time_average m_piece_time;
    // Asked for while the disk applies an earlier change; the latest wins.
    std::map<file_index_t, download_priority_t> m_deferred_file_priorities;
    bool m_updating_file_priority = false;

    file_progress m_file_progress;
    // Pieces announced to peers before they were had; sorted.
    std::vector<piece_index_t> m_predictive_pieces;
    // Pieces whose check failed while some of their writes were out: checked again once written.
    std::vector<piece_index_t> m_checks_after_writes;

private:
    // With storage the disk applies them first; without, they are kept at once.
    void store_file_priorities(std::vector<download_priority_t> files);
    void forget_erased_peers(std::span<torrent_peer* const> erased);
    bool create_peer_connection(torrent_peer* entry, polymorphic_socket&& s, tcp_endpoint const& remote);
    // What every connection this torrent starts is made from.
    peer_connection_args connection_args(polymorphic_socket&& s, tcp_endpoint const& remote, torrent_peer* peer,
                                         sha1_hash const& our_id);
    // Takes a new connection in: the transfer its peer had before, the plugins' peer extensions, the
    // torrent's and the session's lists.
    void attach_connection(std::shared_ptr<peer_connection_interface> const& c, torrent_peer& peer);
    // Connects to a listed web seed: its URL checked, its host (or its proxy's) resolved.
    void connect_to_url_seed(std::list<web_seed_t>::iterator seed);
    void resolve_web_seed_host(std::list<web_seed_t>::iterator seed, std::string const& host, int port);
    void on_web_seed_name_lookup(error_code const& ec, std::vector<address> const& addresses, int port,
                                 std::list<web_seed_t>::iterator seed);
    void on_proxy_name_lookup(error_code const& ec, std::vector<address> const& addresses,
                              std::list<web_seed_t>::iterator seed, int proxy_port);
    void on_web_seed_resolved(std::list<web_seed_t>::iterator seed, tcp_endpoint const& endpoint);
    void remove_web_seed(std::list<web_seed_t>::iterator seed);
    std::list<web_seed_t>::iterator find_web_seed(web_seed_t const* seed);
    // A url_seed_alert, when the error or peer alerts are wanted.
    void post_url_seed_alert(std::string const& url, error_code const& ec);
    // Given up on: not dialled again.
    void disable_web_seed(std::list<web_seed_t>::iterator seed, error_code const& ec);
    // Logs and disables a web seed whose host is an IDNA name while the settings refuse them.
    bool refuse_idna_web_seed(std::list<web_seed_t>::iterator seed, std::string const& host);
    void notify_add_peer(tcp_endpoint const& ep, peer_source_flags_t source, add_peer_flags_t flags);
    void send_upload_only();
    // The peer wants nothing from us: it announced upload-only, is a seed or sent HAVE_ALL.
    static bool is_upload_only_peer(peer_connection_interface const& c);
    // Channel 0 upload, 1 download of the torrent's own peer class.
    void set_limit(int channel, int limit);
    int limit(int channel) const;
    bool any_rate() const noexcept;
    void tick_statistics(int interval_ms);
    void load_piece_layers();
    void load_resume_merkle_trees(add_torrent_params& p);
    void setup_peer_class();
    // Whether the torrent wants peers in its current state.
    bool want_peers_download() const;
    bool want_peers_finished() const;
    void do_pause();
    void do_resume();
    void on_torrent_paused();
    void on_torrent_aborted();
    void on_cache_flushed(bool manually);
    void on_files_deleted(storage_error const& error);
    void on_storage_moved(disk_status_t status, std::string const& path, storage_error const& error);
    void on_file_renamed(std::string const& name, file_index_t index, storage_error const& error);
    // An absolute name is where the host puts the file; a relative one that climbs out of the save
    // path names no place the disk would use, and is refused with file_rename_failed_alert.
    static bool is_refused_rename(std::string_view name) noexcept;
    void refuse_rename(file_index_t index);

    // What the announcer asks of its torrent.
    info_hash_t const& announced_info_hashes() const noexcept override { return m_info_hash; }
    tracker_request new_tracker_request() const override;
    std::shared_ptr<boost::asio::ssl::context> announce_tls_context() const override { return m_ssl_ctx; }
    void add_announce_counts(tracker_request& req) const override;
    std::weak_ptr<request_callback> tracker_callback() override;
    std::weak_ptr<void const> lifetime() const override;
    void add_tracker_peers(tracker_request const& req, struct tracker_response const& resp,
                           protocol_version version) override;
    void scrape_counts_changed() override;
    void trackers_changed() override;

    // A dictionary peer of a reply that came through the I2P bridge: a name or a destination.
    void add_tracker_i2p_peer(i2p_connection& i2p, std::string const& host);
    void add_tracker_peer(std::string const& host, std::uint16_t port, protocol_version version);
    void remove_queued_peers();
    void disconnect_all(error_code const& ec);

    // Checking.
    void construct_storage();
    // The files the storage reads and writes, and that file indices name: the metadata's, unless
    // the metadata's files were remapped to others.
    file_storage const& storage_layout() const;
    void take_remapped_layout();
    // Files the metadata's loader renamed, so that they do not collide, go where it renamed them.
    void import_metadata_renames();
    void apply_resume_renames(add_torrent_params const& p);
    std::vector<std::string> related_file_links() const;
    void check_resume_data(disk_status_t status, storage_error const& error);
    void apply_resume_pieces(add_torrent_params const& p);
    disk_job_flags_t check_job_flags() const;
    void hash_for_check(piece_index_t piece);
    void on_piece_hashed(std::vector<sha256_hash> block_hashes, piece_index_t piece, sha1_hash const& piece_hash,
                         storage_error const& error, std::uint8_t generation);
    // False (and the torrent stopped) for an error other than a missing or short file.
    bool skip_unreadable_file(storage_error const& error);
    void on_force_recheck(disk_status_t status, storage_error const& error);
    void set_have_all(bool b);
    void account_pad_files(piece_picker& picker);

    // Completion.
    // A block's write completed: a connection's block goes to that connection's write completion,
    // the host's is settled here, with what it throws the torrent's error.
    void on_block_written(storage_error const& error, peer_request const& r, std::uint8_t generation,
                          block_sender const& sender);
    // After a failed write: what was written of the piece is cleared, then the piece is restored.
    void clear_failed_piece(piece_index_t piece);
    void on_piece_verified(std::vector<sha256_hash> block_hashes, piece_index_t piece, sha1_hash const& piece_hash,
                           storage_error const& error, std::uint8_t generation);
    // True when a failed check read blocks whose writes failed or are still out; in the second
    // case the piece is checked again once they are written.
    bool check_awaits_writes(piece_index_t piece);
    // A block of the piece was written: a check that waited for the piece's writes runs now.
    void check_once_written(piece_index_t piece);
    // Other finished pieces the hashes prove become had before this piece's own verdict.
    hash_verdict on_blocks_hashed(piece_index_t piece, std::span<sha256_hash const> block_hashes);
    // Finished pieces whose block hashes were proven with another piece's become had.
    void have_proven_pieces(std::vector<piece_index_t> const& proven);
    void on_piece_sync(piece_index_t piece, std::vector<int> const& blocks);
    void ban_corrupt_peers(std::vector<torrent_peer*> const& peers, piece_index_t piece, bool single_peer);
    // The activity time of a condition moves on or stops.
    static void step_activity(activity_time& t, bool condition, time_point32 now) noexcept;
    // Pauses what a failed handler leaves behind.
    void pause_after_exception();
    void post_exception_alert();
};

template <typename F>
void torrent::wrap_handler(F&& f)
{
    try
    {
        f();
    }
    catch (...)
    {
        post_exception_alert();
        pause_after_exception();
    }
}

} // namespace aux
} // namespace quillon
