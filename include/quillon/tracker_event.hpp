// The event an announce tells the tracker about.
#pragma once

#include <cstdint>

namespace quillon {

// Every event, in value order; the enumerator's name is also its text.
#define QUILLON_TRACKER_EVENTS(X) X(none) X(completed) X(started) X(stopped) X(paused)

#define QUILLON_TRACKER_EVENT_ENUMERATOR(name) name,
enum class event_t : std::uint8_t
{
    QUILLON_TRACKER_EVENTS(QUILLON_TRACKER_EVENT_ENUMERATOR)
};
#undef QUILLON_TRACKER_EVENT_ENUMERATOR

// The event's name; "unknown" for a value past the last event.
char const* tracker_event_name(event_t event) noexcept;

} // namespace quillon
