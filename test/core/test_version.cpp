/*
 * Checks that the version text and the version numbers agree.
 */
#include "quillon/version.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(version, text_matches_numbers)
{
    EXPECT_EQ(std::string(quillon::version()), "2.1.2.0");
    // Minor and tiny take two decimal digits each: 2, 01, 02.
    EXPECT_EQ(quillon::version_num, 20102);
    EXPECT_EQ(std::string(quillon::version()), std::to_string(quillon::version_major) + "."
                                                   + std::to_string(quillon::version_minor) + "."
                                                   + std::to_string(quillon::version_tiny) + ".0");
}
