// The handle's listening and port-mapping operations.
#include <gtest/gtest.h>

#include "support/running_session.hpp"

namespace quillon {
namespace {

using aux::session_impl;
using namespace test;

// Opens a plain and a TLS listener on loopback and compares the ports the handle reports with the
// sockets the session itself holds, then empties the interface list.
TEST(session_handle_network, listening_ports_and_reopening)
{
    settings_pack p = quiet_settings();
    // Port 0 lets the system choose, so the expected ports are read back from the sockets.
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0,127.0.0.1:0s");
    session s(session_params(p, {}));
    EXPECT_TRUE(s.is_listening());
    auto const ls = s.sync_call_ret([](session_impl& impl) { return impl.listen_sockets(); });
    ASSERT_EQ(ls.size(), 2u);
    // Neither socket order is assumed: the one whose ssl is 0 is the plain one.
    int const plain = ls[0]->ssl == 0 ? ls[0]->local_endpoint.port() : ls[1]->local_endpoint.port();
    int const tls = ls[0]->ssl == 0 ? ls[1]->local_endpoint.port() : ls[0]->local_endpoint.port();
    EXPECT_EQ(s.listen_port(), plain);
    EXPECT_EQ(s.ssl_listen_port(), tls);
    EXPECT_TRUE(s.add_port_mapping(portmap_protocol::tcp, 6881, 6881).empty());
    s.delete_port_mapping(port_mapping_t{0});

    // Unchanged settings: the same sockets after a reopen.
    s.reopen_network_sockets();
    flush(s);
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.listen_sockets(); }).size(), 2u);

    // With no interface left, both port getters answer 0.
    settings_pack none;
    none.set_str(settings_pack::listen_interfaces, "");
    apply_now(s, none);
    EXPECT_FALSE(s.is_listening());
    EXPECT_EQ(s.listen_port(), 0);
    EXPECT_EQ(s.ssl_listen_port(), 0);
}

} // namespace
} // namespace quillon
