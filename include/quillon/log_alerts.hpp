// The alerts that carry log lines of the session, torrents, peers, the DHT, port mapping and the picker.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "quillon/address.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/picker_flags.hpp"
#include "quillon/piece_block.hpp"
#include "quillon/portmap.hpp"

namespace quillon {

// Every peer-connection log event, by number; the log line shows the name.
// clang-format off
#define QUILLON_PEER_LOG_EVENTS(X)                                                                                     \
    X(TRACKER_RESPONSE)                                                                                                \
    X(ALLOWED)                                                                                                         \
    X(SEED)                                                                                                            \
    X(CANCEL_ALL_REQUESTS)                                                                                             \
    X(SHORT_LIVED_DISCONNECT)                                                                                          \
    X(GRACEFUL_PAUSE)                                                                                                  \
    X(REQUEST_TIME)                                                                                                    \
    X(CONNECTION)                                                                                                      \
    X(SET_PEER_CLASS)                                                                                                  \
    X(PEER_CLASS)                                                                                                      \
    X(LOCAL_ENDPOINT)                                                                                                  \
    X(UPDATE_INTEREST)                                                                                                 \
    X(INIT)                                                                                                            \
    X(RECEIVED)                                                                                                        \
    X(ATTACH)                                                                                                          \
    X(CONSTRUCT)                                                                                                       \
    X(ENCRYPTION)                                                                                                      \
    X(EXTENSIONS)                                                                                                      \
    X(UPLOAD_ONLY)                                                                                                     \
    X(SHARE_MODE)                                                                                                      \
    X(SEND_BARRIER)                                                                                                    \
    X(PIECE_PICKER)                                                                                                    \
    X(DUPLICATE_PEER)                                                                                                  \
    X(DUPLICATE_PEER_RESOLUTION)                                                                                       \
    X(SUPER_SEEDING)                                                                                                   \
    X(MERGING_REQUESTS)                                                                                                \
    X(PREDICTIVE_HAVE)                                                                                                 \
    X(BANNING_PEER)                                                                                                    \
    X(CHOKING_PEER)                                                                                                    \
    X(TORRENT)                                                                                                         \
    X(OPTIMISTIC_UNCHOKE)                                                                                              \
    X(MAX_OUT_QUEUE_SIZE)                                                                                              \
    X(UPDATE_QUEUE_SIZE)                                                                                               \
    X(LAST_ACTIVITY)                                                                                                   \
    X(MUTUAL_NO_INTEREST)                                                                                              \
    X(SLOW_START)                                                                                                      \
    X(SEND_BUFFER_WATERMARK)                                                                                           \
    X(TORRENT_ABORTED)                                                                                                 \
    X(PIECE_FAILED)                                                                                                    \
    X(REQUEST_BANDWIDTH)                                                                                               \
    X(ASSIGN_BANDWIDTH)                                                                                                \
    X(WAITING_FOR_DISK)                                                                                                \
    X(CLOSE_REASON)                                                                                                    \
    X(PEER_ERROR)                                                                                                      \
    X(NO_HANDSHAKE)                                                                                                    \
    X(NO_REQUEST)                                                                                                      \
    X(PIECE_REQUEST_TIMED_OUT)                                                                                         \
    X(INVALID_CANCEL)                                                                                                  \
    X(INVALID_REQUEST)                                                                                                 \
    X(INVALID_PIECE)                                                                                                   \
    X(INVALID_SUGGEST)                                                                                                 \
    X(INVALID_HAVE)                                                                                                    \
    X(INVALID_ALLOWED_FAST)                                                                                            \
    X(EXCEPTION)                                                                                                       \
    X(HOLEPUNCH)                                                                                                       \
    X(HOLEPUNCH_MODE)                                                                                                  \
    X(SEND_BUFFER_DEPLETED)                                                                                            \
    X(AVAILABLE)                                                                                                       \
    X(GROW_BUFFER)                                                                                                     \
    X(ASYNC_WRITE)                                                                                                     \
    X(ASYNC_READ)                                                                                                      \
    X(SYNC_READ)                                                                                                       \
    X(CANNOT_WRITE)                                                                                                    \
    X(CANNOT_READ)                                                                                                     \
    X(ON_RECEIVE_DATA)                                                                                                 \
    X(ON_SEND_DATA)                                                                                                    \
    X(WROTE)                                                                                                           \
    X(READ)                                                                                                            \
    X(CORKED_WRITE)                                                                                                    \
    X(FILE_ASYNC_WRITE)                                                                                                \
    X(FILE_ASYNC_WRITE_COMPLETE)                                                                                       \
    X(FILE_ASYNC_READ)                                                                                                 \
    X(FILE_ASYNC_READ_COMPLETE)                                                                                        \
    X(SEED_MODE_FILE_ASYNC_HASH)                                                                                       \
    X(SEED_MODE_FILE_HASH)                                                                                             \
    X(DISK_BUFFER)                                                                                                     \
    X(ON_FILES_CHECKED)                                                                                                \
    X(OPEN)                                                                                                            \
    X(BIND)                                                                                                            \
    X(SOCKET_BUFFER)                                                                                                   \
    X(SET_NON_BLOCKING)                                                                                                \
    X(SET_DSCP)                                                                                                        \
    X(ASYNC_CONNECT)                                                                                                   \
    X(CONNECTION_FAILED)                                                                                               \
    X(CONNECTION_CLOSED)                                                                                               \
    X(CLOSING_CONNECTION)                                                                                              \
    X(CONNECT_FAILED)                                                                                                  \
    X(ON_CONNECTED)                                                                                                    \
    X(CONNECTION_ESTABLISHED)                                                                                          \
    X(UT_METADATA)                                                                                                     \
    X(ON_METADATA)                                                                                                     \
    X(PEX)                                                                                                             \
    X(PEX_DIFF)                                                                                                        \
    X(PEX_FULL)                                                                                                        \
    X(I2P_PEX)                                                                                                         \
    X(I2P_PEX_DIFF)                                                                                                    \
    X(I2P_PEX_FULL)                                                                                                    \
    X(WEB_SEED)                                                                                                        \
    X(SAVE_RESTART_DATA)                                                                                               \
    X(RESTART_DATA)                                                                                                    \
    X(LOCATION)                                                                                                        \
    X(MISSING_FILE)                                                                                                    \
    X(RECEIVE_BYTES)                                                                                                   \
    X(STATUS)                                                                                                          \
    X(INVALID_HTTP_RESPONSE)                                                                                           \
    X(CHUNKED_ENCODING)                                                                                                \
    X(INCOMING_PAYLOAD)                                                                                                \
    X(INCOMING_ZEROES)                                                                                                 \
    X(POP_REQUEST)                                                                                                     \
    X(HANDLE_PADFILE)                                                                                                  \
    X(ALLOWED_FAST)                                                                                                    \
    X(HAVE_NONE)                                                                                                       \
    X(HAVE_ALL)                                                                                                        \
    X(HAVE)                                                                                                            \
    X(DONT_HAVE)                                                                                                       \
    X(DHT_PORT)                                                                                                        \
    X(CANCEL)                                                                                                          \
    X(REJECT)                                                                                                          \
    X(INTERESTED)                                                                                                      \
    X(NOT_INTERESTED)                                                                                                  \
    X(KEEPALIVE)                                                                                                       \
    X(CHOKE)                                                                                                           \
    X(UNCHOKE)                                                                                                         \
    X(SUGGEST_PIECE)                                                                                                   \
    X(BITFIELD)                                                                                                        \
    X(REQUEST)                                                                                                         \
    X(HANDSHAKE)                                                                                                       \
    X(HASH_REQUEST)                                                                                                    \
    X(HASHES)                                                                                                          \
    X(HASH_REJECT)                                                                                                     \
    X(EXTENSION_MESSAGE)                                                                                               \
    X(EXTENDED_HANDSHAKE)                                                                                              \
    X(PIECE)
// clang-format on

#define QUILLON_PEER_LOG_EVENT(name) name,
// The enumerators count from 0 in table order: TRACKER_RESPONSE is 0, ALLOWED 1, SEED 2. An entry
// put in the middle therefore renumbers everything after it, which matters to whoever keeps these
// numbers outside the program. One byte leaves room for the values 0 to 255; a table grown beyond
// that no longer compiles.
enum class peer_log_event : std::uint8_t
{
    // Each X(name) of the table turns into "name," here, and an enum accepts the comma left after
    // the last one. The helper macro is dropped right after the enum, while the table macro stays
    // defined, so another place can expand the same list with an X of its own. An entry whose name
    // is already defined as a macro, say by a platform header, would be replaced before it reaches
    // the enum.
    QUILLON_PEER_LOG_EVENTS(QUILLON_PEER_LOG_EVENT)
};
#undef QUILLON_PEER_LOG_EVENT

// The event's name; "unknown" for a number outside the table.
char const* peer_log_event_name(peer_log_event event) noexcept;

// A line of the port-mapping log (NAT-PMP or UPnP) about one local interface.
class portmap_log_alert final : public alert
{
public:
    // The text arrives ready made, without format arguments. Transport and interface address are
    // passed apart from it, so a reader of the alert can filter on them without parsing the line.
    portmap_log_alert(alert_string_arena& arena, portmap_transport transport, std::string_view text,
                      address const& local);

    // Binds the class to its own alert number and files it under the port-mapping log category. A
    // copied class must get a different number here, or the two types could not be told apart by
    // it.
    QUILLON_DEFINE_ALERT(alert_number::portmap_log, 0, alert_category::port_mapping_log);

    // Turns the stored index into a pointer at the time of the call; no text is copied. The
    // characters belong to the arena and not to the alert, so a caller who needs them for longer
    // than the arena keeps them must make a copy.
    char const* log_message() const noexcept { return m_arena.get().ptr(m_message_idx); }

    // Carries the same value as map_type, in its typed form. Both are plain public members that
    // nothing keeps in step after construction, so code that changes one has to change the other.
    portmap_transport map_transport;
    // The address of the interface the mapping is for.
    address local_address;
    // map_transport as a number, for the host.
    int map_type;
    // A string the alert owns, so it lives as long as the alert does, whatever happens to the
    // arena. log_message() does not read it: a change made here does not show there.
    std::string msg;

private:
    // Refers to the arena without owning it, so the arena has to outlive the alert. It is const
    // because the alert only reads once it is built; the constructor takes the arena as non-const.
    // A reference_wrapper can be rebound, whereas a plain reference member would rule out
    // assignment.
    std::reference_wrapper<alert_string_arena const> m_arena;
    // Where the text starts in the arena, kept as an index instead of a pointer. It means
    // something only together with m_arena; the same number used on another arena would name other
    // bytes.
    std::int32_t m_message_idx;
};

// A line of the session's log.
class log_alert final : public alert
{
public:
    // For text that is already complete. A call with an arena and one string can only land here,
    // because the overload below also needs a va_list; percent signs in such a string are not
    // checked as a format.
    log_alert(alert_string_arena& arena, std::string_view text);
    // The attribute counts the hidden this as argument 1, so arena is 2 and format is 3. The 0
    // says that the values come as a va_list: the compiler can check the format string itself, but
    // not the values against it. The caller does the va_start and va_end, and must not read args
    // again after the call without having made a va_copy first.
    log_alert(alert_string_arena& arena, char const* format, std::va_list args) __attribute__((format(printf, 3, 0)));

    // General session lines have a category of their own, apart from the torrent, peer and DHT
    // logs declared below.
    QUILLON_DEFINE_ALERT(alert_number::log, 0, alert_category::session_log);

    // Both constructors lead to this one accessor, so a reader cannot tell, and need not know,
    // whether the line was formatted or passed in whole.
    char const* log_message() const noexcept { return m_arena.get().ptr(m_message_idx); }

private:
    // Needed here because this class derives straight from alert; the classes below that derive
    // from torrent_alert or peer_alert use an m_arena they inherit.
    std::reference_wrapper<alert_string_arena const> m_arena;
    // Set once by whichever constructor ran; no member function declared here changes it
    // afterwards.
    std::int32_t m_message_idx;
};

// A line of one torrent's log.
class torrent_log_alert final : public torrent_alert
{
public:
    // With this as argument 1, arena is 2, h is 3 and format is 4, hence the 4 in the attribute. A
    // parameter added before format must raise that number too, or the compiler would check the
    // wrong argument. h tells which torrent the line is about, so the text need not repeat it.
    torrent_log_alert(alert_string_arena& arena, torrent_alert_origin const& h, char const* format, std::va_list args)
        __attribute__((format(printf, 4, 0)));

    // The number and the category share the name torrent_log but come from two different scopes;
    // the first identifies this type, the second is the group it is filed under.
    QUILLON_DEFINE_ALERT(alert_number::torrent_log, 0, alert_category::torrent_log);

    // m_arena is not declared in this class: it is the one inherited through torrent_alert, and
    // the index below must belong to that same arena.
    char const* log_message() const noexcept { return m_arena.get().ptr(m_message_idx); }

private:
    // The only data this class adds to torrent_alert. A second arena reference next to it would be
    // redundant and could come to disagree with the inherited one.
    std::int32_t m_message_idx;
};

// A line of one peer connection's log: an event, the way it went and a free text.
class peer_log_alert final : public peer_alert
{
public:
    // "<==", "==>", "<<<", ">>>", "***" in the message.
    enum direction_t : std::uint8_t
    {
        // A protocol message received or sent.
        incoming_message,
        // Has the value 1, and "==>" is likewise second among the marks listed above. The enum and
        // that list follow the same order, so a new direction belongs in the same place in both.
        outgoing_message,
        // Socket-level reading; socket-level writing and connecting.
        incoming,
        // Has the value 3. Connecting is counted here along with writing, since it too starts from
        // this side; a message of the peer protocol is logged as outgoing_message instead.
        outgoing,
        // Anything else.
        info,
    };

    // The attribute's 8 is the place of format counted from the hidden this: this 1, arena 2, h 3,
    // peer 4, peer_id 5, dir 6, log_event 7, format 8. The class declares no members for h, peer
    // and peer_id; they describe the connection, which is the part peer_alert covers. Only the
    // event, the direction and the text index are kept here.
    peer_log_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                   sha1_hash const& peer_id, direction_t dir, peer_log_event log_event, char const* format,
                   std::va_list args) __attribute__((format(printf, 8, 0)));

    // Peer lines have a separate category from torrent lines, although both kinds of alert are
    // built from a torrent_alert_origin.
    QUILLON_DEFINE_ALERT(alert_number::peer_log, 0, alert_category::peer_log);

    // Gives the free text alone. The event and the direction are not looked up here; a reader
    // takes them from the two members below.
    char const* log_message() const noexcept { return m_arena.get().ptr(m_message_idx); }

    // Kept as a number, so that a reader can compare events without comparing strings.
    // peer_log_event_name() gives the printable name, and also copes with a value outside the
    // table.
    peer_log_event event;
    // The event alone does not say which way a message went: the table has a single HAVE, so one
    // sent and one received differ only in this member, as outgoing_message and incoming_message.
    direction_t direction;

private:
    // An index into the arena inherited through peer_alert, for the text only.
    std::int32_t m_message_idx;
};

// A line of the DHT's log, tagged with the part of the DHT that wrote it.
class dht_log_alert final : public alert
{
public:
    // Counts from 0 for tracker to 4 for traversal. The fixed underlying type makes the conversion
    // to int exact, and the enum is unscoped, so that conversion needs no cast.
    enum dht_module_t : int
    {
        // As enumerators of an unscoped enum inside the class, this name and the next four are
        // visible throughout the class without a qualifier.
        tracker,
        node,
        // Within this class the name means the enumerator with the value 2. The type
        // dht::routing_table lives in another namespace and is not affected.
        routing_table,
        rpc_manager,
        // New modules belong after this one; inserted earlier, they would shift the numbers of
        // those that follow.
        traversal
    };

    // The enum value m is argument 3 when this counts as 1, which puts format at 4. The values
    // come in a va_list that the caller started and has to end.
    dht_log_alert(alert_string_arena& arena, dht_module_t m, char const* format, std::va_list args)
        __attribute__((format(printf, 4, 0)));

    // dht_pkt_alert below uses the same category, so choosing by category yields both; the alert
    // number is what separates text lines from packets.
    QUILLON_DEFINE_ALERT(alert_number::dht_log, 0, alert_category::dht_log);

    // The text without its module: a reader who wants to show the source has to add it from the
    // member below.
    char const* log_message() const noexcept { return m_arena.get().ptr(m_message_idx); }

    // Public and typed, so that the lines of one part of the DHT, for example those of traversal,
    // can be picked out without searching the text.
    dht_module_t module;

private:
    // This class derives from alert directly and so holds its own reference; the arena must live
    // at least as long as the alert is read.
    std::reference_wrapper<alert_string_arena const> m_arena;
    // Written by the constructor and read by log_message(), always against the arena held just
    // above.
    std::int32_t m_message_idx;
};

// One DHT packet sent or received, as raw bytes; the message decodes it.
class dht_pkt_alert final : public alert
{
public:
    // Not interchangeable with peer_log_alert::direction_t: incoming is 0 here and 2 there,
    // outgoing is 1 here and 3 there. Numbers taken from one must not be read as the other.
    enum direction_t : int
    {
        incoming,
        outgoing
    };

    // The alert has no member that could refer to the caller's buffer, only an index and a size
    // for the arena. The packet therefore has to be valid during the call and may be reused once
    // it returns.
    dht_pkt_alert(alert_string_arena& arena, std::span<char const> packet, direction_t d,
                  boost::asio::ip::udp::endpoint const& remote);

    // Shares its category with dht_log_alert and differs from it in the number, so a reader must
    // check the number before treating an alert of this category as a packet.
    QUILLON_DEFINE_ALERT(alert_number::dht_pkt, 0, alert_category::dht_log);

    // Empty when the arena refused the bytes.
    std::span<char const> pkt_buf() const noexcept;

    // The same value as dir, in its typed form. Both can be written from outside, and a change to
    // one does not reach the other.
    direction_t direction;
    // Where the packet came from or went to.
    boost::asio::ip::udp::endpoint node;
    // direction as a number, for the host.
    int dir;

private:
    // pkt_buf() gives a view and not a copy, so the arena has to outlive the spans handed out as
    // well as the alert.
    std::reference_wrapper<alert_string_arena const> m_arena;
    // Marks the start of the packet only; its end follows from the size below.
    std::int32_t m_packet_idx;
    // The length in bytes has to be stored, because a bencoded packet may hold zero bytes, for
    // instance inside a node id. Searching for a terminator, as with the text of the log alerts,
    // would cut such a packet short.
    int m_packet_size;
};

// The blocks the piece picker chose for a peer, and how it chose them.
class picker_log_alert final : public peer_alert
{
public:
    // Takes the blocks as a span over the caller's storage. Only an index and a count are declared
    // to find them again, so the caller may change or free its list after the call.
    picker_log_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                     sha1_hash const& peer_id, picker_flags_t flags, std::span<piece_block const> picked);

    // Picker lines have a category apart from the peer log, though both classes derive from
    // peer_alert.
    QUILLON_DEFINE_ALERT(alert_number::picker_log, 0, alert_category::picker_log);

    // A copy of the picked blocks; empty when the arena refused them.
    std::vector<piece_block> blocks() const;

    // Tells how the blocks were chosen, while blocks() tells which ones. It is a set of flags and
    // not a single choice, so test for the flag wanted instead of comparing the whole value.
    picker_flags_t picker_flags;

private:
    // Refers to the arena that comes with peer_alert, as this class declares none of its own.
    std::int32_t m_blocks_idx;
    // Counts blocks, unlike m_packet_size above, which counts bytes. It must match what lies at
    // m_blocks_idx, since the index alone does not tell where the list ends.
    int m_num_blocks;
};

} // namespace quillon
