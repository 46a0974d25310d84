// One WebSocket tracker, shared by every torrent that announces to its URL: announces and answers
// written in turn, and the tracker's replies, relayed offers and answers routed by info hash.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "quillon/aux/tracker_connection.hpp"
#include "quillon/aux/websocket_tracker_messages.hpp"
#include "quillon/time.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quillon::aux {

class websocket_stream;

class websocket_tracker_connection : public tracker_connection
{
public:
    // Queues req; the manager calls start() next.
    websocket_tracker_connection(boost::asio::io_context& ioc, tracker_manager& man, tracker_request const& req,
                                 std::weak_ptr<request_callback> requester);
    ~websocket_tracker_connection() override;

    // Connects, unless connected or connecting already.
    void start() override;
    // Every outstanding announce fails with operation aborted.
    void close() override;

    void queue_request(tracker_request req, std::weak_ptr<request_callback> requester);
    void queue_answer(tracker_answer answer);
    // Open, or connecting: the manager hands such a connection its next announces.
    bool is_started() const noexcept;

    // Closes the stream, fails what is queued (operation aborted) and what awaits a reply (ec, op),
    // and leaves the manager.
    void do_close(error_code const& ec, operation_t op);
    // Leaves the reports to do_close, which every caller runs next.
    void fail(error_code const& ec, operation_t op);
    // Fails every outstanding announce but stopped ones; true when a stopped one is still
    // outstanding.
    bool abort_non_stop_requests();
    // The manager is stopping: close once no announce is queued or awaits its reply, and at the
    // latest after stop_tracker_timeout, so that a silent tracker does not keep the session's loop
    // alive.
    void close_when_idle();

    void on_timeout(error_code const& ec) override;

private:
    struct pending_message
    {
        // Empty for answers.
        std::weak_ptr<request_callback> requester;
        std::variant<tracker_request, tracker_answer> message;
    };
    // Per info hash that announced here: who to tell, and its last announce.
    struct callback_entry
    {
        std::weak_ptr<request_callback> requester;
        tracker_request request;
        // From the write of the announce until a reply or refusal for it.
        bool awaiting_reply = false;
        time_point written;
    };

    std::shared_ptr<websocket_tracker_connection> self();
    void send_pending();
    void write_announce(tracker_request const& req);
    void write_answer(tracker_answer const& answer);
    void write_buffer();
    void do_read();
    void on_connect(std::shared_ptr<websocket_stream> const& stream, error_code const& ec);
    void on_write(std::shared_ptr<websocket_stream> const& stream, error_code const& ec);
    void on_read(std::shared_ptr<websocket_stream> const& stream, error_code ec);
    void dispatch(websocket_tracker_response& message);
    // The limit on the oldest announce still waiting for its reply; none when nothing waits.
    void update_timeout();
    void close_if_idle();
    // How long the stream's close may take: stop_tracker_timeout, or what is left of it once the
    // manager stopped.
    time_duration close_limit() const;
    // Reported later, as every failure is.
    void post_failure(std::weak_ptr<request_callback> const& requester, tracker_request const& req,
                      error_code const& ec, operation_t op);

    boost::asio::io_context& m_ioc;
    std::shared_ptr<boost::asio::ssl::context> m_ssl_ctx;
    std::shared_ptr<websocket_stream> m_websocket;
    // One whole message per read, and no larger.
    boost::beast::flat_buffer m_read_buffer{131072};
    std::string m_write_buffer;
    std::deque<pending_message> m_pending;
    std::map<sha1_hash, callback_entry> m_callbacks;
    // Relayed offers still taken per info hash, until its next announce.
    std::map<sha1_hash, int> m_remaining_offers;
    bool m_sending = false;
    // Set when the manager stops: the last stop announces and the close share this limit.
    std::optional<time_point> m_stop_deadline;
};

} // namespace quillon::aux
