// The bencode value tree: construction, typed access, lookup and readable text.
#include "quillon/entry.hpp"

#include "quillon/aux/entry_walk.hpp"
#include "quillon/aux/string_util.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/error_code.hpp"
#include "quillon/hex.hpp"

#include <algorithm>
#include <new>

namespace quillon {

namespace {

bool all_printable(std::string_view text) { return std::all_of(text.begin(), text.end(), aux::is_print); }

// Printable text as is, anything else as hex, between single quotes.
void append_quoted(std::string& out, std::string_view text)
{
    out += '\'';
    if (all_printable(text))
        out += text;
    else
        out += to_hex(text);
    out += '\'';
}

void append_readable(std::string& out, entry const& e, bool single_line, int level)
{
    auto const separator = single_line ? std::string_view(", ") : std::string_view(",\n");
    auto const indent = [&] {
        if (!single_line) out.append(static_cast<std::size_t>(level), ' ');
    };
    switch (e.type())
    {
    case entry::int_t: out += aux::to_string(e.integer()).data(); break;
    case entry::string_t: append_quoted(out, e.string()); break;
    case entry::list_t: {
        out += single_line ? "[ " : "[\n";
        ++level;
        bool first = true;
        for (auto const& item : e.list())
        {
            if (!first) out += separator;
            first = false;
            indent();
            append_readable(out, item, single_line, level);
        }
        out += " ]";
        break;
    }
    case entry::dictionary_t: {
        out += single_line ? "{ " : "{\n";
        ++level;
        bool first = true;
        for (auto const& [key, value] : e.dict())
        {
            if (!first) out += separator;
            first = false;
            indent();
            append_quoted(out, key);
            out += ": ";
            append_readable(out, value, single_line, level);
        }
        out += " }";
        break;
    }
    case entry::preformatted_t: out += "<preformatted>"; break;
    case entry::undefined_t: out += "<uninitialized>"; break;
    }
}

// Replaces out with a copy of node. Dictionary pairs go through operator[], so a repeated key
// reuses its entry and the last value wins.
void copy_node_into(entry& out, bdecode_node const& node)
{
    out = entry();
    switch (node.type())
    {
    case bdecode_node::dict_t: {
        out.dict();
        int const size = node.dict_size();
        for (int i = 0; i < size; ++i)
        {
            auto const [key, value] = node.dict_at(i);
            copy_node_into(out[key], value);
        }
        break;
    }
    case bdecode_node::list_t: {
        auto& list = out.list();
        int const size = node.list_size();
        list.reserve(static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) copy_node_into(list.emplace_back(), node.list_at(i));
        break;
    }
    case bdecode_node::string_t: out = node.string_value(); break;
    case bdecode_node::int_t: out = node.int_value(); break;
    case bdecode_node::none_t: break;
    }
}

// e itself when it holds no other entry; otherwise an empty list or dictionary, the list with room
// for all of e's members.
entry without_members(entry const& e)
{
    switch (e.type())
    {
    case entry::int_t: return entry(e.integer());
    case entry::string_t: return entry(std::string_view(e.string()));
    case entry::list_t: {
        entry made(entry::list_t);
        made.list().reserve(e.list().size());
        return made;
    }
    case entry::dictionary_t: return entry(entry::dictionary_t);
    case entry::preformatted_t: return entry(entry::preformatted_type(e.preformatted()));
    case entry::undefined_t: break;
    }
    return entry();
}

bool has_members(entry const& e) noexcept
{
    return (e.type() == entry::list_t && !e.list().empty()) || (e.type() == entry::dictionary_t && !e.dict().empty());
}

// Lists and dictionaries being copied or destroyed on this thread, one inside another. Up to
// call_stack_levels of them go member by member, the fastest way; a tree deeper than that is walked.
thread_local int open_levels = 0;
constexpr int call_stack_levels = 8;

class open_level
{
public:
    open_level() noexcept { ++open_levels; }
    ~open_level() { --open_levels; }
    open_level(open_level const&) = delete;
    open_level& operator=(open_level const&) = delete;
};

} // namespace

entry::value_type entry::copied_value(entry const& other)
{
    if (!has_members(other)) return other.m_value;
    if (open_levels < call_stack_levels)
    {
        open_level const level;
        return other.m_value;
    }
    entry copy = without_members(other);
    // The copies of the lists and dictionaries the walk is in; a list's room was made for all its
    // members, so none of these moves.
    boost::container::small_vector<entry*, aux::inline_walk_depth> copies;
    aux::walk_entry(
        other,
        [&](entry const& e, std::string const* key) {
            entry* made = &copy;
            if (!copies.empty())
            {
                entry& parent = *copies.back();
                if (key == nullptr)
                    made = &parent.list().emplace_back(without_members(e));
                else
                    made = &parent.dict().emplace_hint(parent.dict().end(), *key, without_members(e))->second;
            }
            if (aux::holds_members(e)) copies.push_back(made);
        },
        [&](entry const&) { copies.pop_back(); });
    return std::move(copy.m_value);
}

entry::~entry()
{
    if (!has_members(*this)) return;
    if (open_levels < call_stack_levels)
    {
        open_level const level;
        m_value = std::monostate{};
        return;
    }
    // Each list and dictionary is emptied after its members were, so none destroys a deep tree.
    try
    {
        aux::walk_entry(
            *this, [](entry&, std::string const*) {}, [](entry& e) { e.make_empty(); });
    }
    catch (std::bad_alloc const&)
    {
        // No room for the walk's path: the members' own destructors take what is left.
    }
}

entry::entry(bdecode_node const& node) { copy_node_into(*this, node); }

entry::entry(data_type t)
{
    switch (t)
    {
    case int_t: m_value.emplace<integer_type>(0); break;
    case string_t: m_value.emplace<string_type>(); break;
    case list_t: m_value.emplace<list_type>(); break;
    case dictionary_t: m_value.emplace<dictionary_type>(); break;
    case preformatted_t: m_value.emplace<preformatted_type>(); break;
    case undefined_t: break;
    }
}

entry& entry::operator=(entry const& other)
{
    replace(other.m_value);
    return *this;
}

entry& entry::operator=(entry&& other) noexcept
{
    value_type taken(std::move(other.m_value));
    other.make_empty();
    replace(std::move(taken));
    return *this;
}

entry& entry::operator=(std::string_view value)
{
    replace(value_type(std::in_place_type<string_type>, value));
    return *this;
}

entry& entry::operator=(string_type&& value) noexcept
{
    replace(std::move(value));
    return *this;
}

entry& entry::operator=(list_type&& value) noexcept
{
    replace(std::move(value));
    return *this;
}

entry& entry::operator=(bdecode_node const& node)
{
    // Built aside first: the node may be a view of text this entry's tree owns.
    entry converted(node);
    return *this = std::move(converted);
}

entry& entry::operator[](std::string_view key)
{
    auto& d = dict();
    auto it = d.lower_bound(key);
    if (it == d.end() || it->first != key) it = d.emplace_hint(it, key, entry());
    return it->second;
}

entry* entry::find_key(std::string_view key)
{
    auto& d = dict();
    auto const it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

entry const* entry::find_key(std::string_view key) const
{
    auto const& d = dict();
    auto const it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

std::string entry::to_string(bool single_line) const
{
    std::string out;
    append_readable(out, *this, single_line, 0);
    return out;
}

void entry::throw_type_error() { throw_error(errors::invalid_entry_type); }

void entry::make_empty() noexcept
{
    std::visit([](auto& v) { v = std::remove_reference_t<decltype(v)>{}; }, m_value);
}

} // namespace quillon
