// Feeds a web seed exchange arbitrary responses, in slices, after requests across two files and a
// pad file; every block handed on must be one that was asked for, whole.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/web_seed.hpp"
#include "quillon/aux/web_seed_protocol.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/torrent_info.hpp"

namespace {

using namespace quillon;
using namespace quillon::aux;

// "d/one" 20,000 bytes, a pad file to 32 KiB, "d/two" 40,000 bytes, pieces of 16 KiB.
std::shared_ptr<torrent_info const> two_files_and_a_pad()
{
    // The files add up to 20000 + 12768 + 40000 = 72768 bytes, which takes five pieces of 16384,
    // so the hash string is 5 * 20 = 100 bytes. A change to a length must keep the two in step.
    static std::string const info =
        "d5:filesld6:lengthi20000e4:pathl3:oneeed4:attr1:p6:lengthi12768e4:pathl4:.pad5:12768eed6:lengthi40000e"
        "4:pathl3:twoeee4:name1:d12:piece lengthi16384e6:pieces100:"
        + std::string(100, 'x') + "e";
    // Parsed once, on the first call, and then shared by every input.
    static std::shared_ptr<torrent_info const> const ti = [] {
        error_code ec;
        bdecode_node const node = bdecode(info, ec);
        auto t = std::make_shared<torrent_info const>(node, ec);
        if (ec) std::abort();
        return t;
    }();
    return ti;
}

struct checking_sink final : web_seed_sink
{
    void received_bytes(int, int) override {}
    void incoming_piece_fragment(int bytes) override
    {
        if (bytes <= 0) std::abort();
    }
    void incoming_piece(peer_request const& r, char const*) override
    {
        // Blocks must come back in the order they were asked for. Comparing with the front of the
        // queue catches a block with another offset or length, a repeated one and one nobody
        // requested.
        if (asked.empty() || asked.front() != r) std::abort();
        asked.pop_front();
    }
    void incoming_choke() override {}
    bool is_disconnecting() const override { return closed; }
    // Each way the exchange can end sets the same flag, which is_disconnecting reports and the
    // feeding loop tests before the next slice.
    void disconnect(error_code const&, operation_t, disconnect_severity_t) override { closed = true; }
    void disable(error_code const&) override { closed = true; }
    void http_error(int, std::string const&, std::optional<int>) override { closed = true; }
    void redirect(std::string const&) override { closed = true; }
    void send_request(std::string const&) override {}
    void post_padfiles() override {}
    bool should_log(peer_log_alert::direction_t) const override { return true; }
    void peer_log_v(peer_log_alert::direction_t, peer_log_event, char const* format, va_list args) override
    {
        char line[512];
        // Formatting the line makes the format string and its arguments get read; text past 511
        // characters is cut off.
        std::vsnprintf(line, sizeof(line), format, args);
    }

    std::deque<peer_request> asked;
    bool closed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static session_settings const settings;
    if (size == 0) return 0;
    checking_sink sink;
    web_seed_t seed("http://seed.test/m/");
    web_seed_protocol exchange(sink, seed, two_files_and_a_pad(), false, settings);
    // Blocks of pieces 0 to 4, in the order the exchange splits them.
    for (int piece = 0; piece < 5; ++piece)
    {
        // The last piece is short: 72768 - 65536 = 7232 bytes.
        int const length = piece == 4 ? 72768 - 4 * 16384 : 16384;
        exchange.write_request({piece_index_t(piece), 0, length});
        sink.asked.push_back({piece_index_t(piece), 0, length});
    }

    // Slices run from 1 to 32 bytes, the same size for the whole input: a first byte of 33 gives
    // 2.
    std::size_t const step = data[0] % 32 + 1;
    std::string buffer;
    for (std::size_t n = 1; n < size && !sink.closed;)
    {
        std::size_t const take = std::min(step, size - n);
        buffer.append(reinterpret_cast<char const*>(data + n), take);
        n += take;
        // The return value is the number of bytes used up. If 5 of 12 are taken, the other 7 stay
        // at the front and the next slice is added behind them.
        int const consumed = exchange.on_receive(buffer);
        // The negative test comes first because the cast would turn -1 into a huge size.
        if (consumed < 0 || std::size_t(consumed) > buffer.size()) std::abort();
        buffer.erase(0, std::size_t(consumed));
    }
    return 0;
}
