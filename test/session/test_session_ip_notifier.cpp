// Following address changes: the notifier follows its setting, and a change reconciles the listen
// sockets and waits again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>

#include "quillon/aux/single_setting.hpp"
#include "support/alert_helpers.hpp"
#include "support/network_namespace.hpp"
#include "support/running_session.hpp"

namespace quillon {
namespace {

using aux::session_impl;
using namespace std::chrono_literals;

bool has_notifier(session& s)
{
    return s.sync_call_ret([](session_impl& impl) { return impl.has_ip_notifier(); });
}

settings_pack notifier(bool on) { return aux::single_setting(settings_pack::enable_ip_notifier, on); }

TEST(session_ip_notifier, follows_its_setting_and_waits_again_after_a_change)
{
    session s(test::quiet_params());
    EXPECT_FALSE(has_notifier(s));
    test::apply_now(s, notifier(true));
    EXPECT_TRUE(has_notifier(s));
    test::apply_now(s, notifier(true));
    test::drain(s);

    // A change is logged and waited for again: turning the notifier off then ends two waits.
    s.sync_call([](session_impl& impl) { impl.on_ip_change(error_code()); });
    test::apply_now(s, notifier(false));
    EXPECT_FALSE(has_notifier(s));
    error_code const aborted = boost::asio::error::operation_aborted;
    std::string const cancelled =
        "received error on_ip_change: " + std::to_string(aborted.value()) + ", " + aborted.message();
    auto const lines = test::log_lines(test::pop(s));
    EXPECT_EQ(test::times_logged(lines, "received ip change from internal ip_notifier"), 1);
    EXPECT_EQ(test::times_logged(lines, cancelled), 2);

    // A reported error ends the waiting: nothing is waited for when the notifier goes.
    test::apply_now(s, notifier(true));
    s.sync_call([](session_impl& impl) { impl.on_ip_change(make_error_code(boost::system::errc::not_supported)); });
    test::drain(s);
    test::apply_now(s, notifier(false));
    EXPECT_EQ(test::times_logged(test::log_lines(test::pop(s)), cancelled), 1);
}

// In the child: a session listening on the loopback device's addresses, which has none until the
// test gives it one.
std::string open_a_socket_for_a_new_address()
{
    settings_pack p = test::quiet_settings();
    p.set_bool(settings_pack::enable_ip_notifier, true);
    p.set_str(settings_pack::listen_interfaces, "lo:0");
    session s(session_params(p, {}));
    auto bound = [&] {
        return s.sync_call_ret([](session_impl& impl) {
            std::vector<std::string> out;
            for (auto const& ls : impl.listen_sockets()) out.push_back(ls->local_endpoint.address().to_string());
            return out;
        });
    };
    if (!bound().empty()) return "listening before the change";
    if (!test::change_loopback_address(true)) return "adding an address failed";
    for (int i = 0; i < 500 && bound().empty(); ++i) std::this_thread::sleep_for(10ms);
    if (bound() != std::vector<std::string>{test::namespace_test_address})
        return "not listening on the new address: " + std::to_string(bound().size());
    auto const lines = test::log_lines(test::pop(s));
    if (test::times_logged(lines, "received ip change from internal ip_notifier") < 1)
        return "the change was not logged";
    return "";
}

TEST(session_ip_notifier, an_address_change_opens_its_listen_socket)
{
    std::optional<std::string> const result = test::run_in_network_namespace(open_a_socket_for_a_new_address);
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    EXPECT_EQ(*result, "");
}

} // namespace
} // namespace quillon
