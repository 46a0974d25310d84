// A session's counters, read from a stats snapshot it is asked to post.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "quillon/alert.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/session.hpp"
#include "quillon/stats_alerts.hpp"

namespace quillon::test {

// Waits up to ten seconds for the snapshot; a test that gets none fails, and reads zeros.
inline std::vector<std::int64_t> session_counters(session& s)
{
    s.post_session_stats();
    for (int i = 0; i < 50; ++i)
    {
        s.wait_for_alert(std::chrono::milliseconds(200));
        std::vector<alert*> alerts;
        s.pop_alerts(&alerts);
        for (alert* a : alerts)
            if (auto const* stats = dynamic_cast<session_stats_alert const*>(a))
                return {stats->counters().begin(), stats->counters().end()};
    }
    ADD_FAILURE() << "no stats snapshot came";
    return std::vector<std::int64_t>(std::size_t(aux::counters::num_counters));
}

} // namespace quillon::test
