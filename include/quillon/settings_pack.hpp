// Settings by id: the settings interface, the sparse settings pack and the name lookups.
#pragma once

#include "quillon/aux/settings_table.hpp"
#include "quillon/entry.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon {

class bdecode_node;
class settings_pack;

namespace aux {
class session_settings;
void apply_pack(settings_pack const& pack, session_settings& settings, settings_update_interface* session);
} // namespace aux

// Reading and writing settings by id. Only the low 16 bits of an id count: the top two bits
// give the type, the rest the index within the type.
class settings_interface
{
public:
    virtual void set_str(int id, std::string value) = 0;
    virtual void set_int(int id, int value) = 0;
    virtual void set_bool(int id, bool value) = 0;
    virtual bool has_val(int id) const = 0;
    virtual std::string const& get_str(int id) const = 0;
    virtual int get_int(int id) const = 0;
    virtual bool get_bool(int id) const = 0;

protected:
    // Never destroyed through the interface.
    ~settings_interface() = default;
};

// A sparse set of settings. Unset settings read as their defaults; ids of the wrong type or
// beyond the table are ignored by the setters and read as "", 0 or false.
class settings_pack final : public settings_interface
{
public:
    static constexpr int string_type_base = 0x0000;
    static constexpr int int_type_base = 0x4000;
    static constexpr int bool_type_base = 0x8000;
    static constexpr int type_mask = 0xC000; // 0xC000 itself is no type
    static constexpr int index_mask = 0x3FFF;

#define QUILLON_SETTING_ID(name, default_value, action) name,
    enum string_types
    {
        QUILLON_STRING_SETTINGS(QUILLON_SETTING_ID) max_string_setting_internal
    };
    enum int_types
    {
        int_types_before_first = int_type_base - 1, // makes the first integer id int_type_base
        QUILLON_INT_SETTINGS(QUILLON_SETTING_ID) max_int_setting_internal
    };
    enum bool_types
    {
        bool_types_before_first = bool_type_base - 1, // makes the first boolean id bool_type_base
        QUILLON_BOOL_SETTINGS(QUILLON_SETTING_ID) max_bool_setting_internal
    };
#undef QUILLON_SETTING_ID

    static constexpr int num_string_settings = max_string_setting_internal - string_type_base;
    static constexpr int num_int_settings = max_int_setting_internal - int_type_base;
    static constexpr int num_bool_settings = max_bool_setting_internal - bool_type_base;

    // The named values of the enumerated integer settings, a byte each: any byte a record keeps
    // converts to one without leaving its range.
    enum choking_algorithm_t : std::uint8_t
    {
        fixed_slots_choker = 0,
        rate_based_choker = 2,
        auto_expand_choker = 2,
        bittyrant_choker = 3
    };
    enum seed_choking_algorithm_t : std::uint8_t
    {
        round_robin = 0,
        fastest_upload = 1,
        anti_leech = 2
    };
    enum mmap_write_mode_t : std::uint8_t
    {
        always_pwrite = 0,
        always_mmap_write = 1,
        auto_mmap_write = 2
    };
    enum suggest_mode_t : std::uint8_t
    {
        no_piece_suggestions = 0,
        suggest_read_cache = 1
    };
    enum io_buffer_mode_t : std::uint8_t
    {
        enable_os_cache = 0,
        disable_os_cache = 2,
        disable_os_cache_for_aligned_files = 2,
        write_through = 3,
    };
    enum bandwidth_mixed_algo_t : std::uint8_t
    {
        prefer_tcp = 0,
        peer_proportional = 1
    };
    enum enc_policy : std::uint8_t
    {
        pe_forced = 0,
        pe_enabled = 1,
        pe_disabled = 2,
        forced = 0,
        enabled = 1,
        disabled = 2
    };
    enum enc_level : std::uint8_t
    {
        pe_plaintext = 1,
        pe_rc4 = 2,
        pe_both = 3,
        plaintext = 1,
        rc4 = 2,
        both = 3
    };
    enum proxy_type_t : std::uint8_t
    {
        none = 0,
        socks4 = 1,
        socks5 = 2,
        socks5_pw = 3,
        http = 4,
        http_pw = 5,
        i2p_proxy = 6
    };

    void set_str(int id, std::string value) override;
    void set_int(int id, int value) override;
    void set_bool(int id, bool value) override;
    bool has_val(int id) const override;
    std::string const& get_str(int id) const override;
    int get_int(int id) const override;
    bool get_bool(int id) const override;

    // Removes the setting from the pack; it reads as its default again.
    void clear(int id);

private:
    friend void aux::apply_pack(settings_pack const&, aux::session_settings&, aux::settings_update_interface*);
    friend void save_settings_to_dict(settings_pack const&, entry::dictionary_type&);

    // Ascending ids, each at most once; a vector holding every setting of its type is indexed
    // directly.
    std::vector<std::pair<std::uint16_t, std::string>> m_strings;
    std::vector<std::pair<std::uint16_t, int>> m_ints;
    std::vector<std::pair<std::uint16_t, bool>> m_bools;
};

// The id of the setting with this exact name, or -1. "peer_tos" is a second name of peer_dscp.
int setting_by_name(std::string_view name);

// The setting's name; "" for an id that names no setting.
char const* name_for_setting(int id);

// Every setting at its default; string settings with an empty default are left out.
settings_pack default_settings();

// The live settings that differ from their defaults.
settings_pack non_default_settings(aux::session_settings const& settings);

// The settings a bencoded dictionary maps by name to values of their kind: strings for string
// settings, integers (low 32 bits) for integer settings, integers (not 0 is true) for boolean
// settings. Anything else is skipped without a report.
settings_pack load_pack_from_dict(bdecode_node const& dict);

// Writes every setting of the pack under its name, booleans as 1 or 0, replacing keys already
// there. proxy_password goes out in clear text like the rest: the saved state is the host's to
// protect, and a reloaded session needs the password to reach its proxy.
void save_settings_to_dict(settings_pack const& pack, entry::dictionary_type& dict);

} // namespace quillon
