// A torrent's DHT and local-discovery announces: the gates and their log lines, the flags and hashes
// it hands to the DHT, the peers the DHT answers with, and what the real session (which runs no DHT)
// makes of it.
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/aux/tracker_entry.hpp"
#include "quillon/error_code.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/tracker_alerts.hpp"
#include "support/alert_helpers.hpp"
#include "support/session_loop.hpp"
#include "support/torrent_params.hpp"
#include "torrent/exception_outcome.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_probe.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using aux::session_impl;
using aux::tcp_endpoint;

// One announce as the torrent requested it, kept so that a test can inspect it and answer it
// later.
struct dht_announce_record
{
    sha1_hash hash;
    int port;
    dht::announce_flags_t flags;
    // The torrent's reply callback. Calling it plays the part of the DHT's answer, at whatever
    // moment the test chooses.
    std::function<void(std::vector<tcp_endpoint> const&)> done;
};

struct lsd_announce_record
{
    sha1_hash hash;
    int port;

    // Lets whole lists of announces be compared at once, order included.
    bool operator==(lsd_announce_record const&) const = default;
};

// A session that says it runs a DHT (and local discovery while `lsd` is set) and keeps what it is
// asked to announce.
class discovering_session final : public session_impl
{
public:
    using session_impl::session_impl;

    // Gets the torrent past its check for a DHT, so the other gates can be reached.
    bool has_dht() const override { return true; }
    void dht_announce(sha1_hash const& info_hash, int port, dht::announce_flags_t flags,
                      std::function<void(std::vector<tcp_endpoint> const&)> done) override
    {
        // Nothing is sent and `done` is not called here; a reply comes only when a test invokes
        // the stored callback.
        dht_announces.push_back({info_hash, port, flags, std::move(done)});
    }
    bool has_lsd() const override { return lsd; }
    void announce_lsd(sha1_hash const& info_hash, int port) override { lsd_announces.push_back({info_hash, port}); }

    // Says it is shutting down while `aborting` is set; throws while `throwing` is set.
    bool is_aborted() const override
    {
        // Thrown from a query the torrent makes while handling a completion, so the exception
        // starts inside the torrent's own code.
        if (throwing) throw system_error(errors::make_error_code(errors::no_memory));
        return aborting || session_impl::is_aborted();
    }

    std::vector<dht_announce_record> dht_announces;
    std::vector<lsd_announce_record> lsd_announces;
    bool lsd = true;
    bool aborting = false;
    bool throwing = false;
};

using test::torrent_probe;
using gates_t = std::function<void(torrent_probe&)>;

// The hash constructors read raw bytes through the pointer, 20 or 32 of them. The temporary
// strings live until the end of each declaration, which is long enough.
sha1_hash const v1_hash(std::string(20, '\x11').data());
sha256_hash const v2_hash(std::string(32, '\x22').data());
// The DHT and local discovery take 20-byte hashes, so a v2 torrent is announced under the first 20
// bytes of its SHA-256 hash. As `v2_hash` repeats one byte, that prefix is 20 times 0x22.
sha1_hash const v2_truncated(std::string(20, '\x22').data());

// One 16 KiB file, marked private.
std::shared_ptr<torrent_info> private_metadata()
{
    // A 16384-byte file with 16384-byte pieces has one piece, hence the single 20-byte hash that
    // `pieces20:` declares.
    std::string const pieces = test::v1_pieces(test::piece_length);
    return test::load_torrent("d4:infod6:lengthi16384e4:name1:T12:piece lengthi16384e6:pieces20:" + pieces
                              + "7:privatei1eee");
}

// Chooses what the torrent knows at the start. The magnets have no metadata, so the
// unchecked-files gate does not hold them back; the other two have metadata and meet that gate
// until `m_files_checked` is set.
enum class kind
{
    magnet,
    hybrid_magnet,
    public_metadata,
    private_metadata
};

add_torrent_params params_of(kind k)
{
    switch (k)
    {
    case kind::magnet: return test::magnet_params(info_hash_t(v1_hash));
    case kind::hybrid_magnet: return test::magnet_params(info_hash_t(v1_hash, v2_hash));
    case kind::public_metadata: return test::one_file_params();
    case kind::private_metadata: return test::params_for(private_metadata());
    }
    return {};
}

class peer_discovery : public ::testing::Test
{
protected:
    // Builds a torrent and brings it to the state under test. The final drain throws away what
    // creation logged, so the next drain() returns only lines from the step being tested.
    std::shared_ptr<torrent_probe> make(kind k, gates_t const& gates = {})
    {
        auto t = std::make_shared<torrent_probe>(*loop.impl, false, params_of(k));
        // The peers a test adds are not dialled: attempts still in flight would outlive the session.
        t->m_connect_boost_counter = 0;
        // Rows pass `{}` for no changes, and calling an empty std::function would throw.
        if (gates) gates(*t);
        drain();
        return t;
    }

    void apply(settings_pack const& p)
    {
        // The settings are in force and the work they queue has run before the caller creates a
        // torrent.
        loop.impl->apply_settings_pack(std::make_shared<settings_pack>(p));
        loop.ios.poll();
    }

    // Under these settings, a new torrent takes one turn of an announce pass, the only one the
    // session then records.
    std::shared_ptr<torrent_probe> turn(settings_pack const& p, kind k, gates_t const& gates,
                                        void (aux::torrent::*announce)())
    {
        // Settings come first, because the torrent must be created and announced under them.
        apply(p);
        auto t = make(k, gates);
        // Announces recorded while the torrent was being set up are dropped here, so that the
        // counts checked afterwards belong to the one call below.
        loop.impl->dht_announces.clear();
        loop.impl->lsd_announces.clear();
        ((*t).*announce)();
        return t;
    }

    // Runs what is queued, then takes the torrent log lines posted since the last call.
    std::vector<std::string> drain()
    {
        // Once poll() runs out of work the io_context counts as stopped, and a further poll()
        // would return without running anything until restart() is called.
        loop.ios.restart();
        loop.ios.poll();
        std::vector<std::string> lines;
        // The text is copied into strings, so the result does not depend on how long the alerts
        // live.
        for (auto const* a : loop.popped<torrent_log_alert>()) lines.emplace_back(a->log_message());
        return lines;
    }

    test::basic_session_loop<discovering_session> loop;
};

// What passes or stops a DHT announce, and each reason's line, in the order the torrent logs them.
TEST_F(peer_discovery, dht_gates_log_every_reason_in_order)
{
    // A tracker counts as working once it has an endpoint whose slots show no failures. Adding the
    // entry alone creates no endpoint, so one is put in by hand with a default socket handle; no
    // request is made.
    auto const working_tracker = [](torrent_probe& t) {
        t.trackers().add_tracker(announce_entry("http://127.0.0.1:1/announce"));
        t.trackers().first()->endpoints.emplace_back(aux::listen_socket_handle());
    };
    auto const failed_tracker = [&](torrent_probe& t) {
        working_tracker(t);
        // One failure in each info-hash slot of the only endpoint is enough for the tracker to
        // stop counting as working.
        for (auto& slot : t.trackers().first()->endpoints.front().info_hashes) slot.fails = 1;
    };
    std::string const start = "START DHT announce";
    std::string const i2p = "DHT: i2p torrent (and mixed peers not allowed)";
    std::string const unchecked = "DHT: files not checked, skipping DHT announce";
    std::string const queueing = "DHT: queueing disabled DHT announce";
    std::string const paused = "DHT: torrent paused, no DHT announce";
    std::string const disabled = "DHT: torrent has DHT disabled flag";
    std::string const private_line = "DHT: private torrent, no DHT announce";
    std::string const fallback = "DHT: only using DHT as fallback and there are working trackers";

    struct row
    {
        char const* name;
        kind k;
        bool mixed_i2p;
        bool dht_as_fallback;
        gates_t gates;
        // The complete torrent log of the pass, in order, so an extra line fails the row as surely
        // as a missing one.
        std::vector<std::string> lines;
    };
    // Failing a gate does not end the pass: later gates are still tested and logged, so a private
    // torrent with unchecked files yields two lines. The tracker fallback differs, being reported
    // only when nothing else stood in the way. Rows about metadata set `m_files_checked` when the
    // unchecked gate must stay out of the result.
    std::vector<row> const rows = {
        {"a magnet announces before any check", kind::magnet, false, false, {}, {start}},
        {"checked metadata announces",
         kind::public_metadata,
         false,
         false,
         [](torrent_probe& t) { t.m_files_checked = true; },
         {start}},
        {"unchecked metadata", kind::public_metadata, false, false, {}, {unchecked}},
        {"i2p without mixed peers", kind::magnet, false, false, [](torrent_probe& t) { t.m_i2p = true; }, {i2p}},
        {"i2p with mixed peers", kind::magnet, true, false, [](torrent_probe& t) { t.m_i2p = true; }, {start}},
        {"announcing switched off",
         kind::magnet,
         false,
         false,
         [](torrent_probe& t) { t.m_announce_to_dht = false; },
         {queueing}},
        {"paused", kind::magnet, false, false, [](torrent_probe& t) { t.m_paused = true; }, {paused}},
        {"DHT disabled for the torrent",
         kind::magnet,
         false,
         false,
         [](torrent_probe& t) { t.m_enable_dht = false; },
         {disabled}},
        {"private",
         kind::private_metadata,
         false,
         false,
         [](torrent_probe& t) { t.m_files_checked = true; },
         {private_line}},
        {"private and unchecked", kind::private_metadata, false, false, {}, {unchecked, private_line}},
        {"every flag of the torrent against it",
         kind::magnet,
         false,
         false,
         [](torrent_probe& t) {
             // Four independent gates fail at once, which fixes the order of their lines.
             t.m_i2p = true;
             t.m_announce_to_dht = false;
             t.m_paused = true;
             t.m_enable_dht = false;
         },
         {i2p, queueing, paused, disabled}},
        {"fallback with a working tracker", kind::magnet, false, true, working_tracker, {fallback}},
        {"fallback with failed trackers", kind::magnet, false, true, failed_tracker, {start}},
        {"fallback without trackers", kind::magnet, false, true, {}, {start}},
        {"a working tracker, fallback off", kind::magnet, false, false, working_tracker, {start}},
        {"a paused torrent is not also told about its trackers",
         kind::magnet,
         false,
         true,
         [&](torrent_probe& t) {
             // Fallback is on and the tracker works, so the fallback line would appear if the
             // pause did not already rule the announce out.
             working_tracker(t);
             t.m_paused = true;
         },
         {paused}},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        settings_pack p;
        p.set_bool(settings_pack::allow_i2p_mixed, r.mixed_i2p);
        p.set_bool(settings_pack::use_dht_as_fallback, r.dht_as_fallback);
        turn(p, r.k, r.gates, &aux::torrent::dht_announce);
        EXPECT_EQ(drain(), r.lines);
        // An announce reaches the session exactly when the start line is the only line. The
        // torrents in these rows have one info-hash, so one announce is the most to expect.
        EXPECT_EQ(loop.impl->dht_announces.size(), r.lines == std::vector{start} ? 1u : 0u);
    }
}

TEST_F(peer_discovery, dht_gate_without_listen_sockets)
{
    settings_pack p;
    // An empty interface list leaves the session with no listen sockets at all.
    p.set_str(settings_pack::listen_interfaces, "");
    turn(p, kind::magnet, {}, &aux::torrent::dht_announce);
    // Confirms that the setting took effect; otherwise the log line below would be tested under
    // the wrong conditions.
    ASSERT_FALSE(loop.impl->has_listen_sockets());
    EXPECT_EQ(drain(), std::vector<std::string>{"DHT: no listen sockets"});
    EXPECT_TRUE(loop.impl->dht_announces.empty());
}

TEST_F(peer_discovery, dht_gates_are_silent_without_the_torrent_log)
{
    settings_pack p;
    // Clears just the torrent-log bit. The mask is an unsigned flag type while the setting is an
    // int, hence the two casts.
    p.set_int(settings_pack::alert_mask,
              static_cast<int>(static_cast<std::uint32_t>(alert_category::all & ~alert_category::torrent_log)));
    // The pause still stops the announce with logging off; only the line explaining it disappears.
    turn(
        p, kind::magnet, [](torrent_probe& g) { g.m_paused = true; }, &aux::torrent::dht_announce);
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(loop.impl->dht_announces.empty());
}

// The flags and port a torrent announces with.
TEST_F(peer_discovery, dht_announce_flags_and_port)
{
    using namespace dht::announce;
    struct row
    {
        char const* name;
        bool seed;
        bool ssl;
        int announce_port;
        bool incoming_utp;
        dht::announce_flags_t flags;
    };
    // `implied_port` asks DHT nodes to use the port the packet came from. It is set only when no
    // announce port is configured, incoming uTP is enabled and the torrent is not SSL. The seed
    // and SSL flags are added independently, so an SSL seed carries both of them but not
    // `implied_port`.
    row const rows[] = {
        {"uTP peers reach us on the DHT's port", false, false, 0, true, implied_port},
        {"a seed", true, false, 0, true, seed | implied_port},
        {"a port of our own", false, false, 6881, true, {}},
        {"no incoming uTP", false, false, 0, false, {}},
        {"an SSL torrent never takes the sender's port", false, true, 0, true, ssl_torrent},
        {"an SSL seed", true, true, 0, true, seed | ssl_torrent},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        settings_pack p;
        p.set_int(settings_pack::announce_port, r.announce_port);
        p.set_bool(settings_pack::enable_incoming_utp, r.incoming_utp);
        auto const t = turn(
            p, kind::public_metadata,
            [&](torrent_probe& g) {
                // This torrent has metadata, so without the checked flag the announce would be
                // stopped before any flags were chosen.
                g.m_files_checked = true;
                g.m_have_all = r.seed;
                g.m_ssl_torrent = r.ssl;
            },
            &aux::torrent::dht_announce);
        ASSERT_EQ(loop.impl->dht_announces.size(), 1u);
        auto const& a = loop.impl->dht_announces.front();
        EXPECT_EQ(a.hash, t->info_hashes().v1);
        // The configured port is passed on unchanged, including 0 when none is set.
        EXPECT_EQ(a.port, r.announce_port);
        EXPECT_EQ(a.flags, r.flags);
    }
}

TEST_F(peer_discovery, hybrid_announces_both_versions_and_marks_v2_peers)
{
    auto const t = make(kind::hybrid_magnet);
    // Each info-hash gets its own announce, v1 first, and each recorded callback remembers which
    // version it belongs to.
    t->dht_announce();
    auto const& announces = loop.impl->dht_announces;
    ASSERT_EQ(announces.size(), 2u);
    EXPECT_EQ(announces[0].hash, v1_hash);
    EXPECT_EQ(announces[1].hash, v2_truncated);
    // Discards the start lines, leaving the log empty for the replies.
    drain();

    auto const ep = [](char const* ip) { return tcp_endpoint(boost::asio::ip::make_address(ip), 6881); };
    // The v1 reply brings two peers and the v2 reply one, so a mix-up of callbacks would show in
    // both the counts and the flags.
    announces[0].done({ep("127.0.0.2"), ep("127.0.0.3")});
    announces[1].done({ep("127.0.0.4")});
    // Adding a peer logs lines of its own.
    std::vector<std::string> const all = drain();
    std::vector<std::string> lines;
    std::ranges::copy_if(all, std::back_inserter(lines), [](std::string const& l) { return l.find("DHT") != l.npos; });
    ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(all);
    // The elapsed milliseconds vary between runs, so only the text around them is compared.
    EXPECT_EQ(lines[0].rfind("END DHT announce (", 0), 0u) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" ms) (2 peers)")) << lines[0];
    EXPECT_EQ(lines[1], "DHT add_peer() [ 127.0.0.2 127.0.0.3 ] connect-candidates: 2");
    EXPECT_TRUE(lines[2].ends_with(" ms) (1 peers)")) << lines[2];
    // Connect candidates are a running total for the torrent: two from the first reply plus one
    // from this one makes 3.
    EXPECT_EQ(lines[3], "DHT add_peer() [ 127.0.0.4 ] connect-candidates: 3");

    // The peer list can be null until a peer is added, so it is checked before being walked.
    ASSERT_NE(t->m_peer_list, nullptr);
    std::vector<std::pair<std::string, bool>> seen;
    for (aux::torrent_peer const* p : *t->m_peer_list)
    {
        EXPECT_EQ(p->source, static_cast<std::uint8_t>(peer_info::dht));
        // The flag is set on peers learned through the v2 announce and left clear on those from
        // v1.
        seen.emplace_back(p->address().to_string(), bool(p->pex_flag_0x80));
    }
    // Sorting by address text keeps the check independent of the order in which the list stores
    // its peers.
    std::ranges::sort(seen);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"127.0.0.2", false}, {"127.0.0.3", false}, {"127.0.0.4", true}}));
}

TEST_F(peer_discovery, dht_replies_alert_but_only_an_open_torrent_takes_the_peers)
{
    // One IPv4 and one IPv6 peer: a reply with both families must still give a single alert that
    // counts 2.
    std::vector<tcp_endpoint> const peers{tcp_endpoint(boost::asio::ip::make_address("127.0.0.2"), 6881),
                                          tcp_endpoint(boost::asio::ip::make_address("::1"), 6882)};
    struct row
    {
        char const* name;
        kind k;
        gates_t gates;
        std::vector<tcp_endpoint> reply;
        // The number of peers the alert reports, or -1 when no alert may be posted. A torrent that
        // refuses the peers still reports them, so 2 alerted with 0 added is a valid pairing.
        int alerted;
        int added;
    };
    std::vector<row> const rows = {
        {"an open torrent", kind::magnet, {}, peers, 2, 2},
        {"a private torrent discards them", kind::private_metadata, {}, peers, 2, 0},
        {"an i2p torrent without mixed peers", kind::magnet, [](torrent_probe& g) { g.m_i2p = true; }, peers, 2, 0},
        {"an empty reply", kind::magnet, {}, {}, -1, 0},
        {"an aborted torrent", kind::magnet, [](torrent_probe& g) { g.m_abort = true; }, peers, -1, 0},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto const t = make(r.k, r.gates);
        // The handler is called directly, so torrents that would never announce, such as the
        // private one, can be given a reply too.
        t->on_dht_announce_reply(protocol_version::V1, r.reply);
        loop.ios.restart();
        loop.ios.poll();
        auto const replies = loop.popped<dht_reply_alert>();
        if (r.alerted < 0)
            EXPECT_TRUE(replies.empty());
        else
        {
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0]->num_peers, r.alerted);
            EXPECT_EQ(replies[0]->handle, t->get_handle());
        }
        // A torrent that took no peers may have no list at all; that counts as zero.
        EXPECT_EQ(t->m_peer_list ? t->m_peer_list->num_peers() : 0, r.added);
    }
}

// A peer a tracker named by host name: the lookup's first address alone, refused by the IP filter
// even where the torrent does not apply it, and nothing once the session or torrent is aborting.
TEST_F(peer_discovery, a_tracker_peer_looked_up_by_name_is_its_first_address)
{
    using boost::asio::ip::make_address;
    std::vector<address> const two{make_address("127.0.0.2"), make_address("127.0.0.3")};
    // The second address is acceptable, so an empty peer list proves that a blocked first address
    // is not replaced by the next one.
    std::vector<address> const blocked_first{make_address("10.9.9.9"), make_address("127.0.0.3")};
    auto filter = std::make_shared<ip_filter>();
    filter->add_rule(make_address("10.9.9.0"), make_address("10.9.9.255"), ip_filter::blocked);
    struct row
    {
        char const* name;
        kind k;
        gates_t gates;
        bool apply_filter;
        bool session_aborting;
        error_code ec;
        std::vector<address> addresses;
        // The peer list afterwards.
        std::vector<std::string> peers;
        // Serves as input and expectation: it selects the protocol version passed to the lookup
        // handler and is then compared with the flag on the stored peer.
        bool v2_flag;
        // -1: no peer_blocked_alert.
        int blocked;
        // The torrent log, in full.
        std::vector<std::string> lines;
    };
    // A refused address costs one log line and one alert, and a failed lookup one log line. An
    // empty answer or an abort leaves no trace, so those rows expect no lines, no alert and no
    // peers.
    std::vector<row> const rows = {
        {"first address only",
         kind::magnet,
         {},
         true,
         false,
         {},
         two,
         {"127.0.0.2"},
         false,
         -1,
         {"name-lookup add_peer() [ 127.0.0.2:6881 ] connect-candidates: 1"}},
        {"a v2 tracker answer marks the peer",
         kind::hybrid_magnet,
         {},
         true,
         false,
         {},
         two,
         {"127.0.0.2"},
         true,
         -1,
         {"name-lookup add_peer() [ 127.0.0.2:6881 ] connect-candidates: 1"}},
        {"filtered with apply_ip_filter off",
         kind::magnet,
         {},
         false,
         false,
         {},
         blocked_first,
         {},
         false,
         peer_blocked_alert::ip_filter,
         {"blocked ip from tracker: 10.9.9.9"}},
        {"filtered with apply_ip_filter on",
         kind::magnet,
         {},
         true,
         false,
         {},
         blocked_first,
         {},
         false,
         peer_blocked_alert::ip_filter,
         {"blocked ip from tracker: 10.9.9.9"}},
        {"lookup failed",
         kind::magnet,
         {},
         true,
         false,
         boost::asio::error::host_not_found,
         {},
         {},
         false,
         -1,
         {"peer name lookup error: " + error_code(boost::asio::error::host_not_found).message()}},
        {"nothing found", kind::magnet, {}, true, false, {}, {}, {}, false, -1, {}},
        {"session aborting", kind::magnet, {}, true, true, {}, two, {}, false, -1, {}},
        {"torrent aborted",
         kind::magnet,
         [](torrent_probe& g) { g.m_abort = true; },
         true,
         false,
         {},
         two,
         {},
         false,
         -1,
         {}},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto const t = make(r.k, r.gates);
        // The filter is attached even where the torrent is told not to apply it, because that is
        // the combination under test.
        t->set_ip_filter(filter);
        // The second argument selects the flags to change and the first gives their new values, so
        // this switches off `apply_ip_filter` alone.
        if (!r.apply_filter) t->set_flags({}, torrent_flags::apply_ip_filter);
        drain();
        // Clears blocked-peer alerts left over from the setup, so that those counted below come
        // from the lookup.
        loop.popped<peer_blocked_alert>();
        // Set for the handler call only. Left on, it would also affect the polling below and the
        // torrent made for the next row.
        loop.impl->aborting = r.session_aborting;
        t->on_tracker_peer_lookup(r.ec, r.addresses, 6881, r.v2_flag ? protocol_version::V2 : protocol_version::V1);
        loop.impl->aborting = false;
        loop.ios.restart();
        loop.ios.poll();
        std::vector<alert*> posted;
        // Log lines and blocked-peer alerts are both needed, so the batch is fetched once and
        // sorted by type afterwards.
        loop.impl->alerts().get_all(posted);
        std::vector<std::string> lines;
        // Status updates aside.
        for (auto const* l : test::alerts_of<torrent_log_alert>(posted))
            if (l->log_message()[0] != '*') lines.emplace_back(l->log_message());
        auto const blocked = test::alerts_of<peer_blocked_alert>(posted);
        EXPECT_EQ(lines, r.lines);
        if (r.blocked < 0)
            EXPECT_TRUE(blocked.empty());
        else
        {
            ASSERT_EQ(blocked.size(), 1u);
            EXPECT_EQ(blocked[0]->reason, r.blocked);
            // The alert names the full endpoint: the first address joined with the port handed to
            // the lookup handler.
            EXPECT_EQ(blocked[0]->endpoint, tcp_endpoint(r.addresses.front(), 6881));
        }
        std::vector<std::string> peers;
        if (t->m_peer_list)
            for (aux::torrent_peer const* p : *t->m_peer_list)
            {
                peers.push_back(p->address().to_string());
                // The peer is credited to the tracker that named it, although the log line speaks
                // of a name lookup.
                EXPECT_EQ(p->source, static_cast<std::uint8_t>(peer_info::tracker));
                EXPECT_EQ(bool(p->pex_flag_0x80), r.v2_flag);
            }
        EXPECT_EQ(peers, r.peers);
    }
}

// What a name lookup's completion throws becomes the torrent's error on "exception"; the torrent
// goes on unpaused.
TEST_F(peer_discovery, a_lookup_completion_that_throws_sets_the_error_without_a_pause)
{
    struct row
    {
        char const* name;
        std::function<void(torrent_probe&)> complete;
    };
    // Both completions report success, so the only failure is the one the session throws when
    // asked whether it is aborting.
    std::vector<row> const rows = {
        {"i2p destination", [](torrent_probe& t) { t.on_i2p_resolve({}, "destination", peer_info::tracker); }},
        {"tracker peer by name",
         [](torrent_probe& t) {
             t.on_tracker_peer_lookup({}, {boost::asio::ip::make_address("127.0.0.2")}, 6881, protocol_version::V1);
         }},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto const t = make(kind::magnet);
        // Starting unpaused gives meaning to the later check that the error did not pause the
        // torrent.
        ASSERT_FALSE(t->is_paused());
        // Throwing is limited to the completion itself; the checks below run the session again and
        // must not meet the exception.
        loop.impl->throwing = true;
        r.complete(*t);
        loop.impl->throwing = false;
        test::expect_ended_on_exception(loop, *t, errors::make_error_code(errors::no_memory));
    }
}

TEST_F(peer_discovery, a_reply_after_the_torrent_is_gone_is_dropped)
{
    auto t = make(kind::magnet);
    t->dht_announce();
    ASSERT_EQ(loop.impl->dht_announces.size(), 1u);
    // Releases the test's reference while the recorded callback still exists, so the callback must
    // neither keep the torrent alive nor use it once it is gone.
    t.reset();
    // The reply is a usable one with a peer in it, so the missing alert can only be due to the
    // torrent having gone.
    loop.impl->dht_announces.front().done({tcp_endpoint(boost::asio::ip::make_address("127.0.0.2"), 6881)});
    loop.ios.restart();
    loop.ios.poll();
    EXPECT_TRUE(loop.popped<dht_reply_alert>().empty());
}

// When a torrent asks local discovery to announce, and with which port.
TEST_F(peer_discovery, lsd_gates)
{
    int const port = loop.impl->listen_port();
    int const ssl_port = loop.impl->ssl_listen_port();
    // With a real port, an announce that left the port at 0 could not match the expected records.
    ASSERT_NE(port, 0);
    // Local discovery also announces each hash separately, v1 first; the vector comparison makes
    // that order part of the test.
    auto const both = [](int p) { return std::vector<lsd_announce_record>{{v1_hash, p}, {v2_truncated, p}}; };
    struct row
    {
        char const* name;
        kind k;
        bool mixed_i2p;
        bool session_lsd;
        gates_t gates;
        std::vector<lsd_announce_record> announces;
    };
    // Most rows start from the hybrid magnet, which announces twice when nothing interferes, and
    // change one thing. The private row marks its files as checked so that the unchecked gate
    // cannot be the cause. Unlike the DHT pass, these gates are judged by the recorded announces
    // alone, not by log lines.
    std::vector<row> const rows = {
        {"both versions", kind::hybrid_magnet, false, true, {}, both(port)},
        {"an SSL torrent gives the SSL port", kind::hybrid_magnet, false, true,
         [](torrent_probe& g) { g.m_ssl_torrent = true; }, both(ssl_port)},
        {"aborted", kind::hybrid_magnet, false, true, [](torrent_probe& g) { g.m_abort = true; }, {}},
        {"discovery disabled for the torrent",
         kind::hybrid_magnet,
         false,
         true,
         [](torrent_probe& g) { g.m_enable_lsd = false; },
         {}},
        {"unchecked metadata", kind::public_metadata, false, true, {}, {}},
        {"announcing switched off",
         kind::hybrid_magnet,
         false,
         true,
         [](torrent_probe& g) { g.m_announce_to_lsd = false; },
         {}},
        {"private", kind::private_metadata, false, true, [](torrent_probe& g) { g.m_files_checked = true; }, {}},
        {"i2p without mixed peers", kind::hybrid_magnet, false, true, [](torrent_probe& g) { g.m_i2p = true; }, {}},
        {"i2p with mixed peers", kind::hybrid_magnet, true, true, [](torrent_probe& g) { g.m_i2p = true; }, both(port)},
        {"paused", kind::hybrid_magnet, false, true, [](torrent_probe& g) { g.m_paused = true; }, {}},
        {"session paused", kind::hybrid_magnet, false, true, [](torrent_probe& g) { g.m_session_paused = true; }, {}},
        {"no local discovery", kind::hybrid_magnet, false, false, {}, {}},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        settings_pack p;
        p.set_bool(settings_pack::allow_i2p_mixed, r.mixed_i2p);
        // Set before turn() because the torrent asks the session about local discovery during the
        // pass.
        loop.impl->lsd = r.session_lsd;
        turn(p, r.k, r.gates, &aux::torrent::lsd_announce);
        // Compares hashes, ports, order and count together; a closed gate must leave the list
        // empty.
        EXPECT_EQ(loop.impl->lsd_announces, r.announces);
    }
}

TEST_F(peer_discovery, handle_reaches_the_dht_announce)
{
    auto t = make(kind::hybrid_magnet);
    torrent_handle const h = t->get_handle();
    h.force_dht_announce();
    // Runs whatever the handle queued before the announces are counted, one for each hash of the
    // hybrid torrent.
    drain();
    EXPECT_EQ(loop.impl->dht_announces.size(), 2u);

    // The handle does not keep the torrent alive, so once the last owner lets go, a call through
    // it throws instead of being ignored.
    t.reset();
    EXPECT_THROW(h.force_dht_announce(), system_error);
}

TEST(peer_discovery_without_dht, the_session_has_no_dht_node)
{
    // Uses the ordinary session loop rather than the recording session, so the answer about the
    // DHT is the real one.
    test::session_loop loop;
    auto const t = std::make_shared<aux::torrent>(*loop.impl, false, test::magnet_params(info_hash_t(v1_hash)));
    // Asking for the base type empties the alert queue, so the lines collected below start with
    // the forced announce.
    loop.popped<alert>();
    t->get_handle().force_dht_announce();
    loop.ios.restart();
    loop.ios.poll();
    std::vector<std::string> lines;
    for (auto const* a : loop.popped<torrent_log_alert>()) lines.emplace_back(a->log_message());
    // The missing DHT is the only reason logged, and no start line may appear.
    EXPECT_EQ(lines, std::vector<std::string>{"DHT: no dht initialized"});
}

} // namespace
} // namespace quillon
