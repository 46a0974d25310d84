// Feeds the uTP header and extension parser, then a connected socket, arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/utp_packet.hpp"
#include "quillon/aux/utp_socket_manager.hpp"
#include "quillon/aux/utp_stream.hpp"

namespace {

using namespace quillon;
using namespace quillon::aux;

// The simulated time is shared by every input in the process and only moves forward, so a later
// input starts at a later time than 1000 seconds. Each run builds its own manager and sockets.
time_point fuzz_now = time_point(std::chrono::seconds(1000));
time_point fuzz_clock() { return fuzz_now; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<char const> input(reinterpret_cast<char const*>(data), size);
    // The header reader gets a bare pointer and no length, so the size has to be checked before
    // the call.
    if (input.size() >= std::size_t(utp_header_size))
    {
        utp_header const h = read_utp_header(input.data());
        utp_extensions const e = parse_utp_extensions(input);
        (void)h;
        (void)e;
    }

    // A socket accepted from a SYN, then the input cut into datagrams: each chunk starts with its
    // length byte and is sent with the socket's id, so it passes routing.
    boost::asio::io_context ioc;
    session_settings settings;
    counters stats;
    std::vector<std::unique_ptr<utp_stream>> streams;
    utp_socket_manager m(
        [](std::weak_ptr<utp_socket_interface>, boost::asio::ip::udp::endpoint const&, std::span<char const>,
           error_code&, udp_send_flags_t) {},
        utp_stream_factory([&](utp_stream s) { streams.push_back(std::make_unique<utp_stream>(std::move(s))); }), ioc,
        settings, stats, nullptr, &fuzz_clock);
    boost::asio::ip::udp::endpoint const peer(boost::asio::ip::make_address("127.0.0.1"), 6881);

    std::string syn(utp_header_size, '\0');
    utp_header h;
    h.type = std::uint8_t(utp_type::syn);
    // The accepting side of a uTP connection receives on the SYN's id plus one, so 7 here means
    // later datagrams must carry 8.
    h.connection_id = 7;
    h.seq_nr = 100;
    write_utp_header(h, syn.data());
    m.incoming_packet({}, peer, syn);
    m.socket_drained();

    std::string buf(256, '\0');
    if (!streams.empty()) streams[0]->async_read_some(boost::asio::buffer(buf), [](error_code const&, std::size_t) {});

    while (!input.empty())
    {
        // The input is not empty here, so size() - 1 cannot wrap. A length byte of 200 with 50
        // bytes left after it gives a datagram of 50.
        std::size_t const len = std::min(input.size() - 1, std::size_t(static_cast<unsigned char>(input[0])));
        std::string datagram(input.data() + 1, len);
        input = input.subspan(1 + len);
        if (datagram.size() >= 4)
        {
            // Version 1 and the socket's receive id.
            datagram[0] = static_cast<char>((datagram[0] & 0xf0) | 1);
            // The id is big-endian, so bytes 0 and 8 spell 8. The low four bits of byte 0 are the
            // version and the high four, the packet type, stay as the input gave them: 0x4f
            // becomes 0x41.
            datagram[2] = 0;
            datagram[3] = 8;
        }
        m.incoming_packet({}, peer, datagram);
        m.socket_drained();
        // The clock moves before the tick, so 100 ms pass between datagrams and timeouts can fall
        // due within one input.
        fuzz_now += std::chrono::milliseconds(100);
        m.tick(fuzz_now);
        ioc.poll();
        ioc.restart();
    }
    // The streams are declared before the manager and would outlive it; clearing them here lets
    // them close while the manager still exists.
    streams.clear();
    return 0;
}
