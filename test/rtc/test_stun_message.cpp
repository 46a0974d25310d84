// STUN reading and writing against RFC 5769's sample messages, and round trips of what ICE sends.
#include "quillon/aux/stun_message.hpp"

#include <gtest/gtest.h>

namespace quillon::rtc {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Reads fixed STUN messages, damages copies of one of them, and reads back what stun_writer
// builds. Checking has two stages: parse_stun rejects broken framing and a wrong fingerprint
// without any password, and stun_integrity_matches then takes the raw bytes, the parsed message
// and the password. A message that parses is therefore not yet authenticated. The samples share
// this password and the transaction id below.
constexpr std::string_view vector_password = "VOgYmcXo6WrTqBz/QlBxDz";
// Twelve bytes, found at offset 8 of each sample, right after the type, the length and the magic
// cookie.
constexpr stun_transaction_id vector_transaction = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                                    0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// 108 bytes: a 20-byte header and the 0x58 = 88 bytes that its length field, bytes 2 and 3,
// announces. The damage test edits offsets 3, 4 and 30 and cuts the tail, so it depends on this
// exact layout.
std::vector<std::uint8_t> const sample_request = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

std::vector<std::uint8_t> const sample_ipv4_response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};

std::vector<std::uint8_t> const sample_ipv6_response = {
    0x01, 0x01, 0x00, 0x48, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf,
    0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20,
    0x00, 0x14, 0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79, 0xbc, 0x25, 0xf4, 0xb5, 0xbe,
    0xd2, 0xb9, 0xd9, 0x00, 0x08, 0x00, 0x14, 0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84, 0xc9, 0x7c,
    0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41, 0x80, 0x28, 0x00, 0x04, 0xc8, 0xfb, 0x0b, 0x4c};

TEST(stun_message, reads_the_sample_request_and_checks_its_integrity)
{
    auto const message = parse_stun(sample_request);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, stun_class::request);
    EXPECT_EQ(message->method, stun_binding);
    EXPECT_EQ(message->transaction_id, vector_transaction);
    // The name has 9 bytes and is padded to 12 with spaces; the padding must not end up in the
    // value.
    EXPECT_EQ(message->username, "evtj:h6vY");
    EXPECT_EQ(message->priority, 0x6e0001ffu);
    EXPECT_EQ(message->ice_controlled, 0x932ff9b151263b36u);
    // The two ICE roles are separate optional fields, so the value read above must leave this one
    // empty.
    EXPECT_FALSE(message->ice_controlling);
    EXPECT_TRUE(message->has_fingerprint);
    EXPECT_TRUE(stun_integrity_matches(sample_request, *message, vector_password));
    // The same message parsed without complaint, so a wrong password shows up here and nowhere
    // earlier.
    EXPECT_FALSE(stun_integrity_matches(sample_request, *message, "wrong password"));
}

TEST(stun_message, reads_the_sample_responses_mapped_addresses)
{
    struct case_row
    {
        // Points at the sample arrays, which live as long as the program, so the rows need no
        // copies.
        std::vector<std::uint8_t> const* bytes;
        udp::endpoint mapped;
    };
    // The mapped values are XORed with the magic cookie 0x2112a442: port bytes 0xa147 ^ 0x2112
    // give 0x8055 = 32853, and 0xe112a643 ^ 0x2112a442 gives 0xc0000201 = 192.0.2.1. For IPv6 the
    // transaction id supplies the other 12 bytes of the mask.
    case_row const rows[] = {
        {&sample_ipv4_response, udp::endpoint(make_address("192.0.2.1"), 32853)},
        {&sample_ipv6_response, udp::endpoint(make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853)},
    };
    for (auto const& row : rows)
    {
        auto const message = parse_stun(*row.bytes);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->kind, stun_class::success);
        EXPECT_EQ(message->xor_mapped_address, row.mapped);
        EXPECT_TRUE(stun_integrity_matches(*row.bytes, *message, vector_password));
    }
}

TEST(stun_message, refuses_damaged_messages)
{
    auto flipped_fingerprint = sample_request;
    // The last byte belongs to the stored fingerprint itself, so here the checksum is wrong and
    // the content intact.
    flipped_fingerprint.back() ^= 1;
    auto flipped_body = sample_request;
    flipped_body[30] ^= 1; // inside SOFTWARE: the fingerprint no longer matches
    auto short_length = sample_request;
    // Announces 84 bytes where 88 follow, so the length no longer agrees with the size of the
    // buffer.
    short_length[3] = 0x54;
    auto no_cookie = sample_request;
    // Clears the first byte of the magic cookie, which starts at offset 4.
    no_cookie[4] = 0;
    // The reverse of the short length: the header still announces 88 bytes but only 84 are left.
    std::vector<std::uint8_t> const truncated(sample_request.begin(), sample_request.end() - 4);
    std::initializer_list<std::vector<std::uint8_t> const*> const damaged = {&flipped_fingerprint, &flipped_body,
                                                                             &short_length, &no_cookie, &truncated};
    for (auto const* bytes : damaged) EXPECT_FALSE(parse_stun(*bytes));

    // Without FINGERPRINT a changed byte is caught by MESSAGE-INTEGRITY instead.
    std::vector<std::uint8_t> unfingerprinted(sample_request.begin(), sample_request.end() - 8);
    // 0x50 = 80 is the old 88 less the 8 removed. Without this the parser would refuse the length
    // and the integrity check would never be reached.
    unfingerprinted[3] = 0x50;
    unfingerprinted[30] ^= 1;
    auto const message = parse_stun(unfingerprinted);
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->has_fingerprint);
    EXPECT_FALSE(stun_integrity_matches(unfingerprinted, *message, vector_password));
}

TEST(stun_message, writes_what_it_reads)
{
    stun_transaction_id const id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Finishing with a password adds the integrity attribute as well as the fingerprint; both are
    // checked after reading back.
    auto const request = stun_writer(stun_class::request, stun_binding, id)
                             .username("remote:local")
                             .priority(1853824767)
                             .ice_controlling(0x0102030405060708)
                             .use_candidate()
                             .finish("secret");
    auto const read = parse_stun(request);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, stun_class::request);
    EXPECT_EQ(read->transaction_id, id);
    EXPECT_EQ(read->username, "remote:local");
    EXPECT_EQ(read->priority, 1853824767u);
    EXPECT_EQ(read->ice_controlling, 0x0102030405060708u);
    EXPECT_TRUE(read->use_candidate);
    EXPECT_TRUE(read->has_fingerprint);
    EXPECT_TRUE(stun_integrity_matches(request, *read, "secret"));

    // One address of each family, as the two are encoded with different lengths and, past the
    // first four bytes, a different mask.
    for (auto const& mapped : {udp::endpoint(make_address("10.1.2.3"), 6881), udp::endpoint(make_address("::1"), 1)})
    {
        // Finished without a password, so the message has no integrity attribute and the offset
        // checked below stays empty.
        auto const response = stun_writer(stun_class::success, stun_binding, id).xor_mapped_address(mapped).finish({});
        auto const message = parse_stun(response);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->kind, stun_class::success);
        EXPECT_EQ(message->xor_mapped_address, mapped);
        EXPECT_FALSE(message->integrity_offset);
    }

    // STUN stores an error code as hundreds and remainder, 4 and 87 here, so reading has to put 4
    // * 100 + 87 together again.
    auto const error = stun_writer(stun_class::error, stun_binding, id).error_code(487, "Role Conflict").finish("k");
    auto const conflict = parse_stun(error);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->kind, stun_class::error);
    EXPECT_EQ(conflict->error_code, 487);
}

TEST(stun_message, tells_stun_from_dtls)
{
    // The cookie's four bytes are present but start at offset 5 instead of 4, so a search for them
    // anywhere would be fooled. The first byte, 22, has its top two bits clear just as STUN does,
    // so those bits alone cannot tell the two apart.
    std::vector<std::uint8_t> const dtls_record = {22, 0xfe, 0xfd, 0, 0, 0x21, 0x12, 0xa4, 0x42, 0, 0,
                                                   0,  0,    0,    0, 0, 0,    0,    0,    0,    0};
    EXPECT_TRUE(looks_like_stun(sample_request));
    EXPECT_FALSE(looks_like_stun(dtls_record));
}

} // namespace
} // namespace quillon::rtc
