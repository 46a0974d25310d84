// The blocking, performance and session error alerts: class constants, exact messages and their
// cuts, the warning and reason names, and reading back after queue growth.
#include "quillon/session_error_alerts.hpp"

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
using test::peer_v4;

// A v2-only torrent: its short hash is "5eed00".
std::shared_ptr<test::stand_in> fedora_torrent()
{
    // The digest starts with 5eed00, and those six hex digits are what the messages below show
    // before the colon or "peer". Another start for the literal would break every expected text
    // that begins with "5eed00".
    return test::named_torrent(
        info_hash_t(digest_from_hex<sha256_hash>("5eed000000000000000000000000000000000000000000000000000000000001")),
        "fedora.iso");
}

using session_error_alerts = test::alert_test<fedora_torrent>;

TEST_F(session_error_alerts, every_class_reports_its_constants)
{
    namespace c = alert_category;
    // The values after the base kind are passed on as the alert's constructor arguments, in the
    // order the class takes them. The first number is the class's type number, so a row fails if
    // an alert is renumbered.
    test::class_row const rows[] = {
        describe<performance_alert>(9, "performance", c::performance_warning, 0, base_kind::torrent, arena, h,
                                    performance_alert::upload_limit_too_low),
        describe<peer_blocked_alert>(54, "peer_blocked", c::ip_block, 0, base_kind::peer, arena, h,
                                     peer_alert::peer_endpoint(peer_v4), peer_blocked_alert::ip_filter),
        describe<session_error_alert>(90, "session_error", c::error, 0, base_kind::alert, arena, error_code(), ""),
        describe<ip_ban_alert>(107, "ip_ban", c::ip_block, 0, base_kind::alert, arena, address()),
    };
    for (auto const& row : rows) test::check_class(row);
}

TEST_F(session_error_alerts, messages)
{
    peer_alert::peer_endpoint const peer(peer_v4);
    // At 2000 characters this is far over the limit. "session error: " takes 15 characters, so the
    // cut at 399 leaves 384 of the x's.
    std::string const long_text(2000, 'x');

    // An alert without a torrent shows "------" for the hash. Numbers outside the known range,
    // such as warning 11 or reason -1, read "unknown", while bittyrant_with_no_uplimit has an
    // empty text. A session error prints its code in parentheses only if one is set. In the
    // long_error(5) case the expected text has neither the closing parenthesis nor the "x": 18
    // characters come before the e's, so the category's message must have at least 381 of them to
    // reach the cut.
    test::message_case const cases[] = {
        {std::make_shared<performance_alert>(arena, torrent_alert_origin(),
                                             performance_alert::too_many_optimistic_unchoke_slots),
         "------: performance warning: too many optimistic unchoke slots"},
        {std::make_shared<performance_alert>(arena, h, performance_alert::upload_limit_too_low),
         "5eed00: performance warning: upload limit too low (download rate will suffer)"},
        {std::make_shared<performance_alert>(arena, h, performance_alert::too_high_disk_queue_limit),
         "5eed00: performance warning: the disk queue limit is too high compared to the cache size. The disk queue "
         "eats into the cache size"},
        {std::make_shared<performance_alert>(arena, h, performance_alert::bittyrant_with_no_uplimit),
         "5eed00: performance warning: "},
        {std::make_shared<performance_alert>(arena, h, performance_alert::too_few_file_descriptors),
         "5eed00: performance warning: too few file descriptors are allowed for this process. connection limit "
         "lowered"},
        {std::make_shared<performance_alert>(arena, h, performance_alert::performance_warning_t(11)),
         "5eed00: performance warning: unknown"},
        {std::make_shared<peer_blocked_alert>(arena, h, peer, peer_blocked_alert::ssrf_mitigation),
         "5eed00 peer 10.0.0.1:6881: blocked peer [ssrf_mitigation]"},
        {std::make_shared<peer_blocked_alert>(arena, torrent_alert_origin(),
                                              peer_alert::peer_endpoint(tcp::endpoint(make_address("::1"), 1)),
                                              peer_blocked_alert::ip_filter),
         "------ peer [::1]:1: blocked peer [ip_filter]"},
        {std::make_shared<peer_blocked_alert>(arena, h, peer, peer_blocked_alert::reason_t(-1)),
         "5eed00 peer 10.0.0.1:6881: blocked peer [unknown]"},
        {std::make_shared<session_error_alert>(arena, error_code(), "bad_alloc"), "session error: bad_alloc"},
        {std::make_shared<session_error_alert>(arena, error_code(errors::invalid_port), "while listening"),
         "session error: (32 invalid port) while listening"},
        // Over-long: cut to 399 characters.
        {std::make_shared<session_error_alert>(arena, error_code(), long_text),
         ("session error: " + long_text).substr(0, 399)},
        {std::make_shared<session_error_alert>(arena, test::long_error(5), "x"),
         ("session error: (5 " + std::string(test::long_message_category::length, 'e')).substr(0, 399)},
        {std::make_shared<ip_ban_alert>(arena, make_address("::1")), "IP banned: ::1"},
        {std::make_shared<ip_ban_alert>(arena, make_address("192.168.0.1")), "IP banned: 192.168.0.1"},
    };
    test::check_messages(cases);
    // A peer prefix and a reason never need the peer alert's 600 bytes, so it has no over-long case.
}

TEST(peer_blocked_alert, reasons_by_number_and_a_zero_peer_id)
{
    alert_string_arena arena;
    // The position in this list is the expected number of the reason: "ip_filter" is 0 and
    // "ssrf_mitigation" is 7. Inserting a reason in the middle of the enum would shift the later
    // names and fail here.
    char const* const reasons[] = {"ip_filter",
                                   "port_filter",
                                   "i2p_mixed",
                                   "privileged_ports",
                                   "utp_disabled",
                                   "tcp_disabled",
                                   "invalid_local_interface",
                                   "ssrf_mitigation"};
    // The bound is the length of the list above and has to grow with it.
    for (int r = 0; r < 8; ++r)
    {
        // The monostate stands for a peer without an endpoint, which leaves nothing between "peer
        // " and the colon. No peer id is passed, so pid must stay all zeros.
        peer_blocked_alert const a(arena, torrent_alert_origin(), std::monostate(), peer_blocked_alert::reason_t(r));
        EXPECT_EQ(a.message(), std::string("------ peer : blocked peer [") + reasons[r] + "]");
        EXPECT_EQ(a.reason, r);
        EXPECT_TRUE(a.pid.is_all_zeros());
    }
}

TEST(session_error_alert, refused_text_reads_as_empty)
{
    // An arena built with 1 has no room for "lost", so the text is refused. The error code does
    // not depend on the arena and still appears in the message, followed by the blank that would
    // precede the text.
    alert_string_arena arena(1);
    session_error_alert const a(arena, error_code(errors::invalid_port), "lost");
    EXPECT_STREQ(a.error_message(), "");
    EXPECT_EQ(a.message(), "session error: (32 invalid port) ");
}

// Enough alerts of every class to grow the queue many times over; each must read back intact.
TEST_F(session_error_alerts, survive_relocation_when_the_queue_grows)
{
    constexpr int rounds = 200;
    constexpr int per_round = 4;
    // The read-back compares whole messages without a cut. With 15 characters of prefix and 150 of
    // text, 234 of the 399 remain for the code and its message.
    std::string const text(150, 's');

    // The first lambda adds the alerts of round i, and the second gets the same round back as an
    // array in the order of emplacement. The number of emplace calls must therefore equal
    // per_round.
    test::check_after_queue_growth(
        rounds, per_round,
        [&](aux::alert_manager& manager, int i) {
            // The manager supplies the arena, so the argument lists here start after it. The
            // remainder keeps the code within 0 to 10, because 11 already reads "unknown".
            manager.emplace_alert<performance_alert>(h, performance_alert::performance_warning_t(i % 11));
            manager.emplace_alert<peer_blocked_alert>(h, peer_alert::peer_endpoint(tcp::endpoint(peer_v4.address(), i)),
                                                      peer_blocked_alert::reason_t(i % 8));
            manager.emplace_alert<session_error_alert>(error_code(i, quillon_category()), text);
            // Adding one avoids the address 2001:db8::0, which is printed as "2001:db8::" and
            // would not match the text built in the read-back.
            manager.emplace_alert<ip_ban_alert>(make_address("2001:db8::" + std::to_string(i + 1)));
        },
        [&](alert* const* round, int i) {
            // Casting a reference throws if the object has another class, so a wrong order within
            // the round fails the test instead of reading the wrong alert.
            auto const& performance = dynamic_cast<performance_alert const&>(*round[0]);
            EXPECT_EQ(performance.warning_code, i % 11);
            EXPECT_EQ(performance.name, "fedora.iso");
            EXPECT_TRUE(performance.message().starts_with("5eed00: performance warning: "));
            auto const& blocked = dynamic_cast<peer_blocked_alert const&>(*round[1]);
            EXPECT_EQ(blocked.endpoint.port(), i);
            EXPECT_EQ(blocked.reason, i % 8);
            auto const& error = dynamic_cast<session_error_alert const&>(*round[2]);
            EXPECT_EQ(error.error.value(), i);
            EXPECT_EQ(error.error_message(), text);
            // In round 0 the code is zero, which means no error, so the part in parentheses is
            // missing. Round 32 gives "session error: (32 invalid port) " and then the text.
            EXPECT_EQ(error.message(),
                      i == 0 ? "session error: " + text
                             : "session error: (" + std::to_string(i) + " " + error.error.message() + ") " + text);
            auto const& ban = dynamic_cast<ip_ban_alert const&>(*round[3]);
            EXPECT_EQ(ban.message(), "IP banned: 2001:db8::" + std::to_string(i + 1));
        });
}

} // namespace
} // namespace quillon
