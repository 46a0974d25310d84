// The sparse settings pack: sorted entries per type, defaults for what is not set.
#include "quillon/settings_pack.hpp"
#include "quillon/aux/setting_ids.hpp"
#include "quillon/bdecode.hpp"

#include <algorithm>

namespace quillon {

namespace {

// Stores just the settings that were set, as id and value pairs in one vector per type, and
// answers for the rest from the settings table. Each vector is kept sorted by id without
// duplicates, which insert_or_assign maintains and the binary search in find and erase depends on.
// The setters drop ids of the wrong type, so a full vector can be indexed directly.
// load_pack_from_dict and save_settings_to_dict convert between a pack and a dictionary keyed by
// setting name.
template <class Value>
using entries = std::vector<std::pair<std::uint16_t, Value>>;

template <class Entries>
auto lower_bound(Entries& v, std::uint16_t id)
{
    return std::lower_bound(v.begin(), v.end(), id, [](auto const& e, std::uint16_t i) { return e.first < i; });
}

// The stored value of a setting whose index is below count, or null when the pack lacks it.
template <class Value>
Value const* find(entries<Value> const& v, int id, int index, std::size_t count)
{
    // Ids of one type are dense, so a vector holding all of them holds index i at position i.
    if (v.size() == count) return &v[static_cast<std::size_t>(index)].second;
    auto const key = static_cast<std::uint16_t>(id);
    auto it = lower_bound(v, key);
    // lower_bound gives the first entry not below key, which may belong to a later id, so the
    // match has to be checked.
    return it != v.end() && it->first == key ? &it->second : nullptr;
}

template <class Value>
void insert_or_assign(entries<Value>& v, int id, Value value)
{
    auto const key = static_cast<std::uint16_t>(id);
    // The position found is also where a new entry must go to keep the order: id 7 goes between 5
    // and 9.
    auto it = lower_bound(v, key);
    if (it != v.end() && it->first == key)
        it->second = std::move(value);
    else
        v.emplace(it, key, std::move(value));
}

template <class Value>
void erase(entries<Value>& v, int id)
{
    auto const key = static_cast<std::uint16_t>(id);
    auto it = lower_bound(v, key);
    if (it != v.end() && it->first == key) v.erase(it);
}

} // namespace

void settings_pack::set_str(int id, std::string value)
{
    if (aux::string_setting_index(id) >= 0) insert_or_assign(m_strings, id, std::move(value));
}

void settings_pack::set_int(int id, int value)
{
    if (aux::int_setting_index(id) >= 0) insert_or_assign(m_ints, id, value);
}

void settings_pack::set_bool(int id, bool value)
{
    if (aux::bool_setting_index(id) >= 0) insert_or_assign(m_bools, id, value);
}

// A setting that was set to its default value still counts as present.
bool settings_pack::has_val(int id) const
{
    if (int i = aux::string_setting_index(id); i >= 0) return find(m_strings, id, i, num_string_settings) != nullptr;
    if (int i = aux::int_setting_index(id); i >= 0) return find(m_ints, id, i, num_int_settings) != nullptr;
    if (int i = aux::bool_setting_index(id); i >= 0) return find(m_bools, id, i, num_bool_settings) != nullptr;
    return false;
}

// The reference can point into m_strings, so a later set_str or clear on this pack may invalidate
// it.
std::string const& settings_pack::get_str(int id) const
{
    int const i = aux::string_setting_index(id);
    if (i < 0) return aux::empty_setting_string();
    if (auto const* v = find(m_strings, id, i, num_string_settings)) return *v;
    return aux::string_setting_rows()[static_cast<std::size_t>(i)].default_value;
}

int settings_pack::get_int(int id) const
{
    int const i = aux::int_setting_index(id);
    if (i < 0) return 0;
    if (auto const* v = find(m_ints, id, i, num_int_settings)) return *v;
    return aux::int_setting_rows()[static_cast<std::size_t>(i)].default_value;
}

bool settings_pack::get_bool(int id) const
{
    int const i = aux::bool_setting_index(id);
    if (i < 0) return false;
    if (auto const* v = find(m_bools, id, i, num_bool_settings)) return *v;
    return aux::bool_setting_rows()[static_cast<std::size_t>(i)].default_value;
}

void settings_pack::clear(int id)
{
    // The type bits alone pick the vector, and erase does nothing if the id is not in it.
    // Afterwards the getters return the table's default again.
    switch (id & type_mask)
    {
    case string_type_base: erase(m_strings, id); break;
    case int_type_base: erase(m_ints, id); break;
    case bool_type_base: erase(m_bools, id); break;
    default: break;
    }
}

settings_pack default_settings()
{
    settings_pack pack;
    aux::for_each_string_row([&](int id, auto const& row) {
        // has_val is false for the settings skipped here, yet get_str still returns their empty
        // default.
        if (!row.default_value.empty()) pack.set_str(id, row.default_value);
    });
    // With the ints and bools complete, find reads them by index instead of searching.
    aux::for_each_int_row([&](int id, auto const& row) { pack.set_int(id, row.default_value); });
    aux::for_each_bool_row([&](int id, auto const& row) { pack.set_bool(id, row.default_value); });
    return pack;
}

settings_pack load_pack_from_dict(bdecode_node const& dict)
{
    settings_pack pack;
    if (dict.type() != bdecode_node::dict_t) return pack;
    for (int i = 0; i < dict.dict_size(); ++i)
    {
        auto const [key, value] = dict.dict_at(i);
        int const id = setting_by_name(key);
        // Saved state uses the real names only; the old alias is for hosts' dictionaries.
        if (id < 0 || key != name_for_setting(id)) continue;
        switch (value.type())
        {
        case bdecode_node::string_t: pack.set_str(id, std::string(value.string_value())); break;
        // The low 32 bits are kept, so 4294967295 becomes -1. An integer under a string setting's
        // name ends up in set_bool, which ignores the id.
        case bdecode_node::int_t:
            if ((id & settings_pack::type_mask) == settings_pack::int_type_base)
                pack.set_int(id, static_cast<int>(static_cast<std::uint32_t>(value.int_value())));
            else
                pack.set_bool(id, value.int_value() != 0);
            break;
        default: break;
        }
    }
    return pack;
}

void save_settings_to_dict(settings_pack const& pack, entry::dictionary_type& dict)
{
    for (auto const& [id, value] : pack.m_strings) dict[name_for_setting(id)] = value;
    for (auto const& [id, value] : pack.m_ints) dict[name_for_setting(id)] = value;
    // Written as an integer, which load_pack_from_dict turns back into a bool by the type bits of
    // the id.
    for (auto const& [id, value] : pack.m_bools) dict[name_for_setting(id)] = value ? 1 : 0;
}

} // namespace quillon
