// The port and TLS context the session gives tracker requests, and the tracker logger's answers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillon/aux/tracker_logger.hpp"
#include "quillon/aux/tracker_request.hpp"
#include "support/running_session.hpp"

namespace quillon {
namespace {

using aux::session_impl;
using aux::tracker_request;
using boost::asio::ip::make_address;
using namespace test;

// Each row sets announce_port on one running session, passes a hand-made request through
// complete_tracker_request, and checks the port it ends up with and whether the torrent's TLS
// context is still in it.
TEST(session_trackers, announce_ports)
{
    auto const torrent_ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    struct row
    {
        int announce_port;
        // When true, the request keeps its default outgoing_socket, which names no listen socket
        // to take a port from.
        bool socket_gone;
        bool ssl_torrent;
        char const* expect; // "tcp", "ssl" or a number
    };
    // A nonzero announce_port wins even with no socket and a TLS torrent. With 0 and no socket the
    // port is 1, and with 0 and a socket it is the plain or the TLS listening port, as the torrent
    // requires.
    row const rows[] = {
        {6881, false, false, "6881"}, {6881, true, true, "6881"}, {0, true, false, "1"},
        {0, false, false, "tcp"},     {0, false, true, "ssl"},
    };
    settings_pack p = quiet_settings();
    // Port 0 leaves the choice to the system, so the expected ports can't be constants and are
    // read from the session for each row.
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0,127.0.0.1:0s");
    session s(session_params(p, {}));
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.announce_port);
        settings_pack a;
        a.set_int(settings_pack::announce_port, r.announce_port);
        apply_now(s, a);
        auto const [port, expected, ctx_kept] = s.sync_call_ret([&](session_impl& impl) {
            auto const& sockets = impl.listen_sockets();
            // The result is dereferenced unchecked, so listen_interfaces above must keep an entry
            // without the s suffix.
            auto const plain =
                std::find_if(sockets.begin(), sockets.end(), [](auto const& ls) { return ls->ssl == 0; });
            tracker_request req;
            if (!r.socket_gone) req.outgoing_socket = aux::listen_socket_handle(*plain);
            if (r.ssl_torrent) req.ssl_ctx = torrent_ctx;
            impl.complete_tracker_request(req);
            // The TLS port is looked up from the plain socket, the same one the request went out
            // on.
            int want = std::string(r.expect) == "tcp"   ? (*plain)->tcp_external_port()
                       : std::string(r.expect) == "ssl" ? impl.ssl_listen_port(plain->get())
                                                        : std::stoi(r.expect);
            return std::tuple(int(req.listen_port), want, req.ssl_ctx == torrent_ctx);
        });
        EXPECT_EQ(port, expected);
        EXPECT_EQ(ctx_kept, r.ssl_torrent);
    }
}

TEST(session_trackers, the_logger_writes_the_response)
{
    session s(quiet_params());
    // Alerts from starting the session must go first, as the log is later compared whole.
    drain(s);
    s.sync_call([](session_impl& impl) {
        aux::tracker_logger log(impl);
        aux::tracker_response resp;
        resp.interval = 900;
        resp.external_ip = make_address("203.0.113.9");
        resp.peers4 = {{{10, 0, 0, 1}, 6881}, {{10, 0, 0, 2}, 6882}};
        aux::ipv6_peer_entry v6;
        // Only the last of the 16 address bytes is set, which gives ::1.
        v6.ip[15] = 1;
        v6.port = 7000;
        resp.peers6 = {v6};
        aux::peer_entry named;
        named.hostname = "peer.example";
        named.port = 51413;
        resp.peers = {named};
        tracker_request const req;
        log.tracker_response(req, make_address("127.0.0.1"), {}, resp);
        log.tracker_warning(req, "slow down");
        log.tracker_request_error(req, boost::asio::error::timed_out, operation_t::sock_read, "no reply", 0);
    });
    auto const lines = log_lines(pop(s));
    // The header is a single log entry with line breaks inside it, and each peer is an entry of
    // its own. Named peers come first, then IPv4, then IPv6, whatever order the fields were filled
    // in.
    std::vector<std::string> const want = {
        "TRACKER RESPONSE\ninterval: 900\nexternal ip: 203.0.113.9\nwe connected to: 127.0.0.1\npeers:",
        "      peer.example 51413 ",
        "  10.0.0.1:6881",
        "  10.0.0.2:6882",
        "  [::1]:7000",
        "*** tracker warning: slow down",
        "*** tracker error: [sock_read] Connection timed out no reply",
    };
    EXPECT_EQ(lines, want);
}

TEST(session_trackers, the_logger_refuses_offers_at_once)
{
    session s(quiet_params());
    s.sync_call([](session_impl& impl) {
        aux::tracker_logger log(impl);
        int calls = 0;
        // The handler captures locals by reference, which relies on it running before
        // generate_rtc_offers returns.
        log.generate_rtc_offers(3, [&](error_code const& ec, std::vector<aux::rtc_offer> offers) {
            ++calls;
            EXPECT_EQ(ec, boost::asio::error::operation_not_supported);
            EXPECT_EQ(ec.category(), boost::system::system_category());
            EXPECT_TRUE(offers.empty());
        });
        // Answered before returning, and only once.
        EXPECT_EQ(calls, 1);
    });
}

} // namespace
} // namespace quillon
