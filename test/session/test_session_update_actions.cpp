// What the settings' update actions do to a running session, as its user sees it: the proxy reaches
// the listen sockets' UDP sockets, the failure limit the peer lists, the privileged-port rule the
// connected peers, and unlimited unchoke slots every eligible peer at once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/peer_list.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/peer_alerts.hpp"
#include "support/run_until.hpp"
#include "support/session_loop.hpp"
#include "support/threaded_acceptor.hpp"
#include "support/torrent_connection.hpp"
#include "support/torrent_params.hpp"

namespace quillon {
namespace {

using tcp = boost::asio::ip::tcp;
using test::torrent_connection;

// Takes connections and answers nothing, so that a SOCKS5 association stays at its first step.
struct silent_proxy
{
    std::uint16_t port() const { return acceptor.endpoint().port(); }

    test::threaded_acceptor acceptor{tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0),
                                     test::threaded_acceptor::unlimited, [](tcp::socket& s, std::size_t) {
                                         char buf[64];
                                         boost::system::error_code ec;
                                         while (!ec) s.read_some(boost::asio::buffer(buf), ec);
                                     }};
};

// A session on the test's own loop with one registered torrent, and two proxies to point it at.
struct update_world
{
    update_world()
    {
        info_hash_t const ih(sha1_hash(std::string(20, '\x17').data()));
        torrent = std::make_shared<aux::torrent>(*loop.impl, false, test::magnet_params(ih));
        loop.impl->insert_torrent(ih, torrent);
    }

    aux::session_impl& ses() { return *loop.impl; }
    void apply(settings_pack const& p) { ses().apply_settings_pack(p); }

    std::shared_ptr<torrent_connection> attach(char const* address, int port)
    {
        peers.push_back(test::attach(ses(), torrent, address, port));
        return peers.back();
    }

    // The proxies outlive the session, which closes its connections to them first.
    silent_proxy first_proxy;
    silent_proxy second_proxy;
    test::session_loop loop;
    std::shared_ptr<aux::torrent> torrent;
    std::vector<std::shared_ptr<torrent_connection>> peers;
};

settings_pack one_setting(int id, int value)
{
    settings_pack p;
    p.set_int(id, value);
    return p;
}

struct update_case
{
    char const* action;
    // What the session looks like before the change.
    std::function<void(update_world&)> arrange;
    std::function<settings_pack(update_world&)> change;
    std::function<void(update_world&)> observe;
};

TEST(session_update_actions, a_changed_setting_reaches_what_it_governs)
{
    update_case const cases[] = {
        {"update_proxy",
         [](update_world& w) {
             settings_pack p;
             p.set_int(settings_pack::proxy_type, settings_pack::socks5);
             p.set_bool(settings_pack::proxy_peer_connections, false);
             p.set_str(settings_pack::proxy_hostname, "127.0.0.1");
             p.set_int(settings_pack::proxy_port, w.first_proxy.port());
             w.apply(p);
             ASSERT_TRUE(test::run_until(w.loop.ios, [&] { return w.first_proxy.acceptor.connections() > 0; }));
         },
         // Only the port changes: the listen sockets stay, and their UDP sockets move to the new proxy.
         [](update_world& w) { return one_setting(settings_pack::proxy_port, w.second_proxy.port()); },
         [](update_world& w) {
             EXPECT_TRUE(test::run_until(w.loop.ios, [&] { return w.second_proxy.acceptor.connections() > 0; }));
             ASSERT_FALSE(w.ses().listen_sockets().empty());
             for (auto const& ls : w.ses().listen_sockets())
                 EXPECT_EQ(ls->udp->sock.get_proxy_settings().port, w.second_proxy.port());
         }},
        {"update_max_failcount",
         [](update_world& w) {
             for (int failures = 0; failures < 3; ++failures)
             {
                 auto const address = "10.0.0." + std::to_string(failures + 1);
                 aux::torrent_peer* entry = w.torrent->add_peer(
                     tcp::endpoint(boost::asio::ip::make_address(address), 6881), peer_info::tracker, {});
                 ASSERT_NE(entry, nullptr);
                 entry->failcount = std::uint32_t(failures);
             }
             EXPECT_EQ(w.torrent->get_peer_list()->num_connect_candidates(), 3);
         },
         [](update_world&) { return one_setting(settings_pack::max_failcount, 2); },
         [](update_world& w) {
             // The peer that failed twice is no longer tried.
             EXPECT_EQ(w.torrent->get_peer_list()->num_connect_candidates(), 2);
         }},
        {"update_no_connect_privileged_ports",
         [](update_world& w) {
             w.attach("10.0.0.1", 80);
             w.attach("10.0.0.2", 6881);
             w.loop.popped<peer_blocked_alert>();
         },
         [](update_world&) {
             settings_pack p;
             p.set_bool(settings_pack::no_connect_privileged_ports, true);
             return p;
         },
         [](update_world& w) {
             ASSERT_EQ(w.peers[0]->disconnect_errors.size(), 1u);
             EXPECT_EQ(w.peers[0]->disconnect_errors[0], errors::make_error_code(errors::banned_by_port_filter));
             EXPECT_TRUE(w.peers[1]->disconnect_errors.empty());
             EXPECT_EQ(w.torrent->num_peers(), 1);
             auto const blocked = w.loop.popped<peer_blocked_alert>();
             ASSERT_EQ(blocked.size(), 1u);
             EXPECT_EQ(blocked[0]->reason, peer_blocked_alert::privileged_ports);
         }},
        {"update_unchoke_slots_limit",
         [](update_world& w) {
             settings_pack p;
             p.set_int(settings_pack::choking_algorithm, settings_pack::fixed_slots_choker);
             p.set_int(settings_pack::unchoke_slots_limit, 1);
             w.apply(p);
             w.attach("10.0.0.1", 6881);
             w.attach("10.0.0.2", 6881);
             w.attach("10.0.0.3", 6881)->connecting = true;
             w.attach("10.0.0.4", 6881)->handshaking = true;
             w.attach("10.0.0.5", 6881)->ignores_unchoke_slots = true;
         },
         [](update_world&) { return one_setting(settings_pack::unchoke_slots_limit, -1); },
         [](update_world& w) {
             // At once, without waiting for the next unchoke round; only the peers a slot applies
             // to and that can take an unchoke.
             std::vector<bool> choked;
             for (auto const& c : w.peers) choked.push_back(c->choked);
             EXPECT_EQ(choked, (std::vector<bool>{false, false, true, true, true}));
             EXPECT_EQ(w.torrent->num_uploads(), 2);
         }},
    };
    for (update_case const& c : cases)
    {
        SCOPED_TRACE(c.action);
        update_world w;
        c.arrange(w);
        w.apply(c.change(w));
        c.observe(w);
    }
}

} // namespace
} // namespace quillon
