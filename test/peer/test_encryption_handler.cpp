// Send barriers: which queued bytes each cipher touches, across sends that end before or after them.
#include "quillon/aux/encryption_handler.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

// Inverts every byte it is given, so a test sees exactly which bytes were encrypted.
struct inverting_plugin final : crypto_plugin
{
    void set_incoming_key(std::span<char const>) override {}
    void set_outgoing_key(std::span<char const>) override {}
    encrypt_result encrypt(std::span<std::span<char> const> buffers) override
    {
        int n = 0;
        for (auto b : buffers)
            for (char& c : b) c = char(~c), ++n;
        return {n, {}};
    }
    decrypt_result decrypt(std::span<std::span<char> const>) override { return {0, 0, 0}; }
};

std::string inverted(std::string s)
{
    for (char& c : s) c = char(~c);
    return s;
}

int send(encryption_handler& h, std::vector<std::string*> const& parts)
{
    std::vector<std::span<char>> buffers;
    for (auto* p : parts) buffers.emplace_back(*p);
    return std::get<0>(h.encrypt(buffers));
}

TEST(encryption_handler, a_bounded_barrier_covers_exactly_its_bytes_across_sends)
{
    encryption_handler h;
    auto const plugin = std::make_shared<inverting_plugin>();
    // 56 bytes already queued in plaintext, then a cipher for 68 bytes, then plaintext again.
    EXPECT_TRUE(h.switch_send_crypto(plugin, 56));
    EXPECT_TRUE(h.is_send_encrypted());
    EXPECT_FALSE(h.switch_send_crypto(nullptr, 68));
    EXPECT_FALSE(h.is_send_encrypted());

    std::string a(30, 'a'), b(20, 'b'), c(30, 'c');
    EXPECT_EQ(send(h, {&a, &b}), 50);
    EXPECT_EQ(a + b, inverted(std::string(30, 'a') + std::string(20, 'b')));

    // The barrier ends 18 bytes into this send; the stream is plaintext after it.
    EXPECT_EQ(send(h, {&c}), encryption_handler::unbounded);
    EXPECT_EQ(c, inverted(std::string(18, 'c')) + std::string(12, 'c'));

    std::string d(10, 'd');
    EXPECT_EQ(send(h, {&d}), encryption_handler::unbounded);
    EXPECT_EQ(d, std::string(10, 'd'));
}

TEST(encryption_handler, an_unbounded_barrier_encrypts_everything)
{
    encryption_handler h;
    std::string plain(8, 'p');
    EXPECT_EQ(send(h, {&plain}), encryption_handler::unbounded);
    EXPECT_EQ(plain, std::string(8, 'p'));

    EXPECT_TRUE(h.switch_send_crypto(std::make_shared<inverting_plugin>(), 0));
    std::string a(5, 'a'), empty, b(3, 'b');
    EXPECT_EQ(send(h, {&a, &empty, &b}), 8);
    EXPECT_EQ(a + b, inverted("aaaaabbb"));
    EXPECT_TRUE(h.is_send_encrypted());
}

TEST(encryption_handler, a_second_cipher_takes_over_at_its_barrier)
{
    encryption_handler h;
    auto const first = std::make_shared<inverting_plugin>();
    auto const second = std::make_shared<inverting_plugin>();
    EXPECT_TRUE(h.switch_send_crypto(first, 0));
    // 4 bytes under the first cipher, then the second from here on.
    EXPECT_FALSE(h.switch_send_crypto(second, 4));
    EXPECT_TRUE(h.is_send_encrypted());

    std::string a(6, 'a');
    EXPECT_EQ(send(h, {&a}), 4);
    EXPECT_EQ(a, inverted("aaaa") + "aa");
    // The caller sends again from the barrier on: now the second cipher, without end.
    std::string rest(2, 'a');
    EXPECT_EQ(send(h, {&rest}), 2);
    EXPECT_EQ(rest, inverted("aa"));
}

} // namespace
} // namespace quillon::aux
