// The tracker alerts: class constants, exact messages and their cuts, the HTTP status, the DHT
// reply's fixed tracker part, the tracker list taken over whole, and reading back after queue growth.
#include "quillon/tracker_alerts.hpp"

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

tcp::endpoint const local_v4(make_address("10.0.0.1"), 6881);
tcp::endpoint const local_v6(make_address("2001:db8::1"), 443);
// Credentials stay in the texts verbatim: the host reads them as configured.
std::string const url = "http://user:secret@tracker.invalid/announce";
std::string const prefix_v1 = "c0ffee (" + url + ")[10.0.0.1:6881-v1]";
std::string const prefix_v2 = "c0ffee (" + url + ")[[2001:db8::1]:443-v2]";

error_code http_error(int status) { return error_code(status, http_category()); }

using tracker_alerts = test::alert_test<>;

TEST_F(tracker_alerts, every_class_reports_its_constants)
{
    auto const v1 = protocol_version::V1;
    namespace c = alert_category;
    test::class_row const rows[] = {
        describe<tracker_error_alert>(11, "tracker_error", c::error | c::tracker, 1, base_kind::tracker, arena, h,
                                      local_v4, 1, v1, url, operation_t::connect, error_code(), ""),
        describe<tracker_warning_alert>(12, "tracker_warning", c::error | c::tracker, 0, base_kind::tracker, arena, h,
                                        local_v4, url, v1, "w"),
        describe<scrape_reply_alert>(13, "scrape_reply", c::tracker, 2, base_kind::tracker, arena, h, local_v4, 1, 2,
                                     url, v1),
        describe<scrape_failed_alert>(14, "scrape_failed", c::error | c::tracker, 2, base_kind::tracker, arena, h,
                                      local_v4, v1, url, error_code()),
        describe<tracker_reply_alert>(15, "tracker_reply", c::tracker, 0, base_kind::tracker, arena, h, local_v4, 3, v1,
                                      url),
        describe<dht_reply_alert>(16, "dht_reply", c::tracker | c::dht, 0, base_kind::tracker, arena, h, 4),
        describe<tracker_announce_alert>(17, "tracker_announce", c::tracker, 0, base_kind::tracker, arena, h, local_v4,
                                         url, v1, event_t::started),
        describe<trackerid_alert>(61, "trackerid", c::status, 0, base_kind::tracker, arena, h, local_v4, v1, url, "id"),
        describe<tracker_list_alert>(104, "tracker_list", c::status, 2, base_kind::torrent, arena, h,
                                     std::vector<announce_entry>()),
    };
    for (auto const& row : rows) test::check_class(row);
}

TEST_F(tracker_alerts, messages)
{
    auto const v1 = protocol_version::V1;
    auto const v2 = protocol_version::V2;
    std::string const long_url = "http://tracker.invalid/" + std::string(500, 'u');

    test::message_case const cases[] = {
        {std::make_shared<tracker_error_alert>(arena, h, local_v4, 3, v1, url, operation_t::connect, http_error(404),
                                               "not here"),
         prefix_v1 + " 404 Not Found \"not here\" (3)"},
        // An empty failure text still gets its quotes.
        {std::make_shared<tracker_error_alert>(arena, h, local_v6, 0, v2, url, operation_t::connect,
                                               errors::invalid_port, ""),
         prefix_v2 + " invalid port \"\" (0)"},
        // Over-long: cut to 399 characters.
        {std::make_shared<tracker_error_alert>(arena, h, local_v4, 1, v1, url, operation_t::connect, test::long_error(),
                                               "x"),
         (prefix_v1 + " " + long_text).substr(0, 399)},
        {std::make_shared<tracker_warning_alert>(arena, h, local_v4, url, v1, "slow down"),
         prefix_v1 + " warning: slow down"},
        {std::make_shared<tracker_warning_alert>(arena, h, local_v4, url, v1, long_text),
         prefix_v1 + " warning: " + long_text},
        {std::make_shared<scrape_reply_alert>(arena, h, local_v6, 5, 7, url, v2), prefix_v2 + " scrape reply: 5 7"},
        {std::make_shared<scrape_reply_alert>(arena, h, local_v4, 5, 7, long_url, v1),
         ("c0ffee (" + long_url).substr(0, 399)},
        {std::make_shared<scrape_failed_alert>(arena, h, local_v4, v1, url, errors::invalid_port),
         prefix_v1 + " scrape failed: invalid port"},
        {std::make_shared<scrape_failed_alert>(arena, h, local_v4, v1, url, test::long_error()),
         prefix_v1 + " scrape failed: " + long_text},
        {std::make_shared<tracker_reply_alert>(arena, h, local_v4, 12, v1, url), prefix_v1 + " received peers: 12"},
        {std::make_shared<tracker_reply_alert>(arena, h, local_v4, 12, v1, long_url),
         ("c0ffee (" + long_url).substr(0, 399)},
        {std::make_shared<dht_reply_alert>(arena, h, 4), "c0ffee ()[0.0.0.0:0-v1] received DHT peers: 4"},
        {std::make_shared<tracker_announce_alert>(arena, h, local_v6, url, v2, event_t::stopped),
         prefix_v2 + " sending announce (stopped)"},
        {std::make_shared<tracker_announce_alert>(arena, h, local_v4, url, v1, event_t::none),
         prefix_v1 + " sending announce (none)"},
        {std::make_shared<tracker_announce_alert>(arena, h, local_v4, url, v1, event_t::paused),
         prefix_v1 + " sending announce (paused)"},
        // Past the table: no read beyond it.
        {std::make_shared<tracker_announce_alert>(arena, h, local_v4, url, v1, event_t(9)),
         prefix_v1 + " sending announce (unknown)"},
        {std::make_shared<trackerid_alert>(arena, h, local_v4, v1, url, "abc123"), "trackerid received: abc123"},
        {std::make_shared<trackerid_alert>(arena, h, local_v4, v1, url, ""), "trackerid received: "},
        {std::make_shared<tracker_list_alert>(arena, h, std::vector<announce_entry>()), "c0ffee tracker_list"},
    };
    test::check_messages(cases);
}

TEST(tracker_error_alert, status_code_is_the_http_status_of_an_http_failure)
{
    alert_string_arena arena;
    struct
    {
        error_code error;
        int status;
    } const cases[] = {
        {http_error(404), 404},
        {http_error(503), 503},
        {error_code(), -1},
        // Not a failure, though of the HTTP category.
        {http_error(0), -1},
        {error_code(errors::invalid_port), -1},
        {error_code(404, boost::system::system_category()), -1},
    };
    for (auto const& c : cases)
    {
        tracker_error_alert const a(arena, torrent_alert_origin(), local_v4, 1, protocol_version::V1, url,
                                    operation_t::connect, c.error, "");
        EXPECT_EQ(a.status_code, c.status) << c.error.message();
    }
}

TEST_F(tracker_alerts, fields)
{
    tracker_error_alert const failed(arena, h, local_v6, 4, protocol_version::V2, url, operation_t::hostname_lookup,
                                     http_error(404), "gone");
    EXPECT_STREQ(failed.failure_reason(), "gone");
    EXPECT_STREQ(failed.error_message(), "gone");
    EXPECT_EQ(failed.msg, "gone");
    EXPECT_EQ(failed.times_in_row, 4);
    EXPECT_EQ(failed.op, operation_t::hostname_lookup);
    EXPECT_EQ(failed.local_endpoint, local_v6);
    EXPECT_EQ(failed.version, protocol_version::V2);
    EXPECT_STREQ(failed.tracker_url(), url.c_str());
    EXPECT_EQ(failed.url, url);
    EXPECT_EQ(failed.name, "stand-in");

    tracker_warning_alert const warned(arena, h, local_v4, url, protocol_version::V1, "careful");
    EXPECT_STREQ(warned.warning_message(), "careful");
    EXPECT_EQ(warned.msg, "careful");

    scrape_failed_alert const scrape(arena, h, local_v4, protocol_version::V1, url, errors::invalid_port);
    EXPECT_STREQ(scrape.error_message(), "");
    EXPECT_EQ(scrape.msg, "invalid port");
    EXPECT_EQ(scrape.error, error_code(errors::invalid_port));

    dht_reply_alert const dht(arena, h, 9);
    EXPECT_EQ(dht.num_peers, 9);
    EXPECT_EQ(dht.local_endpoint, tcp::endpoint(address_v4::any(), 0));
    EXPECT_STREQ(dht.tracker_url(), "");
    EXPECT_EQ(dht.version, protocol_version::V1);

    trackerid_alert const id(arena, h, local_v4, protocol_version::V1, url, "xyz");
    EXPECT_STREQ(id.tracker_id(), "xyz");
    EXPECT_EQ(id.trackerid, "xyz");

    tracker_announce_alert const announce(arena, h, local_v4, url, protocol_version::V1, event_t::completed);
    EXPECT_EQ(announce.event, event_t::completed);
}

TEST_F(tracker_alerts, refused_texts_read_empty_and_live_on_in_the_copies)
{
    alert_string_arena arena(4);
    tracker_error_alert const failed(arena, torrent_alert_origin(), local_v4, 2, protocol_version::V1, url,
                                     operation_t::connect, errors::invalid_port, "refused");
    EXPECT_STREQ(failed.failure_reason(), "");
    EXPECT_EQ(failed.msg, "refused");
    EXPECT_EQ(failed.url, url);
    EXPECT_EQ(failed.message(), "------ ()[10.0.0.1:6881-v1] invalid port \"refused\" (2)");

    tracker_warning_alert const warned(arena, torrent_alert_origin(), local_v4, url, protocol_version::V1, "careful");
    EXPECT_STREQ(warned.warning_message(), "");
    EXPECT_EQ(warned.message(), "------ ()[10.0.0.1:6881-v1] warning: careful");

    trackerid_alert const id(arena, torrent_alert_origin(), local_v4, protocol_version::V1, url, "xyz");
    EXPECT_STREQ(id.tracker_id(), "");
    EXPECT_EQ(id.message(), "trackerid received: xyz");
}

TEST(tracker_list_alert, takes_the_records_over_without_copying)
{
    alert_string_arena arena;
    std::vector<announce_entry> list{announce_entry("udp://a.invalid:1"), announce_entry("udp://b.invalid:2")};
    list[1].trackerid = "id";
    auto const* const records = list.data();
    char const* const first_url = list[0].url.data();

    tracker_list_alert const a(arena, torrent_alert_origin(), std::move(list));
    EXPECT_TRUE(list.empty());
    ASSERT_EQ(a.trackers.size(), 2u);
    EXPECT_EQ(a.trackers.data(), records);
    EXPECT_EQ(a.trackers[0].url.data(), first_url);
    EXPECT_EQ(a.trackers[1].trackerid, "id");
}

TEST_F(tracker_alerts, failures_and_scrapes_outlast_a_full_queue)
{
    aux::alert_manager manager(2, alert_category::all);
    auto const v1 = protocol_version::V1;
    auto const reply = [&] {
        manager.emplace_alert<tracker_reply_alert>(torrent_alert_origin(), local_v4, 1, v1, url);
    };
    auto const failure = [&] {
        manager.emplace_alert<tracker_error_alert>(torrent_alert_origin(), local_v4, 1, v1, url, operation_t::connect,
                                                   errors::invalid_port, "");
    };
    // Replies fit up to the limit, failures up to twice it, scrapes and lists up to three times.
    for (int i = 0; i < 3; ++i) reply();
    for (int i = 0; i < 3; ++i) failure();
    manager.emplace_alert<scrape_reply_alert>(torrent_alert_origin(), local_v4, 1, 2, url, v1);
    manager.emplace_alert<scrape_failed_alert>(torrent_alert_origin(), local_v4, v1, url, errors::invalid_port);
    manager.emplace_alert<tracker_list_alert>(torrent_alert_origin(), std::vector<announce_entry>());
    std::vector<alert*> batch;
    manager.get_all(batch);
    int const types[] = {15, 15, 11, 11, 13, 14, 95};
    ASSERT_EQ(batch.size(), std::size(types));
    for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(batch[i]->type(), types[i]) << i;
    EXPECT_EQ(batch.back()->message(), "dropped alerts: tracker_error tracker_reply tracker_list ");
}

// Enough alerts of every class to grow the queue many times over; each must read back intact, and
// the tracker list keeps its records where they were.
TEST_F(tracker_alerts, survive_relocation_when_the_queue_grows)
{
    constexpr int rounds = 200;
    constexpr int per_round = 9;
    auto const v1 = protocol_version::V1;
    std::vector<announce_entry const*> lists;

    test::check_after_queue_growth(
        rounds, per_round,
        [&](aux::alert_manager& manager, int i) {
            std::string const round_url = url + "/" + std::to_string(i) + std::string(40, 'u');
            manager.emplace_alert<tracker_error_alert>(h, local_v4, i, v1, round_url, operation_t::connect,
                                                       http_error(404), std::string(100, 'f'));
            manager.emplace_alert<tracker_warning_alert>(h, local_v4, round_url, v1, std::string(100, 'w'));
            manager.emplace_alert<scrape_reply_alert>(h, local_v4, i, i + 1, round_url, v1);
            manager.emplace_alert<scrape_failed_alert>(h, local_v4, v1, round_url, test::long_error(i));
            manager.emplace_alert<tracker_reply_alert>(h, local_v4, i, v1, round_url);
            manager.emplace_alert<dht_reply_alert>(h, i);
            manager.emplace_alert<tracker_announce_alert>(h, local_v4, round_url, v1, event_t::started);
            manager.emplace_alert<trackerid_alert>(h, local_v4, v1, round_url, std::to_string(i));
            std::vector<announce_entry> list(3, announce_entry(round_url));
            lists.push_back(list.data());
            manager.emplace_alert<tracker_list_alert>(h, std::move(list));
        },
        [&](alert* const* round, int i) {
            std::string const round_url = url + "/" + std::to_string(i) + std::string(40, 'u');
            auto const& failed = dynamic_cast<tracker_error_alert const&>(*round[0]);
            EXPECT_EQ(failed.times_in_row, i);
            EXPECT_EQ(failed.status_code, 404);
            EXPECT_EQ(failed.failure_reason(), std::string(100, 'f'));
            EXPECT_EQ(failed.tracker_url(), round_url);
            EXPECT_EQ(failed.url, round_url);
            EXPECT_EQ(dynamic_cast<tracker_warning_alert const&>(*round[1]).msg, std::string(100, 'w'));
            EXPECT_EQ(dynamic_cast<scrape_reply_alert const&>(*round[2]).complete, i + 1);
            EXPECT_EQ(dynamic_cast<scrape_failed_alert const&>(*round[3]).error.value(), i);
            EXPECT_EQ(dynamic_cast<tracker_reply_alert const&>(*round[4]).num_peers, i);
            EXPECT_EQ(round[5]->message(), "c0ffee ()[0.0.0.0:0-v1] received DHT peers: " + std::to_string(i));
            EXPECT_EQ(round[7]->message(), "trackerid received: " + std::to_string(i));
            auto const& list = dynamic_cast<tracker_list_alert const&>(*round[8]);
            EXPECT_EQ(list.trackers.data(), lists[std::size_t(i)]);
            ASSERT_EQ(list.trackers.size(), 3u);
            EXPECT_EQ(list.trackers[2].url, round_url);
            EXPECT_EQ(list.name, "stand-in");
            test::expect_messages(round, per_round);
        });
}

} // namespace
} // namespace quillon
