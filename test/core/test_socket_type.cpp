// Socket type numbers and their display names.
#include "quillon/socket_type.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(socket_type, names_follow_the_numbers)
{
    struct
    {
        socket_type_t type;
        // Written out as a literal, so renumbering an enumerator fails here even if its name text
        // still matches.
        int number;
        char const* name;
    } const cases[] = {
        {socket_type_t::tcp, 0, "TCP"},
        {socket_type_t::utp, 3, "uTP"},
        {socket_type_t::i2p, 4, "I2P"},
        {socket_type_t::rtc, 5, "RTC"},
        {socket_type_t::socks5_ssl, 7, "SSL/Socks5"},
        {socket_type_t::utp_ssl, 9, "SSL/uTP"},
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(static_cast<int>(c.type), c.number);
        EXPECT_STREQ(socket_type_name(c.type), c.name);
    }
    // Two names for the number 3, so socket_type_name gives "uTP" for both.
    EXPECT_EQ(socket_type_t::udp, socket_type_t::utp);
}

TEST(socket_type, a_number_outside_the_table_is_unknown)
{
    // 10 is one past utp_ssl, the highest number in the cases above.
    EXPECT_STREQ(socket_type_name(socket_type_t(10)), "unknown");
    EXPECT_STREQ(socket_type_name(socket_type_t(255)), "unknown");
}

} // namespace
} // namespace quillon
