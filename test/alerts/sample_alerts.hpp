// Alerts for the queue tests: a text at a chosen priority and type number, kept in the arena and,
// optionally, in an owned string long enough to live on the heap.
#pragma once

#include "quillon/alert.hpp"
#include "quillon/alert_string_arena.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace quillon::test {

template <alert_number Number, int Priority>
struct text_alert final : alert
{
    text_alert(alert_string_arena& arena, std::string_view text, std::string owned_text = {})
        : owned(std::move(owned_text)), m_text(arena.copy_string(text)), m_arena(arena)
    {}

    QUILLON_DEFINE_ALERT(Number, Priority, alert_category::status) { return m_arena.get().ptr(m_text); }

    std::string owned;

private:
    std::int32_t m_text;
    std::reference_wrapper<alert_string_arena const> m_arena;
};

using log_line = text_alert<alert_number::log, 0>;
using peer_log_line = text_alert<alert_number::peer_log, 0>;
using status_line = text_alert<alert_number::state_changed, 1>;
using important_line = text_alert<alert_number::add_torrent, 2>;
using urgent_line = text_alert<alert_number::socks5, 3>;

} // namespace quillon::test
