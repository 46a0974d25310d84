// The engine's WebRTC data-channel layer: peer connections negotiated with SDP offers and answers,
// and the data channels they open. Callbacks run on the layer's own thread; an owner that may be
// gone by then captures a weak reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quillon/aux/session_description.hpp"

namespace quillon::rtc {

using binary = std::vector<std::byte>;
using message_variant = std::variant<binary, std::string>;

enum class LogLevel
{
    None = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Info = 4,
    Debug = 5,
    Verbose = 6
};
using LogCallback = std::function<void(LogLevel, std::string)>;

// The layer writes no log of its own; this only records the level asked for.
void InitLogger(LogLevel level, LogCallback callback = nullptr);

// A STUN server, "host:port" or "stun:host:port" (port 3478 when left out); throws
// std::invalid_argument for any other text.
struct IceServer
{
    explicit IceServer(std::string const& url);

    std::string hostname;
    std::uint16_t port = 3478;
};

struct Configuration
{
    std::vector<IceServer> iceServers;
};

// An offer or answer; throws std::invalid_argument when the SDP cannot carry a data channel.
class Description
{
public:
    Description(std::string const& sdp, std::string type);
    explicit Description(session_description description);

    std::string typeString() const { return m_description.type; }
    session_description const& parsed() const { return m_description; }
    operator std::string() const;

private:
    session_description m_description;
};

struct data_channel_state;
class peer_connection_impl;

class DataChannel
{
public:
    explicit DataChannel(std::shared_ptr<data_channel_state> state);
    ~DataChannel();
    DataChannel(DataChannel const&) = delete;
    DataChannel& operator=(DataChannel const&) = delete;

    std::string label() const;
    bool isOpen() const;
    bool isClosed() const;
    void close();

    // True when the message went out at once, false when it waits in the channel's buffer.
    // Throws std::invalid_argument when the message is larger than maxMessageSize(), and
    // std::runtime_error when the channel is not open or the association refused the message.
    bool send(message_variant data);
    bool send(std::byte const* data, std::size_t size);

    std::optional<message_variant> receive();
    std::size_t availableAmount() const;
    std::size_t maxMessageSize() const;
    std::size_t bufferedAmount() const;
    void setBufferedAmountLowThreshold(std::size_t amount);

    void onOpen(std::function<void()> callback);
    void onClosed(std::function<void()> callback);
    void onAvailable(std::function<void()> callback);
    void onBufferedAmountLow(std::function<void()> callback);

private:
    std::shared_ptr<data_channel_state> m_state;
};

class PeerConnection
{
public:
    enum class State : int
    {
        New = 0,
        Connecting = 1,
        Connected = 2,
        Disconnected = 3,
        Failed = 4,
        Closed = 5
    };
    enum class GatheringState : int
    {
        New = 0,
        InProgress = 1,
        Complete = 2
    };

    explicit PeerConnection(Configuration const& config = {});
    ~PeerConnection();
    PeerConnection(PeerConnection const&) = delete;
    PeerConnection& operator=(PeerConnection const&) = delete;

    void close();

    State state() const;
    GatheringState gatheringState() const;
    // Holds every gathered candidate once gathering is complete.
    std::optional<Description> localDescription() const;
    std::optional<Description> remoteDescription() const;
    // "ip:port" of the selected candidate pair's ends, IPv6 addresses without brackets.
    std::optional<std::string> localAddress() const;
    std::optional<std::string> remoteAddress() const;

    // The first channel makes the local offer and starts gathering.
    std::shared_ptr<DataChannel> createDataChannel(std::string label);
    // An offer is answered at once; throws std::invalid_argument for a description that does not
    // fit the connection's state.
    void setRemoteDescription(Description description);

    void onStateChange(std::function<void(State)> callback);
    void onGatheringStateChange(std::function<void(GatheringState)> callback);
    void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback);

private:
    std::shared_ptr<peer_connection_impl> m_impl;
};

} // namespace quillon::rtc
