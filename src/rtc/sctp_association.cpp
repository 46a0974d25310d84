// SCTP through usrsctp without its threads: the layer's thread feeds packets in, drives its timers
// and drains its socket; what usrsctp calls back on another thread only posts there.
#include "quillon/aux/sctp_association.hpp"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/aux/dcep_message.hpp"
#include "quillon/aux/rtc_runtime.hpp"

namespace quillon::rtc {

namespace {

// SCTP packets fit one DTLS record inside the DTLS path MTU.
constexpr std::uint32_t sctp_path_mtu = 1200;
// Stream numbers run from 0 to 1023. Each side opens channels on one parity, so it has 512 of them
// for its own use.
constexpr std::uint16_t stream_count = 1024;
constexpr std::size_t socket_buffer_size = 1024 * 1024;
constexpr auto timer_interval = std::chrono::milliseconds(10);

// Maps a plain number to each started association. usrsctp is given the number in place of a
// pointer, so a callback that arrives after the association has gone finds no entry or an expired
// one instead of touching freed memory. Counting from 1 keeps the number from turning into a null
// address.
struct association_registry
{
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, std::weak_ptr<sctp_association>> associations;
    std::uintptr_t next_id = 1;
};

// Left allocated for the life of the process, so associations destroyed and callbacks made during
// exit still find a live mutex and map.
association_registry& registry()
{
    static association_registry* const instance = new association_registry;
    return *instance;
}

// usrsctp's timers, run on the layer's thread while any association lives.
struct sctp_clock
{
    explicit sctp_clock(boost::asio::io_context& context) : timer(context) {}

    // The count has no lock, so add() and remove() belong on the layer's thread; the destructor
    // posts its remove() there for that reason. Only the first association starts the timer, and
    // resetting last keeps the idle time before it from being handed to usrsctp as elapsed time.
    void add()
    {
        if (associations++ > 0) return;
        last = std::chrono::steady_clock::now();
        arm();
    }
    void remove()
    {
        if (--associations == 0) timer.cancel();
    }
    void arm()
    {
        timer.expires_after(timer_interval);
        timer.async_wait([this](boost::system::error_code const& ec) {
            // A cancelled wait arrives with an error. A wait that had already expired when
            // cancel() ran arrives without one, so the count is checked too.
            if (ec || associations == 0) return;
            auto const now = std::chrono::steady_clock::now();
            auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            // Advancing by the whole milliseconds reported, not to now, carries the fraction over.
            // With ticks at 10.7 ms and 21.4 ms, the first reports 10 and leaves 0.7, and the
            // second reports 11, so 21 ms are counted and not 20.
            last += elapsed;
            usrsctp_handle_timers(std::uint32_t(elapsed.count()));
            arm();
        });
    }

    boost::asio::steady_timer timer;
    int associations = 0;
    std::chrono::steady_clock::time_point last;
};

sctp_clock& clock()
{
    static sctp_clock* const instance = new sctp_clock(rtc_context());
    return *instance;
}

// The size passed to usrsctp is that of Option, so the argument must have the very type the option
// expects; hence int(1) and not true at the calls.
template <typename Option>
void set_option(struct socket* socket, int level, int name, Option const& value)
{
    usrsctp_setsockopt(socket, level, name, &value, socklen_t(sizeof(value)));
}

// Undoes the padding that send_message() applies: a message under an "empty" identifier carries
// one filler byte, which counts as 0, while 5 bytes under any other identifier stay 5.
std::size_t payload_size(std::uint32_t ppid, std::size_t size)
{
    return ppid == ppid_string_empty || ppid == ppid_binary_empty ? 0 : size;
}

} // namespace

// usrsctp calls this for each packet it wants sent, on whichever thread made it work: a timer
// tick, an incoming packet or a send from elsewhere. The address is the registry number, not a
// pointer.
int sctp_association::conn_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t)
{
    // The shared pointer keeps the association alive through the call. It is declared before the
    // lock, so the mutex is released before the last reference could go.
    auto const self = find(address);
    if (!self) return 0;
    std::span<std::uint8_t const> const packet(static_cast<std::uint8_t const*>(buffer), length);
    {
        // On the layer's thread, with none waiting, the packet goes out at once, uncopied; a packet
        // written on another thread waits for the layer's, and so does any after it, in order.
        std::lock_guard lock(self->m_packets_mutex);
        if (!self->m_waiting_packets.empty() || !rtc_context().get_executor().running_in_this_thread())
        {
            // A queue that is not empty already has a send posted for it, and that one send takes
            // the whole batch. Three packets written in a row from another thread therefore cost
            // one post.
            if (self->m_waiting_packets.empty())
                boost::asio::post(rtc_context(), [self] { self->send_waiting_packets(); });
            // Copied because the buffer belongs to usrsctp and does not outlast this call.
            self->m_waiting_packets.emplace_back(packet.begin(), packet.end());
            return 0;
        }
    }
    if (!self->m_ended) self->m_events.send_packet(packet);
    return 0;
}

// Swaps the queue out under the lock and sends outside it, so threads writing packets are not held
// up by the callback. A packet queued after the swap finds an empty queue and posts the next run.
void sctp_association::send_waiting_packets()
{
    std::vector<std::vector<std::uint8_t>> packets;
    {
        std::lock_guard lock(m_packets_mutex);
        packets.swap(m_waiting_packets);
    }
    for (auto const& packet : packets)
        if (!m_ended) m_events.send_packet(packet);
}

// May run inside a usrsctp call and on any thread, so it reads nothing itself and leaves the work
// to a posted drain().
void sctp_association::upcall(struct socket*, void* argument, int)
{
    if (auto const self = find(argument)) self->schedule_drain();
}

// The returned reference outlives the registry lock. If it turns out to be the last one, the
// destructor can take the same mutex without deadlocking.
std::shared_ptr<sctp_association> sctp_association::find(void* address)
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto const it = r.associations.find(reinterpret_cast<std::uintptr_t>(address));
    return it == r.associations.end() ? nullptr : it->second.lock();
}

// Takes a registry number but does not enter the map yet, since weak_from_this() works only once a
// shared_ptr owns the object; start() does that. A remote limit of 0 means the peer sets none, so
// the local limit applies; otherwise the smaller of the two does.
sctp_association::sctp_association(bool dtls_client, std::uint16_t remote_port, std::size_t remote_max_message_size,
                                   callbacks events)
    : m_id([] {
          auto& r = registry();
          std::lock_guard lock(r.mutex);
          return r.next_id++;
      }()),
      m_even_streams(dtls_client),
      m_remote_port(remote_port),
      m_max_message_size(remote_max_message_size == 0 ? local_max_message_size
                                                      : std::min(remote_max_message_size, local_max_message_size)),
      m_events(std::move(events)),
      m_buffer(local_max_message_size + 4096)
{
    static std::once_flag usrsctp_started;
    // The usrsctp stack and its sysctl values are shared by the process, so they are set up once,
    // before the first association can open a socket.
    std::call_once(usrsctp_started, [] {
        usrsctp_init_nothreads(0, &sctp_association::conn_output, nullptr);
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_sendspace(socket_buffer_size);
        usrsctp_sysctl_set_sctp_recvspace(socket_buffer_size);
        // Acknowledge at once: the peer's congestion window grows with every SACK.
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    });
}

sctp_association::~sctp_association()
{
    {
        // The lock ends with this block because usrsctp_close() can emit a packet, and
        // conn_output() then takes the registry mutex through find().
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.associations.erase(m_id);
    }
    if (m_socket != nullptr) usrsctp_close(m_socket);
    // The last reference may be dropped on any thread, so the count is lowered by a post. After
    // end() the flag is already false and nothing is counted twice.
    if (m_ticking) boost::asio::post(rtc_context(), [] { clock().remove(); });
    usrsctp_deregister_address(reinterpret_cast<void*>(m_id));
}

// Registration comes before the socket because connecting can emit the first packet at once, and
// conn_output() would drop it if find() failed. The object must already be owned by a shared_ptr,
// and the call belongs on the layer's thread because it changes the clock's count.
void sctp_association::start()
{
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        r.associations[m_id] = weak_from_this();
    }
    void* const address = reinterpret_cast<void*>(m_id);
    usrsctp_register_address(address);
    clock().add();
    m_ticking = true;

    struct socket* const socket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (socket == nullptr)
    {
        // Gives back the clock's count and reports closed(), which the owner can therefore receive
        // before start() returns.
        end(true);
        return;
    }
    {
        // Senders on other threads read the pointer under this mutex in send_message().
        std::lock_guard lock(m_socket_mutex);
        m_socket = socket;
    }
    usrsctp_set_upcall(socket, &sctp_association::upcall, address);
    // Keeps reads in drain() from blocking the layer's thread, and makes connect return
    // EINPROGRESS while the handshake goes on.
    usrsctp_set_non_blocking(socket, 1);

    // With a linger time of zero, closing aborts the association at once instead of waiting for
    // unsent data.
    set_option(socket, SOL_SOCKET, SO_LINGER, linger{1, 0});
    // Without this, drain() gets no stream number or payload identifier with a message and would
    // skip it.
    set_option(socket, IPPROTO_SCTP, SCTP_RECVRCVINFO, int(1));
    set_option(socket, IPPROTO_SCTP, SCTP_NODELAY, int(1));
    // Closing a single channel is done by resetting its stream, which must be enabled first.
    set_option(socket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET,
               sctp_assoc_value{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ});
    for (std::uint16_t const type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT})
    {
        sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_on = 1;
        event.se_type = type;
        set_option(socket, IPPROTO_SCTP, SCTP_EVENT, event);
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = stream_count;
    init.sinit_max_instreams = stream_count;
    set_option(socket, IPPROTO_SCTP, SCTP_INITMSG, init);
    sctp_paddrparams path{};
    // Discovery is turned off so that the fixed path MTU below stays in force.
    path.spp_flags = SPP_PMTUD_DISABLE;
    path.spp_pathmtu = sctp_path_mtu;
    set_option(socket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, path);
    set_option(socket, SOL_SOCKET, SO_SNDBUF, int(socket_buffer_size));
    set_option(socket, SOL_SOCKET, SO_RCVBUF, int(socket_buffer_size));

    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(default_sctp_port);
    // Both ends carry the same address, the registry number. usrsctp hands it back to
    // conn_output() and matches it against the one given to receive_packet().
    local.sconn_addr = address;
    sockaddr_conn remote = local;
    remote.sconn_port = htons(m_remote_port);
    // Both ends connect: SCTP settles the crossing INITs into one association.
    if (usrsctp_bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0
        || (usrsctp_connect(socket, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0 && errno != EINPROGRESS))
    {
        end(true);
    }
}

// Replies may leave through conn_output() within this call, but received messages are not handled
// here: the upcall posts a drain() that reads them.
void sctp_association::receive_packet(std::span<std::uint8_t const> packet)
{
    if (m_ended) return;
    usrsctp_conninput(reinterpret_cast<void*>(m_id), packet.data(), packet.size(), 0);
}

void sctp_association::schedule_drain()
{
    // Many upcalls before the posted handler runs collapse into one drain().
    if (m_drain_scheduled.exchange(true)) return;
    boost::asio::post(rtc_context(), [self = shared_from_this()] {
        // Cleared before reading, so an upcall that comes in during drain() posts another run.
        // Cleared afterwards, that wakeup would be lost.
        self->m_drain_scheduled = false;
        self->drain();
    });
}

void sctp_association::drain()
{
    // Checked again on each pass, because handling a notification can call end(), which takes the
    // socket away.
    while (!m_ended && m_socket != nullptr)
    {
        sctp_rcvinfo info{};
        socklen_t info_size = sizeof(info);
        unsigned int info_type = SCTP_RECVV_NOINFO;
        sockaddr_conn from{};
        socklen_t from_size = sizeof(from);
        int flags = 0;
        ssize_t const n = usrsctp_recvv(m_socket, m_buffer.data(), m_buffer.size(), reinterpret_cast<sockaddr*>(&from),
                                        &from_size, &info, &info_size, &info_type, &flags);
        // On a non-blocking socket this is the usual way out: nothing is left to read.
        if (n < 0) break;
        if (n == 0)
        {
            end(true);
            return;
        }
        std::span<std::uint8_t const> const bytes(m_buffer.data(), std::size_t(n));
        // Parts are gathered until MSG_EOR marks the last one. Notifications have their own
        // buffer, so one that arrives between two parts of a message does not get mixed into it.
        auto& assembled = (flags & MSG_NOTIFICATION) != 0 ? m_notification : m_message;
        assembled.insert(assembled.end(), bytes.begin(), bytes.end());
        if ((flags & MSG_EOR) == 0) continue;
        if ((flags & MSG_NOTIFICATION) != 0)
            handle_notification(assembled);
        else if (info_type == SCTP_RECVV_RCVINFO)
            handle_message(info.rcv_sid, ntohl(info.rcv_ppid), assembled);
        assembled.clear();
    }
    // The upcall also signals room in the send buffer, so each drain retries what was held back.
    // After end() the channel map is empty and this does nothing.
    flush_outgoing();
}

// The size is checked for the common header first and again for each event type before its own
// fields are read.
void sctp_association::handle_notification(std::span<std::uint8_t const> bytes)
{
    if (bytes.size() < sizeof(sctp_notification::sn_header)) return;
    auto const* const notification = reinterpret_cast<sctp_notification const*>(bytes.data());
    switch (notification->sn_header.sn_type)
    {
    case SCTP_ASSOC_CHANGE: {
        if (bytes.size() < sizeof(sctp_assoc_change)) return;
        auto const state = notification->sn_assoc_change.sac_state;
        // Acts on the first COMM_UP alone, so connected() is reported once. The flag is set before
        // the callback, so a channel opened from within it gets its stream directly instead of
        // joining the waiting list.
        if (state == SCTP_COMM_UP && !m_connected)
        {
            m_connected = true;
            m_events.connected();
            for (auto const& channel : std::exchange(m_waiting_channels, {})) assign_stream(channel);
        }
        else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP || state == SCTP_CANT_STR_ASSOC)
        {
            end(true);
        }
        break;
    }
    case SCTP_STREAM_RESET_EVENT: {
        if (bytes.size() < sizeof(sctp_stream_reset_event)) return;
        auto const& event = notification->sn_strreset_event;
        std::size_t const count =
            (std::min<std::size_t>(event.strreset_length, bytes.size()) - sizeof(sctp_stream_reset_event))
            / sizeof(std::uint16_t);
        bool const incoming = (event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
        // A refused or failed reset changed nothing, so the channels keep their state.
        if ((event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0) break;
        for (std::size_t i = 0; i < count; ++i)
        {
            std::uint16_t stream;
            std::memcpy(&stream, bytes.data() + sizeof(sctp_stream_reset_event) + i * sizeof(stream), sizeof(stream));
            handle_stream_reset(stream, incoming);
        }
        break;
    }
    default: break;
    }
}

// Acts on the peer's resets and ignores the completion of our own. A stream we closed first thus
// stays in the map, and its number is not given out again, until the peer has reset its side as
// well.
void sctp_association::handle_stream_reset(std::uint16_t stream, bool incoming)
{
    auto const it = m_channels.find(stream);
    if (it == m_channels.end()) return;
    // A copy, since erasing the entry below would end the reference.
    auto const channel = it->second;
    if (!incoming) return;
    // The peer closed its side: close ours too, and forget the stream.
    m_channels.erase(it);
    bool was_closed;
    {
        std::lock_guard lock(channel->mutex);
        was_closed = channel->state == data_channel_state::phase::closed;
        channel->state = data_channel_state::phase::closed;
    }
    // A channel already marked closed is just forgotten. Otherwise the reset is answered and the
    // owner told, after the channel's mutex has been released.
    if (!was_closed)
    {
        reset_stream(stream);
        channel->notify(&data_channel_state::on_closed);
    }
}

// Control messages open or acknowledge a channel; text and binary go to the queue of the channel
// on that stream. Data for an unknown stream, a closed channel or another identifier is dropped.
void sctp_association::handle_message(std::uint16_t stream, std::uint32_t ppid, std::span<std::uint8_t const> bytes)
{
    auto const it = m_channels.find(stream);
    if (ppid == ppid_dcep)
    {
        auto const message = parse_dcep(bytes);
        if (!message) return;
        if (auto const* const open = std::get_if<dcep_open>(&*message))
        {
            // An open request for a stream already in use is ignored, so it cannot replace the
            // existing channel.
            if (it != m_channels.end()) return;
            auto channel = std::make_shared<data_channel_state>(open->label);
            // No lock is needed while filling this in, as nothing else holds the new channel until
            // it is handed to the owner.
            channel->state = data_channel_state::phase::open;
            channel->stream = stream;
            channel->association = weak_from_this();
            channel->max_message_size = m_max_message_size;
            m_channels.emplace(stream, channel);
            auto const ack = write_dcep(dcep_ack{});
            // Sent before the owner receives the channel, so the acknowledgement precedes whatever
            // the owner sends on it.
            send_message(stream, ppid_dcep, ack);
            m_events.incoming_channel(std::move(channel));
        }
        else if (it != m_channels.end())
        {
            bool opened = false;
            {
                std::lock_guard lock(it->second->mutex);
                // Only a connecting channel opens, so a repeated acknowledgement does not call
                // on_open again and a closed channel is not revived.
                if (it->second->state == data_channel_state::phase::connecting)
                {
                    it->second->state = data_channel_state::phase::open;
                    opened = true;
                }
            }
            if (opened) it->second->notify(&data_channel_state::on_open);
        }
        return;
    }
    if (it == m_channels.end()) return;
    auto const& channel = it->second;
    std::span<std::uint8_t const> const payload = bytes.first(payload_size(ppid, bytes.size()));
    {
        std::lock_guard lock(channel->mutex);
        if (channel->state == data_channel_state::phase::closed) return;
        if (ppid == ppid_string || ppid == ppid_string_empty)
            channel->received.emplace_back(std::string(payload.begin(), payload.end()));
        else if (ppid == ppid_binary || ppid == ppid_binary_empty)
            channel->received.emplace_back(binary(reinterpret_cast<std::byte const*>(payload.data()),
                                                  reinterpret_cast<std::byte const*>(payload.data()) + payload.size()));
        else
            return;
        channel->available += payload.size();
    }
    channel->notify(&data_channel_state::on_available);
}

void sctp_association::open_channel(std::shared_ptr<data_channel_state> const& channel)
{
    if (m_ended)
    {
        std::lock_guard lock(channel->mutex);
        channel->state = data_channel_state::phase::closed;
        return;
    }
    if (!m_connected)
        m_waiting_channels.push_back(channel);
    else
        assign_stream(channel);
}

void sctp_association::assign_stream(std::shared_ptr<data_channel_state> const& channel)
{
    // The two ends use opposite parities, so both can open channels at the same moment without
    // picking the same number. With 0 and 2 taken on the even side, the search stops at 4; it goes
    // no further than 1022, or 1023 on the odd side.
    std::uint16_t stream = m_even_streams ? 0 : 1;
    while (m_channels.contains(stream) && stream < stream_count - 2) stream = std::uint16_t(stream + 2);
    if (m_channels.contains(stream)) return;
    dcep_open open;
    {
        std::lock_guard lock(channel->mutex);
        // The channel may have been closed while it waited for the connection; it then takes no
        // stream.
        if (channel->state == data_channel_state::phase::closed) return;
        channel->stream = stream;
        channel->association = weak_from_this();
        channel->max_message_size = m_max_message_size;
        open.label = channel->label;
    }
    // Entered before the open message is sent, so the acknowledgement finds the channel. It stays
    // in the connecting phase until then.
    m_channels.emplace(stream, channel);
    send_message(stream, ppid_dcep, write_dcep(open));
}

void sctp_association::close_channel(std::shared_ptr<data_channel_state> const& channel)
{
    std::optional<std::uint16_t> stream;
    {
        std::lock_guard lock(channel->mutex);
        // Empty if the channel never got a stream; then there is nothing to reset and taking it
        // off the waiting list is enough.
        stream = channel->stream;
    }
    std::erase(m_waiting_channels, channel);
    // The entry stays in the map here; handle_stream_reset() removes it when the peer's reset
    // arrives.
    if (stream && m_channels.contains(*stream) && !m_ended) reset_stream(*stream);
    channel->notify(&data_channel_state::on_closed);
}

void sctp_association::reset_stream(std::uint16_t stream)
{
    if (m_socket == nullptr) return;
    // The struct ends in a variable list of stream numbers, so the storage has room for one 16-bit
    // entry behind it.
    std::uint8_t storage[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)] = {};
    auto* const reset = reinterpret_cast<sctp_reset_streams*>(storage);
    reset->srs_assoc_id = SCTP_ALL_ASSOC;
    reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    reset->srs_number_streams = 1;
    std::memcpy(storage + sizeof(sctp_reset_streams), &stream, sizeof(stream));
    usrsctp_setsockopt(m_socket, IPPROTO_SCTP, SCTP_RESET_STREAMS, storage, socklen_t(sizeof(storage)));
}

// Can be called from other threads: m_socket_mutex is held over the send, and end() takes the
// pointer under the same mutex before closing. A sender thus either finishes first or finds null
// and returns failed.
sctp_association::send_result sctp_association::send_message(std::uint16_t stream, std::uint32_t ppid,
                                                             std::span<std::uint8_t const> bytes)
{
    // An empty message goes out as one byte under the "empty" identifiers.
    static constexpr std::uint8_t empty_payload[1] = {0};
    if (bytes.empty())
    {
        bytes = empty_payload;
        if (ppid == ppid_string)
            ppid = ppid_string_empty;
        else if (ppid == ppid_binary)
            ppid = ppid_binary_empty;
    }
    sctp_sendv_spa info{};
    info.sendv_flags = SCTP_SEND_SNDINFO_VALID;
    info.sendv_sndinfo.snd_sid = stream;
    info.sendv_sndinfo.snd_flags = SCTP_EOR;
    // The identifier travels in network byte order; drain() converts it back with ntohl.
    info.sendv_sndinfo.snd_ppid = htonl(ppid);

    std::lock_guard lock(m_socket_mutex);
    if (m_socket == nullptr) return send_result::failed;
    ssize_t const sent = usrsctp_sendv(m_socket, bytes.data(), bytes.size(), nullptr, 0, &info, socklen_t(sizeof(info)),
                                       SCTP_SENDV_SPA, 0);
    if (sent >= 0) return send_result::sent;
    return errno == EWOULDBLOCK || errno == EAGAIN ? send_result::would_block : send_result::failed;
}

void sctp_association::flush_outgoing()
{
    for (auto const& [stream, channel] : m_channels)
    {
        bool became_low = false;
        {
            // Held while send_message() takes m_socket_mutex, so the order is channel mutex first,
            // then socket mutex. Taking them the other way round elsewhere could deadlock.
            std::lock_guard lock(channel->mutex);
            if (channel->outgoing.empty()) continue;
            std::size_t const before = channel->buffered;
            while (!channel->outgoing.empty())
            {
                auto const& message = channel->outgoing.front();
                auto const result = send_message(stream, message.ppid, message.bytes);
                // The message stays at the front and is tried again by the next drain(), which
                // keeps the channel's order.
                if (result == send_result::would_block) break;
                channel->buffered -= message.bytes.size();
                channel->outgoing.pop_front();
            }
            // True only when this pass crosses the threshold. With a threshold of 1000, going from
            // 5000 to 800 notifies, while going from 900 to 300 does not.
            became_low =
                before > channel->buffered_low_threshold && channel->buffered <= channel->buffered_low_threshold;
        }
        if (became_low) channel->notify(&data_channel_state::on_buffered_low);
    }
}

// Ends the association once; later calls return at the first check. The flag is set before
// anything else, so whatever the steps below set off already sees an ended association.
void sctp_association::end(bool notify)
{
    if (m_ended) return;
    m_ended = true;
    struct socket* socket = nullptr;
    {
        std::lock_guard lock(m_socket_mutex);
        socket = std::exchange(m_socket, nullptr);
    }
    if (socket != nullptr)
    {
        // Removed first, so closing the socket does not schedule another drain().
        usrsctp_set_upcall(socket, nullptr, nullptr);
        usrsctp_close(socket);
    }
    if (std::exchange(m_ticking, false)) clock().remove();
    // Both lists are emptied into a local one before any channel is notified, so a call back into
    // this object does not disturb the loop.
    auto channels = std::exchange(m_waiting_channels, {});
    for (auto const& entry : std::exchange(m_channels, {})) channels.push_back(entry.second);
    for (auto const& channel : channels)
    {
        bool was_closed;
        {
            std::lock_guard lock(channel->mutex);
            was_closed = channel->state == data_channel_state::phase::closed;
            channel->state = data_channel_state::phase::closed;
        }
        if (!was_closed) channel->notify(&data_channel_state::on_closed);
    }
    // False when the owner itself asked through close(): channels still hear on_closed, but the
    // owner gets no closed() for its own request.
    if (notify) m_events.closed();
}

void sctp_association::close() { end(false); }

} // namespace quillon::rtc
