// The key tables of KRPC messages: types, lengths, optional keys and child dictionaries, and the
// error text of the first offending key.
#include "quillon/kademlia/msg.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace quillon::dht {
namespace {

using vk = key_desc_t;

// A query's arguments with an optional child dictionary inside them.
constexpr std::array<key_desc_t, 8> nested_table = {{
    {"a", bdecode_node::dict_t, 0, vk::parse_children},
    {"id", bdecode_node::string_t, 20, 0},
    {"nodes", bdecode_node::string_t, 26, vk::optional | vk::size_divisible},
    {"x", bdecode_node::dict_t, 0, vk::optional | vk::parse_children},
    {"n", bdecode_node::int_t, 0, 0},
    {"s", bdecode_node::string_t, 0, vk::last_child},
    {"token", bdecode_node::none_t, 0, vk::optional | vk::last_child},
    {"t", bdecode_node::string_t, 0, 0},
}};

constexpr std::array<key_desc_t, 1> divisible_table = {{{"v", bdecode_node::string_t, 20, vk::size_divisible}}};

std::string const id20(20, 'i');

struct verify_outcome
{
    bool ok;
    std::string error;
    // Which results were filled.
    std::vector<bool> found;
};

verify_outcome run_verify(std::span<key_desc_t const> table, std::string const& bytes)
{
    bdecode_node const m = bdecode(std::span<char const>(bytes));
    std::vector<bdecode_node> ret(table.size());
    std::array<char, 200> error;
    error.fill('#');
    verify_outcome o;
    o.ok = verify_message(m, table, ret, error);
    o.error = error.data();
    for (auto const& r : ret) o.found.push_back(bool(r));
    return o;
}

TEST(verify_message, table_of_messages)
{
    struct row
    {
        std::span<key_desc_t const> table;
        std::string bytes;
        bool ok;
        std::string error;
    };
    std::string const a_end = "e1:t2:aae";
    row const rows[] = {
        {nested_table, "li1ee", false, "not a dictionary"},
        {nested_table, "i5e", false, "not a dictionary"},
        {nested_table, "d1:t2:aae", false, "missing 'a' key"},
        // A value of the wrong type is no value.
        {nested_table, "d1:a3:abc1:t2:aae", false, "missing 'a' key"},
        {nested_table, "d1:ad2:idi5ee1:t2:aae", false, "missing 'id' key"},
        {nested_table, "d1:ad2:id21:" + id20 + "x" + a_end, false, "invalid value for 'id'"},
        {nested_table, "d1:ad2:id19:" + id20.substr(1) + a_end, false, "invalid value for 'id'"},
        {nested_table, "d1:ad2:id20:" + id20 + "1:xd1:s1:zee1:t2:aae", false, "missing 'n' key"},
        {nested_table, "d1:ad2:id20:" + id20 + "e1:ti7ee", false, "missing 't' key"},
        {nested_table, "d1:ad2:id20:" + id20 + a_end, true, ""},
        {divisible_table, "d1:v40:" + std::string(40, 'v') + "e", true, ""},
        {divisible_table, "d1:v0:e", true, ""},
        {divisible_table, "d1:v30:" + std::string(30, 'v') + "e", false, "invalid value for 'v'"},
        {divisible_table, "d1:v20:" + std::string(20, 'v') + "e", true, ""},
    };
    for (row const& r : rows)
    {
        verify_outcome const o = run_verify(r.table, r.bytes);
        EXPECT_EQ(o.ok, r.ok) << r.bytes;
        EXPECT_EQ(o.error, r.error) << r.bytes;
    }
}

TEST(verify_message, results_of_present_absent_and_skipped_keys)
{
    struct row
    {
        std::string bytes;
        std::vector<bool> found;
    };
    row const rows[] = {
        {"d1:ad2:id20:" + id20 + "5:nodes52:" + std::string(52, 'n') + "1:xd1:ni1e1:s1:ze5:token2:tke1:t2:aae",
         {true, true, true, true, true, true, true, true}},
        // An absent optional child dictionary skips its keys, and the walk goes on after them.
        {"d1:ad2:id20:" + id20 + "5:token2:tke1:t2:aae", {true, true, false, false, false, false, true, true}},
        // An optional string of the wrong length is dropped without an error.
        {"d1:ad2:id20:" + id20 + "5:nodes30:" + std::string(30, 'n') + "e1:t2:aae",
         {true, true, false, false, false, false, false, true}},
        // An optional child of the wrong type is absent too.
        {"d1:ad2:id20:" + id20 + "1:xi3ee1:t2:aae", {true, true, false, false, false, false, false, true}},
    };
    for (row const& r : rows)
    {
        verify_outcome const o = run_verify(nested_table, r.bytes);
        EXPECT_TRUE(o.ok) << r.bytes << ": " << o.error;
        EXPECT_EQ(o.found, r.found) << r.bytes;
    }
}

TEST(verify_message, error_text_is_cut_to_the_buffer_and_never_left_over)
{
    std::string const long_name(300, 'q');
    key_desc_t const table[] = {{long_name.c_str(), bdecode_node::int_t, 0, 0}};
    verify_outcome const o = run_verify(table, "d1:ai1ee");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error.size(), 199u);
    EXPECT_EQ(o.error.substr(0, 10), "missing 'q");

    // A last_child with no child dictionary open fails without text: the buffer reads empty.
    key_desc_t const unbalanced[] = {{"a", bdecode_node::int_t, 0, vk::last_child}};
    verify_outcome const u = run_verify(unbalanced, "d1:ai1ee");
    EXPECT_FALSE(u.ok);
    EXPECT_EQ(u.error, "");

    // Four child dictionaries below the message are the most a table may nest.
    key_desc_t const deep[] = {
        {"a", bdecode_node::dict_t, 0, vk::parse_children}, {"b", bdecode_node::dict_t, 0, vk::parse_children},
        {"c", bdecode_node::dict_t, 0, vk::parse_children}, {"d", bdecode_node::dict_t, 0, vk::parse_children},
        {"e", bdecode_node::dict_t, 0, vk::parse_children}, {"f", bdecode_node::int_t, 0, vk::last_child},
    };
    verify_outcome const too_deep = run_verify(deep, "d1:ad1:bd1:cd1:dd1:ed1:fi1eeeeeee");
    EXPECT_FALSE(too_deep.ok);
    EXPECT_EQ(too_deep.error, "");
    verify_outcome const four = run_verify(std::span(deep).subspan(1), "d1:bd1:cd1:dd1:ed1:fi1eeeeee");
    EXPECT_TRUE(four.ok) << four.error;
}

} // namespace
} // namespace quillon::dht
