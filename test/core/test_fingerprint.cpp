// The engine's peer-id prefix.
#include "quillon/fingerprint.hpp"

#include <gtest/gtest.h>

#include <string>

using quillon::fingerprint;
using quillon::generate_fingerprint;

TEST(fingerprint, prefix)
{
    EXPECT_EQ(generate_fingerprint("QZ", 2, 1, 2, 0), "-QZ2120-");
    EXPECT_EQ(generate_fingerprint("ab", 10, 35, 9, 0), "-abAZ90-");
    EXPECT_EQ(generate_fingerprint("QZ", -1, -100, 0, 1), "-QZ0001-");
    // Only the first two characters count; a shorter code becomes "--".
    EXPECT_EQ(generate_fingerprint("QZX", 1, 2, 3, 4), "-QZ1234-");
    EXPECT_EQ(generate_fingerprint("Q", 1, 2, 3, 4), "---1234-");
    EXPECT_EQ(generate_fingerprint("", 1, 2, 3, 4), "---1234-");
}

TEST(fingerprint, record)
{
    fingerprint const f("QZ", 2, 1, 2, 0);
    EXPECT_EQ(f.name[0], 'Q');
    EXPECT_EQ(f.name[1], 'Z');
    EXPECT_EQ(f.major_version, 2);
    EXPECT_EQ(f.minor_version, 1);
    EXPECT_EQ(f.revision_version, 2);
    EXPECT_EQ(f.tag_version, 0);
    EXPECT_EQ(f.to_string(), "-QZ2120-");

    // A one-letter code keeps a zero second character, written as stored: always 8 characters.
    fingerprint const m("M", 4, 20, 8, 0);
    EXPECT_EQ(m.name[1], '\0');
    EXPECT_EQ(m.to_string(), std::string("-M\0"
                                         "4K80-",
                                         8));
}
