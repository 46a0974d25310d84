// A NAT-PMP/PCP gateway a test runs on a loopback address of its own, and the bytes of its answers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillon/error_code.hpp"

namespace quillon::test {

// A gateway on 127.0.0.<n>:5351 (or ::1) that records what arrives and answers what the test says,
// at once when it has an answer function.
class fake_gateway
{
public:
    using answer_function = std::function<std::string(std::string const& request)>;

    fake_gateway(boost::asio::io_context& ioc, char const* ip)
        : m_socket(ioc, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address(ip), 5351))
    {
        receive();
    }

    void reply(std::string const& bytes) { m_socket.send_to(boost::asio::buffer(bytes), m_client); }
    boost::asio::ip::udp::endpoint client() const { return m_client; }

    std::vector<std::string> received;
    answer_function answer;

private:
    void receive()
    {
        m_socket.async_receive_from(boost::asio::buffer(m_buffer), m_client,
                                    [this](error_code const& ec, std::size_t n) {
                                        if (ec) return;
                                        received.emplace_back(m_buffer.data(), n);
                                        if (answer) reply(answer(received.back()));
                                        receive();
                                    });
    }

    boost::asio::ip::udp::socket m_socket;
    std::array<char, 1500> m_buffer{};
    boost::asio::ip::udp::endpoint m_client;
};

inline std::uint32_t read32(std::string const& s, std::size_t at)
{
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16)
           | (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}

inline std::string be16(int v) { return {char(v >> 8), char(v & 0xff)}; }
inline std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// The PCP answer to a 60-byte request: its nonce, protocol and ports, with result and lifetime.
inline std::string pcp_answer(std::string const& request, int result, std::uint32_t lifetime,
                              std::string const& external)
{
    std::string r{char(2), char(0x81), 0, char(result)};
    r += be32(lifetime);
    r += std::string(16, '\0');
    r += request.substr(24, 20);
    return r + external;
}

} // namespace quillon::test
