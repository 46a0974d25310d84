// The DHT alerts: constants, exact messages, put forms, arena lists, refusals and queue growth.
#include "quillon/dht_alerts.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "alerts/alert_test_support.hpp"
#include "quillon/aux/alert_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using test::base_kind;
using test::describe;
using test::digest_from_hex;

// Checks the DHT alerts from construction to the text and lists they give back. The hashes, key
// and signature shared by the tests are fixed patterns, and the hex forms of key and signature are
// computed once for the expected messages. Most tests build alerts directly on an arena, whose
// size limit can be set low so that a list is refused; the others go through an alert_manager,
// which supplies the arena itself, to check dropping and queue growth. Lists are read back out of
// the arena, so it must outlive those reads.
sha1_hash const ih = digest_from_hex("0102030405060708090a0b0c0d0e0f1011121314");
sha1_hash const other = digest_from_hex("ffeeddccbbaa99887766554433221100ffeeddcc");

// Byte i holds i, so a lost, shifted or swapped byte shows up in the hex text.
dht_public_key make_key()
{
    dht_public_key key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i);
    return key;
}

// Counts down from 0xff (ff, fe, fd and on), so the signature cannot be mistaken for the key,
// which counts up from 0.
dht_signature make_signature()
{
    dht_signature sig{};
    for (std::size_t i = 0; i < sig.size(); ++i) sig[i] = static_cast<char>(0xff - i);
    return sig;
}

std::string const key_hex = to_hex(make_key());
std::string const signature_hex = to_hex(make_signature());

TEST(dht_alerts, every_class_reports_its_constants)
{
    alert_string_arena arena;
    namespace c = alert_category;
    // Each row states the expected values first and then, from arena on, the arguments the class
    // is built with. The value after the category is 2 for the two item alerts and 0 for the other
    // classes, a difference that goes with the item alerts still fitting into a full queue further
    // down.
    test::class_row const rows[] = {
        describe<dht_announce_alert>(55, "dht_announce", c::dht, 0, base_kind::alert, arena, address(), 1, ih),
        describe<dht_get_peers_alert>(56, "dht_get_peers", c::dht, 0, base_kind::alert, arena, ih),
        describe<dht_bootstrap_alert>(62, "dht_bootstrap", c::dht, 0, base_kind::alert, arena),
        describe<dht_error_alert>(73, "dht_error", c::error | c::dht, 0, base_kind::alert, arena,
                                  operation_t::hostname_lookup, error_code()),
        describe<dht_immutable_item_alert>(74, "dht_immutable_item", c::dht, 2, base_kind::alert, arena, ih, entry()),
        describe<dht_mutable_item_alert>(75, "dht_mutable_item", c::dht, 2, base_kind::alert, arena, make_key(),
                                         make_signature(), 1, "", entry(), true),
        describe<dht_put_alert>(76, "dht_put", c::dht, 0, base_kind::alert, arena, ih, 1),
        describe<dht_outgoing_get_peers_alert>(78, "dht_outgoing_get_peers", c::dht, 0, base_kind::alert, arena, ih, ih,
                                               udp::endpoint()),
        describe<dht_get_peers_reply_alert>(87, "dht_get_peers_reply", c::dht_operation, 0, base_kind::alert, arena, ih,
                                            std::vector<tcp::endpoint>()),
        describe<dht_live_nodes_alert>(91, "dht_live_nodes", c::dht, 0, base_kind::alert, arena, ih,
                                       std::vector<aux::dht_node>()),
        describe<dht_sample_infohashes_alert>(93, "dht_sample_infohashes", c::dht_operation, 0, base_kind::alert, arena,
                                              ih, udp::endpoint(), time_duration(), 0, std::vector<sha1_hash>(),
                                              std::vector<aux::dht_node>()),
    };
    for (auto const& row : rows) test::check_class(row);
}

TEST(dht_alerts, messages)
{
    alert_string_arena arena;
    std::string const ih_hex = "0102030405060708090a0b0c0d0e0f1011121314";
    // 2000 characters overrun both cuts used below, 599 for errors and 1049 for items and puts.
    // The immutable item has a 63-character prefix, so 986 of the 's' characters remain and the
    // closing quote and bracket are lost.
    std::string const long_text(2000, 's');
    // An IPv6 endpoint prints in brackets, while dht_announce joins address and port without them,
    // as in ::1:80.
    udp::endpoint const node6(make_address("2001:db8::2"), 6881);
    std::vector<tcp::endpoint> const peers = {tcp::endpoint(make_address("10.0.0.1"), 1)};
    std::vector<aux::dht_node> const nodes = {{other, udp::endpoint(make_address("10.0.0.2"), 2)}};
    std::vector<sha1_hash> const samples = {ih, other};
    entry dict;
    dict["a"] = 1;

    // Expected texts that are cut are built over-long and then shortened with substr, so only the
    // limit has to be written down. The timer error has a 22-character prefix, which leaves 577 of
    // its 'e' characters within 599.
    test::message_case const cases[] = {
        {std::make_shared<dht_announce_alert>(arena, make_address("192.168.0.1"), 6881, ih),
         "incoming dht announce: 192.168.0.1:6881 (" + ih_hex + ")"},
        {std::make_shared<dht_announce_alert>(arena, make_address("::1"), 80, ih),
         "incoming dht announce: ::1:80 (" + ih_hex + ")"},
        {std::make_shared<dht_get_peers_alert>(arena, ih), "incoming dht get_peers: " + ih_hex},
        {std::make_shared<dht_bootstrap_alert>(arena), "DHT bootstrap complete"},
        {std::make_shared<dht_error_alert>(arena, operation_t::hostname_lookup, error_code(errors::invalid_port)),
         "DHT error [hostname_lookup] (32) invalid port"},
        {std::make_shared<dht_error_alert>(arena, operation_t(200), error_code(errors::invalid_port)),
         "DHT error [unknown operation] (32) invalid port"},
        // Over-long: cut to 599 characters.
        {std::make_shared<dht_error_alert>(arena, operation_t::timer, test::long_error(3)),
         ("DHT error [timer] (3) " + std::string(2000, 'e')).substr(0, 599)},
        {std::make_shared<dht_immutable_item_alert>(arena, ih, entry()),
         "DHT immutable item " + ih_hex + " [ <uninitialized> ]"},
        {std::make_shared<dht_immutable_item_alert>(arena, ih, entry(long_text)),
         ("DHT immutable item " + ih_hex + " [ '" + long_text).substr(0, 1049)},
        {std::make_shared<dht_mutable_item_alert>(arena, make_key(), make_signature(), 42, "salt", dict, false),
         "DHT mutable item (key=" + key_hex + " salt=salt seq=42 non-auth) [ " + dict.to_string() + " ]"},
        {std::make_shared<dht_mutable_item_alert>(arena, make_key(), make_signature(), -1, "", entry(), true),
         "DHT mutable item (key=" + key_hex + " salt= seq=-1 auth) [ <uninitialized> ]"},
        {std::make_shared<dht_mutable_item_alert>(arena, make_key(), make_signature(), 1, long_text, entry(), true),
         ("DHT mutable item (key=" + key_hex + " salt=" + long_text).substr(0, 1049)},
        {std::make_shared<dht_put_alert>(arena, ih, 8), "DHT put complete (success=8 hash=" + ih_hex + ")"},
        {std::make_shared<dht_put_alert>(arena, make_key(), make_signature(), "pepper", 7, 3),
         "DHT put complete (success=3 key=" + key_hex + " sig=" + signature_hex + " salt=pepper seq=7)"},
        {std::make_shared<dht_put_alert>(arena, make_key(), make_signature(), long_text, 7, 3),
         ("DHT put complete (success=3 key=" + key_hex + " sig=" + signature_hex + " salt=" + long_text)
             .substr(0, 1049)},
        {std::make_shared<dht_outgoing_get_peers_alert>(arena, ih, ih, node6),
         "outgoing dht get_peers : " + ih_hex + " -> [2001:db8::2]:6881"},
        {std::make_shared<dht_outgoing_get_peers_alert>(arena, ih, other, node6),
         "outgoing dht get_peers : " + ih_hex
             + " [obfuscated: ffeeddccbbaa99887766554433221100ffeeddcc] -> "
               "[2001:db8::2]:6881"},
        {std::make_shared<dht_get_peers_reply_alert>(arena, ih, peers),
         "incoming dht get_peers reply: " + ih_hex + ", peers 1"},
        {std::make_shared<dht_live_nodes_alert>(arena, ih, nodes), "dht live nodes for id: " + ih_hex + ", nodes 1"},
        {std::make_shared<dht_sample_infohashes_alert>(arena, ih, node6, std::chrono::seconds(60), 100, samples, nodes),
         "incoming dht sample_infohashes reply from: [2001:db8::2]:6881, samples 2"},
    };
    test::check_messages(cases);
}

TEST(dht_put_alert, form_follows_the_target)
{
    alert_string_arena arena;
    // Any non-zero byte of the target selects the immutable form, even in its last word.
    sha1_hash last_byte;
    // Byte 19 is the last of the 20, so a check that stopped short of the end would take the
    // target for all zeros and print the mutable form.
    last_byte[19] = 1;
    EXPECT_EQ(dht_put_alert(arena, last_byte, 0).message(),
              "DHT put complete (success=0 hash=0000000000000000000000000000000000000001)");

    dht_put_alert const mutable_put(arena, make_key(), make_signature(), "s", 5, 2);
    // The mutable constructor is given no target; the zeros left there are what make message()
    // print key, signature, salt and seq.
    EXPECT_TRUE(mutable_put.target.is_all_zeros());
    EXPECT_EQ(mutable_put.seq, 5);
    EXPECT_EQ(mutable_put.num_success, 2);

    dht_put_alert const immutable_put(arena, ih, 4);
    // The immutable constructor leaves these fields zero or empty, so they can be read even though
    // the text leaves them out.
    EXPECT_EQ(immutable_put.public_key, dht_public_key{});
    EXPECT_EQ(immutable_put.signature, dht_signature{});
    EXPECT_EQ(immutable_put.salt, "");
    EXPECT_EQ(immutable_put.seq, 0);
}

TEST(dht_mutable_item_alert, salt_prints_up_to_its_first_zero_byte)
{
    alert_string_arena arena;
    using namespace std::string_view_literals;
    // The sv suffix keeps all five bytes; a plain literal would end at the embedded zero. The
    // field holds the five, while the message stops after ab.
    dht_mutable_item_alert const a(arena, make_key(), make_signature(), 1, "ab\0cd"sv, entry(5), true);
    EXPECT_EQ(a.salt, "ab\0cd"sv);
    EXPECT_EQ(a.message(), "DHT mutable item (key=" + key_hex + " salt=ab seq=1 auth) [ 5 ]");
}

TEST(dht_error_alert, older_operation_number)
{
    alert_string_arena arena;
    // Of the three operations tried only hostname_lookup maps to 1; sock_read and unknown both
    // give 0, so this field cannot tell those two apart.
    EXPECT_EQ(dht_error_alert(arena, operation_t::hostname_lookup, error_code()).operation, 1);
    EXPECT_EQ(dht_error_alert(arena, operation_t::sock_read, error_code()).operation, 0);
    EXPECT_EQ(dht_error_alert(arena, operation_t::unknown, error_code()).operation, 0);
}

TEST(dht_get_peers_reply_alert, gives_ipv4_peers_first_then_ipv6_in_delivered_order)
{
    alert_string_arena arena;
    tcp::endpoint const a(make_address("2001:db8::a"), 1);
    tcp::endpoint const b(make_address("10.0.0.2"), 65535);
    tcp::endpoint const c(make_address("2001:db8::c"), 3);
    // IPv4 and IPv6 peers are kept in separate regions: b moves to the front, while a and c keep
    // their relative order.
    dht_get_peers_reply_alert const reply(arena, ih, std::vector{a, b, c});
    EXPECT_EQ(reply.num_peers(), 3);
    EXPECT_EQ(reply.peers(), (std::vector{b, a, c}));
    // An IPv4 peer takes 4 address bytes and 2 for the port, an IPv6 peer 16 and 2: 6 + 18 + 18 =
    // 42 bytes.
    EXPECT_EQ(arena.size(), 6 + 2 * 18);

    dht_get_peers_reply_alert const none(arena, ih, std::vector<tcp::endpoint>());
    EXPECT_EQ(none.num_peers(), 0);
    EXPECT_TRUE(none.peers().empty());
    // An empty list takes no arena space, so the size is still 42.
    EXPECT_EQ(arena.size(), 6 + 2 * 18);
}

TEST(dht_alerts, refused_lists_read_as_empty)
{
    tcp::endpoint const v4(make_address("10.0.0.1"), 1);
    tcp::endpoint const v6(make_address("::1"), 2);
    aux::dht_node const node4{ih, udp::endpoint(make_address("10.0.0.3"), 3)};
    aux::dht_node const node6{other, udp::endpoint(make_address("::3"), 4)};

    {
        // The IPv4 region fits, the IPv6 one does not: both counts go.
        alert_string_arena arena(6 + 17);
        // The IPv4 peer uses 6 of the 23 bytes, leaving 17 where the IPv6 peer needs 18. Keeping
        // the IPv4 count would pass off a partial list as the whole one.
        dht_get_peers_reply_alert const reply(arena, ih, std::vector{v4, v6});
        EXPECT_EQ(reply.num_peers(), 0);
        EXPECT_TRUE(reply.peers().empty());
        EXPECT_EQ(reply.message(), "incoming dht get_peers reply: 0102030405060708090a0b0c0d0e0f1011121314, peers 0");
    }
    {
        // A node is a 20-byte id plus its endpoint: 26 bytes for IPv4 and 38 for IPv6, one more
        // than is left here.
        alert_string_arena arena(26 + 37);
        dht_live_nodes_alert const live(arena, ih, std::vector{node4, node6});
        EXPECT_EQ(live.num_nodes(), 0);
        EXPECT_TRUE(live.nodes().empty());
    }
    {
        // Refused samples drop the nodes, although they would fit alone.
        alert_string_arena arena(3 * 20);
        dht_sample_infohashes_alert const sample(arena, ih, udp::endpoint(), std::chrono::seconds(1), 9,
                                                 std::vector{ih, other, ih}, std::vector{node4});
        EXPECT_EQ(sample.num_samples(), 0);
        EXPECT_TRUE(sample.samples().empty());
        EXPECT_EQ(sample.num_nodes(), 0);
        EXPECT_TRUE(sample.nodes().empty());
        // Values held outside the arena survive the refusal, so num_infohashes can be 9 with no
        // samples to read.
        EXPECT_EQ(sample.num_infohashes, 9);
        EXPECT_EQ(sample.interval, std::chrono::seconds(1));
    }
}

TEST(dht_sample_infohashes_alert, nodes_without_samples)
{
    alert_string_arena arena;
    aux::dht_node const node6{other, udp::endpoint(make_address("2001:db8::9"), 9)};
    aux::dht_node const node4{ih, udp::endpoint(make_address("10.0.0.9"), 10)};
    // An empty sample list is not a refusal, so the nodes are kept here, unlike after samples that
    // did not fit.
    dht_sample_infohashes_alert const a(arena, ih, udp::endpoint(), time_duration(), 0, std::vector<sha1_hash>(),
                                        std::vector{node6, node4});
    EXPECT_EQ(a.num_samples(), 0);
    EXPECT_TRUE(a.samples().empty());
    EXPECT_EQ(a.num_nodes(), 2);
    EXPECT_EQ(a.nodes(), (std::vector{node4, node6}));
}

TEST(dht_alerts, item_results_outlast_a_full_queue)
{
    aux::alert_manager manager(2, alert_category::all);
    for (int i = 0; i < 4; ++i) manager.emplace_alert<dht_immutable_item_alert>(ih, entry(i));
    // Twice the limit is queued: a put is dropped, an item result still fits.
    manager.emplace_alert<dht_put_alert>(ih, 1);
    manager.emplace_alert<dht_mutable_item_alert>(make_key(), make_signature(), 1, "", entry(), true);
    std::vector<alert*> batch;
    manager.get_all(batch);
    // Four immutable items, the mutable one and a closing alert that names the dropped put make
    // six. ASSERT ends the test on any other count, so the indexing below stays within the batch.
    ASSERT_EQ(batch.size(), 6u);
    EXPECT_EQ(batch[4]->type(), dht_mutable_item_alert::alert_type);
    EXPECT_EQ(batch[5]->message(), "dropped alerts: dht_put ");
}

// Enough alerts of every class to grow the queue many times over; each must read back intact.
TEST(dht_alerts, survive_relocation_when_the_queue_grows)
{
    constexpr int rounds = 200;
    std::string const salt(100, 'z');
    entry const item(std::string(300, 'v'));
    udp::endpoint const node(make_address("2001:db8::5"), 5);
    std::vector<tcp::endpoint> const peers = {tcp::endpoint(make_address("::5"), 5),
                                              tcp::endpoint(make_address("10.1.1.1"), 6)};
    std::vector<aux::dht_node> const nodes = {{ih, node}, {other, udp::endpoint(make_address("10.2.2.2"), 7)}};
    std::vector<sha1_hash> const samples = {other, ih};

    // The nodes are queued IPv6 first, so the expected list puts nodes[1], the IPv4 one, ahead.
    std::vector<aux::dht_node> const v4_first = {nodes[1], nodes[0]};
    // The first callback queues one round of 11 alerts and the second reads a round back, so the
    // 11, the order of the emplace calls and the round[] indexes must change together. 200 rounds
    // make 2200 alerts.
    test::check_after_queue_growth(
        rounds, 11,
        [&](aux::alert_manager& manager, int i) {
            // The round number i goes into port, error code, seq, success count and interval, so
            // an alert read from the wrong round shows a wrong number.
            manager.emplace_alert<dht_announce_alert>(make_address("::1"), i, ih);
            manager.emplace_alert<dht_get_peers_alert>(ih);
            manager.emplace_alert<dht_bootstrap_alert>();
            manager.emplace_alert<dht_error_alert>(operation_t::hostname_lookup, test::long_error(i));
            manager.emplace_alert<dht_immutable_item_alert>(ih, item);
            manager.emplace_alert<dht_mutable_item_alert>(make_key(), make_signature(), i, salt, item, i % 2 == 0);
            manager.emplace_alert<dht_put_alert>(make_key(), make_signature(), salt, i, i);
            manager.emplace_alert<dht_outgoing_get_peers_alert>(ih, other, node);
            manager.emplace_alert<dht_get_peers_reply_alert>(other, peers);
            manager.emplace_alert<dht_live_nodes_alert>(ih, nodes);
            manager.emplace_alert<dht_sample_infohashes_alert>(ih, node, std::chrono::seconds(i), i, samples, nodes);
        },
        [&](alert* const* round, int i) {
            // A dynamic_cast to a reference throws std::bad_cast when the object is of another
            // class, so a misplaced alert fails the test instead of being read as the wrong type.
            auto const& announce = dynamic_cast<dht_announce_alert const&>(*round[0]);
            EXPECT_EQ(announce.port, i);
            EXPECT_EQ(round[2]->message(), "DHT bootstrap complete");
            auto const& error = dynamic_cast<dht_error_alert const&>(*round[3]);
            EXPECT_EQ(error.error.value(), i);
            EXPECT_EQ(error.operation, 1);
            EXPECT_EQ(dynamic_cast<dht_immutable_item_alert const&>(*round[4]).item, item);
            auto const& mutable_item = dynamic_cast<dht_mutable_item_alert const&>(*round[5]);
            EXPECT_EQ(mutable_item.salt, salt);
            EXPECT_EQ(mutable_item.item, item);
            EXPECT_EQ(mutable_item.seq, i);
            auto const& put = dynamic_cast<dht_put_alert const&>(*round[6]);
            EXPECT_EQ(put.salt, salt);
            std::string const n = std::to_string(i);
            // The 100-character salt keeps this text below the 1049 cut, so it is compared whole,
            // up to the closing parenthesis.
            EXPECT_EQ(put.message(), "DHT put complete (success=" + n + " key=" + key_hex + " sig=" + signature_hex
                                         + " salt=" + salt + " seq=" + n + ")");
            EXPECT_EQ(dynamic_cast<dht_outgoing_get_peers_alert const&>(*round[7]).ip, node);
            auto const& reply = dynamic_cast<dht_get_peers_reply_alert const&>(*round[8]);
            // peers[0] is IPv6 and peers[1] IPv4, so the reply gives them back swapped.
            EXPECT_EQ(reply.peers(), (std::vector{peers[1], peers[0]}));
            EXPECT_EQ(dynamic_cast<dht_live_nodes_alert const&>(*round[9]).nodes(), v4_first);
            auto const& sample = dynamic_cast<dht_sample_infohashes_alert const&>(*round[10]);
            // Samples are plain hashes with no address family, so they keep the order they were
            // delivered in.
            EXPECT_EQ(sample.samples(), samples);
            EXPECT_EQ(sample.nodes(), v4_first);
            EXPECT_EQ(sample.interval, std::chrono::seconds(i));
            test::expect_messages(round, 11);
        });
}

} // namespace
} // namespace quillon
