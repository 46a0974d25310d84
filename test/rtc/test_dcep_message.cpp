// Data-channel establishment messages against hand-written bytes.
#include "quillon/aux/dcep_message.hpp"

#include <gtest/gtest.h>

namespace quillon::rtc {
namespace {

// DATA_CHANNEL_OPEN for a reliable ordered "webtorrent" channel with no protocol.
std::vector<std::uint8_t> const webtorrent_open = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00,
                                                   0x00, 'w',  'e',  'b',  't',  'o',  'r',  'r',  'e',  'n',  't'};

TEST(dcep_message, reads_and_writes_open_and_ack)
{
    // The message is 22 bytes: a header of 12, then the label. The length field 0x00 0x0a
    // announces the 10 characters of "webtorrent", and the protocol length after it is zero.
    auto const message = parse_dcep(webtorrent_open);
    ASSERT_TRUE(message);
    auto const* const open = std::get_if<dcep_open>(&*message);
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->channel_type, dcep_reliable);
    EXPECT_EQ(open->label, "webtorrent");
    EXPECT_EQ(open->protocol, "");
    EXPECT_EQ(write_dcep(*open), webtorrent_open);

    // 256 is 0x0100 and the four bytes of 0x01020304 all differ, so reading either in another byte
    // order than it was written in changes the value.
    dcep_open const labelled{0x80, 256, 0x01020304, "chat", "proto"};
    auto const written = write_dcep(labelled);
    auto const read = parse_dcep(written);
    ASSERT_TRUE(read);
    auto const& back = std::get<dcep_open>(*read);
    EXPECT_EQ(back.channel_type, 0x80);
    EXPECT_EQ(back.priority, 256);
    EXPECT_EQ(back.reliability, 0x01020304u);
    EXPECT_EQ(back.label, "chat");
    EXPECT_EQ(back.protocol, "proto");

    EXPECT_EQ(write_dcep(dcep_ack{}), std::vector<std::uint8_t>{0x02});
    auto const ack = parse_dcep(std::vector<std::uint8_t>{0x02});
    ASSERT_TRUE(ack);
    EXPECT_TRUE(std::holds_alternative<dcep_ack>(*ack));
}

TEST(dcep_message, refuses_unknown_and_short_messages)
{
    // The label length still says 10, but only 9 characters are left.
    std::vector<std::uint8_t> const label_past_end(webtorrent_open.begin(), webtorrent_open.end() - 1);
    // 11 bytes, one short of the fixed header, so the protocol length is cut in half.
    std::vector<std::uint8_t> const header_cut(webtorrent_open.begin(), webtorrent_open.begin() + 11);
    // Also an empty message, and the type bytes 0x01 and 0x04, which lie just outside the 0x02 and
    // 0x03 accepted above.
    std::initializer_list<std::vector<std::uint8_t>> const bad = {{}, {0x01}, {0x04, 0, 0}, label_past_end, header_cut};
    for (auto const& bytes : bad) EXPECT_FALSE(parse_dcep(bytes));
}

} // namespace
} // namespace quillon::rtc
