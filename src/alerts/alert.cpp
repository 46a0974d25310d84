// The alert type names and the host's names for the category bits.
#include "quillon/alert.hpp"

#include <array>

namespace quillon {

namespace {

#define QUILLON_ALERT_NAME(name) #name,
// An unused type number still takes up a slot. Without the empty string the names after it would
// move down by one and alert_name would return the wrong name for those types.
#define QUILLON_ALERT_GAP(number) "",
// Indexed by alert type number, so the order of the list matters. Too many entries fail to
// compile, but too few would leave null pointers at the end.
constexpr std::array<char const*, num_alert_types> alert_names = {
    QUILLON_ALERT_TYPES(QUILLON_ALERT_NAME, QUILLON_ALERT_GAP)};
#undef QUILLON_ALERT_NAME
#undef QUILLON_ALERT_GAP

namespace c = alert_category;

// A null first name marks a row that contributes just its second name. That is how connect, listed
// twice, answers to both connect_notification and debug_notification. Code that walks the table
// must test the first name for null before using it as a string.
constexpr alert_category_name category_names[] = {
    {c::error, "error", "error_notification"},
    {c::peer, "peer", "peer_notification"},
    {c::port_mapping, "port_mapping", "port_mapping_notification"},
    {c::storage, "storage", "storage_notification"},
    {c::tracker, "tracker", "tracker_notification"},
    {c::connect, "connect", "connect_notification"},
    {c::connect, nullptr, "debug_notification"},
    {c::status, "status", "status_notification"},
    {c::progress, nullptr, "progress_notification"},
    {c::ip_block, "ip_block", "ip_block_notification"},
    {c::performance_warning, "performance_warning", "performance_warning"},
    {c::dht, "dht", "dht_notification"},
    {c::stats, "stats", "stats_notification"},
    {c::session_log, "session_log", "session_log_notification"},
    {c::torrent_log, "torrent_log", "torrent_log_notification"},
    {c::peer_log, "peer_log", "peer_log_notification"},
    {c::incoming_request, "incoming_request", "incoming_request_notification"},
    {c::dht_log, "dht_log", "dht_log_notification"},
    {c::dht_operation, "dht_operation", "dht_operation_notification"},
    {c::port_mapping_log, "port_mapping_log", "port_mapping_log_notification"},
    {c::picker_log, "picker_log", "picker_log_notification"},
    {c::file_progress, "file_progress", "file_progress_notification"},
    {c::piece_progress, "piece_progress", "piece_progress_notification"},
    {c::upload, "upload", "upload_notification"},
    {c::block_progress, "block_progress", "block_progress_notification"},
    {c::all, "all", "all_categories"},
};

} // namespace

// The span refers to a static array, so it stays valid for the whole run and callers need not copy
// the rows.
std::span<alert_category_name const> alert_category_names() noexcept { return category_names; }

// Gives "" both for a number out of range and for a gap in the numbering, so the result is never
// null.
char const* alert_name(int alert_type) noexcept
{
    if (alert_type < 0 || alert_type >= num_alert_types) return "";
    return alert_names[static_cast<std::size_t>(alert_type)];
}

} // namespace quillon
