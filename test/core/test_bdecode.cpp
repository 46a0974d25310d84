// Tests of the bencode decoder: errors and positions, node lookups, soft errors and printing.
#include "quillon/bdecode.hpp"

#include "support/allocation_counter.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>

namespace quillon {
namespace {

// Uses the throwing form of bdecode. The node points into the text, so the caller's buffer has to
// outlive it.
bdecode_node decode(std::string_view text) { return bdecode(std::span<char const>(text.data(), text.size())); }

TEST(bdecode_category, names_and_messages)
{
    EXPECT_STREQ(bdecode_category().name(), "bdecode");
    error_code const eof = bdecode_errors::unexpected_eof;
    EXPECT_EQ(&eof.category(), &bdecode_category());
    EXPECT_EQ(eof.value(), 3);
    EXPECT_EQ(eof.message(), "unexpected end of file in bencoded string");
    EXPECT_EQ(error_code(bdecode_errors::no_error).message(), "no error");
    EXPECT_FALSE(error_code(bdecode_errors::no_error).failed());

    std::set<std::string> messages;
    // Walks the codes below error_code_max; the set's size afterwards proves that no two codes
    // share a message.
    for (int i = 0; i < bdecode_errors::error_code_max; ++i)
    {
        std::string const m = bdecode_category().message(i);
        EXPECT_FALSE(m.empty()) << i;
        EXPECT_NE(m, "Unknown error") << i;
        messages.insert(m);
    }
    EXPECT_EQ(int(messages.size()), int(bdecode_errors::error_code_max));
    // The loop above found no "Unknown error" below error_code_max, so this also requires that
    // maximum to be at most 8. A new code means revisiting this line.
    EXPECT_EQ(bdecode_category().message(8), "Unknown error");
    EXPECT_EQ(bdecode_category().message(-1), "Unknown error");
}

// One decoder run: the input, the expected code and offset, and the two limits. The defaults let
// most rows leave the limits out.
struct decode_case
{
    std::string input;
    bdecode_errors::error_code_enum error;
    int position; // only for failures
    // Limits how many containers may be open. With limit 1, "le" opens its list and then fails at
    // offset 1, before the closing 'e' is taken, while "i5e" still decodes. Zero and negative
    // limits refuse even the first item, at offset 0.
    int depth_limit = 100;
    // "li1ei2ee" takes four tokens: the list, two integers and the list's end. With a limit of 3
    // it fails on the last 'e', at offset 7. Zero and negative limits refuse the first item.
    int token_limit = 2000000;
};

TEST(bdecode, errors_and_positions)
{
    // Positions are byte offsets to where the scan stopped. "4:abc" stops at the colon, offset 1,
    // because only three bytes follow it. "9223372036854775808:" exceeds the largest 64-bit value
    // with its last digit, at offset 18. An integer is limited by its digit count instead: 20
    // digits decode, 21 overflow, and the offset 22 is the byte after them.
    decode_case const cases[] = {
        {"", bdecode_errors::unexpected_eof, 0},
        {"e", bdecode_errors::unexpected_eof, 0},
        {"x", bdecode_errors::expected_value, 0},
        {"3:abcXYZ", bdecode_errors::no_error, 0},
        {"4:abc", bdecode_errors::unexpected_eof, 1},
        {"12", bdecode_errors::expected_colon, 2},
        {"1", bdecode_errors::unexpected_eof, 1},
        {"1x:a", bdecode_errors::expected_digit, 1},
        {"9223372036854775808:", bdecode_errors::overflow, 18},
        {std::string(18, '0') + "1:x", bdecode_errors::limit_exceeded, 20},
        {std::string(15, '0') + "1:x", bdecode_errors::no_error, 0},
        {"ie", bdecode_errors::expected_digit, 1},
        {"i-e", bdecode_errors::expected_digit, 2},
        {"i", bdecode_errors::unexpected_eof, 1},
        {"i-", bdecode_errors::unexpected_eof, 2},
        {"i12", bdecode_errors::unexpected_eof, 3},
        {"i1x", bdecode_errors::expected_digit, 2},
        {"i" + std::string(21, '1') + "e", bdecode_errors::overflow, 22},
        {"i" + std::string(21, '1'), bdecode_errors::overflow, 22},
        {"i" + std::string(20, '9') + "e", bdecode_errors::no_error, 0},
        {"i-0e", bdecode_errors::no_error, 0},
        {"di1ei2ee", bdecode_errors::expected_digit, 1},
        {"d1:ae", bdecode_errors::expected_value, 4},
        {"d1:a", bdecode_errors::unexpected_eof, 4},
        {"l", bdecode_errors::unexpected_eof, 1},
        {"li1e", bdecode_errors::unexpected_eof, 4},
        {"le", bdecode_errors::depth_exceeded, 1, 1},
        {"i5e", bdecode_errors::no_error, 0, 1},
        {"le", bdecode_errors::no_error, 0, 2},
        {"llee", bdecode_errors::depth_exceeded, 2, 2},
        {"i5e", bdecode_errors::depth_exceeded, 0, 0},
        {"i5e", bdecode_errors::depth_exceeded, 0, -1},
        {"li1ei2ee", bdecode_errors::no_error, 0, 100, 4},
        {"li1ei2ee", bdecode_errors::limit_exceeded, 7, 100, 3},
        {"i5e", bdecode_errors::limit_exceeded, 0, 100, 0},
        {"i5e", bdecode_errors::limit_exceeded, 0, 100, -7},
        // Deeper than the decoder's own stack memory holds.
        {std::string(1500, 'l') + std::string(1500, 'e'), bdecode_errors::no_error, 0, 2000},
        {std::string(1500, 'l') + std::string(1500, 'e'), bdecode_errors::depth_exceeded, 100},
        {std::string(1500, 'l'), bdecode_errors::unexpected_eof, 1500, 2000},
    };
    for (auto const& c : cases)
    {
        // Some inputs are 3000 bytes long, so the trace shows just the first 40.
        SCOPED_TRACE(c.input.substr(0, 40));
        // Starts as an error, so a successful decode passes only if bdecode clears the code.
        error_code ec = bdecode_errors::overflow;
        // A value no decode can report. Successful rows expect it back, which proves that position
        // is written on failure only.
        int position = -42;
        bdecode_node const n =
            bdecode(std::span<char const>(c.input.data(), c.input.size()), ec, &position, c.depth_limit, c.token_limit);
        EXPECT_EQ(ec.value(), int(c.error));
        if (ec)
        {
            EXPECT_EQ(&ec.category(), &bdecode_category());
        }
        EXPECT_EQ(position, c.error == bdecode_errors::no_error ? -42 : c.position);
        EXPECT_TRUE(n); // success or failure, the root is walkable
    }
}

TEST(bdecode, trailing_bytes_are_ignored)
{
    bdecode_node const n = decode("3:abcXYZ");
    EXPECT_EQ(n.type(), bdecode_node::string_t);
    EXPECT_EQ(n.string_value(), "abc");
    // The trailing XYZ is not part of the node: "3:" and "abc" make 5 bytes.
    EXPECT_EQ(n.data_section().size(), 5u);
}

TEST(bdecode, failure_keeps_the_partial_tree)
{
    std::string const text = "d1:ae";
    error_code ec;
    // The key 'a' was stored before the scan met 'e' in place of a value. The tree is closed with
    // an empty dictionary standing as that value, so the pair can still be read.
    bdecode_node const n = bdecode(std::span<char const>(text.data(), text.size()), ec);
    EXPECT_EQ(ec, error_code(bdecode_errors::expected_value));
    ASSERT_EQ(n.type(), bdecode_node::dict_t);
    ASSERT_EQ(n.dict_size(), 1);
    auto const [key, value] = n.dict_at(0);
    EXPECT_EQ(key, "a");
    EXPECT_EQ(value.type(), bdecode_node::dict_t);
    EXPECT_EQ(value.dict_size(), 0);
    EXPECT_EQ(print_entry(n), "{ 'a': {} }");

    // The input ends inside "i3" with three containers open. The integer is dropped, and the list,
    // the dictionary and the outer list are closed around what was complete.
    std::string const nested = "ld1:ai1e1:bli2ei3";
    bdecode_node const list = bdecode(std::span<char const>(nested.data(), nested.size()), ec);
    EXPECT_EQ(ec, error_code(bdecode_errors::unexpected_eof));
    EXPECT_EQ(print_entry(list), "[ { 'a': 1, 'b': [ 2 ] } ]");
}

TEST(bdecode, open_containers_close_where_the_scan_stopped)
{
    // Gives the bytes the root covers after a failure. In "li-e" the integer fails, so the list
    // ends before its 'i' and covers "l". In "l4:abc" the string's scan stopped at the colon, so
    // the list covers "l4".
    struct
    {
        char const* text;
        bdecode_errors::error_code_enum error;
        // The root's bytes: up to the failed integer's 'i', or up to where a string's scan stopped.
        char const* section;
    } const cases[] = {
        {"ld1:ai1e1:bli2ei3", bdecode_errors::unexpected_eof, "ld1:ai1e1:bli2e"},
        {"li-e", bdecode_errors::expected_digit, "l"},
        {"l4:abc", bdecode_errors::unexpected_eof, "l4"},
        {"l1:a12", bdecode_errors::expected_colon, "l1:a12"},
        {"d1:a3x", bdecode_errors::expected_digit, "d1:a3"},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::string_view const text = c.text;
        error_code ec;
        bdecode_node const n = bdecode(std::span<char const>(text.data(), text.size()), ec);
        EXPECT_EQ(ec, error_code(c.error));
        EXPECT_EQ(std::string_view(n.data_section().data(), n.data_section().size()), c.section);
    }
}

TEST(bdecode, failure_on_the_first_item_leaves_only_the_end)
{
    error_code ec;
    // The span has length 1, so the literal's terminator is not part of the input.
    bdecode_node const n = bdecode(std::span<char const>("x", 1), ec);
    EXPECT_EQ(ec, error_code(bdecode_errors::expected_value));
    // The node is not empty in the sense of operator bool, yet it covers no bytes and prints as
    // nothing, whereas a default-constructed node prints "none".
    EXPECT_TRUE(n);
    EXPECT_EQ(n.data_section().size(), 0u);
    EXPECT_EQ(print_entry(n), "");
}

TEST(bdecode, buffer_of_two_to_the_29_bytes_is_refused_unread)
{
    // Reserved address space without access: any read would fault.
    std::size_t const size = std::size_t(1) << 29;
    // PROT_NONE makes the 512 MiB range unreadable, and MAP_NORESERVE asks for no swap to back it,
    // so the test needs address space rather than memory.
    void* const region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    error_code ec;
    // Starts at -1 so that the 0 expected below must have been written by bdecode.
    int position = -1;
    bdecode_node const n = bdecode(std::span<char const>(static_cast<char const*>(region), size), ec, &position);
    EXPECT_EQ(ec, error_code(bdecode_errors::limit_exceeded));
    EXPECT_EQ(position, 0);
    // Unlike the other failures, the size check leaves no root at all, since not one token was
    // made.
    EXPECT_FALSE(n);
    munmap(region, size);
}

TEST(bdecode, throwing_form_carries_the_code)
{
    try
    {
        decode("i12");
        // Reached only when decode returned normally; FAIL also leaves the test at once.
        FAIL() << "no exception";
    }
    catch (boost::system::system_error const& e)
    {
        EXPECT_EQ(e.code(), error_code(bdecode_errors::unexpected_eof));
    }
    // The same text with its closing 'e' decodes, so the exception came from the cut and not from
    // the helper.
    EXPECT_EQ(decode("i12e").int_value(), 12);
}

TEST(bdecode, reused_node_decodes_again)
{
    // One node takes a list, a dictionary and a cut list in turn; nothing of the earlier result
    // may show through. Both strings are declared beside it because the node points into whichever
    // was decoded last.
    bdecode_node n;
    error_code ec;
    std::string const first = "li1ei2ee";
    std::string const second = "d1:x3:abce";
    EXPECT_EQ(bdecode(first.data(), first.data() + first.size(), n, ec), 0);
    EXPECT_EQ(n.list_size(), 2);
    EXPECT_EQ(bdecode(second.data(), second.data() + second.size(), n, ec), 0);
    EXPECT_EQ(n.dict_find_string_value("x"), "abc");
    // Only "li1" is passed, so the integer has no end. This form returns -1 on failure and 0 on
    // success, with the reason in ec.
    EXPECT_EQ(bdecode(first.data(), first.data() + 3, n, ec), -1);
    EXPECT_EQ(ec, error_code(bdecode_errors::unexpected_eof));
}

TEST(bdecode_node, int_value)
{
    struct
    {
        std::string input;
        std::int64_t value;
    } const cases[] = {
        {"i0e", 0},
        {"i-0e", 0},
        {"i42e", 42},
        {"i-42e", -42},
        {"i0005e", 5},
        {"i9223372036854775807e", INT64_MAX},
        // The smallest value is valid even though its magnitude does not fit in 63 bits.
        {"i-9223372036854775808e", INT64_MIN},
        {"i9223372036854775808e", 0},
        {"i-9223372036854775809e", 0},
        {"i" + std::string(20, '9') + "e", 0},
    };
    for (auto const& c : cases)
    {
        // Decoding checks the form and the digit count, not the range. A number outside 64 bits
        // therefore decodes, and its value reads as 0, the same as a real zero.
        EXPECT_EQ(decode(c.input).int_value(), c.value) << c.input;
    }
}

TEST(bdecode_node, dictionary_lookups)
{
    // Six pairs with 'a' at both ends. After the dictionary 'd', "1:e" is the key 'e' and not an
    // end marker; its value "000000001:L" has a prefix of nine digits and a colon, ten bytes in
    // all.
    std::string const text = "d1:ai1e1:b3:xyz1:cli1ei2ee1:dd1:xi9ee1:e000000001:L1:ai7ee";
    bdecode_node const n = decode(text);
    ASSERT_EQ(n.type(), bdecode_node::dict_t);
    // Duplicate keys are counted separately, so both pairs named 'a' are included.
    EXPECT_EQ(n.dict_size(), 6);

    EXPECT_EQ(n.dict_find("a").int_value(), 1); // the first of the duplicate keys
    EXPECT_EQ(n.dict_find_int_value("a"), 1);
    EXPECT_FALSE(n.dict_find("missing"));
    // A key must match in full; sharing the first byte with 'a' is not enough.
    EXPECT_FALSE(n.dict_find("ab"));

    EXPECT_EQ(n.dict_find_string("b").string_value(), "xyz");
    EXPECT_EQ(n.dict_find_list("c").list_size(), 2);
    EXPECT_EQ(n.dict_find_dict("d").dict_find_int_value("x"), 9);
    EXPECT_EQ(n.dict_find_int("a").int_value(), 1);
    // A long string (a prefix of ten bytes or more) is a string.
    EXPECT_EQ(n.dict_find_string_value("e"), "L");
    EXPECT_EQ(n.dict_find_string("e").type(), bdecode_node::string_t);

    // Typed lookups of another type give an empty node or the default.
    EXPECT_FALSE(n.dict_find_dict("a"));
    EXPECT_FALSE(n.dict_find_list("b"));
    EXPECT_FALSE(n.dict_find_string("c"));
    EXPECT_FALSE(n.dict_find_int("d"));
    EXPECT_EQ(n.dict_find_int_value("b", -5), -5);
    EXPECT_EQ(n.dict_find_string_value("a", "none"), "none");
    // ... and so do they on a node that is not a dictionary, empty nodes included.
    EXPECT_FALSE(n.dict_find_dict("c").dict_find_dict("x"));
    EXPECT_EQ(bdecode_node().dict_find_int_value("x", 3), 3);
    EXPECT_EQ(n.dict_find_list("c").dict_find_string_value("x", "d"), "d");

    // Index access follows the order in the buffer; pair 1 is 'b'.
    auto const [key, value] = n.dict_at(1);
    EXPECT_EQ(key, "b");
    EXPECT_EQ(value.string_value(), "xyz");
    auto const [key_node, value_node] = n.dict_at_node(4);
    EXPECT_EQ(key_node.string_value(), "e");
    EXPECT_EQ(value_node.string_value(), "L");
    EXPECT_EQ(n.dict_at(5).first, "a");
    // The second 'a' is hidden from lookups by key, which stop at the first, and can be reached
    // only by its index.
    EXPECT_EQ(n.dict_at(5).second.int_value(), 7);
    EXPECT_EQ(n.dict_at(0).first, "a");
}

TEST(bdecode_node, list_positions_and_cache)
{
    // Items of four types and different lengths: 10, "abc", [1], {x: 2} and -3. An item's place
    // can't be computed from its index.
    bdecode_node const n = decode("li10e3:abcli1eed1:xi2eei-3ee");
    ASSERT_EQ(n.type(), bdecode_node::list_t);
    EXPECT_EQ(n.list_at(0).int_value(), 10);
    EXPECT_EQ(n.list_at(1).string_value(), "abc");
    EXPECT_EQ(n.list_at(2).list_at(0).int_value(), 1);
    // Goes back after item 2 was read, so a position remembered from that call must not be used as
    // a starting point. The calls below mix sizes with jumps ahead and back for the same reason.
    EXPECT_EQ(n.list_at(0).int_value(), 10);
    EXPECT_EQ(n.list_size(), 5);
    EXPECT_EQ(n.list_at(4).int_value(), -3);
    EXPECT_EQ(n.list_at(3).dict_find_int_value("x"), 2);
    EXPECT_EQ(n.list_size(), 5);

    EXPECT_EQ(n.list_int_value_at(0), 10);
    // Item 1 is a string, so the integer accessor returns the given default.
    EXPECT_EQ(n.list_int_value_at(1, 99), 99);
    EXPECT_EQ(n.list_string_value_at(1), "abc");
    EXPECT_EQ(n.list_string_value_at(0, "dflt"), "dflt");

    // Sizes counted from a cached position agree with a fresh count.
    bdecode_node const fresh = decode("li1ei2ei3ei4ee");
    // The item is read before any size was asked for, so the count below can start from item 2 and
    // must still reach 4.
    EXPECT_EQ(fresh.list_at(2).int_value(), 3);
    EXPECT_EQ(fresh.list_size(), 4);
}

TEST(bdecode_node, strings_point_into_the_buffer)
{
    std::string const text = "l3:abc0:e";
    // The string node starts at offset 1, on its length prefix "3:", and its characters start at
    // offset 3. Data offsets and sections include the prefix; string_ptr, string_offset and
    // string_length do not.
    bdecode_node const n = decode(text);
    bdecode_node const s = n.list_at(0);
    EXPECT_EQ(s.string_ptr(), text.data() + 3);
    EXPECT_EQ(s.string_length(), 3);
    EXPECT_EQ(s.string_offset(), 3);
    EXPECT_EQ(s.data_offset(), 1);
    EXPECT_EQ(s.buffer_offset(), 1);
    EXPECT_EQ(std::string_view(s.data_section().data(), s.data_section().size()), "3:abc");
    EXPECT_EQ(n.list_at(1).string_value(), "");
    EXPECT_EQ(n.data_offset(), 0);
    // Offset 0 belongs to a real root, so a node without data reports -1.
    EXPECT_EQ(bdecode_node().data_offset(), -1);
    EXPECT_TRUE(bdecode_node().data_section().empty());
}

TEST(bdecode_node, empty_node)
{
    bdecode_node const n;
    EXPECT_FALSE(n);
    EXPECT_EQ(n.type(), bdecode_node::none_t);
    EXPECT_EQ(print_entry(n), "none");
    // Prefilled to show that the buffer is not written when there is no finding. Callers have to
    // go by the return value or clear the buffer first.
    char message[32] = "untouched";
    EXPECT_FALSE(n.find_soft_error(message));
    EXPECT_STREQ(message, "untouched");
}

TEST(bdecode_node, copies_moves_and_views)
{
    std::string const text = "d1:ali1ei2eee";
    // Declared outside the block so that it is still there once root is destroyed.
    bdecode_node copy;
    bdecode_node child;
    {
        bdecode_node const root = decode(text);
        copy = root;
        bdecode_node const view = root.non_owning();
        EXPECT_EQ(view.dict_find_list("a").list_size(), 2);
        // Shares root's tokens instead of owning any, so it is read only inside this block, while
        // root is alive.
        child = root.dict_find("a");
        bdecode_node const copied_child = child; // shares the root's tokens
        EXPECT_EQ(copied_child.list_at(1).int_value(), 2);
    }
    // The copy owns its tokens: it outlives the original.
    EXPECT_EQ(copy.dict_find_list("a").list_at(0).int_value(), 1);
    // The tokens go along with the move, and the moved-to node still reads the same list.
    bdecode_node moved = std::move(copy);
    EXPECT_EQ(moved.dict_find_list("a").list_at(1).int_value(), 2);
    bdecode_node assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.dict_size(), 1);
    bdecode_node const child_of_copy = assigned.dict_find("a");
    // Taking a plain view of a child works as it does for a root: the view still sees the two
    // items.
    bdecode_node const plain = child_of_copy.non_owning();
    EXPECT_EQ(plain.list_size(), 2);

    // Comes last because child_of_copy and plain were taken from this node's tokens.
    assigned.clear();
    EXPECT_FALSE(assigned);
    EXPECT_EQ(assigned.type(), bdecode_node::none_t);
}

// EXPECT_DEBUG_DEATH expects each call to die with the given message when assertions are enabled.
// With NDEBUG defined it just runs the statement, and then the inner EXPECT checks that an empty
// node, a zero or the default comes back. Each line therefore covers both build types.
TEST(bdecode_node, accessors_outside_their_contract_read_nothing)
{
    bdecode_node const n = decode("d1:ai1e1:bli1ei2eee");
    bdecode_node const integer = n.dict_find("a");
    bdecode_node const list = n.dict_find("b");
    bdecode_node const empty;

    EXPECT_DEBUG_DEATH(EXPECT_FALSE(integer.list_at(0)), "not a list");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(integer.list_size(), 0), "not a list");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(n.list_int_value_at(0, 4), 4), "not a list");
    // The list has two items, so index 2 is the first one past the end.
    EXPECT_DEBUG_DEATH(EXPECT_FALSE(list.list_at(2)), "out of range");
    EXPECT_DEBUG_DEATH(EXPECT_FALSE(list.list_at(-1)), "out of range");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(list.list_string_value_at(7, "d"), "d"), "out of range");
    EXPECT_DEBUG_DEATH(EXPECT_FALSE(list.dict_at(0).second), "not a dictionary");
    EXPECT_DEBUG_DEATH(EXPECT_FALSE(n.dict_at(2).second), "out of range");
    EXPECT_DEBUG_DEATH(EXPECT_FALSE(n.dict_at_node(-1).first), "out of range");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(empty.dict_size(), 0), "not a dictionary");
    // dict_find requires a dictionary, unlike the typed dict_find_ calls, which return an empty
    // node or the default on other types.
    EXPECT_DEBUG_DEATH(EXPECT_FALSE(list.dict_find("a")), "not a dictionary");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(list.int_value(), 0), "not an integer");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(empty.int_value(), 0), "not an integer");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(integer.string_value(), ""), "not a string");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(n.string_ptr(), nullptr), "not a string");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(empty.string_length(), 0), "not a string");
    EXPECT_DEBUG_DEATH(EXPECT_EQ(list.string_offset(), 0), "not a string");
}

TEST(bdecode_node, taking_nodes_allocates_nothing)
{
    std::string const text = "d8:announce3:url4:infod5:filesld6:lengthi1e4:pathl1:aeee4:name1:n6:pieces20:"
                             "aaaaaaaaaaaaaaaaaaaaee";
    bdecode_node const root = decode(text);
    // Created after the decode, so the allocations for the root's tokens are not counted.
    test::allocation_counter counter;
    bdecode_node const info = root.dict_find_dict("info");
    bdecode_node const files = info.dict_find_list("files");
    std::int64_t total = 0;
    for (int i = 0; i < files.list_size(); ++i)
    {
        bdecode_node const file = files.list_at(i);
        total += file.dict_find_int_value("length");
        bdecode_node const path = file.dict_find_list("path");
        // Strings come back as views, so adding up their sizes copies no characters.
        for (int j = 0; j < path.list_size(); ++j) total += path.list_string_value_at(j).size();
    }
    for (int i = 0; i < root.dict_size(); ++i) total += root.dict_at(i).first.size();
    total += info.dict_find_string_value("pieces").size();
    bdecode_node const view = root.non_owning();
    // Copying a child shares the tokens of its root, where copying the root itself would have to
    // copy them. The assignment below covers the same rule for a node that already has a value.
    bdecode_node copy_of_child = info;
    copy_of_child = files;
    total += view.dict_find_string_value("announce").size() + copy_of_child.list_size();
    EXPECT_EQ(counter.count(), 0);
    // Ties the sum to real reads: length 1, path "a" 1, root keys 8 and 4, pieces 20, announce 3
    // and one file make 38.
    EXPECT_EQ(total, 1 + 1 + 8 + 4 + 20 + 3 + 1);
}

TEST(bdecode, decoding_into_a_node_allocates_only_for_token_growth)
{
    std::string const text = "d1:ald1:bi1eee1:c3:xyz1:dli1ei2ei3eee";
    bdecode_node n;
    error_code ec;
    // This first decode may allocate, as it grows the node's token array from nothing. ASSERT ends
    // the test here if it fails, since the count below would mean nothing.
    ASSERT_EQ(bdecode(text.data(), text.data() + text.size(), n, ec), 0);
    // The token array keeps its capacity, so decoding the same shape again allocates nothing.
    test::allocation_counter counter;
    ASSERT_EQ(bdecode(text.data(), text.data() + text.size(), n, ec), 0);
    EXPECT_EQ(counter.count(), 0);
    EXPECT_EQ(n.dict_find_list("d").list_size(), 3);
}

TEST(bdecode_node, soft_errors)
{
    struct
    {
        // Inputs all decode without error; a soft error is a form that the decoder accepts
        // although canonical bencoding would not contain it.
        std::string_view input;
        std::string_view finding; // empty: canonical
    } const cases[] = {
        {"d1:b0:1:a0:e", "unsorted dictionary key"},
        {"d1:a0:1:a0:e", "duplicate dictionary key"},
        {"d2:ab0:1:a0:e", "unsorted dictionary key"},
        {"d1:a0:2:ab0:e", ""},
        {"d1:\xff"
         "0:1:a0:e",
         "unsorted dictionary key"}, // keys compare as unsigned bytes
        {"d1:a0:1:\xff"
         "0:e",
         ""},
        {"01:a", "leading zero in string length"},
        {"0:", ""},
        {"i00e", "leading zero in integer"},
        {"i03e", "leading zero in integer"},
        {"i-03e", "leading zero in integer"},
        {"i0e", ""},
        {"i-0e", "leading zero in integer"}, // zero has one form, without a sign
        {"i-1e", ""},
        {"i-10e", ""},
        {"ld1:ai1e1:bi2eed1:bi1e1:ai2eee", "unsorted dictionary key"},
        {"d1:ad1:b0:1:a0:ee", "unsorted dictionary key"},
        {"d1:ali1ei02eee", "leading zero in integer"},
        {"d1:ali1ei2ee1:bd1:x0:1:y0:ee", ""},
    };
    for (auto const& c : cases)
    {
        // Cleared for each row because a canonical input leaves the buffer alone, and the
        // comparison with an empty finding reads it anyway.
        char message[100] = {};
        bdecode_node const n = decode(c.input);
        // The table has no separate flag: a row with an empty finding expects false, any other row
        // true.
        EXPECT_EQ(n.find_soft_error(message), !c.finding.empty()) << c.input;
        EXPECT_EQ(std::string_view(message), c.finding) << c.input;
    }

    // A finding inside a dictionary's value is reported before the dictionary's keys.
    char message[100] = {};
    // The input has two findings, the integer 01 under 'b' and the key 'a' after 'b'. Only the
    // first one found is reported, and it is the inner one.
    EXPECT_TRUE(decode("d1:bi01e1:a0:e").find_soft_error(message));
    EXPECT_STREQ(message, "leading zero in integer");

    // Only the node's own items are checked.
    bdecode_node const root = decode("d1:ad1:x0:e1:b0:e1:a0:e");
    EXPECT_FALSE(root.dict_find_dict("a").find_soft_error(message));

    // The message is cut to the buffer and always terminated.
    char small[5];
    EXPECT_TRUE(decode("i00e").find_soft_error(small));
    EXPECT_STREQ(small, "lead");
}

TEST(print_entry, forms)
{
    // 40 characters. On a single line the first 14 and the last 14 are kept around "...".
    std::string const long_printable = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    // 20 unprintable bytes are few enough to be shown whole in either mode, as 40 hex digits.
    std::string const binary(20, '\x01');
    // 34 bytes with a printable tail. Cut for a single line, the head shows 25 bytes in hex and
    // the tail stays "wxyz". Printed whole, it is one part, so the tail turns into hex as well:
    // 7778797a.
    std::string const long_binary = std::string(30, '\x02') + "wxyz";
    // Adds the length prefix, which spares the table from hand-counted lengths.
    auto const encoded = [](std::string const& s) { return std::to_string(s.size()) + ":" + s; };
    // Repeats the two hex digits of a byte, once for each byte that is printed.
    auto const hex = [](char const* byte, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += byte;
        return out;
    };

    struct
    {
        std::string input;
        bool single_line;
        std::string printed;
    } const cases[] = {
        {"d1:ai1e1:b3:xyze", false, "{ 'a': 1, 'b': 'xyz' }"},
        {"li1ei2ee", false, "[ 1, 2 ]"},
        {"le", false, "[]"},
        {"de", false, "{}"},
        {"i-12e", false, "-12"},
        {"0:", false, "''"},
        {encoded(long_printable), true, "'abcdefghijklmn...0123456789ABCD'"},
        {encoded(long_printable), false, "'" + long_printable + "'"},
        {encoded(binary), false, "'" + hex("01", 20) + "'"},
        {encoded(binary), true, "'" + hex("01", 20) + "'"},
        // Each part is in hex form only when it holds a byte that is not printable.
        {encoded(long_binary), true, "'" + hex("02", 25) + "...wxyz'"},
        {encoded(long_binary), false, "'" + hex("02", 30) + "7778797a'"},
        {"d4:\x01\x02\x03\x04i1ee", false, "{ '01020304': 1 }"},
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(print_entry(decode(c.input), c.single_line), c.printed) << c.input;
    }
}

TEST(print_entry, long_containers_span_lines)
{
    // Twenty strings of 17 bytes measure well over 200 characters.
    std::string text = "l";
    std::string expected = "[\n";
    for (int i = 0; i < 20; ++i)
    {
        // Five characters of "item-", ten letters, a dash and one digit make 17; i % 10 keeps the
        // last part to a single digit.
        std::string const item = "item-" + std::string(10, char('a' + i)) + "-" + std::to_string(i % 10);
        text += std::to_string(item.size()) + ":" + item;
        // The separating comma is left out after the last item, whose line break precedes the
        // closing bracket.
        expected += "'" + item + "'" + (i == 19 ? "\n" : ",\n");
    }
    text += "e";
    expected += "]";
    bdecode_node const n = decode(text);
    EXPECT_EQ(print_entry(n), expected);

    // Nested, the indentation grows by two per level; single-line mode keeps one line.
    std::string const nested_text = "d1:k" + text + "e";
    bdecode_node const nested = decode(nested_text);
    std::string const printed = print_entry(nested);
    EXPECT_EQ(printed.substr(0, 12), "{\n'k': [\n  '");
    // The list's bracket is indented by its own two spaces, while the outer brace returns to
    // column 0.
    EXPECT_EQ(printed.substr(printed.size() - 6), "\n  ]\n}");
    std::string const one_line = print_entry(nested, true);
    EXPECT_EQ(one_line.find('\n'), std::string::npos);
    EXPECT_EQ(one_line.substr(0, 10), "{ 'k': [ '");

    // Indentation stops growing past 196 spaces.
    EXPECT_EQ(print_entry(n, false, 1000).substr(0, 199), "[\n" + std::string(197, ' '));
    EXPECT_EQ(print_entry(n, false, -3).substr(0, 199), "[\n" + std::string(197, ' '));
}

// Walks every node under `n`, touching every byte a view points at, and checks that each
// view lies inside the buffer.
void walk(bdecode_node const& n, std::string_view buffer, int depth, std::uint64_t& sum)
{
    // Stops the recursion if a broken tree ever leads back into itself. The caller decodes with a
    // depth limit of 100, so a sound tree stays well below 200.
    ASSERT_LT(depth, 200);
    // An empty view may point anywhere, so only views with a size are checked against the buffer.
    // Reading each byte lets a memory checker notice a bad view, and adding it to sum keeps the
    // reads from being optimised away.
    auto const inside = [&](char const* p, std::size_t size) {
        EXPECT_TRUE(size == 0 || (p >= buffer.data() && p + size <= buffer.data() + buffer.size()));
        for (std::size_t i = 0; i < size; ++i) sum += static_cast<unsigned char>(p[i]);
    };
    inside(n.data_section().data(), n.data_section().size());
    switch (n.type())
    {
    case bdecode_node::dict_t:
        for (int i = 0; i < n.dict_size(); ++i)
        {
            auto const [key, value] = n.dict_at(i);
            inside(key.data(), key.size());
            // A key read by index has to be found by name as well. With duplicates this finds the
            // first pair, which is enough for the check.
            EXPECT_TRUE(n.dict_find(key));
            sum += std::uint64_t(n.dict_find_int_value(key, 1));
            walk(value, buffer, depth + 1, sum);
        }
        break;
    case bdecode_node::list_t:
        // Runs from the last item to the first, so each step asks for an item before the one read
        // last and can't simply continue from a remembered position.
        for (int i = n.list_size() - 1; i >= 0; --i)
        {
            // Both typed accessors are called on every item whatever its type, so at least one of
            // them takes the path that returns a default.
            sum += std::uint64_t(n.list_int_value_at(i, 2)) + n.list_string_value_at(i).size();
            walk(n.list_at(i), buffer, depth + 1, sum);
        }
        break;
    case bdecode_node::string_t: inside(n.string_ptr(), std::size_t(n.string_length())); break;
    case bdecode_node::int_t: sum += std::uint64_t(n.int_value()); break;
    // Covers what has neither value nor children, such as the root left when decoding fails on its
    // first item.
    default: break;
    }
}

// Writes the length prefix from the real size, so that the torrent text below is well formed.
std::string bencoded(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

std::string small_torrent()
{
    // The bare letters open and close containers: "eed" ends the first path and file and opens the
    // second file, "eee" ends the second path, its file and the file list, and the final "ee" ends
    // info and the root.
    return "d" + bencoded("announce") + bencoded("http://tracker.example/announce") + bencoded("comment")
           + bencoded("test") + bencoded("creation date") + "i1700000000e" + bencoded("info") + "d" + bencoded("files")
           + "ld" + bencoded("length") + "i100e" + bencoded("path") + "l" + bencoded("dir") + bencoded("a.txt") + "eed"
           + bencoded("length") + "i250e" + bencoded("path") + "l" + bencoded("b") + "eee" + bencoded("name")
           + bencoded("example") + bencoded("piece length") + "i16384e" + bencoded("pieces")
           + bencoded(std::string(60, 'p')) + "ee";
}

TEST(bdecode, mutations_never_read_outside_the_buffer)
{
    std::string const original = small_torrent();
    // Makes sure the unmodified text is valid; otherwise the rounds below would only be exercising
    // early errors.
    ASSERT_EQ(decode(original).dict_find_dict("info").dict_find_list("files").list_size(), 2);

    // A fixed seed gives the same sequence of texts on each run, so a failing round can be
    // repeated.
    std::mt19937 rng(20261213);
    // Bytes that mean something to the decoder, with 'e' listed three times so that it is drawn
    // more often. Changes made from these get past the first checks more often than random bytes.
    // The terminator is left out by the "- 1" where a character is picked.
    char const alphabet[] = "0123456789:ideleex-";
    std::uint64_t sum = 0;
    for (int round = 0; round < 10000; ++round)
    {
        std::string text = original;
        int const mutations = 1 + int(rng() % 4);
        // Cutting at offset 0 can empty the text, and the modulo by its size below would then
        // divide by zero.
        for (int m = 0; m < mutations && !text.empty(); ++m)
        {
            std::size_t const at = rng() % text.size();
            switch (rng() % 5)
            {
            case 0: text[at] = char(rng()); break;
            case 1: text[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            // Removes one to eight bytes; near the end, erase stops at the end of the text.
            case 2: text.erase(at, 1 + rng() % 8); break;
            case 3: text.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
            case 4: text.resize(at); break;
            }
        }
        // An exactly sized heap copy, so that the sanitizer sees any read past the end.
        std::unique_ptr<char[]> const copy(new char[text.size()]);
        std::copy(text.begin(), text.end(), copy.get());
        // Views the exact copy and not the string, whose terminator and spare capacity would hide
        // a read just past the end.
        std::string_view const buffer(copy.get(), text.size());

        error_code ec;
        int position = -1;
        // The low limits of 100 levels and 1000 tokens also bound the walk that follows.
        bdecode_node const n = bdecode(std::span<char const>(buffer.data(), buffer.size()), ec, &position, 100, 1000);
        if (ec)
        {
            // Position starts at -1, so this shows that the failure set it. The upper bound
            // includes the size itself, because input that ends too early is reported one past its
            // last byte.
            EXPECT_GE(position, 0);
            EXPECT_LE(position, int(buffer.size()));
        }
        // Done for failed decodes too, since a partial tree has to be as readable as a complete
        // one.
        walk(n, buffer, 0, sum);
        sum += print_entry(n).size() + print_entry(n, true).size();
        char message[64];
        sum += n.find_soft_error(message) ? 1 : 0;
    }
    // Uses the sum, so the work that feeds it can't be dropped as having no effect.
    EXPECT_NE(sum, 0u);
}

} // namespace
} // namespace quillon
