// The HTTP tracker protocol: the request URL, the vetting of the tracker's addresses and the reply.
#include "quillon/aux/http_tracker_connection.hpp"

#include <algorithm>

#include "quillon/aux/http_connection.hpp"
#include "quillon/aux/http_tracker_url.hpp"
#include "quillon/aux/parse_tracker_response.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/tracker_manager.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/parse_url.hpp"

namespace quillon::aux {

namespace {

using tcp = boost::asio::ip::tcp;

// What an anonymous public announce calls itself, so that it looks like any other client.
constexpr char const* anonymous_user_agent = "curl/7.81.0";
// Counted as sent on top of the URL: the request line's and headers' share.
constexpr int request_overhead = 100;

bool is_loopback(address const& a) { return a.is_loopback(); }

} // namespace

http_tracker_connection::http_tracker_connection(boost::asio::io_context& ioc, tracker_manager& man,
                                                 tracker_request req, std::weak_ptr<request_callback> c)
    : tracker_connection(man, std::move(req), ioc, std::move(c)), m_ioc(ioc)
{}

http_tracker_connection::~http_tracker_connection() = default;

// Builds the URL, sets up the HTTP client with handlers that lead back into this object, and hands
// it the request. The outcome arrives later in on_response, or in on_filter when no address is
// left to connect to.
void http_tracker_connection::start()
{
    session_settings const& settings = m_man.settings();
    tracker_url_failure failure;
    std::string const url = build_tracker_url(m_req, settings, failure);
    // An empty URL means the build failed, and failure then holds what to report. No client exists
    // yet at this point, which close() allows for.
    if (url.empty())
    {
        fail(failure.ec, failure.op, failure.message, failure.retry_interval, 0);
        return;
    }

    // The client applies this limit both to its receive buffer and to the unpacked size of a gzip
    // body. A reply that reaches it unfinished ends in an error.
    int max_size = 0;
    settings.run_locked([&max_size](session_settings_single_thread const& s) {
        max_size = s.get_int(settings_pack::max_http_recv_buffer_size);
    });

    auto const me = self();
    // The client's handlers hold this connection, and so the request's TLS context, while it runs.
    m_tracker_connection = std::make_shared<http_connection>(
        m_ioc, m_man.host_resolver(),
        [me](error_code const& ec, http_parser const& p, std::span<char const> body, http_connection& c) {
            me->on_response(ec, p, body, c);
        },
        max_size, [me](http_connection& c) { me->on_connect(c); },
        [me](http_connection& c, std::vector<tcp::endpoint>& eps) { me->on_filter(c, eps); },
        [me](http_connection& c, std::string_view host) { return me->on_filter_hostname(c, host); },
        m_req.ssl_ctx.get());

    // A stopped announce has a time-out setting of its own, apart from the one for other requests.
    std::chrono::seconds const timeout(m_req.event == event_t::stopped
                                           ? settings.get_int(settings_pack::stop_tracker_timeout)
                                           : settings.get_int(settings_pack::tracker_completion_timeout));
    proxy_settings const ps(settings);
    bool const use_proxy = settings.get_bool(settings_pack::proxy_tracker_connections);
    // Private torrents send the configured user agent even in anonymous mode.
    std::string const& user_agent = settings.get_bool(settings_pack::anonymous_mode) && !m_req.private_torrent
                                        ? std::string(anonymous_user_agent)
                                        : settings.get_str(settings_pack::user_agent);

    // Without an outgoing socket the request is bound to the unspecified IPv4 address. The client
    // drops resolved endpoints whose address family differs from the bound one.
    http_bind_info bind{{}, address_v4()};
    if (m_req.outgoing_socket)
    {
        bind.device = m_req.outgoing_socket.device();
        bind.ip = m_req.outgoing_socket.get_local_endpoint().address();
    }
    resolver_flags flags = resolve_abortable;
    // A stopped announce asks the resolver for cached answers only, so that it does not wait for a
    // fresh lookup.
    if (m_req.event == event_t::stopped) flags |= resolve_cache_only;

    // Up to 5 redirects are followed; a sixth is delivered as an ordinary response, and
    // on_response fails it because its status is not 200. The client copies the proxy settings, so
    // passing a pointer to the local ps is enough.
    m_tracker_connection->get(url, timeout, use_proxy ? &ps : nullptr, 5, user_agent, bind, flags, m_req.auth,
                              m_req.i2p_conn);

    // An estimate: a URL of 200 bytes counts as 300. Requests the client sends for redirects are
    // not added.
    sent_bytes(int(url.size()) + request_overhead);
    if (auto r = requester()) r->debug_log("==> TRACKER_REQUEST [ url: %s ]", loggable_url(url).c_str());
}

// Asked at the start of each request, redirect targets included, before any lookup. A false result
// makes the client report blocked_by_idna to on_response.
bool http_tracker_connection::on_filter_hostname(http_connection&, std::string_view hostname)
{
    return m_man.settings().get_bool(settings_pack::allow_idna) || !is_idna(hostname);
}

// Runs again for the connection made after a redirect, so m_tracker_ip ends up as the peer that
// sent the final response. If the remote endpoint can't be read, the former value stays.
void http_tracker_connection::on_connect(http_connection& c)
{
    error_code ec;
    tcp::endpoint const ep = c.socket()->remote_endpoint(ec);
    if (!ec) m_tracker_ip = ep.address();
}

// Runs after the client's lookup and before its first connect, narrowing the list in place. The
// steps go from routing to loopback to the IP filter, and the first one that empties the list
// decides which error is reported.
void http_tracker_connection::on_filter(http_connection& c, std::vector<tcp::endpoint>& endpoints)
{
    // A failure leaves no endpoint, so the HTTP client closes without a word of its own.
    auto refuse = [&](error_code const& ec, operation_t op) {
        endpoints.clear();
        fail(ec, op);
    };

    if (m_req.outgoing_socket)
    {
        // Addresses the chosen local socket can't route to would only cost connection attempts.
        // With none left the announce counts as skipped.
        std::erase_if(endpoints,
                      [this](tcp::endpoint const& ep) { return !m_req.outgoing_socket.can_route(ep.address()); });
        if (endpoints.empty())
        {
            refuse(errors::announce_skipped, operation_t::get_interface);
            return;
        }
    }

    if (m_man.settings().get_bool(settings_pack::ssrf_mitigation)
        && std::any_of(endpoints.begin(), endpoints.end(),
                       [](tcp::endpoint const& ep) { return is_loopback(ep.address()); }))
    {
        error_code ec;
        // The client's current URL is used rather than the one built in start(), so after a
        // redirect the path of the target is what counts.
        url_components const u = parse_url_components(c.url(), ec);
        if (ec)
        {
            refuse(ec, operation_t::parse_address);
            return;
        }
        // A tracker on this machine is asked only at an announce path (/announce.php passes).
        if (!u.path.starts_with("/announce"))
        {
            std::erase_if(endpoints, [](tcp::endpoint const& ep) { return is_loopback(ep.address()); });
            if (endpoints.empty())
            {
                refuse(errors::ssrf_mitigation, operation_t::bittorrent);
                return;
            }
        }
    }

    if (m_req.filter)
    {
        std::erase_if(endpoints, [this](tcp::endpoint const& ep) {
            return m_req.filter->access(ep.address()) == ip_filter::blocked;
        });
        if (auto r = requester()) r->debug_log("*** TRACKER_FILTER");
        if (endpoints.empty()) refuse(errors::banned_by_ip_filter, operation_t::bittorrent);
    }
}

void http_tracker_connection::on_response(error_code const& ec, http_parser const& parser, std::span<char const> body,
                                          http_connection& c)
{
    // close() makes the client drop its handler while that handler is still running. This
    // reference keeps the object alive until the method returns.
    auto const me = self();
    // A server that closes after the body is normal.
    if (ec && ec != boost::asio::error::eof)
    {
        fail(ec, operation_t::sock_read);
        return;
    }
    // The peer closed before the headers were complete, so there is no status to judge.
    if (!parser.header_finished())
    {
        fail(boost::asio::error::eof, operation_t::sock_read);
        return;
    }
    // Any status other than 200 is a failure, other 2xx codes included. The status itself becomes
    // the error value in the HTTP category.
    if (parser.status_code() != 200)
    {
        fail(error_code(parser.status_code(), http_category()), operation_t::bittorrent, parser.message().c_str());
        return;
    }

    received_bytes(parser.body_start() + int(body.size()));
    auto const r = requester();
    // With the requester gone nobody is left to take a result, so the request ends without a
    // report.
    if (!r)
    {
        m_report_pending = false;
        close();
        return;
    }

    error_code parse_ec;
    struct tracker_response resp = parse_tracker_response(body, parse_ec, m_req.flags, m_req.info_hash);
    // Raised before the error check, so the retry interval of a failure has the same floor: with a
    // setting of 300, a tracker's 60 becomes 300.
    resp.interval = std::max(resp.interval, m_man.settings().get_int(settings_pack::min_announce_interval));
    // Passed on before the error check, so a reply that also carries a failure still delivers its
    // warning.
    if (!resp.warning_message.empty()) r->tracker_warning(m_req, resp.warning_message);

    if (parse_ec)
    {
        fail(parse_ec, operation_t::bittorrent, resp.failure_reason.c_str(), resp.interval, resp.min_interval);
        return;
    }

    m_report_pending = false;
    if (m_req.flags & tracker_request::scrape)
    {
        r->tracker_scrape_response(m_req, resp.complete, resp.incomplete, resp.downloaded, resp.downloaders);
    }
    else
    {
        std::vector<address> ips;
        ips.reserve(c.endpoints().size());
        // These are the endpoints left after filtering, not just the one connected to, which goes
        // separately as m_tracker_ip.
        for (auto const& ep : c.endpoints()) ips.push_back(ep.address());
        r->tracker_response(m_req, m_tracker_ip, ips, resp);
    }
    close();
}

// The client's handlers hold this object and this object holds the client; the reset breaks that
// cycle. The client is closed first, which clears its completion handler, so it reports nothing
// afterwards. When start() failed to build a URL, there is no client to close.
void http_tracker_connection::close()
{
    if (m_tracker_connection)
    {
        m_tracker_connection->close();
        m_tracker_connection.reset();
    }
    cancel();
    m_man.remove_request(this);
}

} // namespace quillon::aux
