// The messages and fields of the torrent, peer and tracker alert bases and of alerts_dropped_alert,
// and the umbrella header that brings in every alert family.
#include "quillon/alert_types.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "alerts/alert_test_support.hpp"
#include "alerts/named_torrent.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// Checks the text and fields that the shared alert bases give to the alerts built on them. Three
// small final classes inherit a base's constructors and forward message() to it, so what a test
// reads is the base's own text. The tests take an origin from a living torrent and pass it with an
// arena to the alert, whose text starts with the first six hex digits of the info hash. The
// closing tests cover the alert that lists dropped types and the umbrella include.
struct about_torrent final : torrent_alert
{
    using torrent_alert::torrent_alert;
    // what() follows the number given here, so this class answers "torrent_added" although it
    // exists only for the tests.
    QUILLON_DEFINE_ALERT(alert_number::torrent_added, 0, alert_category::status) { return torrent_alert::message(); }
};

struct about_peer final : peer_alert
{
    using peer_alert::peer_alert;
    QUILLON_DEFINE_ALERT(alert_number::peer_ban, 0, alert_category::peer) { return peer_alert::message(); }
};

struct about_tracker final : tracker_alert
{
    using tracker_alert::tracker_alert;
    QUILLON_DEFINE_ALERT(alert_number::tracker_reply, 0, alert_category::tracker) { return tracker_alert::message(); }
};

// Sets only the first three bytes, as many as the six hex digits of the short text show. The v1
// and v2 helpers end in different bytes, 01 02 and 0a 0b, so a message tells which hash it was
// made from.
sha1_hash v1_hash(char first)
{
    sha1_hash h;
    // char(0xf0) is negative where char is signed; the cast brings it back to 0xf0.
    h[0] = static_cast<std::uint8_t>(first);
    h[1] = 0x01;
    h[2] = 0x02;
    return h;
}

sha256_hash v2_hash(char first)
{
    sha256_hash h;
    h[0] = static_cast<std::uint8_t>(first);
    h[1] = 0x0a;
    h[2] = 0x0b;
    return h;
}

TEST(short_hash_text, prefers_v2_then_v1)
{
    EXPECT_EQ(short_hash_text(info_hash_t()), "------");
    EXPECT_EQ(short_hash_text(info_hash_t(v1_hash(char(0xf0)))), "f00102");
    EXPECT_EQ(short_hash_text(info_hash_t(v2_hash(char(0xc3)))), "c30a0b");
    EXPECT_EQ(short_hash_text(info_hash_t(v1_hash(char(0xf0)), v2_hash(char(0xc3)))), "c30a0b");
}

TEST(torrent_alert, takes_the_name_while_the_torrent_exists)
{
    alert_string_arena arena;
    auto t = test::named_torrent(info_hash_t(v1_hash(char(0x12))), "ubuntu.iso");
    torrent_alert_origin const h = t->alert_origin();

    about_torrent const a(arena, h);
    EXPECT_EQ(a.name, "ubuntu.iso");
    EXPECT_STREQ(a.torrent_name(), "ubuntu.iso");
    EXPECT_EQ(a.message(), "120102");
    EXPECT_STREQ(a.what(), "torrent_added");

    t.reset();
    // message() depends on the torrent still being there and falls back to dashes once it is gone,
    // while the name taken at construction stays readable.
    EXPECT_EQ(a.message(), "------");
    EXPECT_STREQ(a.torrent_name(), "ubuntu.iso");

    // The origin outlives its torrent here: an alert made from it has an empty name rather than
    // failing.
    about_torrent const gone(arena, h);
    EXPECT_EQ(gone.name, "");
    EXPECT_STREQ(gone.torrent_name(), "");
    EXPECT_EQ(gone.message(), "------");
}

// Only the torrent, which knows it is alive and what it is called, makes its origin; a handle alone,
// whose torrent may be gone, is not one.
static_assert(!std::is_convertible_v<torrent_handle, torrent_alert_origin>);
// The check above rules out implicit conversion only; this one also rules out explicit
// construction.
static_assert(!std::is_constructible_v<torrent_alert_origin, torrent_handle>);

TEST(peer_alert, names_tcp_and_i2p_peers)
{
    alert_string_arena arena;
    auto const t = test::named_torrent(info_hash_t(v1_hash(char(0xab))));
    torrent_alert_origin const h = t->alert_origin();
    sha256_hash destination;
    destination[0] = 0xde;
    destination[1] = 0xad;
    destination[2] = 0xbe;
    destination[3] = 0xef;
    // A fifth non-zero byte shows that the I2P form prints only the first four, deadbeef.
    destination[4] = 0x11;
    tcp::endpoint const v4(make_address("10.0.0.1"), 6881);
    tcp::endpoint const v6(make_address("2001:db8::1"), 80);

    struct
    {
        peer_alert::peer_endpoint ep;
        char const* message;
        tcp::endpoint endpoint;
    } const cases[] = {
        {v4, "ab0102 peer 10.0.0.1:6881", v4},
        {v6, "ab0102 peer [2001:db8::1]:80", v6},
        {destination, "ab0102 peer deadbeef", tcp::endpoint()},
        {std::monostate(), "ab0102 peer ", tcp::endpoint()},
    };
    for (auto const& c : cases)
    {
        about_peer const a(arena, h, c.ep, sha1_hash());
        EXPECT_EQ(a.message(), c.message);
        // endpoint and ip hold the same value, and a peer without a TCP address leaves both at the
        // default endpoint.
        EXPECT_EQ(a.endpoint, c.endpoint) << c.message;
        EXPECT_EQ(a.ip, c.endpoint) << c.message;
    }
    EXPECT_EQ(tcp::endpoint().address().to_string(), "0.0.0.0");
}

TEST(tracker_alert, message_ends_with_the_announce_version)
{
    alert_string_arena arena;
    auto const t = test::named_torrent(info_hash_t(v2_hash(char(0x01))));
    torrent_alert_origin const h = t->alert_origin();
    tcp::endpoint const local(make_address("192.168.1.2"), 6881);

    // Only a v2 hash is set, so both messages start with 010a0b; the suffix comes from the
    // announce version, not from the kind of hash.
    about_tracker const v1(arena, h, local, "http://t.example/announce", protocol_version::V1);
    about_tracker const v2(arena, h, local, "udp://t.example:80", protocol_version::V2);
    EXPECT_EQ(v1.message(), "010a0b (http://t.example/announce)[192.168.1.2:6881-v1]");
    EXPECT_EQ(v2.message(), "010a0b (udp://t.example:80)[192.168.1.2:6881-v2]");
    EXPECT_STREQ(v1.tracker_url(), "http://t.example/announce");
    EXPECT_EQ(v2.url, "udp://t.example:80");
}

TEST(alerts_dropped_alert, lists_dropped_types_in_ascending_order)
{
    alert_string_arena arena;
    std::bitset<128> dropped;
    // peer_log is set before log, yet the text names log first: the order comes from the bit
    // positions.
    dropped.set(static_cast<std::size_t>(alert_number::peer_log));
    dropped.set(static_cast<std::size_t>(alert_number::log));
    alerts_dropped_alert const a(arena, dropped);
    EXPECT_EQ(a.message(), "dropped alerts: log peer_log ");
    test::check_class(test::describe<alerts_dropped_alert>(95, "alerts_dropped", alert_category::error, 3,
                                                           test::base_kind::alert, arena, dropped));
    // With no bit set the prefix stands alone, its trailing space included.
    EXPECT_EQ(alerts_dropped_alert(arena, {}).message(), "dropped alerts: ");
}

TEST(alert_types, umbrella_header_brings_in_every_family)
{
    // One class of each family header, reached through this file's only engine include.
    int const one_per_family[] = {
        torrent_added_alert::alert_type, file_renamed_alert::alert_type, tracker_error_alert::alert_type,
        peer_ban_alert::alert_type,      read_piece_alert::alert_type,   listen_failed_alert::alert_type,
        dht_bootstrap_alert::alert_type, log_alert::alert_type,          stats_alert::alert_type,
        performance_alert::alert_type,
    };
    for (int const number : one_per_family) EXPECT_STRNE(alert_name(number), "") << number;
}

} // namespace
} // namespace quillon
