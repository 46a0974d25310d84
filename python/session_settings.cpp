// Python settings enums and deprecated settings classes.
#include "python_error.hpp"
#include "registration.hpp"

#include "quillon/aux/proxy_settings.hpp"
#include "quillon/kademlia/dht_settings.hpp"
#include "quillon/pe_settings.hpp"
#include "quillon/settings_pack.hpp"

#include <boost/python.hpp>

#include <memory>

namespace quillon::python {

namespace {

namespace bp = boost::python;
using sp = settings_pack;

// Registers the settings enumerations and three deprecated record classes with Python.
// register_session_settings registers the plain enumerations first, then proxy_type_t with
// proxy_settings nested inside it, then the other two records. Each record class gets its
// constructor from an instance of deprecated_record, which issues the class's warning and then
// makes a default record. After that Python reads and writes the record's members as attributes.
constexpr char proxy_settings_warning[] = "proxy_settings is deprecated";
// A string literal cannot be a template argument, so each text is a named array with static
// storage, whose address deprecated_record takes.
constexpr char dht_settings_warning[] = "dht_settings is deprecated";
constexpr char pe_settings_warning[] = "pe_settings is deprecated";

// The text is a template parameter because make_constructor is given a plain function without
// arguments, which leaves no way to pass it at run time.
template <typename Record, char const* Warning>
std::shared_ptr<Record> deprecated_record()
{
    // Comes before the allocation, so if the warning call throws, no record is made.
    warn_deprecated(Warning);
    // The empty parentheses value-initialise the record. make_constructor stores the returned
    // pointer in the Python instance, which then keeps the record alive.
    return std::make_shared<Record>();
}

// The record keeps the proxy type as a byte; Python sees the enumeration.
sp::proxy_type_t proxy_type(aux::proxy_settings const& p) { return static_cast<sp::proxy_type_t>(p.type); }

// The cast keeps the low eight bits, so enumerators from 0 to 255 come back unchanged through
// proxy_type, while 256 would be stored as 0.
void set_proxy_type(aux::proxy_settings& p, sp::proxy_type_t type) { p.type = static_cast<std::uint8_t>(type); }

// Names sharing a number: the later one is what the number shows as.
void register_enums()
{
    // Each bp::enum_ creates a Python type derived from int and installs the conversions in both
    // directions, so functions and attributes using the C++ enumeration can accept and return it.
    bp::enum_<sp::choking_algorithm_t>("choking_algorithm_t")
        .value("fixed_slots_choker", sp::fixed_slots_choker)
        .value("auto_expand_choker", sp::auto_expand_choker)
        .value("rate_based_choker", sp::rate_based_choker)
        .value("bittyrant_choker", sp::bittyrant_choker);

    bp::enum_<sp::seed_choking_algorithm_t>("seed_choking_algorithm_t")
        .value("round_robin", sp::round_robin)
        .value("fastest_upload", sp::fastest_upload)
        .value("anti_leech", sp::anti_leech);

    bp::enum_<sp::mmap_write_mode_t>("mmap_write_mode_t")
        .value("always_pwrite", sp::always_pwrite)
        .value("always_mmap_write", sp::always_mmap_write)
        .value("auto_mmap_write", sp::auto_mmap_write);

    bp::enum_<sp::suggest_mode_t>("suggest_mode_t")
        .value("no_piece_suggestions", sp::no_piece_suggestions)
        .value("suggest_read_cache", sp::suggest_read_cache);

    bp::enum_<sp::io_buffer_mode_t>("io_buffer_mode_t")
        .value("enable_os_cache", sp::enable_os_cache)
        .value("disable_os_cache_for_aligned_files", sp::disable_os_cache_for_aligned_files)
        .value("disable_os_cache", sp::disable_os_cache)
        .value("write_through", sp::write_through);

    bp::enum_<sp::bandwidth_mixed_algo_t>("bandwidth_mixed_algo_t")
        .value("prefer_tcp", sp::prefer_tcp)
        .value("peer_proportional", sp::peer_proportional);

    // The short names come after the pe_ names, so where a pair shares a number, converting that
    // number to Python gives the object with the short name.
    bp::enum_<sp::enc_policy>("enc_policy")
        .value("pe_forced", sp::pe_forced)
        .value("pe_enabled", sp::pe_enabled)
        .value("pe_disabled", sp::pe_disabled)
        .value("forced", sp::forced)
        .value("enabled", sp::enabled)
        .value("disabled", sp::disabled);

    // The order matters as for enc_policy: the names without a prefix are added last and win for a
    // shared number.
    bp::enum_<sp::enc_level>("enc_level")
        .value("pe_rc4", sp::pe_rc4)
        .value("pe_plaintext", sp::pe_plaintext)
        .value("pe_both", sp::pe_both)
        .value("rc4", sp::rc4)
        .value("plaintext", sp::plaintext)
        .value("both", sp::both);
}

} // namespace

void register_session_settings()
{
    register_enums();

    {
        // proxy_settings lives inside proxy_type_t, not in the module.
        bp::scope proxy_type_t = bp::enum_<sp::proxy_type_t>("proxy_type_t")
                                     .value("none", sp::none)
                                     .value("socks4", sp::socks4)
                                     .value("socks5", sp::socks5)
                                     .value("socks5_pw", sp::socks5_pw)
                                     .value("http", sp::http)
                                     .value("http_pw", sp::http_pw)
                                     .value("i2p_proxy", sp::i2p_proxy);
        // The enumeration gets an attribute that refers to itself, so
        // proxy_type_t.proxy_type.socks5 and proxy_type_t.socks5 are the same object.
        proxy_type_t.attr("proxy_type") = proxy_type_t;

        using aux::proxy_settings;
        // The scope object above is still alive, so the class becomes an attribute of the
        // enumeration and Python reaches it as proxy_type_t.proxy_settings. The type attribute
        // goes through the two conversion functions because the member is a byte; exposed
        // directly, it would show as a bare number.
        bp::class_<proxy_settings>("proxy_settings", bp::no_init)
            .def("__init__", bp::make_constructor(&deprecated_record<proxy_settings, proxy_settings_warning>))
            .def_readwrite("hostname", &proxy_settings::hostname)
            .def_readwrite("port", &proxy_settings::port)
            .def_readwrite("password", &proxy_settings::password)
            .def_readwrite("username", &proxy_settings::username)
            .add_property("type", &proxy_type, &set_proxy_type)
            .def_readwrite("proxy_peer_connections", &proxy_settings::proxy_peer_connections)
            .def_readwrite("proxy_hostnames", &proxy_settings::proxy_hostnames);
    }

    using dht::dht_settings;
    // The proxy block has closed and its scope object is gone, so this class goes into the
    // enclosing scope again. Moving it into the block would nest it under proxy_type_t.
    bp::class_<dht_settings>("dht_settings", bp::no_init)
        .def("__init__", bp::make_constructor(&deprecated_record<dht_settings, dht_settings_warning>))
        .def_readwrite("max_peers_reply", &dht_settings::max_peers_reply)
        .def_readwrite("search_branching", &dht_settings::search_branching)
        .def_readwrite("max_fail_count", &dht_settings::max_fail_count)
        .def_readwrite("max_torrents", &dht_settings::max_torrents)
        .def_readwrite("max_dht_items", &dht_settings::max_dht_items)
        .def_readwrite("restrict_routing_ips", &dht_settings::restrict_routing_ips)
        .def_readwrite("restrict_search_ips", &dht_settings::restrict_search_ips)
        .def_readwrite("max_torrent_search_reply", &dht_settings::max_torrent_search_reply)
        .def_readwrite("extended_routing_table", &dht_settings::extended_routing_table)
        .def_readwrite("aggressive_lookups", &dht_settings::aggressive_lookups)
        .def_readwrite("privacy_lookups", &dht_settings::privacy_lookups)
        .def_readwrite("enforce_node_id", &dht_settings::enforce_node_id)
        .def_readwrite("ignore_dark_internet", &dht_settings::ignore_dark_internet)
        .def_readwrite("block_timeout", &dht_settings::block_timeout)
        .def_readwrite("block_ratelimit", &dht_settings::block_ratelimit)
        .def_readwrite("read_only", &dht_settings::read_only)
        .def_readwrite("item_lifetime", &dht_settings::item_lifetime);

    // bp::no_init keeps Boost.Python from adding a default constructor of its own, so calling the
    // class from Python goes through deprecated_record and its warning.
    bp::class_<pe_settings>("pe_settings", bp::no_init)
        .def("__init__", bp::make_constructor(&deprecated_record<pe_settings, pe_settings_warning>))
        .def_readwrite("out_enc_policy", &pe_settings::out_enc_policy)
        .def_readwrite("in_enc_policy", &pe_settings::in_enc_policy)
        .def_readwrite("allowed_enc_level", &pe_settings::allowed_enc_level)
        .def_readwrite("prefer_rc4", &pe_settings::prefer_rc4);
}

} // namespace quillon::python
