/*
 * Checks the gzip error category: its name, the texts of two codes, and the fallback for a number
 * outside the table.
 */
#include "quillon/gzip_error.hpp"

#include "support/error_table_properties.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quillon;

TEST(gzip_category, texts_and_fallback)
{
    boost::system::error_code const ec = gzip_errors::invalid_block_type;
    auto const& category = ec.category();
    EXPECT_EQ(std::string(category.name()), "gzip error");
    expect_dense_table(category, gzip_errors::error_code_max, "Unknown error");
    EXPECT_EQ(ec.value(), 5);
    EXPECT_EQ(ec.message(), "invalid block type (type == 3)");
    EXPECT_EQ(category.message(gzip_errors::unknown_gzip_error), "unknown gzip error");
    // This is the fallback for a number without an entry, not to be confused with the text of
    // unknown_gzip_error.
    EXPECT_EQ(category.message(16), "Unknown error");
    EXPECT_EQ(&boost::system::error_code(gzip_errors::no_error).category(), &category);
}

} // namespace
