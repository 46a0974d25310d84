// Pad-file data.
#include "quillon/aux/zeroes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace aux = quillon::aux;

TEST(zeroes, hashes_and_reads_zeros)
{
    // Length 0 checks the empty case, where both digests must equal those of an empty string.
    for (std::int64_t const length : {0, 1, 64, 100, 16384})
    {
        std::string const zeros(static_cast<std::size_t>(length), '\0');
        quillon::hasher h1;
        EXPECT_EQ(aux::hash_zeroes(h1, length), length);
        EXPECT_EQ(h1.final(), quillon::hasher(zeros).final());
        quillon::hasher256 h2;
        aux::hash_zeroes(h2, length);
        EXPECT_EQ(h2.final(), quillon::hasher256(zeros).final());
    }
    // Filled with 'x' first, so a read_zeroes() that returned 10 without writing would fail the
    // second comparison.
    std::string buffer(10, 'x');
    EXPECT_EQ(aux::read_zeroes(buffer), 10);
    EXPECT_EQ(buffer, std::string(10, '\0'));
}
