// Listen socket serials, the weak handles that refer to listen sockets and the announce endpoints
// taken from them.
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/tracker_entry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

using namespace quillon::aux;

TEST(listen_socket, serials_count_up)
{
    listen_socket_t const a;
    listen_socket_t const b;
    EXPECT_GT(a.serial, 0u);
    EXPECT_EQ(b.serial, a.serial + 1);
}

TEST(listen_socket_handle, follows_the_socket)
{
    auto s = std::make_shared<listen_socket_t>();
    s->local_endpoint = {boost::asio::ip::make_address("::1"), 7000};
    listen_socket_handle const h(s);
    EXPECT_EQ(h.serial(), s->serial);
    EXPECT_EQ(h.get(), s.get());
    EXPECT_TRUE(h);
    EXPECT_EQ(h.get_local_endpoint(), s->local_endpoint);

    s.reset();
    EXPECT_FALSE(h);
    EXPECT_EQ(h.get(), nullptr);
    EXPECT_THROW(h.get_local_endpoint(), std::bad_weak_ptr);

    listen_socket_handle const none(nullptr);
    EXPECT_EQ(none.serial(), 0u);
    EXPECT_EQ(listen_socket_handle().serial(), 0u);
}

TEST(listen_socket_handle, keys_by_serial)
{
    auto a = std::make_shared<listen_socket_t>();
    auto b = std::make_shared<listen_socket_t>();
    listen_socket_handle const ha(a), hb(b);
    std::map<listen_socket_handle, int> nodes{{hb, 2}, {ha, 1}};
    EXPECT_EQ(nodes.begin()->first, ha);
    a.reset();
    // An expired handle still finds its entry.
    EXPECT_EQ(nodes.at(ha), 1);
    EXPECT_NE(ha, hb);
}

TEST(listen_socket_handle, routes_to_its_own_family_while_alive)
{
    auto s = std::make_shared<listen_socket_t>();
    s->local_endpoint = {boost::asio::ip::make_address("127.0.0.1"), 7000};
    listen_socket_handle const h(s);
    EXPECT_TRUE(h.can_route(boost::asio::ip::make_address("192.0.2.1")));
    EXPECT_FALSE(h.can_route(boost::asio::ip::make_address("::1")));
    s.reset();
    EXPECT_FALSE(h.can_route(boost::asio::ip::make_address("192.0.2.1")));
}

TEST(tracker_entry, endpoints_by_socket)
{
    constexpr quillon::time_point now{std::chrono::seconds(100000)};
    auto live = std::make_shared<listen_socket_t>();
    live->local_endpoint = {boost::asio::ip::make_address("127.0.0.1"), 6881};
    auto gone = std::make_shared<listen_socket_t>();
    listen_socket_handle const live_handle(live);
    listen_socket_handle const gone_handle(gone);
    gone.reset();

    tracker_entry t("http://t/announce");
    t.endpoints.emplace_back(gone_handle);
    t.endpoints.emplace_back(live_handle);

    auto const& expired = t.endpoints[0];
    EXPECT_EQ(expired.local_endpoint, boost::asio::ip::tcp::endpoint());
    EXPECT_TRUE(expired.enabled);
    EXPECT_EQ(expired.serial, gone_handle.serial());

    EXPECT_EQ(t.endpoints[1].local_endpoint, live->local_endpoint);
    EXPECT_EQ(t.find_endpoint(live_handle), &t.endpoints[1]);
    EXPECT_EQ(t.find_endpoint(gone_handle), &t.endpoints[0]);
    EXPECT_EQ(t.find_endpoint(listen_socket_handle(std::make_shared<listen_socket_t>())), nullptr);

    // Both slots of every endpoint.
    for (auto& ep : t.endpoints)
        for (auto& slot : ep.info_hashes)
        {
            slot.start_sent = true;
            slot.next_announce = std::chrono::time_point_cast<quillon::seconds32>(now) + quillon::seconds32(9);
        }
    t.reset();
    for (auto const& ep : t.endpoints)
        for (auto const& slot : ep.info_hashes)
        {
            EXPECT_FALSE(slot.start_sent);
            EXPECT_EQ(slot.next_announce, quillon::time_point32::min());
        }
    EXPECT_TRUE(t.endpoints[1].can_announce(now, false, 0));
    EXPECT_TRUE(t.endpoints[1].is_working());
}
