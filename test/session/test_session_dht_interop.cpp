// quillon and independent clients (aria2, Transmission) find each other's torrents through the DHT
// alone: a magnet link, no tracker, no local discovery or peer exchange. Everything runs in a
// network namespace the test makes, on private addresses of its loopback device, since a client may
// ignore DHT nodes on 127.0.0.0/8. A test skips when its client is not installed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillon/hex.hpp"
#include "quillon/session.hpp"
#include "support/child_program.hpp"
#include "support/dht_sessions.hpp"
#include "support/network_namespace.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

constexpr char const* engine_address = "10.81.0.1";
constexpr char const* client_address = "10.81.0.2";
// The namespace holds nothing but the test's own programs: the client's ports are fixed.
constexpr int client_peer_port = 6881;
constexpr int client_dht_port = 6882;
constexpr int client_rpc_port = 9091;
// Enough engine nodes for a client to count its table as populated before it announces.
constexpr int engine_nodes = 10;
// Each step's wait, and the whole test's, inside the test's own time limit.
constexpr auto step_deadline = 80s;
constexpr auto namespace_deadline = 110s;

std::vector<test::creator_file> const interop_payload = {{"a.bin", 300'000}, {"b.bin", 40'001}};

// What each test shares: the torrent's files on the seeding side, a folder for the downloading side
// and one for the client's own files, made before the namespace so that the test can compare them.
struct interop_case
{
    test::temp_folder seed_dir;
    test::temp_folder download_dir;
    test::temp_folder client_dir;
    std::shared_ptr<torrent_info> ti =
        test::make_shared_folder_torrent(seed_dir.path(), interop_payload, 16384, create_flags::v1_only, 17);
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();

    std::string magnet_link() const
    {
        sha1_hash const ih = ti->info_hashes().v1;
        return "magnet:?xt=urn:btih:" + to_hex({ih.data(), ih.size()});
    }
    std::string torrent_file() const
    {
        std::string const path = client_dir / "t.torrent";
        std::vector<char> const buf = create_torrent(*ti).generate_buf();
        test::write_file(path, std::string_view(buf.data(), buf.size()));
        return path;
    }
    bool downloaded() const
    {
        for (auto const& f : interop_payload)
        {
            std::string const name = "shared/" + f.name;
            if (test::read_file(download_dir / name) != test::read_file(seed_dir / name)) return false;
        }
        return true;
    }
};

// The namespace's addresses: both on loopback, the test's own root owning the files it makes.
std::string make_addresses(interop_case const& c)
{
    if (!test::become_namespace_root(c.uid, c.gid)) return "no root in the namespace";
    if (!test::set_link_up("lo") || !test::change_address("lo", engine_address, 24, true)
        || !test::change_address("lo", client_address, 24, true))
        return "setting up the addresses failed";
    return "";
}

// aria2 with its DHT entered through the first engine node and nothing else to find peers with;
// `source` is a magnet link to download, or a torrent file whose data lies in `dir` to seed.
test::child_program start_aria2(std::string const& aria2, interop_case const& c, test::dht_sessions const& engine,
                                std::string const& dir, std::string const& source, bool seed)
{
    std::vector<std::string> argv{aria2,
                                  "--dir=" + dir,
                                  "--no-conf=true",
                                  "--enable-dht=true",
                                  "--enable-dht6=false",
                                  "--dht-listen-port=" + std::to_string(client_dht_port),
                                  "--dht-entry-point=" + std::string(engine_address) + ":"
                                      + std::to_string(engine.sessions.front()->listen_port()),
                                  "--dht-file-path=" + (c.client_dir / "dht.dat"),
                                  "--bt-enable-lpd=false",
                                  "--enable-peer-exchange=false",
                                  "--disable-ipv6=true",
                                  "--interface=" + std::string(client_address),
                                  "--listen-port=" + std::to_string(client_peer_port),
                                  "--file-allocation=none",
                                  "--summary-interval=0",
                                  "--console-log-level=info",
                                  "--check-integrity=true",
                                  seed ? "--seed-ratio=0.0" : "--seed-time=0",
                                  source};
    return test::child_program(std::move(argv), c.client_dir / "aria2.log");
}

// Waits until something listens on the client's TCP port.
bool client_listens(int port)
{
    auto const deadline = std::chrono::steady_clock::now() + step_deadline;
    boost::asio::io_context ioc;
    for (;;)
    {
        boost::asio::ip::tcp::socket s(ioc);
        error_code ec;
        s.connect({boost::asio::ip::make_address(client_address), std::uint16_t(port)}, ec);
        if (!ec) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// transmission-daemon with its DHT bootstrapped from every engine node, and nothing else to find
// peers with, given `source` (a magnet link, or a torrent file to seed) through its RPC port; `dir`
// is its download folder.
test::child_program start_transmission(std::string const& daemon, std::string const& remote, interop_case const& c,
                                       test::dht_sessions const& engine, std::string const& dir,
                                       std::string const& source, bool seed)
{
    std::string const config = c.client_dir / "config";
    std::filesystem::create_directories(config);
    test::write_file(config + "/settings.json",
                     R"({"dht-enabled": true, "lpd-enabled": false, "pex-enabled": false, "utp-enabled": false,
"port-forwarding-enabled": false, "bind-address-ipv4": ")"
                         + std::string(client_address) + R"(", "bind-address-ipv6": "::1",
"peer-port": )" + std::to_string(client_peer_port)
                         + R"(, "peer-port-random-on-start": false, "encryption": 1,
"rpc-enabled": true, "rpc-bind-address": ")"
                         + std::string(client_address) + R"(", "rpc-port": )" + std::to_string(client_rpc_port)
                         + R"(, "rpc-authentication-required": false, "rpc-whitelist-enabled": false,
"rpc-host-whitelist-enabled": false, "download-dir": ")"
                         + dir + R"(", "incomplete-dir-enabled": false, "rename-partial-files": false,
"ratio-limit-enabled": false, "idle-seeding-limit-enabled": false, "start-added-torrents": true,
"watch-dir-enabled": false, "message-level": 3})");
    std::string nodes;
    for (auto const& s : engine.sessions)
        nodes += std::string(engine_address) + " " + std::to_string(s->listen_port()) + "\n";
    test::write_file(config + "/dht.bootstrap", nodes);
    test::child_program client({daemon, "-f", "-g", config}, c.client_dir / "transmission.log");
    if (!client_listens(client_rpc_port)) return client;
    std::string const rpc = std::string(client_address) + ":" + std::to_string(client_rpc_port);
    test::run_program({remote, rpc, "-a", source}, c.client_dir / "remote.log");
    if (seed) test::run_program({remote, rpc, "-t", "all", "-v"}, c.client_dir / "remote.log");
    // Its bootstrap pings one node every few seconds, and it announces nothing until its table holds
    // enough nodes: the engine's nodes greet it first.
    if (client_listens(client_peer_port))
        for (auto const& s : engine.sessions) s->add_dht_node({client_address, client_peer_port});
    return client;
}

// Waits for the client to have downloaded the seeder's files, the seeder's alerts popped meanwhile.
std::string client_downloads(interop_case const& c, session& seeder, test::child_program& client)
{
    test::transfer_log log;
    auto const deadline = std::chrono::steady_clock::now() + step_deadline;
    while (!c.downloaded())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return "the client never got the files\nits log:\n" + client.log();
        seeder.wait_for_alert(200ms);
        log.pop(seeder);
    }
    return "";
}

// Waits for quillon to download the magnet link from the client seeding it.
std::string quillon_downloads(interop_case const& c, session& downloader, test::child_program& client)
{
    add_torrent_params magnet;
    magnet.info_hashes = c.ti->info_hashes();
    magnet.save_path = c.download_dir.path();
    torrent_handle const h = downloader.add_torrent(magnet);
    test::transfer_log log;
    if (!test::wait_until(
            downloader, log, [&] { return log.torrents_finished > 0 || !log.errors.empty(); }, step_deadline))
        return "quillon never finished: " + std::to_string(log.finished_pieces.size()) + " pieces\nthe client's log:\n"
               + client.log();
    if (!log.errors.empty()) return log.errors.front();
    h.flush_cache();
    if (!test::wait_until(
            downloader, log, [&] { return log.caches_flushed > 0; }, step_deadline))
        return "the cache was never flushed";
    return c.downloaded() ? "" : "quillon's files differ from the client's";
}

enum class direction
{
    client_downloads,
    quillon_downloads,
};

enum class other_client
{
    aria2,
    transmission,
};

// The client and quillon, one seeding and the other fetching its magnet link, in a namespace of
// their own.
void find_each_other_through_the_dht(other_client which, direction d)
{
    bool const aria2 = which == other_client::aria2;
    auto const program = test::find_program(aria2 ? "aria2c" : "transmission-daemon");
    auto const remote = aria2 ? program : test::find_program("transmission-remote");
    if (!program || !remote)
        GTEST_SKIP() << (aria2 ? "aria2c is not installed (./setup.sh installs it)"
                               : "transmission-daemon and transmission-remote are not installed (./setup.sh installs "
                                 "them)");
    interop_case const c;
    std::optional<std::string> const result = test::run_in_network_namespace(
        [&]() -> std::string {
            if (std::string const e = make_addresses(c); !e.empty()) return e;
            // They announce every second, so that a seeder's announce follows the tables filling up.
            test::dht_sessions engine(engine_nodes, 1, engine_address);
            if (!engine.populated(1, step_deadline)) return "the engine's nodes never found each other";
            session& seeder = *engine.sessions[1];
            session& downloader = *engine.sessions[2];
            auto start = [&](std::string const& dir, std::string const& source, bool seed) {
                return aria2 ? start_aria2(*program, c, engine, dir, source, seed)
                             : start_transmission(*program, *remote, c, engine, dir, source, seed);
            };
            if (d == direction::client_downloads)
            {
                test::transfer_log log;
                if (!test::seed_torrent(seeder, log, std::make_shared<torrent_info>(*c.ti), c.seed_dir.path()))
                    return "quillon never seeded";
                auto client = start(c.download_dir.path(), c.magnet_link(), false);
                return client_downloads(c, seeder, client);
            }
            auto client = start(c.seed_dir.path(), c.torrent_file(), true);
            return quillon_downloads(c, downloader, client);
        },
        namespace_deadline);
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    EXPECT_EQ(*result, "");
}

TEST(session_dht_interop, aria2_fetches_a_magnet_link_quillon_seeds)
{
    find_each_other_through_the_dht(other_client::aria2, direction::client_downloads);
}

TEST(session_dht_interop, quillon_fetches_a_magnet_link_aria2_seeds)
{
    find_each_other_through_the_dht(other_client::aria2, direction::quillon_downloads);
}

TEST(session_dht_interop, transmission_fetches_a_magnet_link_quillon_seeds)
{
    find_each_other_through_the_dht(other_client::transmission, direction::client_downloads);
}

TEST(session_dht_interop, quillon_fetches_a_magnet_link_transmission_seeds)
{
    find_each_other_through_the_dht(other_client::transmission, direction::quillon_downloads);
}

} // namespace
} // namespace quillon
