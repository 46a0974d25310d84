// Marked node ids: recognised after the secret is drawn, never before, and not when altered.
#include "quillon/aux/secret_id.hpp"

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

TEST(secret_id, marks_are_recognised_only_once_drawn_and_only_unaltered)
{
    sha1_hash id;
    for (std::size_t i = 0; i < 20; ++i) id[i] = std::uint8_t(i * 7 + 1);
    // No other test of this program draws the secret.
    EXPECT_FALSE(verify_secret_id(id));

    sha1_hash marked = id;
    make_id_secret(marked);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(marked[i], id[i]);
    EXPECT_TRUE(verify_secret_id(marked));

    for (std::size_t i : {12u, 15u, 16u, 19u})
    {
        sha1_hash altered = marked;
        altered[i] ^= 0x40;
        EXPECT_FALSE(verify_secret_id(altered)) << i;
    }
    // A fresh mark on another id uses the same secret.
    sha1_hash other;
    make_id_secret(other);
    EXPECT_TRUE(verify_secret_id(other));
}

} // namespace
} // namespace quillon::aux
