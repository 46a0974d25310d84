// Construction and messages of the log alerts.
#include "quillon/log_alerts.hpp"

#include <cstring>
#include <type_traits>

#include "quillon/aux/alert_message.hpp"
#include "quillon/aux/name_table.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/endpoint.hpp"

namespace quillon {

using aux::udp_endpoint;

namespace {

// The event list applies this macro to each of its names, giving a string literal and a comma. The
// table thus follows the list's order, and a name added to the list appears here without further
// edits.
#define QUILLON_PEER_LOG_EVENT_NAME(name) #name,
constexpr char const* peer_log_event_names[] = {QUILLON_PEER_LOG_EVENTS(QUILLON_PEER_LOG_EVENT_NAME)};
#undef QUILLON_PEER_LOG_EVENT_NAME

// These tables are indexed by the enum's value, so their order must follow the enumerators.
// Direction 1, for example, prints as ==>.
constexpr char const* peer_log_direction_marks[] = {"<==", "==>", "<<<", ">>>", "***"};
constexpr char const* dht_module_names[] = {"tracker", "node", "routing_table", "rpc_manager", "traversal"};
constexpr char const* dht_packet_direction_marks[] = {"<==", "==>"};

// Blocks travel through the arena as their bytes.
static_assert(std::is_trivially_copyable_v<piece_block> && sizeof(piece_block) == 8);

// The decoder's limits for printing a packet: enough for any DHT message, little for a hostile one.
constexpr int packet_depth_limit = 100;
constexpr int packet_token_limit = 100;

} // namespace

char const* peer_log_event_name(peer_log_event event) noexcept { return aux::name_at(peer_log_event_names, event); }

// The text is stored twice, in msg and in the arena, and message() prints the arena copy through
// log_message(). map_type repeats the transport as a plain number.
portmap_log_alert::portmap_log_alert(alert_string_arena& arena, portmap_transport transport, std::string_view text,
                                     address const& local)
    : map_transport(transport),
      local_address(local),
      map_type(static_cast<int>(transport)),
      msg(text),
      m_arena(arena),
      m_message_idx(arena.copy_string(text))
{}

std::string portmap_log_alert::message() const
{
    return aux::format_message(1024, "%s [%s]: %s", portmap_transport_name(map_transport),
                               print_address(local_address).c_str(), log_message());
}

log_alert::log_alert(alert_string_arena& arena, std::string_view text)
    : m_arena(arena), m_message_idx(arena.copy_string(text))
{}

// The arguments are formatted right here, so whatever they point to need not outlive the
// constructor. Treat args as spent afterwards: a caller that needs the list again must va_copy it
// first.
log_alert::log_alert(alert_string_arena& arena, char const* format, std::va_list args)
    : m_arena(arena), m_message_idx(arena.format_string(format, args))
{}

std::string log_alert::message() const { return log_message(); }

// The base is built first, so the torrent's name enters the arena before the log text. Both are
// referred to by index, which stays usable when a later string makes the storage move.
torrent_log_alert::torrent_log_alert(alert_string_arena& arena, torrent_alert_origin const& h, char const* format,
                                     std::va_list args)
    : torrent_alert(arena, h), m_message_idx(arena.format_string(format, args))
{}

std::string torrent_log_alert::message() const { return torrent_alert::message() + ": " + log_message(); }

peer_log_alert::peer_log_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                               sha1_hash const& peer_id, direction_t dir, peer_log_event log_event, char const* format,
                               std::va_list args)
    : peer_alert(arena, h, peer, peer_id),
      event(log_event),
      direction(dir),
      m_message_idx(arena.format_string(format, args))
{}

// Puts the direction mark and event name between the peer and the text, giving the shape: hash
// peer endpoint ==> EVENT [ text ].
std::string peer_log_alert::message() const
{
    return peer_alert::message() + " " + aux::name_at(peer_log_direction_marks, direction) + " "
           + peer_log_event_name(event) + " [ " + log_message() + " ]";
}

dht_log_alert::dht_log_alert(alert_string_arena& arena, dht_module_t m, char const* format, std::va_list args)
    : module(m), m_arena(arena), m_message_idx(arena.format_string(format, args))
{}

std::string dht_log_alert::message() const
{
    return aux::format_message(900, "DHT %s: %s", aux::name_at(dht_module_names, module), log_message());
}

// Copies the packet, so the caller's buffer may be reused at once. The size is kept beside the
// index because a packet may contain zero bytes, and it is recorded even when the arena refuses
// the copy; pkt_buf() must therefore look at the index first.
dht_pkt_alert::dht_pkt_alert(alert_string_arena& arena, std::span<char const> packet, direction_t d,
                             udp_endpoint const& remote)
    : direction(d),
      node(remote),
      dir(d),
      m_arena(arena),
      m_packet_idx(arena.copy_buffer(packet)),
      m_packet_size(static_cast<int>(packet.size()))
{}

// The span views the arena's storage instead of copying it, so it is good only while that storage
// stays in place.
std::span<char const> dht_pkt_alert::pkt_buf() const noexcept
{
    // A negative index marks a refused copy. Without this check the span would claim m_packet_size
    // bytes that were never stored.
    if (m_packet_idx < 0) return {};
    return {m_arena.get().ptr(m_packet_idx), static_cast<std::size_t>(m_packet_size)};
}

std::string dht_pkt_alert::message() const
{
    // A packet that fails to decode prints what the decoder got through before the fault.
    error_code ec;
    // ec is required by the call but not examined, as the text is printed either way. A refused
    // packet arrives here as an empty buffer.
    bdecode_node const packet = bdecode(pkt_buf(), ec, nullptr, packet_depth_limit, packet_token_limit);
    std::string const text = print_entry(packet, true);
    return aux::format_message(1024, "%s [%s] %s", aux::name_at(dht_packet_direction_marks, direction),
                               print_endpoint(node).c_str(), text.c_str());
}

// The blocks are stored as raw bytes, 8 for each, so three blocks take 24. The assertion near the
// top of the file guards this layout.
picker_log_alert::picker_log_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                                   sha1_hash const& peer_id, picker_flags_t flags, std::span<piece_block const> picked)
    : peer_alert(arena, h, peer, peer_id),
      picker_flags(flags),
      m_blocks_idx(arena.copy_buffer({reinterpret_cast<char const*>(picked.data()), picked.size_bytes()})),
      m_num_blocks(static_cast<int>(picked.size()))
{}

std::vector<piece_block> picker_log_alert::blocks() const
{
    // m_num_blocks is set even when the copy was refused, so the index decides whether there is
    // anything to read.
    if (m_blocks_idx < 0) return {};
    std::vector<piece_block> ret(static_cast<std::size_t>(m_num_blocks));
    // memcpy puts no alignment demand on the arena's bytes, whereas reading them through a
    // piece_block pointer would.
    std::memcpy(ret.data(), m_arena.get().ptr(m_blocks_idx), ret.size() * sizeof(piece_block));
    return ret;
}

std::string picker_log_alert::message() const
{
    std::string ret = peer_alert::message() + " picker_log [ ";
    auto const bits = static_cast<std::uint32_t>(picker_flags);
    // Bit n selects picker_flag_names[n], so a value of 5 prints names 0 and 2. Bits beyond the
    // table are skipped, and the shift is defined only while the table has at most 32 names.
    for (std::size_t bit = 0; bit < std::size(picker_flag_names); ++bit)
    {
        if ((bits & (std::uint32_t{1} << bit)) == 0) continue;
        ret += picker_flag_names[bit];
        ret += ' ';
    }
    ret += "] ";
    // The vector returned by blocks() is a temporary that the loop keeps alive until it ends.
    for (piece_block const& b : blocks())
        ret += "(" + std::to_string(static_cast<int>(b.piece_index)) + "," + std::to_string(b.block_index) + ") ";
    return ret;
}

} // namespace quillon
