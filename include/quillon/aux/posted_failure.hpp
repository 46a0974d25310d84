// Turning a failure of work posted to the network thread into an error alert.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

struct failure_report
{
    // Clear unless the failure was a system error.
    error_code error;
    std::string text;
};

// A system error gives its code and bare text, another standard exception its text, anything else
// "unknown error". `failure` must hold an exception, as std::current_exception() in a catch block does.
failure_report describe_failure(std::exception_ptr const& failure);

// Posts an Alert built from (leading..., error, text), whatever the alert mask: the host asked for
// the work, so it hears of its failure. For example, in a catch (...) block:
//     post_failure<session_error_alert>(alerts, std::current_exception());
//     post_failure<torrent_error_alert>(alerts, std::current_exception(), handle);
template <typename Alert, typename... Leading>
void post_failure(alert_manager& alerts, std::exception_ptr const& failure, Leading&&... leading)
{
    failure_report const report = describe_failure(failure);
    alerts.emplace_alert<Alert>(std::forward<Leading>(leading)..., report.error, report.text);
}

} // namespace quillon::aux
