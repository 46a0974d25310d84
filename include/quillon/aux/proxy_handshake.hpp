// A proxy handshake as a state machine: it says what to write or read next and is fed the results.
#pragma once

#include <cstddef>
#include <span>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/error_code.hpp"

namespace quillon::aux {

// The next thing a handshake wants of its connection. The span points into the handshake's own
// buffer and stays valid until the next call on the handshake.
struct handshake_step
{
    enum class action : std::uint8_t
    {
        write, // write all of bytes, then call on_written
        read,  // read exactly bytes.size() into bytes, then call on_read
        done,  // the handshake ended: error is its outcome
    };

    action what = action::done;
    std::span<char> bytes;
    error_code error;
    // A failed handshake whose stream is closed after its handler ran (a refused HTTP CONNECT).
    bool close_after_handler = false;

    static handshake_step write(std::span<char> b) { return {action::write, b, {}, false}; }
    static handshake_step read(std::span<char> b) { return {action::read, b, {}, false}; }
    static handshake_step finish(error_code e = {}, bool close = false) { return {action::done, {}, e, close}; }
};

// The shape both proxy handshakes share; the stream's connect chain drives it.
class proxy_handshake
{
public:
    // The TCP connection to the proxy is up; destination is what the proxy is to connect to.
    virtual handshake_step start(tcp_endpoint const& destination) = 0;
    virtual handshake_step on_written() = 0;
    virtual handshake_step on_read() = 0;
    // Closing the stream forgets the destination host name too.
    virtual void clear_dst_name() noexcept = 0;

protected:
    ~proxy_handshake() = default;
};

} // namespace quillon::aux
