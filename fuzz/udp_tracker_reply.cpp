// Feeds a UDP tracker announce or scrape arbitrary datagrams, as the session's UDP socket would
// relay them, each carrying the exchange's live transaction id so that the replies reach the parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/io_context.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/request_callback.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/tracker_manager.hpp"

namespace {

using namespace quillon;
using namespace quillon::aux;

struct no_resolver final : resolver_interface
{
    // The proxy setting sends datagrams by host name, so a name lookup here would mean the manager
    // left the relay path, and the run stops.
    void async_resolve(std::string const&, resolver_flags, callback_t) override { std::abort(); }
    void abort() override {}
    void set_cache_timeout(int) override {}
};

struct no_logger final : session_logger
{
    // Answering yes lets callers that ask first go on to build their log arguments, although the
    // text is then dropped.
    bool should_log() const override { return true; }
    void session_log(char const*, ...) const noexcept override {}
};

struct checking_requester final : request_callback
{
    void tracker_warning(tracker_request const&, std::string const&) override {}
    void tracker_scrape_response(tracker_request const&, int, int, int, int downloaders) override
    {
        // The reply to a UDP scrape must leave this last count at -1, its "unknown" value,
        // whatever the datagram held.
        if (downloaders != -1) std::abort();
        ++finals;
    }
    void tracker_response(tracker_request const&, address const&, std::vector<address> const&,
                          struct tracker_response const& r) override
    {
        // However small or negative the interval in the datagram, what reaches the requester must
        // be at least 300 seconds, with the minimum fixed at 60 and no IPv6 peers.
        if (r.interval < 300 || r.min_interval != 60 || !r.peers6.empty()) std::abort();
        ++finals;
    }
    void tracker_request_error(tracker_request const&, error_code const&, operation_t, std::string const&, int) override
    {
        ++finals;
    }
    void generate_rtc_offers(int, rtc_offers_handler) override { std::abort(); }
    bool should_log() const override { return true; }
    void debug_log(char const*, ...) const noexcept override {}

    // Counts the callbacks that end a request: a scrape result, an announce result or an error.
    // Warnings are not counted, since a request goes on after one.
    int finals = 0;
};

std::uint32_t read_tid(std::span<char const> p)
{
    std::uint32_t v = 0;
    // Bytes 12 to 15 hold the id in network order, so p needs at least 16 bytes. The bytes 00 00
    // 01 02 give 258. The cast to an unsigned byte stops a char of 0x80 or more from
    // sign-extending over the higher bits.
    for (std::size_t i = 12; i < 16; ++i) v = (v << 8) | std::uint8_t(p[i]);
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 1) return 0;
    boost::asio::io_context ioc;
    session_settings settings;
    // Datagrams go by host name through a relay: no lookup, and replies are taken from anywhere.
    settings.set_int(settings_pack::proxy_type, settings_pack::socks5);
    counters stats;
    no_resolver resolver;
    no_logger logger;
    std::uint32_t tid = 0;
    tracker_manager man([](listen_socket_handle const&, boost::asio::ip::udp::endpoint const&, std::span<char const>,
                           error_code&, udp_send_flags_t) { std::abort(); },
                        [&](listen_socket_handle const&, char const*, int, std::span<char const> p, error_code&,
                            udp_send_flags_t) { tid = read_tid(p); },
                        stats, resolver, settings, logger);
    auto requester = std::make_shared<checking_requester>();

    tracker_request req;
    req.url = "udp://tracker.test:6969/announce";
    if (data[0] & 1) req.flags = tracker_request::scrape;
    man.queue_request(ioc, std::move(req), settings, requester);
    ioc.poll();

    // Each datagram is a length byte and that many bytes.
    std::size_t pos = 1;
    // Since pos is below size, size - pos - 1 cannot wrap. With size 10, pos 7 and a length byte
    // of 9, n becomes 2 and pos moves to 10, which ends the loop.
    while (pos < size)
    {
        std::size_t const n = std::min<std::size_t>(data[pos], size - pos - 1);
        std::string datagram(reinterpret_cast<char const*>(data) + pos + 1, n);
        pos += 1 + n;
        // A reply carries its transaction id in bytes 4 to 7, high byte first. Shorter datagrams
        // have no room for it and go in unchanged. The id is taken afresh each time because a new
        // request sent during the last poll may have replaced it.
        if (datagram.size() >= 8)
            for (int i = 0; i < 4; ++i) datagram[std::size_t(4 + i)] = static_cast<char>(tid >> (24 - 8 * i));
        man.incoming_packet_hostname("tracker.test", std::span<char const>(datagram.data(), datagram.size()));
        // A poll that runs out of work leaves the context stopped, and without the restart the
        // next poll would run nothing.
        ioc.restart();
        ioc.poll();
    }
    man.abort_all_requests(true);
    ioc.restart();
    ioc.poll();
    // One request was queued, so it may end at most once, even when datagrams keep arriving after
    // its end or the abort follows a finished exchange.
    if (requester->finals > 1) std::abort();
    return 0;
}
