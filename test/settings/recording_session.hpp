// A settings_update_interface that records which update actions ran, in order.
#pragma once

#include "quillon/aux/settings_update_interface.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace quillon::test {

// The list macro hands each action name to the recording macro, which defines an override that
// appends that action's own member pointer. Because the append comes before on_call, an action
// whose callback throws still shows in calls.
struct recording_session final : aux::settings_update_interface
{
#define QUILLON_RECORD_ACTION(name)                                                                                    \
    void name() override                                                                                               \
    {                                                                                                                  \
        calls.push_back(&aux::settings_update_interface::name);                                                        \
        if (on_call) on_call(&aux::settings_update_interface::name);                                                   \
    }
    QUILLON_SETTING_UPDATE_ACTIONS(QUILLON_RECORD_ACTION)
#undef QUILLON_RECORD_ACTION

    long count(aux::update_action action) const { return std::count(calls.begin(), calls.end(), action); }

    // Repeats are kept, so comparing the whole vector checks both the order and how often an
    // action ran. Access is not synchronised: one thread at a time.
    std::vector<aux::update_action> calls;
    // Runs inside every action, after it is recorded.
    std::function<void(aux::update_action)> on_call;
};

} // namespace quillon::test
