// The log alerts: class constants, exact messages and their cuts, the event, direction and module
// names, packet printing, picker flags, refused arena data and reading back after queue growth.
#include "quillon/log_alerts.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "alerts/alert_test_support.hpp"
#include "alerts/named_torrent.hpp"
#include "quillon/aux/alert_manager.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::base_kind;
using test::describe;
using test::digest_from_hex;
using test::peer_id;
using test::peer_v4;

// Hands f the format and its arguments as a va_list, the way the engine's loggers do.
template <typename F>
auto with_args(F&& f, char const* format, ...)
{
    // The va_list is valid only between va_start and va_end, so f must finish with it before
    // returning. The result is stored so that va_end can still run, which means f has to return a
    // value; the lambdas in the queue growth test return 0 for that reason.
    std::va_list args;
    va_start(args, format);
    auto ret = f(format, args);
    va_end(args);
    return ret;
}

// A log alert T built from (arena, leading..., format, arguments).
template <typename T, typename... Leading>
std::shared_ptr<T const> logged(alert_string_arena& arena, Leading const&... leading, char const* format, ...)
{
    // Leading is followed by further parameters, so it cannot be deduced, and calls with leading
    // arguments spell its types out. The arguments then convert to those types, as std::monostate
    // does to peer_endpoint. The alert is fully built before va_end, while its constructor may
    // still read the list.
    std::va_list args;
    va_start(args, format);
    auto ret = std::make_shared<T const>(arena, leading..., format, args);
    va_end(args);
    return ret;
}

// A hybrid torrent: its short hash comes from the v2 hash, "c0ffee".
std::shared_ptr<test::stand_in> ubuntu_torrent()
{
    // The v1 digits start with 010203, so a message that took the wrong hash would differ from the
    // expected c0ffee prefix.
    return test::named_torrent(
        info_hash_t(digest_from_hex("0102030405060708090a0b0c0d0e0f1011121314"),
                    digest_from_hex<sha256_hash>("c0ffee0000000000000000000000000000000000000000000000000000000000")),
        "ubuntu.iso");
}

// An IPv6 peer, because its address has colons of its own and must print in brackets, as
// [2001:db8::1]:80.
tcp::endpoint const peer_v6(make_address("2001:db8::1"), 80);
udp::endpoint const dht_node(make_address("192.168.0.7"), 6881);

// The span borrows the string's memory. Where a literal is passed, the string is a temporary that
// dies at the end of the full expression, so an alert read after that must hold its own copy of
// the bytes.
std::span<char const> bytes(std::string const& s) { return {s.data(), s.size()}; }

using log_alerts = test::alert_test<ubuntu_torrent>;

TEST_F(log_alerts, every_class_reports_its_constants)
{
    peer_alert::peer_endpoint const peer(peer_v4);
    namespace c = alert_category;
    // Classes whose constructors can take plain values pass them through describe, after the
    // arena. The torrent, peer and DHT log classes are given a format and a va_list here, so
    // logged builds the object and the row is written out by hand.
    test::class_row const rows[] = {
        describe<portmap_log_alert>(52, "portmap_log", c::port_mapping_log, 0, base_kind::alert, arena,
                                    portmap_transport::upnp, "text", address()),
        describe<log_alert>(79, "log", c::session_log, 0, base_kind::alert, arena, "text"),
        {logged<torrent_log_alert, torrent_alert_origin>(arena, h, "x"), 80, "torrent_log", c::torrent_log, 0,
         base_kind::torrent},
        {logged<peer_log_alert, torrent_alert_origin, peer_alert::peer_endpoint, sha1_hash, peer_log_alert::direction_t,
                peer_log_event>(arena, h, peer, peer_id, peer_log_alert::info, peer_log_event::INIT, "x"),
         81, "peer_log", c::peer_log, 0, base_kind::peer},
        {logged<dht_log_alert, dht_log_alert::dht_module_t>(arena, dht_log_alert::node, "x"), 85, "dht_log", c::dht_log,
         0, base_kind::alert},
        describe<dht_pkt_alert>(86, "dht_pkt", c::dht_log, 0, base_kind::alert, arena, std::span<char const>(),
                                dht_pkt_alert::incoming, dht_node),
        describe<picker_log_alert>(89, "picker_log", c::picker_log, 0, base_kind::peer, arena, h, peer, peer_id,
                                   picker_flags_t(), std::span<piece_block const>()),
    };
    for (auto const& row : rows) test::check_class(row);
    // These three rows did not go through describe, so the constant is also read from the class
    // itself.
    EXPECT_EQ(torrent_log_alert::priority, 0);
    EXPECT_EQ(peer_log_alert::priority, 0);
    EXPECT_EQ(dht_log_alert::priority, 0);
}

// The expected texts are exact down to the trailing blank: a picker line ends in one after its
// last block, or after the closing bracket when there are no blocks.
TEST_F(log_alerts, messages)
{
    peer_alert::peer_endpoint const peer(peer_v4);
    // Longer than both limits tested below, 1023 and 899, so one string serves for the lines that
    // are cut and for the ones that must come through whole.
    std::string const long_text(2000, 'x');
    // 80 strings print as some 1300 characters.
    std::string long_packet = "l";
    // Each string prints as 14 characters with its quotes, and 79 separators of 2 follow, so with
    // the opening "[ " this is 2 + 1120 + 158 = 1280 characters. The closing bracket is left out
    // on purpose: the cut at 1023 falls well before it.
    std::string long_print = "[ ";
    for (int i = 0; i < 80; ++i)
    {
        long_packet += "12:abcdefghijkl";
        long_print += i == 0 ? "'abcdefghijkl'" : ", 'abcdefghijkl'";
    }
    long_packet += "e";
    piece_block const picked[] = {{piece_index_t(3), 0}, {piece_index_t(3), 1}};

    test::message_case const cases[] = {
        {std::make_shared<portmap_log_alert>(arena, portmap_transport::upnp, "mapping port 6881",
                                             make_address("192.168.1.2")),
         "UPnP [192.168.1.2]: mapping port 6881"},
        {std::make_shared<portmap_log_alert>(arena, portmap_transport::natpmp, "refused", make_address("fe80::1")),
         "NAT-PMP [fe80::1]: refused"},
        // Over-long: cut to 1023 characters.
        {std::make_shared<portmap_log_alert>(arena, portmap_transport::natpmp, long_text, make_address("10.0.0.2")),
         ("NAT-PMP [10.0.0.2]: " + long_text).substr(0, 1023)},
        // A finished text is kept as it is, even with a percent sign.
        {std::make_shared<log_alert>(arena, "100% done %s"), "100% done %s"},
        {logged<log_alert>(arena, "listening on %s:%d", "0.0.0.0", 6881), "listening on 0.0.0.0:6881"},
        // Session, torrent and peer lines have no limit; this one takes a second formatting pass.
        {logged<log_alert>(arena, "%s", long_text.c_str()), long_text},
        {logged<torrent_log_alert, torrent_alert_origin>(arena, h, "announce %d", 7), "c0ffee: announce 7"},
        {logged<torrent_log_alert, torrent_alert_origin>(arena, torrent_alert_origin(), "gone"), "------: gone"},
        {logged<peer_log_alert, torrent_alert_origin, peer_alert::peer_endpoint, sha1_hash, peer_log_alert::direction_t,
                peer_log_event>(arena, h, peer, peer_id, peer_log_alert::outgoing_message, peer_log_event::HANDSHAKE,
                                "ih: %s", "0102"),
         "c0ffee peer 10.0.0.1:6881 ==> HANDSHAKE [ ih: 0102 ]"},
        {logged<peer_log_alert, torrent_alert_origin, peer_alert::peer_endpoint, sha1_hash, peer_log_alert::direction_t,
                peer_log_event>(arena, h, peer_alert::peer_endpoint(peer_v6), peer_id, peer_log_alert::incoming,
                                peer_log_event::READ, "%s", long_text.c_str()),
         "c0ffee peer [2001:db8::1]:80 <<< READ [ " + long_text + " ]"},
        {logged<dht_log_alert, dht_log_alert::dht_module_t>(arena, dht_log_alert::routing_table, "%d nodes", 8),
         "DHT routing_table: 8 nodes"},
        // Over-long: cut to 899 characters.
        {logged<dht_log_alert, dht_log_alert::dht_module_t>(arena, dht_log_alert::traversal, "%s", long_text.c_str()),
         ("DHT traversal: " + long_text).substr(0, 899)},
        {std::make_shared<dht_pkt_alert>(arena, bytes("d1:q4:ping1:y1:qe"), dht_pkt_alert::incoming, dht_node),
         "<== [192.168.0.7:6881] { 'q': 'ping', 'y': 'q' }"},
        {std::make_shared<dht_pkt_alert>(arena, bytes("li1ei2ee"), dht_pkt_alert::outgoing,
                                         udp::endpoint(make_address("::1"), 1)),
         "==> [[::1]:1] [ 1, 2 ]"},
        // Over-long: cut to 1023 characters.
        {std::make_shared<dht_pkt_alert>(arena, bytes(long_packet), dht_pkt_alert::outgoing, dht_node),
         ("==> [192.168.0.7:6881] " + long_print).substr(0, 1023)},
        {std::make_shared<picker_log_alert>(arena, h, peer, peer_id, picker_flags_t(0x9), picked),
         "c0ffee peer 10.0.0.1:6881 picker_log [ partial_ratio rarest_first ] (3,0) (3,1) "},
        // Bits above extent_affinity have no name.
        {std::make_shared<picker_log_alert>(arena, h, peer, peer_id,
                                            picker_flags::end_game | picker_flags::extent_affinity
                                                | picker_flags_t(0x80000000),
                                            std::span<piece_block const>()),
         "c0ffee peer 10.0.0.1:6881 picker_log [ end_game extent_affinity ] "},
    };
    // All the alerts share one arena and exist before the first message is checked, so text
    // overwritten by a later alert would show up as a wrong message.
    test::check_messages(cases);
}

// The numbers are pinned as well as the names, so inserting an event in the middle of the enum
// fails here even if its name is added to the table.
TEST(peer_log_alert, event_and_direction_names)
{
    // A set drops duplicates, so a size of 133 means that the values 0 to 132 all have different
    // names. Together with the missing "unknown" this shows that no value in the range lacks a
    // name of its own.
    std::set<std::string> names;
    for (int e = 0; e < 133; ++e) names.insert(peer_log_event_name(peer_log_event(e)));
    EXPECT_EQ(names.size(), 133u);
    EXPECT_EQ(names.count("unknown"), 0u);
    EXPECT_STREQ(peer_log_event_name(peer_log_event::TRACKER_RESPONSE), "TRACKER_RESPONSE");
    EXPECT_EQ(static_cast<int>(peer_log_event::HANDSHAKE), 126);
    EXPECT_STREQ(peer_log_event_name(peer_log_event(132)), "PIECE");
    // 133 is the first value past the end and 255 lies far beyond it; both must give the fallback
    // name and not read outside the names.
    EXPECT_STREQ(peer_log_event_name(peer_log_event(133)), "unknown");
    EXPECT_STREQ(peer_log_event_name(peer_log_event(255)), "unknown");

    alert_string_arena arena;
    struct
    {
        // Plain integers, so that 5, which has no direction, can go through the same loop as the
        // real ones.
        int direction;
        char const* mark;
    } const directions[] = {{0, "<=="}, {1, "==>"}, {2, "<<<"}, {3, ">>>"}, {4, "***"}, {5, "unknown"}};
    for (auto const& d : directions)
    {
        // Event 200 has no name, so "unknown" stands after the mark in all six cases. The empty
        // format leaves nothing between the two blanks inside the brackets, and the empty origin
        // prints as six dashes.
        auto const a = logged<peer_log_alert, torrent_alert_origin, peer_alert::peer_endpoint, sha1_hash,
                              peer_log_alert::direction_t, peer_log_event>(
            arena, torrent_alert_origin(), std::monostate(), sha1_hash(), peer_log_alert::direction_t(d.direction),
            peer_log_event(200), "");
        // No peer: the prefix ends in "peer ", then the blank before the mark.
        EXPECT_EQ(a->message(), std::string("------ peer  ") + d.mark + " unknown [  ]");
    }
}

TEST(dht_log_alert, module_names)
{
    alert_string_arena arena;
    // The position in this list is the module's numeric value. Value 5 is one past the last module
    // and must read "unknown".
    char const* const names[] = {"tracker", "node", "routing_table", "rpc_manager", "traversal", "unknown"};
    for (int m = 0; m < 6; ++m)
    {
        auto const a = logged<dht_log_alert, dht_log_alert::dht_module_t>(arena, dht_log_alert::dht_module_t(m), "");
        EXPECT_EQ(a->message(), std::string("DHT ") + names[m] + ": ");
    }
}

TEST(dht_pkt_alert, prints_what_the_decoder_got_through)
{
    alert_string_arena arena;
    // The alert is a temporary, but the lambda returns its message by value, so the text outlives
    // it.
    auto const message = [&](std::string const& packet) {
        return dht_pkt_alert(arena, bytes(packet), dht_pkt_alert::incoming, dht_node).message();
    };
    std::string const prefix = "<== [192.168.0.7:6881] ";

    // The first byte already fails: nothing to print.
    EXPECT_EQ(message("xd1:q4:pinge"), prefix);
    // An empty packet ends like one that fails at its first byte: the direction and address are
    // printed with nothing after them.
    EXPECT_EQ(message(""), prefix);
    // Cut short: the tree as far as it got.
    EXPECT_EQ(message("d1:q4:ping1:y"), prefix + "{ 'q': 'ping', 'y': {} }");

    // 150 integers need more than 100 tokens: only the first ones print.
    std::string many = "l";
    // The list itself needs a token besides its integers, so fewer than 100 integers fit. The
    // checks leave some slack at the edge: 97 must print with something after it, and 100 must not
    // appear. Searching for ", 100" cannot match the 10 that prints earlier.
    for (int i = 0; i < 150; ++i) many += "i" + std::to_string(i) + "e";
    many += "e";
    std::string const text = message(many);
    EXPECT_TRUE(text.starts_with(prefix + "[ 0, 1, 2, ")) << text;
    EXPECT_NE(text.find(", 97, "), std::string::npos) << text;
    EXPECT_EQ(text.find(", 100"), std::string::npos) << text;

    // Direction 2 is neither incoming nor outgoing, so the mark falls back to "unknown", while the
    // empty dictionary still prints as {}.
    EXPECT_EQ(dht_pkt_alert(arena, bytes("de"), dht_pkt_alert::direction_t(2), dht_node).message(),
              "unknown [192.168.0.7:6881] {}");

    // The public fields and the raw bytes are checked apart from the message: dir holds 1 for
    // outgoing, and pkt_buf() gives back the packet as it was received, not its printed form.
    dht_pkt_alert const out(arena, bytes("de"), dht_pkt_alert::outgoing, dht_node);
    EXPECT_EQ(out.dir, 1);
    EXPECT_EQ(out.node, dht_node);
    EXPECT_EQ(std::string(out.pkt_buf().data(), out.pkt_buf().size()), "de");
}

TEST(picker_log_alert, flag_names_follow_the_bits)
{
    // Entry n names bit n, so the 17 entries cover bits 0 to 16, and the last one belongs to 1 <<
    // 16 = 0x10000. A flag added without its name, or in another place, breaks this pairing.
    EXPECT_EQ(std::size(picker_flag_names), 17u);
    EXPECT_STREQ(picker_flag_names[0], "partial_ratio");
    EXPECT_STREQ(picker_flag_names[16], "extent_affinity");
    EXPECT_EQ(picker_flags::partial_ratio, picker_flags_t(0x1));
    EXPECT_EQ(picker_flags::rarest_first, picker_flags_t(0x8));
    EXPECT_EQ(picker_flags::extent_affinity, picker_flags_t(0x10000));

    alert_string_arena arena;
    std::string const prefix = "------ peer  picker_log [ ";
    // One bit at a time, so a shifted table cannot hide: bit 3 gives 0x8 and must print
    // rarest_first alone.
    for (std::size_t bit = 0; bit < std::size(picker_flag_names); ++bit)
    {
        picker_log_alert const a(arena, torrent_alert_origin(), std::monostate(), sha1_hash(),
                                 picker_flags_t(std::uint32_t{1} << bit), std::span<piece_block const>());
        EXPECT_EQ(a.message(), prefix + picker_flag_names[bit] + " ] ");
    }
}

TEST(picker_log_alert, blocks_read_back)
{
    alert_string_arena arena;
    // The piece index -1 checks that a negative value survives being stored and read back, and the
    // order must stay as given.
    std::vector<piece_block> const picked = {{piece_index_t(7), 2}, {piece_index_t(-1), 0}, {piece_index_t(9), 15}};
    picker_log_alert const a(arena, torrent_alert_origin(), std::monostate(), sha1_hash(), picker_flags::backup1,
                             picked);
    EXPECT_EQ(a.blocks(), picked);
    EXPECT_EQ(a.picker_flags, picker_flags::backup1);
}

TEST_F(log_alerts, refused_arena_data_reads_as_empty)
{
    // Room for nothing: every copy and every formatted line is refused.
    alert_string_arena arena(1);
    // The small arena hides the fixture's one, so the alerts below get no room for their data,
    // while the torrent handle is still the fixture's.
    piece_block const picked[] = {{piece_index_t(3), 0}};

    portmap_log_alert const portmap(arena, portmap_transport::upnp, "text", make_address("10.0.0.1"));
    EXPECT_STREQ(portmap.log_message(), "");
    // msg keeps the text even though the arena refused it, but message() is built from the arena's
    // copy and so ends after the prefix.
    EXPECT_EQ(portmap.msg, "text");
    EXPECT_EQ(portmap.map_type, 1);
    EXPECT_EQ(portmap.message(), "UPnP [10.0.0.1]: ");

    EXPECT_STREQ(log_alert(arena, "text").log_message(), "");
    EXPECT_STREQ(logged<log_alert>(arena, "%d", 1)->log_message(), "");
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma in the template argument list.
    EXPECT_EQ((logged<torrent_log_alert, torrent_alert_origin>(arena, h, "%d", 1)->message()), "c0ffee: ");
    EXPECT_EQ((logged<dht_log_alert, dht_log_alert::dht_module_t>(arena, dht_log_alert::node, "%d", 1)->message()),
              "DHT node: ");

    dht_pkt_alert const packet(arena, bytes("de"), dht_pkt_alert::incoming, dht_node);
    // With no stored bytes the message looks just like that of a packet which failed to decode at
    // once.
    EXPECT_TRUE(packet.pkt_buf().empty());
    EXPECT_EQ(packet.message(), "<== [192.168.0.7:6881] ");

    // The flags are held in the alert and still print; only the block list needed the arena.
    picker_log_alert const picker(arena, h, peer_alert::peer_endpoint(peer_v4), peer_id, picker_flags::backup2, picked);
    EXPECT_TRUE(picker.blocks().empty());
    EXPECT_EQ(picker.message(), "c0ffee peer 10.0.0.1:6881 picker_log [ backup2 ] ");
}

// Enough alerts of every class to grow the queue many times over; each must read back intact.
TEST_F(log_alerts, survive_relocation_when_the_queue_grows)
{
    constexpr int rounds = 200;
    // Must equal the number of alerts the first lambda emplaces in a round. The second lambda
    // finds them by position, so a new alert needs a new index there in the same order.
    constexpr int per_round = 7;
    std::string const text(300, 't');
    std::vector<piece_block> const picked = {{piece_index_t(1), 2}, {piece_index_t(3), 4}};

    test::check_after_queue_growth(
        rounds, per_round,
        [&](aux::alert_manager& manager, int i) {
            manager.emplace_alert<portmap_log_alert>(portmap_transport::natpmp, text, make_address("::2"));
            manager.emplace_alert<log_alert>(text);
            // emplace_alert is given a va_list for these classes, so the call has to happen inside
            // with_args while the list is valid.
            with_args(
                [&](char const* format, std::va_list args) {
                    manager.emplace_alert<torrent_log_alert>(h, format, args);
                    return 0;
                },
                "torrent %d", i);
            with_args(
                [&](char const* format, std::va_list args) {
                    manager.emplace_alert<peer_log_alert>(h, peer_alert::peer_endpoint(peer_v6), peer_id,
                                                          peer_log_alert::incoming_message, peer_log_event::PIECE,
                                                          format, args);
                    return 0;
                },
                "peer %d", i);
            with_args(
                [&](char const* format, std::va_list args) {
                    manager.emplace_alert<dht_log_alert>(dht_log_alert::rpc_manager, format, args);
                    return 0;
                },
                "dht %d", i);
            // This string dies at the end of the round, long before the alerts are read, so the
            // alert must have copied it. Round 5 queues "i5e", which prints as 5.
            std::string const packet = "i" + std::to_string(i) + "e";
            manager.emplace_alert<dht_pkt_alert>(bytes(packet), dht_pkt_alert::outgoing, dht_node);
            manager.emplace_alert<picker_log_alert>(h, peer_alert::peer_endpoint(peer_v4), peer_id,
                                                    picker_flags::time_critical, picked);
        },
        [&](alert* const* round, int i) {
            std::string const n = std::to_string(i);
            // A cast to a reference throws std::bad_cast if the alert has another class, so an
            // alert in the wrong place fails the test instead of being misread.
            auto const& portmap = dynamic_cast<portmap_log_alert const&>(*round[0]);
            EXPECT_EQ(portmap.msg, text);
            EXPECT_EQ(portmap.message(), "NAT-PMP [::2]: " + text);
            EXPECT_EQ(round[1]->message(), text);
            auto const& torrent_line = dynamic_cast<torrent_log_alert const&>(*round[2]);
            EXPECT_EQ(torrent_line.message(), "c0ffee: torrent " + n);
            EXPECT_EQ(torrent_line.name, "ubuntu.iso");
            EXPECT_STREQ(torrent_line.torrent_name(), "ubuntu.iso");
            auto const& peer_line = dynamic_cast<peer_log_alert const&>(*round[3]);
            EXPECT_EQ(peer_line.message(), "c0ffee peer [2001:db8::1]:80 <== PIECE [ peer " + n + " ]");
            EXPECT_EQ(peer_line.endpoint, peer_v6);
            EXPECT_EQ(peer_line.pid, peer_id);
            EXPECT_EQ(round[4]->message(), "DHT rpc_manager: dht " + n);
            EXPECT_EQ(round[5]->message(), "==> [192.168.0.7:6881] " + n);
            // The blocks are compared both as data and as printed text; {1, 2} and {3, 4} must
            // appear as (1,2) (3,4) in every round.
            auto const& picker = dynamic_cast<picker_log_alert const&>(*round[6]);
            EXPECT_EQ(picker.blocks(), picked);
            EXPECT_EQ(picker.message(), "c0ffee peer 10.0.0.1:6881 picker_log [ time_critical ] (1,2) (3,4) ");
        });
}

} // namespace
} // namespace quillon
