// Bencode decoder: one pass into a flat array of tokens, walked through bdecode_node views.
#pragma once

#include "quillon/error_code.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillon {

namespace bdecode_errors {

enum error_code_enum
{
    no_error = 0,
    expected_digit,
    expected_colon,
    unexpected_eof,
    expected_value,
    depth_exceeded,
    limit_exceeded,
    overflow,
    error_code_max
};

error_code make_error_code(error_code_enum e);

} // namespace bdecode_errors

// The "bdecode" category; one object for the whole process.
boost::system::error_category const& bdecode_category();

namespace aux {

// One decoded item (or container end) in 8 bytes. Offsets and distances have 29 bits,
// which is why a decoded buffer must be shorter than 2^29 bytes.
struct bdecode_token
{
    enum type_t : std::uint32_t
    {
        none,
        dict,
        list,
        string,
        integer,
        long_string,
        end
    };

    static constexpr std::uint32_t max_offset = (1u << 29) - 1;
    static constexpr std::uint32_t max_next_item = (1u << 29) - 1;
    // A string prefix (digits and colon) of 2-9 bytes is a short string, 10-17 a long one.
    static constexpr int max_short_prefix = 9;
    static constexpr int max_prefix = 17;

    bdecode_token(std::uint32_t off, type_t t, std::uint32_t next = 0, std::uint32_t header_size = 0) noexcept
        : offset(off), type(t), next_item(next), header(header_size)
    {}

    // Length of a string's prefix: its digits and the colon.
    int prefix_length() const noexcept { return int(header) + (type == long_string ? 10 : 2); }

    std::uint32_t offset : 29;
    std::uint32_t type : 3;
    std::uint32_t next_item : 29;
    std::uint32_t header : 3;
};

static_assert(sizeof(bdecode_token) == 8);

} // namespace aux

class bdecode_node;

bdecode_node bdecode(std::span<char const> buffer, error_code& ec, int* error_pos = nullptr, int depth_limit = 100,
                     int token_limit = 2000000);
bdecode_node bdecode(std::span<char const> buffer, int depth_limit = 100, int token_limit = 2000000);
int bdecode(char const* start, char const* end, bdecode_node& ret, error_code& ec, int* error_pos = nullptr,
            int depth_limit = 100, int token_limit = 2000000);

// A view of one decoded item. The decoded buffer must outlive every node, and the root node
// (the one returned by bdecode) every node taken from it. Lookups update position caches, so
// one node must not be used by two threads at once.
//
// The untyped accessors (list_*, dict_at*, dict_size, dict_find, int_value, string_*) require a
// node of their type and an index below the size. Outside that contract they assert in debug
// builds and otherwise return an empty node, the default or 0; they never read outside the
// tokens or the buffer.
class bdecode_node
{
public:
    enum type_t
    {
        none_t,
        dict_t,
        list_t,
        string_t,
        int_t
    };

    bdecode_node() = default;
    bdecode_node(bdecode_node const& other);
    bdecode_node(bdecode_node&& other) noexcept;
    bdecode_node& operator=(bdecode_node const& other);
    bdecode_node& operator=(bdecode_node&& other) noexcept;

    // An end token (only the root of a failed decode that read nothing) reports its raw type.
    type_t type() const noexcept;
    explicit operator bool() const noexcept { return m_token_idx != -1; }

    // The node's raw bencoded bytes.
    std::span<char const> data_section() const noexcept;
    // Offset of the node's first byte in the buffer, -1 for an empty node.
    std::ptrdiff_t data_offset() const noexcept;
    std::ptrdiff_t buffer_offset() const noexcept { return data_offset(); }

    bdecode_node list_at(int i) const;
    int list_size() const;
    std::string_view list_string_value_at(int i, std::string_view default_value = {}) const;
    std::int64_t list_int_value_at(int i, std::int64_t default_value = 0) const;

    std::pair<std::string_view, bdecode_node> dict_at(int i) const;
    std::pair<bdecode_node, bdecode_node> dict_at_node(int i) const;
    int dict_size() const;

    // The value of the first key equal to `key`, or an empty node.
    bdecode_node dict_find(std::string_view key) const;
    // As dict_find, but empty unless the value has the type (and on any node that is not a dictionary).
    bdecode_node dict_find_dict(std::string_view key) const;
    bdecode_node dict_find_list(std::string_view key) const;
    bdecode_node dict_find_string(std::string_view key) const;
    bdecode_node dict_find_int(std::string_view key) const;
    std::int64_t dict_find_int_value(std::string_view key, std::int64_t default_value = 0) const;
    std::string_view dict_find_string_value(std::string_view key, std::string_view default_value = {}) const;

    // 0 when the digits do not fit in 64 bits.
    std::int64_t int_value() const;

    std::string_view string_value() const;
    char const* string_ptr() const;
    int string_length() const;
    std::ptrdiff_t string_offset() const;

    // A node reading the same tokens without owning them (no copy).
    bdecode_node non_owning() const;

    // Empties the node; the buffer pointer and size stay.
    void clear();

    // True when the encoding is valid but not canonical; the finding goes into `error`,
    // cut to its size and always terminated.
    bool find_soft_error(std::span<char> error) const;

private:
    friend int bdecode(char const* start, char const* end, bdecode_node& ret, error_code& ec, int* error_pos,
                       int depth_limit, int token_limit);

    bdecode_node(aux::bdecode_token const* tokens, char const* buf, int len, int idx) noexcept;

    bdecode_node child(int idx) const noexcept;
    aux::bdecode_token const& token() const noexcept { return m_root_tokens[m_token_idx]; }
    bool is(aux::bdecode_token::type_t t) const noexcept;
    bool is_string_token(int idx) const noexcept;
    // Token index of item i of this list (step 1) or of the key of pair i of this dictionary
    // (step 2), through the position cache; -1 when out of range.
    int item_token(int i, int step) const;
    int count_items(int step) const;
    // item_token for the list and dictionary accessors: -1 (and a debug assertion) outside their contract.
    int list_item(int i) const;
    int dict_item(int i) const;
    // Token index of the value under `key`, -1 when missing or when this is not a dictionary.
    int find_value_token(std::string_view key) const;
    bdecode_node find_typed(std::string_view key, aux::bdecode_token::type_t wanted) const;
    bool string_checked() const noexcept;
    std::string_view string_at(int idx) const noexcept;
    std::int64_t int_at(int idx) const noexcept;

    std::vector<aux::bdecode_token> m_tokens;
    aux::bdecode_token const* m_root_tokens = nullptr;
    char const* m_buffer = nullptr;
    int m_buffer_size = 0;
    int m_token_idx = -1;
    mutable int m_last_index = -1;
    mutable int m_last_token = -1;
    mutable int m_size = -1;
};

// Readable text of a node: "{ 'a': 1, 'b': 'xyz' }". Containers measuring over 200 characters
// are spread over lines unless `single_line` is set.
std::string print_entry(bdecode_node const& e, bool single_line = false, int indent = 0);

} // namespace quillon

namespace boost::system {
template <>
struct is_error_code_enum<quillon::bdecode_errors::error_code_enum> : std::true_type
{};
} // namespace boost::system
