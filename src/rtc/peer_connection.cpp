// Peer connections: gathering on one UDP socket, ICE, then DTLS and SCTP over the selected pair,
// all on the layer's thread; the owner's calls take a lock or post there.
#include <ifaddrs.h>
#include <net/if.h>

#include <array>
#include <mutex>
#include <stdexcept>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/aux/data_channel_state.hpp"
#include "quillon/aux/dtls_transport.hpp"
#include "quillon/aux/ice_agent.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/rtc.hpp"
#include "quillon/aux/rtc_runtime.hpp"
#include "quillon/aux/sctp_association.hpp"
#include "quillon/aux/stun_message.hpp"

namespace quillon::rtc {

namespace {

using boost::asio::ip::udp;

// Connects two peers over UDP and carries data channels between them. A local offer or a remote
// description starts gathering, which opens the socket, lists addresses and may ask a STUN server
// for the public one. Incoming datagrams are split by their first byte between the ICE agent and
// DTLS; once ICE selects a pair, DTLS starts, its completion starts SCTP, and waiting channels are
// opened. A 20 ms tick drives the resends of ICE and DTLS. Errors and closing both end in
// teardown(), which takes effect once.
constexpr auto tick_interval = std::chrono::milliseconds(20);
constexpr std::size_t socket_buffer_bytes = 4 * 1024 * 1024;
constexpr std::size_t datagrams_per_wakeup = 64;
// DTLS records that arrive before our checks picked the pair they came over.
constexpr std::size_t early_datagram_limit = 16;

// Maps random bytes onto 64 characters. As 256 is a multiple of 64, each character is equally
// likely: byte 200 gives index 8, "I". The array's terminating zero sits at index 64 and is out of
// reach.
std::string ice_chars(std::size_t count)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(count, '\0');
    aux::crypto_random_bytes(text);
    for (auto& c : text) c = alphabet[static_cast<unsigned char>(c) % 64];
    return text;
}

// A dual-stack socket reports IPv4 senders as IPv4-mapped IPv6 addresses. They are turned back
// here so that they compare equal to the candidates in the SDP; send_datagram does the reverse.
udp::endpoint unmapped(udp::endpoint const& from)
{
    auto const address = from.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return {boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()), from.port()};
    return from;
}

std::string endpoint_text(udp::endpoint const& e) { return e.address().to_string() + ":" + std::to_string(e.port()); }

// DTLS records start with a byte from 20 to 63 when they share a port with STUN, whose first byte
// is 0 to 3.
bool is_dtls(std::span<std::uint8_t const> datagram)
{
    return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

// Every address of every interface that is up, loopback included; IPv6 link-local addresses
// would need a scope the SDP cannot carry.
std::vector<boost::asio::ip::address> interface_addresses(bool with_v6)
{
    std::vector<boost::asio::ip::address> addresses;
    ifaddrs* list = nullptr;
    // On failure the list is empty and gathering goes on without host candidates.
    if (getifaddrs(&list) != 0) return addresses;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    {
        // Some interfaces are listed without an address, so the null test must come before the
        // family is read.
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
        boost::asio::ip::address address;
        if (i->ifa_addr->sa_family == AF_INET)
        {
            auto const* const in = reinterpret_cast<sockaddr_in const*>(i->ifa_addr);
            address = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        }
        else if (i->ifa_addr->sa_family == AF_INET6 && with_v6)
        {
            auto const* const in6 = reinterpret_cast<sockaddr_in6 const*>(i->ifa_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
            boost::asio::ip::address_v6 const v6(bytes);
            if (v6.is_link_local()) continue;
            address = v6;
        }
        else
        {
            continue;
        }
        // An address found on two interfaces would otherwise become two candidates for the same
        // endpoint.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
    freeifaddrs(list);
    return addresses;
}

// Packs the type preference, a local preference that falls with the index, and 255 for component
// 1. Type 126 at index 0 gives 2130706431, index 1 gives 256 less, and type 100 at index 0 gives
// 1694498815, so host addresses rank above server-reflexive ones. The index is capped so that the
// subtraction cannot wrap.
std::uint32_t candidate_priority(std::uint32_t type_preference, std::size_t index)
{
    return (type_preference << 24) | (std::uint32_t(65535 - std::min<std::size_t>(index, 65535)) << 8) | 255u;
}

} // namespace

// Holds a connection for both its owner and the layer's thread. Owner calls read or change the
// fields under m_mutex and post the rest; sockets, ICE, DTLS and SCTP are handled on the layer's
// thread. Posted work and pending socket operations hold a shared pointer, so this object can
// outlive the PeerConnection that made it. The owner's callbacks run on the layer's thread with
// the mutex released.
class peer_connection_impl : public std::enable_shared_from_this<peer_connection_impl>
{
public:
    using State = PeerConnection::State;
    using GatheringState = PeerConnection::GatheringState;

    // Opens nothing yet: the socket waits for begin_gathering().
    explicit peer_connection_impl(Configuration const& config)
        : m_config(config),
          m_ufrag(ice_chars(8)),
          m_pwd(ice_chars(24)),
          m_socket(rtc_context()),
          m_timer(rtc_context()),
          m_resolver(rtc_context())
    {}

    // The owner's side.

    void forget_callbacks()
    {
        std::lock_guard lock(m_mutex);
        m_on_state = nullptr;
        m_on_gathering = nullptr;
        m_on_data_channel = nullptr;
    }

    // Returns before the connection is down. Two calls in quick succession may both post, and the
    // second teardown() then finds m_closed set.
    void close()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_state == State::Closed) return;
        }
        boost::asio::post(rtc_context(), [self = shared_from_this()] { self->teardown(State::Closed); });
    }

    // The first channel on a connection without descriptions creates the offer. The local
    // description is thus readable on return, but has no candidates until gathering completes.
    std::shared_ptr<DataChannel> create_data_channel(std::string label)
    {
        auto state = std::make_shared<data_channel_state>(std::move(label));
        bool start_offer = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_state == State::Closed) throw std::logic_error("peer connection is closed");
            // Tested and set under one lock, so two threads creating channels at once cannot both
            // start gathering.
            if (!m_local && !m_remote)
            {
                m_local = local_description("offer", dtls_setup::actpass, "0");
                start_offer = true;
            }
        }
        boost::asio::post(rtc_context(), [self = shared_from_this(), state, start_offer] {
            if (start_offer) self->begin_gathering(true);
            // Before SCTP is up the channel waits in m_waiting_channels, which start_sctp() opens
            // in order.
            if (self->m_sctp)
                self->m_sctp->open_channel(state);
            else
                self->m_waiting_channels.push_back(state);
        });
        return std::make_shared<DataChannel>(std::move(state));
    }

    // Accepts one remote description per connection: an offer while we have none of our own, or an
    // answer to our offer. Other orders throw and leave both descriptions as they were.
    void set_remote_description(Description const& description)
    {
        auto const& remote = description.parsed();
        bool const offer = remote.type == "offer";
        {
            std::lock_guard lock(m_mutex);
            if (m_state == State::Closed) throw std::logic_error("peer connection is closed");
            if (m_remote) throw std::invalid_argument("remote description already set");
            if (offer)
            {
                if (m_local) throw std::invalid_argument("an offer while our own offer is pending");
                // We answer as the DTLS client unless the offerer insists on being it.
                m_local = local_description(
                    "answer", remote.setup == dtls_setup::active ? dtls_setup::passive : dtls_setup::active,
                    remote.mid);
            }
            else if (!m_local || m_local->type != "offer")
            {
                throw std::invalid_argument("an answer without an offer");
            }
            m_remote = remote;
        }
        boost::asio::post(rtc_context(), [self = shared_from_this(), remote, offer] {
            // Gathering comes first because start_checks() needs the ICE agent it creates. For an
            // answer, gathering began with our offer.
            if (offer) self->begin_gathering(false);
            self->start_checks(remote);
        });
    }

    State state() const
    {
        std::lock_guard lock(m_mutex);
        return m_state;
    }
    GatheringState gathering_state() const
    {
        std::lock_guard lock(m_mutex);
        return m_gathering;
    }
    std::optional<Description> local_description() const
    {
        std::lock_guard lock(m_mutex);
        if (!m_local) return std::nullopt;
        return Description(*m_local);
    }
    std::optional<Description> remote_description() const
    {
        std::lock_guard lock(m_mutex);
        if (!m_remote) return std::nullopt;
        return Description(*m_remote);
    }
    std::optional<std::string> local_address() const
    {
        std::lock_guard lock(m_mutex);
        return m_local_address;
    }
    std::optional<std::string> remote_address() const
    {
        std::lock_guard lock(m_mutex);
        return m_remote_address;
    }

    void on_state(std::function<void(State)> callback)
    {
        std::lock_guard lock(m_mutex);
        m_on_state = std::move(callback);
    }
    void on_gathering(std::function<void(GatheringState)> callback)
    {
        std::lock_guard lock(m_mutex);
        m_on_gathering = std::move(callback);
    }
    void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> callback)
    {
        std::lock_guard lock(m_mutex);
        m_on_data_channel = std::move(callback);
    }

private:
    // Reads nothing that the mutex guards, so callers may hold it. Candidates stay empty here and
    // are filled in by set_gathering().
    session_description local_description(std::string type, dtls_setup setup, std::string mid) const
    {
        session_description local;
        local.type = std::move(type);
        local.ice_ufrag = m_ufrag;
        local.ice_pwd = m_pwd;
        local.fingerprint = m_certificate.fingerprint();
        local.setup = setup;
        local.mid = std::move(mid);
        local.max_message_size = local_max_message_size;
        return local;
    }

    // The layer's thread from here on.

    void set_state(State state)
    {
        std::function<void(State)> callback;
        {
            std::lock_guard lock(m_mutex);
            if (m_state == state || m_state == State::Closed) return;
            m_state = state;
            callback = m_on_state;
        }
        if (callback) callback(state);
    }

    void set_gathering(GatheringState state, std::vector<ice_candidate> candidates = {})
    {
        std::function<void(GatheringState)> callback;
        {
            std::lock_guard lock(m_mutex);
            if (m_state == State::Closed) return;
            m_gathering = state;
            // Stored before the callback runs, so an owner that reads the local description on
            // Complete finds the candidates in it.
            if (state == GatheringState::Complete && m_local) m_local->candidates = std::move(candidates);
            callback = m_on_gathering;
        }
        if (callback) callback(state);
    }

    // Opens the socket and starts the receive loop and the tick. The offerer passes true and
    // begins as the controlling ICE agent.
    void begin_gathering(bool controlling)
    {
        if (m_closed) return;
        boost::system::error_code ec;
        // One IPv6 socket with v6_only off serves both families. If any of these steps fails, for
        // instance on a host without IPv6, the socket is closed and a plain IPv4 one is tried.
        m_socket.open(udp::v6(), ec);
        if (!ec) m_socket.set_option(boost::asio::ip::v6_only(false), ec);
        if (!ec) m_socket.bind(udp::endpoint(udp::v6(), 0), ec);
        if (ec)
        {
            m_socket.close(ec);
            m_socket.open(udp::v4(), ec);
            if (!ec) m_socket.bind(udp::endpoint(udp::v4(), 0), ec);
        }
        if (ec)
        {
            teardown(State::Failed);
            return;
        }
        // Needed by read_waiting_datagrams(), whose synchronous read would otherwise block the
        // layer's thread once the socket is empty.
        m_socket.non_blocking(true, ec);
        // A larger buffer is a wish: the error code of these two calls is not looked at, and the
        // connection works with what the system grants.
        m_socket.set_option(boost::asio::socket_base::send_buffer_size(int(socket_buffer_bytes)), ec);
        m_socket.set_option(boost::asio::socket_base::receive_buffer_size(int(socket_buffer_bytes)), ec);
        m_v6 = m_socket.local_endpoint(ec).address().is_v6();
        std::uint16_t const port = m_socket.local_endpoint(ec).port();

        // The lambda may keep a bare this, as the agent is a member and calls it from within its
        // own methods.
        m_ice = std::make_unique<ice_agent>(
            controlling, m_ufrag, m_pwd,
            [this](udp::endpoint const& to, std::vector<std::uint8_t> const& bytes) { send_datagram(to, bytes); });
        for (auto const& address : interface_addresses(m_v6))
        {
            std::size_t const index = m_host_candidates.size();
            // The socket is bound to the wildcard address, so the candidates share one port and
            // differ in address; foundations count from "1".
            m_host_candidates.push_back({std::to_string(index + 1),
                                         1,
                                         candidate_priority(126, index),
                                         udp::endpoint(address, port),
                                         "host",
                                         {}});
        }
        set_gathering(GatheringState::InProgress);
        receive();
        tick();

        // Without a server the host candidates are the full set, and gathering completes within
        // this call. With several, the first is used.
        if (m_config.iceServers.empty())
        {
            finish_gathering();
            return;
        }
        m_awaiting_server = true;
        auto const& server = m_config.iceServers.front();
        m_resolver.async_resolve(server.hostname, std::to_string(server.port),
                                 [self = shared_from_this()](boost::system::error_code const& error,
                                                             udp::resolver::results_type const& results) {
                                     if (self->m_closed) return;
                                     // Asks the first address the socket can reach and returns. An
                                     // error, an empty result or a list of IPv6 addresses on an
                                     // IPv4 socket falls through to finish with the host
                                     // candidates.
                                     for (auto const& result : results)
                                     {
                                         if (error) break;
                                         if (!self->m_v6 && result.endpoint().address().is_v6()) continue;
                                         self->m_ice->query_server(unmapped(result.endpoint()),
                                                                   ice_agent::clock::now());
                                         self->m_server_asked = true;
                                         return;
                                     }
                                     self->finish_gathering();
                                 });
    }

    // Reached with no server configured, after a failed lookup, or from tick() when the query has
    // ended; the flag lets the first of these win.
    void finish_gathering()
    {
        if (m_gathering_done) return;
        m_gathering_done = true;
        m_awaiting_server = false;
        auto candidates = m_host_candidates;
        // Absent if the server did not answer, in which case the host candidates go out alone.
        if (m_ice && m_ice->reflexive_address())
        {
            candidates.push_back({"srflx", 1, candidate_priority(100, 0), *m_ice->reflexive_address(), "srflx",
                                  udp::endpoint(m_v6 ? udp::v6() : udp::v4(),
                                                m_host_candidates.empty() ? 0 : m_host_candidates[0].address.port())});
        }
        set_gathering(GatheringState::Complete, std::move(candidates));
    }

    void start_checks(session_description const& remote)
    {
        // m_ice is null if no socket could be opened.
        if (m_closed || !m_ice) return;
        set_state(State::Connecting);
        std::vector<udp::endpoint> candidates;
        for (auto const& candidate : remote.candidates)
            if (m_v6 || candidate.address.address().is_v4()) candidates.push_back(candidate.address);
        m_ice->set_remote(remote.ice_ufrag, remote.ice_pwd, candidates, ice_agent::clock::now());
        after_ice_event();
    }

    void send_datagram(udp::endpoint const& to, std::span<std::uint8_t const> bytes)
    {
        udp::endpoint target = to;
        // An IPv6 socket takes IPv4 targets in mapped form.
        if (m_v6 && to.address().is_v4())
            target = udp::endpoint(boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, to.address().to_v4()),
                                   to.port());
        boost::system::error_code ec;
        // A datagram the socket cannot take now is lost, as on the network; DTLS and SCTP resend.
        m_socket.send_to(boost::asio::buffer(bytes.data(), bytes.size()), target, 0, ec);
    }

    // Keeps one asynchronous read pending. m_datagram and m_sender are shared with
    // read_waiting_datagrams(), which runs before the next read is issued, so the two do not
    // overwrite each other.
    void receive()
    {
        m_socket.async_receive_from(
            boost::asio::buffer(m_datagram), m_sender,
            [self = shared_from_this()](boost::system::error_code const& ec, std::size_t size) {
                // Errors other than cancellation do not end the loop: a UDP socket can report one
                // left by an earlier send and still work.
                if (ec == boost::asio::error::operation_aborted || self->m_closed) return;
                if (!ec) self->handle_datagram(unmapped(self->m_sender), {self->m_datagram.data(), size});
                self->read_waiting_datagrams();
                self->receive();
            });
    }

    // What else waits on the socket is read at once: a completion per datagram costs more than the
    // read. Bounded, so that a flood cannot hold the layer's thread.
    void read_waiting_datagrams()
    {
        // m_closed is tested each time because handling a datagram can tear the connection down.
        for (std::size_t i = 0; i < datagrams_per_wakeup && !m_closed; ++i)
        {
            boost::system::error_code ec;
            std::size_t const size = m_socket.receive_from(boost::asio::buffer(m_datagram), m_sender, 0, ec);
            // Usually means that the socket is empty.
            if (ec) return;
            handle_datagram(unmapped(m_sender), {m_datagram.data(), size});
        }
    }

    void handle_datagram(udp::endpoint const& from, std::span<std::uint8_t const> datagram)
    {
        if (looks_like_stun(datagram))
        {
            m_ice->receive(from, datagram, ice_agent::clock::now());
            after_ice_event();
        }
        else if (is_dtls(datagram))
        {
            if (m_dtls)
            {
                // Records from an address that has not passed an ICE check are dropped.
                if (m_ice->validated(from)) m_dtls->receive(datagram);
            }
            else if (m_early_dtls.size() < early_datagram_limit)
            {
                // The sender is kept along with a copy of the bytes, since start_dtls() applies
                // the same address test when it replays them. Past the limit a record is lost, and
                // the handshake resends it.
                m_early_dtls.emplace_back(from, std::vector<std::uint8_t>(datagram.begin(), datagram.end()));
            }
        }
    }

    // The test at the top ends the loop: a tick that tears the connection down below still arms
    // the timer once more, and that last round returns here.
    void tick()
    {
        if (m_closed) return;
        m_ice->tick(ice_agent::clock::now());
        // The server name may still be resolving: its query has not begun, let alone ended.
        if (m_awaiting_server && m_server_asked && m_ice->server_query_done()) finish_gathering();
        after_ice_event();
        if (m_dtls)
        {
            // Zero means the handshake timer has run out; otherwise a later tick comes back to it.
            if (auto const left = m_dtls->next_timeout(); left && left->count() == 0) m_dtls->handle_timeout();
        }
        m_timer.expires_after(tick_interval);
        m_timer.async_wait([self = shared_from_this()](boost::system::error_code const& ec) {
            if (!ec) self->tick();
        });
    }

    // Follows each call that can move the ICE state: the start of checks, a STUN datagram and the
    // tick. It can run many times while connected, so DTLS is started only if m_dtls is not there
    // yet.
    void after_ice_event()
    {
        if (m_closed || !m_ice) return;
        if (m_ice->current() == ice_agent::state::failed)
        {
            teardown(State::Failed);
            return;
        }
        if (m_ice->current() != ice_agent::state::connected) return;
        name_selected_pair();
        if (!m_dtls) start_dtls();
    }

    // The addresses follow the pair in use: the controlling side may nominate another one later.
    void name_selected_pair()
    {
        auto const remote = *m_ice->selected();
        // Without this, each tick would open a probe socket again for an unchanged pair.
        if (remote == m_named_remote) return;
        m_named_remote = remote;
        // Worked out before taking the lock, so that the owner's getters do not wait on socket
        // calls.
        std::string local = endpoint_text(local_endpoint_towards(remote));
        std::lock_guard lock(m_mutex);
        m_remote_address = endpoint_text(remote);
        m_local_address = std::move(local);
    }

    // Needs both descriptions, which is given once ICE has connected, because checks start after
    // the remote one is set.
    void start_dtls()
    {
        session_description local;
        session_description peer;
        {
            std::lock_guard lock(m_mutex);
            local = *m_local;
            peer = *m_remote;
        }
        // An answer already names our role. Our offer says actpass, so there the peer's choice
        // decides: passive makes us the client, active makes us the server.
        bool const client = local.setup == dtls_setup::active
                            || (local.setup == dtls_setup::actpass && peer.setup == dtls_setup::passive);
        m_dtls_client = client;
        dtls_transport::callbacks events;
        events.send_datagram = [this](std::span<std::uint8_t const> bytes) {
            // Looks the pair up at send time, so records follow a later nomination.
            send_datagram(*m_ice->selected(), bytes);
        };
        events.connected = [this] { start_sctp(); };
        events.received = [this](std::span<std::uint8_t const> packet) {
            if (m_sctp) m_sctp->receive_packet(packet);
        };
        // This can run inside a method of m_dtls; teardown() shuts the transport down but does not
        // destroy it.
        events.failed = [this](std::string const&) { teardown(State::Failed); };
        try
        {
            m_dtls = std::make_unique<dtls_transport>(m_certificate, client, peer.fingerprint, std::move(events));
        }
        catch (std::exception const&)
        {
            teardown(State::Failed);
            return;
        }
        // Started after the assignment because its events lead back to m_dtls through SCTP.
        m_dtls->start();
        // The exchange empties the member first; records from senders still not validated are
        // discarded with the list.
        for (auto& [from, bytes] : std::exchange(m_early_dtls, {}))
            if (m_dtls && m_ice->validated(from)) m_dtls->receive(bytes);
    }

    // Joins the probe's address with the real socket's port, as the probe has a port of its own.
    // Connecting a datagram socket sends nothing. If the probe fails, the address is the
    // unspecified one.
    udp::endpoint local_endpoint_towards(udp::endpoint const& remote)
    {
        boost::system::error_code ec;
        std::uint16_t const port = m_socket.local_endpoint(ec).port();
        // A connected datagram socket tells the address the kernel would send from.
        udp::socket probe(rtc_context());
        probe.open(remote.protocol(), ec);
        if (!ec) probe.connect(remote, ec);
        auto const address = ec ? boost::asio::ip::address() : probe.local_endpoint(ec).address();
        return {ec ? boost::asio::ip::address() : address, port};
    }

    // Runs from the DTLS connected event. The association's callbacks hold weak pointers, since
    // this object owns the association and strong ones would keep both alive forever.
    void start_sctp()
    {
        if (m_closed) return;
        std::weak_ptr<peer_connection_impl> weak = weak_from_this();
        sctp_association::callbacks events;
        // usrsctp posts packets it wrote from any thread; they may arrive after we are gone.
        events.send_packet = [weak](std::span<std::uint8_t const> packet) {
            if (auto const self = weak.lock(); self && self->m_dtls && !self->m_closed) self->m_dtls->send(packet);
        };
        events.connected = [weak] {
            if (auto const self = weak.lock()) self->set_state(State::Connected);
        };
        events.closed = [weak] {
            // The association's end reports Disconnected, while ICE and DTLS trouble reports
            // Failed. During our own teardown this does nothing, as m_closed is already set.
            if (auto const self = weak.lock()) self->teardown(State::Disconnected);
        };
        events.incoming_channel = [weak](std::shared_ptr<data_channel_state> state) {
            auto const self = weak.lock();
            if (!self) return;
            std::function<void(std::shared_ptr<DataChannel>)> callback;
            {
                std::lock_guard lock(self->m_mutex);
                callback = self->m_on_data_channel;
            }
            auto channel = std::make_shared<DataChannel>(std::move(state));
            // Without a callback the handle is dropped here, and its destructor closes the
            // channel.
            if (callback) callback(std::move(channel));
        };
        std::uint16_t remote_port;
        std::size_t remote_max_message;
        {
            std::lock_guard lock(m_mutex);
            remote_port = m_remote->sctp_port;
            remote_max_message = m_remote->max_message_size;
        }
        m_sctp = std::make_shared<sctp_association>(m_dtls_client, remote_port, remote_max_message, std::move(events));
        m_sctp->start();
        // Channels created before this point are opened now; later ones go straight to the
        // association.
        for (auto const& channel : std::exchange(m_waiting_channels, {})) m_sctp->open_channel(channel);
    }

    // Ends the connection once; the first caller decides the final state.
    void teardown(State final_state)
    {
        if (m_closed) return;
        // Set before anything is shut down, so events raised on the way return early.
        m_closed = true;
        if (m_sctp) m_sctp->close();
        // Must precede closing the socket, because the DTLS closing alert still goes out through
        // it.
        if (m_dtls) m_dtls->shutdown();
        // These channels did not reach the association, so they are marked closed and their owners
        // told here. The lock is released first because notify() takes it again.
        for (auto const& channel : std::exchange(m_waiting_channels, {}))
        {
            {
                std::lock_guard lock(channel->mutex);
                channel->state = data_channel_state::phase::closed;
            }
            channel->notify(&data_channel_state::on_closed);
        }
        boost::system::error_code ec;
        m_socket.close(ec);
        m_timer.cancel();
        m_resolver.cancel();
        // A close asked for by the owner changes the state without calling the state callback;
        // Failed and Disconnected go through set_state() and do call it.
        if (final_state == State::Closed)
        {
            std::lock_guard lock(m_mutex);
            m_state = State::Closed;
        }
        else
        {
            set_state(final_state);
        }
    }

    Configuration const m_config;
    // Created with the connection, so its fingerprint is ready for the first local description.
    dtls_certificate const m_certificate;
    std::string const m_ufrag;
    std::string const m_pwd;

    // Guards the fields from m_state to m_on_data_channel. Those from m_socket on belong to the
    // layer's thread and are used without a lock; the constants above need none.
    mutable std::mutex m_mutex;
    State m_state = State::New;
    GatheringState m_gathering = GatheringState::New;
    std::optional<session_description> m_local;
    std::optional<session_description> m_remote;
    std::optional<std::string> m_local_address;
    std::optional<std::string> m_remote_address;
    std::function<void(State)> m_on_state;
    std::function<void(GatheringState)> m_on_gathering;
    std::function<void(std::shared_ptr<DataChannel>)> m_on_data_channel;

    udp::socket m_socket;
    boost::asio::steady_timer m_timer;
    udp::resolver m_resolver;
    udp::endpoint m_sender;
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::array<std::uint8_t, 65536> m_datagram{};
    // The remote end of the pair the addresses name.
    std::optional<udp::endpoint> m_named_remote;
    bool m_v6 = false;
    // Set by teardown() whatever the final state, so unlike m_state it also covers Failed and
    // Disconnected.
    bool m_closed = false;
    bool m_awaiting_server = false;
    // Set once the name is resolved and the query sent; until then an absent query does not mean a
    // finished one.
    bool m_server_asked = false;
    bool m_gathering_done = false;
    bool m_dtls_client = false;
    std::vector<ice_candidate> m_host_candidates;
    std::unique_ptr<ice_agent> m_ice;
    std::unique_ptr<dtls_transport> m_dtls;
    std::shared_ptr<sctp_association> m_sctp;
    // Channels created before SCTP was up, in the order they will be opened.
    std::vector<std::shared_ptr<data_channel_state>> m_waiting_channels;
    std::vector<std::pair<udp::endpoint, std::vector<std::uint8_t>>> m_early_dtls;
};

PeerConnection::PeerConnection(Configuration const& config) : m_impl(std::make_shared<peer_connection_impl>(config)) {}

// Callbacks go first, because the teardown that close() posts runs after this object is gone. The
// implementation lives on until its last handler has finished.
PeerConnection::~PeerConnection()
{
    m_impl->forget_callbacks();
    m_impl->close();
}

void PeerConnection::close() { m_impl->close(); }
PeerConnection::State PeerConnection::state() const { return m_impl->state(); }
PeerConnection::GatheringState PeerConnection::gatheringState() const { return m_impl->gathering_state(); }
std::optional<Description> PeerConnection::localDescription() const { return m_impl->local_description(); }
std::optional<Description> PeerConnection::remoteDescription() const { return m_impl->remote_description(); }
std::optional<std::string> PeerConnection::localAddress() const { return m_impl->local_address(); }
std::optional<std::string> PeerConnection::remoteAddress() const { return m_impl->remote_address(); }

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label)
{
    return m_impl->create_data_channel(std::move(label));
}

void PeerConnection::setRemoteDescription(Description description) { m_impl->set_remote_description(description); }

void PeerConnection::onStateChange(std::function<void(State)> callback) { m_impl->on_state(std::move(callback)); }

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback)
{
    m_impl->on_gathering(std::move(callback));
}

void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback)
{
    m_impl->on_data_channel(std::move(callback));
}

} // namespace quillon::rtc
