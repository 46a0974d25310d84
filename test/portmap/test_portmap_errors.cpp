// The "upnp" and "pcp error" categories.
#include "quillon/pcp_error.hpp"
#include "quillon/upnp_error.hpp"

#include "support/error_table_properties.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quillon;

TEST(upnp_category, listed_codes_and_formatted_fallback)
{
    EXPECT_EQ(std::string(upnp_category().name()), "upnp");
    EXPECT_EQ(upnp_category().message(0), "no error");
    EXPECT_EQ(upnp_category().message(402), "Invalid Arguments");
    EXPECT_EQ(upnp_category().message(718),
              "The port mapping entry specified conflicts with a mapping assigned previously to another client");
    // The gateway's text keeps its trailing blank.
    EXPECT_EQ(upnp_category().message(727), "ExternalPort must be a wildcard and cannot be a specific port ");
    // Most of these lie right beside a listed code, 401 and 403 around 402 or 717 before 718, so a
    // lookup that settles for the nearest entry would fail here.
    for (int code : {1, 401, 403, 717, 728, -1})
        EXPECT_EQ(upnp_category().message(code), "unknown UPnP error (" + std::to_string(code) + ")");
}

TEST(pcp_category, result_codes_and_fallback)
{
    EXPECT_EQ(std::string(pcp_category().name()), "pcp error");
    // Fourteen codes run from 0 to 13, so the check of 13 below reads the last one.
    expect_dense_table(pcp_category(), 14, "Unknown error");
    EXPECT_EQ(pcp_category().message(0), "success");
    EXPECT_EQ(pcp_category().message(7), "network failure");
    EXPECT_EQ(pcp_category().message(13), "excessive remote peers");
}

TEST(portmap_categories, are_distinct_engine_categories)
{
    // The same value in both leaves the category as the only difference. That 402 is beyond the
    // pcp codes does not matter, since comparing error codes never looks at the messages.
    boost::system::error_code const upnp(402, upnp_category());
    boost::system::error_code const pcp(402, pcp_category());
    EXPECT_NE(upnp, pcp);
    EXPECT_TRUE(upnp.failed());
    // Zero means success in this category too.
    EXPECT_FALSE(boost::system::error_code(0, pcp_category()).failed());
}

} // namespace
