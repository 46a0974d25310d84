// Transfers between a quillon session and independent clients (Transmission, aria2) through
// opentracker, everything on 127.0.0.1: each side downloads a torrent the other seeds, and the data
// is compared byte for byte. A test skips when a program it needs is not installed.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/entry.hpp"
#include "quillon/hasher.hpp"
#include "quillon/hex.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/session.hpp"
#include "quillon/session_params.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/stats_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/tracker_alerts.hpp"
#include "support/child_program.hpp"
#include "support/session_counters.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::child_program;
using test::find_program;

// How long one transfer may take before the test gives up and shows the logs.
constexpr auto transfer_deadline = 90s;
constexpr int payload_size = 3 * 1024 * 1024 + 12345;
constexpr int piece_size = 64 * 1024;

// A free TCP and UDP port on 127.0.0.1, as far as one can tell by binding it once.
int free_port()
{
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

void write_file(fs::path const& p, std::string const& data)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(data.data(), std::streamsize(data.size()));
}

// How the two clients connect: over TCP only, or over uTP only with quillon refusing TCP.
enum class transport
{
    tcp,
    utp,
};

// What quillon saw while a transfer ran: its connections by transport, and its uTP payload packets.
struct transports_seen
{
    int utp_peers = 0;
    int other_peers = 0;

    void sample(torrent_handle const& h)
    {
        std::vector<peer_info> peers;
        h.get_peer_info(peers);
        for (peer_info const& p : peers)
        {
            if (p.flags & (peer_info::connecting | peer_info::handshake)) continue;
            ++((p.flags & peer_info::utp_socket) ? utp_peers : other_peers);
        }
    }
};

// What every test shares: a folder, the payload, its torrent announcing to opentracker, and the
// tracker itself.
class interop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto const tracker = find_program("opentracker");
        if (!tracker) GTEST_SKIP() << "opentracker is not installed (./setup.sh installs it)";

        std::mt19937 rng(7);
        payload.resize(payload_size);
        for (auto& c : payload) c = char(rng());

        tracker_port = free_port();
        fs::path const tracker_dir = root() / "tracker";
        fs::create_directories(tracker_dir);
        // opentracker drops its privileges: its folder must be readable to everyone.
        fs::permissions(root(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(tracker_dir, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);

        make_torrent();
        // Only this torrent's info-hash is served.
        write_file(tracker_dir / "whitelist.txt", info_hash_hex + "\n");
        fs::permissions(tracker_dir / "whitelist.txt", fs::perms::others_read, fs::perm_options::add);
        opentracker.emplace(std::vector<std::string>{*tracker, "-i", "127.0.0.1", "-p", std::to_string(tracker_port),
                                                     "-P", std::to_string(tracker_port), "-d", tracker_dir.string(),
                                                     "-w", "whitelist.txt", "-u", "nobody"},
                            root() / "opentracker.log");
        // Until it answers.
        for (int i = 0; i < 50; ++i)
        {
            boost::asio::io_context ioc;
            boost::asio::ip::tcp::socket s(ioc);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::make_address("127.0.0.1"), std::uint16_t(tracker_port)}, ec);
            if (!ec) break;
            std::this_thread::sleep_for(100ms);
        }
    }

    fs::path root() const { return fs::path(dir.path()); }
    std::string announce_url() const { return "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"; }

    // A v1 torrent of one file, hashed here.
    void make_torrent()
    {
        std::vector<create_file_entry> files;
        files.emplace_back("payload.bin", std::int64_t(payload.size()), file_flags_t{}, 0, "");
        create_torrent ct(std::move(files), piece_size, create_flags::v1_only);
        for (int i = 0; i < ct.num_pieces(); ++i)
        {
            std::size_t const at = std::size_t(i) * piece_size;
            std::size_t const n = std::min<std::size_t>(piece_size, payload.size() - at);
            ct.set_hash(piece_index_t(i), hasher(payload.data() + at, int(n)).final());
        }
        ct.add_tracker(announce_url());
        std::vector<char> const buf = ct.generate_buf();
        torrent_file = root() / "payload.torrent";
        write_file(torrent_file, std::string(buf.begin(), buf.end()));
        ti = std::make_shared<torrent_info>(std::span<char const>(buf.data(), buf.size()));
        sha1_hash const ih = ti->info_hashes().v1;
        info_hash_hex = to_hex({ih.data(), ih.size()});
    }

    // Encrypted: quillon requires RC4 both ways, as the other client does.
    settings_pack session_settings(bool encrypted, transport t = transport::tcp) const
    {
        settings_pack p = test::quiet_settings();
        if (encrypted)
        {
            p.set_int(settings_pack::out_enc_policy, settings_pack::pe_forced);
            p.set_int(settings_pack::in_enc_policy, settings_pack::pe_forced);
            p.set_int(settings_pack::allowed_enc_level, settings_pack::pe_rc4);
        }
        auto const mask =
            alert_category::error | alert_category::status | alert_category::tracker | alert_category::storage;
        p.set_int(settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(mask)));
        // Every peer is on 127.0.0.1.
        p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
        bool const utp = t == transport::utp;
        p.set_bool(settings_pack::enable_outgoing_utp, utp);
        p.set_bool(settings_pack::enable_incoming_utp, utp);
        p.set_bool(settings_pack::enable_outgoing_tcp, !utp);
        p.set_bool(settings_pack::enable_incoming_tcp, !utp);
        return p;
    }

    // quillon's transfer went over uTP alone: every connection it had was uTP, and uTP packets
    // with payload went the way the data did, at least as many as the payload needs.
    void expect_utp_carried_the_payload(session& s, transports_seen const& seen, bool received)
    {
        EXPECT_GT(seen.utp_peers, 0);
        EXPECT_EQ(seen.other_peers, 0);
        auto const counters = test::session_counters(s);
        std::int64_t const packets =
            counters[received ? aux::counters::utp_payload_pkts_in : aux::counters::utp_payload_pkts_out];
        // No uTP datagram carries more than 1500 bytes of payload.
        EXPECT_GE(packets, std::int64_t(payload.size()) / 1500);
    }

    // A quillon torrent of the payload saving to `save`, seeding when the file is there.
    torrent_handle add_to_quillon(session& s, fs::path const& save)
    {
        add_torrent_params p;
        p.ti = ti;
        p.save_path = save.string();
        return s.add_torrent(std::move(p));
    }

    // Waits for quillon's torrent to finish, failing with `logs` at the deadline; `transports`
    // gets what quillon was connected through meanwhile.
    void wait_for_quillon_finished(session& s, torrent_handle const& h, std::string const& who,
                                   std::function<std::string()> logs, transports_seen& transports)
    {
        auto const deadline = clock_type::now() + transfer_deadline;
        std::vector<std::string> seen;
        while (clock_type::now() < deadline)
        {
            std::vector<alert*> alerts;
            s.wait_for_alert(250ms);
            transports.sample(h);
            s.pop_alerts(&alerts);
            for (alert* a : alerts)
            {
                if (a->type() == torrent_finished_alert::alert_type) return;
                seen.push_back(a->message());
            }
        }
        std::string all;
        for (auto const& line : seen) all += line + "\n";
        FAIL() << "quillon did not finish downloading from " << who << " in time\nquillon alerts:\n"
               << all << "\n"
               << logs();
    }

    // Waits for a file to equal the payload; `while_waiting` runs at each look.
    bool wait_for_payload(
        fs::path const& file, std::function<bool()> still_running = [] { return true; },
        std::function<void()> while_waiting = [] {})
    {
        auto const deadline = clock_type::now() + transfer_deadline;
        while (clock_type::now() < deadline)
        {
            while_waiting();
            if (fs::exists(file) && fs::file_size(file) == payload.size() && test::read_file(file) == payload)
                return true;
            if (!still_running()) return fs::exists(file) && test::read_file(file) == payload;
            std::this_thread::sleep_for(250ms);
        }
        return false;
    }

    // Transmission's daemon with its own configuration folder, bound to 127.0.0.1, without DHT,
    // local discovery, peer exchange or port mapping, with uTP only for transport::utp; `data` is
    // its download folder.
    struct transmission
    {
        std::unique_ptr<child_program> daemon;
        std::string remote;
        int rpc_port = 0;
        fs::path dir;

        std::string logs() const
        {
            return "transmission-daemon log:\n" + (daemon ? daemon->log() : std::string()) + "\n";
        }
        std::string rpc(std::vector<std::string> args) const
        {
            args.insert(args.begin(), {remote, "127.0.0.1:" + std::to_string(rpc_port)});
            return test::run_program(std::move(args), dir / "remote.log");
        }
    };

    // Encrypted: Transmission requires encryption (RC4) on every connection.
    std::optional<transmission> start_transmission(fs::path const& data, bool encrypted,
                                                   transport over = transport::tcp)
    {
        auto const daemon = find_program("transmission-daemon");
        auto const remote = find_program("transmission-remote");
        if (!daemon || !remote) return std::nullopt;
        transmission t;
        t.dir = root() / "transmission";
        t.remote = *remote;
        t.rpc_port = free_port();
        fs::create_directories(t.dir / "config");
        fs::create_directories(data);
        std::string const settings =
            R"({
    "dht-enabled": false, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": )"
            + std::string(over == transport::utp ? "true" : "false") + R"(,
    "port-forwarding-enabled": false, "bind-address-ipv4": "127.0.0.1", "bind-address-ipv6": "::1",
    "peer-port": )"
            + std::to_string(free_port()) + R"(, "peer-port-random-on-start": false,
    "rpc-enabled": true, "rpc-bind-address": "127.0.0.1", "rpc-port": )"
            + std::to_string(t.rpc_port) + R"(,
    "rpc-authentication-required": false, "rpc-whitelist-enabled": true, "rpc-whitelist": "127.0.0.1",
    "rpc-host-whitelist-enabled": false,
    "download-dir": ")"
            + data.string() + R"(", "incomplete-dir-enabled": false, "rename-partial-files": false,
    "encryption": )"
            + std::string(encrypted ? "2" : "0")
            + R"(, "blocklist-enabled": false, "ratio-limit-enabled": false, "idle-seeding-limit-enabled": false,
    "speed-limit-up-enabled": false, "speed-limit-down-enabled": false, "alt-speed-enabled": false,
    "watch-dir-enabled": false, "start-added-torrents": true, "message-level": 3
})";
        write_file(t.dir / "config" / "settings.json", settings);
        t.daemon = std::make_unique<child_program>(
            std::vector<std::string>{*daemon, "-f", "-g", (t.dir / "config").string()}, t.dir / "daemon.log");
        // Until its RPC port answers.
        for (int i = 0; i < 100; ++i)
        {
            boost::asio::io_context ioc;
            boost::asio::ip::tcp::socket s(ioc);
            boost::system::error_code ec;
            s.connect({boost::asio::ip::make_address("127.0.0.1"), std::uint16_t(t.rpc_port)}, ec);
            if (!ec) break;
            std::this_thread::sleep_for(100ms);
        }
        return t;
    }

    // aria2 with DHT, local discovery and peer exchange off, bound to 127.0.0.1.
    // Encrypted: aria2 requires encryption with RC4 at least.
    std::optional<child_program> start_aria2(fs::path const& data, bool seed, bool encrypted)
    {
        auto const aria2 = find_program("aria2c");
        if (!aria2) return std::nullopt;
        fs::create_directories(data);
        std::vector<std::string> argv{*aria2,
                                      "--dir=" + data.string(),
                                      "--enable-dht=false",
                                      "--enable-dht6=false",
                                      "--bt-enable-lpd=false",
                                      "--enable-peer-exchange=false",
                                      "--disable-ipv6=true",
                                      "--interface=127.0.0.1",
                                      "--listen-port=" + std::to_string(free_port()),
                                      "--no-conf=true",
                                      "--file-allocation=none",
                                      "--summary-interval=0",
                                      "--console-log-level=info",
                                      "--bt-tracker-interval=1",
                                      "--check-integrity=true"};
        if (encrypted)
        {
            argv.push_back("--bt-require-crypto=true");
            argv.push_back("--bt-min-crypto-level=arc4");
        }
        if (seed)
            argv.push_back("--seed-ratio=0.0");
        else
            argv.push_back("--seed-time=0");
        argv.push_back(torrent_file.string());
        return std::optional<child_program>(std::in_place, std::move(argv),
                                            root() / (seed ? "aria2-seed.log" : "aria2.log"));
    }

    // With a magnet link quillon first gets the metadata from Transmission.
    void quillon_downloads_from_transmission(bool encrypted, transport over = transport::tcp, bool magnet = false)
    {
        fs::path const seed_dir = root() / "transmission-data";
        write_file(seed_dir / "payload.bin", payload);
        auto t = start_transmission(seed_dir, encrypted, over);
        if (!t)
            GTEST_SKIP() << "transmission-daemon and transmission-remote are not installed (./setup.sh installs them)";
        t->rpc({"-a", torrent_file.string()});
        t->rpc({"-t", "all", "-v"});
        // The seed announces before quillon asks the tracker.
        std::this_thread::sleep_for(2s);

        // A magnet link needs the metadata extension, one of the default plugins.
        session s(session_params(session_settings(encrypted, over),
                                 magnet ? default_plugins() : std::vector<std::shared_ptr<plugin>>{}));
        torrent_handle h;
        if (magnet)
        {
            add_torrent_params p = parse_magnet_uri("magnet:?xt=urn:btih:" + info_hash_hex + "&tr=" + announce_url());
            p.save_path = (root() / "quillon").string();
            h = s.add_torrent(std::move(p));
        }
        else
        {
            h = add_to_quillon(s, root() / "quillon");
        }
        transports_seen transports;
        wait_for_quillon_finished(
            s, h, "Transmission", [&] { return t->logs() + tracker_log(); }, transports);
        // The last writes may still be on their way to the file.
        EXPECT_TRUE(wait_for_payload(root() / "quillon" / "payload.bin")) << "quillon's file differs from the seed's";
        if (over == transport::utp) expect_utp_carried_the_payload(s, transports, true);
    }

    void transmission_downloads_from_quillon(bool encrypted, transport over = transport::tcp)
    {
        write_file(root() / "quillon" / "payload.bin", payload);
        session s(session_params(session_settings(encrypted, over), {}));
        torrent_handle const h = add_to_quillon(s, root() / "quillon");

        fs::path const data = root() / "transmission-data";
        auto t = start_transmission(data, encrypted, over);
        if (!t)
            GTEST_SKIP() << "transmission-daemon and transmission-remote are not installed (./setup.sh installs them)";
        t->rpc({"-a", torrent_file.string()});
        // quillon hears of the new peer at its next announce.
        std::this_thread::sleep_for(2s);
        h.force_reannounce(0, -1, ignore_min_interval);
        transports_seen transports;
        EXPECT_TRUE(wait_for_payload(
            data / "payload.bin", [] { return true; }, [&] { transports.sample(h); }))
            << "Transmission did not download from quillon in time\n"
            << t->logs() << tracker_log();
        if (over == transport::utp) expect_utp_carried_the_payload(s, transports, false);
    }

    void quillon_downloads_from_aria2(bool encrypted)
    {
        fs::path const seed_dir = root() / "aria2-data";
        write_file(seed_dir / "payload.bin", payload);
        auto aria2 = start_aria2(seed_dir, true, encrypted);
        if (!aria2) GTEST_SKIP() << "aria2c is not installed (./setup.sh installs it)";
        std::this_thread::sleep_for(2s);

        session s(session_params(session_settings(encrypted), {}));
        torrent_handle const h = add_to_quillon(s, root() / "quillon");
        transports_seen transports;
        wait_for_quillon_finished(
            s, h, "aria2", [&] { return "aria2 log:\n" + aria2->log() + "\n" + tracker_log(); }, transports);
        // The last writes may still be on their way to the file.
        EXPECT_TRUE(wait_for_payload(root() / "quillon" / "payload.bin")) << "quillon's file differs from the seed's";
    }

    void aria2_downloads_from_quillon(bool encrypted)
    {
        write_file(root() / "quillon" / "payload.bin", payload);
        session s(session_params(session_settings(encrypted), {}));
        torrent_handle const h = add_to_quillon(s, root() / "quillon");

        fs::path const data = root() / "aria2-data";
        auto aria2 = start_aria2(data, false, encrypted);
        if (!aria2) GTEST_SKIP() << "aria2c is not installed (./setup.sh installs it)";
        std::this_thread::sleep_for(2s);
        h.force_reannounce(0, -1, ignore_min_interval);
        EXPECT_TRUE(wait_for_payload(data / "payload.bin", [&] { return !aria2->exited(); }))
            << "aria2 did not download from quillon in time\naria2 log:\n"
            << aria2->log() << "\n"
            << tracker_log();
        auto const status = aria2->exited();
        if (status)
        {
            EXPECT_EQ(*status, 0) << aria2->log();
        }
    }

    std::string tracker_log() { return "opentracker log:\n" + (opentracker ? opentracker->log() : std::string()); }

    test::temp_folder dir;
    std::string payload;
    int tracker_port = 0;
    fs::path torrent_file;
    std::shared_ptr<torrent_info> ti;
    std::string info_hash_hex;
    std::optional<child_program> opentracker;
};

TEST_F(interop, quillon_downloads_from_transmission) { quillon_downloads_from_transmission(false); }

TEST_F(interop, quillon_downloads_from_transmission_with_encryption_required)
{
    quillon_downloads_from_transmission(true);
}

TEST_F(interop, transmission_downloads_from_quillon) { transmission_downloads_from_quillon(false); }

TEST_F(interop, transmission_downloads_from_quillon_with_encryption_required)
{
    transmission_downloads_from_quillon(true);
}

// Over uTP alone, as a swarm of home users often is; quillon refuses TCP.
TEST_F(interop, quillon_downloads_from_transmission_over_utp)
{
    quillon_downloads_from_transmission(false, transport::utp);
}

TEST_F(interop, quillon_downloads_a_magnet_link_from_transmission_over_utp)
{
    quillon_downloads_from_transmission(false, transport::utp, true);
}

TEST_F(interop, transmission_downloads_from_quillon_over_utp)
{
    transmission_downloads_from_quillon(false, transport::utp);
}

TEST_F(interop, quillon_downloads_from_aria2) { quillon_downloads_from_aria2(false); }

TEST_F(interop, quillon_downloads_from_aria2_with_encryption_required) { quillon_downloads_from_aria2(true); }

TEST_F(interop, aria2_downloads_from_quillon) { aria2_downloads_from_quillon(false); }

TEST_F(interop, aria2_downloads_from_quillon_with_encryption_required) { aria2_downloads_from_quillon(true); }

} // namespace
} // namespace quillon
