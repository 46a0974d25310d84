// The client side of a SOCKS5 (with user name and password) or SOCKS4 CONNECT, fed bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/aux/proxy_handshake.hpp"

namespace quillon::aux {

// The error of a SOCKS5 reply code other than 0 (succeeded).
error_code socks5_reply_error(int code);

class socks_handshake final : public proxy_handshake
{
public:
    // The protocol's length fields are one byte wide.
    static constexpr std::size_t max_field_length = 255;

    // Each cut to its first 255 bytes.
    void set_username(std::string_view user, std::string_view password);
    void set_dst_name(std::string_view host);
    void set_version(int v) noexcept { m_version = v; }
    void set_command(int c) noexcept { m_command = c; }

    std::string const& user_name() const noexcept { return m_user_name; }
    std::string const& password() const noexcept { return m_password; }
    std::string const& dst_name() const noexcept { return m_dst_name; }
    void clear_dst_name() noexcept override { m_dst_name.clear(); }
    int version() const noexcept { return m_version; }
    int command() const noexcept { return m_command; }
    // Empty once a handshake succeeded.
    std::vector<char> const& buffer() const noexcept { return m_buffer; }

    handshake_step start(tcp_endpoint const& destination) override;
    handshake_step on_written() override;
    handshake_step on_read() override;

private:
    enum class state : std::uint8_t
    {
        greeting,
        method_reply,
        credentials,
        credentials_reply,
        request,
        reply_head,
        reply_tail,
    };

    handshake_step send_request();
    handshake_step on_method_reply();
    handshake_step on_credentials_reply();
    handshake_step on_reply_head();
    handshake_step succeed();
    handshake_step read(std::size_t n);
    handshake_step write() { return handshake_step::write(m_buffer); }

    std::vector<char> m_buffer;
    std::string m_user_name;
    std::string m_password;
    std::string m_dst_name;
    int m_version = 5;
    int m_command = 1;
    state m_state = state::greeting;
    tcp_endpoint m_destination;
};

} // namespace quillon::aux
