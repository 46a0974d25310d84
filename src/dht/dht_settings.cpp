// Reading and writing the legacy DHT settings record, and loading it into settings, by its field table.
#include "quillon/kademlia/dht_settings.hpp"

#include "quillon/aux/dht_settings_fields.hpp"
#include "quillon/bdecode.hpp"

#include <cstdint>
#include <type_traits>
#include <variant>

namespace quillon {

namespace {

// Calls f(field, value) for each saved field that the dictionary holds as an integer.
template <class F>
void for_each_saved_int(bdecode_node const& dict, F&& f)
{
    // A node of another type yields no calls at all, so callers keep what they had: the defaults
    // in read_dht_settings, the untouched pack in load_legacy_dht_settings.
    if (dict.type() != bdecode_node::dict_t) return;
    for (auto const& field : aux::dht_settings_fields)
    {
        if (!field.saved) continue;
        bdecode_node const value = dict.dict_find_int(field.name);
        if (value) f(field, value.int_value());
    }
}

// Compares the exact pointer type, so the visitors must take member by value: with a const or
// reference parameter decltype would no longer match, and bool fields would fall into the int
// branch.
template <class Member>
constexpr bool is_bool_field = std::is_same_v<Member, bool dht::dht_settings::*>;

} // namespace

namespace dht {

dht_settings read_dht_settings(bdecode_node const& e)
{
    dht_settings s;
    for_each_saved_int(e, [&](aux::dht_settings_field const& field, std::int64_t const value) {
        std::visit(
            [&](auto member) {
                if constexpr (is_bool_field<decltype(member)>)
                    s.*member = value != 0;
                else
                    s.*member = static_cast<int>(value);
            },
            field.member);
    });
    return s;
}

// Each saved field is written, even at its default. The cast turns true into 1, which
// read_dht_settings turns back into true with its test against zero.
entry save_dht_settings(dht_settings const& s)
{
    entry ret(entry::dictionary_t);
    for (auto const& field : aux::dht_settings_fields)
    {
        if (!field.saved) continue;
        std::visit([&](auto member) { ret[field.name] = static_cast<int>(s.*member); }, field.member);
    }
    return ret;
}

} // namespace dht

namespace aux {

void load_legacy_dht_settings(settings_pack& pack, bdecode_node const& dict)
{
    for_each_saved_int(dict, [&](dht_settings_field const& field, std::int64_t const value) {
        // The member pointer is visited here only for its type, which picks set_bool or set_int;
        // the value goes to field.setting. Fields the dictionary lacks are not set in the pack.
        std::visit(
            [&](auto member) {
                if constexpr (is_bool_field<decltype(member)>)
                    pack.set_bool(field.setting, value != 0);
                else
                    pack.set_int(field.setting, static_cast<int>(value));
            },
            field.member);
    });
}

} // namespace aux
} // namespace quillon
