// Ending a connection: at once for most kinds, with a close-notify bounded to 3 seconds for TLS.
#include "quillon/aux/polymorphic_socket.hpp"

#include <boost/asio/steady_timer.hpp>

#include "quillon/time.hpp"

namespace quillon::aux {

namespace {

// A TLS peer that never answers the close-notify costs at most this.
constexpr auto tls_shutdown_limit = std::chrono::seconds(3);

// Runs twice, once for the TLS shutdown and once for the timer, whichever ends first closing the
// socket; the holder keeps the socket's owner alive until both have run.
struct socket_closer
{
    std::shared_ptr<void> holder;
    std::shared_ptr<boost::asio::steady_timer> timer;
    polymorphic_socket* socket;

    void operator()(error_code const&) const
    {
        error_code ignore;
        socket->close(ignore);
        timer->cancel();
    }
};

// What is outstanding beneath the TLS stream ends first, so the close-notify has the stream to itself.
void cancel_inner(tcp_socket& s)
{
    error_code ignore;
    s.cancel(ignore);
}
void cancel_inner(proxy_base& s)
{
    error_code ignore;
    s.cancel(ignore);
}
void cancel_inner(utp_stream& s) { s.abort_handlers(boost::asio::error::operation_aborted); }

} // namespace

void async_shutdown(polymorphic_socket& s, std::shared_ptr<void> holder)
{
    s.visit([&](auto& stream) {
        using S = std::remove_cvref_t<decltype(stream)>;
        if constexpr (!is_ssl_stream<S>)
        {
            error_code ignore;
            stream.close(ignore);
        }
        else
        {
            auto timer = std::make_shared<boost::asio::steady_timer>(stream.get_executor());
            socket_closer const closer{std::move(holder), timer, &s};
            auto const now = clock_type::now();
            timer->expires_at(now > time_point::max() - tls_shutdown_limit ? time_point::max()
                                                                           : now + tls_shutdown_limit);
            timer->async_wait(closer);
            // A moved-from TLS stream throws here; the timer still closes the socket.
            auto& inner = stream.next_layer();
            cancel_inner(inner);
            stream.async_shutdown(closer);
        }
    });
}

} // namespace quillon::aux
