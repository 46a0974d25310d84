// The UPnP client of one IPv4 listen socket: finds Internet Gateway Devices by SSDP, reads their
// descriptions and maps the session's ports on each through SOAP requests.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/mapping_action.hpp"
#include "quillon/aux/portmap_callback.hpp"
#include "quillon/aux/resolver.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/error_code.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class http_connection;
class http_parser;

class upnp : public std::enable_shared_from_this<upnp>
{
public:
    // time_unit is the second that search repeats, description fetches and renewals count in;
    // tests shorten it to run the schedule quickly.
    upnp(boost::asio::io_context& ioc, session_settings const& settings, portmap_callback& callback,
         address_v4 listen_address, address_v4 netmask, std::string listen_device, listen_socket_handle ls,
         time_duration time_unit = std::chrono::seconds(1));
    ~upnp();
    upnp(upnp const&) = delete;
    upnp& operator=(upnp const&) = delete;

    // Opens both SSDP sockets and sends the first search; on failure the client is disabled.
    void start();
    // The mapping's index, or -1 when the client is disabled or holds 50 mappings already.
    port_mapping_t add_mapping(portmap_protocol protocol, int external_port, tcp_endpoint const& local_ep,
                               std::string const& device = {});
    void delete_mapping(port_mapping_t index);
    // Stops searching and removes from every device what was sent to it.
    void close();

    // The last model name a device description gave.
    std::string const& router_model() const noexcept { return m_router_model; }

    struct global_mapping
    {
        portmap_protocol protocol = portmap_protocol::none;
        int external_port = 0;
        tcp_endpoint local_endpoint;
        std::string device;
    };

    struct device_mapping
    {
        // When the mapping is renewed; time_point::max() is never.
        time_point expires{};
        mapping_action action = mapping_action::none;
        int external_port = 0;
        portmap_protocol protocol = portmap_protocol::none;
        tcp_endpoint local_endpoint;
        std::string device;
        int fail_count = 0;
    };

    struct rootdevice
    {
        std::string description_url;
        std::string control_url;
        std::string service_type;
        std::vector<device_mapping> mappings;
        // The host, port and path of the last URL split for the device.
        std::string host;
        int port = 0;
        std::string path;
        // The sender of the first answer naming this device. One outside the listen subnet is
        // only believed about itself: the client then talks to no other address for the device.
        address responder;
        address external_address;
        bool use_lease = true;
        bool disabled = false;
        std::shared_ptr<http_connection> connection;
    };

private:
    static constexpr int max_redirects = 5;

    struct ssdp_socket
    {
        explicit ssdp_socket(boost::asio::io_context& ioc) : socket(ioc) {}
        boost::asio::ip::udp::socket socket;
        std::array<char, 1500> buffer{};
        boost::asio::ip::udp::endpoint sender;
    };

    error_code open_multicast_socket();
    error_code open_unicast_socket();
    void receive(ssdp_socket& s);
    void send_search();
    void on_search_timer(error_code const& ec);
    void on_reply(ssdp_socket& s, error_code const& ec, std::size_t bytes);
    void handle_datagram(std::span<char const> datagram, boost::asio::ip::udp::endpoint const& from);
    // Whether the client may talk to the address for this device.
    bool is_reachable_from(rootdevice const& d, address const& a) const;
    void on_map_timer(error_code const& ec);
    void connect_pending_devices();
    void connect(rootdevice& d);
    using completion_handler =
        std::function<void(error_code const&, http_parser const&, std::span<char const>, http_connection&)>;
    // A connection whose resolved addresses pass is_reachable_from.
    std::shared_ptr<http_connection> make_connection(rootdevice& d, completion_handler on_complete,
                                                     std::function<void(http_connection&)> on_connect);
    void on_device_description(error_code const& ec, http_parser const& answer, std::span<char const> body,
                               rootdevice& d, http_connection& c);

    void update_mapping(rootdevice& d, int index);
    void next_mapping(rootdevice& d, int index);
    void send_get_external_ip(rootdevice& d);
    void send_add_mapping(http_connection& c, rootdevice& d, int index);
    void send_delete_mapping(rootdevice& d, int index);
    void send_soap_request(rootdevice& d, char const* action, std::string const& arguments);
    void on_external_ip_response(error_code const& ec, http_parser const& answer, std::span<char const> body,
                                 rootdevice& d, http_connection& c);
    void on_add_mapping_response(error_code const& ec, http_parser const& answer, std::span<char const> body,
                                 rootdevice& d, int index, http_connection& c);
    void on_delete_mapping_response(error_code const& ec, http_parser const& answer, std::span<char const> body,
                                    rootdevice& d, int index, http_connection& c);
    // Empties the device's connection slot when c is the connection in it.
    void release_connection(rootdevice& d, http_connection& c);
    void schedule_refresh(time_point when);
    void on_refresh_timer(error_code const& ec);
    void report_mapping_error(int index, error_code const& ec);
    void disable(error_code const& ec);
    int lease_duration() const;

    void log(char const* fmt, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    std::vector<global_mapping> m_mappings;
    session_settings const& m_settings;
    std::map<std::string, rootdevice, std::less<>> m_devices;
    portmap_callback& m_callback;
    int m_search_count = 0;
    boost::asio::io_context& m_ioc;
    resolver m_resolver;
    ssdp_socket m_multicast_socket;
    ssdp_socket m_unicast_socket;
    boost::asio::steady_timer m_search_timer;
    boost::asio::steady_timer m_refresh_timer;
    boost::asio::steady_timer m_connect_timer;
    bool m_disabled = false;
    bool m_closing = false;
    std::string m_router_model;
    address_v4 m_listen_address;
    address_v4 m_netmask;
    std::string m_listen_device;
    listen_socket_handle m_listen_socket;
    time_duration m_time_unit;
};

} // namespace quillon::aux
