// The computed alert attributes: each reads the alert once and returns a new Python object.
#include "alert_attributes.hpp"

#include "entry.hpp"
#include "python_error.hpp"
#include "torrent_lists.hpp"

#include "quillon/session_stats.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/python/extract.hpp>
#include <boost/python/tuple.hpp>

#include <span>
#include <type_traits>
#include <variant>

namespace quillon::python {

namespace bp = boost::python;

namespace {

// Copies the span into a new Python bytes object. An empty span may have a null data pointer; with
// length 0 Python reads nothing from it and returns empty bytes. handle<> takes over the new
// reference and throws when the call returned null.
bp::object bytes_object(std::span<char const> data)
{
    return bp::object(bp::handle<>(PyBytes_FromStringAndSize(data.data(), std::ssize(data))));
}

} // namespace

bp::object peer_endpoint(peer_alert const& a)
{
    return std::visit(
        [](auto const& ep) -> bp::object {
            using held = std::decay_t<decltype(ep)>;
            // The branch is chosen at compile time for each alternative of ep. The hash is copied
            // out as raw bytes, and an alternative that is neither of these two becomes None.
            if constexpr (std::is_same_v<held, aux::tcp_endpoint>)
                return bp::object(ep);
            else if constexpr (std::is_same_v<held, sha256_hash>)
                return bytes_object({ep.data(), ep.size()});
            else
                return bp::object();
        },
        a.ep);
}

bp::object read_piece_buffer(read_piece_alert const& a)
{
    // The size is tested before the cast: a negative one, say -1, would turn into a huge
    // std::size_t and read far past the buffer.
    if (!a.buffer || a.size <= 0) return bytes_object({});
    return bytes_object({a.buffer.get(), static_cast<std::size_t>(a.size)});
}

bp::object dht_packet(dht_pkt_alert const& a) { return bytes_object(a.pkt_buf()); }

template <typename T>
bp::object salt_bytes(T const& a)
{
    return bytes_object(a.salt);
}

// The template body is only in this file, so other files link to these instantiations. Another
// alert type read through salt_bytes needs its own line here.
template bp::object salt_bytes(dht_mutable_item_alert const&);
template bp::object salt_bytes(dht_put_alert const&);

bp::list status_list(state_update_alert const& a)
{
    bp::list result;
    for (auto const& st : a.status) result.append(st);
    return result;
}

bp::list transferred_list(stats_alert const& a)
{
    bp::list result;
    for (int const bytes : a.transferred) result.append(bytes);
    return result;
}

bp::list dropped_alert_list(alerts_dropped_alert const& a)
{
    bp::list result;
    for (std::size_t i = 0; i < a.dropped_alerts.size(); ++i) result.append(bool(a.dropped_alerts[i]));
    return result;
}

bp::dict session_stats_values(session_stats_alert const& a)
{
    auto const counters = a.counters();
    bp::dict result;
    // A metric whose index lies outside the counters is left out of the dict: with 3 counters,
    // indexes 0 to 2 are stored while -1 and 3 are skipped.
    for (auto const& metric : session_stats_metrics())
        if (metric.value_index >= 0 && std::size_t(metric.value_index) < counters.size())
            result[metric.name] = counters[std::size_t(metric.value_index)];
    return result;
}

bp::list dht_active_requests(dht_stats_alert const& a)
{
    bp::list result;
    for (auto const& lookup : a.active_requests)
    {
        // A new dict for each lookup, because append stores a reference: one dict reused across
        // the loop would leave every entry showing the last lookup.
        bp::dict d;
        d["type"] = lookup.type;
        d["outstanding_requests"] = lookup.outstanding_requests;
        d["timeouts"] = lookup.timeouts;
        d["responses"] = lookup.responses;
        d["branch_factor"] = lookup.branch_factor;
        d["nodes_left"] = lookup.nodes_left;
        d["last_sent"] = lookup.last_sent;
        d["first_timeout"] = lookup.first_timeout;
        result.append(d);
    }
    return result;
}

bp::list dht_routing_table(dht_stats_alert const& a)
{
    bp::list result;
    for (auto const& bucket : a.routing_table)
    {
        bp::dict d;
        d["num_nodes"] = bucket.num_nodes;
        d["num_replacements"] = bucket.num_replacements;
        result.append(d);
    }
    return result;
}

template <typename T>
bp::list node_list(T const& a)
{
    bp::list result;
    for (auto const& [id, endpoint] : a.nodes())
    {
        bp::dict d;
        d["nid"] = id;
        d["endpoint"] = endpoint;
        result.append(d);
    }
    return result;
}

template bp::list node_list(dht_live_nodes_alert const&);
template bp::list node_list(dht_sample_infohashes_alert const&);

bp::list picked_blocks(picker_log_alert const& a)
{
    bp::list result;
    for (auto const& block : a.blocks())
        result.append(bp::make_tuple(static_cast<int>(block.piece_index), block.block_index));
    return result;
}

// This and the next three adapt list builders to the T const& signature that alert_class::computed
// takes.
bp::list listed_peers(peer_info_alert const& a) { return peer_info_list(a.peer_info); }

bp::list listed_download_queue(piece_info_alert const& a) { return download_queue_list(a.piece_info); }

bp::list listed_trackers(tracker_list_alert const& a) { return tracker_list(a.trackers); }

bp::list listed_file_progress(file_progress_alert const& a) { return file_progress_list(a.files); }

int blocked_reason(peer_blocked_alert const& a) { return a.reason; }

int anonymous_mode_kind(anonymous_mode_alert const& a) { return a.kind; }

listen_failed_socket_type_t failed_sock_type(listen_failed_alert const& a)
{
    return listen_failed_socket_type_t(a.sock_type);
}

// The parameter is the Python object rather than T const&, because Boost.Python would otherwise
// convert the alert before the body ran, ahead of the warning.
template <typename T>
bp::object deprecated_log_message(bp::object const& self)
{
    warn_deprecated("msg() is deprecated");
    return bp::object(bp::extract<T const&>(self)().log_message());
}

// alert_class::log_message() links only for these three classes; a further one needs an
// instantiation here.
template bp::object deprecated_log_message<log_alert>(bp::object const&);
template bp::object deprecated_log_message<torrent_log_alert>(bp::object const&);
template bp::object deprecated_log_message<peer_log_alert>(bp::object const&);

bp::object deprecated_resume_data(bp::object const& self)
{
    warn_deprecated("resume_data is deprecated");
    auto const& a = bp::extract<save_resume_data_alert const&>(self)();
    // Without resume data the attribute reads as None instead of dereferencing a null pointer.
    if (!a.resume_data) return bp::object();
    return bp::object(bp::handle<>(entry_to_python(*a.resume_data)));
}

} // namespace quillon::python
