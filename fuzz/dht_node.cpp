// Reads arbitrary bytes as a datagram to the DHT, the way the session hands them over: through the
// tracker's filter and decoder to an IPv4 and an IPv6 node, whose answers go to a send function that
// checks each is a bencoded dictionary and drops it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <boost/asio/io_context.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/kademlia/dht_storage.hpp"
#include "quillon/kademlia/dht_tracker.hpp"
#include "quillon/settings_pack.hpp"

namespace {

using namespace quillon;
using boost::asio::ip::udp;

std::shared_ptr<aux::listen_socket_t> unopened_socket(char const* ip)
{
    auto s = std::make_shared<aux::listen_socket_t>();
    s->local_endpoint = {boost::asio::ip::make_address(ip), 6881};
    return s;
}

// Built once: a node's table and store grow from input to input, as they would on the network.
struct dht_under_test
{
    dht_under_test()
    {
        // One sender stands for every peer here: it must never be banned.
        settings.set_int(settings_pack::dht_block_ratelimit, 1000000);
        settings.set_bool(settings_pack::dht_restrict_routing_ips, false);
        tracker->new_socket(aux::listen_socket_handle(v4));
        tracker->new_socket(aux::listen_socket_handle(v6));
    }

    boost::asio::io_context ios;
    settings_pack settings;
    aux::counters counters;
    std::unique_ptr<dht::dht_storage_interface> storage = dht::dht_default_storage_constructor(settings);
    std::shared_ptr<aux::listen_socket_t> v4 = unopened_socket("10.0.0.1");
    std::shared_ptr<aux::listen_socket_t> v6 = unopened_socket("fd00::1");
    std::shared_ptr<dht::dht_tracker> tracker = std::make_shared<dht::dht_tracker>(
        nullptr, ios,
        [](aux::listen_socket_handle const&, udp::endpoint const&, std::span<char const> b, error_code&,
           aux::udp_send_flags_t) {
            error_code ec;
            bdecode_node const m = bdecode(b, ec);
            if (ec || m.type() != bdecode_node::dict_t || m.dict_find_string_value("v").size() != 4) std::abort();
        },
        settings, counters, *storage, dht::dht_state());
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    static dht_under_test dht;
    std::span<char const> const bytes(reinterpret_cast<char const*>(data), size);
    udp::endpoint const from(boost::asio::ip::make_address(size % 2 == 0 ? "10.0.0.7" : "fd00::7"), 6881);
    bool const taken =
        dht.tracker->incoming_packet(aux::listen_socket_handle(size % 2 == 0 ? dht.v4 : dht.v6), from, bytes);
    // Only a datagram framed as a dictionary is the DHT's.
    if (taken && (size <= 20 || bytes.front() != 'd' || bytes.back() != 'e')) std::abort();
    return 0;
}
