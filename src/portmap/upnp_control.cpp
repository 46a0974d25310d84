// The UPnP client's mapping half: the mapping table, AddPortMapping, DeletePortMapping and
// GetExternalIPAddress requests with their answers, retries, renewal, giving up and shutdown.
#include "quillon/aux/upnp.hpp"

#include <algorithm>

#include "quillon/aux/http_connection.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/upnp_messages.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/upnp_error.hpp"

namespace quillon::aux {

namespace {

// Freed entries are reused before this limit is tested, so a table of 50 entries still takes a new
// mapping when one of them is free.
constexpr std::size_t max_mappings = 50;
constexpr auto control_timeout = std::chrono::seconds(10);
// Renewal is looked at again this many seconds after a request is sent, whatever its answer was.
constexpr int provisional_renewal = 30;
// Conflicting ports are tried again this often, each time at a random port in this range.
constexpr int conflict_retries = 4;
constexpr int random_port_base = 40000;
constexpr int random_port_span = 10000;
// An add is not sent again once it failed this often on a device.
constexpr int max_add_failures = 5;

// Marks a mapping that needs no renewal. on_refresh_timer skips entries with this value and also
// starts its search for the earliest renewal from it, so that finding nothing due leaves the timer
// unarmed.
constexpr time_point never_renew = time_point::max();

char const* protocol_name(portmap_protocol p) { return p == portmap_protocol::tcp ? "tcp" : "udp"; }

// The view borrows the bytes of the span, so it must not be kept longer than they are.
std::string_view body_text(std::span<char const> body) { return {body.data(), body.size()}; }

} // namespace

int upnp::lease_duration() const { return m_settings.get_int(settings_pack::upnp_lease_duration); }

// The returned number is the mapping's index in m_mappings and also in the mapping list of each
// device that takes it. It is -1 when mapping is disabled or the table is full. A device whose
// service type is not known yet just records the add, which goes out when on_external_ip_response
// starts the walk over its mappings.
port_mapping_t upnp::add_mapping(portmap_protocol protocol, int external_port, tcp_endpoint const& local_ep,
                                 std::string const& device)
{
    if (m_callback.should_log_portmap())
    {
        log("adding port map: [ protocol: %s ext_port: %d local_ep: %s device: %s] %s", protocol_name(protocol),
            external_port, print_endpoint(local_ep).c_str(), device.c_str(), m_disabled ? "DISABLED" : "");
    }
    if (m_disabled) return port_mapping_t{-1};

    // A protocol of none marks a free entry. Callers hold indexes, so a freed entry is filled
    // again in place and the others keep their numbers.
    auto slot = std::find_if(m_mappings.begin(), m_mappings.end(),
                             [](global_mapping const& m) { return m.protocol == portmap_protocol::none; });
    if (slot == m_mappings.end())
    {
        if (m_mappings.size() >= max_mappings)
        {
            log("too many mappings registered");
            return port_mapping_t{-1};
        }
        slot = m_mappings.emplace(m_mappings.end());
    }
    slot->protocol = protocol;
    slot->external_port = external_port;
    slot->local_endpoint = local_ep;
    slot->device = device;
    int const index = int(slot - m_mappings.begin());

    for (auto& [url, d] : m_devices)
    {
        if (d.disabled) continue;
        // A device's list can be shorter than the global table, for example when earlier mappings
        // were added before the device was known. Index 3 on a list of one entry grows it to four.
        if (int(d.mappings.size()) < index + 1) d.mappings.resize(std::size_t(index + 1));
        device_mapping& m = d.mappings[std::size_t(index)];
        m.action = mapping_action::add;
        m.protocol = protocol;
        m.external_port = external_port;
        m.local_endpoint = local_ep;
        m.device = device;
        // If the device is busy with another request this returns at once, and the recorded action
        // waits for next_mapping to reach it.
        if (!d.service_type.empty()) update_mapping(d, index);
    }
    return port_mapping_t{index};
}

// Marks the mapping for removal on the devices that have it; an index that is out of range or
// already free is ignored. The global entry stays taken here, and on_delete_mapping_response frees
// it once no device's list holds the index any more.
void upnp::delete_mapping(port_mapping_t mapping)
{
    int const index = static_cast<int>(mapping);
    if (index < 0 || index >= int(m_mappings.size())) return;
    global_mapping const& g = m_mappings[std::size_t(index)];
    if (m_callback.should_log_portmap())
    {
        log("deleting port map: [ protocol: %s ext_port: %d local_ep: %s device: %s]", protocol_name(g.protocol),
            g.external_port, print_endpoint(g.local_endpoint).c_str(), g.device.c_str());
    }
    if (g.protocol == portmap_protocol::none) return;

    for (auto& [url, d] : m_devices)
    {
        if (d.disabled || index >= int(d.mappings.size())) continue;
        // This replaces an add that is still waiting, so the device gets the delete and not both.
        d.mappings[std::size_t(index)].action = mapping_action::delete_;
        if (!d.service_type.empty()) update_mapping(d, index);
    }
}

// Carries out the action recorded for one mapping on one device. A device has one control
// connection at a time: while it is busy the call does nothing and the action stays recorded.
// Callers therefore set the action first and then call this. The handlers refer to d by reference,
// so the device's entry must stay in place while a request is running.
void upnp::update_mapping(rootdevice& d, int index)
{
    if (d.connection || index >= int(d.mappings.size())) return;
    auto const self = shared_from_this();
    device_mapping& m = d.mappings[std::size_t(index)];

    if (m.action == mapping_action::none || m.protocol == portmap_protocol::none)
    {
        log("mapping %d does not need updating, skipping", index);
        // A free entry may still have an action recorded, for instance from the renewal timer. It
        // must be cleared before moving on, or the search in next_mapping would find the same
        // entry again and the two methods would call each other without end.
        m.action = mapping_action::none;
        next_mapping(d, index);
        return;
    }
    log("connecting to %s", d.host.c_str());

    if (m.action == mapping_action::add)
    {
        if (m.fail_count > max_add_failures)
        {
            // The add is given up by clearing its action, which also keeps next_mapping from
            // choosing it again.
            m.action = mapping_action::none;
            next_mapping(d, index);
            return;
        }
        d.connection = make_connection(
            d,
            [self, &d, index](error_code const& ec, http_parser const& answer, std::span<char const> body,
                              http_connection& c) { self->on_add_mapping_response(ec, answer, body, d, index, c); },
            [self, &d, index](http_connection& c) { self->send_add_mapping(c, d, index); });
    }
    else
    {
        d.connection = make_connection(
            d,
            [self, &d, index](error_code const& ec, http_parser const& answer, std::span<char const> body,
                              http_connection& c) { self->on_delete_mapping_response(ec, answer, body, d, index, c); },
            [self, &d, index](http_connection&) { self->send_delete_mapping(d, index); });
    }
    // Binding to the mapping's own local address makes the request leave from that address, which
    // send_add_mapping then reads back from the socket as the internal client.
    d.connection->start(d.host, d.port, control_timeout, nullptr, false, max_redirects,
                        http_bind_info{{}, m.local_endpoint.address()});
    // The request is on its way, so nothing is pending. An answer that calls for another attempt
    // records the action again.
    m.action = mapping_action::none;
    // A successful add replaces this time with the real renewal time; after an add that failed it
    // brings the entry round again. After an answered delete the entry's protocol is none, so
    // update_mapping drops the add that the timer records.
    m.expires = clock_type::now() + provisional_renewal * m_time_unit;
    schedule_refresh(m.expires);
}

// Continues the walk over a device's mappings after one is finished. It goes forward to the end of
// the table and then looks from the start for actions recorded meanwhile. With three mappings, if
// entry 1 changes while the request for entry 2 runs, finishing entry 2 leads to the search, which
// finds entry 1.
void upnp::next_mapping(rootdevice& d, int index)
{
    if (index < int(m_mappings.size()) - 1)
    {
        update_mapping(d, index + 1);
        return;
    }
    auto const pending = std::find_if(d.mappings.begin(), d.mappings.end(),
                                      [](device_mapping const& m) { return m.action != mapping_action::none; });
    if (pending != d.mappings.end()) update_mapping(d, int(pending - d.mappings.begin()));
}

void upnp::send_get_external_ip(rootdevice& d)
{
    if (!d.connection)
    {
        log("getting external IP address");
        return;
    }
    send_soap_request(d, "GetExternalIPAddress", {});
}

void upnp::send_add_mapping(http_connection& c, rootdevice& d, int index)
{
    if (!d.connection)
    {
        log("mapping %d aborted", index);
        return;
    }
    device_mapping const& m = d.mappings[std::size_t(index)];
    // The router forwards to the address it sees the request come from.
    error_code ec;
    // Just the address is taken from here. The socket's port belongs to this control connection,
    // so the internal port of the mapping comes from its own local endpoint.
    tcp_endpoint const local = c.socket() != nullptr ? c.socket()->local_endpoint(ec) : tcp_endpoint();
    // In anonymous mode the description is empty, so that the user agent does not appear in the
    // router's list of mappings. The conditional yields a temporary string, which the reference
    // keeps alive until the function ends.
    std::string const& description = m_settings.get_bool(settings_pack::anonymous_mode)
                                         ? std::string()
                                         : m_settings.get_str(settings_pack::user_agent);
    // A lease of 0 asks for a permanent mapping. It is sent once the device has answered 725,
    // which turns use_lease off.
    send_soap_request(d, "AddPortMapping",
                      add_port_mapping_arguments(m.external_port, m.protocol, m.local_endpoint.port(),
                                                 local.address().to_string(), description,
                                                 d.use_lease ? lease_duration() : 0));
}

void upnp::send_delete_mapping(rootdevice& d, int index)
{
    if (!d.connection)
    {
        log("unmapping %d aborted", index);
        return;
    }
    // The port is read from the device's entry, not from the global table, because a conflict may
    // have moved the mapping to a random port on this device.
    device_mapping const& m = d.mappings[std::size_t(index)];
    send_soap_request(d, "DeletePortMapping", delete_port_mapping_arguments(m.external_port, m.protocol));
}

// Replaces the whole send buffer of the device's connection. The connection is used without a
// test, so callers check that it exists first.
void upnp::send_soap_request(rootdevice& d, char const* action, std::string const& arguments)
{
    std::string& request = d.connection->sendbuffer();
    request = soap_request(d.host, d.port, d.path, d.service_type, action, arguments);
    log("sending: %s", request.c_str());
}

void upnp::on_external_ip_response(error_code const& ec, http_parser const& answer, std::span<char const> body,
                                   rootdevice& d, http_connection& c)
{
    auto const self = shared_from_this();
    release_connection(d, c);
    // During shutdown no new walk over the mappings may start from here.
    if (m_closing) return;

    // End of file is the normal end of an answer whose connection the router closes, so it does
    // not count as a failure.
    if (ec && ec != boost::asio::error::eof)
    {
        log("error while getting external IP address: %s", ec.message().c_str());
    }
    else if (!answer.header_finished())
    {
        log("error while getting external IP address: incomplete http message");
    }
    else if (answer.status_code() != 200)
    {
        log("error while getting external IP address: %s", answer.message().c_str());
    }
    else
    {
        std::string const text(body_text(body));
        log("get external IP address response: %s", text.c_str());
        external_ip_answer const a = parse_external_ip_answer(text);
        if (a.error_code != -1) log("error while getting external IP address, code: %d", a.error_code);
        if (!a.ip_address.empty())
        {
            log("got router external IP address %s", a.ip_address.c_str());
            error_code parse_error;
            d.external_address = boost::asio::ip::make_address(a.ip_address, parse_error);
            // on_add_mapping_response hands this address to the callback, so an unreadable answer
            // must leave the unspecified address and not one learned earlier.
            if (parse_error) d.external_address = address();
        }
        else
        {
            log("failed to find external IP address in response");
        }
    }
    // The mappings go out whether or not the address was learned.
    if (!m_mappings.empty()) update_mapping(d, 0);
}

// Decides what follows an add. A failed connection disables the device, an unusable answer moves
// on to the next mapping and leaves this one to its provisional renewal, and some error codes lead
// to another attempt at once. Other errors are reported through the callback, and success sets the
// renewal time.
void upnp::on_add_mapping_response(error_code const& ec, http_parser const& answer, std::span<char const> body,
                                   rootdevice& d, int index, http_connection& c)
{
    // The connection's handlers hold a shared pointer to this object, and releasing the connection
    // may destroy them. The local copy keeps the object alive until this method returns.
    auto const self = shared_from_this();
    release_connection(d, c);
    if (ec && ec != boost::asio::error::eof)
    {
        log("error while adding port map: %s", ec.message().c_str());
        // A disabled device is passed over when mappings are added, deleted, renewed or closed.
        d.disabled = true;
        return;
    }
    if (m_closing) return;
    if (!answer.header_finished())
    {
        log("error while adding port map: incomplete http message");
        next_mapping(d, index);
        return;
    }
    std::string const& content_type = answer.header("content-type");
    if (!content_type.empty() && !is_soap_content_type(content_type))
    {
        log("error while adding port map: invalid content-type, \"%s\". Expected text/xml or application/soap+xml",
            content_type.c_str());
        next_mapping(d, index);
        return;
    }

    std::string const text(body_text(body));
    // The code is read before the HTTP status is judged, because a SOAP fault normally comes with
    // status 500 and its body says more than the status does.
    int const code = parse_soap_error_code(text);
    if (code != -1) log("error while adding port map, code: %d", code);

    device_mapping& m = d.mappings[std::size_t(index)];
    // 718 is the real port conflict. 501 is the general "Action Failed" and is handled the same
    // way, with another port.
    bool const conflict = code == 501 || code == 718;
    // With no other failures, counts 0 to 3 each lead to one more random port. A fifth conflict
    // arrives with the count at 4, falls through and is reported.
    if (conflict && m.fail_count < conflict_retries)
    {
        // The device's entry changes but the global one keeps the port that was asked for. The
        // callback and a later delete use the new port.
        m.external_port = random_port_base + int(random(random_port_span));
        m.action = mapping_action::add;
        ++m.fail_count;
        update_mapping(d, index);
        return;
    }
    if (code == 725)
    {
        // The switch is for the whole device, so its later mappings ask for a permanent lease from
        // their first request on.
        d.use_lease = false;
        m.action = mapping_action::add;
        ++m.fail_count;
        update_mapping(d, index);
        return;
    }
    if (code != -1) report_mapping_error(index, error_code(code, upnp_category()));
    if (code == -1 && answer.status_code() != 200)
    {
        // An HTTP failure that names no UPnP error is no mapping either; the entry is tried again
        // when its renewal comes round.
        log("error while adding port map: %s", answer.message().c_str());
        report_mapping_error(index, error_code(answer.status_code(), http_category()));
        next_mapping(d, index);
        return;
    }

    log("map response: %s", text.c_str());
    if (code == -1)
    {
        m_callback.on_port_mapping(port_mapping_t{index}, d.external_address, m.external_port, m.protocol, {},
                                   portmap_transport::upnp, m_listen_socket);
        int const lease = lease_duration();
        if (!d.use_lease || lease <= 0)
        {
            // Replaces the provisional time set when the request was sent; otherwise the timer
            // would renew a permanent mapping.
            m.expires = never_renew;
        }
        else
        {
            // Renewing after three quarters of the lease leaves time before the router drops the
            // mapping: a lease of 3600 is renewed after 2700. The 64-bit type keeps the
            // multiplication by 3 from overflowing an int for very long leases.
            m.expires = clock_type::now() + std::int64_t(lease) * 3 / 4 * m_time_unit;
            schedule_refresh(m.expires);
        }
        // A later renewal that meets a conflict gets its full number of attempts again.
        m.fail_count = 0;
    }
    next_mapping(d, index);
}

// Reports the result and frees the device's entry whether or not the router agreed, so a failed
// delete is not repeated. There is no test of m_closing, because during shutdown the remaining
// deletes are sent one after another through the call of next_mapping at the end.
void upnp::on_delete_mapping_response(error_code const& ec, http_parser const& answer, std::span<char const> body,
                                      rootdevice& d, int index, http_connection& c)
{
    auto const self = shared_from_this();
    release_connection(d, c);
    std::string const text(body_text(body));
    if (ec && ec != boost::asio::error::eof)
        log("error while deleting portmap: %s", ec.message().c_str());
    else if (!answer.header_finished())
        log("error while deleting portmap: incomplete http message");
    else if (answer.status_code() == 200)
        log("unmap response: %s", text.c_str());
    else
        log("error while deleting portmap: %s", answer.message().c_str());

    int const code = answer.header_finished() ? parse_soap_error_code(text) : -1;
    error_code result;
    if (answer.status_code() == 200)
    {
        if (code != -1) result = error_code(code, upnp_category());
    }
    else
    {
        result = error_code(answer.status_code(), http_category());
    }
    global_mapping& g = m_mappings[std::size_t(index)];
    // The callback passes the mapping's protocol, so it must come before the entry is freed below.
    m_callback.on_port_mapping(port_mapping_t{index}, address(), 0, g.protocol, result, portmap_transport::upnp,
                               m_listen_socket);

    d.mappings[std::size_t(index)].protocol = portmap_protocol::none;
    // With two devices holding the mapping, the first answer leaves the global entry taken and the
    // second one frees it. Freeing it earlier would let add_mapping reuse an index that a device
    // still has to delete.
    bool const held = std::any_of(m_devices.begin(), m_devices.end(), [&](auto const& entry) {
        auto const& list = entry.second.mappings;
        return index < int(list.size()) && list[std::size_t(index)].protocol != portmap_protocol::none;
    });
    if (!held) g.protocol = portmap_protocol::none;
    next_mapping(d, index);
}

// One timer serves the renewals of all devices, so it must be armed for the earliest of them. A
// request for a later time is dropped, because on_refresh_timer works out the next time itself
// when it runs.
void upnp::schedule_refresh(time_point when)
{
    if (m_closing || m_disabled) return;
    time_point const armed = m_refresh_timer.expiry();
    // An expiry in the past means the timer has already fired, so it must be armed again. If it is
    // due in 30 seconds, a request for 2700 changes nothing.
    if (armed > clock_type::now() && armed <= when) return;
    // Setting a new expiry cancels the wait still running. Its handler is called with an error, on
    // which on_refresh_timer returns.
    m_refresh_timer.expires_at(when);
    m_refresh_timer.async_wait([self = shared_from_this()](error_code const& ec) { self->on_refresh_timer(ec); });
}

void upnp::on_refresh_timer(error_code const& ec)
{
    if (ec || m_closing) return;
    time_point const now = clock_type::now();
    time_point next = never_renew;
    for (auto& [url, d] : m_devices)
    {
        // A device whose description is not read has no control URL to renew at.
        if (d.disabled || d.service_type.empty()) continue;
        for (int i = 0; i < int(m_mappings.size()) && i < int(d.mappings.size()); ++i)
        {
            device_mapping& m = d.mappings[std::size_t(i)];
            if (m.expires == never_renew) continue;
            if (now >= m.expires)
            {
                m.action = mapping_action::add;
                // When the request goes out this also moves m.expires ahead, so the entry counts
                // below with its provisional time.
                update_mapping(d, i);
            }
            // Free entries, and entries waiting for the device's current request (they go out
            // through next_mapping), would otherwise keep a past time here and make the timer spin.
            if (m.protocol == portmap_protocol::none || m.action != mapping_action::none || m.expires <= now) continue;
            next = std::min(next, m.expires);
        }
    }
    if (next != never_renew) schedule_refresh(next);
}

void upnp::report_mapping_error(int index, error_code const& ec)
{
    m_callback.on_port_mapping(port_mapping_t{index}, address(), 0, m_mappings[std::size_t(index)].protocol, ec,
                               portmap_transport::upnp, m_listen_socket);
}

void upnp::disable(error_code const& ec)
{
    // Set before the callbacks, so that a call of add_mapping from inside one is refused and the
    // table does not grow during the loop.
    m_disabled = true;
    for (std::size_t i = 0; i < m_mappings.size(); ++i)
    {
        portmap_protocol const protocol = m_mappings[i].protocol;
        if (protocol == portmap_protocol::none) continue;
        m_mappings[i].protocol = portmap_protocol::none;
        m_callback.on_port_mapping(port_mapping_t{int(i)}, address(), 0, protocol, ec, portmap_transport::upnp,
                                   m_listen_socket);
    }
    m_search_timer.cancel();
    m_refresh_timer.cancel();
    m_connect_timer.cancel();
    error_code ignored;
    m_unicast_socket.socket.close(ignored);
    m_multicast_socket.socket.close(ignored);
}

void upnp::close()
{
    m_refresh_timer.cancel();
    m_search_timer.cancel();
    m_connect_timer.cancel();
    // Must be set before the requests below go out: update_mapping asks for a refresh, and
    // schedule_refresh would otherwise arm the timer that was just cancelled.
    m_closing = true;
    error_code ignored;
    m_unicast_socket.socket.close(ignored);
    m_multicast_socket.socket.close(ignored);

    for (auto& [url, d] : m_devices)
    {
        if (d.disabled || d.control_url.empty()) continue;
        for (std::size_t i = 0; i < d.mappings.size(); ++i)
        {
            device_mapping& m = d.mappings[i];
            if (m.protocol == portmap_protocol::none) continue;
            if (m.action == mapping_action::add)
            {
                m.action = mapping_action::none;
                continue;
            }
            m.action = mapping_action::delete_;
            if (i < m_mappings.size()) m_mappings[i].protocol = portmap_protocol::none;
        }
        // Starts the first delete on the device; the answer to it leads on to the next one.
        if (!m_mappings.empty()) update_mapping(d, 0);
    }
}

} // namespace quillon::aux
