// The statistics alerts: class constants, exact messages and their cuts, the channel mapping of
// stats_alert, the metric names of the header, and reading back after queue growth.
#include "quillon/stats_alerts.hpp"

#include "alerts/alert_test_support.hpp"
#include "alerts/named_torrent.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/session_stats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using test::base_kind;
using test::describe;
using test::digest_from_hex;

// A v1-only torrent: its short hash is "abcdef".
std::shared_ptr<test::stand_in> debian_torrent()
{
    // The 40 hex digits make a 20-byte v1 hash, and the first six are the prefix of the messages
    // below.
    return test::named_torrent(info_hash_t(digest_from_hex("abcdef0000000000000000000000000000000011")), "debian.iso");
}

// Counts matches that do not overlap, since the search resumes behind the last one. In "a, b, c"
// the part ", " is found at 1 and, searching from 3, at 4, which gives 2. The part must not be
// empty, or the position would never advance.
std::size_t count(std::string const& text, std::string const& part)
{
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

TEST(stats_alerts, every_class_reports_its_constants)
{
    alert_string_arena arena;
    auto const t = debian_torrent();
    aux::counters const values;
    // Only stats_alert has a category here; the other three must report an empty one. The values
    // after the base kind are constructor arguments.
    test::class_row const rows[] = {
        describe<stats_alert>(57, "stats", alert_category::stats, 0, base_kind::torrent, arena, t->alert_origin(), 0,
                              std::array<int, 6>{}),
        describe<session_stats_alert>(70, "session_stats", alert_category_t(), 2, base_kind::alert, arena, values),
        describe<dht_stats_alert>(83, "dht_stats", alert_category_t(), 0, base_kind::alert, arena,
                                  std::vector<dht_bucket_status>(), std::vector<dht_lookup>(), sha1_hash(),
                                  udp::endpoint()),
        describe<session_stats_header_alert>(92, "session_stats_header", alert_category_t(), 0, base_kind::alert,
                                             arena),
    };
    for (auto const& row : rows) test::check_class(row);
}

TEST(stats_alert, copies_the_six_channels_and_leaves_dht_and_tracker_at_zero)
{
    alert_string_arena arena;
    auto const t = debian_torrent();
    // Each channel gets its own value, so a swapped pair would show up in the checks below.
    stats_alert const a(arena, t->alert_origin(), 1000, {10, 20, 30, 40, 50, 60});
    EXPECT_EQ(a.transferred[stats_alert::upload_payload], 10);
    EXPECT_EQ(a.transferred[stats_alert::upload_protocol], 20);
    EXPECT_EQ(a.transferred[stats_alert::download_payload], 30);
    EXPECT_EQ(a.transferred[stats_alert::download_protocol], 40);
    EXPECT_EQ(a.transferred[stats_alert::upload_ip_protocol], 50);
    EXPECT_EQ(a.transferred[stats_alert::download_ip_protocol], 60);
    // The alert has ten slots but takes six values. The sixth goes to slot 7, not 5, which leaves
    // 5, 6, 8 and 9 without a source.
    for (int const zero : {5, 6, 8, 9}) EXPECT_EQ(a.transferred[std::size_t(zero)], 0) << zero;
    EXPECT_EQ(a.interval, 1000);
    EXPECT_EQ(a.message(), "abcdef: [1000] 10 20 30 40 50 0 0 60 0 0");
}

TEST(stats_alerts, messages)
{
    alert_string_arena arena;
    auto const t = debian_torrent();
    // The largest int has ten digits, which makes this the longest message possible with
    // non-negative values.
    int const big = 2147483647;
    std::string const big_text = std::to_string(big);
    std::string all_big = "abcdef: [" + big_text + "]";
    // The loop repeats the slot mapping: slots 5, 6, 8 and 9 print "0" and the other six print the
    // big number. The result has 94 characters: 20 for the prefix with the interval, 6 times 11
    // and 4 times 2.
    for (int i = 0; i < 10; ++i) all_big += " " + std::string(i == 5 || i == 6 || i == 8 || i == 9 ? "0" : big_text);

    dht_lookup lookup;
    lookup.type = "get_peers";
    std::vector<dht_lookup> lookups = {lookup, lookup};
    // The message shows only how many buckets and lookups there are, so their contents do not
    // matter in this test.
    std::vector<dht_bucket_status> buckets = {{8, 2, 0}, {8, 0, 0}, {3, 0, 0}};

    test::message_case const cases[] = {
        {std::make_shared<stats_alert>(arena, torrent_alert_origin(), 500, std::array<int, 6>{1, 2, 3, 4, 5, 6}),
         "------: [500] 1 2 3 4 5 0 0 6 0 0"},
        // At most 200 - 1 characters; this one needs fewer, so nothing is cut.
        {std::make_shared<stats_alert>(arena, t->alert_origin(), big, std::array<int, 6>{big, big, big, big, big, big}),
         all_big},
        {std::make_shared<dht_stats_alert>(arena, std::vector<dht_bucket_status>(), std::vector<dht_lookup>(),
                                           sha1_hash(), udp::endpoint()),
         "DHT stats: (" + std::string(40, '0') + ") reqs: 0 buckets: 0"},
        {std::make_shared<dht_stats_alert>(arena, std::move(buckets), std::move(lookups),
                                           digest_from_hex("00112233445566778899aabbccddeeff00112233"),
                                           udp::endpoint(make_address("10.0.0.1"), 6881)),
         "DHT stats: (00112233445566778899aabbccddeeff00112233) reqs: 2 buckets: 3"},
    };
    test::check_messages(cases);
    // Proves the remark in the cases above: the expected text fits, so the comparison was made
    // against an uncut message.
    EXPECT_LT(all_big.size(), 200u);
}

TEST(dht_stats_alert, takes_the_vectors_over)
{
    alert_string_arena arena;
    std::vector<dht_bucket_status> buckets = {{8, 2, 0}};
    std::vector<dht_lookup> lookups(3);
    // The addresses must be read before the move, as the sources no longer own the buffers
    // afterwards. Moving a vector hands over its buffer, so equal addresses later show that no
    // element was copied.
    auto const* const bucket_data = buckets.data();
    auto const* const lookup_data = lookups.data();
    udp::endpoint const local(make_address("::1"), 7);
    dht_stats_alert const a(arena, std::move(buckets), std::move(lookups), sha1_hash(), local);
    // A vector that has been moved from by construction is empty. If the constructor only copied
    // its arguments, these two checks would fail.
    EXPECT_TRUE(buckets.empty());
    EXPECT_TRUE(lookups.empty());
    EXPECT_EQ(a.routing_table.data(), bucket_data);
    EXPECT_EQ(a.active_requests.data(), lookup_data);
    EXPECT_EQ(a.routing_table[0].num_replacements, 2);
    EXPECT_EQ(a.local_endpoint, local);
}

TEST(session_stats_alert, shows_every_value_in_index_order)
{
    alert_string_arena arena;
    aux::counters values;
    // All values differ and the first is negative: index 0 gives -5, index 1 gives 5 and index 317
    // gives 3165. A value in the wrong place or a lost sign is therefore noticed.
    for (int i = 0; i < aux::counters::num_metrics; ++i) values.set_value(i, i * 10 - 5);
    session_stats_alert const a(arena, values);

    // This has to be an ASSERT, because the loop below indexes up to 317 and would read past the
    // end of a shorter list.
    ASSERT_EQ(a.counters().size(), 318u);
    for (int i = 0; i < 318; ++i) EXPECT_EQ(a.counters()[std::size_t(i)], i * 10 - 5);

    std::string const text = a.message();
    EXPECT_TRUE(text.starts_with("session stats (318 values): -5, 5, 15, ")) << text.substr(0, 80);
    EXPECT_TRUE(text.ends_with(", 3165")) << text;
    // Between 318 values there are 317 separators, so this also shows that nothing was cut from
    // the middle.
    EXPECT_EQ(count(text, ", "), 317u);

    // The values are a snapshot.
    values.set_value(0, 99);
    EXPECT_EQ(a.counters()[0], -5);

    aux::counters const zeros;
    std::string const zero_text = session_stats_alert(arena, zeros).message();
    EXPECT_EQ(count(zero_text, ", "), 317u);
    // Each zero takes one digit, so the list adds 318 digits and 317 separators of two characters,
    // 952 in all, to the prefix. Padding or a trailing separator would change the size.
    EXPECT_EQ(zero_text.size(), std::string("session stats (318 values): ").size() + 318 + 2 * 317);
}

TEST(session_stats_header_alert, names_the_metrics_in_value_index_order)
{
    alert_string_arena arena;
    std::string const text = session_stats_header_alert(arena).message();
    std::string const prefix = "session stats header: ";
    ASSERT_TRUE(text.starts_with(prefix));
    EXPECT_EQ(count(text, ", "), 317u);

    std::vector<std::string> names;
    // Splits the list at ", ". The loop has no condition of its own, since the last name has no
    // separator behind it and must still be stored before the loop ends.
    for (std::size_t pos = prefix.size();;)
    {
        auto const end = text.find(", ", pos);
        // For the last name end is npos, so the count is larger than the rest of the text, and
        // substr then stops at the end of the string.
        names.push_back(text.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = end + 2;
    }
    ASSERT_EQ(names.size(), 318u);
    // Looking a name up must return its own position in the list. That lets a reader pair the n-th
    // name of the header with the n-th value of a session_stats_alert.
    for (int i = 0; i < 318; ++i) EXPECT_EQ(find_metric_idx(names[std::size_t(i)]), i) << names[std::size_t(i)];
    EXPECT_EQ(names.front(), "peer.error_peers");
}

// Enough alerts of every class to grow the queue many times over; each must read back intact.
TEST(stats_alerts, survive_relocation_when_the_queue_grows)
{
    constexpr int rounds = 100;
    constexpr int per_round = 4;
    auto const t = debian_torrent();
    // One counters object serves all rounds and is changed between them. If the alerts referred to
    // it instead of keeping their own values, every round would read back 99.
    aux::counters values;
    udp::endpoint const local(make_address("10.0.0.9"), 9);

    test::check_after_queue_growth(
        rounds, per_round,
        [&](aux::alert_manager& manager, int i) {
            manager.emplace_alert<stats_alert>(t->alert_origin(), i, std::array<int, 6>{i, i, i, i, i, i});
            values.set_value(aux::counters::num_piece_passed, i);
            manager.emplace_alert<session_stats_alert>(values);
            // The sizes follow i % 5 and i % 3, so empty vectors are included: round 0 has none of
            // either, and round 7 has two lookups and one bucket.
            std::vector<dht_lookup> lookups(std::size_t(i % 5));
            manager.emplace_alert<dht_stats_alert>(std::vector<dht_bucket_status>(std::size_t(i % 3)),
                                                   std::move(lookups), sha1_hash(), local);
            manager.emplace_alert<session_stats_header_alert>();
        },
        [&](alert* const* round, int i) {
            std::string const n = std::to_string(i);
            auto const& stats = dynamic_cast<stats_alert const&>(*round[0]);
            EXPECT_EQ(stats.name, "debian.iso");
            // All six channels hold i, so round 7 reads "abcdef: [7] 7 7 7 7 7 0 0 7 0 0".
            EXPECT_EQ(stats.message(),
                      "abcdef: [" + n + "] " + n + " " + n + " " + n + " " + n + " " + n + " 0 0 " + n + " 0 0");
            auto const& session_stats = dynamic_cast<session_stats_alert const&>(*round[1]);
            EXPECT_EQ(session_stats.counters()[aux::counters::num_piece_passed], i);
            auto const& dht_stats = dynamic_cast<dht_stats_alert const&>(*round[2]);
            EXPECT_EQ(dht_stats.active_requests.size(), std::size_t(i % 5));
            EXPECT_EQ(dht_stats.message(), "DHT stats: (" + std::string(40, '0') + ") reqs: " + std::to_string(i % 5)
                                               + " buckets: " + std::to_string(i % 3));
            // The header carries nothing that differs between rounds, so its beginning is enough
            // here.
            EXPECT_TRUE(round[3]->message().starts_with("session stats header: peer.error_peers, "));
        });
}

} // namespace
} // namespace quillon
