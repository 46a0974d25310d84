// The HTTP client: request writing, lookup and endpoint fail-over, reading into one growing buffer,
// redirects, gzip and the completion time-out.
#include "quillon/aux/http_connection.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "quillon/aux/gzip.hpp"
#include "quillon/aux/host_port.hpp"
#include "quillon/aux/i2p_connection.hpp"
#include "quillon/aux/instantiate_socket.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/base64.hpp"
#include "quillon/gzip_error.hpp"
#include "quillon/parse_url.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

constexpr int initial_receive_size = 4096;

// A ".i2p" host name this long is a whole destination, not a name to look up.
constexpr std::size_t min_i2p_destination_host = 516;
constexpr std::string_view i2p_suffix = ".i2p";

bool is_i2p_host(std::string_view host) { return host.ends_with(i2p_suffix); }

// Request lines are built from URLs as they are: a CR, LF, blank or other control byte would let
// a tracker list or a redirect write headers of its own into the request.
bool has_control_byte(std::string_view s)
{
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto const b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f;
    });
}

bool is_http_proxy(proxy_settings const& ps)
{
    return ps.type == settings_pack::http || ps.type == settings_pack::http_pw;
}

bool is_socks5_proxy(proxy_settings const& ps)
{
    return ps.type == settings_pack::socks5 || ps.type == settings_pack::socks5_pw;
}

// The proxy's own stream (plain or inside TLS), when the socket holds one of that kind.
template <typename Stream>
Stream* proxy_stream(polymorphic_socket& s)
{
    if (auto* p = std::get_if<Stream>(&s.stream())) return p;
    if (auto* t = std::get_if<ssl_stream<Stream>>(&s.stream()); t && t->has_stream()) return &t->next_layer();
    return nullptr;
}

} // namespace

http_connection::http_connection(boost::asio::io_context& ioc, resolver_interface& resolver, completion_handler handler,
                                 int max_size, connect_handler on_connect, endpoint_filter filter,
                                 hostname_filter filter_hostname, boost::asio::ssl::context* ssl_ctx)
    : m_ioc(ioc),
      m_ssl_ctx(ssl_ctx),
      m_resolver(resolver),
      m_handler(std::move(handler)),
      m_connect_handler(std::move(on_connect)),
      m_filter_handler(std::move(filter)),
      m_hostname_filter(std::move(filter_hostname)),
      m_timer(ioc),
      m_max_size(max_size)
{}

http_connection::~http_connection() = default;

void http_connection::get(std::string const& url, time_duration timeout, proxy_settings const* ps, int redirects,
                          std::string const& user_agent, std::optional<http_bind_info> const& bind_addr,
                          resolver_flags flags, std::string const& auth, i2p_connection* i2p)
{
    m_user_agent = user_agent;
    m_resolve_flags = flags;
    // A new request: a refusal below must reach the handler even after an earlier delivery.
    m_called = false;

    if (has_control_byte(url))
    {
        post_callback(errors::unsupported_url_protocol);
        return;
    }
    error_code ec;
    url_components const u = parse_url_components(url, ec);
    if (ec)
    {
        post_callback(ec);
        return;
    }
    if (m_hostname_filter && !m_hostname_filter(*this, u.hostname))
    {
        post_callback(errors::blocked_by_idna);
        return;
    }
    if (u.protocol != "http" && u.protocol != "https")
    {
        post_callback(errors::unsupported_url_protocol);
        return;
    }

    m_auth = u.auth.empty() ? auth : u.auth;
    bool const ssl = u.protocol == "https";
    int const default_port = ssl ? 443 : 80;
    int port = u.port == -1 ? default_port : u.port;
    std::string hostname = u.hostname;
    std::string const host_header = print_host_port(u.hostname, port, default_port);

    // The bridge reaches ".i2p" hosts and the tunnels take their time.
    proxy_settings i2p_proxy;
    m_i2p_conn = nullptr;
    if (i2p != nullptr && is_i2p_host(hostname))
    {
        m_i2p_conn = i2p;
        timeout *= 4;
        i2p_proxy = i2p->proxy();
        ps = &i2p_proxy;
    }

    m_sendbuffer.clear();
    if (ps && is_http_proxy(*ps) && !ssl)
    {
        // A plain request goes to the proxy itself, naming the whole URL.
        m_sendbuffer += "GET " + url + " HTTP/1.1\r\n";
        if (ps->type == settings_pack::http_pw)
            m_sendbuffer += "Proxy-Authorization: Basic " + base64encode(ps->username + ":" + ps->password) + "\r\n";
        hostname = ps->hostname;
        port = ps->port;
    }
    else
    {
        m_sendbuffer += "GET " + u.path + " HTTP/1.1\r\n";
    }
    m_sendbuffer += "Host: " + host_header + "\r\n";
    if (!m_user_agent.empty()) m_sendbuffer += "User-Agent: " + m_user_agent + "\r\n";
    m_sendbuffer += "Accept-Encoding: gzip\r\n";
    if (!m_auth.empty()) m_sendbuffer += "Authorization: Basic " + base64encode(m_auth) + "\r\n";
    m_sendbuffer += "Connection: close\r\n\r\n";

    m_url = url;
    start(hostname, port, timeout, ps, ssl, redirects, bind_addr, flags, m_i2p_conn);
}

void http_connection::start(std::string const& hostname, int port, time_duration timeout, proxy_settings const* ps,
                            bool ssl, int redirects, std::optional<http_bind_info> const& bind_addr,
                            resolver_flags flags, i2p_connection* i2p)
{
    m_redirects = redirects;
    m_i2p_conn = i2p != nullptr && is_i2p_host(hostname) ? i2p : nullptr;
    m_resolve_flags = flags;
    if (ps) m_proxy = *ps;

    m_completion_timeout = timeout;
    m_last_receive = clock_type::now();
    arm_timer(m_last_receive + m_completion_timeout);

    m_called = false;
    m_parser.reset();
    m_recvbuffer.clear();
    m_read_pos = 0;

    auto const port16 = static_cast<std::uint16_t>(port);
    if (m_sock && m_sock->is_open() && hostname == m_hostname && port16 == m_port && ssl == m_ssl
        && bind_addr == m_bind_addr)
    {
        write_request(0);
        return;
    }

    m_ssl = ssl;
    m_bind_addr = bind_addr;
    if (m_sock && m_sock->is_open()) close_socket();

    if (ssl && m_ssl_ctx == nullptr)
    {
        // Without a TLS context an https request would go out in the clear.
        post_callback(errors::unsupported_url_protocol);
        return;
    }

    // The socket is ready before any lookup, so a bind or host-name error is the one reported.
    if (error_code const ec = make_socket(hostname))
    {
        post_callback(ec);
        return;
    }

    m_endpoints.clear();
    m_next_ep = 0;
    m_hostname = hostname;
    m_port = port16;

    if (m_i2p_conn != nullptr)
    {
        // A name this long is a whole destination already.
        if (hostname.size() >= min_i2p_destination_host)
        {
            // The bridge knows destinations without the suffix that made a host name of them.
            connect_i2p(std::string_view(hostname).substr(0, hostname.size() - i2p_suffix.size()));
            return;
        }
        // Four times the time-out is the tunnels' allowance already: only the resolver's own
        // lookups count as resolving and get twice that.
        m_i2p_conn->async_name_lookup(hostname,
                                      [self = shared_from_this()](error_code const& e, std::string_view destination) {
                                          self->on_i2p_resolve(e, destination);
                                      });
        return;
    }

    proxy_settings const& proxy = m_proxy;
    bool const proxy_resolves = (proxy.proxy_hostnames && is_socks5_proxy(proxy)) || (is_http_proxy(proxy) && ssl);
    if (proxy_resolves)
    {
        m_endpoints.emplace_back(address_v4(), m_port);
        connect();
        return;
    }
    m_resolving = true;
    m_resolver.async_resolve(hostname, m_resolve_flags,
                             [self = shared_from_this()](error_code const& e, std::vector<address> const& addresses) {
                                 self->on_resolve(e, addresses);
                             });
}

error_code http_connection::make_socket(std::string const& hostname)
{
    // An HTTP proxy carries only tunnels here: a plain request was aimed at it by get().
    proxy_settings const direct;
    proxy_settings const& proxy = is_http_proxy(m_proxy) && !m_ssl ? direct : m_proxy;
    m_sock = std::make_shared<polymorphic_socket>(
        instantiate_socket(m_ioc, proxy, m_ssl ? m_ssl_ctx : nullptr, nullptr, false, false));

    error_code ec;
    if (m_bind_addr)
    {
        m_sock->open(m_bind_addr->ip.is_v6() ? tcp::v6() : tcp::v4(), ec);
        if (!ec) m_sock->bind(tcp::endpoint(m_bind_addr->ip, 0), ec);
        if (ec) return ec;
    }
    setup_ssl_hostname(*m_sock, hostname, ec);
    return ec;
}

void http_connection::on_resolve(error_code const& ec, std::vector<address> const& addresses)
{
    m_resolving = false;
    if (ec)
    {
        callback(ec);
        return;
    }
    if (m_abort) return;

    m_last_receive = clock_type::now();
    for (address const& a : addresses) m_endpoints.emplace_back(a, m_port);

    if (m_filter_handler) m_filter_handler(*this, m_endpoints);
    if (m_endpoints.empty())
    {
        // The filter has said what it wanted to.
        close();
        return;
    }
    std::shuffle(m_endpoints.begin(), m_endpoints.end(), random_engine());

    if (m_bind_addr)
    {
        bool const v6 = m_bind_addr->ip.is_v6();
        std::erase_if(m_endpoints, [v6](tcp::endpoint const& ep) { return ep.address().is_v6() != v6; });
        if (m_endpoints.empty())
        {
            callback(boost::asio::error::address_family_not_supported);
            close();
            return;
        }
    }
    connect();
}

void http_connection::connect()
{
    if (m_next_ep >= int(m_endpoints.size())) return;
    // A later endpoint gets a socket of its own, bound and named like the first: a closed one would
    // reconnect unbound, and a TLS stream that failed half-way cannot start again.
    if (m_next_ep > 0)
    {
        if (error_code const ec = make_socket(m_hostname))
        {
            callback(ec);
            return;
        }
    }
    if (m_proxy.proxy_hostnames && is_socks5_proxy(m_proxy))
    {
        error_code not_literal;
        address const literal = boost::asio::ip::make_address(m_hostname, not_literal);
        if (!not_literal)
            m_endpoints.front().address(literal);
        else if (auto* s = proxy_stream<socks5_stream>(*m_sock))
            s->set_dst_name(std::string_view(m_hostname).substr(0, 255));
    }
    // A tunnel through an HTTP proxy names the host: no lookup happened on this side.
    if ((is_http_proxy(m_proxy) && m_ssl) || m_proxy.send_host_in_connect)
        if (auto* s = proxy_stream<http_stream>(*m_sock)) s->set_dst_name(m_hostname);

    tcp::endpoint const ep = m_endpoints[std::size_t(m_next_ep++)];
    m_connecting = true;
    m_sock->async_connect(ep, [self = shared_from_this(), sock = m_sock](error_code const& ec) {
        if (sock == self->m_sock) self->on_connect(ec);
    });
}

void http_connection::on_i2p_resolve(error_code const& ec, std::string_view destination)
{
    if (ec)
    {
        callback(ec);
        return;
    }
    if (m_abort) return;
    connect_i2p(destination);
}

void http_connection::connect_i2p(std::string_view destination)
{
    auto& stream = std::get<i2p_stream>(m_sock->stream());
    stream.set_destination(std::string(destination));
    stream.set_command(i2p_stream::command::connect);
    stream.set_session_id(m_i2p_conn->session_id());
    m_connecting = true;
    m_sock->async_connect(tcp::endpoint(), [self = shared_from_this(), sock = m_sock](error_code const& ec) {
        if (sock == self->m_sock) self->on_connect(ec);
    });
}

void http_connection::on_connect(error_code const& ec)
{
    m_connecting = false;
    m_last_receive = clock_type::now();
    if (ec)
    {
        close_socket();
        if (m_next_ep < int(m_endpoints.size()) && !m_abort)
            connect();
        else
            callback(ec);
        return;
    }
    if (m_abort) return;
    if (m_connect_handler) m_connect_handler(*this);
    write_request(0);
}

void http_connection::write_request(std::size_t written)
{
    m_sock->async_write_some(boost::asio::buffer(m_sendbuffer.data() + written, m_sendbuffer.size() - written),
                             [self = shared_from_this(), sock = m_sock, written](error_code const& ec, std::size_t n) {
                                 if (sock != self->m_sock) return;
                                 if (!ec && written + n < self->m_sendbuffer.size() && !self->m_abort)
                                     self->write_request(written + n);
                                 else
                                     self->on_write(ec);
                             });
}

void http_connection::on_write(error_code const& ec)
{
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec)
    {
        callback(ec);
        return;
    }
    if (m_abort) return;

    std::string().swap(m_sendbuffer);
    m_recvbuffer.resize(initial_receive_size);
    read_more();
}

void http_connection::read_more()
{
    m_sock->async_read_some(
        boost::asio::buffer(m_recvbuffer.data() + m_read_pos, m_recvbuffer.size() - std::size_t(m_read_pos)),
        [self = shared_from_this(), sock = m_sock](error_code const& ec, std::size_t n) {
            if (sock == self->m_sock) self->on_read(ec, n);
        });
}

void http_connection::on_read(error_code const& ec, std::size_t bytes)
{
    if (ec == boost::asio::error::operation_aborted || m_abort) return;
    auto self = shared_from_this();

    if (ec == boost::asio::error::eof || ec == boost::asio::error::shut_down)
    {
        std::span<char> body;
        if (m_parser.header_finished())
            body = {m_recvbuffer.data() + m_parser.body_start(), m_parser.get_body().size()};
        callback(boost::asio::error::eof, body);
        return;
    }
    if (ec)
    {
        callback(ec);
        return;
    }

    m_read_pos += int(bytes);
    bool parse_error = false;
    m_parser.incoming({m_recvbuffer.data(), std::size_t(m_read_pos)}, parse_error);
    if (parse_error)
    {
        callback(errors::http_parse_error);
        return;
    }

    if (m_redirects > 0 && m_parser.header_finished())
    {
        if (is_redirect(m_parser.status_code()))
        {
            std::string location = m_parser.header("location");
            if (location.empty())
            {
                callback(errors::http_missing_location);
                return;
            }
            // Header values keep trailing blanks; they are no part of the target.
            while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.pop_back();
            close_socket();
            std::string const url = resolve_relative_url(m_url, location);
            std::string const auth = same_origin(url, m_url) ? m_auth : std::string();
            get(url, m_completion_timeout, &m_proxy, m_redirects - 1, m_user_agent, m_bind_addr, m_resolve_flags, auth,
                m_i2p_conn);
            return;
        }
        m_redirects = 0;
    }

    if (m_parser.finished())
    {
        m_timer.cancel();
        callback({}, {m_recvbuffer.data() + m_parser.body_start(), m_parser.get_body().size()});
        return;
    }

    if (int(m_recvbuffer.size()) == m_read_pos) m_recvbuffer.resize(std::size_t(std::min(m_max_size, m_read_pos * 2)));
    if (m_read_pos >= m_max_size)
    {
        callback(std::make_error_code(std::errc::file_too_large));
        return;
    }
    read_more();
}

void http_connection::callback(error_code ec, std::span<char> body)
{
    if (m_called) return;

    std::vector<char> inflated;
    if (!body.empty() && m_parser.header_finished())
    {
        body = m_parser.strip_chunk_headers(body);
        std::string const& encoding = m_parser.header("content-encoding");
        if (encoding == "gzip" || encoding == "x-gzip")
        {
            error_code gzip_ec;
            gunzip_body(body, inflated, m_max_size, gzip_ec);
            if (gzip_ec)
            {
                // One outcome per request: nothing else (the timer included) reports after this.
                m_called = true;
                m_timer.cancel();
                if (m_handler) m_handler(gzip_ec, m_parser, body, *this);
                return;
            }
            body = inflated;
        }
    }
    // The peer closing after a complete message is success; any other error stays an error,
    // also over a finished redirect response.
    if (m_parser.finished() && ec == boost::asio::error::eof) ec.clear();

    m_called = true;
    m_timer.cancel();
    if (m_handler) m_handler(ec, m_parser, body, *this);
}

void http_connection::post_callback(error_code const& ec)
{
    boost::asio::post(m_ioc, [self = shared_from_this(), ec] { self->callback(ec); });
}

void http_connection::arm_timer(time_point expiry)
{
    m_timer.expires_at(expiry);
    m_timer.async_wait([weak = weak_from_this()](error_code const& ec) { on_timeout(weak, ec); });
}

void http_connection::on_timeout(std::weak_ptr<http_connection> p, error_code const& ec)
{
    auto c = p.lock();
    if (!c || ec == boost::asio::error::operation_aborted || c->m_abort) return;

    auto const now = clock_type::now();
    if (c->m_resolving)
    {
        // A slow lookup gets twice the time before it counts as a failure.
        if (now < c->m_last_receive + c->m_completion_timeout * 2)
        {
            c->arm_timer(c->m_last_receive + c->m_completion_timeout * 2);
            return;
        }
    }
    if (now >= c->m_last_receive + c->m_completion_timeout)
    {
        if (c->m_next_ep >= int(c->m_endpoints.size()))
        {
            c->close_socket();
            c->callback(errors::timed_out);
            return;
        }
        // This endpoint had its time; the next one gets a fresh one.
        c->close_socket();
        if (!c->m_connecting) c->connect();
        c->m_last_receive = now;
    }
    c->arm_timer(c->m_last_receive + c->m_completion_timeout);
}

void http_connection::close_socket()
{
    if (!m_sock) return;
    error_code ignore;
    m_sock->close(ignore);
}

void http_connection::close(bool force)
{
    if (m_abort) return;
    if (m_sock)
    {
        if (force)
        {
            close_socket();
            m_timer.cancel();
        }
        else
        {
            async_shutdown(*m_sock, m_sock);
        }
    }
    else
    {
        m_timer.cancel();
    }
    m_hostname.clear();
    m_port = 0;
    m_handler = nullptr;
    m_abort = true;
}

} // namespace quillon::aux
