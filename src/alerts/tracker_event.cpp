// The names of the announce events.
#include "quillon/tracker_event.hpp"

#include "quillon/aux/name_table.hpp"

namespace quillon {

namespace {
#define QUILLON_TRACKER_EVENT_NAME(name) #name,
constexpr char const* tracker_event_names[] = {QUILLON_TRACKER_EVENTS(QUILLON_TRACKER_EVENT_NAME)};
#undef QUILLON_TRACKER_EVENT_NAME
} // namespace

char const* tracker_event_name(event_t event) noexcept { return aux::name_at(tracker_event_names, event); }

} // namespace quillon
