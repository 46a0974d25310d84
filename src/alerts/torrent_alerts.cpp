// Construction and messages of the torrent lifecycle and state alerts.
#include "quillon/torrent_alerts.hpp"

#include <iterator>

#include "quillon/aux/alert_message.hpp"
#include "quillon/aux/name_table.hpp"
#include "quillon/hex.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon {

namespace {

// How state_changed_alert names each torrent state, by value.
constexpr char const* state_names[] = {
    "checking (q)", "checking", "dl metadata", "downloading", "finished", "seeding", "allocating", "checking (r)",
};
// Ties the table to the enum: its eight names require checking_resume_data to be 7. A state
// inserted before that one without a name here stops the build. The check covers the count but not
// the order, which has to be kept by hand.
static_assert(std::size(state_names) == std::size_t(torrent_status::checking_resume_data) + 1);

// Indexed by the kind of the alert, so a new kind needs its text at the matching position.
constexpr char const* anonymous_mode_kinds[] = {"tracker_no_anonymous"};

// The name an add request goes by: the metadata's, the given name, the magnet link, else the hash.
std::string add_request_name(add_torrent_params const& params)
{
    // Metadata wins whenever it is present, even over a name given in the request.
    if (params.ti) return params.ti->name();
    if (!params.name.empty()) return params.name;
    if (!params.url.empty()) return params.url;
    // Held in a local so that the pointer and the size passed to to_hex describe one object that
    // lives through the call.
    sha1_hash const best = params.info_hashes.get_best();
    return to_hex({best.data(), best.size()});
}

} // namespace

// Carries nothing beyond the base: the arena and origin go to torrent_alert, and message() puts a
// fixed phrase after its text. The finished, paused, resumed, checked, metadata received and
// certificate alerts follow the same pattern.
torrent_added_alert::torrent_added_alert(alert_string_arena& arena, torrent_alert_origin const& h)
    : torrent_alert(arena, h)
{}

std::string torrent_added_alert::message() const { return torrent_alert::message() + " added"; }

// Keeps its own copy of the hashes and of the client's data. The text is made from those hashes
// and not from the base message.
torrent_removed_alert::torrent_removed_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                             info_hash_t const& hashes, client_data_t userdata)
    : torrent_alert(arena, h), info_hash(hashes.get_best()), info_hashes(hashes), client_data(userdata)
{}

std::string torrent_removed_alert::message() const { return short_hash_text(info_hashes) + " removed"; }

// The new state comes before the old one. Both have the same type, so swapped arguments would
// still compile.
state_changed_alert::state_changed_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                         torrent_status::state_t new_state, torrent_status::state_t old_state)
    : torrent_alert(arena, h), state(new_state), prev_state(old_state)
{}

std::string state_changed_alert::message() const
{
    // Only the new state is named; prev_state has to be read from the field. A state of value 3
    // gives ": state changed to: downloading".
    return torrent_alert::message() + ": state changed to: " + aux::name_at(state_names, state);
}

torrent_finished_alert::torrent_finished_alert(alert_string_arena& arena, torrent_alert_origin const& h)
    : torrent_alert(arena, h)
{}

std::string torrent_finished_alert::message() const
{
    return torrent_alert::message() + " torrent finished downloading";
}

torrent_paused_alert::torrent_paused_alert(alert_string_arena& arena, torrent_alert_origin const& h)
    : torrent_alert(arena, h)
{}

std::string torrent_paused_alert::message() const { return torrent_alert::message() + " paused"; }

torrent_resumed_alert::torrent_resumed_alert(alert_string_arena& arena, torrent_alert_origin const& h)
    : torrent_alert(arena, h)
{}

std::string torrent_resumed_alert::message() const { return torrent_alert::message() + " resumed"; }

torrent_checked_alert::torrent_checked_alert(alert_string_arena& arena, torrent_alert_origin const& h)
    : torrent_alert(arena, h)
{}

std::string torrent_checked_alert::message() const { return torrent_alert::message() + " checked"; }

metadata_failed_alert::metadata_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                             error_code const& e)
    : torrent_alert(arena, h), error(e)
{}

// The text does not include the error, so the cause has to be read from the field.
std::string metadata_failed_alert::message() const { return torrent_alert::message() + " invalid metadata received"; }

metadata_received_alert::metadata_received_alert(alert_string_arena& arena, torrent_alert_origin const& h)
    : torrent_alert(arena, h)
{}

std::string metadata_received_alert::message() const
{
    return torrent_alert::message() + " metadata successfully received";
}

// The file name is stored in the arena only, and message() reads it back through filename().
torrent_error_alert::torrent_error_alert(alert_string_arena& arena, torrent_alert_origin const& h, error_code const& e,
                                         std::string_view filename)
    : torrent_alert(arena, h), error(e), m_file_idx(arena.copy_string(filename))
{}

std::string torrent_error_alert::message() const
{
    // With code 2 the addition reads " ERROR: (2 ...) " and the file name; without an error only
    // the file name follows. The limit of 400 covers this addition, not the torrent text before
    // it.
    if (error)
        return torrent_alert::message()
               + aux::format_message(400, " ERROR: (%d %s) %s", error.value(), error.message().c_str(), filename());
    return torrent_alert::message() + aux::format_message(400, " ERROR: %s", filename());
}

torrent_need_cert_alert::torrent_need_cert_alert(alert_string_arena& arena, torrent_alert_origin const& h)
    : torrent_alert(arena, h)
{}

std::string torrent_need_cert_alert::message() const { return torrent_alert::message() + " needs SSL certificate"; }

add_torrent_alert::add_torrent_alert(alert_string_arena& arena, torrent_alert_origin const& h, add_torrent_params p,
                                     error_code const& e)
    : torrent_alert(arena, h), params(std::move(p)), error(e)
{
    // Derived from the full set after the move, so it replaces whatever the caller had put in
    // info_hash and the two fields agree.
    params.info_hash = params.info_hashes.get_best();
}

std::string add_torrent_alert::message() const
{
    // The name is taken from the request itself, so a failed add can be described without a
    // torrent behind it.
    std::string const name = add_request_name(params);
    // The category name in brackets tells apart errors from different sources that may share a
    // number.
    if (error)
        return aux::format_message(600, "failed to add torrent \"%s\": [%s] %s", name.c_str(), error.category().name(),
                                   error.message().c_str());
    return aux::format_message(600, "added torrent: %s", name.c_str());
}

// The arena is not used, as the alert stores no text. The statuses are taken by value and moved
// on, so a caller that moves its list in avoids a copy.
state_update_alert::state_update_alert(alert_string_arena&, std::vector<torrent_status> st) : status(std::move(st)) {}

std::string state_update_alert::message() const
{
    // Gives the number of torrents only; their states are in status.
    return aux::format_message(600, "state updates for %d torrents", static_cast<int>(status.size()));
}

// The shared pointer keeps the metadata alive for as long as the alert holds it, whatever its
// other owners do.
torrent_conflict_alert::torrent_conflict_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                               torrent_handle other, std::shared_ptr<torrent_info> ti)
    : torrent_alert(arena, h), conflicting_torrent(std::move(other)), metadata(std::move(ti))
{}

std::string torrent_conflict_alert::message() const
{
    return torrent_alert::message() + " has a conflict with another torrent";
}

// The text is kept as an owned string, so this alert adds nothing to the arena itself.
anonymous_mode_alert::anonymous_mode_alert(alert_string_arena& arena, torrent_alert_origin const& h, kind_t k,
                                           std::string_view text)
    : torrent_alert(arena, h), kind(k), str(text)
{}

std::string anonymous_mode_alert::message() const
{
    return torrent_alert::message() + ": " + aux::name_at(anonymous_mode_kinds, kind) + ": " + str;
}

} // namespace quillon
