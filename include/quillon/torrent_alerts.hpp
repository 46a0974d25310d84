// The alerts of a torrent's life: adding and removing it, its state and status snapshots, metadata
// from peers, errors, certificates and conflicts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/add_torrent_params.hpp"
#include "quillon/alert.hpp"
#include "quillon/alert_string_arena.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/client_data.hpp"
#include "quillon/error_code.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_status.hpp"

namespace quillon {

class torrent_info;

// The add request yielded a torrent; posted before its add_torrent_alert.
class torrent_added_alert final : public torrent_alert
{
public:
    torrent_added_alert(alert_string_arena& arena, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::torrent_added, 0, alert_category::status);
};

// The torrent has left the session. Its message shows its own hashes, since the handle is expired
// by the time the host reads it.
class torrent_removed_alert final : public torrent_alert
{
public:
    torrent_removed_alert(alert_string_arena& arena, torrent_alert_origin const& h, info_hash_t const& hashes,
                          client_data_t userdata);

    QUILLON_DEFINE_ALERT(alert_number::torrent_removed, 2, alert_category::status);

    // The best of `info_hashes`: the v2 hash cut to 20 bytes when there is one.
    sha1_hash info_hash;
    info_hash_t info_hashes;
    client_data_t client_data;
};

// The torrent moved to another state.
class state_changed_alert final : public torrent_alert
{
public:
    state_changed_alert(alert_string_arena& arena, torrent_alert_origin const& h, torrent_status::state_t new_state,
                        torrent_status::state_t old_state);

    QUILLON_DEFINE_ALERT(alert_number::state_changed, 1, alert_category::status);

    torrent_status::state_t const state;
    torrent_status::state_t const prev_state;
};

// The torrent has every piece it wants; posted after the state change to finished.
class torrent_finished_alert final : public torrent_alert
{
public:
    torrent_finished_alert(alert_string_arena& arena, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::torrent_finished, 1, alert_category::status);
};

class torrent_paused_alert final : public torrent_alert
{
public:
    torrent_paused_alert(alert_string_arena& arena, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::torrent_paused, 1, alert_category::status);
};

class torrent_resumed_alert final : public torrent_alert
{
public:
    torrent_resumed_alert(alert_string_arena& arena, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::torrent_resumed, 1, alert_category::status);
};

// Checking the torrent's files has completed.
class torrent_checked_alert final : public torrent_alert
{
public:
    torrent_checked_alert(alert_string_arena& arena, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::torrent_checked, 1, alert_category::status);
};

// Metadata from peers did not parse or did not match the info-hash.
class metadata_failed_alert final : public torrent_alert
{
public:
    metadata_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h, error_code const& e);

    QUILLON_DEFINE_ALERT(alert_number::metadata_failed, 0, alert_category::error);

    error_code const error;
};

// Metadata from peers was accepted.
class metadata_received_alert final : public torrent_alert
{
public:
    metadata_received_alert(alert_string_arena& arena, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::metadata_received, 0, alert_category::status);
};

// The torrent recorded an error, or work posted to it failed.
class torrent_error_alert final : public torrent_alert
{
public:
    torrent_error_alert(alert_string_arena& arena, torrent_alert_origin const& h, error_code const& e,
                        std::string_view filename);

    QUILLON_DEFINE_ALERT(alert_number::torrent_error, 1, alert_category::error | alert_category::status);

    // The file the error concerns, or what failed; may be empty.
    char const* filename() const noexcept { return m_arena.get().ptr(m_file_idx); }

    // Clear when the failure carried no error code.
    error_code const error;

private:
    std::int32_t m_file_idx;
};

// An SSL torrent asks the host for its certificate.
class torrent_need_cert_alert final : public torrent_alert
{
public:
    torrent_need_cert_alert(alert_string_arena& arena, torrent_alert_origin const& h);

    QUILLON_DEFINE_ALERT(alert_number::torrent_need_cert, 2, alert_category::status);

    // Always clear.
    error_code const error;
};

// The outcome of an add request: added, already present or failed. The request's parameters move
// in whole.
class add_torrent_alert final : public torrent_alert
{
public:
    add_torrent_alert(alert_string_arena& arena, torrent_alert_origin const& h, add_torrent_params p,
                      error_code const& e);

    QUILLON_DEFINE_ALERT(alert_number::add_torrent, 2, alert_category::status);

    // `params.info_hash` is the best of `params.info_hashes`.
    add_torrent_params params;
    error_code error;
};

// Status snapshots the host asked for; the vector moves in whole.
class state_update_alert final : public alert
{
public:
    state_update_alert(alert_string_arena& arena, std::vector<torrent_status> st);

    QUILLON_DEFINE_ALERT(alert_number::state_update, 1, alert_category::status);

    std::vector<torrent_status> status;
};

// Metadata received for this torrent shows it to be another torrent of the session.
class torrent_conflict_alert final : public torrent_alert
{
public:
    torrent_conflict_alert(alert_string_arena& arena, torrent_alert_origin const& h, torrent_handle other,
                           std::shared_ptr<torrent_info> ti);

    QUILLON_DEFINE_ALERT(alert_number::torrent_conflict, 1, alert_category::error);

    torrent_handle conflicting_torrent;
    std::shared_ptr<torrent_info> metadata;
};

// Anonymous mode kept the torrent from doing something that would reveal it. Nothing posts it.
class anonymous_mode_alert final : public torrent_alert
{
public:
    enum kind_t : int
    {
        tracker_no_anonymous
    };

    anonymous_mode_alert(alert_string_arena& arena, torrent_alert_origin const& h, kind_t k, std::string_view text);

    QUILLON_DEFINE_ALERT(alert_number::anonymous_mode, 0, alert_category::error);

    kind_t kind;
    std::string str;
};

} // namespace quillon
