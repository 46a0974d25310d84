// The JSON messages of WebSocket trackers: the announce and answer we write, and what we read back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillon/aux/request_callback.hpp"
#include "quillon/aux/rtc_offer.hpp"
#include "quillon/aux/tracker_request.hpp"
#include "quillon/error_code.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

// Our answer to an offer a tracker relayed, on its way back through that tracker.
struct tracker_answer
{
    // The swarm the offer came through.
    sha1_hash info_hash;
    // Our own peer id.
    sha1_hash pid;
    // offer_id of the offer answered, peer_id of the peer that made it.
    rtc_answer answer;
};

// One message a WebSocket tracker sent; any of the optional parts may come together.
struct websocket_tracker_response
{
    sha1_hash info_hash;
    // When the message has "interval".
    std::optional<tracker_response> resp;
    // Relayed from another peer; its answer_callback is left empty.
    std::optional<rtc_offer> offer;
    // Another peer's answer to one of our offers.
    std::optional<rtc_answer> answer;
    // The tracker refused the announce.
    std::optional<std::string> failure_reason;
};

// Compact JSON texts, sent as one text message each.
std::string websocket_announce_message(tracker_request const& req);
std::string websocket_answer_message(tracker_answer const& answer);

// Never throws. A failure sets ec to invalid_tracker_response and returns what was wrong; success
// leaves ec as it was.
std::variant<websocket_tracker_response, std::string> parse_websocket_tracker_response(std::string_view text,
                                                                                       error_code& ec);

} // namespace quillon::aux
