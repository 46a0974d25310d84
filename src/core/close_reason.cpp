// Mapping an error to the reason a peer connection was closed.
#include "quillon/close_reason.hpp"

#include <boost/asio/error.hpp>

#include <array>
#include <cerrno>

namespace quillon {

namespace {

// Turns an error code into the reason given for closing a peer connection. Rows of this type are
// expanded at compile time into reason_by_engine_error, an array indexed by error number, so an
// engine error costs one bounds check and one load. Codes from other categories are reduced to
// their generic errno condition where they have one, and reason_for_errno picks the reason.
// Several errors may share a reason, so the mapping cannot be reversed.
struct engine_reason
{
    // Serves as the index into the table, so the order of the rows does not matter; if an error
    // were listed twice, the later row would win.
    errors::error_code_enum error;
    close_reason_t reason;
};

// Indexed by engine error number.
constexpr auto reason_by_engine_error = [] {
    using enum close_reason_t;
    // Engine errors not listed here give none.
    constexpr engine_reason engine_reasons[] = {
        {errors::duplicate_peer_id, duplicate_peer_id},
        {errors::session_is_closing, torrent_removed},
        {errors::destructing_torrent, torrent_removed},
        {errors::torrent_paused, torrent_removed},
        {errors::torrent_aborted, torrent_removed},
        {errors::torrent_removed, torrent_removed},
        {errors::stopping_torrent, torrent_removed},
        {errors::torrent_not_ready, torrent_removed},
        {errors::session_closing, torrent_removed},
        {errors::no_memory, no_memory},
        {errors::port_blocked, port_blocked},
        {errors::banned_by_port_filter, port_blocked},
        {errors::peer_banned, blocked},
        {errors::invalid_ssl_cert, blocked},
        {errors::not_an_ssl_torrent, blocked},
        {errors::upload_upload_connection, upload_to_upload},
        {errors::torrent_finished, upload_to_upload},
        {errors::uninteresting_upload_peer, not_interested_upload_only},
        {errors::timed_out, timeout},
        {errors::timed_out_no_interest, timed_out_interest},
        {errors::timed_out_inactivity, timed_out_activity},
        {errors::timed_out_no_handshake, timed_out_handshake},
        {errors::timed_out_no_request, timed_out_request},
        {errors::no_plaintext_mode, protocol_blocked},
        {errors::no_rc4_mode, protocol_blocked},
        {errors::unsupported_encryption_mode_selected, protocol_blocked},
        {errors::no_incoming_encrypted, protocol_blocked},
        {errors::no_incoming_regular, protocol_blocked},
        {errors::requires_ssl_connection, protocol_blocked},
        {errors::optimistic_disconnect, peer_churn},
        {errors::too_many_connections, too_many_connections},
        {errors::sync_hash_not_found, encryption_error},
        {errors::invalid_encryption_constant, encryption_error},
        {errors::invalid_pad_size, encryption_error},
        {errors::invalid_encrypt_handshake, encryption_error},
        {errors::mismatching_info_hash, invalid_info_hash},
        {errors::invalid_info_hash, invalid_info_hash},
        {errors::self_connection, self_connection},
        {errors::invalid_swarm_metadata, invalid_metadata},
        {errors::metadata_too_large, metadata_too_big},
        {errors::invalid_metadata_size, metadata_too_big},
        {errors::packet_too_large, message_too_big},
        {errors::invalid_message, invalid_message_id},
        {errors::invalid_hash_list, invalid_message},
        {errors::invalid_hash_piece, invalid_message},
        {errors::invalid_qz_tracker_message, invalid_message},
        {errors::peer_sent_empty_piece, invalid_piece_message},
        {errors::invalid_piece, invalid_piece_message},
        {errors::invalid_piece_size, invalid_piece_message},
        {errors::invalid_have, invalid_have_message},
        {errors::invalid_bitfield_size, invalid_bitfield_message},
        {errors::invalid_choke, invalid_choke_message},
        {errors::invalid_unchoke, invalid_unchoke_message},
        {errors::invalid_interested, invalid_interested_message},
        {errors::invalid_not_interested, invalid_not_interested_message},
        {errors::invalid_request, invalid_request_message},
        {errors::invalid_reject, invalid_reject_message},
        {errors::invalid_allow_fast, invalid_allow_fast_message},
        {errors::invalid_extended, invalid_extended_message},
        {errors::invalid_cancel, invalid_cancel_message},
        {errors::invalid_dht_port, invalid_dht_port_message},
        {errors::invalid_suggest, invalid_suggest_message},
        {errors::invalid_have_all, invalid_have_all_message},
        {errors::invalid_dont_have, invalid_dont_have_message},
        {errors::invalid_have_none, invalid_have_none_message},
        {errors::invalid_pex_message, invalid_pex_message},
        {errors::invalid_metadata_request, invalid_metadata_request_message},
        {errors::invalid_metadata_message, invalid_metadata_message},
        {errors::invalid_metadata_offset, invalid_metadata_offset},
        {errors::too_many_requests_when_choked, request_when_choked},
        {errors::too_many_corrupt_pieces, corrupt_pieces},
        {errors::pex_message_too_large, pex_message_too_big},
        {errors::too_frequent_pex, pex_too_frequent},
    };

    std::array<close_reason_t, errors::error_code_max> table{};
    // Filled explicitly so that unlisted errors give none whatever number that enumerator has;
    // value initialisation alone would leave them at zero.
    table.fill(none);
    // This runs in a constant expression, so a row whose error is not below error_code_max stops
    // the build instead of writing out of bounds.
    for (auto const& row : engine_reasons) table[row.error] = row.reason;
    return table;
}();

// Expects a value from the generic category; the same number in another category can mean
// something else. Zero, which is success, falls to the default and gives none.
close_reason_t reason_for_errno(int value)
{
    using enum close_reason_t;
    switch (value)
    {
    // ENOBUFS is the socket layer running short of buffer space, so it is reported like ENOMEM.
    case ENOMEM:
    case ENOBUFS: return no_memory;
    // ENFILE is the system-wide limit on open files and EMFILE the limit of the process; the
    // reason does not tell them apart.
    case ENFILE:
    case EMFILE: return too_many_files;
    case ETIMEDOUT: return timeout;
    default: return none;
    }
}

} // namespace

close_reason_t close_reason_for_error(error_code const& ec)
{
    using enum close_reason_t;
    auto const& category = ec.category();
    // The category is compared before the value is used, because error numbers are unique only
    // within a category.
    if (category == quillon_category())
    {
        // The cast lets one comparison reject both ends: -1 becomes 4294967295 and fails the size
        // check, so it gives none just as a number past the table does.
        auto const index = static_cast<unsigned>(ec.value());
        return index < reason_by_engine_error.size() ? reason_by_engine_error[index] : none;
    }
    // Asio keeps eof in this category, so a peer that simply ends the stream yields no reason.
    if (category == boost::asio::error::get_misc_category()) return none;
    // Socket errors arrive in the system category here; their errno meaning is the generic condition.
    auto const condition = ec.default_error_condition();
    // The check on the condition's category is needed because a category without an errno
    // equivalent returns a condition of its own, whose number must not be read as an errno.
    if (condition.category() == boost::system::generic_category()) return reason_for_errno(condition.value());
    if (category == http_category()) return no_memory;
    return none;
}

} // namespace quillon
