// The alert base class, the category bits that filter alerts and the table of alert type names.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "quillon/flags.hpp"
#include "quillon/time.hpp"

namespace quillon {

using alert_category_t = bitfield_flag<std::uint32_t, struct alert_category_tag>;

namespace alert_category {
// Each named category is a single bit of a 32-bit mask, so categories combine by or-ing: error
// with storage is 0x1 | 0x8 = 0x9. A new category needs a bit that no other constant here uses, or
// filtering on one would also let the other through.
inline constexpr alert_category_t error{0x1};
inline constexpr alert_category_t peer{0x2};
// Separate from port_mapping_log at 0x80000: a mask with this bit alone does not take in alerts
// that carry just the log bit, and the reverse holds too.
inline constexpr alert_category_t port_mapping{0x4};
inline constexpr alert_category_t storage{0x8};
inline constexpr alert_category_t tracker{0x10};
inline constexpr alert_category_t connect{0x20};
inline constexpr alert_category_t status{0x40};
// This bit does not include the finer progress categories further down. A mask for this one with
// file, piece and block progress is 0x80 | 0x200000 | 0x400000 | 0x1000000 = 0x1600080.
inline constexpr alert_category_t progress{0x80};
inline constexpr alert_category_t ip_block{0x100};
inline constexpr alert_category_t performance_warning{0x200};
// The DHT has three independent bits: this one, dht_log and dht_operation. Asking for the three
// together takes 0x400 | 0x20000 | 0x40000 = 0x60400.
inline constexpr alert_category_t dht{0x400};
inline constexpr alert_category_t stats{0x800};
// 0x1000 is unused.
inline constexpr alert_category_t session_log{0x2000};
// The session, torrent and peer logs have a bit each, so a host can turn one on without the volume
// of the others; the three together are 0x2000 | 0x4000 | 0x8000 = 0xe000.
inline constexpr alert_category_t torrent_log{0x4000};
inline constexpr alert_category_t peer_log{0x8000};
inline constexpr alert_category_t incoming_request{0x10000};
inline constexpr alert_category_t dht_log{0x20000};
inline constexpr alert_category_t dht_operation{0x40000};
inline constexpr alert_category_t port_mapping_log{0x80000};
inline constexpr alert_category_t picker_log{0x100000};
inline constexpr alert_category_t file_progress{0x200000};
inline constexpr alert_category_t piece_progress{0x400000};
inline constexpr alert_category_t upload{0x800000};
// The highest bit named here, bit 24. The bits from 0x2000000 up to 0x80000000 still fit in the
// 32-bit type and have no name in this list.
inline constexpr alert_category_t block_progress{0x1000000};
// Comes from the flag type and not from or-ing the names above, so adding a category does not mean
// editing this line.
inline constexpr alert_category_t all = alert_category_t::all();
} // namespace alert_category

// The names the host sees for the category bits: a short name (null where the host has none) and a
// long name. One bit may have several rows.
struct alert_category_name
{
    // The key of the row. As a bit can appear in several rows, a lookup from bit to name has to
    // choose among the matches, and one that wants every name must not stop at the first.
    alert_category_t category;
    // Test for null before building a string or comparing text; a std::string made from a null
    // pointer is undefined behaviour.
    char const* short_name;
    char const* long_name;
};

// The span is a view: the caller gets a pointer and a length, owns nothing and must not free the
// rows or write to them.
std::span<alert_category_name const> alert_category_names() noexcept;

// Every alert type name, by type number. 0-2 name the abstract bases; the two gaps are unused numbers.
// clang-format off
#define QUILLON_ALERT_TYPES(X, GAP)                                                                                    \
    X(torrent)                                                                                                         \
    X(peer)                                                                                                            \
    X(tracker)                                                                                                         \
    X(torrent_added)                                                                                                   \
    X(torrent_removed)                                                                                                 \
    X(read_piece)                                                                                                      \
    X(file_completed)                                                                                                  \
    X(file_renamed)                                                                                                    \
    X(file_rename_failed)                                                                                              \
    X(performance)                                                                                                     \
    X(state_changed)                                                                                                   \
    X(tracker_error)                                                                                                   \
    X(tracker_warning)                                                                                                 \
    X(scrape_reply)                                                                                                    \
    X(scrape_failed)                                                                                                   \
    X(tracker_reply)                                                                                                   \
    X(dht_reply)                                                                                                       \
    X(tracker_announce)                                                                                                \
    X(hash_failed)                                                                                                     \
    X(peer_ban)                                                                                                        \
    X(peer_unsnubbed)                                                                                                  \
    X(peer_snubbed)                                                                                                    \
    X(peer_error)                                                                                                      \
    X(peer_connect)                                                                                                    \
    X(peer_disconnected)                                                                                               \
    X(invalid_request)                                                                                                 \
    X(torrent_finished)                                                                                                \
    X(piece_finished)                                                                                                  \
    X(request_dropped)                                                                                                 \
    X(block_timeout)                                                                                                   \
    X(block_finished)                                                                                                  \
    X(block_downloading)                                                                                               \
    X(unwanted_block)                                                                                                  \
    X(storage_moved)                                                                                                   \
    X(storage_moved_failed)                                                                                            \
    X(torrent_deleted)                                                                                                 \
    X(torrent_delete_failed)                                                                                           \
    X(save_resume_data)                                                                                                \
    X(save_resume_data_failed)                                                                                         \
    X(torrent_paused)                                                                                                  \
    X(torrent_resumed)                                                                                                 \
    X(torrent_checked)                                                                                                 \
    X(url_seed)                                                                                                        \
    X(file_error)                                                                                                      \
    X(metadata_failed)                                                                                                 \
    X(metadata_received)                                                                                               \
    X(udp_error)                                                                                                       \
    X(external_ip)                                                                                                     \
    X(listen_failed)                                                                                                   \
    X(listen_succeeded)                                                                                                \
    X(portmap_error)                                                                                                   \
    X(portmap)                                                                                                         \
    X(portmap_log)                                                                                                     \
    X(fastresume_rejected)                                                                                             \
    X(peer_blocked)                                                                                                    \
    X(dht_announce)                                                                                                    \
    X(dht_get_peers)                                                                                                   \
    X(stats)                                                                                                           \
    X(cache_flushed)                                                                                                   \
    X(anonymous_mode)                                                                                                  \
    X(lsd_peer)                                                                                                        \
    X(trackerid)                                                                                                       \
    X(dht_bootstrap)                                                                                                   \
    GAP(63)                                                                                                            \
    X(torrent_error)                                                                                                   \
    X(torrent_need_cert)                                                                                               \
    X(incoming_connection)                                                                                             \
    X(add_torrent)                                                                                                     \
    X(state_update)                                                                                                    \
    X(mmap_cache)                                                                                                      \
    X(session_stats)                                                                                                   \
    X(torrent_update)                                                                                                  \
    GAP(72)                                                                                                            \
    X(dht_error)                                                                                                       \
    X(dht_immutable_item)                                                                                              \
    X(dht_mutable_item)                                                                                                \
    X(dht_put)                                                                                                         \
    X(i2p)                                                                                                             \
    X(dht_outgoing_get_peers)                                                                                          \
    X(log)                                                                                                             \
    X(torrent_log)                                                                                                     \
    X(peer_log)                                                                                                        \
    X(lsd_error)                                                                                                       \
    X(dht_stats)                                                                                                       \
    X(incoming_request)                                                                                                \
    X(dht_log)                                                                                                         \
    X(dht_pkt)                                                                                                         \
    X(dht_get_peers_reply)                                                                                             \
    X(dht_direct_response)                                                                                             \
    X(picker_log)                                                                                                      \
    X(session_error)                                                                                                   \
    X(dht_live_nodes)                                                                                                  \
    X(session_stats_header)                                                                                            \
    X(dht_sample_infohashes)                                                                                           \
    X(block_uploaded)                                                                                                  \
    X(alerts_dropped)                                                                                                  \
    X(socks5)                                                                                                          \
    X(file_prio)                                                                                                       \
    X(oversized_file)                                                                                                  \
    X(torrent_conflict)                                                                                                \
    X(peer_info)                                                                                                       \
    X(file_progress)                                                                                                   \
    X(piece_info)                                                                                                      \
    X(piece_availability)                                                                                              \
    X(tracker_list)                                                                                                    \
    X(file_priorities)                                                                                                 \
    X(file_status)                                                                                                     \
    X(ip_ban)
// clang-format on

#define QUILLON_ALERT_NUMBER(name) name,
// Turns a gap into an enumerator of its own, 63 into unused_63, so the number is used up and the
// types after it keep their values. The number given to GAP only forms the name; the position in
// the list sets the value, so the two must agree.
#define QUILLON_ALERT_GAP(number) unused_##number,
// The type number of each alert, `alert_number::alerts_dropped` for `alerts_dropped_alert`.
enum class alert_number : int
{
    // Each row expands to a name and a comma, so values count up from 0 in list order: torrent is
    // 0, torrent_added 3, dht_bootstrap 62, unused_63 is 63 and torrent_error 64. Inserting,
    // removing or moving a row renumbers every type after it, which breaks hosts that hold the old
    // numbers; new types belong at the end, after ip_ban. The closing enumerator needs no comma of
    // its own and lands one past the last type.
    QUILLON_ALERT_TYPES(QUILLON_ALERT_NUMBER, QUILLON_ALERT_GAP) count
};
#undef QUILLON_ALERT_NUMBER
#undef QUILLON_ALERT_GAP

// With ip_ban at 107 this is 108. It counts the abstract bases and the two gaps as well, so it is
// the size for an array indexed by type number and not the number of alerts that can be posted.
// Valid indexes run from 0 to 107.
inline constexpr int num_alert_types = static_cast<int>(alert_number::count);

// The type name of a type number; "" for the unused numbers and for numbers outside the table.
char const* alert_name(int alert_type) noexcept;

// An event record the engine posts and the host pops. Alerts live in the alert manager's queue,
// which relocates them by move construction when it grows.
class alert
{
public:
    // Virtual because alerts are handled through this base, and destroying a derived alert through
    // a base pointer would otherwise skip its own members. Declaring it also stops the compiler
    // from supplying a move constructor, which is why one is written out below.
    virtual ~alert() = default;
    // An alert cannot be overwritten by another one. With copy assignment deleted and no move
    // assignment declared, an attempt to move-assign is also rejected at compile time.
    alert& operator=(alert const&) = delete;

    // The time the alert object was built, not the time the host fetched it. Moving an alert
    // carries the value along, so growth of the queue does not change it.
    time_point timestamp() const noexcept { return m_timestamp; }

    // Equals the alert_type constant of the concrete class when that class uses the macro below.
    // Comparing the two tells a host which class it holds before it casts the base pointer, with
    // no need for run-time type information.
    virtual int type() const noexcept = 0;
    // The type's name, the same text as alert_name(type()).
    virtual char const* what() const noexcept = 0;
    // Returns a new string on each call and, unlike its neighbours, is not noexcept, since
    // building the text may allocate. A host that needs just the kind of event can use type() or
    // what() at less cost.
    virtual std::string message() const = 0;
    // The result is a mask and may have more than one bit set, so test it by and-ing with the
    // wanted bits. An equality test against one category would miss an alert that belongs to two.
    virtual alert_category_t category() const noexcept = 0;

protected:
    // Takes the time when construction starts, before the derived class fills in its own members.
    // Being protected, it can be reached only from derived classes.
    alert() noexcept : m_timestamp(clock_type::now()) {}
    // The queue moves alerts to new memory when it grows, and noexcept means this base part cannot
    // fail halfway through. Declaring a move constructor also deletes the implicit copy
    // constructor, so a derived alert with defaulted operations can be moved but not copied. A
    // derived class that writes its own move constructor must pass the source on to this one,
    // because the default constructor would stamp a new time.
    alert(alert&&) noexcept = default;

private:
    // Set once by the constructor or taken over in a move; nothing in the class changes it
    // afterwards, and derived classes can read it only through timestamp().
    time_point m_timestamp;
};

// The class-level constants of a concrete alert and the members that report them, e.g.
// QUILLON_DEFINE_ALERT(alert_number::alerts_dropped, 3, alert_category::error). The priority (0-3)
// is how far past the queue limit the type may still be queued. Ends with the declaration of
// `message`, so a body may follow.
#define QUILLON_DEFINE_ALERT(number, queue_priority, categories)                                                       \
    static constexpr int alert_type = static_cast<int>(number);                                                        \
    static constexpr ::quillon::alert_category_t static_category = categories;                                         \
    static constexpr int priority = queue_priority;                                                                    \
    static_assert(priority >= 0 && priority <= 3);                                                                     \
    int type() const noexcept override { return alert_type; }                                                          \
    char const* what() const noexcept override { return ::quillon::alert_name(alert_type); }                           \
    ::quillon::alert_category_t category() const noexcept override { return static_category; }                         \
    std::string message() const override

} // namespace quillon
