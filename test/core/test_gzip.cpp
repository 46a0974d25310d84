// Tests of the gzip inflater: real members from Python's gzip module and hand-made broken ones.
#include "quillon/aux/gzip.hpp"

#include "quillon/gzip_error.hpp"

#include "core/data/gzip_members.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using quillon::error_code;
using quillon::aux::gunzip_body;
using quillon::aux::inflate_raw;
using quillon::aux::inflate_status;
namespace data = quillon::test_data;
namespace gz = quillon::gzip_errors;
using namespace std::literals;

constexpr std::size_t header_size = 10;
constexpr std::size_t trailer_size = 8;

std::vector<char> member_bytes(std::span<unsigned char const> member) { return {member.begin(), member.end()}; }

std::string text_of(std::vector<char> const& v) { return {v.begin(), v.end()}; }

// The text the large members were made from (see data/gzip_members.hpp).
std::string test_body(std::size_t n)
{
    std::string out;
    // Line numbers step by 919 modulo 1000, giving 0, 919, 838 and so on. The text must stay
    // deterministic, as it is compared byte for byte with what the stored members inflate to.
    for (int i = 0; out.size() < n; ++i)
    {
        char line[100];
        std::snprintf(line, sizeof(line), "line %d: quillon inflates gzip bodies of trackers and routers\n",
                      i * 7919 % 1000);
        out += line;
    }
    // Whole lines usually overshoot n, so the tail is cut off; test_body(4097) therefore begins
    // with the 4096 bytes of test_body(4096).
    out.resize(n);
    return out;
}

struct gunzip_result
{
    error_code ec;
    std::vector<char> out;
};

// Starts with a fresh output vector and error code, so nothing carries over between cases. The
// default limit of 1 MiB is far above the bodies used here.
gunzip_result gunzip(std::span<char const> in, int maximum = 1 << 20)
{
    gunzip_result r;
    gunzip_body(in, r.out, maximum, r.ec);
    return r;
}

// Builds DEFLATE bit streams by hand: fields go least significant bit first, Huffman codes most
// significant bit first, as the format packs them.
class deflate_bits
{
public:
    deflate_bits& field(unsigned value, int count)
    {
        // field(2, 2) appends 0 and then 1.
        for (int i = 0; i < count; ++i) push((value >> i) & 1);
        return *this;
    }
    deflate_bits& code(unsigned value, int length)
    {
        // The mirror of field: code(6, 3) appends 1, 1, 0.
        for (int i = length - 1; i >= 0; --i) push((value >> i) & 1);
        return *this;
    }
    // A literal/length symbol of the fixed code.
    deflate_bits& fixed(unsigned symbol)
    {
        // The ranges follow the format's fixed table: 'a' (97) becomes 0x91 in 8 bits, the
        // end-of-block symbol 256 becomes 0 in 7 bits, and 286 becomes 0xc6 in 8 bits.
        if (symbol < 144) return code(0x30 + symbol, 8);
        if (symbol < 256) return code(0x190 + symbol - 144, 9);
        if (symbol < 280) return code(symbol - 256, 7);
        return code(0xc0 + symbol - 280, 8);
    }
    // A final dynamic block header whose code-length code gives length 1 to exactly the two
    // symbols low < high, so low is read from bit 0 and high from bit 1.
    deflate_bits& dynamic(unsigned literal_count, unsigned distance_count, unsigned low, unsigned high)
    {
        // The format sends the lengths of the code-length code in this order, so that a header may
        // stop early and leave the rest at zero.
        constexpr unsigned order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        field(1, 1).field(2, 2).field(literal_count - 257, 5).field(distance_count - 1, 5);
        // The count is written as used - 4, so at least four lengths are sent. For symbols 1 and
        // 18 the later position is that of symbol 1, index 17, so used is 18 and the field holds
        // 14.
        std::size_t used = 4;
        for (std::size_t i = 0; i < std::size(order); ++i)
            if (order[i] == low || order[i] == high) used = std::max(used, i + 1);
        field(static_cast<unsigned>(used - 4), 4);
        // Three bits per length. Two lengths of 1 make a complete code, so the decoder gets past
        // this part and a case can fail at a later step.
        for (std::size_t i = 0; i < used; ++i) field(order[i] == low || order[i] == high ? 1 : 0, 3);
        return *this;
    }

    // The stream wrapped in a minimal gzip header and a zero trailer.
    std::vector<char> member() const
    {
        // Ten bytes: the two magic bytes, method 8 for DEFLATE, no flags, zero time and extra
        // flags, and 0xff for an unknown system.
        std::vector<char> out = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
        out.insert(out.end(), m_bytes.begin(), m_bytes.end());
        out.insert(out.end(), trailer_size, 0);
        return out;
    }

private:
    void push(unsigned bit)
    {
        // A new zero byte starts at every eighth bit, the first included, so back() has a byte to
        // work on and the padding after the last bit is zero. Bits fill from the least significant
        // end: field(1, 1).field(2, 2) gives 1, 0, 1 and the byte 0x05.
        if (m_bit_count % 8 == 0) m_bytes.push_back(0);
        m_bytes.back() = static_cast<char>(m_bytes.back() | bit << (m_bit_count % 8));
        ++m_bit_count;
    }

    std::vector<char> m_bytes;
    int m_bit_count = 0;
};

TEST(gzip, real_members_inflate)
{
    struct member_case
    {
        char const* name;
        std::span<unsigned char const> member;
        std::string body;
    };
    member_case const cases[] = {
        {"fixed code", data::gzip_hello, "hello, quillon\n"},
        {"dynamic code", data::gzip_body_4097, test_body(4097)},
        {"stored block", data::gzip_stored, "stored block body"},
        {"file name in header", data::gzip_named, "named member\n"},
        {"flushed, three blocks", data::gzip_flushed, "first part, second part"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const r = gunzip(member_bytes(c.member));
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(text_of(r.out), c.body);
    }
}

TEST(gzip, trailer_is_not_checked)
{
    std::vector<char> member = member_bytes(data::gzip_hello);
    // Damages the first byte of the checksum and the last byte of the length in the trailer; the
    // body must still come out unchanged.
    member[member.size() - trailer_size] ^= 0x55;
    member[member.size() - 1] ^= 0x55;
    auto r = gunzip(member);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(text_of(r.out), "hello, quillon\n");

    // The deflate data marks its own end, so the member counts as complete even with the whole
    // trailer gone.
    member.resize(member.size() - trailer_size);
    r = gunzip(member);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(text_of(r.out), "hello, quillon\n");
}

TEST(gzip, optional_header_fields_are_skipped)
{
    std::vector<char> const hello = member_bytes(data::gzip_hello);
    std::vector<char> member(hello.begin(), hello.begin() + header_size);
    member[3] = 1 | 2 | 4 | 8 | 16; // text, header CRC, extra, name, comment
    // The fields stand in the order the format requires: a little-endian extra length of 3, its
    // data xyz, the name, the comment and two bytes of header CRC. The sv suffix keeps the
    // embedded zeros, at which a plain C string would end.
    std::string_view const fields = "\x03\x00xyz"
                                    "name\0"
                                    "comment\0"
                                    "\x12\x34"sv;
    member.insert(member.end(), fields.begin(), fields.end());
    member.insert(member.end(), hello.begin() + header_size, hello.end());
    auto const r = gunzip(member);
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(text_of(r.out), "hello, quillon\n");
}

TEST(gzip, bad_headers)
{
    std::vector<char> const hello = member_bytes(data::gzip_hello);
    // Keeps only the ten fixed bytes and the given fields, so the input ends where the field under
    // test ends.
    auto const header_with = [&](char flags, std::string_view fields) {
        std::vector<char> m(hello.begin(), hello.begin() + header_size);
        m[3] = flags;
        m.insert(m.end(), fields.begin(), fields.end());
        return m;
    };
    // Changes one byte of an otherwise good member, so the error can only come from that byte.
    auto with_byte = [&](std::size_t index, char value) {
        std::vector<char> m = hello;
        m[index] = value;
        return m;
    };
    struct header_case
    {
        char const* name;
        std::vector<char> member;
    };
    // An extra length of 5 appears once with only one of its two bytes and once complete but
    // followed by four bytes of data. That second literal is split after \x00 because the hex
    // escape would otherwise take abcd as further digits.
    header_case const cases[] = {
        {"empty", {}},
        {"nine bytes", std::vector<char>(hello.begin(), hello.begin() + 9)},
        {"first byte", with_byte(0, 0x1e)},
        {"second byte", with_byte(1, 0x0b)},
        {"method 7", with_byte(2, 7)},
        {"reserved flag 0x20", with_byte(3, 0x20)},
        {"extra length missing", header_with(4, "\x05")},
        {"extra longer than input", header_with(4, "\x05\x00"
                                                   "abcd"sv)},
        {"name without terminator", header_with(8, "body.txt")},
        {"comment without terminator", header_with(16, "a comment")},
        {"header CRC cut", header_with(2, "\x12")},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const r = gunzip(c.member);
        EXPECT_EQ(r.ec, gz::invalid_gzip_header);
        EXPECT_EQ(r.ec.message(), "invalid gzip header");
    }
}

TEST(gzip, output_grows_up_to_the_maximum)
{
    std::vector<char> const b4096 = member_bytes(data::gzip_body_4096);
    std::vector<char> const b4097 = member_bytes(data::gzip_body_4097);
    std::vector<char> const b5000 = member_bytes(data::gzip_body_5000);
    // "aaaaaaaaaa": one literal, then a back-reference one byte back repeating it.
    std::vector<char> const b10 = {'\x1f', '\x8b', 8, 0,      0,      0,      0,      0,      0, 3, '\x4b', '\x4c',
                                   '\x84', 1,      0, '\xf0', '\xcd', '\x11', '\x4c', '\x0a', 0, 0, 0};

    struct
    {
        char const* name;
        std::vector<char> const& member;
        std::size_t body;
        int maximum;
        bool accepted;
        // The buffer a single run leaves; 0 where a later run's growth decides it.
        std::size_t capacity;
    } const cases[] = {
        // The first run has 4096 bytes whatever the maximum, so a body that fits them is accepted.
        {"4096 bytes, maximum 4096", b4096, 4096, 4096, true, 4096},
        {"4096 bytes, maximum 1000", b4096, 4096, 1000, true, 4096},
        {"10 bytes, maximum 10", b10, 10, 10, true, 4096},
        {"10 bytes, maximum 9", b10, 10, 9, true, 4096},
        {"10 bytes, maximum 1", b10, 10, 1, true, 4096},
        {"10 bytes, maximum 0", b10, 10, 0, true, 4096},
        // One byte more needs a second run, with the doubled buffer capped at the maximum.
        {"4097 bytes", b4097, 4097, 1 << 20, true, 8192},
        {"4097 bytes, maximum 4097", b4097, 4097, 4097, true, 0},
        {"4097 bytes, maximum 4096", b4097, 4097, 4096, false, 0},
        {"5000 bytes, maximum 5000", b5000, 5000, 5000, true, 0},
        // A maximum below the first run: the second run has the maximum and fails.
        {"5000 bytes, maximum 1000", b5000, 5000, 1000, false, 0},
        {"5000 bytes, maximum 0", b5000, 5000, 0, false, 0},
        {"5000 bytes, maximum -1", b5000, 5000, -1, false, 0},
    };
    // With maximum 4097 the second run gets min(8192, 4097) = 4097 bytes, just enough; with
    // maximum 4096 the first buffer already is the limit, so the extra byte is refused.
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const r = gunzip(c.member, c.maximum);
        if (!c.accepted)
        {
            EXPECT_EQ(r.ec, gz::inflated_data_too_large);
            EXPECT_EQ(r.ec.message(), "inflated data too large");
            continue;
        }
        EXPECT_FALSE(r.ec) << r.ec.message();
        EXPECT_EQ(r.out.size(), c.body);
        // Trimming a vector to the body's size keeps its capacity, so the capacity still shows the
        // size of the last run's buffer: 8192 means one doubling.
        if (c.capacity != 0)
        {
            EXPECT_EQ(r.out.capacity(), c.capacity);
        }
        EXPECT_EQ(text_of(r.out), c.member == b10 ? std::string(10, 'a') : test_body(c.body));
    }
}

TEST(gzip, cut_members_did_not_terminate)
{
    std::vector<char> const member = member_bytes(data::gzip_body_4097);
    // The cuts leave no deflate data, one byte of it, part of it, and everything but its last
    // byte. They end before the trailer, whose absence alone would be accepted.
    for (std::size_t const kept : {header_size, header_size + 1, std::size_t{100}, member.size() - trailer_size - 1})
    {
        SCOPED_TRACE(kept);
        auto const r = gunzip({member.data(), kept});
        EXPECT_EQ(r.ec, gz::data_did_not_terminate);
    }
    // A stored block cut inside its length fields and inside its data.
    std::vector<char> const stored = member_bytes(data::gzip_stored);
    // After the block's first byte come two bytes of length and two of its complement, so 3 bytes
    // end before the complement, and 10 bytes leave 5 of the 17 data bytes.
    for (std::size_t const kept : {header_size + 3, header_size + 10})
    {
        auto const r = gunzip({stored.data(), kept});
        EXPECT_EQ(r.ec, gz::data_did_not_terminate);
    }
}

TEST(gzip, broken_deflate_data_gives_its_error)
{
    std::vector<char> wrong_nlen = member_bytes(data::gzip_stored);
    wrong_nlen[header_size + 3] ^= 1;

    // The count field 30 means 30 + 257 = 287 literal/length codes, above the 286 allowed. A
    // single code-length symbol of length 1 leaves half of the code space unused. Symbol 257 asks
    // for a copy from one byte back before there is any output.
    struct broken_case
    {
        char const* name;
        std::vector<char> member;
        gz::error_code_enum expected;
    };
    // In the dynamic cases symbol 18 with a 7-bit field n writes n + 11 zero lengths. Two runs of
    // 127 + 11 = 138 pass the 257 + 1 lengths announced. In the over-subscribed case 1, 1, 138
    // zeros and 105 + 11 = 116 zeros fill symbols 0 to 255, and the next length belongs to 256.
    // With 106, one 1 and 138 + 117 zeros also stop at 255, leaving a complete literal code before
    // the three distance lengths; after two 1s they reach 256, so the block has no code to end it.
    broken_case const cases[] = {
        {"block type 3", deflate_bits().field(1, 1).field(3, 2).member(), gz::invalid_block_type},
        {"stored length and complement differ", wrong_nlen, gz::invalid_stored_block_length},
        {"287 literal/length codes",
         deflate_bits().field(1, 1).field(2, 2).field(30, 5).field(0, 5).field(0, 4).member(),
         gz::too_many_length_or_distance_codes},
        {"incomplete code-length code",
         deflate_bits().field(1, 1).field(2, 2).field(0, 5).field(0, 5).field(0, 4).field(1, 3).field(0, 9).member(),
         gz::code_lengths_codes_incomplete},
        {"repeat before any length", deflate_bits().dynamic(257, 1, 1, 16).code(1, 1).member(),
         gz::repeat_lengths_with_no_first_length},
        {"repeat past the end",
         deflate_bits().dynamic(257, 1, 1, 18).code(1, 1).field(127, 7).code(1, 1).field(127, 7).member(),
         gz::repeat_more_than_specified_lengths},
        // Symbols 0, 1 and 256 all of length 1: over-subscribed.
        {"bad literal/length lengths",
         deflate_bits()
             .dynamic(257, 1, 1, 18)
             .code(0, 1)
             .code(0, 1)
             .code(1, 1)
             .field(127, 7)
             .code(1, 1)
             .field(105, 7)
             .code(0, 1)
             .code(0, 1)
             .member(),
         gz::invalid_literal_length_code_lengths},
        // Three distance codes of length 1.
        {"bad distance lengths",
         deflate_bits()
             .dynamic(257, 3, 1, 18)
             .code(0, 1)
             .code(1, 1)
             .field(127, 7)
             .code(1, 1)
             .field(106, 7)
             .code(0, 1)
             .code(0, 1)
             .code(0, 1)
             .code(0, 1)
             .member(),
         gz::invalid_distance_code_lengths},
        {"literal/length symbol 286", deflate_bits().field(1, 1).field(1, 2).fixed(286).member(),
         gz::invalid_literal_code_in_block},
        {"reference before the start", deflate_bits().field(1, 1).field(1, 2).fixed(257).code(0, 5).fixed(256).member(),
         gz::distance_too_far_back_in_block},
        // Symbols 0 and 1 of length 1, then zeros through 256.
        {"no end-of-block code",
         deflate_bits()
             .dynamic(257, 1, 1, 18)
             .code(0, 1)
             .code(0, 1)
             .code(1, 1)
             .field(127, 7)
             .code(1, 1)
             .field(106, 7)
             .code(0, 1)
             .member(),
         gz::unknown_gzip_error},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const r = gunzip(c.member);
        EXPECT_EQ(r.ec, c.expected) << r.ec.message();
    }
}

TEST(gzip, hand_made_streams_decode)
{
    // A literal, then a length-4 copy at distance 1 that overlaps its own output.
    auto const r = gunzip(deflate_bits().field(1, 1).field(1, 2).fixed('a').fixed(258).code(0, 5).fixed(256).member());
    EXPECT_FALSE(r.ec) << r.ec.message();
    EXPECT_EQ(text_of(r.out), "aaaaa");
}

TEST(gzip, corrupted_members_fail_cleanly)
{
    // Outside input: any damage ends in a result or a gzip error, never out of bounds.
    std::vector<char> const original = member_bytes(data::gzip_body_4097);
    std::mt19937 random(4097);
    // Both bounds are inclusive and keep the damage inside the deflate data, leaving header and
    // trailer intact.
    std::uniform_int_distribution<std::size_t> position(header_size, original.size() - trailer_size - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; ++i)
    {
        std::vector<char> member = original;
        // One, two or three writes. A position may repeat and a byte may equal the old one, so a
        // member can stay intact and a success is legitimate.
        for (int k = 0; k < 1 + i % 3; ++k) member[position(random)] = static_cast<char>(byte(random));
        auto const r = gunzip(member, 8192);
        // Which gzip error comes depends on the damage, so only the category is compared; a
        // success is held to the maximum of 8192 passed in.
        if (r.ec)
            EXPECT_EQ(r.ec.category(), gz::make_error_code(gz::invalid_gzip_header).category());
        else
            EXPECT_LE(r.out.size(), 8192u);
    }
}

// The two sizes go in as output room and input length, and after done they hold the bytes produced
// and used. Both failing calls leave them as passed, so they do not tell how far decoding got.
TEST(inflate_raw, sizes_follow_the_status)
{
    std::vector<char> const member = member_bytes(data::gzip_body_4097);
    char const* deflate = member.data() + header_size;
    std::size_t const deflate_size = member.size() - header_size - trailer_size;

    // Without an output buffer the decoder only counts.
    std::size_t produced = 0;
    // This length includes the trailer; the decoder stops at the end of the deflate data and
    // reports the shorter length.
    std::size_t consumed = member.size() - header_size;
    EXPECT_EQ(inflate_raw(nullptr, produced, deflate, consumed), inflate_status::done);
    EXPECT_EQ(produced, 4097u);
    EXPECT_EQ(consumed, deflate_size);

    std::vector<char> out(4096);
    produced = out.size();
    consumed = deflate_size;
    EXPECT_EQ(inflate_raw(out.data(), produced, deflate, consumed), inflate_status::output_full);
    EXPECT_EQ(produced, 4096u);
    EXPECT_EQ(consumed, deflate_size);

    out.resize(8192);
    produced = out.size();
    consumed = deflate_size - 1;
    EXPECT_EQ(inflate_raw(out.data(), produced, deflate, consumed), inflate_status::input_ended);
    EXPECT_EQ(produced, 8192u);
    EXPECT_EQ(consumed, deflate_size - 1);
}

TEST(gzip, fixed_code_members_inflate_on_many_threads)
{
    std::vector<char> const member = member_bytes(data::gzip_hello);
    std::vector<int> failures(4);
    std::vector<std::thread> threads;
    for (int& failed : failures)
    {
        // The captured reference names this thread's own element of failures, not the loop
        // variable, so it stays valid after the iteration as long as the vector is not resized.
        // The counts are read only after the joins, so no lock is needed.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
            {
                auto const r = gunzip(member);
                if (r.ec || text_of(r.out) != "hello, quillon\n") ++failed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

} // namespace
