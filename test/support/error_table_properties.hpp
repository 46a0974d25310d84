// Shared checks for categories whose messages form a dense table with a fallback text.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

// Values 0 to count - 1 carry distinct, non-empty texts; every other value gives fallback.
template <class Category>
void expect_dense_table(Category const& category, int count, std::string const& fallback)
{
    std::set<std::string> texts;
    for (int v = 0; v < count; ++v)
    {
        auto const text = category.message(v);
        EXPECT_FALSE(text.empty()) << v;
        EXPECT_NE(text, fallback) << v;
        EXPECT_TRUE(texts.insert(text).second) << v << ": " << text;
    }
    for (int v : {count, count + 1, 1000, -1, -count}) EXPECT_EQ(category.message(v), fallback) << v;
}
