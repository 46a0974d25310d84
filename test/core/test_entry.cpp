// The bencode value tree: alternatives, typed access, lookup and readable text.
#include "quillon/entry.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/error_code.hpp"

#include "support/small_stack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;
using quillon::entry;

namespace {

// Runs f and checks that it throws the engine's error 21.
template <class F>
void expect_type_error(F&& f)
{
    try
    {
        f();
        // Reached only when f returns normally.
        ADD_FAILURE() << "no exception";
    }
    catch (quillon::system_error const& e)
    {
        EXPECT_EQ(e.code(), quillon::errors::invalid_entry_type);
        EXPECT_EQ(e.code().message(), "invalid type requested from entry");
    }
}

// Lists and dictionaries nested alternately this deep, with depth at the bottom.
entry deep_tree(int depth)
{
    // The root list is level 0. With depth 3 it holds a dictionary, whose "k" holds a list, which
    // holds the integer 3.
    entry root(entry::list_t);
    entry* at = &root;
    for (int level = 1; level <= depth; ++level)
    {
        entry member = level == depth ? entry(depth) : entry(level % 2 == 1 ? entry::dictionary_t : entry::list_t);
        // The member is moved into its container first, and at then points to the stored element.
        // That pointer stays valid because no container here gets a second element.
        at = at->type() == entry::list_t ? &at->list().emplace_back(std::move(member))
                                         : &((*at)["k"] = std::move(member));
    }
    return root;
}

// The value at the bottom of a tree deep_tree made, checking each level on the way down.
entry const& bottom_of_deep_tree(entry const& root, int depth)
{
    entry const* at = &root;
    for (int level = 0; level < depth; ++level)
    {
        // Even levels are lists and odd ones dictionaries, the order in which deep_tree builds
        // them.
        bool const list = level % 2 == 0;
        EXPECT_EQ(at->type(), list ? entry::list_t : entry::dictionary_t);
        if (list ? at->list().size() != 1 : at->dict().size() != 1) ADD_FAILURE() << "level " << level;
        at = list ? &at->list().front() : at->find_key("k");
        if (at == nullptr) ADD_FAILURE() << "level " << level;
        // ADD_FAILURE and EXPECT_EQ record a failure but do not stop the function. This return
        // keeps the next round from following a null pointer or a wrong alternative.
        if (testing::Test::HasFailure()) return root;
    }
    return *at;
}

entry sample_dict()
{
    entry e;
    // The first subscript turns the undefined entry into a dictionary.
    e["a"] = 1;
    e["b"] = entry::list_type{entry(1), entry(2)};
    return e;
}

} // namespace

TEST(entry, alternatives_are_numbered)
{
    EXPECT_EQ(entry().type(), entry::undefined_t);
    for (int t = 0; t <= 5; ++t) EXPECT_EQ(entry(static_cast<entry::data_type>(t)).type(), t);
    EXPECT_EQ(entry(entry::int_t).integer(), 0);
    // Numbers outside the enumeration, on either side, give an undefined entry and no error.
    EXPECT_EQ(entry(static_cast<entry::data_type>(6)).type(), entry::undefined_t);
    EXPECT_EQ(entry(static_cast<entry::data_type>(-1)).type(), entry::undefined_t);

    // A literal 0 is also a null pointer constant, so this would break if the constructor for C
    // strings were chosen.
    EXPECT_EQ(entry(0).type(), entry::int_t);
    EXPECT_EQ(entry(std::uint16_t{7}).integer(), 7);
    EXPECT_EQ(entry("x").string(), "x");
    // The view carries its length, so the zero byte and the "b" after it are kept.
    EXPECT_EQ(entry("a\0b"sv).string(), "a\0b"sv);
    EXPECT_EQ(entry(std::string("y")).string(), "y");
    EXPECT_EQ(entry(entry::list_type(2)).list().size(), 2u);
    EXPECT_EQ(entry(entry::preformatted_type{'i', '1', 'e'}).type(), entry::preformatted_t);
}

TEST(entry, assignment_replaces_any_alternative)
{
    entry e = sample_dict();
    e = 5;
    EXPECT_EQ(e.integer(), 5);
    e = "text";
    EXPECT_EQ(e.string(), "text");
    e = std::string("moved");
    EXPECT_EQ(e.string(), "moved");
    e = "view"sv;
    EXPECT_EQ(e.string(), "view");
    e = entry::list_type{entry(1)};
    EXPECT_EQ(e.list().size(), 1u);
    // As in construction, a literal 0 must select the integer and not a null C string.
    e = 0;
    EXPECT_EQ(e.type(), entry::int_t);
}

TEST(entry, copies_are_deep_and_moves_leave_empty_values)
{
    entry original = sample_dict();
    entry copy = original;
    // Changes a list inside the copy. Shared children would make the original's list grow to 3 as
    // well.
    copy["b"].list().push_back(entry(3));
    EXPECT_EQ(original["b"].list().size(), 2u);
    EXPECT_NE(copy, original);

    struct row
    {
        entry value;
        // What the source must equal after a move: the same alternative with an empty value, so 42
        // leaves the integer 0 and not an undefined entry.
        entry empty;
    };
    row const rows[] = {
        {entry(42), entry(entry::int_t)},
        {entry("abc"), entry(entry::string_t)},
        {sample_dict(), entry(entry::dictionary_t)},
        {entry(entry::list_type(3)), entry(entry::list_t)},
        {entry(entry::preformatted_type{'0', ':'}), entry(entry::preformatted_t)},
        {entry(), entry()},
    };
    for (auto const& r : rows)
    {
        // The rows are const, so each move needs a copy of its own to take from.
        entry source = r.value;
        entry constructed(std::move(source));
        EXPECT_EQ(constructed, r.value);
        EXPECT_EQ(source, r.empty);

        // Refilling the moved-from entry also shows that it can still be assigned to.
        source = r.value;
        entry assigned;
        assigned = std::move(source);
        EXPECT_EQ(assigned, r.value);
        EXPECT_EQ(source, r.empty);
    }
}

// Copies and destruction walk a tree without recursing per level: a depth no real value has fits a
// thread of 256 KiB.
TEST(entry, deep_trees_copy_and_go_on_a_small_stack)
{
    // 256 KiB over 100000 levels is under 3 bytes a level, so even the smallest stack frame per
    // level would overflow.
    constexpr int depth = 100000;
    quillon::test::run_on_small_stack([&] {
        entry original = deep_tree(depth);
        entry copy(original);
        entry assigned;
        assigned = original;
        entry::list_type copies(2, original);
        // Destroys the first tree on the small stack, and does so before the copies are read, so a
        // copy that still pointed into it would be found out.
        original = entry();
        for (entry const* e : {&copy, &assigned, &copies[0], &copies[1]})
            EXPECT_EQ(bottom_of_deep_tree(*e, depth).integer(), depth);
    });
}

TEST(entry, assigning_a_part_of_itself)
{
    entry e;
    e["inner"]["leaf"] = "value";
    // The source is owned by the destination. Its value has to be taken before the old dictionary
    // is destroyed.
    e = e["inner"];
    EXPECT_EQ(e["leaf"].string(), "value");

    e = entry::list_type{entry(entry::list_type{entry(1), entry(2)})};
    // Moves [1, 2] out of [[1, 2]], so the outer list that holds the source is replaced by its own
    // element.
    e = std::move(e.list()[0]);
    EXPECT_EQ(e.list().size(), 2u);
    // Here the source is the entry's own list, passed as a bare list_type and not as an entry.
    e = std::move(e.list());
    EXPECT_EQ(e.list().size(), 2u);

    entry self = sample_dict();
    entry const before = self;
    entry& same = self; // through a reference, which compilers do not flag as a self-move
    self = std::move(same);
    EXPECT_EQ(self, before);
}

TEST(entry, typed_access_of_the_wrong_alternative_throws)
{
    // Const matters here: a mutable undefined entry would be converted by most of these calls
    // instead of throwing.
    entry const undefined;
    expect_type_error([&] { undefined.integer(); });
    expect_type_error([&] { undefined.string(); });
    expect_type_error([&] { undefined.list(); });
    expect_type_error([&] { undefined.dict(); });
    expect_type_error([&] { undefined.preformatted(); });
    expect_type_error([&] { undefined.find_key("a"); });

    entry number(7);
    expect_type_error([&] { number.string(); });
    expect_type_error([&] { number.list(); });
    expect_type_error([&] { number.dict(); });
    expect_type_error([&] { number.preformatted(); });
    expect_type_error([&] { number["a"]; });
    expect_type_error([&] { number.find_key("a"); });
    // The refused calls, the subscript among them, have not changed the value.
    EXPECT_EQ(number, entry(7));

    entry text("x");
    expect_type_error([&] { text.integer(); });
    EXPECT_EQ(text, entry("x"));
}

TEST(entry, mutable_access_turns_undefined_into_the_requested_alternative)
{
    struct row
    {
        entry::data_type type;
        void (*access)(entry&);
    };
    // find_key is in the table because on a mutable undefined entry it makes an empty dictionary,
    // even though it inserts no key.
    row const rows[] = {
        {entry::string_t, [](entry& e) { e.string(); }},
        {entry::list_t, [](entry& e) { e.list(); }},
        {entry::dictionary_t, [](entry& e) { e.dict(); }},
        {entry::preformatted_t, [](entry& e) { e.preformatted(); }},
        {entry::dictionary_t, [](entry& e) { e.find_key("k"); }},
    };
    for (auto const& r : rows)
    {
        entry e;
        r.access(e);
        // Comparing with a fresh entry of that type checks that the new value is empty as well as
        // of the right alternative.
        EXPECT_EQ(e, entry(r.type));
    }
    entry e;
    // integer() is the exception: it throws even on a mutable undefined entry and leaves it
    // undefined.
    expect_type_error([&] { e.integer(); });
    EXPECT_EQ(e.type(), entry::undefined_t);
}

TEST(entry, dictionary_lookup)
{
    entry e;
    // Subscripting with a missing key inserts it with an undefined value.
    entry& value = e["key"];
    EXPECT_EQ(value.type(), entry::undefined_t);
    ASSERT_EQ(e.dict().size(), 1u);

    e["other"] = 3;
    // Inserting another key must not move existing values, since callers may hold references to
    // them.
    EXPECT_EQ(&e["key"], &value);
    EXPECT_EQ(e.find_key("other")->integer(), 3);
    EXPECT_EQ(e.find_key("missing"), nullptr);
    // Still two keys: unlike the subscript, find_key did not insert "missing".
    EXPECT_EQ(e.dict().size(), 2u);
    entry const& c = e;
    EXPECT_EQ(c.find_key("key"), &value);
    EXPECT_EQ(c.find_key("ke"), nullptr);

    // Keys are bytes: a zero byte is part of the key.
    e["a\0b"sv] = 1;
    EXPECT_EQ(e.find_key("a"), nullptr);
    EXPECT_EQ(e.find_key("a\0b"sv)->integer(), 1);
}

TEST(entry, dictionary_keeps_unsigned_byte_order)
{
    entry e;
    for (auto key : {"b"sv, "\xff"sv, "ab"sv, "a"sv, "B"sv, "\x7f"sv, ""sv}) e[key] = 0;
    std::vector<std::string> keys;
    for (auto const& [key, value] : e.dict()) keys.push_back(key);
    // "B" (0x42) comes before "a" (0x61), and a prefix before the longer key. "\xff" is last,
    // which fails where char is signed and the bytes are compared as char.
    EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "ab", "b", "\x7f", "\xff"}));
}

TEST(entry, readable_text)
{
    entry const d = sample_dict();
    EXPECT_EQ(d.to_string(true), "{ 'a': 1, 'b': [ 1, 2 ] }");
    // Without the argument, each element goes on its own line, indented by one space per level of
    // nesting.
    EXPECT_EQ(d.to_string(), "{\n 'a': 1,\n 'b': [\n  1,\n  2 ] }");

    struct row
    {
        entry value;
        std::string_view text;
    };
    // One unprintable byte turns the whole string into hex, not just that byte: "a", zero, "b"
    // becomes 610062.
    row const rows[] = {
        {entry(), "<uninitialized>"},
        {entry(entry::list_t), "[  ]"},
        {entry(entry::dictionary_t), "{  }"},
        {entry(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {entry("a\0b"sv), "'610062'"},
        {entry("with space~"), "'with space~'"},
        {entry(""), "''"},
        {entry(entry::list_type{entry(entry::preformatted_type{'i', '1', 'e'})}), "[ <preformatted> ]"},
    };
    for (auto const& r : rows) EXPECT_EQ(r.value.to_string(true), r.text);

    entry binary_key;
    binary_key["\x01\x02"sv] = "v";
    // Keys follow the same hex rule as string values.
    EXPECT_EQ(binary_key.to_string(true), "{ '0102': 'v' }");
    EXPECT_EQ(entry(entry::list_t).to_string(), "[\n ]");
}

namespace {

// The node reads from text and does not own it, so the caller must keep that buffer alive while
// the node is in use.
quillon::bdecode_node decode_valid(std::string_view text)
{
    quillon::error_code ec;
    auto node = quillon::bdecode(text, ec);
    EXPECT_FALSE(ec) << text << ": " << ec.message();
    return node;
}

} // namespace

TEST(entry, from_decoded_tree)
{
    entry expected;
    expected["a"] = entry::list_type{entry(1), entry("abc"), entry(entry::list_t)};
    expected["b"]["x"] = -5;
    expected["c"] = "bin\0ary"sv;
    expected["d"] = entry(entry::dictionary_t);
    // The length 7 in "7:bin\0ary" counts the zero byte, and the sv suffix keeps the literal from
    // ending there.
    auto const node = decode_valid("d1:ali1e3:abclee1:bd1:xi-5ee1:c7:bin\0ary1:ddee"sv);
    EXPECT_EQ(entry(node), expected);

    EXPECT_EQ(entry(quillon::bdecode_node()).type(), entry::undefined_t);
}

TEST(entry, from_decoded_tree_last_duplicate_wins)
{
    entry const e(decode_valid("d1:ai1e1:ai2ee"));
    ASSERT_EQ(e.dict().size(), 1u);
    EXPECT_EQ(e.find_key("a")->integer(), 2);

    // A repeated key replaces the earlier value whatever its type.
    entry const nested(decode_valid("d1:kd1:xi1ee1:kli2eee"));
    // The list takes the place of the dictionary {x: 1}; the two are not merged.
    EXPECT_EQ(nested.find_key("k")->to_string(true), "[ 2 ]");
}

TEST(entry, assignment_from_a_node_over_its_own_buffer)
{
    // The node reads text that the entry owns; the old value must outlive the conversion.
    entry e("d1:ai1e1:bl1:xee"sv);
    auto const node = decode_valid(e.string());
    e = node;
    EXPECT_EQ(e.to_string(true), "{ 'a': 1, 'b': [ 'x' ] }");

    // An empty node resets the entry to undefined, whatever it held.
    e = quillon::bdecode_node();
    EXPECT_EQ(e.type(), entry::undefined_t);
}
