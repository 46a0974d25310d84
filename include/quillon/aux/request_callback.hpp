// A tracker's parsed reply, and the interface through which tracker connections report to the
// party that asked (a torrent, or the session's tracker logger).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/rtc_offer.hpp"
#include "quillon/error_code.hpp"
#include "quillon/operations.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

struct tracker_request;

// A peer given one by one, by host name.
struct peer_entry
{
    std::string hostname;
    // All zero when the tracker gave none.
    sha1_hash pid;
    std::uint16_t port = 0;

    friend bool operator==(peer_entry const&, peer_entry const&) = default;
};

struct ipv4_peer_entry
{
    std::array<std::uint8_t, 4> ip{};
    std::uint16_t port = 0;

    friend bool operator==(ipv4_peer_entry const&, ipv4_peer_entry const&) = default;
};

struct ipv6_peer_entry
{
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;

    friend bool operator==(ipv6_peer_entry const&, ipv6_peer_entry const&) = default;
};

struct tracker_response
{
    std::vector<peer_entry> peers;
    std::vector<ipv4_peer_entry> peers4;
    std::vector<ipv6_peer_entry> peers6;
    // Destination hashes.
    std::vector<std::array<char, 32>> i2p_peers;

    // Where the tracker saw us; unspecified when it did not say.
    address external_ip;
    std::string trackerid;
    std::string failure_reason;
    std::string warning_message;

    std::int32_t interval = 1800;
    std::int32_t min_interval = 1;
    // -1 when the tracker did not report them.
    std::int32_t complete = -1;
    std::int32_t incomplete = -1;
    std::int32_t downloaders = -1;
    std::int32_t downloaded = -1;
};

class request_callback
{
public:
    using rtc_offers_handler = std::function<void(error_code const&, std::vector<rtc_offer>)>;

    virtual ~request_callback() = default;

    // May come before the final call.
    virtual void tracker_warning(tracker_request const& req, std::string const& msg) = 0;
    // The final calls: one success (this or tracker_response) or one tracker_request_error.
    virtual void tracker_scrape_response(tracker_request const& /* req */, int /* complete */, int /* incomplete */,
                                         int /* downloaded */, int /* downloaders */)
    {}
    virtual void tracker_response(tracker_request const& req, address const& tracker_ip,
                                  std::vector<address> const& tracker_ips, struct tracker_response const& response) = 0;
    // retry_interval in seconds goes into the tracker's back-off; 0 asks for no particular delay.
    virtual void tracker_request_error(tracker_request const& req, error_code const& ec, operation_t op,
                                       std::string const& msg, int retry_interval) = 0;
    // Must call handler exactly once, possibly before returning. Without WebRTC no offers can be
    // made: the handler hears so at once, and offers or answers relayed to us are ignored.
    virtual void generate_rtc_offers(int /* count */, rtc_offers_handler handler)
    {
        handler(error_code(boost::asio::error::operation_not_supported), {});
    }
    virtual void on_rtc_offer(rtc_offer const& /* offer */) {}
    virtual void on_rtc_answer(rtc_answer const& /* answer */) {}
    // Whether costly debug_log lines are wanted; debug_log filters as well.
    virtual bool should_log() const = 0;
    virtual void debug_log(char const* fmt, ...) const noexcept __attribute__((format(printf, 2, 3))) = 0;
};

} // namespace quillon::aux
