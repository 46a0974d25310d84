// The host's tagged pointer: it gives back only what was stored, as the type it was stored as.
#include "quillon/client_data.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(client_data, reads_back_only_as_the_stored_type)
{
    int number = 5;
    double real = 1.5;

    client_data_t data(&number);
    EXPECT_TRUE(data);
    EXPECT_EQ(data.get<int>(), &number);
    EXPECT_EQ(data.get<double>(), nullptr);
    EXPECT_EQ(data.get<int const>(), nullptr);

    client_data_t const copy = data;
    EXPECT_EQ(copy.get<int>(), &number);

    data = &real;
    EXPECT_EQ(data.get<double>(), &real);
    EXPECT_EQ(data.get<int>(), nullptr);
}

TEST(client_data, empty_value_holds_nothing)
{
    client_data_t const data;
    EXPECT_FALSE(data);
    EXPECT_EQ(data.get<int>(), nullptr);
}

} // namespace
} // namespace quillon
