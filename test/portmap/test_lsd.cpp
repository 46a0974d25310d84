// Local service discovery between instances on a veth pair, inside a network namespace the test
// makes: announcements, their repeats, and the checks on what arrives.
#include "quillon/aux/lsd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/multicast.hpp>

#include "quillon/aux/bt_search.hpp"
#include "quillon/hex.hpp"
#include "support/multicast_listener.hpp"
#include "support/network_namespace.hpp"
#include "support/run_until.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using std::chrono::steady_clock;

// Stands in for the session: it keeps each reported peer and each log line, so the tests can
// observe an instance from outside. Entry i of times belongs to entry i of lines, which holds
// because log_lsd appends to both.
class lsd_recorder final : public lsd_callback
{
public:
    void on_lsd_peer(tcp_endpoint const& peer, sha1_hash const& info_hash) override
    {
        peers.emplace_back(peer, info_hash);
    }
    // Must be true, since the tests below follow sends, refusals and errors through the log.
    bool should_log_lsd() const override { return true; }
    void log_lsd(char const* msg) const override
    {
        lines.emplace_back(msg);
        times.push_back(steady_clock::now());
    }
    bool logged(std::string const& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    bool found(tcp_endpoint const& peer, sha1_hash const& ih) const
    {
        return std::find(peers.begin(), peers.end(), std::make_pair(peer, ih)) != peers.end();
    }
    // The moments at which exactly this line was logged, oldest first, so the size is also the
    // number of times it occurred.
    std::vector<steady_clock::time_point> times_of(std::string const& line) const
    {
        std::vector<steady_clock::time_point> t;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) t.push_back(times[i]);
        return t;
    }

    std::vector<std::pair<tcp_endpoint, sha1_hash>> peers;
    // Mutable because the callback interface declares log_lsd const, yet recording has to append.
    mutable std::vector<std::string> lines;
    mutable std::vector<steady_clock::time_point> times;
};

// Expects 40 hex digits, which fill the 20 bytes of the hash.
sha1_hash hash_of(std::string const& hex)
{
    sha1_hash h;
    from_hex(hex, h.data());
    return h;
}

// Written in lower case because the tests build expected log lines from these texts and compare
// them exactly.
std::string const torrent_a = "00112233445566778899aabbccddeeff00112233";
std::string const torrent_b = "ffeeddccbbaa99887766554433221100ffeeddcc";

// lsd0 (10.77.0.1, 10.77.0.3 and the out-of-network 192.168.77.1) paired with lsd1 (10.77.0.2).
std::string make_links()
{
    if (!test::set_link_up("lo")) return "lo would not come up";
    if (!test::add_link("lsd0", "veth", "lsd1")) return "no veth pair";
    bool const ok =
        test::set_link_up("lsd0") && test::set_link_up("lsd1") && test::change_address("lsd0", "10.77.0.1", 24, true)
        && test::change_address("lsd0", "10.77.0.3", 24, true) && test::change_address("lsd0", "192.168.77.1", 24, true)
        && test::change_address("lsd1", "10.77.0.2", 24, true);
    return ok ? "" : "setting up the links failed";
}

// One instance on lsd0's 10.77.0.1, started; `error` says why it could not start.
struct started_lsd
{
    // A constructor cannot return the error text, so it is stored, and each user has to check
    // error before going on.
    started_lsd()
    {
        error_code ec;
        instance->start(ec);
        if (ec) error = "start: " + ec.message();
    }

    boost::asio::io_context ioc;
    lsd_recorder heard;
    std::shared_ptr<lsd> instance =
        std::make_shared<lsd>(ioc, heard, make_address("10.77.0.1"), make_address("255.255.255.0"));
    std::string error;
};

// Runs a body in a namespace of its own; where none can be made the test is skipped.
void expect_in_namespace(std::string (*body)())
{
    std::optional<std::string> const result = test::run_in_network_namespace(body);
    // Skipping returns from this helper only. That is enough because the tests make this call as
    // their sole statement.
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    EXPECT_EQ(*result, "");
}

// Instance a sits on one end of the pair and b on the other, and both run on one io_context. Sends
// are counted through a's own log, reception through b's recorded peers.
std::string announce_and_hear()
{
    if (std::string const e = make_links(); !e.empty()) return e;
    boost::asio::io_context ioc;
    lsd_recorder heard_a, heard_b;
    address const mask = make_address("255.255.255.0");
    auto a = std::make_shared<lsd>(ioc, heard_a, make_address("10.77.0.1"), mask);
    auto b = std::make_shared<lsd>(ioc, heard_b, make_address("10.77.0.2"), mask);
    error_code ec;
    a->start(ec);
    if (ec) return "start a: " + ec.message();
    b->start(ec);
    if (ec) return "start b: " + ec.message();

    // The second announcement supersedes the repeats of the first.
    a->announce(hash_of(torrent_a), 6881);
    a->announce(hash_of(torrent_b), 6882);
    // The times at which a logged an announcement with this hash and port.
    auto const sent = [&](std::string const& ih, int port) {
        return heard_a.times_of("==> LSD: ih: " + ih + " port: " + std::to_string(port) + " [iface: 10.77.0.1]");
    };
    if (!test::run_until(ioc, [&] { return sent(torrent_b, 6882).size() >= 3; })) return "the repeats never came";
    // The condition is never true, so this runs for the full second, long enough for a surplus
    // fourth send to show up in the log.
    test::run_until(
        ioc, [] { return false; }, std::chrono::seconds(1));
    if (sent(torrent_a, 6881).size() != 1) return "the first announcement was repeated";
    auto const repeats = sent(torrent_b, 6882);
    if (repeats.size() != 3) return "not three sends but " + std::to_string(repeats.size());
    // Both gaps are measured from the log: the second send at least 2 s after the first, and the
    // third at least 6 s after the first. Sends at 0, 2 and 6 seconds would just pass.
    if (repeats[1] - repeats[0] < std::chrono::seconds(2) || repeats[2] - repeats[0] < std::chrono::seconds(6))
        return "the repeats came early";

    tcp_endpoint const from_a(make_address("10.77.0.1"), 6881);
    // Both hashes have to arrive, each with the port it was announced with, so the first
    // announcement did go out once before it was superseded.
    if (!test::run_until(ioc, [&] {
            return heard_b.found(from_a, hash_of(torrent_a))
                   && heard_b.found({from_a.address(), 6882}, hash_of(torrent_b));
        }))
        return "b did not hear a";
    char own[80];
    // Multicast sent by a also comes back to a. It recognises its own messages by the cookie,
    // logged in hex, and must not report itself as a peer.
    std::snprintf(own, sizeof(own), "<== LSD: ignoring packet (cookie matched our own): %x", a->cookie());
    if (!heard_a.logged(own) || !heard_a.peers.empty()) return "a took its own announcement";

    // Closed, it sends nothing more.
    a->close();
    // An announcement leaves a log line, so an unchanged count after the call shows that nothing
    // was sent.
    std::size_t const lines = heard_a.lines.size();
    a->announce(hash_of(torrent_a), 6881);
    if (heard_a.lines.size() != lines) return "a closed instance announced";
    return "";
}

TEST(lsd, announces_three_times_and_hears_the_others) { expect_in_namespace(announce_and_hear); }

std::string leave_with_a_hop_limit_of_32()
{
    if (std::string const e = make_links(); !e.empty()) return e;
    // Listens on lsd1's address, at the far end of the pair, so the datagram has to cross the
    // link. It joins before the instance starts, so the first announcement cannot be missed.
    test::multicast_listener listener("239.192.152.143", lsd_port, "10.77.0.2");
    if (!listener.valid()) return "the listener could not join the group";
    started_lsd s;
    if (!s.error.empty()) return s.error;
    s.instance->announce(hash_of(torrent_a), 6881);
    // The filter passes over any other datagram that reaches the group.
    auto const d = listener.receive([](test::multicast_datagram const& m) { return m.bytes.starts_with("BT-SEARCH"); });
    if (!d) return "no announcement crossed the link";
    if (d->ttl != 32) return "hop limit " + std::to_string(d->ttl);
    return "";
}

TEST(lsd, announcements_leave_with_a_hop_limit_of_32) { expect_in_namespace(leave_with_a_hop_limit_of_32); }

// Sends hand-made datagrams to a running instance and waits for the log line each must cause. Most
// are refused, each for a different reason, and at the end the peers reported must be exactly
// those of the two good ones.
std::string check_what_arrives()
{
    if (std::string const e = make_links(); !e.empty()) return e;
    started_lsd s;
    if (!s.error.empty()) return s.error;

    char cookie[16];
    std::snprintf(cookie, sizeof(cookie), "%x", s.instance->cookie());
    // Every header passed in brings its own line ending, and the blank line added here ends the
    // message. The row for an incomplete message is written out by hand because it lacks that
    // line.
    auto const message = [](std::string const& method, std::string const& headers) {
        return method + " * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\n" + headers + "\r\n";
    };
    struct row
    {
        char const* sender;
        std::string datagram;
        std::string line;
    };
    // No two rows expect the same line, so a match cannot come from an earlier row. The
    // out-of-network row repeats the first datagram byte for byte, which leaves the sender's
    // address as the only reason to refuse it.
    row const rows[] = {
        {"10.77.0.3", message("BT-SEARCH", "Port: 7000\r\nInfohash: " + torrent_a + "\r\n"),
         "<== LSD: 10.77.0.3:7000 ih: " + torrent_a},
        {"192.168.77.1", message("BT-SEARCH", "Port: 7000\r\nInfohash: " + torrent_a + "\r\n"),
         "<== LSD: receive from out of network: 192.168.77.1"},
        {"10.77.0.3", message("NOTIFY", "Port: 7000\r\n"), "<== LSD: invalid HTTP method: notify"},
        {"10.77.0.3", message("BT-SEARCH", "Infohash: " + torrent_a + "\r\n"),
         "<== LSD: invalid BT-SEARCH, missing port"},
        {"10.77.0.3", message("BT-SEARCH", "Port: 65535\r\n"), "<== LSD: invalid BT-SEARCH port value: 65535"},
        {"10.77.0.3", message("BT-SEARCH", "Port: 7001\r\nInfohash: " + torrent_b + "\r\ncookie: " + cookie + "\r\n"),
         std::string("<== LSD: ignoring packet (cookie matched our own): ") + cookie},
        {"10.77.0.3", message("BT-SEARCH", "Port: 7002\r\nInfohash: 0011\r\n"),
         "<== LSD: invalid BT-SEARCH, invalid infohash: 0011"},
        {"10.77.0.3", "BT-SEARCH * HTTP/1.1\r\nPort: 7003\r\n", "<== LSD: incomplete HTTP message"},
        // Forty zeros are passed over; the header after them counts.
        {"10.77.0.3",
         message("BT-SEARCH",
                 "Port: 7004\r\nInfohash: " + std::string(40, '0') + "\r\nInfohash: " + torrent_b + "\r\n"),
         "<== LSD: 10.77.0.3:7004 ih: " + torrent_b},
    };
    for (row const& r : rows)
    {
        // Binding to the row's address decides which sender the instance sees. Port 0 lets the
        // system choose a free port.
        udp::socket sender(s.ioc, udp::endpoint(make_address(r.sender), 0));
        // The outgoing link is picked by address as well, since a multicast destination alone does
        // not say which link to use.
        sender.set_option(boost::asio::ip::multicast::outbound_interface(make_address(r.sender).to_v4()));
        sender.send_to(boost::asio::buffer(r.datagram), udp::endpoint(make_address("239.192.152.143"), lsd_port));
        // Waiting for each line before sending the next keeps the rows in order, and with it the
        // order of the reported peers.
        if (!test::run_until(s.ioc, [&] { return s.heard.logged(r.line); })) return "never logged: " + r.line;
    }
    // The ports are those of the Port header, 7000 and 7004, not the ones the sending sockets were
    // given.
    std::vector<std::pair<tcp_endpoint, sha1_hash>> const expected = {
        {{make_address("10.77.0.3"), 7000}, hash_of(torrent_a)},
        {{make_address("10.77.0.3"), 7004}, hash_of(torrent_b)}};
    if (s.heard.peers != expected) return "other peers reported: " + std::to_string(s.heard.peers.size());
    return "";
}

TEST(lsd, checks_what_arrives_before_reporting_it) { expect_in_namespace(check_what_arrives); }

std::string stop_on_a_send_error()
{
    if (std::string const e = make_links(); !e.empty()) return e;
    started_lsd s;
    if (!s.error.empty()) return s.error;
    // The address announcements leave from goes away: sending fails for good, not for a moment.
    if (!test::change_address("lsd0", "10.77.0.1", 24, false)) return "the address would not go";
    s.instance->announce(hash_of(torrent_a), 6881);
    // Searches by the start of the line, because the error number after the parenthesis depends on
    // the system.
    auto const failure = std::find_if(s.heard.lines.begin(), s.heard.lines.end(), [](std::string const& line) {
        return line.starts_with("*** LSD: failed to send message: (");
    });
    if (failure == s.heard.lines.end()) return "no send failure logged";
    // A would-block error is temporary and must not disable the instance, so a failure of that
    // kind would not test what is meant here.
    if (failure->find("(" + std::to_string(EAGAIN) + ")") != std::string::npos) return "only would-block: " + *failure;
    // Disabled: neither the repeats nor a new announcement send anything.
    std::size_t const lines = s.heard.lines.size();
    s.instance->announce(hash_of(torrent_b), 6882);
    // Three seconds of waiting, past the 2 s after which a first repeat may come, so a timer still
    // running would add a line.
    test::run_until(
        s.ioc, [] { return false; }, std::chrono::seconds(3));
    if (s.heard.lines.size() != lines) return "it went on after the failure: " + s.heard.lines.back();
    return "";
}

// The announcement that fails and the silence after it are both judged from the log alone.
TEST(lsd, a_send_error_other_than_would_block_disables_it) { expect_in_namespace(stop_on_a_send_error); }

} // namespace
} // namespace quillon::aux
