/*
 * Checks the i2p error category's message table, its fallback text and the boost error codes built
 * on it.
 */
#include "quillon/i2p_error.hpp"

#include "support/error_table_properties.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillon;

TEST(i2p_category, texts_and_fallback)
{
    expect_dense_table(i2p_category(), i2p_errors::num_errors, "unknown error");
    // The category's name is the same text as its message 3.
    EXPECT_EQ(std::string(i2p_category().name()), "i2p error");
    EXPECT_EQ(i2p_category().message(i2p_errors::i2p_error), "i2p error");
    EXPECT_EQ(i2p_category().message(i2p_errors::cant_reach_peer), "cannot reach peer");
    EXPECT_EQ(i2p_category().message(i2p_errors::duplicated_id), "duplicated id");
}

TEST(i2p_category, codes_are_built_from_values)
{
    // i2p_category() is passed explicitly, so message() looks the text up in that category's
    // table.
    boost::system::error_code const ec(i2p_errors::invalid_key, i2p_category());
    EXPECT_TRUE(ec.failed());
    EXPECT_EQ(ec.message(), "invalid key");
    // Boost's default rule counts zero as success, the result expected here for no_error.
    EXPECT_FALSE(boost::system::error_code(i2p_errors::no_error, i2p_category()).failed());
}

} // namespace
