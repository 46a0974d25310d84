// A torrent's announcing to its trackers: the tracker list and its timer, which trackers, listen
// sockets and info-hash versions get a request with which event, forced announces and scrapes, and
// what the trackers answer. It reaches its torrent only through the host below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "quillon/address.hpp"
#include "quillon/announce_entry.hpp"
#include "quillon/aux/request_callback.hpp"
#include "quillon/aux/tracker_list.hpp"
#include "quillon/aux/tracker_request.hpp"
#include "quillon/error_code.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/operations.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/time.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_status.hpp"
#include "quillon/tracker_event.hpp"

namespace quillon {

struct torrent_alert_origin;

namespace aux {

class alert_manager;
class session_interface;
class session_settings;

// What the announcer needs of its torrent: its identity and state, the counts an announce reports,
// its alerts and log, and the gate the peers trackers name pass through.
class torrent_announcer_host
{
public:
    // The v1 and v2 info-hashes, on the network thread.
    virtual info_hash_t const& announced_info_hashes() const noexcept = 0;
    virtual sha1_hash const& peer_id() const noexcept = 0;
    virtual session_settings const& settings() const = 0;
    virtual bool should_log() const = 0;
    virtual void debug_log(char const* fmt, ...) const noexcept __attribute__((format(printf, 2, 3))) = 0;
    virtual alert_manager& alerts() const = 0;
    virtual torrent_alert_origin alert_origin() const = 0;

    virtual bool is_aborted() const noexcept = 0;
    // The torrent's own pause, and either pause.
    virtual bool is_torrent_paused() const noexcept = 0;
    virtual bool is_paused() const noexcept = 0;
    virtual torrent_status::state_t state() const noexcept = 0;
    virtual bool is_seed() const = 0;
    virtual bool is_finished() const = 0;
    virtual bool is_i2p() const noexcept = 0;
    virtual bool is_ssl_torrent() const noexcept = 0;
    // Part of the tracker key, with the torrent's address.
    virtual storage_index_t storage() const noexcept = 0;

    // A request with the IP filter that applies to its trackers and whether the torrent is private.
    virtual tracker_request new_tracker_request() const = 0;
    // The transferred bytes and the bytes left that an announce reports.
    virtual void add_announce_counts(tracker_request& req) const = 0;
    // An SSL torrent's own TLS context, for its announces; null for other torrents.
    virtual std::shared_ptr<boost::asio::ssl::context> announce_tls_context() const = 0;
    // Where the replies to the torrent's requests go.
    virtual std::weak_ptr<request_callback> tracker_callback() = 0;
    // Held weakly by the timer's handler: the announcer lives as long as it.
    virtual std::weak_ptr<void const> lifetime() const = 0;
    // Called inside the catch of a handler that threw: what it threw becomes the torrent's error.
    virtual void handle_exception() = 0;

    // The peers of a reply, through the torrent's gate.
    virtual void add_tracker_peers(tracker_request const& req, tracker_response const& resp,
                                   protocol_version version) = 0;
    virtual void connect_boost_candidates() = 0;
    virtual void state_updated() = 0;
    // The largest counts any tracker reported changed.
    virtual void scrape_counts_changed() = 0;
    // The tracker list changed: resume data saved earlier is stale.
    virtual void trackers_changed() = 0;

protected:
    ~torrent_announcer_host() = default;
};

// Lives on the network thread, inside its torrent.
class torrent_announcer
{
public:
    torrent_announcer(session_interface& ses, torrent_announcer_host& host, std::string trackerid);
    torrent_announcer(torrent_announcer const&) = delete;
    torrent_announcer& operator=(torrent_announcer const&) = delete;

    tracker_list& trackers() noexcept { return m_trackers; }
    tracker_list const& trackers() const noexcept { return m_trackers; }
    bool is_announcing() const noexcept { return m_announcing; }
    bool announces_to_trackers() const noexcept { return m_announce_to_trackers; }
    void set_announce_to_trackers(bool b) noexcept { m_announce_to_trackers = b; }
    // When the tracker timer fires next.
    time_point next_announce() const { return m_tracker_timer.expiry(); }
    // When the last scrape went out, or a reply carried both counts.
    time_point32 last_scrape() const noexcept { return m_last_scrape; }
    // The largest counts any tracker slot reported; -1 unknown.
    int scrape_complete() const noexcept { return m_complete; }
    int scrape_incomplete() const noexcept { return m_incomplete; }
    int scrape_downloaded() const noexcept { return m_downloaded; }
    // A torrent that starts complete never announces "completed".
    void mark_complete_sent();

    // Starts announcing unless it does already; false then. The trackers start afresh.
    bool begin_announcing();
    // The timer stops and every started slot hears "stopped".
    void stop_announcing();
    // The torrent finished: unless "completed" was sent, every slot is due now.
    void announce_completed();

    tracker_request build_tracker_request(event_t e) const;
    // To the trackers the tier rules select; a failure of a running torrent tries the next at once.
    void announce_with_tracker(event_t e = event_t::none, bool priority = false);
    void announce_to_tracker(tracker_entry& t, event_t e, bool priority);
    void send_tracker_request(tracker_request req, announce_endpoint& ep, int slot, event_t e, bool priority,
                              time_point32 now);
    // Arms the tracker timer for the earliest due slot, or a minute ahead when none is eligible.
    void update_tracker_timer(time_point32 now);
    void on_tracker_timer(error_code const& ec);
    // Refreshes the endpoints and schedules every slot for a forced announce; false without endpoints.
    bool reannounce_entry(tracker_entry& t, reannounce_flags_t flags, time_point32 now);
    // Index -1 is every tracker.
    void force_tracker_request(time_point t, int tracker_index, reannounce_flags_t flags);
    void force_tracker_request(time_point t, std::string const& url, reannounce_flags_t flags);
    void scrape_tracker(int tracker_index, bool user_triggered);
    void scrape_tracker(std::string const& url, bool user_triggered);
    void scrape_one_tracker(tracker_entry& t, bool user_triggered);
    // True when the list changed.
    bool add_tracker(announce_entry const& e);
    void replace_trackers(std::vector<announce_entry> const& list);
    void set_tracker_login(std::string username, std::string password);
    // "user:password" when either is set.
    std::string tracker_login() const;
    // The same for every request of this torrent.
    std::uint32_t tracker_key() const;
    // The largest counts any tracker slot reported.
    void update_scrape_state();

    // What trackers report.
    void tracker_warning(tracker_request const& req, std::string const& msg);
    void tracker_scrape_response(tracker_request const& req, int complete, int incomplete, int downloaded);
    void tracker_response(tracker_request const& req, address const& tracker_ip,
                          std::vector<address> const& tracker_ips, struct tracker_response const& resp);
    void tracker_request_error(tracker_request const& req, error_code const& ec, operation_t op, std::string const& msg,
                               int retry_interval);

private:
    // The endpoints follow the session's listen sockets (one for a WebSocket or I2P tracker).
    void refresh_endpoint_list(tracker_entry& t);
    // The tracker, endpoint and slot a reply is for; null where not found.
    struct reply_target
    {
        tracker_entry* tracker = nullptr;
        announce_endpoint* endpoint = nullptr;
        announce_infohash* slot = nullptr;
        protocol_version version = protocol_version::V1;
        tcp_endpoint local_endpoint() const;
    };
    reply_target find_reply_target(tracker_request const& req);

    session_interface& m_ses;
    torrent_announcer_host& m_host;
    tracker_list m_trackers;
    boost::asio::steady_timer m_tracker_timer;
    // Armed waits of the timer.
    int m_waiting_tracker = 0;
    std::string m_trackerid;
    std::string m_username;
    std::string m_password;
    // Computed on first use.
    mutable std::optional<std::uint32_t> m_tracker_key;
    // Seeds, downloaders and completed downloads trackers reported; -1 unknown.
    int m_complete = -1;
    int m_incomplete = -1;
    int m_downloaded = -1;
    time_point32 m_last_scrape{};
    bool m_announcing = false;
    bool m_announce_to_trackers = false;
    bool m_complete_sent = false;
};

} // namespace aux
} // namespace quillon
