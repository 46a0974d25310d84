// The WebSocket tracker connection: the send queue, the read loop, routing by info hash, the offer
// counts, and the failures every outstanding announce hears of.
#include "quillon/aux/websocket_tracker_connection.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>

#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/tracker_manager.hpp"
#include "quillon/aux/websocket_stream.hpp"

namespace quillon::aux {

namespace {

// Seconds before the torrent may announce here again after a failure.
constexpr int retry_after_failure = 120;

} // namespace

// The first announce is only queued here, since no stream exists yet. It is written once start has
// run and on_connect reports success.
websocket_tracker_connection::websocket_tracker_connection(boost::asio::io_context& ioc, tracker_manager& man,
                                                           tracker_request const& req,
                                                           std::weak_ptr<request_callback> requester)
    : tracker_connection(man, req, ioc, requester), m_ioc(ioc), m_ssl_ctx(req.ssl_ctx)
{
    queue_request(req, std::move(requester));
}

websocket_tracker_connection::~websocket_tracker_connection() = default;

// The base hands out its own pointer type, so the handlers get theirs through this cast. It needs
// an owning shared_ptr to exist, so it can't be called from the constructor.
std::shared_ptr<websocket_tracker_connection> websocket_tracker_connection::self()
{
    return std::static_pointer_cast<websocket_tracker_connection>(shared_from_this());
}

// True from the start of the connect until the stream closes or do_close drops it.
bool websocket_tracker_connection::is_started() const noexcept
{
    return m_websocket && (m_websocket->is_open() || m_websocket->is_connecting());
}

void websocket_tracker_connection::start()
{
    // Past this point a new stream replaces any earlier one. Handlers carry the stream they were
    // started on, so a late result from the earlier one is told apart by comparing it with
    // m_websocket.
    if (is_started()) return;
    // A closing handshake the stream's library starts waits no longer than one of ours.
    m_websocket = std::make_shared<websocket_stream>(m_ioc, m_man.host_resolver(), m_ssl_ctx.get(), close_limit());

    session_settings const& settings = m_man.settings();
    // Anonymous mode names no client, except to the tracker of a private torrent.
    m_websocket->set_user_agent(settings.get_bool(settings_pack::anonymous_mode) && !m_req.private_torrent
                                    ? std::string()
                                    : settings.get_str(settings_pack::user_agent));

    if (auto r = requester())
        r->debug_log("*** WEBSOCKET_TRACKER_CONNECT [ url: %s ]", loggable_url(m_req.url).c_str());

    // Connect, TLS and upgrade together: a tracker that accepts and says nothing must not hold the
    // announces to its URL for ever.
    set_timeout(settings.get_int(settings_pack::tracker_completion_timeout), 0);
    m_websocket->async_connect(
        m_req.url, [me = self(), stream = m_websocket](error_code const& ec) { me->on_connect(stream, ec); });
}

void websocket_tracker_connection::on_connect(std::shared_ptr<websocket_stream> const& stream, error_code const& ec)
{
    // do_close resets m_websocket, so the aborted connect of a stream already given up ends here
    // and reports nothing a second time.
    if (stream != m_websocket) return;
    if (ec)
    {
        fail(ec, operation_t::connect);
        do_close(ec, operation_t::connect);
        return;
    }
    // Ends the connect's limit, as no announce is awaiting a reply yet. send_pending sets a new
    // one when it writes the first announce.
    update_timeout();
    send_pending();
    do_read();
}

// Messages go out in the order they were queued. Before the stream is open they just wait, and
// on_connect starts the sending.
void websocket_tracker_connection::queue_request(tracker_request req, std::weak_ptr<request_callback> requester)
{
    m_pending.push_back({std::move(requester), std::move(req)});
    if (m_websocket && m_websocket->is_open()) send_pending();
}

void websocket_tracker_connection::queue_answer(tracker_answer answer)
{
    // An answer has no requester, so nobody is told if it is dropped.
    m_pending.push_back({{}, std::move(answer)});
    if (m_websocket && m_websocket->is_open()) send_pending();
}

void websocket_tracker_connection::send_pending()
{
    // One message is under way at a time, because m_write_buffer is shared and the stream reads
    // from it until on_write. on_write calls back here, so the queue drains one message per
    // finished write.
    if (m_sending || m_pending.empty()) return;
    m_sending = true;
    pending_message msg = std::move(m_pending.front());
    m_pending.pop_front();

    if (auto* answer = std::get_if<tracker_answer>(&msg.message))
    {
        write_answer(*answer);
        return;
    }
    auto& req = std::get<tracker_request>(msg.message);
    // One entry per info hash: a later announce for the same torrent takes over the entry, and
    // replies then go to its requester. It is filled in before the write, so if the write fails
    // do_close finds the announce awaiting and reports it.
    callback_entry& entry = m_callbacks[req.info_hash];
    entry.requester = msg.requester;
    entry.request = req;
    entry.awaiting_reply = true;
    // The reply's time limit counts from here, not from when the announce was queued.
    entry.written = clock_type::now();
    if (!msg.requester.expired()) m_requester = msg.requester;
    write_announce(req);
    update_timeout();
}

void websocket_tracker_connection::write_announce(tracker_request const& req)
{
    m_req = req;
    // Each announce sets the count afresh rather than adding to it. With num_want at 5, dispatch
    // passes on five offers for this torrent and drops a sixth until the next announce.
    m_remaining_offers[req.info_hash] = req.num_want;
    m_write_buffer = websocket_announce_message(req);
    write_buffer();
}

void websocket_tracker_connection::write_answer(tracker_answer const& answer)
{
    m_write_buffer = websocket_answer_message(answer);
    write_buffer();
}

void websocket_tracker_connection::write_buffer()
{
    if (auto r = requester())
        r->debug_log("*** WEBSOCKET_TRACKER_WRITE [ size: %ld, data: %s ]", long(m_write_buffer.size()),
                     m_write_buffer.c_str());
    // The stream gets a view of m_write_buffer, not a copy, so the string must stay unchanged
    // until on_write. The handler's reference keeps this connection, and with it the buffer, alive
    // that long.
    m_websocket->async_write(
        boost::asio::buffer(m_write_buffer),
        [me = self(), stream = m_websocket](error_code const& ec, std::size_t) { me->on_write(stream, ec); });
}

void websocket_tracker_connection::on_write(std::shared_ptr<websocket_stream> const& stream, error_code const& ec)
{
    // Done before the stream is compared: do_close leaves m_sending set, so without this a write
    // cut short by a close would block send_pending from then on.
    m_write_buffer.clear();
    m_sending = false;
    if (stream != m_websocket) return;
    if (ec)
    {
        fail(ec, operation_t::sock_write);
        do_close(ec, operation_t::sock_write);
        return;
    }
    send_pending();
}

void websocket_tracker_connection::do_read()
{
    if (!m_websocket || !m_websocket->is_open()) return;
    // Beast appends to the buffer, so the previous message must go first or the two would be
    // parsed as one.
    m_read_buffer.clear();
    m_websocket->async_read(m_read_buffer, [me = self(), stream = m_websocket](error_code const& ec, std::size_t) {
        me->on_read(stream, ec);
    });
}

void websocket_tracker_connection::on_read(std::shared_ptr<websocket_stream> const& stream, error_code ec)
{
    if (stream != m_websocket) return;
    if (ec)
    {
        // The stream reports this code whenever the server's close frame has arrived, even if the
        // connection then broke off. It skips fail; announces still awaiting a reply hear
        // operation_aborted through do_close.
        if (ec == boost::beast::websocket::error::closed)
        {
            close();
            return;
        }
        fail(ec, operation_t::sock_read);
        do_close(ec, operation_t::sock_read);
        return;
    }

    std::string const text = boost::beast::buffers_to_string(m_read_buffer.data());
    if (auto r = requester())
        r->debug_log("*** WEBSOCKET_TRACKER_READ [ size: %ld, data: %s ]", long(text.size()), text.c_str());

    auto parsed = parse_websocket_tracker_response(text, ec);
    if (auto const* error_text = std::get_if<std::string>(&parsed))
    {
        if (auto r = requester()) r->debug_log("*** WEBSOCKET_TRACKER_READ [ ERROR: %s ]", error_text->c_str());
        fail(ec, operation_t::handshake);
        do_close(ec, operation_t::handshake);
        return;
    }
    dispatch(std::get<websocket_tracker_response>(parsed));
    // A requester may have closed us meanwhile.
    if (stream != m_websocket) return;
    // While stopping, the message just handled may have been the last reply awaited.
    close_if_idle();
    if (stream != m_websocket) return;
    // The oldest announce may have been answered, so the limit moves to the next oldest, or is
    // lifted if none is left.
    update_timeout();
    do_read();
}

// One message may carry an offer, an answer and a result together, and they are delivered in that
// order. A failure reason takes precedence over a response.
void websocket_tracker_connection::dispatch(websocket_tracker_response& message)
{
    // Refers into the message, not the maps, so it stays valid when entries are erased.
    sha1_hash const& ih = message.info_hash;
    auto const entry = m_callbacks.find(ih);
    std::shared_ptr<request_callback> const target =
        entry != m_callbacks.end() ? entry->second.requester.lock() : nullptr;
    // The torrent is gone. Dropping its entry also stops update_timeout and close_if_idle from
    // waiting for a reply no one would receive.
    if (!target)
    {
        if (auto r = requester()) r->debug_log("*** WEBSOCKET_TRACKER_READ [ warning: no callback for info_hash ]");
        if (entry != m_callbacks.end()) m_callbacks.erase(entry);
        m_remaining_offers.erase(ih);
        return;
    }
    // The calls below may close this connection, which empties the maps: nothing found above is
    // used after a call.
    std::shared_ptr<websocket_stream> const stream = m_websocket;

    if (message.offer)
    {
        auto const remaining = m_remaining_offers.find(ih);
        if (remaining != m_remaining_offers.end() && remaining->second > 0)
        {
            // Counted before the call, since the requester may close this connection and empty the
            // map.
            --remaining->second;
            // Our answer goes back through this connection while it stays up; once it has closed
            // the answer is dropped rather than sent over a connection no one could abort.
            message.offer->answer_callback = [weak = std::weak_ptr(self()), ih](sha1_hash const& pid,
                                                                                rtc_answer const& answer) {
                auto const me = weak.lock();
                if (me && me->is_started()) me->queue_answer({ih, pid, answer});
            };
            target->on_rtc_offer(*message.offer);
            if (stream != m_websocket) return;
        }
    }
    if (message.answer)
    {
        target->on_rtc_answer(*message.answer);
        if (stream != m_websocket) return;
    }

    // Looked up again because the calls above may have erased the entry, as
    // abort_non_stop_requests does for an announce still awaiting its reply.
    auto const awaited = m_callbacks.find(ih);
    if (awaited == m_callbacks.end()) return;
    // A refusal counts only while an announce awaits its reply. The flag is cleared before the
    // call, so a close made from within it does not report the same announce twice.
    if (message.failure_reason)
    {
        // A refusal ends the announce as the HTTP tracker's does.
        if (!std::exchange(awaited->second.awaiting_reply, false)) return;
        target->tracker_request_error(awaited->second.request, errors::tracker_failure, operation_t::bittorrent,
                                      *message.failure_reason, retry_after_failure);
        return;
    }
    if (message.resp)
    {
        tracker_response& resp = *message.resp;
        // The setting is a lower bound: if it is 60, a tracker asking for 30 gets 60, while one
        // asking for 1800 keeps 1800.
        resp.interval = std::max(
            resp.interval, std::int32_t(m_man.settings().get_int(settings_pack::min_websocket_announce_interval)));
        // The entry itself stays, so that later offers and answers for this torrent still find
        // their requester.
        awaited->second.awaiting_reply = false;
        // A copy, because the requester may close this connection during the call and clear the
        // map that holds the original.
        tracker_request const req = awaited->second.request;
        target->tracker_response(req, address(), {}, resp);
    }
}

// A single timer serves all announces, so it is set for the one that has waited longest and must
// be set again whenever one is written or answered.
void websocket_tracker_connection::update_timeout()
{
    if (!m_websocket) return;
    if (m_websocket->is_connecting()) return; // the connect's own limit runs
    if (m_stop_deadline) return;              // so does the stop's
    time_point oldest = time_point::max();
    for (auto const& [ih, entry] : m_callbacks)
        if (entry.awaiting_reply) oldest = std::min(oldest, entry.written);
    // With nothing awaited there is no limit, and an idle connection stays open for incoming
    // offers.
    if (oldest == time_point::max())
    {
        set_timeout(0, 0);
        return;
    }
    int const limit = m_man.settings().get_int(settings_pack::tracker_completion_timeout);
    if (limit <= 0)
    {
        set_timeout(0, 0);
        return;
    }
    auto const waited = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - oldest).count();
    // With a limit of 60 and 25 seconds waited, 35 remain. At 70 seconds waited the result would
    // be -10, and the floor of 1 keeps it from reaching 0, which stands for no limit here.
    set_timeout(std::max(1, limit - int(waited)), 0);
}

void websocket_tracker_connection::close_when_idle()
{
    // The deadline is fixed by the first call, and later calls do not extend it. Once it is set,
    // update_timeout leaves the timer alone.
    if (!m_stop_deadline)
    {
        int const limit = std::max(0, m_man.settings().get_int(settings_pack::stop_tracker_timeout));
        m_stop_deadline = clock_type::now() + std::chrono::seconds(limit);
        if (limit == 0)
        {
            close();
            return;
        }
        set_timeout(limit, 0);
    }
    close_if_idle();
}

void websocket_tracker_connection::close_if_idle()
{
    if (!m_stop_deadline) return;
    // Only announces hold the connection open; queued answers do not. An announce being written
    // has left the queue but already counts as awaited.
    bool const queued = std::any_of(m_pending.begin(), m_pending.end(), [](pending_message const& m) {
        return std::holds_alternative<tracker_request>(m.message);
    });
    bool const awaited = std::any_of(m_callbacks.begin(), m_callbacks.end(),
                                     [](auto const& item) { return item.second.awaiting_reply; });
    if (!queued && !awaited) close();
}

time_duration websocket_tracker_connection::close_limit() const
{
    // The closing handshake gets only what is left of the stop's time: with a limit of 5 seconds,
    // a close after 3 has 2 left, and one after 8 has zero rather than a negative wait.
    if (m_stop_deadline) return std::max(time_duration::zero(), *m_stop_deadline - clock_type::now());
    return std::chrono::seconds(std::max(0, m_man.settings().get_int(settings_pack::stop_tracker_timeout)));
}

void websocket_tracker_connection::on_timeout(error_code const& ec)
{
    if (ec)
    {
        fail(ec, operation_t::sock_read);
        return;
    }
    if (auto r = requester())
        r->debug_log("*** WEBSOCKET_TRACKER_TIMEOUT [ url: %s ]", loggable_url(m_req.url).c_str());
    fail(boost::asio::error::timed_out, operation_t::sock_read);
    do_close(boost::asio::error::timed_out, operation_t::sock_read);
}

void websocket_tracker_connection::fail(error_code const& ec, operation_t op)
{
    m_report_pending = false;
    tracker_connection::fail(ec, op, ec.message().c_str(), retry_after_failure, retry_after_failure);
}

void websocket_tracker_connection::close() { do_close(boost::asio::error::operation_aborted, operation_t::unknown); }

// Posted rather than called, so no requester runs while do_close or abort_non_stop_requests is
// walking the containers. The request is copied because its entry is erased meanwhile, and the
// requester is locked again when the handler runs, as it may be gone by then.
void websocket_tracker_connection::post_failure(std::weak_ptr<request_callback> const& requester,
                                                tracker_request const& req, error_code const& ec, operation_t op)
{
    if (requester.expired()) return;
    boost::asio::post(m_ioc, [requester, req, ec, op] {
        if (auto r = requester.lock()) r->tracker_request_error(req, ec, op, ec.message(), retry_after_failure);
    });
}

void websocket_tracker_connection::do_close(error_code const& ec, operation_t op)
{
    // The manager may hold the last reference.
    auto const keep = shared_from_this();
    set_timeout(0, 0);
    if (m_websocket)
    {
        m_websocket->close(close_limit());
        // The stream's own pending handlers keep it alive through the closing handshake. From here
        // on, results from it no longer match m_websocket and are ignored.
        m_websocket.reset();
    }
    // Queued announces were never written, so they hear operation_aborted instead of the error
    // that ended the connection. Answers are dropped silently.
    for (pending_message& msg : std::exchange(m_pending, {}))
    {
        if (auto* req = std::get_if<tracker_request>(&msg.message))
            post_failure(msg.requester, *req, boost::asio::error::operation_aborted, operation_t::unknown);
    }
    for (auto& [ih, entry] : m_callbacks)
    {
        // Only announces without a reply hear of the error; those already answered have nothing
        // outstanding.
        if (std::exchange(entry.awaiting_reply, false)) post_failure(entry.requester, entry.request, ec, op);
    }
    m_callbacks.clear();
    m_remaining_offers.clear();
    m_man.remove_request(this);
}

// Drops every announce except those for the stopped event, telling each requester it was skipped.
// Returns true if a stop is still queued or awaiting its reply. It does not close the connection.
bool websocket_tracker_connection::abort_non_stop_requests()
{
    error_code const skipped = errors::announce_skipped;
    bool stop_outstanding = false;
    std::erase_if(m_pending, [&](pending_message const& msg) {
        auto const* req = std::get_if<tracker_request>(&msg.message);
        // Answers to peers stay in the queue.
        if (req == nullptr) return false;
        if (req->event == event_t::stopped)
        {
            stop_outstanding = true;
            return false;
        }
        post_failure(msg.requester, *req, skipped, operation_t::bittorrent);
        return true;
    });
    std::erase_if(m_callbacks, [&](auto const& item) {
        callback_entry const& entry = item.second;
        // An answered entry is kept so offers and answers are still routed to it. For an erased
        // one, a late reply finds no entry and dispatch discards it.
        if (!entry.awaiting_reply) return false;
        if (entry.request.event == event_t::stopped)
        {
            stop_outstanding = true;
            return false;
        }
        post_failure(entry.requester, entry.request, skipped, operation_t::bittorrent);
        return true;
    });
    return stop_outstanding;
}

} // namespace quillon::aux
