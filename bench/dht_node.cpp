// get_peers and find_node queries through the DHT tracker's incoming_packet (filter, decode, the
// node's answer, bencoding it) to a send function that drops the answers, against bdecode plus
// bencode of the same datagrams; "ratio" is the node's rate over the reference's.
#include "quillon/aux/counters.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/entry.hpp"
#include "quillon/kademlia/dht_storage.hpp"
#include "quillon/kademlia/dht_tracker.hpp"
#include "quillon/settings_pack.hpp"

#include "dht/node_harness.hpp"
#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace quillon;
using boost::asio::ip::udp;

constexpr int datagrams = 256;

// Encodes the queries ahead of time, so that neither side pays for building them. Even indexes are
// get_peers and odd ones find_node, 128 of each, with a fresh random sender id and target every
// time.
std::vector<std::string> queries()
{
    std::vector<std::string> ret;
    for (int i = 0; i < datagrams; ++i)
    {
        entry e;
        e["y"] = "q";
        e["t"] = "aa";
        dht::node_id const id = dht::generate_random_id();
        dht::node_id const target = dht::generate_random_id();
        e["q"] = i % 2 == 0 ? "get_peers" : "find_node";
        entry& a = e["a"];
        a["id"] = std::string(id.data(), 20);
        a[i % 2 == 0 ? "info_hash" : "target"] = std::string(target.data(), 20);
        ret.push_back(test::encode(e));
    }
    return ret;
}

void dht_node(benchmark::State& state)
{
    using namespace quillon::bench;
    boost::asio::io_context ios;
    settings_pack settings;
    // The same few senders repeat their queries on every pass, so the limits are set far out of
    // reach to keep queries and answers from being held back. The routing restriction is off
    // because the nodes added below share one address prefix.
    settings.set_int(settings_pack::dht_block_ratelimit, 1000000);
    settings.set_int(settings_pack::dht_upload_rate_limit, 1000000000);
    settings.set_bool(settings_pack::dht_restrict_routing_ips, false);
    aux::counters counters;
    auto const storage = dht::dht_default_storage_constructor(settings);
    auto const socket = test::unopened_listen_socket("10.0.0.1");
    // The send function adds to this by reference, so it is declared before the tracker and
    // outlives it.
    std::size_t sent_bytes = 0;
    auto const tracker = std::make_shared<dht::dht_tracker>(
        nullptr, ios,
        [&](aux::listen_socket_handle const&, udp::endpoint const&, std::span<char const> b, error_code&,
            aux::udp_send_flags_t) { sent_bytes += b.size(); },
        settings, counters, *storage, dht::dht_state());
    aux::listen_socket_handle const handle(socket);
    // The socket is registered before get_node is called, as the node looked up next is
    // dereferenced straight away.
    tracker->new_socket(handle);

    // A table of a realistic size, so that every answer carries eight nodes.
    dht::node& n = *tracker->get_node(dht::node_id(), "n4");
    for (int i = 0; i < 200; ++i)
        n.table().node_seen(dht::generate_random_id(),
                            udp::endpoint(boost::asio::ip::address_v4(0x0a010000u + std::uint32_t(i) * 256), 6881), 50);

    std::vector<std::string> const packets = queries();
    std::vector<udp::endpoint> senders;
    // Query i comes from 10.2.0.i, one sender per datagram and none of them among the nodes added
    // above.
    for (int i = 0; i < datagrams; ++i)
        senders.emplace_back(boost::asio::ip::address_v4(0x0a020000u + std::uint32_t(i)), 6881);

    // Kept outside the timed code so that clear() can leave its capacity in place, and later
    // passes need not grow it again.
    std::string reference_out;
    compare_alternately(
        state, double(datagrams), {"node_queries/s", "bdecode_bencode/s"},
        [&] {
            return time_of([&] {
                for (int i = 0; i < datagrams; ++i)
                    tracker->incoming_packet(handle, senders[std::size_t(i)], packets[std::size_t(i)]);
                benchmark::DoNotOptimize(sent_bytes);
            });
        },
        [&] {
            return time_of([&] {
                // Each datagram is decoded, turned into an entry tree and encoded again. That is
                // the parsing and writing a query costs without filtering, table lookups or an
                // answer to compose.
                for (std::string const& p : packets)
                {
                    reference_out.clear();
                    bdecode_node const node = bdecode(std::span<char const>(p));
                    bencode(reference_out, entry(node));
                    benchmark::DoNotOptimize(reference_out.data());
                }
            });
        });
}

} // namespace

BENCHMARK(dht_node)->Unit(benchmark::kMillisecond);
