// The wire message table, and the length rule every fixed-size message follows.
#include "quillon/aux/bt_message.hpp"

#include <array>

#include "quillon/aux/counters.hpp"

namespace quillon::aux {

namespace {

using id = bt_message_id;
using event = peer_log_event;
namespace e = errors;

// Stands for "no row" in row_of_id. Rows count from 0, so -1 cannot be taken for one, and it fits
// the table's int8_t entries.
constexpr int none = -1;

// clang-format off
constexpr std::array<bt_message_info, 19> messages{{
    {id::choke,          event::CHOKE,             1,  false, e::invalid_choke,          counters::num_incoming_choke,          counters::num_outgoing_choke},
    {id::unchoke,        event::UNCHOKE,           1,  false, e::invalid_unchoke,        counters::num_incoming_unchoke,        counters::num_outgoing_unchoke},
    {id::interested,     event::INTERESTED,        1,  false, e::invalid_interested,     counters::num_incoming_interested,     counters::num_outgoing_interested},
    {id::not_interested, event::NOT_INTERESTED,    1,  false, e::invalid_not_interested, counters::num_incoming_not_interested, counters::num_outgoing_not_interested},
    {id::have,           event::HAVE,              5,  false, e::invalid_have,           counters::num_incoming_have,           counters::num_outgoing_have},
    {id::bitfield,       event::BITFIELD,          0,  false, e::invalid_bitfield_size,  counters::num_incoming_bitfield,       counters::num_outgoing_bitfield},
    {id::request,        event::REQUEST,           13, false, e::invalid_request,        counters::num_incoming_request,        counters::num_outgoing_request},
    {id::piece,          event::PIECE,             0,  false, e::packet_too_large,       counters::num_incoming_piece,          counters::num_outgoing_piece},
    {id::cancel,         event::CANCEL,            13, false, e::invalid_cancel,         counters::num_incoming_cancel,         counters::num_outgoing_cancel},
    {id::dht_port,       event::DHT_PORT,          3,  false, e::invalid_dht_port,       counters::num_incoming_dht_port,       counters::num_outgoing_dht_port},
    {id::suggest_piece,  event::SUGGEST_PIECE,     5,  true,  e::invalid_suggest,        counters::num_incoming_suggest,        counters::num_outgoing_suggest},
    {id::have_all,       event::HAVE_ALL,          1,  true,  e::invalid_have_all,       counters::num_incoming_have_all,       counters::num_outgoing_have_all},
    {id::have_none,      event::HAVE_NONE,         1,  true,  e::invalid_have_none,      counters::num_incoming_have_none,      counters::num_outgoing_have_none},
    {id::reject_request, event::REJECT,            13, true,  e::invalid_reject,         counters::num_incoming_reject,         counters::num_outgoing_reject},
    {id::allowed_fast,   event::ALLOWED_FAST,      5,  true,  e::invalid_allow_fast,     counters::num_incoming_allowed_fast,   counters::num_outgoing_allowed_fast},
    {id::extended,       event::EXTENSION_MESSAGE, 0,  false, e::invalid_extended,       counters::num_incoming_extended,       counters::num_outgoing_extended},
    {id::hash_request,   event::HASH_REQUEST,      0,  false, e::no_error,               counters::num_incoming_extended,       counters::num_outgoing_hash_request},
    {id::hashes,         event::HASHES,            0,  false, e::no_error,               counters::num_incoming_extended,       counters::num_outgoing_hashes},
    {id::hash_reject,    event::HASH_REJECT,       0,  false, e::no_error,               counters::num_incoming_extended,       counters::num_outgoing_hash_reject},
}};
// clang-format on

// Row index by id; the ids run to 23.
constexpr std::array<std::int8_t, 24> row_of_id = [] {
    std::array<std::int8_t, 24> rows{};
    // Without this fill the gaps would stay 0, and an id that has no message would be looked up as
    // row 0, CHOKE.
    rows.fill(none);
    // The index is built while compiling, so a row whose id is past 23 stops the build instead of
    // writing outside the array. A new message with a higher id needs a larger array here.
    for (std::size_t i = 0; i < messages.size(); ++i)
        rows[static_cast<std::size_t>(messages[i].id)] = static_cast<std::int8_t>(i);
    return rows;
}();

} // namespace

// Returns null for an id that has no row; the dispatcher then offers the message to plugins. A
// non-null result points into the constant table, so it can be kept for as long as the program
// runs.
bt_message_info const* find_bt_message(std::uint8_t message_id) noexcept
{
    // The id is a raw byte from the peer and can be as high as 255, so the range test has to come
    // before the lookup.
    if (message_id >= row_of_id.size()) return nullptr;
    int const row = row_of_id[message_id];
    return row == none ? nullptr : &messages[static_cast<std::size_t>(row)];
}

// packet_size counts the id byte together with the body, as the table does: HAVE is 1 + 4 = 5 and
// REQUEST is 1 + 3 * 4 = 13. A failure reports the error of the message's own row, so a REQUEST of
// 12 bytes gives invalid_request.
error_code check_message_length(bt_message_info const& message, int packet_size, bool supports_fast) noexcept
{
    // Length 0 in the table means the size varies, so no size is refused here. length_error() adds
    // the limits for BITFIELD, PIECE and EXTENDED, and the sink judges the hash messages. The
    // fast-extension test is not reached for such rows, and none of them sets requires_fast.
    if (message.length == 0) return {};
    // A fast-extension message from a peer that did not announce the extension is invalid whatever
    // its length.
    if ((message.requires_fast && !supports_fast) || packet_size != message.length)
        return errors::make_error_code(message.length_error);
    return {};
}

} // namespace quillon::aux
