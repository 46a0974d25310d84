// The URL of an HTTP tracker announce or scrape: the tracker's URL with the request's query.
#pragma once

#include <string>

#include "quillon/aux/tracker_request.hpp"
#include "quillon/error_code.hpp"
#include "quillon/operations.hpp"

namespace quillon::aux {

class session_settings;

// Why a request cannot go out, as it is reported to the requester.
struct tracker_url_failure
{
    error_code ec;
    operation_t op = operation_t::unknown;
    char const* message = "";
    int retry_interval = 0;
};

// Empty, with failure set, when the request cannot be sent: no scrape URL for this tracker, a
// tracker query that carries the announce's own keys (with ssrf_mitigation), or a listen socket
// that is gone.
std::string build_tracker_url(tracker_request const& req, session_settings const& settings,
                              tracker_url_failure& failure);

} // namespace quillon::aux
