// The client side of an I2P SAM 3.1 exchange, fed bytes: HELLO, then one command and its reply
// line, or a name lookup on a control connection that is already open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/aux/proxy_handshake.hpp"

namespace quillon::aux {

// The six tunnel numbers of SESSION CREATE, in the order the command names them.
struct i2p_session_options
{
    std::int32_t inbound_quantity = 3;
    std::int32_t outbound_quantity = 3;
    std::int32_t inbound_length = 3;
    std::int32_t outbound_length = 3;
    std::int32_t inbound_length_variance = 0;
    std::int32_t outbound_length_variance = 0;
};

// What a reply line says; the views point into the line.
struct sam_reply
{
    // The first two words were the expected ones.
    bool well_formed = false;
    // A value of the "i2p error" category: 0 for RESULT=OK or no RESULT at all.
    int result = 0;
    std::optional<std::string_view> value;
    std::optional<std::string_view> destination;
};

// line holds no line feed; first and second are the words the reply must start with.
sam_reply parse_sam_reply(std::string_view line, std::string_view first, std::string_view second) noexcept;

// Destinations travel in I2P's Base64 alphabet; a name may hold no blank, control byte or quote.
// Either would otherwise add options or whole commands to the line that carries it.
bool valid_i2p_destination(std::string_view destination) noexcept;
bool valid_i2p_name(std::string_view name) noexcept;

class sam_handshake final : public proxy_handshake
{
public:
    enum class command : std::uint8_t
    {
        none = 0,
        create_session = 1,
        connect = 2,
        accept = 3,
        name_lookup = 4,
        // The accept was answered; the next line names the peer.
        incoming = 5,
    };

    // A command line of 1024 characters or more is not sent.
    static constexpr std::size_t max_command_length = 1023;
    // A longer reply line is no bridge's.
    static constexpr std::size_t max_reply_line = 16 * 1024;

    void set_command(command c) noexcept { m_command = c; }
    // The text is the session connection's and outlives every exchange that uses it.
    void set_session_id(char const* id) noexcept { m_session_id = id; }
    void set_destination(std::string d) { m_destination = std::move(d); }
    void set_local_i2p_endpoint(std::string d) { m_local_i2p_endpoint = std::move(d); }
    void set_name_lookup(std::string n) { m_name_lookup = std::move(n); }
    void set_session_options(i2p_session_options const& o) noexcept { m_options = o; }

    command get_command() const noexcept { return m_command; }
    char const* session_id() const noexcept { return m_session_id; }
    std::string const& destination() const noexcept { return m_destination; }
    std::string const& local_i2p_endpoint() const noexcept { return m_local_i2p_endpoint; }
    std::string const& name_lookup() const noexcept { return m_name_lookup; }
    i2p_session_options const& session_options() const noexcept { return m_options; }
    // Released after each successful exchange.
    std::vector<char> const& buffer() const noexcept { return m_buffer; }

    // The bridge is connected: say HELLO. The destination endpoint means nothing to a bridge.
    handshake_step start(tcp_endpoint const& destination) override;
    handshake_step on_written() override;
    handshake_step on_read() override;
    void clear_dst_name() noexcept override {}

    // NAMING LOOKUP for the lookup name, on a control connection whose session exists.
    handshake_step start_name_lookup();

private:
    enum class awaiting : std::uint8_t
    {
        hello = 0,
        stream_connect = 1,
        stream_accept = 2,
        session_create = 3,
        naming_lookup = 4,
    };

    handshake_step send(awaiting reply, std::initializer_list<std::string_view> parts);
    handshake_step read_byte();
    handshake_step on_line();
    handshake_step succeed();

    std::vector<char> m_buffer;
    char const* m_session_id = nullptr;
    std::string m_destination;
    std::string m_local_i2p_endpoint;
    std::string m_name_lookup;
    i2p_session_options m_options;
    command m_command = command::create_session;
    awaiting m_awaiting = awaiting::hello;
};

} // namespace quillon::aux
