// The torrent's web seeds: adding and removing them, when they are dialled, the checks of their
// URLs and addresses, their host-name lookups and the connection made for each.
#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/generate_peer_id.hpp"
#include "quillon/aux/instantiate_socket.hpp"
#include "quillon/aux/peer_connection_args.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/parse_url.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// Keeps the list of web seeds and turns each usable one into a peer connection.
// maybe_connect_web_seeds picks the seeds that are due, connect_to_url_seed checks the URL, and
// the address then comes from an earlier lookup, a new one, or is left to the proxy;
// on_web_seed_resolved makes the last checks and starts the connection. The flags resolving,
// removed and disabled and the retry time in web_seed_t steer this. Lookup handlers hold list
// iterators, so a seed must not be erased while it is resolving.
int default_port(std::string const& protocol) { return protocol == "http" ? 80 : 443; }

// Tells whether the host name can be left to the proxy, without a lookup here. It takes both proxy
// flags, one of the four proxy types that accept names, and a host that is not already an IP
// address; otherwise the host goes through the resolver.
bool proxied_by_name(proxy_settings const& proxy, std::string const& host)
{
    bool const named_type = proxy.type == settings_pack::socks5 || proxy.type == settings_pack::socks5_pw
                            || proxy.type == settings_pack::http || proxy.type == settings_pack::http_pw;
    return proxy.proxy_hostnames && proxy.proxy_peer_connections && named_type && !is_ip_address(host);
}

// The proxy connects by name: HTTP and SOCKS5 streams, under TLS or not.
void set_proxy_host_name(polymorphic_socket& s, std::string const& host)
{
    // get_if gives null for the types the variant does not hold, so at most one of these lines
    // takes effect. Under TLS the proxy stream is the layer below, hence next_layer().
    auto& v = s.stream();
    if (auto* h = std::get_if<http_stream>(&v)) h->set_dst_name(host);
    if (auto* h = std::get_if<ssl_stream<http_stream>>(&v)) h->next_layer().set_dst_name(host);
    if (auto* h = std::get_if<socks5_stream>(&v)) h->set_dst_name(host);
    if (auto* h = std::get_if<ssl_stream<socks5_stream>>(&v)) h->next_layer().set_dst_name(host);
}

} // namespace

// The peer entry starts with an unspecified address and port 0, since the URL's host is not
// resolved yet; on_web_seed_resolved fills in an IPv4 endpoint later.
web_seed_t::web_seed_t(std::string seed_url, std::string seed_auth, headers_t headers, web_seed_flag_t flags)
    : url(std::move(seed_url)),
      auth(std::move(seed_auth)),
      extra_headers(std::move(headers)),
      peer_info(tcp_endpoint(address_v4(), 0), true, peer_source_flags_t{}),
      ephemeral(bool(flags & web_seed_flags::ephemeral)),
      no_local_ips(bool(flags & web_seed_flags::no_local_ips))
{
    peer_info.web_seed = 1;
}

web_seed_t* torrent::add_web_seed(std::string const& url, std::string const& auth,
                                  web_seed_t::headers_t const& extra_headers, web_seed_flag_t flags)
{
    auto const same = [&url](web_seed_t const& w) { return w.url == url; };
    if (auto const it = std::find_if(m_web_seeds.begin(), m_web_seeds.end(), same); it != m_web_seeds.end())
    {
        // A URL is listed once, and a repeated add keeps the first entry's auth and headers. The
        // one change it can make is from ephemeral to lasting; a lasting seed does not become
        // ephemeral again.
        if (it->ephemeral && !(flags & web_seed_flags::ephemeral))
        {
            set_need_save_resume(resume_metadata_changed);
            it->ephemeral = false;
        }
        return &*it;
    }
    // The container is a std::list, so this pointer and the iterators held by lookups stay valid
    // while other seeds come and go.
    web_seed_t& added = m_web_seeds.emplace_back(url, auth, extra_headers, flags);
    if (!added.ephemeral) set_need_save_resume(resume_metadata_changed);
    update_want_tick();
    return &added;
}

std::set<std::string> torrent::web_seeds() const
{
    std::set<std::string> urls;
    // Leaves out a seed that only waits for its lookup to end before it is erased. Disabled seeds
    // are still listed.
    for (web_seed_t const& w : m_web_seeds)
        if (!w.removed && !w.peer_info.banned) urls.insert(w.url);
    return urls;
}

std::list<web_seed_t>::iterator torrent::find_web_seed(web_seed_t const* seed)
{
    // Compares addresses only and does not read through the pointer, so one that matches no entry
    // just gives end().
    return std::find_if(m_web_seeds.begin(), m_web_seeds.end(), [seed](web_seed_t const& w) { return &w == seed; });
}

void torrent::remove_web_seed_by_url(std::string const& url)
{
    auto const it =
        std::find_if(m_web_seeds.begin(), m_web_seeds.end(), [&url](web_seed_t const& w) { return w.url == url; });
    if (it == m_web_seeds.end()) return;
    // Must be read before the removal, which may erase the entry.
    if (!it->ephemeral) set_need_save_resume(resume_metadata_changed);
    remove_web_seed(it);
}

void torrent::remove_web_seed_conn(web_seed_t const* seed)
{
    if (auto const it = find_web_seed(seed); it != m_web_seeds.end()) remove_web_seed(it);
}

void torrent::remove_web_seed(std::list<web_seed_t>::iterator seed)
{
    // The pending lookup's handler holds this iterator, and erasing the entry now would leave it
    // dangling. Until then the removed flag keeps the seed from being dialled or listed.
    if (seed->resolving)
    {
        // The lookup's completion removes it.
        seed->removed = true;
        update_want_tick();
        return;
    }
    debug_log("removing web seed: \"%s\"", seed->url.c_str());
    // The connection was given a pointer to this seed's peer_info when it was made, so the link is
    // cut on both sides before the entry is destroyed.
    if (peer_connection_interface* const c = seed->peer_info.connection)
    {
        c->disconnect(boost::asio::error::operation_aborted, operation_t::bittorrent, disconnect_severity::normal);
        c->set_peer_info(nullptr);
        seed->peer_info.connection = nullptr;
    }
    // The picker knows the peer by this same address, so it has to let go of it before the erase.
    if (m_picker) m_picker->clear_peer(&seed->peer_info);
    m_web_seeds.erase(seed);
    update_want_tick();
}

void torrent::retry_web_seed(peer_connection_interface const* c, std::optional<int> delay_seconds)
{
    auto const it = std::find_if(m_web_seeds.begin(), m_web_seeds.end(),
                                 [c](web_seed_t const& w) { return w.peer_info.connection == c; });
    // A seed that is being removed or is disabled is not dialled again, so a retry time would mean
    // nothing.
    if (it == m_web_seeds.end() || it->removed || it->disabled) return;
    // A server's or the setting's far delay stops at the clock's end: wrapped, it retried at once.
    it->retry = saturating_add(steady_clock_now(),
                               delay_seconds.value_or(settings().get_int(settings_pack::urlseed_wait_retry)));
}

void torrent::post_url_seed_alert(std::string const& url, error_code const& ec)
{
    if (alerts().should_post<url_seed_alert>()) alerts().emplace_alert<url_seed_alert>(alert_origin(), url, ec);
}

void torrent::disable_web_seed(std::list<web_seed_t>::iterator seed, error_code const& ec)
{
    post_url_seed_alert(seed->url, ec);
    // The entry stays in the list, so iterators to it remain valid; maybe_connect_web_seeds passes
    // over it from now on.
    seed->disabled = true;
}

bool torrent::refuse_idna_web_seed(std::list<web_seed_t>::iterator seed, std::string const& host)
{
    // Returns true only when the seed has just been disabled, and the caller must then stop
    // working on it.
    if (settings().get_bool(settings_pack::allow_idna) || !is_idna(host)) return false;
    debug_log("IDNA disallowed in web seeds: %s", seed->url.c_str());
    disable_web_seed(seed, errors::make_error_code(errors::blocked_by_idna));
    return true;
}

void torrent::maybe_connect_web_seeds()
{
    if (m_abort || m_web_seeds.empty() || is_finished() || !m_files_checked || !valid_metadata()) return;
    int const connections_limit = settings().get_int(settings_pack::connections_limit);
    if (num_peers() >= m_max_connections || m_ses.num_connections() >= connections_limit) return;
    int limit = settings().get_int(settings_pack::max_web_seed_connections);
    // Zero or a negative setting does not mean "none" here: it is replaced by 100.
    if (limit <= 0) limit = 100;
    time_point32 const now = steady_clock_now();
    for (auto it = m_web_seeds.begin(); it != m_web_seeds.end() && limit > 0;)
    {
        // Advances before the seed is used, because connect_to_url_seed may erase it from the
        // list.
        auto const seed = it++;
        if (seed->disabled || seed->removed || seed->retry > now || !seed->interesting) continue;
        // Counted before looking at the connection, so seeds already connected or resolving use up
        // the limit too. With a limit of 3, if the first three seeds that are due are two
        // connected and one resolving, the loop ends without dialling a fourth.
        --limit;
        if (seed->peer_info.connection == nullptr && !seed->resolving) connect_to_url_seed(seed);
    }
}

void torrent::connect_to_url_seed(std::list<web_seed_t>::iterator seed)
{
    int const connections_limit = settings().get_int(settings_pack::connections_limit);
    // Checked again for each seed, since an earlier one in the same pass may have connected at
    // once from a stored endpoint and used up the last slot.
    if (seed->resolving || num_peers() >= m_max_connections || m_ses.num_connections() >= connections_limit) return;

    error_code ec;
    url_components const url = parse_url_components(seed->url, ec);
    if (!ec && refuse_idna_web_seed(seed, url.hostname)) return;
    // A URL that cannot be parsed takes the seed off the list, as a missing host or port 0 does
    // below, while the other refusals only disable it. The alert is posted first because it reads
    // the URL from the entry that the removal destroys.
    if (ec)
    {
        debug_log("failed to parse web seed url: %s", ec.message().c_str());
        post_url_seed_alert(seed->url, ec);
        remove_web_seed(seed);
        return;
    }
    if (seed->peer_info.banned)
    {
        debug_log("banned web seed: %s", seed->url.c_str());
        disable_web_seed(seed, errors::make_error_code(errors::peer_banned));
        return;
    }
    if (url.protocol != "http" && url.protocol != "https")
    {
        disable_web_seed(seed, errors::make_error_code(errors::unsupported_url_protocol));
        return;
    }
    // A port of -1 means the URL names none: "http" then gets 80 and "https" 443. default_port
    // would answer 443 for any other protocol too, so the protocol check has to come first.
    int const port = url.port == -1 ? default_port(url.protocol) : url.port;
    if (url.hostname.empty() || port == 0)
    {
        post_url_seed_alert(
            seed->url, errors::make_error_code(url.hostname.empty() ? errors::invalid_hostname : errors::invalid_port));
        remove_web_seed(seed);
        return;
    }
    if (m_ses.get_port_filter().access(static_cast<std::uint16_t>(port)) & port_filter::blocked)
    {
        disable_web_seed(seed, errors::make_error_code(errors::port_blocked));
        return;
    }
    // Endpoints kept from an earlier lookup are used again, the first of them, so a reconnect
    // needs no new lookup.
    if (!seed->endpoints.empty())
    {
        on_web_seed_resolved(seed, seed->endpoints.front());
        return;
    }

    proxy_settings const proxy = m_ses.proxy();
    // With an HTTP proxy for peer connections the proxy's own name is looked up first, and
    // on_proxy_name_lookup then goes on with the seed's host.
    if ((proxy.type == settings_pack::http || proxy.type == settings_pack::http_pw) && proxy.proxy_peer_connections)
    {
        debug_log("resolving proxy for web seed: %s", seed->url.c_str());
        // Set before the lookup starts: it stops a second dial of this seed and makes
        // remove_web_seed put off the erase. The handler's shared pointer keeps the torrent, and
        // with it the list, alive for the iterator.
        seed->resolving = true;
        m_ses.get_resolver().async_resolve(proxy.hostname, resolve_abortable,
                                           [self = shared_from_this(), seed, proxy_port = int(proxy.port)](
                                               error_code const& e, std::vector<address> const& addresses) {
                                               try
                                               {
                                                   self->on_proxy_name_lookup(e, addresses, seed, proxy_port);
                                               }
                                               catch (...)
                                               {
                                                   self->handle_exception();
                                               }
                                           });
        return;
    }
    if (proxied_by_name(proxy, url.hostname))
    {
        // The unspecified address stands for "the proxy resolves it"; only the port carries
        // information.
        on_web_seed_resolved(seed, tcp_endpoint(address(), static_cast<std::uint16_t>(port)));
        return;
    }
    resolve_web_seed_host(seed, url.hostname, port);
}

void torrent::resolve_web_seed_host(std::list<web_seed_t>::iterator seed, std::string const& host, int port)
{
    debug_log("resolving web seed: \"%s\" %s", host.c_str(), seed->url.c_str());
    // After a proxy lookup the flag has been cleared, so it is set anew for this second lookup.
    seed->resolving = true;
    m_ses.get_resolver().async_resolve(
        host, resolve_abortable,
        [self = shared_from_this(), seed, port](error_code const& e, std::vector<address> const& addresses) {
            try
            {
                self->on_web_seed_name_lookup(e, addresses, port, seed);
            }
            catch (...)
            {
                self->handle_exception();
            }
        });
}

void torrent::on_proxy_name_lookup(error_code const& ec, std::vector<address> const& addresses,
                                   std::list<web_seed_t>::iterator seed, int proxy_port)
{
    debug_log("completed resolve proxy hostname for: %s", seed->url.c_str());
    if (ec) debug_log("proxy name lookup error: %s", ec.message().c_str());
    // Cleared before the removed check, because remove_web_seed would otherwise only set the
    // removed flag again and the entry would stay.
    seed->resolving = false;
    if (seed->removed)
    {
        debug_log("removed web seed");
        remove_web_seed(seed);
        return;
    }
    if (m_abort || m_ses.is_aborted()) return;
    if (ec || addresses.empty())
    {
        disable_web_seed(seed, ec ? ec : errors::make_error_code(errors::banned_by_ip_filter));
        return;
    }
    // The limits may have been reached while the lookup ran. The seed is neither disabled nor
    // delayed, so a later pass can take it up again.
    if (num_peers() >= m_max_connections
        || m_ses.num_connections() >= settings().get_int(settings_pack::connections_limit))
        return;
    // Parsed again because the handler carries only the proxy's port, not the parts of the seed's
    // URL.
    error_code parse_error;
    url_components const url = parse_url_components(seed->url, parse_error);
    if (parse_error)
    {
        post_url_seed_alert(seed->url, parse_error);
        remove_web_seed(seed);
        return;
    }
    int const port = url.port == -1 ? default_port(url.protocol) : url.port;
    // Serves the IP filter check and its alert only; the socket is later set up from the session's
    // proxy settings.
    tcp_endpoint const proxy(addresses.front(), static_cast<std::uint16_t>(proxy_port));
    if (m_ip_filter && (m_ip_filter->access(proxy.address()) & ip_filter::blocked))
    {
        if (alerts().should_post<peer_blocked_alert>())
            alerts().emplace_alert<peer_blocked_alert>(alert_origin(), proxy, peer_blocked_alert::ip_filter);
        return;
    }
    if (proxied_by_name(m_ses.proxy(), url.hostname))
    {
        on_web_seed_resolved(seed, tcp_endpoint(address(), static_cast<std::uint16_t>(port)));
        return;
    }
    resolve_web_seed_host(seed, url.hostname, port);
}

void torrent::on_web_seed_name_lookup(error_code const& ec, std::vector<address> const& addresses, int port,
                                      std::list<web_seed_t>::iterator seed)
{
    debug_log("completed resolve: %s", seed->url.c_str());
    // Cleared first for the same reason as after a proxy lookup: remove_web_seed erases only a
    // seed that is not resolving.
    seed->resolving = false;
    if (seed->removed)
    {
        debug_log("removed web seed");
        remove_web_seed(seed);
        return;
    }
    if (m_abort) return;
    // A failed lookup of the host only moves the retry time, whereas a failed proxy lookup
    // disables the seed.
    if (ec || addresses.empty())
    {
        post_url_seed_alert(seed->url, ec ? ec : errors::make_error_code(errors::banned_by_ip_filter));
        debug_log("*** HOSTNAME LOOKUP FAILED: %s: (%d) %s", seed->url.c_str(), ec.value(), ec.message().c_str());
        seed->retry = saturating_add(steady_clock_now(), settings().get_int(settings_pack::web_seed_name_lookup_retry));
        return;
    }
    for (address const& a : addresses)
    {
        // Filters address by address: a name with one private and one global address keeps the
        // global one. If nothing is left, the seed is disabled below.
        if (seed->no_local_ips && !is_global(a)) continue;
        seed->endpoints.emplace_back(a, static_cast<std::uint16_t>(port));
        debug_log("  -> %s", print_endpoint(seed->endpoints.back()).c_str());
    }
    if (seed->endpoints.empty())
    {
        disable_web_seed(seed, errors::make_error_code(errors::banned_by_ip_filter));
        return;
    }
    // The endpoints are stored even when there is no room for a connection now, so the next
    // attempt starts from them.
    if (num_peers() < m_max_connections
        && m_ses.num_connections() < settings().get_int(settings_pack::connections_limit))
        on_web_seed_resolved(seed, seed->endpoints.front());
}

void torrent::on_web_seed_resolved(std::list<web_seed_t>::iterator seed, tcp_endpoint const& endpoint)
{
    if (m_abort) return;
    // False when the proxy is to resolve the name, as there is then no address to hold against the
    // IP filter.
    bool const specified = !endpoint.address().is_unspecified();
    if (specified && m_ip_filter && (m_ip_filter->access(endpoint.address()) & ip_filter::blocked))
    {
        if (alerts().should_post<peer_blocked_alert>())
            alerts().emplace_alert<peer_blocked_alert>(alert_origin(), endpoint, peer_blocked_alert::ip_filter);
        return;
    }
    if (endpoint.address().is_v4())
    {
        seed->peer_info.addr = endpoint.address().to_v4().to_bytes();
        seed->peer_info.port = endpoint.port();
    }
    // Asked here as well because the state may have changed during a lookup, and because pausing
    // and upload mode are not tested by maybe_connect_web_seeds. The seed keeps its flags and can
    // be tried later.
    if (is_paused() || m_ses.is_aborted() || is_finished() || m_upload_mode || m_graceful_pause_mode) return;
    // Only a bitfield that has entries but none set stops the seed; an empty one says nothing
    // about its files.
    if (!seed->have_files.empty() && seed->have_files.count() == 0) return;

    error_code ec;
    url_components const url = parse_url_components(seed->url, ec);
    if (ec)
    {
        post_url_seed_alert(seed->url, ec);
        return;
    }
    // The allow_idna setting may have changed since the check in connect_to_url_seed.
    if (refuse_idna_web_seed(seed, url.hostname)) return;
    // A web seed on our own network may only serve plain files: a query could make a local service
    // act on our behalf.
    if (settings().get_bool(settings_pack::ssrf_mitigation) && specified && is_local(seed->peer_info.address())
        && url.path.find('?') != std::string::npos)
    {
        debug_log("*** SSRF MITIGATION BLOCKED WEB SEED: %s", seed->url.c_str());
        post_url_seed_alert(seed->url, errors::make_error_code(errors::ssrf_mitigation));
        if (alerts().should_post<peer_blocked_alert>())
            alerts().emplace_alert<peer_blocked_alert>(alert_origin(), endpoint, peer_blocked_alert::ssrf_mitigation);
        seed->disabled = true;
        return;
    }

    tcp_endpoint remote = endpoint;
    // A literal address in the URL takes precedence over the endpoint's address; the port still
    // comes from the endpoint.
    if (is_ip_address(url.hostname))
        remote = tcp_endpoint(boost::asio::ip::make_address(url.hostname, ec), endpoint.port());
    bool const https = url.protocol == "https";
    // An SSL torrent's web seeds are reached with its own context, as its peers are.
    boost::asio::ssl::context* const ssl = !https ? nullptr : m_ssl_ctx ? m_ssl_ctx.get() : &m_ses.ssl_ctx();
    proxy_settings const proxy = m_ses.proxy();
    polymorphic_socket s = instantiate_socket(m_ses.get_context(), proxy, ssl, nullptr, true, false);
    // Matches only an HTTP proxy stream without TLS, so plain requests go to the proxy directly.
    // HTTPS sits in an ssl_stream and still has its tunnel opened.
    if (auto* const h = std::get_if<http_stream>(&s.stream())) h->set_no_connect(true);
    if (!is_ip_address(url.hostname))
    {
        if (settings().get_bool(settings_pack::proxy_hostnames))
            set_proxy_host_name(s, url.hostname.substr(0, 255));
        else if (settings().get_bool(settings_pack::proxy_send_host_in_connect))
        {
            if (auto* const h = std::get_if<http_stream>(&s.stream())) h->set_dst_name(url.hostname);
        }
    }
    if (https)
    {
        // Takes the name from the URL, not the resolved address, since server certificates are
        // normally issued for names.
        setup_ssl_hostname(s, url.hostname, ec);
        if (ec)
        {
            post_url_seed_alert(seed->url, ec);
            return;
        }
    }

    // The connection receives a pointer to peer_info and a reference to the seed, so it depends on
    // the list entry staying in place.
    std::shared_ptr<peer_connection_interface> const c = m_ses.make_web_peer_connection(
        connection_args(std::move(s), remote, &seed->peer_info, generate_peer_id(settings())), *seed);
    attach_connection(c, seed->peer_info);
    // Set before start(), so that if the connection fails at once, retry_web_seed can already find
    // the seed by this pointer.
    seed->peer_info.connection = c.get();
    update_want_peers();
    update_want_tick();
    debug_log("web seed connection started: [%s] %s", print_endpoint(remote).c_str(), seed->url.c_str());
    c->start();
    // start() may already have ended in a disconnect, so the connection is checked before it is
    // logged as queued.
    if (!c->is_disconnecting()) debug_log("START queue peer [%p] (%d)", static_cast<void*>(c.get()), num_peers());
}

} // namespace quillon::aux
