// register_alerts: the alert classes in their registration order, each with its base and the names
// it adds, and the enumerations at the places they belong.
#include "alert_attributes.hpp"
#include "alert_object.hpp"
#include "alert_registration.hpp"
#include "ownership.hpp"
#include "registration.hpp"

#include "quillon/alert_types.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/torrent_info.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/python/class.hpp>
#include <boost/python/operators.hpp>
#include <boost/python/return_value_policy.hpp>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// Tells the alert types that have an alert_type member from those without one. The constructor of
// alert_class uses it to decide whether there is a type number to pass on.
template <typename T>
concept concrete_alert = requires
{
    T::alert_type;
};

// Calls the member function Method on the alert as its own class T, so that Python finds the
// function on T's class even where the engine declares it on a base.
template <typename T, auto Method>
auto call(T const& a)
{
    // The plain auto return type drops references, so a member function that returns a reference
    // yields a copy here.
    return (a.*Method)();
}

// One alert class. Every name is read-only: a value attribute hands out a new Python object, copied
// from the field, so nothing a read returned refers into the alert.
template <typename T, typename Base>
class alert_class : public bp::class_<T, bp::bases<Base>, boost::noncopyable>
{
public:
    // bases<Base> makes Boost.Python look up the Python class of Base at once, so Base has to be
    // registered first or the constructor throws. no_init keeps Python code from creating alerts,
    // and noncopyable leaves out the by-value converter, which would need a copy constructor.
    explicit alert_class(char const* name) : alert_class::class_(name, bp::no_init)
    {
        // *this is the Python class object, handed over together with its type number. For a type
        // without alert_type the call is dropped at compile time, as it could not compile.
        if constexpr (concrete_alert<T>) set_alert_class(T::alert_type, *this);
    }

    // The field, declared by T or one of its bases.
    template <typename F, typename C>
    alert_class& value(char const* name, F C::*field)
    {
        // A pointer to a member of a base converts to a pointer to a member of T, and the getter
        // built from it takes a T. That lets block_alert::block_index serve block_timeout_alert,
        // for example, although block_alert is not among the classes registered here.
        F T::*const member = field;
        // return_by_value replaces the default for fields of class type, which would hand out a
        // reference into the alert.
        this->add_property(name, bp::make_getter(member, bp::return_value_policy<bp::return_by_value>()));
        return *this;
    }

    // The result of a member function as an attribute.
    template <auto Method>
    alert_class& value(char const* name)
    {
        this->add_property(name, &call<T, Method>);
        return *this;
    }

    // The counterpart of value<Method>: Python has to call a name added here, as in tracker_url(),
    // while value<Method> gives an attribute read without parentheses, as torrent_name is.
    // Swapping one for the other breaks scripts that use the name.
    template <auto Method>
    alert_class& method(char const* name)
    {
        this->def(name, &call<T, Method>);
        return *this;
    }

    // For attributes that need code of their own. The getter's parameter must be exactly T const&,
    // because a pointer to a function taking a base does not convert; a template such as node_list
    // is therefore passed as node_list<T>.
    template <typename R>
    alert_class& computed(char const* name, R (*getter)(T const&))
    {
        this->add_property(name, getter);
        return *this;
    }

    // Both names of a log line; msg() warns first.
    alert_class& log_message()
    {
        // def is used directly because this function takes the Python object itself, which neither
        // method nor computed accepts.
        this->def("msg", &deprecated_log_message<T>);
        return method<&T::log_message>("log_message");
    }
};

// The parameters an alert carries, with the session's metadata read-only.
template <typename T>
add_torrent_params session_params(T const& a)
{
    return with_session_metadata(a.params);
}

// Boost.Python turns a null std::shared_ptr into None, so an empty result reads as None rather
// than raising.
std::shared_ptr<torrent_info> conflicting_metadata(torrent_conflict_alert const& a)
{
    return session_metadata(a.metadata);
}

// block_index and piece_index of the alerts about one block.
template <typename T>
void block_alert_class(char const* name)
{
    // T has to derive from block_alert for these pointers to convert, yet its Python base is
    // peer_alert, so the two names are set on each block class instead of being inherited.
    alert_class<T, peer_alert>(name)
        .value("block_index", &block_alert::block_index)
        .value("piece_index", &block_alert::piece_index);
}

// For alerts that add no names: Python code still gets a class of its own to test with isinstance,
// and reads the attributes inherited from Base.
template <typename T, typename Base>
void plain_alert_class(char const* name)
{
    // The braces are needed: with parentheses the statement would be read as the declaration of a
    // variable called name. The temporary may go at once, because its constructor has already
    // registered the class with Boost.Python.
    alert_class<T, Base>{name};
}

void register_peer_request()
{
    using bp::self;
    // By value, a to-Python converter for the type of piece is enough. The default getter for a
    // field of class type returns an internal reference, which needs a wrapped class.
    auto const by_value = bp::return_value_policy<bp::return_by_value>();

    // No init is given, so Boost.Python exposes the default constructor and Python code can write
    // peer_request(), unlike the alert classes. Two requests compare through the C++ operator==,
    // not by identity.
    bp::class_<peer_request>("peer_request")
        .add_property("piece", bp::make_getter(&peer_request::piece, by_value))
        .def_readonly("start", &peer_request::start)
        .def_readonly("length", &peer_request::length)
        .def(self == self);
}

// The bases, and the classes up to invalid_request_alert.
void register_torrent_and_tracker_alerts()
{
    // Has to come before the rest of this function, where each class derives from it directly or
    // through tracker_alert or peer_alert.
    alert_class<torrent_alert, alert>("torrent_alert")
        .value("handle", &torrent_alert::handle)
        .value<&torrent_alert::torrent_name>("torrent_name");
    alert_class<tracker_alert, torrent_alert>("tracker_alert")
        .value("url", &tracker_alert::url)
        .value("local_endpoint", &tracker_alert::local_endpoint)
        .method<&tracker_alert::tracker_url>("tracker_url")
        .value("version", &tracker_alert::version);

    plain_alert_class<torrent_added_alert, torrent_alert>("torrent_added_alert");
    alert_class<torrent_removed_alert, torrent_alert>("torrent_removed_alert")
        .value("info_hash", &torrent_removed_alert::info_hash)
        .value("info_hashes", &torrent_removed_alert::info_hashes);
    // Each read of buffer copies the whole piece into new bytes, so a script that needs the data
    // more than once should keep the result.
    alert_class<read_piece_alert, torrent_alert>("read_piece_alert")
        .value("error", &read_piece_alert::error)
        .value("ec", &read_piece_alert::ec)
        .computed("buffer", &read_piece_buffer)
        .value("piece", &read_piece_alert::piece)
        .value("size", &read_piece_alert::size);

    // ep goes through peer_endpoint because it is a variant whose alternatives become different
    // Python types; ip and endpoint are read as ordinary fields. Later functions use this class as
    // Base too.
    alert_class<peer_alert, torrent_alert>("peer_alert")
        .value("ip", &peer_alert::ip)
        .value("endpoint", &peer_alert::endpoint)
        .computed("ep", &peer_endpoint)
        .value("pid", &peer_alert::pid);

    using tea = tracker_error_alert;
    alert_class<tea, tracker_alert>("tracker_error_alert")
        .value("msg", &tea::msg)
        .value("status_code", &tea::status_code)
        .method<&tea::error_message>("error_message")
        .method<&tea::failure_reason>("failure_reason")
        .value("times_in_row", &tea::times_in_row)
        .value("error", &tea::error);
    plain_alert_class<tracker_warning_alert, tracker_alert>("tracker_warning_alert");
    alert_class<tracker_reply_alert, tracker_alert>("tracker_reply_alert")
        .value("num_peers", &tracker_reply_alert::num_peers);
    alert_class<tracker_announce_alert, tracker_alert>("tracker_announce_alert")
        .value("event", &tracker_announce_alert::event);
    alert_class<hash_failed_alert, torrent_alert>("hash_failed_alert")
        .value("piece_index", &hash_failed_alert::piece_index);
    plain_alert_class<peer_ban_alert, peer_alert>("peer_ban_alert");
    alert_class<peer_error_alert, peer_alert>("peer_error_alert")
        .value("error", &peer_error_alert::error)
        .value("op", &peer_error_alert::op);
    // The converter for request is looked up when the attribute is read, not when it is added, so
    // register_alerts can register peer_request after this class.
    alert_class<invalid_request_alert, peer_alert>("invalid_request_alert")
        .value("request", &invalid_request_alert::request);
}

// Neither here nor in the registration functions below is a class the Base of another, so moving
// one within them changes only the registration order. All of them rely on the bases made by
// register_torrent_and_tracker_alerts.
void register_storage_and_listen_alerts()
{
    alert_class<torrent_error_alert, torrent_alert>("torrent_error_alert").value("error", &torrent_error_alert::error);
    plain_alert_class<torrent_finished_alert, torrent_alert>("torrent_finished_alert");
    alert_class<piece_finished_alert, torrent_alert>("piece_finished_alert")
        .value("piece_index", &piece_finished_alert::piece_index);
    block_alert_class<block_finished_alert>("block_finished_alert");
    // Written out because block_alert_class returns void and leaves no class to add peer_speedmsg
    // to.
    alert_class<block_downloading_alert, peer_alert>("block_downloading_alert")
        .value("peer_speedmsg", &block_downloading_alert::peer_speedmsg)
        .value("block_index", &block_alert::block_index)
        .value("piece_index", &block_alert::piece_index);
    alert_class<storage_moved_alert, torrent_alert>("storage_moved_alert")
        .value("path", &storage_moved_alert::path)
        .method<&storage_moved_alert::storage_path>("storage_path")
        .method<&storage_moved_alert::old_path>("old_path");
    using smf = storage_moved_failed_alert;
    alert_class<smf, torrent_alert>("storage_moved_failed_alert")
        .value("error", &smf::error)
        .method<&smf::file_path>("file_path")
        .value("op", &smf::op)
        .value("operation", &smf::operation);
    alert_class<torrent_deleted_alert, torrent_alert>("torrent_deleted_alert")
        .value("info_hash", &torrent_deleted_alert::info_hash)
        .value("info_hashes", &torrent_deleted_alert::info_hashes);
    plain_alert_class<torrent_paused_alert, torrent_alert>("torrent_paused_alert");
    plain_alert_class<torrent_checked_alert, torrent_alert>("torrent_checked_alert");
    alert_class<url_seed_alert, torrent_alert>("url_seed_alert")
        .value("url", &url_seed_alert::url)
        .value("msg", &url_seed_alert::msg)
        .value("error", &url_seed_alert::error)
        .method<&url_seed_alert::server_url>("server_url")
        .method<&url_seed_alert::error_message>("error_message");
    alert_class<file_error_alert, torrent_alert>("file_error_alert")
        .value("error", &file_error_alert::error)
        .method<&file_error_alert::filename>("filename")
        .value("file", &file_error_alert::file)
        .value("msg", &file_error_alert::msg);
    alert_class<metadata_failed_alert, torrent_alert>("metadata_failed_alert")
        .value("error", &metadata_failed_alert::error);
    plain_alert_class<metadata_received_alert, torrent_alert>("metadata_received_alert");

    using lfa = listen_failed_alert;
    // sock_type and socket_type differ: the first goes through failed_sock_type, which converts
    // the engine's field to listen_failed_socket_type_t, while the second is the field of that
    // name as it is. listen_succeeded_alert below reads its sock_type without a conversion.
    alert_class<lfa, alert>("listen_failed_alert")
        .value("endpoint", &lfa::endpoint)
        .value("address", &lfa::address)
        .value("port", &lfa::port)
        .method<&lfa::listen_interface>("listen_interface")
        .value("error", &lfa::error)
        .value("op", &lfa::op)
        .value("operation", &lfa::operation)
        .computed("sock_type", &failed_sock_type)
        .value("socket_type", &lfa::socket_type);
    using lsa = listen_succeeded_alert;
    alert_class<lsa, alert>("listen_succeeded_alert")
        .value("endpoint", &lsa::endpoint)
        .value("address", &lsa::address)
        .value("port", &lsa::port)
        .value("sock_type", &lsa::sock_type)
        .value("socket_type", &lsa::socket_type);
    register_socket_types();
}

void register_portmap_and_resume_alerts()
{
    using pea = portmap_error_alert;
    // type and map_type are two names for the one field map_type, so they give the same value; a
    // change to one has to be made to the other. portmap_alert and portmap_log_alert keep the same
    // pair.
    alert_class<pea, alert>("portmap_error_alert")
        .value("mapping", &pea::mapping)
        .value("error", &pea::error)
        .value("map_transport", &pea::map_transport)
        .value("map_type", &pea::map_type)
        .value("type", &pea::map_type)
        .value("msg", &pea::msg);
    alert_class<portmap_alert, alert>("portmap_alert")
        .value("mapping", &portmap_alert::mapping)
        .value("external_port", &portmap_alert::external_port)
        .value("map_protocol", &portmap_alert::map_protocol)
        .value("map_transport", &portmap_alert::map_transport)
        .value("type", &portmap_alert::map_type)
        .value("map_type", &portmap_alert::map_type);
    alert_class<portmap_log_alert, alert>("portmap_log_alert")
        .value("map_transport", &portmap_log_alert::map_transport)
        .value("type", &portmap_log_alert::map_type)
        .value("msg", &portmap_log_alert::msg)
        .value("map_type", &portmap_log_alert::map_type);
    using fra = fastresume_rejected_alert;
    alert_class<fra, torrent_alert>("fastresume_rejected_alert")
        .value("error", &fra::error)
        .method<&fra::file_path>("file_path")
        .value("op", &fra::op)
        .value("operation", &fra::operation)
        .value("msg", &fra::msg);
    // ip reads the same field the class would inherit from peer_alert, but puts the name on
    // peer_blocked_alert itself. reason is handed out as a plain int by blocked_reason.
    alert_class<peer_blocked_alert, peer_alert>("peer_blocked_alert")
        .value("ip", &peer_alert::ip)
        .computed("reason", &blocked_reason);
    register_peer_blocked_reasons();
    alert_class<scrape_reply_alert, tracker_alert>("scrape_reply_alert")
        .value("incomplete", &scrape_reply_alert::incomplete)
        .value("complete", &scrape_reply_alert::complete);
    alert_class<scrape_failed_alert, tracker_alert>("scrape_failed_alert")
        .value("msg", &scrape_failed_alert::msg)
        .method<&scrape_failed_alert::error_message>("error_message")
        .value("error", &scrape_failed_alert::error);
    alert_class<udp_error_alert, alert>("udp_error_alert")
        .value("endpoint", &udp_error_alert::endpoint)
        .value("error", &udp_error_alert::error);
    alert_class<external_ip_alert, alert>("external_ip_alert")
        .value("external_address", &external_ip_alert::external_address);
    alert_class<ip_ban_alert, alert>("ip_ban_alert").value("banned_address", &ip_ban_alert::banned_address);
    alert_class<save_resume_data_alert, torrent_alert> save_resume_data("save_resume_data_alert");
    // Each read of params makes a new object, so a field assigned on it in Python is gone on the
    // next read and does not reach the alert.
    save_resume_data.computed("params", &session_params<save_resume_data_alert>);
    // add_property is called directly because deprecated_resume_data takes the Python object
    // instead of a save_resume_data_alert const&, so computed would not accept it.
    save_resume_data.add_property("resume_data", &deprecated_resume_data);
    alert_class<file_completed_alert, torrent_alert>("file_completed_alert")
        .value("index", &file_completed_alert::index);
    alert_class<file_renamed_alert, torrent_alert>("file_renamed_alert")
        .value("index", &file_renamed_alert::index)
        .value("name", &file_renamed_alert::name)
        .method<&file_renamed_alert::new_name>("new_name")
        .method<&file_renamed_alert::old_name>("old_name");
    alert_class<file_rename_failed_alert, torrent_alert>("file_rename_failed_alert")
        .value("index", &file_rename_failed_alert::index)
        .value("error", &file_rename_failed_alert::error);
    plain_alert_class<torrent_resumed_alert, torrent_alert>("torrent_resumed_alert");
    alert_class<state_changed_alert, torrent_alert>("state_changed_alert")
        .value("state", &state_changed_alert::state)
        .value("prev_state", &state_changed_alert::prev_state);
    // Each read builds a new list with a copy of every status, so a script with many torrents
    // should read it once and keep the list.
    alert_class<state_update_alert, alert>("state_update_alert").computed("status", &status_list);
    alert_class<i2p_alert, alert>("i2p_alert").value("error", &i2p_alert::error);
}

void register_peer_and_stats_alerts()
{
    alert_class<dht_reply_alert, tracker_alert>("dht_reply_alert").value("num_peers", &dht_reply_alert::num_peers);
    alert_class<dht_announce_alert, alert>("dht_announce_alert")
        .value("ip", &dht_announce_alert::ip)
        .value("port", &dht_announce_alert::port)
        .value("info_hash", &dht_announce_alert::info_hash);
    alert_class<dht_get_peers_alert, alert>("dht_get_peers_alert").value("info_hash", &dht_get_peers_alert::info_hash);
    plain_alert_class<peer_unsnubbed_alert, peer_alert>("peer_unsnubbed_alert");
    plain_alert_class<peer_snubbed_alert, peer_alert>("peer_snubbed_alert");
    plain_alert_class<peer_connect_alert, peer_alert>("peer_connect_alert");
    using pda = peer_disconnected_alert;
    alert_class<pda, peer_alert>("peer_disconnected_alert")
        .value("socket_type", &pda::socket_type)
        .value("op", &pda::op)
        .value("error", &pda::error)
        .value("reason", &pda::reason)
        .value("msg", &pda::msg);
    block_alert_class<request_dropped_alert>("request_dropped_alert");
    block_alert_class<block_timeout_alert>("block_timeout_alert");
    block_alert_class<unwanted_block_alert>("unwanted_block_alert");
    using tdf = torrent_delete_failed_alert;
    alert_class<tdf, torrent_alert>("torrent_delete_failed_alert")
        .value("msg", &tdf::msg)
        .value("error", &tdf::error)
        .value("info_hash", &tdf::info_hash)
        .value("info_hashes", &tdf::info_hashes);
    alert_class<save_resume_data_failed_alert, torrent_alert>("save_resume_data_failed_alert")
        .value("msg", &save_resume_data_failed_alert::msg)
        .value("error", &save_resume_data_failed_alert::error);
    alert_class<performance_alert, torrent_alert>("performance_alert")
        .value("warning_code", &performance_alert::warning_code);
    register_performance_warnings();
    alert_class<stats_alert, torrent_alert>("stats_alert")
        .computed("transferred", &transferred_list)
        .value("interval", &stats_alert::interval);
    register_stats_channels();
    plain_alert_class<cache_flushed_alert, torrent_alert>("cache_flushed_alert");
    // kind goes through anonymous_mode_kind, so Python gets a plain int, as it does for the reason
    // of peer_blocked_alert.
    alert_class<anonymous_mode_alert, torrent_alert>("anonymous_mode_alert")
        .computed("kind", &anonymous_mode_kind)
        .value("str", &anonymous_mode_alert::str);
    register_anonymous_mode_kinds();
    alert_class<incoming_connection_alert, alert>("incoming_connection_alert")
        .value("socket_type", &incoming_connection_alert::socket_type)
        .value("ip", &incoming_connection_alert::ip)
        .value("endpoint", &incoming_connection_alert::endpoint);
    alert_class<torrent_need_cert_alert, torrent_alert>("torrent_need_cert_alert")
        .value("error", &torrent_need_cert_alert::error);
    // Uses the same session_params as save_resume_data_alert, so a change there affects the params
    // of both alerts.
    alert_class<add_torrent_alert, torrent_alert>("add_torrent_alert")
        .value("error", &add_torrent_alert::error)
        .computed("params", &session_params<add_torrent_alert>);
    using dog = dht_outgoing_get_peers_alert;
    alert_class<dog, alert>("dht_outgoing_get_peers_alert")
        .value("info_hash", &dog::info_hash)
        .value("obfuscated_info_hash", &dog::obfuscated_info_hash)
        .value("ip", &dog::ip)
        .value("endpoint", &dog::endpoint);
}

void register_log_and_dht_alerts()
{
    // log_message() gives this class and the next two both msg() and log_message(). dht_log_alert
    // below has no msg(), so it adds its one name through method.
    alert_class<log_alert, alert>("log_alert").log_message();
    alert_class<torrent_log_alert, torrent_alert>("torrent_log_alert").log_message();
    alert_class<peer_log_alert, peer_alert>("peer_log_alert").log_message();
    // blocks is added with def, so Python has to call it. def returns the class_ base rather than
    // alert_class, so value, method and computed cannot follow it in the chain.
    alert_class<picker_log_alert, peer_alert>("picker_log_alert")
        .value("picker_flags", &picker_log_alert::picker_flags)
        .def("blocks", &picked_blocks);
    register_picker_flags();
    alert_class<lsd_error_alert, alert>("lsd_error_alert").value("error", &lsd_error_alert::error);
    alert_class<dht_stats_alert, alert>("dht_stats_alert")
        .computed("active_requests", &dht_active_requests)
        .computed("routing_table", &dht_routing_table);
    alert_class<dht_log_alert, alert>("dht_log_alert")
        .value("module", &dht_log_alert::module)
        .method<&dht_log_alert::log_message>("log_message");
    register_dht_modules();
    alert_class<dht_pkt_alert, alert>("dht_pkt_alert").computed("pkt_buf", &dht_packet);
    alert_class<dht_immutable_item_alert, alert>("dht_immutable_item_alert")
        .value("target", &dht_immutable_item_alert::target)
        .value("item", &dht_immutable_item_alert::item);
    using dmi = dht_mutable_item_alert;
    // salt is handed out as bytes rather than text, so a salt that is not valid UTF-8 gets through
    // unchanged.
    alert_class<dmi, alert>("dht_mutable_item_alert")
        .value("key", &dmi::key)
        .value("signature", &dmi::signature)
        .value("seq", &dmi::seq)
        .computed("salt", &salt_bytes<dmi>)
        .value("item", &dmi::item)
        .value("authoritative", &dmi::authoritative);
    alert_class<dht_put_alert, alert>("dht_put_alert")
        .value("target", &dht_put_alert::target)
        .value("public_key", &dht_put_alert::public_key)
        .value("signature", &dht_put_alert::signature)
        .computed("salt", &salt_bytes<dht_put_alert>)
        .value("seq", &dht_put_alert::seq)
        .value("num_success", &dht_put_alert::num_success);
    // The dict is built anew on each read, so a script looking up several metrics should read
    // values once.
    alert_class<session_stats_alert, alert>("session_stats_alert").computed("values", &session_stats_values);
    plain_alert_class<session_stats_header_alert, alert>("session_stats_header_alert");
    using dgp = dht_get_peers_reply_alert;
    // num_peers and peers have to be called here, while the num_peers of tracker_reply_alert and
    // dht_reply_alert is an attribute.
    alert_class<dgp, alert>("dht_get_peers_reply_alert")
        .value("info_hash", &dgp::info_hash)
        .method<&dgp::num_peers>("num_peers")
        .method<&dgp::peers>("peers");
}

void register_progress_and_list_alerts()
{
    block_alert_class<block_uploaded_alert>("block_uploaded_alert");
    alert_class<alerts_dropped_alert, alert>("alerts_dropped_alert").computed("dropped_alerts", &dropped_alert_list);
    alert_class<socks5_alert, alert>("socks5_alert")
        .value("error", &socks5_alert::error)
        .value("op", &socks5_alert::op)
        .value("ip", &socks5_alert::ip);
    plain_alert_class<file_prio_alert, torrent_alert>("file_prio_alert");
    alert_class<dht_live_nodes_alert, alert>("dht_live_nodes_alert")
        .value("node_id", &dht_live_nodes_alert::node_id)
        .value<&dht_live_nodes_alert::num_nodes>("num_nodes")
        .computed("nodes", &node_list<dht_live_nodes_alert>);
    using dsi = dht_sample_infohashes_alert;
    // num_samples, samples and num_nodes are member functions in the engine but attributes in
    // Python; interval and num_infohashes are fields.
    alert_class<dsi, alert>("dht_sample_infohashes_alert")
        .value("endpoint", &dsi::endpoint)
        .value("interval", &dsi::interval)
        .value("num_infohashes", &dsi::num_infohashes)
        .value<&dsi::num_samples>("num_samples")
        .value<&dsi::samples>("samples")
        .value<&dsi::num_nodes>("num_nodes")
        .computed("nodes", &node_list<dsi>);
    plain_alert_class<dht_bootstrap_alert, alert>("dht_bootstrap_alert");
    plain_alert_class<oversized_file_alert, torrent_alert>("oversized_file_alert");
    // metadata goes through conflicting_metadata rather than value, so a script gets what
    // session_metadata makes of the pointer and not the field itself.
    alert_class<torrent_conflict_alert, torrent_alert>("torrent_conflict_alert")
        .value("conflicting_torrent", &torrent_conflict_alert::conflicting_torrent)
        .computed("metadata", &conflicting_metadata);
    alert_class<peer_info_alert, torrent_alert>("peer_info_alert").computed("peer_info", &listed_peers);
    alert_class<file_progress_alert, torrent_alert>("file_progress_alert").computed("files", &listed_file_progress);
    alert_class<piece_info_alert, torrent_alert>("piece_info_alert").computed("piece_info", &listed_download_queue);
    // Unlike its neighbours this reads the field directly, so it relies on a registered to-Python
    // converter for the field's type; without one the read raises TypeError.
    alert_class<piece_availability_alert, torrent_alert>("piece_availability_alert")
        .value("piece_availability", &piece_availability_alert::piece_availability);
    alert_class<tracker_list_alert, torrent_alert>("tracker_list_alert").computed("trackers", &listed_trackers);
}

} // namespace

// The order matters because a Base must exist before a class that names it. The Python class for
// alert has to be in place before register_torrent_and_tracker_alerts, which adds torrent_alert,
// tracker_alert and peer_alert; the alert functions after it build on those.
void register_alerts()
{
    register_alert_class();
    register_alert_categories();
    register_operations();
    register_torrent_and_tracker_alerts();
    register_peer_request();
    register_storage_and_listen_alerts();
    register_portmap_and_resume_alerts();
    register_peer_and_stats_alerts();
    register_log_and_dht_alerts();
    register_progress_and_list_alerts();
    register_close_reasons();
}

} // namespace quillon::python
