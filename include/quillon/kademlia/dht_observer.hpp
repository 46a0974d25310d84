// What the DHT asks of the session: logging, external-address votes, ports, filters and plugins.
#pragma once

#include <span>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillon/sha1_hash.hpp"

namespace quillon {

class bdecode_node;
class entry;
class ip_filter;

namespace aux {
class listen_socket_handle;
}

namespace dht {

class dht_logger
{
public:
    // The DHT's parts, as its log lines name them.
    enum module_t
    {
        tracker,
        node,
        routing_table,
        rpc_manager,
        traversal
    };
    enum message_direction_t
    {
        incoming_message,
        outgoing_message
    };

    // True when DHT logging is enabled.
    virtual bool should_log(module_t m) const = 0;
    virtual void log(module_t m, char const* fmt, ...) __attribute__((format(printf, 3, 4))) = 0;
    virtual void log_packet(message_direction_t dir, std::span<char const> pkt,
                            boost::asio::ip::udp::endpoint const& node) = 0;

protected:
    ~dht_logger() = default;
};

class dht_observer : public dht_logger
{
public:
    // A node's vote on the external address of the listen socket it runs on.
    virtual void set_external_address(aux::listen_socket_handle const& iface, boost::asio::ip::address const& addr,
                                      boost::asio::ip::address const& source) = 0;
    // The port to announce for the socket (or its SSL or plain twin); 0 when unknown.
    virtual int get_listen_port(bool ssl, aux::listen_socket_handle const& s) = 0;
    virtual void get_peers(sha1_hash const& info_hash) = 0;
    virtual void outgoing_get_peers(sha1_hash const& target, sha1_hash const& sent_target,
                                    boost::asio::ip::udp::endpoint const& ep) = 0;
    virtual void announce(sha1_hash const& info_hash, boost::asio::ip::address const& addr, int port) = 0;
    // True when a plugin answered the unknown query in `response`.
    virtual bool on_dht_request(std::string_view query, boost::asio::ip::udp::endpoint const& source,
                                bdecode_node const& message, entry& response) = 0;
    // Null while the session has no IP filter.
    virtual quillon::ip_filter const* ip_filter() const = 0;

protected:
    ~dht_observer() = default;
};

} // namespace dht
} // namespace quillon
