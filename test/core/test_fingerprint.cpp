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

// Past 'Z' each version is the low 8 bits of 55 + v, up to the largest int.
TEST(fingerprint, version_characters_past_z)
{
    struct row
    {
        int version;
        char character;
    };
    row const rows[] = {{36, '['}, {200, '\xff'}, {201, '\0'}, {2147483647, '6'}};
    for (auto const& [version, character] : rows)
    {
        SCOPED_TRACE(version);
        EXPECT_EQ(generate_fingerprint("QZ", version, 0, 0, 0),
                  std::string({'-', 'Q', 'Z', character, '0', '0', '0', '-'}));
        EXPECT_EQ(fingerprint("QZ", 1, 2, 3, version).to_string(),
                  std::string({'-', 'Q', 'Z', '1', '2', '3', character, '-'}));
    }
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
