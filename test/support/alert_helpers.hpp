// Picking alerts out of a popped batch.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/alert.hpp"
#include "quillon/log_alerts.hpp"

namespace quillon::test {

// The alerts of one type in a batch, in order.
template <typename T>
std::vector<T const*> alerts_of(std::vector<alert*> const& alerts)
{
    std::vector<T const*> out;
    for (alert* a : alerts)
        if (auto const* t = dynamic_cast<T const*>(a)) out.push_back(t);
    return out;
}

// The text of every log_alert in a batch.
inline std::vector<std::string> log_lines(std::vector<alert*> const& alerts)
{
    std::vector<std::string> out;
    for (alert* a : alerts)
        if (auto const* l = dynamic_cast<log_alert const*>(a)) out.emplace_back(l->log_message());
    return out;
}

// How many of the lines are exactly `line`.
inline int times_logged(std::vector<std::string> const& lines, std::string_view line)
{
    return int(std::count(lines.begin(), lines.end(), line));
}

} // namespace quillon::test
