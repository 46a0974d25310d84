// The enumerations and constant scopes the alert classes use: categories, operations, socket types,
// close reasons and the small enumerations nested in single alert classes.
#include "alert_registration.hpp"

#include "quillon/alert.hpp"
#include "quillon/close_reason.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/operations.hpp"
#include "quillon/picker_flags.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/socket_type.hpp"
#include "quillon/stats_alerts.hpp"
#include "quillon/torrent_alerts.hpp"

#include <boost/python/class.hpp>
#include <boost/python/def.hpp>
#include <boost/python/enum.hpp>
#include <boost/python/scope.hpp>

#include <cstdint>
#include <utility>

namespace quillon::python {

namespace bp = boost::python;

namespace {

// A class that only carries constants, as plain Python ints (the full 32 bits).
template <typename Tag>
struct constant_scope
{};

// Tag makes every scope a C++ type of its own, because Boost.Python keeps one Python class per C++
// type and two scopes sharing a type would collide. The tags need no definition, as nothing looks
// inside them. The class lands under name in whatever bp::scope is current, so the caller chooses
// the place by the scope it holds.
template <typename Tag>
bp::object make_constant_scope(char const* name)
{
    return bp::class_<constant_scope<Tag>>(name, bp::no_init);
}

void set_constant(bp::object& scope, char const* name, std::uint32_t value)
{
    // PyLong_FromUnsignedLong returns a new reference that the handle takes over, and a null
    // result is thrown as the pending Python error. Going through unsigned keeps the top bit
    // positive: 1 << 31 becomes 2147483648, not a negative number.
    scope.attr(name) = bp::object(bp::handle<>(PyLong_FromUnsignedLong(value)));
}

} // namespace

void register_alert_categories()
{
    {
        // The lookup raises AttributeError unless class alert is already in the current scope, so
        // register_alert_class has to run before this.
        bp::object const alert_class = bp::scope().attr("alert");
        // While in_alert lives, new classes are placed inside alert. The closing brace restores
        // the outer scope, which is why alert_category below ends up beside alert and not in it.
        bp::scope const in_alert(alert_class);
        bp::object category_t = make_constant_scope<struct category_t_tag>("category_t");
        for (auto const& row : alert_category_names())
            set_constant(category_t, row.long_name, static_cast<std::uint32_t>(row.category));
    }
    bp::object alert_category = make_constant_scope<struct alert_category_tag>("alert_category");
    // A row counts here only if it has a short name, since a null pointer cannot serve as an
    // attribute name. The other categories are still reachable through category_t, which takes
    // every row.
    for (auto const& row : alert_category_names())
        if (row.short_name != nullptr)
            set_constant(alert_category, row.short_name, static_cast<std::uint32_t>(row.category));
}

void register_operations()
{
    bp::enum_<operation_t> operations("operation_t");
    // The operations after sock_option have no Python name.
#define QUILLON_OPERATION_VALUE(name)                                                                                  \
    if (operation_t::name <= operation_t::sock_option) operations.value(#name, operation_t::name);
    // Expands to one test per listed operation, so the cut follows the enumerators' numbers and
    // not their place in the list. An operation past the cut still converts: Boost.Python then
    // makes an operation_t object that holds the number without a name.
    QUILLON_OPERATIONS(QUILLON_OPERATION_VALUE)
#undef QUILLON_OPERATION_VALUE
    bp::def("operation_name", &operation_name);
}

void register_socket_types()
{
    using listen = listen_socket_type_t;
    // One table feeds both listen enumerations, so a socket type added here shows up in both.
    std::pair<char const*, listen> const listen_types[] = {
        {"tcp", listen::tcp}, {"tcp_ssl", listen::tcp_ssl}, {"udp", listen::udp},
        {"i2p", listen::i2p}, {"socks5", listen::socks5},   {"utp_ssl", listen::utp_ssl},
    };
    bp::enum_<listen> succeeded("listen_succeeded_alert_socket_type_t");
    bp::enum_<listen_failed_socket_type_t> failed("listen_failed_alert_socket_type_t");
    for (auto const& [name, value] : listen_types)
    {
        succeeded.value(name, value);
        // listen_failed_socket_type_t declares no enumerators, so its values are made by a cast,
        // which keeps the number.
        failed.value(name, listen_failed_socket_type_t(value));
    }

    // udp after utp, so that 3 reads back as udp; rtc (5) has no Python name.
    bp::enum_<socket_type_t>("socket_type_t")
        .value("tcp", socket_type_t::tcp)
        .value("socks5", socket_type_t::socks5)
        .value("http", socket_type_t::http)
        .value("utp", socket_type_t::utp)
        .value("udp", socket_type_t::udp)
        .value("i2p", socket_type_t::i2p)
        .value("tcp_ssl", socket_type_t::tcp_ssl)
        .value("socks5_ssl", socket_type_t::socks5_ssl)
        .value("http_ssl", socket_type_t::http_ssl)
        .value("utp_ssl", socket_type_t::utp_ssl);
}

void register_peer_blocked_reasons()
{
    using reason = peer_blocked_alert::reason_t;
    bp::enum_<reason> reasons("reason_t");
    // The reasons after invalid_local_interface have no Python name.
#define QUILLON_REASON_VALUE(name)                                                                                     \
    if (peer_blocked_alert::name <= peer_blocked_alert::invalid_local_interface)                                       \
        reasons.value(#name, peer_blocked_alert::name);
    // The cut compares numbers, so a reason added at or below invalid_local_interface gets its
    // Python name without a change here.
    QUILLON_PEER_BLOCKED_REASONS(QUILLON_REASON_VALUE)
#undef QUILLON_REASON_VALUE
}

void register_performance_warnings()
{
    bp::enum_<performance_alert::performance_warning_t> warnings("performance_warning_t");
    // The asynchronous I/O limit has no Python name.
#define QUILLON_WARNING_VALUE(name, text)                                                                              \
    if (performance_alert::name != performance_alert::outstanding_aio_limit_reached)                                   \
        warnings.value(#name, performance_alert::name);
    // Just one value is left out, so warnings numbered after it keep their names. The macro's text
    // argument goes unused.
    QUILLON_PERFORMANCE_WARNINGS(QUILLON_WARNING_VALUE)
#undef QUILLON_WARNING_VALUE
}

void register_stats_channels()
{
    using s = stats_alert;
    // Without a call to export_values the names stay inside the enumeration, as in
    // stats_channel.upload_payload, and do not spill into the surrounding scope.
    bp::enum_<s::stats_channel>("stats_channel")
        .value("upload_payload", s::upload_payload)
        .value("upload_protocol", s::upload_protocol)
        .value("upload_ip_protocol", s::upload_ip_protocol)
        .value("upload_dht_protocol", s::upload_dht_protocol)
        .value("upload_tracker_protocol", s::upload_tracker_protocol)
        .value("download_payload", s::download_payload)
        .value("download_protocol", s::download_protocol)
        .value("download_ip_protocol", s::download_ip_protocol)
        .value("download_dht_protocol", s::download_dht_protocol)
        .value("download_tracker_protocol", s::download_tracker_protocol);
}

void register_anonymous_mode_kinds()
{
    bp::enum_<anonymous_mode_alert::kind_t>("kind").value("tracker_no_anonymous",
                                                          anonymous_mode_alert::tracker_no_anonymous);
}

void register_picker_flags()
{
    bp::object scope = make_constant_scope<struct picker_flags_tag>("picker_flags_t");
// The list gives bit positions, which must be 0 to 31 for the shift to be defined: bit 3 becomes
// 8. The macro writes into the local variable scope, so the two must be renamed together.
#define QUILLON_PICKER_FLAG_CONSTANT(name, bit) set_constant(scope, #name, std::uint32_t{1} << (bit));
    QUILLON_PICKER_FLAGS(QUILLON_PICKER_FLAG_CONSTANT)
#undef QUILLON_PICKER_FLAG_CONSTANT
}

void register_dht_modules()
{
    using d = dht_log_alert;
    bp::enum_<d::dht_module_t>("dht_module_t")
        .value("tracker", d::tracker)
        .value("node", d::node)
        .value("routing_table", d::routing_table)
        .value("rpc_manager", d::rpc_manager)
        .value("traversal", d::traversal);
}

void register_close_reasons()
{
    bp::enum_<close_reason_t> reasons("close_reason_t");
// The list's number is ignored: the value comes from the enumerator itself, so the Python value
// follows the C++ one.
#define QUILLON_CLOSE_REASON_VALUE(name, number) reasons.value(#name, close_reason_t::name);
    QUILLON_CLOSE_REASONS(QUILLON_CLOSE_REASON_VALUE)
#undef QUILLON_CLOSE_REASON_VALUE
}

} // namespace quillon::python
