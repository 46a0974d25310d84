// The client side of an HTTP/1.0 CONNECT tunnel through a proxy, fed bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/aux/proxy_handshake.hpp"

namespace quillon::aux {

class http_connect_handshake final : public proxy_handshake
{
public:
    // A proxy's reply head beyond this is refused: nothing legitimate sends that much before a tunnel.
    static constexpr std::size_t max_head_size = 8 * 1024;

    void set_username(std::string_view user, std::string_view password)
    {
        m_user_name = user;
        m_password = password;
    }
    void set_dst_name(std::string_view host) { m_dst_name = host; }
    void clear_dst_name() noexcept override { m_dst_name.clear(); }
    void set_no_connect(bool b) noexcept { m_no_connect = b; }

    std::string const& user_name() const noexcept { return m_user_name; }
    std::string const& password() const noexcept { return m_password; }
    std::string const& dst_name() const noexcept { return m_dst_name; }
    bool no_connect() const noexcept { return m_no_connect; }

    handshake_step start(tcp_endpoint const& destination) override;
    handshake_step on_written() override;
    handshake_step on_read() override;

private:
    std::vector<char> m_buffer;
    std::string m_user_name;
    std::string m_password;
    std::string m_dst_name;
    bool m_no_connect = false;
};

// Whether head (a reply head read byte by byte) ends in a blank line, "\n\n" or "\r\n\r\n".
bool http_head_complete(std::span<char const> head) noexcept;

// The status of a complete reply head: the number after its first space (an optional '-' and at
// least one digit); nothing when there is none or it overflows.
std::optional<int> http_head_status(std::string_view head) noexcept;

} // namespace quillon::aux
