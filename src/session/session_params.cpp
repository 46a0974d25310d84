// Session parameters and the session state's writer and reader.
#include "quillon/session_params.hpp"

#include "quillon/address.hpp"
#include "quillon/aux/dht_settings_fields.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"

#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

namespace quillon {

namespace {

// Turns session parameters into a bencoded dictionary and back. The writer adds one key for each
// section picked by the flags, and the reader looks up the same keys, so names and layouts must
// change on both sides together. A section that is absent or not selected leaves the default in
// place. IP filter ranges travel as packed byte strings, written by save_ranges() and taken apart
// by read_ranges(), with range_record_size as their common measure. The constructors and move
// operations of the parameters are here too.
constexpr int state_depth_limit = 100;
constexpr int state_token_limit = 2000000;

// Highest byte first whatever the machine's byte order: 0x00000102 is appended as 00 00 01 02.
void append_uint32(std::string& out, std::uint32_t const v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Reverse of append_uint32(). The caller must make sure that four bytes can be read at p.
std::uint32_t read_uint32(char const* p)
{
    std::uint32_t v = 0;
    // char may be signed: without the cast, a byte of 0x80 would widen to 0xffffff80 and overwrite
    // the bytes already read.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

template <typename Address>
constexpr std::size_t address_size = std::tuple_size_v<typename Address::bytes_type>;

// One record per range: first address, last address (network order), flags (big-endian).
template <typename Address>
constexpr std::size_t range_record_size = 2 * address_size<Address> + 4;

// An IPv4 record takes 2 * 4 + 4 = 12 bytes, an IPv6 record 2 * 16 + 4 = 36. Records carry no
// family mark, which is why the two kinds are stored under separate keys.
template <typename Address>
entry save_ranges(std::vector<address_range<Address>> const& ranges)
{
    entry ret(entry::list_t);
    auto& list = ret.list();
    list.reserve(ranges.size());
    for (auto const& r : ranges)
    {
        std::string record;
        record.reserve(range_record_size<Address>);
        for (Address const& a : {r.first, r.last})
        {
            auto const bytes = a.to_bytes();
            record.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
        }
        append_uint32(record, r.flags);
        list.emplace_back(std::move(record));
    }
    return ret;
}

// Records too short and ranges ending below their start are skipped; bytes past a record's
// size are ignored.
template <typename Address>
void read_ranges(bdecode_node const& list, ip_filter& filter)
{
    if (list.type() != bdecode_node::list_t) return;
    constexpr std::size_t n = address_size<Address>;
    for (int i = 0, size = list.list_size(); i < size; ++i)
    {
        std::string_view const record = list.list_string_value_at(i);
        // Must come before the reads below, which take fixed numbers of bytes from a bare pointer
        // and cannot see where the record ends.
        if (record.size() < range_record_size<Address>) continue;
        Address const first = address_from_bytes<Address>(record.data());
        Address const last = address_from_bytes<Address>(record.data() + n);
        if (last < first) continue;
        // The flags follow both addresses, at offset 8 for IPv4 and 32 for IPv6.
        filter.add_rule(first, last, read_uint32(record.data() + 2 * n));
    }
}

} // namespace

// The constructors without a plugin list fill in default_plugins(). To run without plugins, pass
// an empty list.
session_params::session_params() : session_params(settings_pack()) {}
session_params::session_params(settings_pack&& sp) : session_params(std::move(sp), default_plugins()) {}
session_params::session_params(settings_pack const& sp) : session_params(sp, default_plugins()) {}

session_params::session_params(settings_pack&& sp, std::vector<std::shared_ptr<plugin>> exts)
    : settings(std::move(sp)), extensions(std::move(exts))
{}

session_params::session_params(settings_pack const& sp, std::vector<std::shared_ptr<plugin>> exts)
    : settings(sp), extensions(std::move(exts))
{}

session_params::session_params(session_params const&) = default;
session_params& session_params::operator=(session_params const&) = default;
session_params::~session_params() = default;

// Starts from an empty pack and an empty plugin list, so no default plugins are created just to be
// replaced by the assignment.
session_params::session_params(session_params&& other) : session_params(settings_pack(), {})
{
    *this = std::move(other);
}

// Written out by hand, unlike the copy operations: a new field must be added here too, or moves
// will silently lose it while copies keep it.
session_params& session_params::operator=(session_params&& other)
{
    settings = std::move(other.settings);
    flags = other.flags;
    extensions = std::move(other.extensions);
    dht_state = std::move(other.dht_state);
    dht_storage_constructor = std::move(other.dht_storage_constructor);
    disk_io_constructor = std::move(other.disk_io_constructor);
    ext_state = std::move(other.ext_state);
    ip_filter = other.ip_filter;
    dht_settings = other.dht_settings;
    return *this;
}

// A section whose flag is not set gets no key at all, so a reader can tell "not saved" from "saved
// but empty". The IP filter is the exception: an empty family is left out even when selected.
entry write_session_params(session_params const& params, save_state_flags_t const flags)
{
    using namespace save_state_flags;
    entry ret(entry::dictionary_t);
    if (flags & save_dht_settings) ret["dht"] = dht::save_dht_settings(params.dht_settings);
    if (flags & save_dht_state) ret["dht state"] = dht::save_dht_state(params.dht_state);
    // proxy_password is written in clear with the other settings (see the header).
    if (flags & save_settings) save_settings_to_dict(params.settings, ret["settings"].dict());
    if (flags & save_extension_state)
    {
        auto& extensions = ret["extensions"].dict();
        for (auto const& [name, state] : params.ext_state) extensions[name] = state;
    }
    if (flags & save_ip_filter)
    {
        // The export splits the filter by family, matching the two keys and their record sizes.
        auto const [ranges4, ranges6] = params.ip_filter.export_filter();
        if (!ranges4.empty()) ret["ip_filter4"] = save_ranges(ranges4);
        if (!ranges6.empty()) ret["ip_filter6"] = save_ranges(ranges6);
    }
    return ret;
}

std::vector<char> write_session_params_buf(session_params const& params, save_state_flags_t const flags)
{
    std::vector<char> ret;
    bencode(ret, write_session_params(params, flags));
    return ret;
}

// Starts from default parameters and overwrites what it finds; input that is not a dictionary
// gives the defaults.
session_params read_session_params(bdecode_node const& e, save_state_flags_t const flags)
{
    using namespace save_state_flags;
    session_params params;
    if (e.type() != bdecode_node::dict_t) return params;

    if (flags & save_dht_settings)
    {
        if (bdecode_node const section = e.dict_find_dict("dht"))
        {
            // Settings that older states kept in the "dht" section go into the pack first. They
            // last only if no "settings" section is read afterwards; swapping the two steps would
            // let old values override newer ones.
            aux::load_legacy_dht_settings(params.settings, section);
            params.dht_settings = dht::read_dht_settings(section);
        }
    }
    // Replaces what "dht" set: the settings section is the whole pack.
    if (flags & save_settings)
    {
        if (bdecode_node const section = e.dict_find_dict("settings")) params.settings = load_pack_from_dict(section);
    }
    if (flags & save_dht_state)
    {
        if (bdecode_node const section = e.dict_find_dict("dht state")) params.dht_state = dht::read_dht_state(section);
    }
    if (flags & save_extension_state)
    {
        bdecode_node const extensions = e.dict_find_dict("extensions");
        // A missing section counts as zero entries, so the loop does not touch the empty node.
        for (int i = 0, n = extensions ? extensions.dict_size() : 0; i < n; ++i)
        {
            auto const [name, state] = extensions.dict_at(i);
            // Entries whose value is not a string are dropped, and the rest are still read.
            if (state.type() == bdecode_node::string_t) params.ext_state[std::string(name)] = state.string_value();
        }
    }
    if (flags & save_ip_filter)
    {
        // Both families are gathered in one filter, which replaces the default only if at least
        // one rule was accepted.
        ip_filter filter;
        read_ranges<address_v4>(e.dict_find_list("ip_filter4"), filter);
        read_ranges<address_v6>(e.dict_find_list("ip_filter6"), filter);
        if (!filter.empty()) params.ip_filter = std::move(filter);
    }
    return params;
}

session_params read_session_params(std::span<char const> const buf, save_state_flags_t const flags)
{
    // The two limits bound nesting depth and token count, so a damaged or hostile buffer cannot
    // make the decoder recurse or allocate without end.
    return read_session_params(bdecode(buf, state_depth_limit, state_token_limit), flags);
}

} // namespace quillon
