// The bencode writer.
#include "quillon/bencode.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/error_code.hpp"

#include "support/small_stack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;
using quillon::entry;

namespace {

// Writes e into both buffer kinds, checks they agree and that the count matches what was appended.
std::string encoded(entry const& e)
{
    // The string starts non-empty so that a writer that replaced the contents instead of appending
    // would fail. The returned count covers only the appended bytes, hence the 6 taken off the
    // size.
    std::string text = "prefix";
    int const n = quillon::bencode(text, e);
    EXPECT_EQ(text.substr(0, 6), "prefix");
    EXPECT_EQ(n, static_cast<int>(text.size()) - 6);

    // This buffer starts empty, so its whole content must equal what follows the prefix in the
    // string.
    std::vector<char> bytes;
    EXPECT_EQ(quillon::bencode(bytes, e), n);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text.substr(6));
    return text.substr(6);
}

} // namespace

TEST(bencode, scalars)
{
    struct row
    {
        entry value;
        std::string_view bytes;
    };
    // An undefined entry is written as an empty string, "0:", while an empty preformatted one adds
    // no bytes and returns 0. The sv suffix on the row with a null byte keeps the length at 3; as
    // a plain literal it would end after "a".
    row const rows[] = {
        {entry(), "0:"},
        {entry(0), "i0e"},
        {entry(-1), "i-1e"},
        {entry(1234567890123), "i1234567890123e"},
        {entry(std::numeric_limits<std::int64_t>::min()), "i-9223372036854775808e"},
        {entry(std::numeric_limits<std::int64_t>::max()), "i9223372036854775807e"},
        {entry(""), "0:"},
        {entry("spam"), "4:spam"},
        {entry("a\0b"sv), "3:a\0b"sv},
        {entry(std::string(10, 'x')), "10:xxxxxxxxxx"},
        {entry(entry::list_t), "le"},
        {entry(entry::dictionary_t), "de"},
        {entry(entry::preformatted_t), ""},
    };
    for (auto const& r : rows) EXPECT_EQ(encoded(r.value), r.bytes) << r.value.to_string(true);
}

TEST(bencode, dictionary_keys_in_byte_order)
{
    // Keys go in as b, a, ab and must come out as a, ab, b: a key that is a prefix of another
    // sorts before it.
    entry e;
    e["b"] = 1;
    e["a"] = 2;
    e["ab"] = 3;
    EXPECT_EQ(encoded(e), "d1:ai2e2:abi3e1:bi1ee");
}

TEST(bencode, nested_values_and_preformatted_text)
{
    entry e;
    // The four elements become i1e, 1:x, 0: for the undefined one and the raw bytes de, so the
    // last e in "li1e1:x0:dee" closes the list.
    e["list"] = entry::list_type{entry(1), entry("x"), entry(), entry(entry::preformatted_type{'d', 'e'})};
    e["dict"]["k"] = "v";
    // Preformatted bytes are copied verbatim, even when they are not valid bencode.
    e["raw"] = entry(entry::preformatted_type{'?', '!'});
    EXPECT_EQ(encoded(e), "d4:dictd1:k1:ve4:listli1e1:x0:dee3:raw?!e");
}

namespace {

// A random tree of the alternatives that survive decoding (no preformatted or undefined values).
class random_tree
{
public:
    explicit random_tree(std::uint32_t seed) : m_rng(seed) {}

    entry make(int depth)
    {
        // At depth 0 only kinds 0 and 1, the leaves, can be drawn, which is what ends the
        // recursion.
        int const kind = pick(0, depth > 0 ? 3 : 1);
        switch (kind)
        {
        case 0: return entry(integer());
        case 1: return entry(bytes());
        case 2: {
            entry::list_type list;
            for (int i = pick(0, 5); i > 0; --i) list.push_back(make(depth - 1));
            return entry(std::move(list));
        }
        default: {
            entry dict(entry::dictionary_t);
            // A repeated key overwrites the earlier value, so the dictionary may end up with fewer
            // entries than were drawn.
            for (int i = pick(0, 5); i > 0; --i) dict[bytes()] = make(depth - 1);
            return dict;
        }
        }
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }

    std::int64_t integer()
    {
        // The two limits take about half the draws; a uniform draw over 64 bits would hardly ever
        // hit them.
        switch (pick(0, 3))
        {
        case 0: return std::numeric_limits<std::int64_t>::min();
        case 1: return std::numeric_limits<std::int64_t>::max();
        case 2: return pick(-10, 10);
        default: return std::uniform_int_distribution<std::int64_t>()(m_rng);
        }
    }

    // Short keys make repeats and shared prefixes likely; any byte may appear.
    std::string bytes()
    {
        std::string s(static_cast<std::size_t>(pick(0, 12)), '\0');
        // The draw is made as int and then narrowed, because uniform_int_distribution is not
        // defined for character types.
        for (char& c : s) c = static_cast<char>(pick(0, 255));
        // About half the strings are cut to at most two bytes. The min matters: a plain resize(2)
        // would lengthen the empty and one-byte ones.
        if (pick(0, 1) == 0) s.resize(std::min<std::size_t>(s.size(), 2));
        return s;
    }

    // Every draw advances this one state, so adding or reordering draws changes all later trees.
    // Another standard library may also give other trees for the same seed, since the
    // distributions are not fixed by the standard.
    std::mt19937 m_rng;
};

} // namespace

TEST(bencode, random_trees_round_trip_through_the_decoder)
{
    random_tree trees(20261213);
    for (int round = 0; round < 2000; ++round)
    {
        entry const original = trees.make(5);
        std::string const text = encoded(original);

        quillon::error_code ec;
        auto const node = quillon::bdecode(text, ec);
        // A failed decode ends the test here, since comparing the node would tell nothing more.
        ASSERT_FALSE(ec) << ec.message() << " in round " << round;
        entry const decoded(node);
        EXPECT_EQ(decoded, original) << "round " << round;
        // Encoding the decoded value again must give the same bytes, which checks the output as
        // well as the equality of the values.
        EXPECT_EQ(encoded(decoded), text) << "round " << round;
    }
}

// The writer keeps its place on the heap: a depth no real value has fits a thread of 256 KiB.
TEST(bencode, deep_values_on_a_small_stack)
{
    constexpr std::size_t depth = 100000;
    quillon::test::run_on_small_stack([&] {
        entry root(entry::list_t);
        entry* at = &root;
        // The root is level 1, so the loop adds depth - 1 lists. It walks down with a pointer
        // instead of recursing, and the pointer stays valid because no list gets a second element.
        // The root is local to the callable, so the tree is also destroyed inside it.
        for (std::size_t level = 1; level < depth; ++level) at = &at->list().emplace_back(entry::list_t);
        std::string const expected = std::string(depth, 'l') + std::string(depth, 'e');
        EXPECT_EQ(encoded(root), expected);
    });
}
