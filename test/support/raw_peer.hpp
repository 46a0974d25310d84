// The far end of a test connection on 127.0.0.1: an acceptor and a socket the test drives with
// plain blocking calls, each bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quillon/error_code.hpp"

namespace quillon::test {

using boost::asio::ip::tcp;

inline tcp::endpoint loopback(std::uint16_t port = 0) { return {boost::asio::ip::make_address("127.0.0.1"), port}; }

// Listens from construction; `accept` takes the one connection the test expects.
struct raw_peer
{
    raw_peer() : acceptor(ioc, loopback()) {}

    tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }

    bool accept()
    {
        bool done = false;
        acceptor.async_accept(socket, [&](error_code const&) { done = true; });
        finish(acceptor, done);
        return socket.is_open();
    }

    // Reads exactly n bytes, or what arrived before the end or 5 seconds.
    std::string read(std::size_t n)
    {
        std::string out(n, '\0');
        std::size_t got = 0;
        bool done = false;
        boost::asio::async_read(socket, boost::asio::buffer(out), [&](error_code const&, std::size_t k) {
            got = k;
            done = true;
        });
        finish(socket, done);
        out.resize(got);
        return out;
    }

    // One length-prefixed message: its id and body, without the length; empty for a keep-alive or
    // when none arrived.
    std::string read_message()
    {
        std::string const length = read(4);
        if (length.size() != 4) return {};
        auto const* p = reinterpret_cast<unsigned char const*>(length.data());
        return read((std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3]);
    }

    void write(std::string_view bytes) { boost::asio::write(socket, boost::asio::buffer(bytes.data(), bytes.size())); }

    boost::asio::io_context ioc;
    tcp::acceptor acceptor;
    tcp::socket socket{ioc};

private:
    // Runs the one pending operation on `io` for up to 5 seconds. One still pending then is
    // cancelled and ended here: left pending, it would write into its caller's gone locals and
    // take bytes meant for the next call.
    template <typename IoObject>
    void finish(IoObject& io, bool const& done)
    {
        ioc.restart();
        ioc.run_for(std::chrono::seconds(5));
        if (done) return;
        error_code ignored;
        io.cancel(ignored);
        ioc.restart();
        for (int i = 0; i < 10 && !done; ++i) ioc.run_one_for(std::chrono::seconds(1));
    }
};

} // namespace quillon::test
