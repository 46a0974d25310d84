// What both peer exchanges do alike per peer: the id the peer's handshake gives, and the schedule
// of the full list first, then at most one message a minute, only while the torrent has two peers.
#include <chrono>
#include <string>

#include "quillon/aux/pex_peer_exchange.hpp"
#include "quillon/bdecode.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace std::chrono_literals;
using due = aux::pex_peer_exchange::due;

bool take_handshake(aux::pex_peer_exchange& x, std::string const& text)
{
    error_code ec;
    bdecode_node const d = bdecode(text, ec);
    return x.on_extension_handshake(d);
}

TEST(pex_peer_exchange, the_full_list_goes_first_then_one_message_a_minute)
{
    aux::pex_peer_exchange x("i2p_pex");
    time_point const start = clock_type::now();
    EXPECT_EQ(x.tick(start, 5), due::nothing);
    EXPECT_FALSE(take_handshake(x, "d1:md6:ut_pexi3eee"));
    EXPECT_TRUE(take_handshake(x, "d1:md7:i2p_pexi3eee"));
    EXPECT_EQ(x.peer_message_id(), 3);

    struct step
    {
        std::chrono::seconds at;
        int torrent_peers;
        due expected;
    };
    step const steps[] = {
        {0s, 1, due::nothing}, {0s, 2, due::full_list}, {59s, 2, due::nothing},
        {60s, 2, due::diff},   {130s, 1, due::nothing}, {130s, 3, due::diff},
    };
    for (step const& s : steps)
    {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(x.tick(start + s.at, s.torrent_peers), s.expected);
    }
}

} // namespace
} // namespace quillon
