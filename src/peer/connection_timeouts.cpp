// The per-second tick's time-outs as pure decisions over the connection's state.
#include "quillon/aux/connection_timeouts.hpp"

#include "quillon/aux/saturating.hpp"

#include <chrono>
#include <cstdint>

namespace quillon::aux {

namespace {

// Decides which time limits of a connection have run out, working purely on values passed in and
// reading no clock. The limit functions stretch configured seconds for slower kinds of connection,
// expired_timeouts compares elapsed times with limits and returns a set of bits, and timeout_error
// turns a single one of them into an error code. keepalive_due covers the opposite direction, our
// own silence.
bool exceeds(time_duration d, int seconds) noexcept { return d > std::chrono::seconds(seconds); }

// A limit past the int range is past any connection's life: it stops there instead of wrapping.
int within_int(std::int64_t seconds) noexcept { return aux::saturate_cast<int>(seconds); }

} // namespace

// A base of 15 seconds with two failures over TLS gives 15 + 6 + 10 = 31. The sum is made in 64
// bits so that it cannot overflow before it is clamped.
int connect_timeout_limit(int peer_connect_timeout, int failcount, bool ssl, bool i2p) noexcept
{
    // Peers that failed before, TLS and I2P tunnels all take longer to answer.
    return within_int(std::int64_t{peer_connect_timeout} + 3 * std::int64_t{failcount} + (ssl ? 10 : 0)
                      + (i2p ? 20 : 0));
}

int handshake_timeout_limit(int handshake_timeout, bool i2p) noexcept
{
    return i2p ? within_int(std::int64_t{handshake_timeout} * 4) : handshake_timeout;
}

int inactivity_timeout_limit(int peer_timeout, bool i2p) noexcept
{
    return i2p ? within_int(std::int64_t{peer_timeout} * 4) : peer_timeout;
}

connection_timeouts expired_timeouts(connection_timeout_state const& s) noexcept
{
    connection_timeouts due = 0;
    // Bits are combined, so one call can report several time-outs.
    auto const mark = [&due](connection_timeout t) { due |= static_cast<connection_timeouts>(t); };

    if (s.connecting && exceeds(s.since_receive, s.connect_limit)) mark(connection_timeout::connect);
    // While connecting, only the connect limit applies; afterwards nothing is judged unless a
    // receive is pending.
    if (!s.receive_pending || s.connecting) return due;

    if (exceeds(s.since_receive, s.inactivity_limit) && !s.reading_from_disk) mark(connection_timeout::inactivity);
    if (s.in_handshake && exceeds(s.since_receive, s.handshake_limit)) mark(connection_timeout::handshake);
    // This peer holds an upload slot in a torrent that only uploads, yet asks for nothing. Our own
    // disk reads excuse it.
    if (!s.requests_queued && !s.reading_from_disk && !s.we_choke && s.peer_interested && s.torrent_upload_only
        && exceeds(s.since_request_activity, no_request_timeout))
        mark(connection_timeout::no_request);
    // Mutual lack of interest costs a peer its place only when connections are running short, and
    // only after both sides have been uninterested for the full time.
    if (!s.we_interested && !s.peer_interested && exceeds(s.since_peer_uninterested, s.inactivity_timeout)
        && exceeds(s.since_we_uninterested, s.inactivity_timeout) && s.near_connection_limit)
        mark(connection_timeout::no_interest);
    return due;
}

error_code timeout_error(connection_timeout t) noexcept
{
    switch (t)
    {
    case connection_timeout::connect: return errors::make_error_code(errors::timed_out);
    case connection_timeout::inactivity: return errors::make_error_code(errors::timed_out_inactivity);
    case connection_timeout::handshake: return errors::make_error_code(errors::timed_out_no_handshake);
    case connection_timeout::no_request: return errors::make_error_code(errors::timed_out_no_request);
    case connection_timeout::no_interest: return errors::make_error_code(errors::timed_out_no_interest);
    }
    // Reached for a value that is no single enumerator, such as several bits together.
    return {};
}

bool keepalive_due(time_duration since_sent, int peer_timeout, bool connecting, bool in_handshake,
                   bool sending) noexcept
{
    // Whole seconds are compared: with a peer_timeout of 120, 59.9 seconds counts as 59 and is not
    // yet due, while 60 is.
    return std::chrono::duration_cast<std::chrono::seconds>(since_sent).count() >= peer_timeout / 2 && !connecting
           && !in_handshake && !sending;
}

} // namespace quillon::aux
