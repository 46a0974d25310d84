// A session with the default extensions on 127.0.0.1, collecting the alerts the extension tests
// wait for.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "quillon/peer_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/extensions.hpp"
#include "quillon/session.hpp"
#include "quillon/session_params.hpp"
#include "support/alert_helpers.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon::test {

// Gathers a session's alerts into running totals that a test's predicate can read. wait_for is the
// one place that pops alerts and updates the counters and lists, so they stand still between
// calls. Nothing is reset, so a later wait still sees what earlier ones collected, and a test
// waiting for a second event must ask for a total of 2.
struct extension_session
{
    explicit extension_session(settings_pack const& settings = quiet_settings())
        : ses(session_params(settings, default_plugins()))
    {}

    // Pops until the predicate holds on everything seen so far, for at most 60 seconds.
    template <typename Pred>
    bool wait_for(Pred pred)
    {
        using namespace std::chrono_literals;
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline)
        {
            // The alert pointers are used only within this round; what outlasts it is copied out
            // as text, counts and endpoints.
            std::vector<alert*> batch;
            ses.pop_alerts(&batch);
            for (alert* a : batch) seen.push_back(a->message());
            for (auto const* a : alerts_of<metadata_received_alert>(batch)) (void)a, ++metadata_received;
            for (auto const* a : alerts_of<torrent_finished_alert>(batch)) (void)a, ++finished;
            for (auto const* a : alerts_of<metadata_failed_alert>(batch)) (void)a, ++metadata_failed;
            for (auto const* a : alerts_of<cache_flushed_alert>(batch)) (void)a, ++flushed;
            for (auto const* a : alerts_of<peer_connect_alert>(batch))
                if (a->direction == 1) connected_to.push_back(a->endpoint);
            // Tested after each drain and before sleeping, so a condition that already holds
            // returns at once, even with no new alert.
            if (pred()) return true;
            // The short wait brings the loop back to check the deadline and to retry a predicate
            // that depends on something other than alerts.
            ses.wait_for_alert(100ms);
        }
        return false;
    }

    session ses;
    temp_folder dir;
    std::vector<std::string> seen;
    // Peers this session connected to.
    std::vector<aux::tcp_endpoint> connected_to;
    int metadata_received = 0;
    int metadata_failed = 0;
    int finished = 0;
    int flushed = 0;
};

} // namespace quillon::test
