// The ICE agent fed datagrams and the time: which pair the controlled side sends on as the
// controlling side's checks nominate one, and another later, and whose traffic it takes.
#include "quillon/aux/ice_agent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quillon::rtc {
namespace {

using boost::asio::ip::make_address;
using endpoint = ice_agent::endpoint;

constexpr char const* local_password = "controlled-side-password";

// A controlled agent and the checks of the controlling side, which knows its credentials.
struct controlled_agent
{
    controlled_agent() { agent.set_remote("them", "controlling-side-password", {}, ice_agent::clock::now()); }

    // Sends a check from `from`, nominating when asked; true when it was answered with success.
    bool check_from(endpoint const& from, bool nominate, char const* password = local_password)
    {
        stun_transaction_id id{};
        id[0] = ++sequence;
        stun_writer request(stun_class::request, stun_binding, id);
        request.username("us:them").priority(1).ice_controlling(7);
        if (nominate) request.use_candidate();
        answers.clear();
        agent.receive(from, request.finish(password), ice_agent::clock::now());
        for (auto const& [to, bytes] : answers)
        {
            auto const m = parse_stun(bytes);
            if (to == from && m && m->kind == stun_class::success && m->transaction_id == id) return true;
        }
        return false;
    }

    std::vector<std::pair<endpoint, std::vector<std::uint8_t>>> answers;
    ice_agent agent{false, "us", local_password, [this](endpoint const& to, std::vector<std::uint8_t> const& bytes) {
                        answers.push_back({to, bytes});
                    }};
    std::uint8_t sequence = 0;
};

TEST(ice_agent, the_controlled_side_sends_on_the_pair_nominated_last)
{
    endpoint const first(make_address("127.0.0.1"), 40000);
    endpoint const better(make_address("::1"), 40002);
    endpoint const stranger(make_address("127.0.0.1"), 40004);
    controlled_agent c;

    // Without the password a check is not answered and its sender stays a stranger.
    EXPECT_FALSE(c.check_from(stranger, true, "a-guessed-password"));
    EXPECT_FALSE(c.agent.validated(stranger));

    // A check alone selects nothing.
    EXPECT_TRUE(c.check_from(first, false));
    EXPECT_EQ(c.agent.current(), ice_agent::state::checking);
    EXPECT_EQ(c.agent.selected(), std::nullopt);

    EXPECT_TRUE(c.check_from(first, true));
    EXPECT_EQ(c.agent.current(), ice_agent::state::connected);
    EXPECT_EQ(c.agent.selected(), first);

    // Connected, checks from elsewhere are answered and move nothing until one nominates.
    EXPECT_TRUE(c.check_from(better, false));
    EXPECT_EQ(c.agent.selected(), first);
    EXPECT_TRUE(c.check_from(better, true));
    EXPECT_EQ(c.agent.current(), ice_agent::state::connected);
    EXPECT_EQ(c.agent.selected(), better);
    EXPECT_TRUE(c.check_from(first, false));
    EXPECT_EQ(c.agent.selected(), better);
    // Both pairs may carry the peer's traffic.
    EXPECT_TRUE(c.agent.validated(first));
    EXPECT_TRUE(c.agent.validated(better));
    EXPECT_FALSE(c.agent.validated(stranger));
}

} // namespace
} // namespace quillon::rtc
