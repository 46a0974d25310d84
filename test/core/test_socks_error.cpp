/*
 * Checks the SOCKS error category: its texts, its fallback for unknown numbers, and the implicit
 * conversion of a socks_errors value to a Boost error code.
 */
#include "quillon/socks_error.hpp"

#include "support/error_table_properties.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillon;

TEST(socks_category, texts_and_fallback)
{
    EXPECT_EQ(std::string(socks_category().name()), "socks");
    expect_dense_table(socks_category(), socks_errors::num_errors, "unknown error");
    EXPECT_EQ(socks_category().message(0), "SOCKS no error");
    EXPECT_EQ(socks_category().message(9), "SOCKS identd could not identify username");
    // Lower case, unlike the engine's own "Unknown error".
    EXPECT_EQ(socks_category().message(10), "unknown error");
}

TEST(socks_category, enum_converts_to_socks_code)
{
    boost::system::error_code const ec = socks_errors::authentication_error;
    EXPECT_EQ(&ec.category(), &socks_category());
    EXPECT_EQ(ec.value(), 4);
    EXPECT_EQ(ec.message(), "SOCKS authentication error");
    EXPECT_EQ(ec, socks_errors::authentication_error);
    // The same number in another category is a different error, because the comparison includes
    // the category.
    EXPECT_NE(ec, boost::system::error_code(4, boost::system::generic_category()));
    // no_error has the value 0, which Boost does not count as a failure.
    EXPECT_FALSE(boost::system::error_code(socks_errors::no_error).failed());
}

} // namespace
