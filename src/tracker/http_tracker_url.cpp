// Building an HTTP tracker request's URL: the scrape rewrite, the SSRF check and the announce query.
#include "quillon/aux/http_tracker_url.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "quillon/aux/i2p_connection.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/string_util.hpp"
#include "quillon/escape_string.hpp"
#include "quillon/parse_url.hpp"

namespace quillon::aux {

namespace {

std::string_view info_hash_bytes(sha1_hash const& h) { return {h.data(), h.size()}; }

// The engine's error for an I2P announce before the SAM session knows its destination; its text
// in the table is empty.
constexpr int waiting_for_i2p_acceptor = 161;

// The first "announce" after the host name becomes "scrape", wherever it stands: in the path
// (".../announce/key" is scraped at ".../scrape/key"), the query or the fragment. The host name is
// never rewritten, so a scrape cannot go to another host. A URL without the word has no scrape.
bool rewrite_to_scrape(std::string& url)
{
    std::size_t const scheme_end = url.find("://");
    std::size_t const after_host =
        scheme_end == std::string::npos ? 0 : std::min(url.find_first_of("/?#", scheme_end + 3), url.size());
    constexpr std::string_view word = "announce";
    std::size_t const at = url.find(word, after_host);
    if (at == std::string::npos) return false;
    url.replace(at, word.size(), "scrape");
    return true;
}

} // namespace

std::string build_tracker_url(tracker_request const& req, session_settings const& settings,
                              tracker_url_failure& failure)
{
    std::string url = req.url;
    bool const scrape = bool(req.flags & tracker_request::scrape);
    if (scrape && !rewrite_to_scrape(url))
    {
        failure = {errors::scrape_not_available, operation_t::bittorrent};
        return {};
    }

    std::size_t const question = url.find('?');
    if (question != std::string::npos && settings.get_bool(settings_pack::ssrf_mitigation)
        && query_has_announce_key(std::string_view(url).substr(question + 1)))
    {
        failure = {errors::ssrf_mitigation, operation_t::bittorrent};
        return {};
    }
    url += question != std::string::npos ? '&' : '?';
    url += "info_hash=";
    url += escape_string(info_hash_bytes(req.info_hash));

    bool const i2p = is_i2p_url(url);
    if (!scrape)
    {
        static constexpr char const* event_names[] = {"completed", "started", "stopped", "paused"};
        bool const has_event = req.event != event_t::none;
        char params[1024];
        std::snprintf(params, sizeof(params),
                      "&peer_id=%s&port=%d&uploaded=%" PRId64 "&downloaded=%" PRId64 "&left=%" PRId64
                      "&corrupt=%" PRId64 "&key=%08X%s%s&numwant=%d&compact=1&no_peer_id=1",
                      escape_string(info_hash_bytes(req.pid)).c_str(), int(req.listen_port), req.uploaded,
                      req.downloaded, req.left, req.corrupt, req.key, has_event ? "&event=" : "",
                      has_event ? event_names[static_cast<int>(req.event) - 1] : "", req.num_want);
        url += params;

        if (settings.get_int(settings_pack::in_enc_policy) != settings_pack::pe_disabled
            && settings.get_bool(settings_pack::announce_crypto_support))
            url += "&supportcrypto=1";
        if (settings.get_bool(settings_pack::report_redundant_bytes))
        {
            url += "&redundant=";
            url += to_string(req.redundant).data();
        }
        if (!req.trackerid.empty())
        {
            url += "&trackerid=";
            url += escape_string(req.trackerid);
        }
        std::string const& announce_ip = settings.get_str(settings_pack::announce_ip);
        if (i2p && req.i2p_conn != nullptr)
        {
            // Peers reach us at our destination, which the SAM session learns after it opens.
            std::string const& destination = req.i2p_conn->local_endpoint();
            if (destination.empty())
            {
                failure = {error_code(waiting_for_i2p_acceptor, quillon_category()), operation_t::bittorrent,
                           "Waiting for i2p acceptor from SAM bridge", 5};
                return {};
            }
            url += "&ip=";
            url += destination;
            url += ".i2p";
        }
        else if (!settings.get_bool(settings_pack::anonymous_mode) && !announce_ip.empty())
        {
            url += "&ip=";
            url += escape_string(announce_ip);
        }
    }

    if (!i2p)
    {
        for (auto const& a : req.ipv4)
        {
            url += "&ipv4=";
            url += escape_string(a.to_string());
        }
        for (auto const& a : req.ipv6)
        {
            url += "&ipv6=";
            url += escape_string(a.to_string());
        }
        if (!req.outgoing_socket)
        {
            failure = {errors::invalid_listen_socket, operation_t::get_interface, "outgoing socket was closed"};
            return {};
        }
    }
    return url;
}

} // namespace quillon::aux
