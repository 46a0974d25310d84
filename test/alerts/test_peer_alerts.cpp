// The peer alerts: class constants, exact messages and their cuts, names outside their tables,
// the web seed's two forms, the peer list taken over whole, and reading back after queue growth.
#include "quillon/peer_alerts.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "alerts/alert_test_support.hpp"
#include "alerts/named_torrent.hpp"
#include "quillon/aux/alert_manager.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using test::base_kind;
using test::describe;
using test::digest_from_hex;
using peer_endpoint = peer_alert::peer_endpoint;
using test::peer_endpoint_v4;
using test::peer_id;

peer_endpoint const peer_endpoint_v6(tcp::endpoint(make_address("2001:db8::1"), 443));
// Only the leading four bytes are set because messages show just the first eight hex digits of an
// I2P destination, here deadbeef.
peer_endpoint const
    i2p_peer(digest_from_hex<sha256_hash>("deadbeef00000000000000000000000000000000000000000000000000000000"));
// Start and length are equal, so the messages tell them apart only by their labels; the piece
// number 3 differs from both.
peer_request const request{piece_index_t(3), 16384, 16384};

using peer_alerts = test::alert_test<>;

TEST_F(peer_alerts, every_class_reports_its_constants)
{
    namespace c = alert_category;
    // In each row the values up to the base kind are the expected constants, and everything from
    // arena on is handed to the alert's constructor. That is why incoming_request_alert has its
    // request before the handle, unlike invalid_request_alert. url_seed_alert and peer_info_alert
    // are the two rows expected to derive from the torrent base rather than the peer base.
    test::class_row const rows[] = {
        describe<peer_ban_alert>(19, "peer_ban", c::peer, 0, base_kind::peer, arena, h, peer_endpoint_v4, peer_id),
        describe<peer_unsnubbed_alert>(20, "peer_unsnubbed", c::peer, 0, base_kind::peer, arena, h, peer_endpoint_v4,
                                       peer_id),
        describe<peer_snubbed_alert>(21, "peer_snubbed", c::peer, 0, base_kind::peer, arena, h, peer_endpoint_v4,
                                     peer_id),
        describe<peer_error_alert>(22, "peer_error", c::peer, 0, base_kind::peer, arena, h, peer_endpoint_v4, peer_id,
                                   operation_t::sock_read, error_code()),
        describe<peer_connect_alert>(23, "peer_connect", c::connect, 0, base_kind::peer, arena, h, peer_endpoint_v4,
                                     peer_id, socket_type_t::tcp, 1),
        describe<peer_disconnected_alert>(24, "peer_disconnected", c::connect, 0, base_kind::peer, arena, h,
                                          peer_endpoint_v4, peer_id, operation_t::sock_read, socket_type_t::tcp,
                                          error_code(), close_reason_t::none),
        describe<invalid_request_alert>(25, "invalid_request", c::peer, 0, base_kind::peer, arena, h, peer_endpoint_v4,
                                        peer_id, request, true, true, false),
        describe<url_seed_alert>(42, "url_seed", c::error | c::peer, 0, base_kind::torrent, arena, h,
                                 "http://seed.invalid/", "503 Service Unavailable"),
        describe<incoming_request_alert>(84, "incoming_request", c::incoming_request, 0, base_kind::peer, arena,
                                         request, h, peer_endpoint_v4, peer_id),
        describe<peer_info_alert>(100, "peer_info", c::status, 2, base_kind::torrent, arena, h,
                                  std::vector<peer_info>()),
    };
    for (auto const& row : rows) test::check_class(row);
}

TEST_F(peer_alerts, messages)
{
    // Converting the enum value attaches the category, which is where the [quillon] in the
    // expected texts comes from.
    error_code const invalid_port = errors::invalid_port;
    std::string const v4 = "c0ffee peer 10.0.0.1:6881";
    // An IPv6 address is put in brackets so that the port's colon can be told from those of the
    // address.
    std::string const v6 = "c0ffee peer [2001:db8::1]:443";
    // Only the three flags vary between the invalid request cases, so a difference in text can
    // come from nothing else. Their order is have, interested, withheld, as in the constructor.
    auto const invalid = [&](bool have, bool interested, bool withheld) {
        return std::make_shared<invalid_request_alert>(arena, h, peer_endpoint_v4, peer_id, request, have, interested,
                                                       withheld);
    };
    // The request part is common to all four invalid request cases; the reason is appended after
    // it, and nothing follows when no reason applies.
    std::string const invalid_prefix = v4 + " peer sent an invalid piece request (piece: 3 start: 16384 len: 16384)";

    // Each case pairs an alert with its whole expected text, built from the alerts' own
    // constructors. Where a message has a length limit, the expectation is made by cutting the
    // full text with substr, so the cut must fall at exactly that character and leave no mark. The
    // web seed message is given with the long error uncut, which shows that the limits of the peer
    // errors do not apply to it.
    test::message_case const cases[] = {
        {std::make_shared<peer_ban_alert>(arena, h, peer_endpoint_v4, peer_id), v4 + " banned peer"},
        {std::make_shared<peer_ban_alert>(arena, h, i2p_peer, sha1_hash()), "c0ffee peer deadbeef banned peer"},
        {std::make_shared<peer_unsnubbed_alert>(arena, h, peer_endpoint_v6, peer_id), v6 + " peer unsnubbed"},
        {std::make_shared<peer_snubbed_alert>(arena, h, peer_endpoint_v6, peer_id), v6 + " peer snubbed"},
        {std::make_shared<peer_error_alert>(arena, h, peer_endpoint_v4, peer_id, operation_t::sock_read, invalid_port),
         v4 + " peer error [sock_read] [quillon]: invalid port"},
        // Over-long: cut to 199 characters.
        {std::make_shared<peer_error_alert>(arena, h, peer_endpoint_v4, peer_id, operation_t::bittorrent,
                                            test::long_error()),
         (v4 + " peer error [bittorrent] [long]: " + long_text).substr(0, 199)},
        {std::make_shared<peer_connect_alert>(arena, h, peer_endpoint_v4, peer_id, socket_type_t::utp, 1),
         v4 + " outgoing connection to peer (uTP)"},
        {std::make_shared<peer_connect_alert>(arena, h, peer_endpoint_v6, peer_id, socket_type_t::tcp_ssl, 0),
         v6 + " incoming connection to peer (SSL/TCP)"},
        {std::make_shared<peer_disconnected_alert>(arena, h, peer_endpoint_v4, peer_id, operation_t::sock_read,
                                                   socket_type_t::tcp, invalid_port, close_reason_t::none),
         v4 + " disconnecting (TCP) [sock_read] [quillon]: invalid port (reason: 0)"},
        {std::make_shared<peer_disconnected_alert>(arena, h, peer_endpoint_v6, peer_id, operation_t::connect,
                                                   socket_type_t::i2p, invalid_port,
                                                   close_reason_t::invalid_bitfield_message),
         v6 + " disconnecting (I2P) [connect] [quillon]: invalid port (reason: 266)"},
        // Over-long: cut to 599 characters.
        {std::make_shared<peer_disconnected_alert>(arena, h, peer_endpoint_v4, peer_id, operation_t::sock_write,
                                                   socket_type_t::utp_ssl, test::long_error(), close_reason_t::timeout),
         (v4 + " disconnecting (SSL/uTP) [sock_write] [long]: " + long_text).substr(0, 599)},
        // Only the first reason that applies is named.
        {invalid(false, false, true), invalid_prefix + ": super seeding withheld piece"},
        {invalid(false, false, false), invalid_prefix + ": we don't have piece"},
        {invalid(true, false, false), invalid_prefix + ": peer is not interested"},
        {invalid(true, true, false), invalid_prefix},
        {std::make_shared<url_seed_alert>(arena, h, "http://user:pw@seed.invalid/f", "503 Service Unavailable"),
         "c0ffee url seed (http://user:pw@seed.invalid/f) failed: 503 Service Unavailable"},
        {std::make_shared<url_seed_alert>(arena, h, "http://seed.invalid/f", invalid_port),
         "c0ffee url seed (http://seed.invalid/f) failed: invalid port"},
        {std::make_shared<url_seed_alert>(arena, h, "http://seed.invalid/f", test::long_error()),
         "c0ffee url seed (http://seed.invalid/f) failed: " + long_text},
        {std::make_shared<incoming_request_alert>(arena, request, h, peer_endpoint_v4, peer_id),
         v4 + ": incoming request [ piece: 3 start: 16384 length: 16384 ]"},
        {std::make_shared<peer_info_alert>(arena, h, std::vector<peer_info>()), "c0ffee peer_info"},
    };
    test::check_messages(cases);
}

TEST_F(peer_alerts, names_outside_their_tables)
{
    // Casting is the only way to get values that no enumerator has. 200 must print as unknown
    // instead of reading past the socket type names.
    auto const bad_type = static_cast<socket_type_t>(200);
    // 60 lies beyond 46, the last operation with a name, and so must give the fallback text.
    auto const bad_op = static_cast<operation_t>(60);
    error_code const invalid_port = errors::invalid_port;
    // An alert with a default origin prints six dashes where the torrent's hash would be, so no
    // torrent is needed for this check.
    EXPECT_EQ(peer_connect_alert(arena, torrent_alert_origin(), peer_endpoint_v4, peer_id, bad_type, 1).message(),
              "------ peer 10.0.0.1:6881 outgoing connection to peer (unknown)");
    // Both bad values go into one message here, which shows that each lookup falls back by itself
    // and the rest of the text stays intact.
    EXPECT_EQ(
        peer_disconnected_alert(arena, torrent_alert_origin(), peer_endpoint_v4, peer_id, bad_op, bad_type,
                                invalid_port, close_reason_t::none)
            .message(),
        "------ peer 10.0.0.1:6881 disconnecting (unknown) [unknown operation] [quillon]: invalid port (reason: 0)");
    EXPECT_EQ(
        peer_error_alert(arena, torrent_alert_origin(), peer_endpoint_v4, peer_id, bad_op, invalid_port).message(),
        "------ peer 10.0.0.1:6881 peer error [unknown operation] [quillon]: invalid port");
}

TEST_F(peer_alerts, fields)
{
    error_code const invalid_port = errors::invalid_port;

    // ssl_handshake is used because its number, 17, is not shared with a neighbouring default such
    // as 0.
    peer_error_alert const failed(arena, h, peer_endpoint_v6, peer_id, operation_t::ssl_handshake, invalid_port);
    EXPECT_EQ(failed.op, operation_t::ssl_handshake);
    // operation repeats op as a plain integer, so both must be set from the same argument.
    EXPECT_EQ(failed.operation, 17);
    EXPECT_EQ(failed.error, invalid_port);
    // msg holds the bare error text, without the category that message() puts before it.
    EXPECT_EQ(failed.msg, "invalid port");
    EXPECT_EQ(failed.pid, peer_id);
    // The constructor takes a variant of peer kinds, while the endpoint field is a plain TCP
    // endpoint, so the address has to be taken out of the variant.
    EXPECT_EQ(failed.endpoint, std::get<tcp::endpoint>(peer_endpoint_v6));

    // Socket type, operation and reason are all different from zero, so a field left at its
    // default would show.
    peer_disconnected_alert const closed(arena, h, peer_endpoint_v4, peer_id, operation_t::sock_read,
                                         socket_type_t::rtc, invalid_port, close_reason_t::peer_churn);
    EXPECT_EQ(closed.socket_type, socket_type_t::rtc);
    EXPECT_EQ(closed.op, operation_t::sock_read);
    EXPECT_EQ(closed.operation, 11);
    EXPECT_EQ(closed.reason, close_reason_t::peer_churn);
    EXPECT_EQ(closed.msg, "invalid port");

    peer_connect_alert const connected(arena, h, i2p_peer, peer_id, socket_type_t::i2p, 1);
    EXPECT_EQ(connected.direction, 1);
    EXPECT_EQ(connected.socket_type, socket_type_t::i2p);
    // An I2P peer has no TCP address, so endpoint stays default constructed. Code that reads this
    // field must not take it for a real address without looking at the kind of peer.
    EXPECT_EQ(connected.endpoint, tcp::endpoint());

    // The middle flag differs from both others, so swapping it with either one would make the
    // checks below fail.
    invalid_request_alert const invalid(arena, h, peer_endpoint_v4, peer_id, request, true, false, true);
    EXPECT_EQ(invalid.request, request);
    EXPECT_TRUE(invalid.we_have_piece);
    EXPECT_FALSE(invalid.peer_is_interested);
    EXPECT_TRUE(invalid.withheld_by_super_seeding);

    // The request precedes the handle in this constructor only; the other peer alerts begin with
    // the handle.
    incoming_request_alert const incoming(arena, request, h, peer_endpoint_v4, peer_id);
    EXPECT_EQ(incoming.request, request);
    EXPECT_EQ(incoming.pid, peer_id);
}

// The alert has one constructor for a text sent by the server and one for an error code. These
// checks settle which fields each form fills and which it leaves empty, since message() has to
// pick its text from the right one.
TEST(url_seed_alert, server_text_or_error_code)
{
    alert_string_arena arena;
    url_seed_alert const answered(arena, torrent_alert_origin(), "http://seed.invalid/a", "404 Not Found");
    // With a server text there is no error code, so error tests false; callers must look at the
    // text to learn what went wrong.
    EXPECT_FALSE(answered.error);
    // Categories are compared by address, because each category is a single object. A default
    // constructed error code belongs to the system category.
    EXPECT_EQ(&answered.error.category(), &boost::system::system_category());
    EXPECT_STREQ(answered.server_url(), "http://seed.invalid/a");
    // The accessors return C strings, while url and msg below hold the same texts as fields; both
    // ways of reading must agree.
    EXPECT_STREQ(answered.error_message(), "404 Not Found");
    EXPECT_EQ(answered.url, "http://seed.invalid/a");
    EXPECT_EQ(answered.msg, "404 Not Found");

    url_seed_alert const unusable(arena, torrent_alert_origin(), "http://seed.invalid/b", errors::invalid_port);
    EXPECT_EQ(unusable.error, error_code(errors::invalid_port));
    EXPECT_STREQ(unusable.server_url(), "http://seed.invalid/b");
    // Nothing came from the server, so error_message() is an empty string and not null, which
    // EXPECT_STREQ tells apart. The text of the code is found in msg instead.
    EXPECT_STREQ(unusable.error_message(), "");
    EXPECT_EQ(unusable.msg, "invalid port");

    // Texts the arena refused still make up the message.
    alert_string_arena tiny(4);
    // Four bytes are too few for either text, so both reservations fail while the constructor
    // still completes.
    url_seed_alert const refused(tiny, torrent_alert_origin(), "http://seed.invalid/c", "500 Internal Server Error");
    // The accessors read from the arena and therefore give empty strings after a refusal.
    // message() must not be built from them alone, or the URL and the reason would be lost.
    EXPECT_STREQ(refused.server_url(), "");
    EXPECT_STREQ(refused.error_message(), "");
    EXPECT_EQ(refused.message(), "------ url seed (http://seed.invalid/c) failed: 500 Internal Server Error");
}

TEST(peer_info_alert, takes_the_records_over_without_copying)
{
    alert_string_arena arena;
    std::vector<peer_info> peers(2);
    // A hundred characters are too long for a string's inline buffer, so the text sits on the heap
    // and its address reveals a copy.
    peers[0].client = std::string(100, 'c');
    peers[1].total_download = 42;
    // Both addresses are noted before the move, since the source vector no longer leads to them
    // afterwards.
    auto const* const records = peers.data();
    char const* const client = peers[0].client.data();

    peer_info_alert const a(arena, torrent_alert_origin(), std::move(peers));
    // std::move is only a cast; the vector is empty here because the constructor really moved from
    // it.
    EXPECT_TRUE(peers.empty());
    ASSERT_EQ(a.peer_info.size(), 2u);
    // The same record address means the whole buffer changed hands, and so the strings inside the
    // records were not touched either.
    EXPECT_EQ(a.peer_info.data(), records);
    EXPECT_EQ(a.peer_info[0].client.data(), client);
    EXPECT_EQ(a.peer_info[1].total_download, 42);
}

// Enough alerts of every class to grow the queue many times over; each must read back intact, and
// the peer list keeps its records where they were.
TEST_F(peer_alerts, survive_relocation_when_the_queue_grows)
{
    constexpr int rounds = 200;
    constexpr int per_round = 10;
    // One address is kept for each round, in emplacement order, so lists[i] belongs to round i.
    // These are for comparison only; the records are owned by the alerts.
    std::vector<peer_info const*> lists;

    // The first callback posts one round of alerts for a given i, and the second receives that
    // round's alerts after the queue has grown. per_round must equal the number of emplace_alert
    // calls in the first callback, and the indices in the second follow the order of those calls.
    test::check_after_queue_growth(
        rounds, per_round,
        [&](aux::alert_manager& manager, int i) {
            // The round number serves as the port, so an alert that ended up in the wrong round
            // shows in its message. The cast loses nothing, as 200 rounds fit easily in 16 bits.
            peer_endpoint const peer(tcp::endpoint(make_address("10.0.0.1"), static_cast<std::uint16_t>(i)));
            manager.emplace_alert<peer_ban_alert>(h, peer, peer_id);
            manager.emplace_alert<peer_unsnubbed_alert>(h, peer_endpoint_v6, peer_id);
            manager.emplace_alert<peer_snubbed_alert>(h, i2p_peer, peer_id);
            // The error code carries i as its value while its text is long in every round, so both
            // parts can be checked separately.
            manager.emplace_alert<peer_error_alert>(h, peer, peer_id, operation_t::sock_read, test::long_error(i));
            // The direction alternates between 0 and 1 from round to round, so a constant value
            // would fail in half of them.
            manager.emplace_alert<peer_connect_alert>(h, peer, peer_id, socket_type_t::utp, i % 2);
            manager.emplace_alert<peer_disconnected_alert>(h, peer, peer_id, operation_t::connect, socket_type_t::tcp,
                                                           test::long_error(i), close_reason_t::timeout);
            manager.emplace_alert<invalid_request_alert>(h, peer, peer_id, peer_request{piece_index_t(i), 0, 1}, true,
                                                         true, false);
            // The URL has the round number followed by 50 characters of filler, too long for an
            // inline string buffer, so the alert's strings own heap memory while they are
            // relocated.
            manager.emplace_alert<url_seed_alert>(h, "http://seed.invalid/" + std::to_string(i) + std::string(50, 's'),
                                                  std::string(100, 'm'));
            manager.emplace_alert<incoming_request_alert>(peer_request{piece_index_t(i), 16384, 16384}, h, peer,
                                                          peer_id);
            // peers.data() must be read before the vector is moved into the alert; afterwards it
            // would no longer give the address of the records. The client name is set on the
            // second record so that more than the first one is verified.
            std::vector<peer_info> peers(2);
            peers[1].client = "client " + std::to_string(i) + std::string(40, 'c');
            lists.push_back(peers.data());
            manager.emplace_alert<peer_info_alert>(h, std::move(peers));
        },
        [&](alert* const* round, int i) {
            // This rebuilds the peer prefix from i, matching the port chosen when the alerts were
            // posted.
            std::string const v4 = "c0ffee peer 10.0.0.1:" + std::to_string(i);
            EXPECT_EQ(round[0]->message(), v4 + " banned peer");
            EXPECT_EQ(round[2]->message(), "c0ffee peer deadbeef peer snubbed");
            // A cast to a reference throws std::bad_cast if the alert is of another class, so a
            // wrong index or order cannot go unnoticed.
            auto const& failed = dynamic_cast<peer_error_alert const&>(*round[3]);
            EXPECT_EQ(failed.msg, long_text);
            EXPECT_EQ(failed.error.value(), i);
            EXPECT_EQ(dynamic_cast<peer_connect_alert const&>(*round[4]).direction, i % 2);
            EXPECT_EQ(dynamic_cast<peer_disconnected_alert const&>(*round[5]).msg, long_text);
            EXPECT_EQ(static_cast<int>(dynamic_cast<invalid_request_alert const&>(*round[6]).request.piece), i);
            auto const& seed = dynamic_cast<url_seed_alert const&>(*round[7]);
            // server_url() is read after the queue has grown, so the stored text must still be
            // found from the alert's new place.
            EXPECT_EQ(seed.server_url(), "http://seed.invalid/" + std::to_string(i) + std::string(50, 's'));
            EXPECT_EQ(seed.error_message(), std::string(100, 'm'));
            EXPECT_EQ(round[8]->message(),
                      v4 + ": incoming request [ piece: " + std::to_string(i) + " start: 16384 length: 16384 ]");
            auto const& info = dynamic_cast<peer_info_alert const&>(*round[9]);
            // Relocation moves the alert object but must hand over its vector's buffer. The
            // address recorded before posting is still valid for that reason; a copy would change
            // it.
            EXPECT_EQ(info.peer_info.data(), lists[std::size_t(i)]);
            // The size is asserted before the second record is read. On failure this leaves only
            // the current callback, so the remaining rounds are still checked.
            ASSERT_EQ(info.peer_info.size(), 2u);
            EXPECT_EQ(info.peer_info[1].client, "client " + std::to_string(i) + std::string(40, 'c'));
            EXPECT_EQ(info.name, "stand-in");
            test::expect_messages(round, per_round);
        });
}

} // namespace
} // namespace quillon
