// RC4 against published vectors and its byte-at-a-time reference; the handler's key schedules.
#include "quillon/aux/rc4_handler.hpp"

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillon/hex.hpp"

namespace quillon::aux {
namespace {

// Both ends are inclusive, so key_of_bytes(1, 5) gives the five bytes 01 to 05.
std::string key_of_bytes(int from, int to)
{
    std::string key;
    for (int i = from; i <= to; ++i) key.push_back(char(i));
    return key;
}

// RC4 XORs its stream into the buffer, so running it over zero bytes leaves the bare keystream.
// The state advances by n, and a second call would continue where this one stopped.
std::string keystream(rc4_state& s, std::size_t n)
{
    std::string out(n, '\0');
    rc4_process(out, s);
    return out;
}

TEST(rc4, rfc6229_vectors)
{
    // RFC 6229: the 40-bit key 0102030405 at offset 0.
    rc4_state s;
    rc4_init(key_of_bytes(1, 5), s);
    EXPECT_EQ(to_hex(keystream(s, 16)), "b2396305f03dc027ccc3524a0a1118a8");

    // The 160-bit key 0102...14 at offsets 1024 and 1040: what set_*_key leaves after its drop.
    rc4_handler h;
    std::string const key = key_of_bytes(1, 20);
    h.set_outgoing_key(key);
    h.set_incoming_key(key);
    std::string out(32, '\0');
    std::string in(32, '\0');
    h.encrypt(std::span<char>(out));
    h.decrypt(std::span<char>(in));
    EXPECT_EQ(to_hex(out), "d0ef0c6b23f128219c352c15881d52c1218b80bca903b05ddb8666940530bce8");
    // Both directions got the same key and XOR the same stream into zeros, so they must agree.
    EXPECT_EQ(in, out);
}

TEST(rc4, word_loop_matches_byte_loop_across_splits)
{
    std::string const key = "a key of some length";
    std::string data(3000, '\0');
    std::iota(data.begin(), data.end(), char(0));
    rc4_state reference;
    rc4_init(key, reference);
    std::string expected = data;
    rc4_process_bytewise(expected, reference);

    // Sizes just below, at and above 8 and 256 put the splits at uneven positions, and 3000 takes
    // the data in one call.
    for (std::size_t chunk : {1u, 7u, 8u, 9u, 255u, 256u, 257u, 1000u, 3000u})
    {
        rc4_state s;
        rc4_init(key, s);
        std::string got = data;
        // One state runs through all the chunks, so its position must carry over between calls.
        // The last chunk is cut to what is left: with 7, 428 full chunks cover 2996 bytes and 4
        // remain.
        for (std::size_t at = 0; at < got.size(); at += chunk)
            rc4_process(std::span<char>(got).subspan(at, std::min(chunk, got.size() - at)), s);
        EXPECT_EQ(got, expected) << "chunk " << chunk;
    }
}

TEST(rc4, empty_key_is_the_identity_permutation)
{
    rc4_state s;
    rc4_init({}, s);
    for (std::uint32_t i = 0; i < 256; ++i) EXPECT_EQ(s.t[i], i);
}

TEST(rc4_handler, keyless_directions_leave_bytes_alone)
{
    rc4_handler h;
    std::string a = "plain", b = "text";
    // The spans point into a and b, so any change made by the handler shows up in the strings.
    std::vector<std::span<char>> buffers{std::span<char>(a), std::span<char>(b)};
    auto [encrypted, extra] = h.encrypt(buffers);
    EXPECT_EQ(encrypted, 0);
    EXPECT_TRUE(extra.empty());
    EXPECT_EQ(h.decrypt(buffers), (crypto_plugin::decrypt_result{0, 0, 0}));
    EXPECT_EQ(a + b, "plaintext");

    h.set_outgoing_key("k");
    h.set_incoming_key("k");
    // 9 is the 5 bytes of "plain" plus the 4 of "text".
    EXPECT_EQ(std::get<0>(h.encrypt(buffers)), 9);
    EXPECT_EQ(h.decrypt(buffers), (crypto_plugin::decrypt_result{0, 9, 0}));
    // Encrypting and decrypting each start at the same point of the same keystream, so the second
    // XOR undoes the first.
    EXPECT_EQ(a + b, "plaintext");
}

} // namespace
} // namespace quillon::aux
