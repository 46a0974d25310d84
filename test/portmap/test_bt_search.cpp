// The BT-SEARCH message: its bytes, its Port read, and what a received one yields.
#include "quillon/aux/bt_search.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace quillon::aux {
namespace {

// Pins down the text of a BT-SEARCH datagram in both directions. One half writes messages into a
// fixed buffer and compares exact bytes and lengths; the other feeds hand-built datagrams to the
// parser and checks verdict, detail, port and info-hashes. Both halves share one hash and one
// cookie value, so the parser is tested against the same values the writer puts out. The explicit
// length of 20 keeps the hash's leading zero byte from ending the string.
sha1_hash const counting_hash =
    sha1_hash(std::string_view("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff\x00\x11\x22\x33", 20));

// The buffer isn't initialised, so the string takes just the n bytes the writer reports.
std::string written(bool ipv6, int port, sha1_hash const& ih, std::uint32_t cookie)
{
    std::array<char, bt_search_buffer_size> buffer;
    std::size_t const n = write_bt_search(buffer, ipv6, port, ih, cookie);
    return {buffer.data(), n};
}

TEST(bt_search, is_written_byte_for_byte)
{
    std::string const v4 = written(false, 6881, counting_hash, 0x1a2b);
    EXPECT_EQ(v4, "BT-SEARCH * HTTP/1.1\r\n"
                  "Host: 239.192.152.143:6771\r\n"
                  "Port: 6881\r\n"
                  "Infohash: 00112233445566778899aabbccddeeff00112233\r\n"
                  "cookie: 1a2b\r\n"
                  "\r\n\r\n");
    // The other lengths follow from this one: the IPv6 host is 2 bytes longer, a five-digit port
    // adds 1 and an eight-digit cookie 4, so 132 becomes 139.
    EXPECT_EQ(v4.size(), 132u);
    EXPECT_NE(written(true, 6881, counting_hash, 0x1a2b).find("\r\nHost: [ff15::efc0:988f]:6771\r\n"),
              std::string::npos);
    // The longest message still fits.
    EXPECT_EQ(written(true, 65535, counting_hash, 0x7fffffff).size(), 139u);
}

TEST(bt_search, port_reads_as_atoi_does)
{
    struct row
    {
        char const* text;
        int value;
    };
    // Leading whitespace and a sign are taken, reading stops at the first non-digit, no digits
    // give 0, and overflow clamps to the int limits.
    for (row const& r :
         {row{"6881", 6881}, row{" 6881abc", 6881}, row{"\t+80", 80}, row{"-1", -1}, row{"abc", 0}, row{"", 0},
          row{"65535", 65535}, row{"99999999999999999999", INT_MAX}, row{"-99999999999999999999", INT_MIN}})
        EXPECT_EQ(parse_lsd_port(r.text), r.value) << '"' << r.text << '"';
}

// Each header passed in must bring its own line end, because the last one added here is the blank
// line that closes the block.
std::string message(std::string const& method, std::string const& headers)
{
    return method + " * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\n" + headers + "\r\n";
}

// The rows below spell this cookie as 1a2b and as 0x1A2B, and both must be recognised as our own.
constexpr std::uint32_t own = 0x1a2b;
std::string const ih_a = "00112233445566778899aabbccddeeff00112233";
std::string const ih_b = "FFEEDDCCBBAA99887766554433221100FFEEDDCC";

TEST(bt_search, received_messages_are_checked_in_order)
{
    struct row
    {
        std::string datagram;
        bt_search_verdict verdict;
        // The text that was refused, with the method in lower case; empty for the other verdicts.
        std::string detail;
    };
    std::string const ih = "Infohash: " + ih_a + "\r\n";
    row const rows[] = {
        {message("BT-SEARCH", "Port: 6881\r\n" + ih + "cookie: 99\r\n"), bt_search_verdict::accepted, ""},
        {message("bt-search", "Port: 6881\r\n" + ih), bt_search_verdict::accepted, ""},
        {message("Bt-Search", "PORT: 6881\r\n" + ih), bt_search_verdict::accepted, ""},
        {message("NOTIFY", "Port: 6881\r\n" + ih), bt_search_verdict::invalid_method, "notify"},
        {message("BT-SEARCH", ih), bt_search_verdict::missing_port, ""},
        {message("BT-SEARCH", "Port: 65535\r\n" + ih), bt_search_verdict::invalid_port, "65535"},
        {message("BT-SEARCH", "Port: 0\r\n" + ih), bt_search_verdict::invalid_port, "0"},
        {message("BT-SEARCH", "Port: x\r\n" + ih), bt_search_verdict::invalid_port, "x"},
        {message("BT-SEARCH", "Port: 6881\r\n" + ih + "cookie: 1a2b\r\n"), bt_search_verdict::own_cookie, ""},
        {message("BT-SEARCH", "Port: 6881\r\n" + ih + "Cookie: 0x1A2B\r\n"), bt_search_verdict::own_cookie, ""},
        // The header block never ends.
        {"BT-SEARCH * HTTP/1.1\r\nPort: 6881\r\n", bt_search_verdict::incomplete, ""},
        {"", bt_search_verdict::incomplete, ""},
    };
    for (row const& r : rows)
    {
        bt_search_message const m = parse_bt_search(r.datagram, own);
        EXPECT_EQ(m.verdict, r.verdict) << r.datagram;
        EXPECT_EQ(m.detail, r.detail) << r.datagram;
    }
    bt_search_message const m = parse_bt_search(message("BT-SEARCH", "Port:  6881abc\r\n" + ih), own);
    EXPECT_EQ(m.port, 6881);
}

TEST(bt_search, every_infohash_header_is_read)
{
    std::string const zeros(40, '0');
    // A bad Infohash doesn't spoil the message: it is still accepted and all five headers keep
    // their place in the list.
    bt_search_message const m = parse_bt_search(
        message("BT-SEARCH", "Port: 6881\r\nInfohash: " + ih_a + "\r\ninfohash: " + ih_b + "\r\nInfohash: " + zeros
                                 + "\r\nInfohash: 0011\r\nInfohash: " + std::string(39, '0') + "z\r\n"),
        own);
    ASSERT_EQ(m.verdict, bt_search_verdict::accepted);
    ASSERT_EQ(m.info_hashes.size(), 5u);
    EXPECT_EQ(m.info_hashes[0].hash, counting_hash);
    // Either letter case decodes.
    ASSERT_TRUE(m.info_hashes[1].hash);
    // Without the cast, a signed char would hold -1 here and not equal 0xff.
    EXPECT_EQ(std::uint8_t(m.info_hashes[1].hash->data()[0]), 0xff);
    // Forty zeros decode; the caller skips them.
    ASSERT_TRUE(m.info_hashes[2].hash);
    EXPECT_TRUE(m.info_hashes[2].hash->is_all_zeros());
    // Too short, and a non-digit: refused, the text kept for the log line.
    EXPECT_FALSE(m.info_hashes[3].hash);
    EXPECT_EQ(m.info_hashes[3].text, "0011");
    EXPECT_FALSE(m.info_hashes[4].hash);
}

} // namespace
} // namespace quillon::aux
