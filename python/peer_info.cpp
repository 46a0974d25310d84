// Python peer_info class: a read-only snapshot of one connected peer with its flag constants.
#include "record_properties.hpp"
#include "registration.hpp"

#include "quillon/peer_info.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/python/class.hpp>
#include <boost/python/object.hpp>
#include <boost/python/return_internal_reference.hpp>

#include <chrono>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// The flag types convert only to their own underlying type, so the value goes there first and is
// then cast to unsigned. Python gets a plain integer that it can mask with the class constants set
// at the end of register_peer_info.
template <typename Flags>
unsigned flag_value(Flags f)
{
    return static_cast<unsigned>(static_cast<typename Flags::underlying_type>(f));
}

// Member is a template argument, so each field gets its own plain function, which add_property can
// take as a getter without any stored state.
template <auto Member>
unsigned flag_field(peer_info const& p)
{
    return flag_value(p.*Member);
}

// Durations read as whole seconds, truncated toward zero.
template <auto Member>
long long whole_seconds(peer_info const& p)
{
    // A value of 2999 ms reads as 2, and anything shorter than one second reads as 0.
    return std::chrono::duration_cast<std::chrono::seconds>(p.*Member).count();
}

// Returned as bytes, not str: nothing is decoded, so a name that is not valid UTF-8 can still be
// read.
bp::object client(peer_info const& p)
{
    // The explicit size keeps embedded zero bytes. The handle takes over the new reference, and
    // throws the pending Python error if the allocation returned null.
    return bp::object(
        bp::handle<>(PyBytes_FromStringAndSize(p.client.data(), static_cast<Py_ssize_t>(p.client.size()))));
}

} // namespace

void register_peer_info()
{
    using pi = peer_info;
    // With no init argument, Boost.Python also exposes a default constructor, so Python code can
    // create a peer_info itself.
    bp::class_<pi> cls("peer_info");
    // Properties given only a getter refuse assignment from Python.
    cls.add_property("flags", &flag_field<&pi::flags>)
        .add_property("source", &flag_field<&pi::source>)
        .add_property("read_state", &flag_field<&pi::read_state>)
        .add_property("write_state", &flag_field<&pi::write_state>);
    def_value(cls, "ip", &pi::ip);
    def_value(cls, "up_speed", &pi::up_speed);
    def_value(cls, "down_speed", &pi::down_speed);
    def_value(cls, "payload_up_speed", &pi::payload_up_speed);
    def_value(cls, "payload_down_speed", &pi::payload_down_speed);
    def_value(cls, "total_download", &pi::total_download);
    def_value(cls, "total_upload", &pi::total_upload);
    // The one field handed out by reference: a held pid keeps the whole peer_info alive.
    def_reference(cls, "pid", &pi::pid);
    // Each read converts the whole field again, so a loop should read it once and keep the result.
    def_value(cls, "pieces", &pi::pieces);
    def_value(cls, "upload_limit", &pi::upload_limit);
    def_value(cls, "download_limit", &pi::download_limit);
    def_value(cls, "load_balancing", &pi::load_balancing);
    def_value(cls, "remote_dl_rate", &pi::remote_dl_rate);
    cls.add_property("last_request", &whole_seconds<&pi::last_request>)
        .add_property("last_active", &whole_seconds<&pi::last_active>)
        .add_property("download_queue_time", &whole_seconds<&pi::download_queue_time>);
    def_value(cls, "queue_bytes", &pi::queue_bytes);
    def_value(cls, "request_timeout", &pi::request_timeout);
    def_value(cls, "send_buffer_size", &pi::send_buffer_size);
    def_value(cls, "used_send_buffer", &pi::used_send_buffer);
    def_value(cls, "receive_buffer_size", &pi::receive_buffer_size);
    def_value(cls, "used_receive_buffer", &pi::used_receive_buffer);
    def_value(cls, "num_hashfails", &pi::num_hashfails);
    def_value(cls, "download_queue_length", &pi::download_queue_length);
    def_value(cls, "upload_queue_length", &pi::upload_queue_length);
    def_value(cls, "failcount", &pi::failcount);
    def_value(cls, "downloading_piece_index", &pi::downloading_piece_index);
    def_value(cls, "downloading_block_index", &pi::downloading_block_index);
    def_value(cls, "downloading_progress", &pi::downloading_progress);
    def_value(cls, "downloading_total", &pi::downloading_total);
    cls.add_property("client", &client).add_property("connection_type", &flag_field<&pi::connection_type>);
    def_value(cls, "pending_disk_bytes", &pi::pending_disk_bytes);
    def_value(cls, "send_quota", &pi::send_quota);
    def_value(cls, "receive_quota", &pi::receive_quota);
    def_value(cls, "rtt", &pi::rtt);
    def_value(cls, "num_pieces", &pi::num_pieces);
    def_value(cls, "download_rate_peak", &pi::download_rate_peak);
    def_value(cls, "upload_rate_peak", &pi::upload_rate_peak);
    def_value(cls, "progress", &pi::progress);
    def_value(cls, "progress_ppm", &pi::progress_ppm);
    def_value(cls, "estimated_reciprocation_rate", &pi::estimated_reciprocation_rate);
    // Bound with def, so Python must call these three, unlike the attributes above.
    cls.def("i2p_destination", &pi::i2p_destination)
        .def("local_endpoint", &pi::local_endpoint)
        .def("remote_endpoint", &pi::remote_endpoint);

    // Bits 0x20000 (uTP) and 0x40000 (SSL) have no constant here.
#define QUILLON_PEER_FLAG_CONSTANT(name, value)                                                                        \
    if (value != 0x20000 && value != 0x40000) cls.attr(#name) = value;
    // Each flag expands to its own if statement, run at registration. Only the names are left out:
    // the flags attribute is not masked, so a peer with bits 0x20001 still reads as 131073. All
    // the lists here set attributes on the same class, so a name repeated in a later list would
    // replace the earlier value.
    QUILLON_PEER_FLAGS(QUILLON_PEER_FLAG_CONSTANT)
#undef QUILLON_PEER_FLAG_CONSTANT
#define QUILLON_PEER_CONSTANT(name, value) cls.attr(#name) = value;
    QUILLON_CONNECTION_TYPES(QUILLON_PEER_CONSTANT)
    QUILLON_PEER_SOURCE_FLAGS(QUILLON_PEER_CONSTANT)
    QUILLON_BANDWIDTH_STATE_FLAGS(QUILLON_PEER_CONSTANT)
#undef QUILLON_PEER_CONSTANT
}

} // namespace quillon::python
