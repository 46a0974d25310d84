// The three settings tables built from the row lists, and the lookups between names and ids.
#include "quillon/settings_pack.hpp"

#include <array>

namespace quillon::aux {

namespace {

namespace actions {
constexpr update_action no_action = nullptr;
#define QUILLON_ACTION_REFERENCE(name) constexpr update_action name = &settings_update_interface::name;
QUILLON_SETTING_UPDATE_ACTIONS(QUILLON_ACTION_REFERENCE)
#undef QUILLON_ACTION_REFERENCE
} // namespace actions

#define QUILLON_SETTING_ROW(name, default_value, action) {#name, actions::action, default_value},

constexpr std::array<setting_row<int>, settings_pack::num_int_settings> int_rows{
    {QUILLON_INT_SETTINGS(QUILLON_SETTING_ROW)}};

constexpr std::array<setting_row<bool>, settings_pack::num_bool_settings> bool_rows{
    {QUILLON_BOOL_SETTINGS(QUILLON_SETTING_ROW)}};

} // namespace

std::span<setting_row<std::string> const> string_setting_rows()
{
    // Built on first use, so that settings read from other static initialisers find it complete.
    static std::array<setting_row<std::string>, settings_pack::num_string_settings> const rows{
        {QUILLON_STRING_SETTINGS(QUILLON_SETTING_ROW)}};
    return rows;
}

#undef QUILLON_SETTING_ROW

std::span<setting_row<int> const> int_setting_rows() { return int_rows; }
std::span<setting_row<bool> const> bool_setting_rows() { return bool_rows; }

std::string const& empty_setting_string()
{
    static std::string const empty;
    return empty;
}

} // namespace quillon::aux

namespace quillon {

namespace {

template <class Value>
int find_name(std::span<aux::setting_row<Value> const> rows, std::string_view name, int type_base)
{
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (name == rows[i].name) return type_base + static_cast<int>(i);
    return -1;
}

template <class Value>
char const* row_name(std::span<aux::setting_row<Value> const> rows, int index)
{
    return static_cast<std::size_t>(index) < rows.size() ? rows[index].name : "";
}

} // namespace

int setting_by_name(std::string_view name)
{
    if (int id = find_name(aux::string_setting_rows(), name, settings_pack::string_type_base); id >= 0) return id;
    if (int id = find_name(aux::int_setting_rows(), name, settings_pack::int_type_base); id >= 0) return id;
    if (int id = find_name(aux::bool_setting_rows(), name, settings_pack::bool_type_base); id >= 0) return id;
    // The old name of peer_dscp, still accepted from hosts; tried only after every real name.
    if (name == "peer_tos") return settings_pack::peer_dscp;
    return -1;
}

char const* name_for_setting(int id)
{
    int const index = id & settings_pack::index_mask;
    switch (id & settings_pack::type_mask)
    {
    case settings_pack::string_type_base: return row_name(aux::string_setting_rows(), index);
    case settings_pack::int_type_base: return row_name(aux::int_setting_rows(), index);
    case settings_pack::bool_type_base: return row_name(aux::bool_setting_rows(), index);
    default: return "";
    }
}

} // namespace quillon
