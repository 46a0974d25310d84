// The bencode value tree: integers, strings, lists, ordered dictionaries and preformatted text.
#pragma once

#include <boost/container/map.hpp>

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillon {

class bdecode_node;

class entry
{
public:
    using integer_type = std::int64_t;
    using string_type = std::string;
    using list_type = std::vector<entry>;
    // std::string orders by unsigned bytes with a prefix first, which is the order bencoded
    // dictionaries require; the transparent comparator finds keys by view without a copy.
    using dictionary_type = boost::container::map<std::string, entry, std::less<>>;
    using preformatted_type = std::vector<char>;

    // The numbers are part of the interface: type() returns them. A fixed underlying type, so that
    // any int a caller passes is a value of the type (one outside the list makes an undefined entry).
    enum data_type : int
    {
        int_t = 0,
        string_t = 1,
        list_t = 2,
        dictionary_t = 3,
        preformatted_t = 4,
        undefined_t = 5
    };

    entry() noexcept = default;
    // The empty value of t; a number outside the alternatives leaves the entry undefined.
    explicit entry(data_type t);
    // Templated so that a literal 0 does not compete with the C string form.
    template <std::integral T>
    entry(T value) noexcept : m_value(std::in_place_type<integer_type>, static_cast<integer_type>(value))
    {}
    entry(std::string_view value) : m_value(std::in_place_type<string_type>, value) {}
    entry(char const* value) : entry(std::string_view(value)) {}
    entry(string_type&& value) noexcept : m_value(std::move(value)) {}
    entry(list_type&& value) noexcept : m_value(std::move(value)) {}
    entry(preformatted_type&& value) noexcept : m_value(std::move(value)) {}
    // A copy of a decoded tree; of repeated dictionary keys the last value wins.
    explicit entry(bdecode_node const& node);

    // Copying and destruction go member by member on the call stack for the first few levels and
    // walk what lies deeper with a path kept on the heap, so a tree of any depth needs no more of
    // the thread's stack than a shallow one.
    entry(entry const& other) : m_value(copied_value(other)) {}
    // A moved-from entry keeps its alternative, holding that alternative's empty value.
    entry(entry&& other) noexcept : m_value(std::move(other.m_value)) { other.make_empty(); }
    ~entry();

    // Every assignment builds the new value before it drops the old one, so the source may be
    // part of the tree being replaced.
    entry& operator=(entry const& other);
    entry& operator=(entry&& other) noexcept;
    template <std::integral T>
    entry& operator=(T value) noexcept
    {
        replace(value_type(std::in_place_type<integer_type>, static_cast<integer_type>(value)));
        return *this;
    }
    entry& operator=(std::string_view value);
    entry& operator=(char const* value) { return *this = std::string_view(value); }
    entry& operator=(string_type&& value) noexcept;
    entry& operator=(list_type&& value) noexcept;
    entry& operator=(bdecode_node const& node);

    data_type type() const noexcept { return static_cast<data_type>(m_value.index()); }

    // Typed access throws error 21 on a mismatch. The non-const forms of the container and
    // text alternatives first turn an undefined entry into the requested empty value.
    integer_type integer() const { return get<integer_type>(); }
    string_type const& string() const { return get<string_type>(); }
    list_type const& list() const { return get<list_type>(); }
    dictionary_type const& dict() const { return get<dictionary_type>(); }
    preformatted_type const& preformatted() const { return get<preformatted_type>(); }
    string_type& string() { return get_or_make<string_type>(); }
    list_type& list() { return get_or_make<list_type>(); }
    dictionary_type& dict() { return get_or_make<dictionary_type>(); }
    preformatted_type& preformatted() { return get_or_make<preformatted_type>(); }

    // The value under key, inserting an undefined one when it is missing.
    entry& operator[](std::string_view key);
    // The value under key, or null; never inserts.
    entry* find_key(std::string_view key);
    entry const* find_key(std::string_view key) const;

    // Readable text for logs and messages.
    std::string to_string(bool single_line = false) const;

    bool operator==(entry const&) const = default;

private:
    using value_type =
        std::variant<integer_type, string_type, list_type, dictionary_type, preformatted_type, std::monostate>;

    [[noreturn]] static void throw_type_error();
    static value_type copied_value(entry const& other);

    template <class T>
    T const& get() const
    {
        if (auto const* v = std::get_if<T>(&m_value)) return *v;
        throw_type_error();
    }

    template <class T>
    T& get_or_make()
    {
        if (std::holds_alternative<std::monostate>(m_value)) m_value.emplace<T>();
        if (auto* v = std::get_if<T>(&m_value)) return *v;
        throw_type_error();
    }

    void replace(value_type value) noexcept { m_value.swap(value); }
    void make_empty() noexcept;

    value_type m_value{std::monostate{}};
};

} // namespace quillon
