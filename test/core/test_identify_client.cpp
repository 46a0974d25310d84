// Naming the client behind a peer id.
#include "quillon/identify_client.hpp"

#include "quillon/aux/client_tables.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace aux = quillon::aux;
using quillon::identify_client;

namespace {

// The id made of prefix, padded with fill bytes to 20.
quillon::sha1_hash id(std::string_view prefix, char fill = 'x')
{
    // The hash constructor gets a bare pointer and no length, so the buffer must hold the full 20
    // bytes. resize() pads a short prefix and would cut a longer one.
    std::string bytes(prefix);
    bytes.resize(20, fill);
    return quillon::sha1_hash(bytes.data());
}

// Sort key of a client code, compared as signed chars, first letter before second. A one-letter
// code gets 0 as its second part, which puts it ahead of two-letter ASCII codes with the same
// first letter. The code must not be empty.
std::pair<signed char, signed char> key(std::string_view code)
{
    return {static_cast<signed char>(code[0]), static_cast<signed char>(code.size() > 1 ? code[1] : 0)};
}

} // namespace

TEST(identify_client, tables)
{
    auto const codes = aux::client_codes();
    EXPECT_EQ(codes.size(), 102u);
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < codes.size(); ++i)
    {
        EXPECT_TRUE(codes[i].code.size() == 1 || codes[i].code.size() == 2) << codes[i].code;
        EXPECT_FALSE(codes[i].name.empty());
        EXPECT_TRUE(seen.insert(codes[i].code).second) << codes[i].code;
        if (i > 0)
        {
            // Strictly less, so equal neighbours fail as well as misplaced ones. A new table row
            // has to go in at its sorted place.
            EXPECT_LT(key(codes[i - 1].code), key(codes[i].code)) << codes[i].code;
        }
    }
    EXPECT_EQ(aux::client_signatures().size(), 37u);
    // A signature that ran past byte 20 would compare beyond the end of a peer id.
    for (auto const& row : aux::client_signatures()) EXPECT_LE(row.offset + row.bytes.size(), 20u) << row.bytes;
}

TEST(identify_client, every_code_names_its_client)
{
    for (auto const& row : aux::client_codes())
    {
        // A one-letter code has no dash form, and "-ML" is MLdonkey's older signature.
        if (row.code.size() == 1 || row.code == "ML") continue;
        // The digits 4567 are four different non-zero values, so a swapped or dropped version part
        // shows up in the text.
        EXPECT_EQ(identify_client(id("-" + std::string(row.code) + "4567-")), std::string(row.name) + " 4.5.6.7")
            << row.code;
    }
}

TEST(identify_client, names)
{
    struct row
    {
        std::string_view prefix;
        std::string_view client;
    };
    // Letters in a version place continue after 9 with A as 10, so the W of "-UT355W-" reads 32
    // and the Z of "-TR294Z-" reads 35. The plain dash form leaves out a zero fourth part, as in
    // 2.1.2 for "2120". Transmission up to major 3 joins the second and third digits instead and
    // keeps the fourth, so "2940" gives 2.94.0.
    for (auto const& r : std::vector<row>{
             {"-QZ2120-", "quillon 2.1.2"},
             {"-AZ5770-", "Azureus 5.7.7"},
             {"-XY1230-", "XY 1.2.3"},
             {"-UT355W-", "uTorrent 3.5.5.32"},
             {"-TR2940-", "Transmission 2.94.0"},
             {"-TR294Z-", "Transmission 2.94.0.35"},
             {"-TR4940-", "Transmission 4.9.4"}, // major above 3: the plain dash form
             {"M4-20-8--", "Mainline 4.20.8"},
             {"S58B--", "Shadow 5.8.11"},
             {"T03I--", "BitTornado 0.3.18"},
             {"A\x02\x03\x04", "ABC 2.3.4"},
             {"Z1-2-3--", "Z 1.2.3"},
             {"exbc", "BitComet"},
             {"xxxxxAzureus", "Azureus 2.0.3.2"},
             {"-BOWA0C-", "Bits on Wheels A0C"},
             {"eXabcdefghijkl", "eXeem ('abcdefghijkl')"},
             {"Deadman Walking-", "Deadman"},
         })
    {
        // Zero fill keeps the single-letter parser's "byte 8 is zero" case reachable.
        auto const fill = r.prefix[0] == 'A' ? '\0' : 'x';
        EXPECT_EQ(identify_client(id(r.prefix, fill)), r.client) << r.prefix;
    }
}

TEST(identify_client, fallbacks)
{
    EXPECT_EQ(identify_client(quillon::sha1_hash()), "Unknown");

    std::string twelve_zeros(12, '\0');
    EXPECT_EQ(identify_client(id(twelve_zeros + "\x01", '\0')), "Generic");
    EXPECT_EQ(identify_client(id(twelve_zeros + "\x01", 'x')), "Generic");
    EXPECT_EQ(identify_client(id(twelve_zeros + "\x97", '\0')), "Experimental 3.2.1b2");
    // The zero byte is added as a std::string because a "\0x" literal would end at its first
    // character when appended as a C string. Byte 12 is then zero and byte 13 is 'x'.
    EXPECT_EQ(identify_client(id(twelve_zeros + std::string(1, '\0') + "x", '\0')), "Experimental 3.1");

    EXPECT_EQ(identify_client(id("", '\xff')), "Unknown [" + std::string(20, '.') + "]");
    // Three printable characters survive. The \x01 and the 16 fill bytes of 0x7f, the DEL control
    // character, make up the 17 dots.
    EXPECT_EQ(identify_client(id("#ab\x01", '\x7f')), "Unknown [#ab" + std::string(17, '.') + "]");
}

TEST(identify_client, parsed_fingerprints)
{
    auto const tr = quillon::client_fingerprint(id("-TR2940-"));
    ASSERT_TRUE(tr);
    EXPECT_EQ(std::string(tr->name, 2), "TR");
    // The parsed fields hold one digit each, although identify_client() prints the same id as
    // 2.94.0.
    EXPECT_EQ(tr->major_version, 2);
    EXPECT_EQ(tr->minor_version, 9);
    EXPECT_EQ(tr->revision_version, 4);
    EXPECT_EQ(tr->tag_version, 0);

    auto const mainline = quillon::client_fingerprint(id("M4-20-8--"));
    ASSERT_TRUE(mainline);
    EXPECT_EQ(mainline->name[0], 'M');
    // A one-letter client leaves the second name character zero.
    EXPECT_EQ(mainline->name[1], '\0');
    EXPECT_EQ(mainline->minor_version, 20);

    // Our own prefix reads back as written.
    auto const own = quillon::client_fingerprint(id(quillon::generate_fingerprint("QZ", 2, 1, 2, 0)));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->to_string(), "-QZ2120-");

    EXPECT_FALSE(quillon::client_fingerprint(quillon::sha1_hash()));
    EXPECT_FALSE(quillon::client_fingerprint(id("", '\xff')));
    // '/' comes directly before '0' in ASCII, so this id fails if the lower bound of the digit
    // check is off by one.
    EXPECT_FALSE(quillon::client_fingerprint(id("-AB/123-")));
}
