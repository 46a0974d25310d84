// Local discovery in the session: the peers it finds join their torrents or not, a socket whose
// discovery cannot start goes on without, a starting torrent is announced at once; and on a veth
// pair in a network namespace the test makes, two sessions, and a session and Transmission (DHT,
// PEX and port mapping off), find each other by LSD alone, and the torrent moves each way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/ip/multicast.hpp>

#include "quillon/aux/session_impl.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/hex.hpp"
#include "quillon/list_files.hpp"
#include "quillon/network_alerts.hpp"

#include "quillon/session.hpp"
#include "support/child_program.hpp"
#include "support/network_namespace.hpp"
#include "support/running_session.hpp"
#include "support/session_counters.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"

namespace quillon {
namespace {

// Checks what a session does with the peers local discovery names and whether two real clients
// meet by it. Some tests hand reports to on_lsd_peer through sync_call and then read the alerts,
// counters or peer list. The others send multicast over links inside a network namespace, where
// the links must be up and addressed before a session that listens on them is built. The transfer
// helpers run there return a string: empty for success, otherwise the reason of the failure. When
// no namespace can be made the optional around the result is empty, and the test is skipped
// instead of failed.
std::vector<test::creator_file> const lsd_payload = {{"a.bin", 300'000}};

// Settings for a session that listens on one address only, so that its discovery belongs to a
// known end of a link. The address must already be on a link when the session starts.
settings_pack lsd_settings(char const* address)
{
    settings_pack p = test::quiet_settings_without_logs();
    p.set_bool(settings_pack::enable_lsd, true);
    // Port 0 lets the system pick a free port, so sessions don't compete for one. A test that
    // needs the number asks listen_port() afterwards.
    p.set_str(settings_pack::listen_interfaces, std::string(address) + ":0");
    // A torrent is announced every three seconds instead of every five minutes. Not every two: each
    // announcement would then go out with the first repeat of the one before it, and Transmission,
    // hearing the peer twice at once, may open two connections to it and drop both.
    p.set_int(settings_pack::local_service_announce_interval, 3);
    return p;
}

// Builds the veth pair, seeds on one end, downloads on the other and returns the first thing that
// went wrong. Neither session is told the other's address, so a finished download means that an
// announcement got through. It changes links and addresses, and so must run inside the namespace.
std::string find_each_other(std::shared_ptr<torrent_info const> const& ti, std::string const& seed_dir,
                            std::string const& download_dir, uid_t uid, gid_t gid)
{
    // This comes first because making links and setting addresses needs root's rights over the
    // namespace.
    if (!test::become_namespace_root(uid, gid)) return "no root in the namespace";
    if (!test::set_link_up("lo") || !test::add_link("lsdq0", "veth", "lsdq1")) return "no veth pair";
    // The two ends get different addresses of one /24, so each session can reach the other
    // directly, with no gateway between them.
    if (!test::set_link_up("lsdq0") || !test::set_link_up("lsdq1")
        || !test::change_address("lsdq0", "10.79.0.1", 24, true)
        || !test::change_address("lsdq1", "10.79.0.2", 24, true))
        return "setting up the links failed";

    session seeder(session_params(lsd_settings("10.79.0.1"), {}));
    test::transfer_log seed_log;
    // The seeder gets its own copy of the torrent and is seeding before the downloader exists, so
    // the download below never waits for a seed that is still checking its files.
    if (!test::seed_torrent(seeder, seed_log, std::make_shared<torrent_info>(*ti), seed_dir))
        return "the seeder never seeded";

    session downloader(session_params(lsd_settings("10.79.0.2"), {}));
    torrent_handle const h = test::add_download(downloader, *ti, download_dir);
    test::transfer_log log;
    // An error ends the wait as well as a finished torrent, so a failure is reported at once
    // instead of after the full minute. With one announcement every three seconds, about twenty
    // fit into that minute.
    if (!test::wait_until(
            downloader, log, [&] { return log.torrents_finished > 0 || !log.errors.empty(); },
            std::chrono::seconds(60)))
        return "never finished: " + std::to_string(log.finished_pieces.size()) + " pieces";
    // The wait is over for either reason, so the errors have to be looked at before the download
    // counts as done.
    if (!log.errors.empty()) return log.errors.front();
    // Nothing but local discovery named the peers to each other.
    std::vector<alert*> alerts;
    // The wait above popped the downloader's alerts only. What the seeder heard meanwhile is still
    // in its own queue.
    seeder.pop_alerts(&alerts);
    if (test::alerts_of<lsd_peer_alert>(alerts).empty()) return "the seeder never heard the downloader";
    return "";
}

TEST(session_lsd, two_sessions_find_each_other_and_move_a_torrent)
{
    test::temp_folder seed_dir;
    test::temp_folder download_dir;
    // 300000 bytes in pieces of 16384 make 19 pieces: 18 full ones, 294912 bytes, and a last one
    // of 5088. The download thus takes many requests and ends on a short piece.
    auto const ti = test::make_shared_folder_torrent(seed_dir.path(), lsd_payload, 16384, create_flags::v1_only, 7);
    // The ids are read out here because in a new user namespace without an id mapping getuid and
    // getgid return the overflow id, not the real one.
    uid_t const uid = ::getuid();
    gid_t const gid = ::getgid();
    std::optional<std::string> const result = test::run_in_network_namespace(
        [&] { return find_each_other(ti, seed_dir.path(), download_dir.path(), uid, gid); });
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    EXPECT_EQ(*result, "");
}

// A one-file torrent below dir, private or not, v1 only unless flags say otherwise.
std::shared_ptr<torrent_info> small_torrent(std::string const& dir, bool priv,
                                            create_flags_t flags = create_flags::v1_only)
{
    std::filesystem::create_directories(dir + "/shared");
    // 1000 bytes fit into one piece of 16384. The letter gives the private torrent other content,
    // and so another piece hash, than the public one.
    test::write_file(dir + "/shared/a.bin", std::string(1000, priv ? 'p' : 'q'));
    create_torrent ct(list_files(dir + "/shared"), 16384, flags);
    ct.set_priv(priv);
    error_code ec;
    // The files are looked up below dir and not below dir/shared, since their paths in the torrent
    // already start with "shared".
    set_piece_hashes(ct, dir, {}, ec);
    // Encoding the torrent and parsing it again gives a torrent_info like one loaded from a
    // .torrent file, with the info hashes taken from the encoded form.
    std::vector<char> const buf = ct.generate_buf();
    return std::make_shared<torrent_info>(std::span<char const>(buf));
}

// Reports one peer for each of three hashes: a public torrent's, a private torrent's and one the
// session doesn't have. Only the first may lead to an alert, while the counter has to rise for all
// three.
TEST(session_lsd, a_peer_found_joins_its_torrent_unless_private_or_unknown)
{
    test::temp_folder dir;
    session s(test::quiet_params());
    // Indexed by the private flag: hashes[0] is the public torrent's, hashes[1] the private one's.
    sha1_hash hashes[2];
    for (bool priv : {false, true})
    {
        add_torrent_params p;
        p.ti = small_torrent(dir.path() + (priv ? "/private" : "/public"), priv);
        p.save_path = dir.path() + "/save";
        hashes[priv] = p.ti->info_hashes().v1;
        s.add_torrent(p);
    }
    // Removes the alerts that adding the torrents caused, so that those popped later come from the
    // reports.
    test::drain(s);
    using ep = boost::asio::ip::tcp::endpoint;
    ep const public_peer(boost::asio::ip::make_address("10.1.2.3"), 6881);
    // The reports go straight into the session, with no socket or multicast involved, so this test
    // needs no namespace. Each peer has its own address, which tells in the alert whose report was
    // accepted.
    s.sync_call([&](aux::session_impl& impl) {
        impl.on_lsd_peer(public_peer, hashes[0]);
        impl.on_lsd_peer({boost::asio::ip::make_address("10.1.2.4"), 6881}, hashes[1]);
        impl.on_lsd_peer({boost::asio::ip::make_address("10.1.2.5"), 6881}, sha1_hash("unknown torrent hash"));
    });
    std::vector<alert*> const alerts = test::pop(s);
    auto const found = test::alerts_of<lsd_peer_alert>(alerts);
    // An ASSERT and not an EXPECT, because the lines below take the front of the list, which must
    // not be empty.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(std::get<aux::tcp_endpoint>(found.front()->ep), public_peer);
    // The alert names its torrent as every torrent alert does.
    EXPECT_STREQ(found.front()->torrent_name(), "shared");
    EXPECT_TRUE(std::ranges::any_of(
        alerts, [](alert* a) { return a->message().find("lsd add_peer() [ 10.1.2.3:6881 ]") != std::string::npos; }));
    // Every report counts, the refused ones too.
    EXPECT_EQ(test::session_counters(s)[aux::counters::on_lsd_peer_counter], 3);
}

// Both rows have the torrent_log category on, so the line could be delivered in either. They
// differ in session_log alone, which shows that the torrent writes this line only when session
// logging is on too.
TEST(session_lsd, the_torrent_logs_a_local_peer_when_session_logging_is_on)
{
    struct row
    {
        alert_category_t mask;
        bool logged;
    };
    row const rows[] = {
        {alert_category::session_log | alert_category::torrent_log, true},
        {alert_category::torrent_log, false},
    };
    // The text is exactly 20 characters, the size of a SHA-1 hash. The same hash goes into the
    // magnet link and the report, so the peer finds its torrent without any metadata or files.
    sha1_hash const ih("a local peer's hash!");
    for (row const& r : rows)
    {
        SCOPED_TRACE(static_cast<std::uint32_t>(r.mask));
        settings_pack p = test::quiet_settings();
        p.set_int(settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(r.mask)));
        session s(session_params(p, {}));
        s.add_torrent(test::magnet_params(info_hash_t(ih)));
        test::drain(s);
        s.sync_call([&](aux::session_impl& impl) {
            impl.on_lsd_peer({boost::asio::ip::make_address("10.1.2.3"), 6881}, ih);
        });
        std::vector<alert*> const alerts = test::pop(s);
        // The alert type is compared as well as the text, so a session log line with the same
        // words would not count. Counting, instead of searching, also catches a line written
        // twice.
        EXPECT_EQ(std::ranges::count_if(alerts,
                                        [](alert* a) {
                                            return a->type() == torrent_log_alert::alert_type
                                                   && a->message().find("lsd add_peer() [ 10.1.2.3:6881 ]")
                                                          != std::string::npos;
                                        }),
                  r.logged ? 1 : 0);
    }
}

// The torrent is public and its hash is known, so nothing but the I2P flag can keep the peer out.
// The same report is made with allow_i2p_mixed off and on, expecting no alert and then one.
TEST(session_lsd, an_i2p_torrent_takes_a_local_peer_only_where_mixing_is_allowed)
{
    for (bool const mixed : {false, true})
    {
        SCOPED_TRACE(mixed ? "mixed allowed" : "I2P only");
        test::temp_folder dir;
        settings_pack p = test::quiet_settings();
        p.set_bool(settings_pack::allow_i2p_mixed, mixed);
        session s(session_params(p, {}));
        add_torrent_params params;
        params.ti = small_torrent(dir.path(), false);
        params.save_path = dir.path();
        // The flag is added to the default ones, so apart from I2P the torrent behaves like that
        // of the other tests.
        params.flags |= torrent_flags::i2p;
        sha1_hash const v1 = params.ti->info_hashes().v1;
        s.add_torrent(params);
        test::drain(s);
        s.sync_call([&](aux::session_impl& impl) {
            impl.on_lsd_peer({boost::asio::ip::make_address("10.1.2.8"), 6881}, v1);
        });
        EXPECT_EQ(test::alerts_of<lsd_peer_alert>(test::pop(s)).size(), mixed ? 1u : 0u);
    }
}

// Reports one peer under each hash of a hybrid torrent. Both must end up in the same peer list,
// and only the one reported under the v2 hash may carry the v2 hint.
TEST(session_lsd, a_peer_that_announced_the_v2_hash_is_hinted_to_speak_v2)
{
    test::temp_folder dir;
    session s(test::quiet_params());
    add_torrent_params p;
    // Empty flags replace the v1-only default and give a hybrid torrent. The assertion below makes
    // sure that it has both hashes, without which the two reports could not differ.
    p.ti = small_torrent(dir.path(), false, {});
    p.save_path = dir.path() + "/save";
    info_hash_t const hashes = p.ti->info_hashes();
    ASSERT_TRUE(hashes.has_v1() && hashes.has_v2());
    s.add_torrent(p);
    test::drain(s);
    // Each peer: where it came from, and whether it is hinted to speak v2.
    std::string const peers = s.sync_call_ret([&](aux::session_impl& impl) {
        impl.on_lsd_peer({boost::asio::ip::make_address("10.1.2.6"), 6881}, hashes.v1);
        impl.on_lsd_peer({boost::asio::ip::make_address("10.1.2.7"), 6881}, hashes.get(protocol_version::V2));
        // The torrent and its peer list are read inside the same sync_call that reported the
        // peers. Only a string leaves it, so no pointer into the session is used outside.
        std::shared_ptr<aux::torrent> const t = impl.find_torrent(hashes).lock();
        std::string seen;
        // With no torrent or no peer list the string stays empty, so the comparison at the end
        // fails instead of a null pointer being followed.
        if (!t || t->get_peer_list() == nullptr) return seen;
        for (char const* address : {"10.1.2.6", "10.1.2.7"})
        {
            // find_peers gives a range, and each entry in it adds a line. A peer that was stored
            // twice would therefore show up as an extra line.
            auto const [first, last] = t->get_peer_list()->find_peers(boost::asio::ip::make_address(address));
            for (auto it = first; it != last; ++it)
                seen += std::string(address) + " source " + std::to_string((*it)->source) + " v2 "
                        + std::to_string((*it)->pex_flag_0x80) + "\n";
        }
        return seen;
    });
    // The source is printed as a number above, so the flag is turned into the same number here.
    // The cast goes through the unsigned byte, which keeps the value from coming out negative.
    std::string const lsd = std::to_string(static_cast<int>(static_cast<std::uint8_t>(peer_info::lsd)));
    EXPECT_EQ(peers, "10.1.2.6 source " + lsd + " v2 0\n10.1.2.7 source " + lsd + " v2 1\n");
}

TEST(session_lsd, a_socket_whose_discovery_cannot_start_posts_an_error_and_goes_on_without)
{
    std::optional<std::string> const result = test::run_on_private_link([] {
        // The discovery port held without SO_REUSEADDR, which discovery's socket cannot share.
        boost::asio::io_context unused;
        // The holder lives to the end of the lambda, so the port stays taken the whole time the
        // session tries to start its discovery.
        boost::asio::ip::udp::socket const holder(unused, {boost::asio::ip::udp::v4(), 6771});
        session s(session_params(lsd_settings(test::private_link_client), {}));
        // (error, local address) of each lsd_error_alert.
        std::vector<std::pair<error_code, address>> errors;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The error is posted while the session runs, so it may not be there at the first look.
        // The loop ends with the first batch that holds one, or after ten seconds, when the size
        // check below fails.
        while (errors.empty() && std::chrono::steady_clock::now() < deadline)
        {
            s.wait_for_alert(std::chrono::milliseconds(100));
            for (alert* a : test::pop(s))
                if (auto const* e = dynamic_cast<lsd_error_alert const*>(a))
                    errors.emplace_back(e->error, e->local_address);
        }
        // ASSERT_EQ returns from the function it stands in, which must return void. Here it leaves
        // the lambda, before front() would be called on an empty vector.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors.front().first, boost::asio::error::address_in_use);
        // The address in the alert tells which listen socket has to do without discovery.
        EXPECT_EQ(errors.front().second, boost::asio::ip::make_address(test::private_link_client));
        EXPECT_FALSE(s.sync_call_ret([](aux::session_impl& impl) { return impl.has_lsd(); }));
    });
    if (!result) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(*result, "");
}

TEST(session_lsd, a_starting_torrent_is_announced_at_once_not_after_the_interval)
{
    test::temp_folder dir;
    std::optional<std::string> const result = test::run_on_private_link([&] {
        namespace multicast = boost::asio::ip::multicast;
        using boost::asio::ip::udp;
        boost::asio::io_context ioc;
        udp::socket listener(ioc);
        listener.open(udp::v4());
        // The option must be set before the bind. It lets the listener share port 6771 with the
        // discovery socket of the session, which has to open the same port in this namespace.
        listener.set_option(udp::socket::reuse_address(true));
        listener.bind({udp::v4(), 6771});
        // The second address chooses the interface on which the group is joined. Here it is the
        // gateway's end of the link, opposite the address the session listens on.
        listener.set_option(multicast::join_group(boost::asio::ip::make_address_v4("239.192.152.143"),
                                                  boost::asio::ip::make_address_v4(test::private_link_gateway)));

        settings_pack p = lsd_settings(test::private_link_client);
        // Five minutes between announcements: only the start's priority can announce in time.
        p.set_int(settings_pack::local_service_announce_interval, 300);
        session s(session_params(p, {}));
        add_torrent_params params;
        params.ti = small_torrent(dir.path(), false);
        params.save_path = dir.path();
        sha1_hash const v1 = params.ti->info_hashes().v1;
        // The port was chosen by the system, so it is asked of the session. Starting and ending
        // with line breaks, the text matches two whole header lines next to each other, not a part
        // of a longer value.
        std::string const wanted = "\r\nPort: " + std::to_string(s.listen_port())
                                   + "\r\nInfohash: " + to_hex({v1.data(), sha1_hash::size()}) + "\r\n";
        // The torrent is added only after the listener has joined the group. An announcement sent
        // before that would be lost, and the next one is five minutes away.
        s.add_torrent(params);

        std::array<char, 1500> buffer{};
        udp::endpoint sender;
        bool heard = false;
        // Each receive takes one datagram, so the handler calls receive again until the wanted one
        // arrives. A std::function is used because the lambda has to name itself. It, the buffer
        // and the sender are used by reference and must outlive the run below.
        std::function<void()> receive = [&] {
            listener.async_receive_from(boost::asio::buffer(buffer), sender, [&](error_code const& ec, std::size_t n) {
                // After an error nothing is queued again, so the run below is out of work and
                // returns early with heard still false.
                if (ec) return;
                heard = std::string_view(buffer.data(), n).find(wanted) != std::string_view::npos;
                if (heard)
                    ioc.stop();
                else
                    receive();
            });
        };
        receive();
        // Returns when the handler stops the context, when no work is left or after 20 seconds.
        // That is far below the interval of 300, so a regular repeat cannot pass for the
        // announcement at the start.
        ioc.run_for(std::chrono::seconds(20));
        EXPECT_TRUE(heard) << "no BT-SEARCH with " << wanted;
        EXPECT_GE(test::session_counters(s)[aux::counters::on_lsd_counter], 1);
    });
    if (!result) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(*result, "");
}

// transmission-cli on 10.80.0.2 with local discovery and nothing else to find peers with, reading
// its settings and the torrent from dir and keeping the data in data.
test::child_program start_transmission_cli(std::string const& cli, std::string const& dir, std::string const& data)
{
    // The port is the one settings.json names as well. What the program prints goes to
    // transmission.log, whose text the callers add to their failure message.
    return test::child_program({cli, "-g", dir + "/config", "-w", data, "-M", "-p", "51413", dir + "/t.torrent"},
                               dir + "/transmission.log");
}

// The links of both tests: quillon on 10.80.0.1, Transmission on 10.80.0.2, whose multicast leaves
// through its own end of the pair.
std::string make_transmission_links(uid_t uid, gid_t gid)
{
    // Returns an empty string when all is in place, otherwise the step that failed. The steps
    // depend on each other: first root's rights, then the links, then their addresses, then the
    // route.
    if (!test::become_namespace_root(uid, gid)) return "no root in the namespace";
    if (!test::set_link_up("lo") || !test::add_link("lsdt0", "veth", "lsdt1")) return "no veth pair";
    if (!test::set_link_up("lsdt0") || !test::set_link_up("lsdt1")
        || !test::change_address("lsdt0", "10.80.0.1", 24, true)
        || !test::change_address("lsdt1", "10.80.0.2", 24, true))
        return "setting up the links failed";
    if (std::system("ip route add 224.0.0.0/4 dev lsdt1") != 0) return "no multicast route";
    return "";
}

// What Transmission reads: its settings and the torrent.
void write_transmission_files(std::string const& dir, torrent_info const& ti)
{
    std::filesystem::create_directories(dir + "/config");
    // With DHT, PEX and port forwarding off, lpd-enabled is the one source of peers left. Because
    // rename-partial-files is off, an unfinished file already has its final name, so a reader must
    // compare the content and not just look for the file.
    test::write_file(dir + "/config/settings.json",
                     R"({"dht-enabled": false, "lpd-enabled": true, "pex-enabled": false, "utp-enabled": false,
"port-forwarding-enabled": false, "bind-address-ipv4": "10.80.0.2", "bind-address-ipv6": "::1",
"peer-port": 51413, "peer-port-random-on-start": false, "rpc-enabled": false, "encryption": 1,
"incomplete-dir-enabled": false, "rename-partial-files": false, "message-level": 3})");
    std::vector<char> const buf = create_torrent(ti).generate_buf();
    test::write_file(dir + "/t.torrent", std::string_view(buf.data(), buf.size()));
}

// What both Transmission tests share. It is built before the namespace is entered, so the ids are
// the real ones and the files are already on disk when either program starts. The payload is
// written to seed_dir only.
struct transmission_case
{
    std::string cli;
    std::shared_ptr<torrent_info> ti;
    test::temp_folder seed_dir;
    test::temp_folder download_dir;
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();

    explicit transmission_case(std::string program) : cli(std::move(program))
    {
        ti = test::make_shared_folder_torrent(seed_dir.path(), lsd_payload, 16384, create_flags::v1_only, 11);
        // Both folders get the settings and the torrent, because Transmission works in
        // download_dir when it downloads and in seed_dir when it seeds.
        write_transmission_files(download_dir.path(), *ti);
        write_transmission_files(seed_dir.path(), *ti);
    }
};

// Transmission is the downloader here and posts no alerts, so its progress is followed by reading
// the file it writes until that equals the seeded one.
std::string quillon_seeds_to_transmission(transmission_case const& c)
{
    if (std::string const e = make_transmission_links(c.uid, c.gid); !e.empty()) return e;
    session seeder(session_params(lsd_settings("10.80.0.1"), {}));
    test::transfer_log log;
    if (!test::seed_torrent(seeder, log, std::make_shared<torrent_info>(*c.ti), c.seed_dir.path()))
        return "quillon never seeded";
    // Started only once quillon is seeding. The object has to stay in scope while the loop below
    // waits for the program's work.
    test::child_program const leecher = start_transmission_cli(c.cli, c.download_dir.path(), c.download_dir.path());
    std::string const want = test::read_file(c.seed_dir.path() + "/shared/a.bin");
    // 300 rounds of 200 ms give the transfer about a minute.
    for (int i = 0; i < 300; ++i)
    {
        if (test::read_file(c.download_dir.path() + "/shared/a.bin") == want) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Taking the seeder's alerts in every round keeps them from piling up while nobody else
        // reads them.
        log.pop(seeder);
    }
    return "Transmission never got the files:\n" + test::read_file(c.download_dir.path() + "/transmission.log");
}

// The other direction: Transmission finds the complete payload in its data folder and seeds it,
// and the end is seen in quillon's own alerts. On a timeout the result holds the pieces that did
// arrive and Transmission's log.
std::string quillon_downloads_from_transmission(transmission_case const& c)
{
    if (std::string const e = make_transmission_links(c.uid, c.gid); !e.empty()) return e;
    test::child_program const seeder = start_transmission_cli(c.cli, c.seed_dir.path(), c.seed_dir.path());
    session downloader(session_params(lsd_settings("10.80.0.1"), {}));
    add_torrent_params params;
    params.ti = std::make_shared<torrent_info>(*c.ti);
    params.save_path = c.download_dir.path();
    downloader.add_torrent(params);
    test::transfer_log log;
    if (!test::wait_until(
            downloader, log, [&] { return log.torrents_finished > 0 || !log.errors.empty(); },
            std::chrono::seconds(60)))
        return "never finished: " + std::to_string(log.finished_pieces.size()) + " pieces\n"
               + test::read_file(c.seed_dir.path() + "/transmission.log");
    if (!log.errors.empty()) return log.errors.front();
    return "";
}

TEST(session_lsd, transmission_downloads_from_quillon_found_by_lsd)
{
    std::optional<std::string> const cli = test::find_program("transmission-cli");
    if (!cli) GTEST_SKIP() << "transmission-cli is not installed";
    transmission_case const c(*cli);
    std::optional<std::string> const result =
        test::run_in_network_namespace([&] { return quillon_seeds_to_transmission(c); });
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    EXPECT_EQ(*result, "");
}

TEST(session_lsd, quillon_downloads_from_transmission_found_by_lsd)
{
    std::optional<std::string> const cli = test::find_program("transmission-cli");
    if (!cli) GTEST_SKIP() << "transmission-cli is not installed";
    transmission_case const c(*cli);
    std::optional<std::string> const result =
        test::run_in_network_namespace([&] { return quillon_downloads_from_transmission(c); });
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    // The files are compared only after a transfer that reported success. Otherwise the reason in
    // the result is the more useful failure, and the check at the end prints it.
    if (result->empty())
    {
        // EXPECT_TRUE over == keeps a mismatch from printing two files of 300000 bytes, which
        // EXPECT_EQ would do.
        EXPECT_TRUE(test::read_file(c.download_dir.path() + "/shared/a.bin")
                    == test::read_file(c.seed_dir.path() + "/shared/a.bin"));
    }
    EXPECT_EQ(*result, "");
}

} // namespace
} // namespace quillon
