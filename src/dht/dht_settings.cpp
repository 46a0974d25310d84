// Reading and writing the legacy DHT settings record, driven by its field table.
#include "quillon/kademlia/dht_settings.hpp"

#include "quillon/aux/dht_settings_fields.hpp"
#include "quillon/bdecode.hpp"

#include <cstdint>
#include <variant>

namespace quillon::dht {

namespace {

// Integers keep their low 32 bits.
void assign(int& field, std::int64_t const value) { field = static_cast<int>(value); }
void assign(bool& field, std::int64_t const value) { field = value != 0; }

} // namespace

dht_settings read_dht_settings(bdecode_node const& e)
{
    dht_settings s;
    if (e.type() != bdecode_node::dict_t) return s;
    for (auto const& field : aux::dht_settings_fields)
    {
        if (!field.saved) continue;
        bdecode_node const value = e.dict_find_int(field.name);
        if (!value) continue;
        std::visit([&](auto member) { assign(s.*member, value.int_value()); }, field.member);
    }
    return s;
}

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

} // namespace quillon::dht
