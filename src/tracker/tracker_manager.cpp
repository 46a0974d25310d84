// The tracker manager: dispatch by URL scheme, refusals, UDP routing by transaction id, aborts.
#include "quillon/aux/tracker_manager.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>

#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/http_tracker_connection.hpp"
#include "quillon/aux/request_callback.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/tracker_connection.hpp"
#include "quillon/aux/udp_tracker_connection.hpp"
#include "quillon/aux/websocket_tracker_connection.hpp"
#include "quillon/endpoint.hpp"

namespace quillon::aux {

namespace {

// The action field of a UDP tracker datagram: connect, announce, scrape or error.
constexpr std::uint32_t max_udp_tracker_action = 3;

// A refusal is posted: the requester never hears of it inside queue_request.
void post_refusal(boost::asio::io_context& ioc, tracker_request&& req, std::weak_ptr<request_callback> const& c,
                  error_code const& ec, operation_t op)
{
    // The callback keeps only a weak reference: a requester that is gone by then is skipped, and
    // the refusal does not prolong its life.
    boost::asio::post(ioc, [req = std::move(req), c, ec, op] {
        if (auto r = c.lock()) r->tracker_request_error(req, ec, op, "", 0);
    });
}

} // namespace

tracker_manager::tracker_manager(send_fun_t send_fun, send_fun_hostname_t send_fun_hostname, counters& stats,
                                 resolver_interface& resolver, session_settings const& settings, session_logger& logger)
    : m_send_fun(std::move(send_fun)),
      m_send_fun_hostname(std::move(send_fun_hostname)),
      m_host_resolver(resolver),
      m_settings(settings),
      m_stats_counters(stats),
      m_ses(logger)
{}

// Closing makes connections call remove_request on this object, so it is done here while the
// members still exist.
tracker_manager::~tracker_manager() { abort_all_requests(true); }

// Takes over the request and picks the connection type by scheme. HTTP requests may wait in
// m_queued for a free slot; UDP ones start at once, and WebSocket ones first collect offers. After
// stop only stop announces are accepted, and others are dropped without a report.
void tracker_manager::queue_request(boost::asio::io_context& ioc, tracker_request&& req, session_settings const&,
                                    std::weak_ptr<request_callback> c)
{
    if (m_abort && req.event != event_t::stopped) return;

    if (auto r = c.lock())
        r->debug_log("*** QUEUE_TRACKER_REQUEST [ listen_port: %d priority: %d ]", int(req.listen_port),
                     (req.flags & tracker_request::priority) ? 1 : 0);

    std::string_view const url = req.url;
    // Without a colon the whole URL counts as the scheme and is refused below. Both views point
    // into req.url, so they must not be read once req has been moved; each branch that moves it
    // returns.
    std::string_view const scheme = url.substr(0, url.find(':'));

    if (scheme == "http" || scheme == "https")
    {
        auto con = std::make_shared<http_tracker_connection>(ioc, *this, std::move(req), std::move(c));
        // Counts running connections only: with a limit of 5, the sixth waits until remove_request
        // frees a slot.
        if (int(m_http_conns.size()) < m_settings.get_int(settings_pack::max_concurrent_http_announces))
        {
            m_http_conns.push_back(con);
            con->start();
            return;
        }
        // Priority requests go to the front, so among themselves the latest one is served first.
        if (con->tracker_req().flags & tracker_request::priority)
            m_queued.push_front(std::move(con));
        else
            m_queued.push_back(std::move(con));
        update_queue_gauge();
        return;
    }
    if (scheme == "udp")
    {
        auto con = std::make_shared<udp_tracker_connection>(ioc, *this, std::move(req), std::move(c));
        // Entered under its transaction id before it starts, because that id is how
        // incoming_packet finds the connection for a reply.
        m_udp_conns[con->transaction_id()] = con;
        con->start();
        return;
    }
    if (scheme == "ws" || scheme == "wss")
    {
        queue_websocket_request(ioc, std::move(req), std::move(c));
        return;
    }
    post_refusal(ioc, std::move(req), c, errors::unsupported_url_protocol, operation_t::parse_address);
}

// Asks the requester for offers and goes on in the callback, possibly much later. If the requester
// is already gone, nothing is sent and nobody is told.
void tracker_manager::queue_websocket_request(boost::asio::io_context& ioc, tracker_request&& req,
                                              std::weak_ptr<request_callback> c)
{
    auto const requester = c.lock();
    if (!requester) return;
    // One number: the offers made, the "numwant" sent and the relayed offers taken.
    req.num_want =
        std::min(req.num_want, std::int32_t(std::max(0, m_settings.get_int(settings_pack::max_webtorrent_offers))));
    if (req.num_want <= 0)
    {
        // A WebSocket tracker only trades offers: a request that wants none (a stop announce, a
        // scrape) would be counted as a peer that never leaves.
        post_refusal(ioc, std::move(req), c, errors::torrent_aborted, operation_t::connect);
        return;
    }
    // Copied out first: req is moved into the callback within the same call, and the order in
    // which arguments are evaluated is not fixed.
    int const count = req.num_want;
    requester->generate_rtc_offers(count, [this, alive = std::weak_ptr(m_alive), &ioc, req = std::move(req),
                                           c](error_code const& ec, std::vector<rtc_offer> offers) mutable {
        // The offers may arrive after the manager is destroyed. The token is tested before any
        // member is touched, as this would then dangle.
        if (alive.expired()) return;
        // Without offers the announce still goes: it asks for the swarm's counts.
        if (!ec) req.offers = std::move(offers);
        // Checked again because stop may have run while the offers were being made.
        if (m_abort && req.event != event_t::stopped)
        {
            post_refusal(ioc, std::move(req), c, errors::torrent_aborted, operation_t::connect);
            return;
        }
        send_websocket_request(ioc, std::move(req), std::move(c));
    });
}

// Shares one connection per tracker URL: a started one takes the request into its queue, otherwise
// a new one replaces what the slot holds.
void tracker_manager::send_websocket_request(boost::asio::io_context& ioc, tracker_request&& req,
                                             std::weak_ptr<request_callback> c)
{
    auto& slot = m_websocket_conns[req.url];
    std::shared_ptr<websocket_tracker_connection> con = slot;
    if (con && con->is_started())
    {
        con->queue_request(std::move(req), std::move(c));
    }
    else
    {
        con = std::make_shared<websocket_tracker_connection>(ioc, *this, std::move(req), std::move(c));
        // The map gets its reference before start, and the local one keeps the connection alive
        // even if it is removed from the map meanwhile.
        slot = con;
        con->start();
    }
    // Stopping: the stop announce is the connection's last.
    if (m_abort) con->close_when_idle();
}

// Routes a datagram by the id in bytes 4 to 7. False means no connection took it, for its length,
// its action, an unknown id or the connection's own checks.
bool tracker_manager::incoming_packet(udp::endpoint const& from, std::span<char const> buf)
{
    // Eight bytes are the action and the transaction id, the least needed to route; the two reads
    // below rely on this.
    if (buf.size() < 8)
    {
        if (m_ses.should_log())
            m_ses.session_log("incoming packet from %s, not a UDP tracker message (%d Bytes)",
                              print_endpoint(from).c_str(), int(buf.size()));
        return false;
    }
    if (read_u32(buf.data()) > max_udp_tracker_action) return false;

    std::uint32_t const tid = read_u32(buf.data() + 4);
    auto const it = m_udp_conns.find(tid);
    if (it == m_udp_conns.end())
    {
        if (m_ses.should_log())
            m_ses.session_log("incoming UDP tracker packet from %s has invalid transaction ID (%x)",
                              print_endpoint(from).c_str(), tid);
        return false;
    }
    // A copy of the pointer, not a reference into the map: a final reply makes the connection
    // erase its own entry while on_receive is still running.
    std::shared_ptr<udp_tracker_connection> const p = it->second;
    return p->on_receive(from, buf);
}

// The same routing for datagrams that come through a relay and carry a host name in place of an
// address.
bool tracker_manager::incoming_packet_hostname(std::string_view hostname, std::span<char const> buf)
{
    if (buf.size() < 16) return false;
    if (read_u32(buf.data()) > max_udp_tracker_action) return false;

    std::uint32_t const tid = read_u32(buf.data() + 4);
    auto const it = m_udp_conns.find(tid);
    if (it == m_udp_conns.end())
    {
        if (m_ses.should_log())
            m_ses.session_log("incoming UDP tracker packet from %s has invalid transaction ID (%x)",
                              std::string(hostname).c_str(), tid);
        return false;
    }
    std::shared_ptr<udp_tracker_connection> const p = it->second;
    return p->on_receive_hostname(hostname, buf);
}

// With all set, each connection is closed without a report. Otherwise stop announces go on, and
// the other requests fail with announce_skipped, so their requesters hear of it.
void tracker_manager::abort_all_requests(bool all)
{
    auto const picked_by_rule = [all](tracker_connection const& c) {
        return all || c.tracker_req().event != event_t::stopped;
    };

    // Picked first: closing takes a connection out of its container.
    std::vector<std::shared_ptr<http_tracker_connection>> http_picked;
    // The queue is emptied of picked requests before running ones are closed, since remove_request
    // starts the next in the queue and would otherwise start one that is being aborted. Stop
    // announces left in the queue still get their turn that way.
    std::erase_if(m_queued, [&](std::shared_ptr<http_tracker_connection> const& c) {
        if (!picked_by_rule(*c)) return false;
        if (auto r = c->requester()) r->debug_log("aborting: %s", loggable_url(c->tracker_req().url).c_str());
        http_picked.push_back(c);
        return true;
    });
    update_queue_gauge();
    for (auto const& c : m_http_conns)
        if (picked_by_rule(*c)) http_picked.push_back(c);

    std::vector<std::shared_ptr<udp_tracker_connection>> udp_picked;
    for (auto const& [tid, c] : m_udp_conns)
        if (picked_by_rule(*c)) udp_picked.push_back(c);

    // A WebSocket connection carries many announces: it sorts them itself.
    std::vector<std::shared_ptr<websocket_tracker_connection>> websocket_conns;
    for (auto const& [url, c] : m_websocket_conns) websocket_conns.push_back(c);

    for (auto const& c : http_picked)
    {
        if (all)
            c->close();
        else
            c->fail(errors::announce_skipped, operation_t::bittorrent, "", 0, 0);
    }
    for (auto const& c : udp_picked)
    {
        // announce_skipped also keeps the connection from trying the tracker's next address; the
        // 30 reaches the requester as the retry interval.
        if (all)
            c->close();
        else
            c->fail(errors::announce_skipped, operation_t::bittorrent, "", 0, 30);
    }
    for (auto const& c : websocket_conns)
    {
        if (all)
        {
            c->close();
            continue;
        }
        // A connection that still carries a stop announce goes on.
        if (c->abort_non_stop_requests()) continue;
        if (auto r = c->requester()) r->debug_log("aborting: %s", loggable_url(c->tracker_req().url).c_str());
        c->fail(errors::announce_skipped, operation_t::bittorrent);
        c->do_close(errors::announce_skipped, operation_t::bittorrent);
    }
}

// Skips the ordinary requests and lets the stop announces finish; from then on queue_request takes
// nothing but stop announces.
void tracker_manager::stop()
{
    abort_all_requests();
    m_abort = true;
    // The session's shutdown waits for empty(): a connection spared for its stop announces closes
    // once they are answered.
    std::vector<std::shared_ptr<websocket_tracker_connection>> spared;
    // Copied out of the map first, because a connection that closes at once erases its entry and
    // would break the loop.
    for (auto const& [url, c] : m_websocket_conns) spared.push_back(c);
    for (auto const& c : spared) c->close_when_idle();
}

bool tracker_manager::empty() const noexcept
{
    return m_udp_conns.empty() && m_http_conns.empty() && m_websocket_conns.empty();
}

// Called by a connection that is done. If it was running, the head of the queue takes its slot, so
// the number running stays the same; if it was only waiting, no slot is freed and nothing starts.
// An unknown pointer is ignored.
void tracker_manager::remove_request(http_tracker_connection const* c)
{
    auto const running =
        std::find_if(m_http_conns.begin(), m_http_conns.end(), [c](auto const& p) { return p.get() == c; });
    if (running != m_http_conns.end())
    {
        // Held until the next one started: erasing may drop the last reference to c.
        auto const keep = *running;
        m_http_conns.erase(running);
        if (!m_queued.empty())
        {
            // Moved out before the pop, and put among the running ones before start, so that a
            // later remove_request finds it there.
            auto next = std::move(m_queued.front());
            m_queued.pop_front();
            m_http_conns.push_back(next);
            update_queue_gauge();
            next->start();
        }
        return;
    }
    auto const waiting = std::find_if(m_queued.begin(), m_queued.end(), [c](auto const& p) { return p.get() == c; });
    if (waiting != m_queued.end())
    {
        auto const keep = *waiting;
        m_queued.erase(waiting);
        update_queue_gauge();
    }
}

void tracker_manager::update_queue_gauge()
{
    m_stats_counters.set_value(counters::num_queued_tracker_announces, std::int64_t(m_queued.size()));
}

void tracker_manager::remove_request(udp_tracker_connection const* c)
{
    auto const it = m_udp_conns.find(c->transaction_id());
    // The pointer is compared as well as the id: a newer connection may have been stored under the
    // same id, and its entry must stay.
    if (it != m_udp_conns.end() && it->second.get() == c) m_udp_conns.erase(it);
}

void tracker_manager::remove_request(websocket_tracker_connection const* c)
{
    auto const it = m_websocket_conns.find(c->tracker_req().url);
    // The slot for this URL may already hold a successor, which must not be erased by the old
    // connection's close.
    if (it != m_websocket_conns.end() && it->second.get() == c) m_websocket_conns.erase(it);
}

// Moves a connection to a new key. The old entry is looked up through c->transaction_id(), so the
// caller may change its own id only after this returns.
void tracker_manager::update_transaction_id(std::shared_ptr<udp_tracker_connection> c, std::uint32_t tid)
{
    remove_request(c.get());
    m_udp_conns[tid] = std::move(c);
}

void tracker_manager::send(listen_socket_handle const& sock, udp::endpoint const& ep, std::span<char const> p,
                           error_code& ec, udp_send_flags_t flags)
{
    m_send_fun(sock, ep, p, ec, flags);
}

void tracker_manager::send_hostname(listen_socket_handle const& sock, char const* hostname, int port,
                                    std::span<char const> p, error_code& ec, udp_send_flags_t flags)
{
    m_send_fun_hostname(sock, hostname, port, p, ec, flags);
}

} // namespace quillon::aux
