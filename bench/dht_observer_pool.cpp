// DHT observers from the RPC manager's pool against std::make_shared of the same type, in batches
// as lookups hold them (allocate 64, then drop them all); "ratio" is the pool's rate over make_shared's.
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/routing_table.hpp"
#include "quillon/kademlia/rpc_manager.hpp"
#include "quillon/settings_pack.hpp"

#include "dht/node_harness.hpp"
#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

namespace {

using namespace quillon;
using boost::asio::ip::udp;

// A lookup that does nothing with its observers: the callbacks are empty, so only allocation and
// release are measured.
class bench_lookup final : public dht::traversal_algorithm
{
public:
    explicit bench_lookup(dht::node& n) : traversal_algorithm(n, dht::node_id()) {}
    void finished(dht::observer_ptr) override {}
    void failed(dht::observer_ptr, dht::traversal_flags_t) override {}
    void resort_result(dht::observer*) override {}
};

// Inheriting the constructors lets the pool and make_shared build the same type from the same
// arguments. No reply is delivered in this benchmark.
class bench_observer final : public dht::observer
{
public:
    using observer::observer;
    void reply(dht::msg const&) override { done(); }
};

// One pass makes 64 * 200 = 12,800 observers on either side, the count given for the rates.
constexpr std::size_t batch = 64;
constexpr int rounds = 200;

void dht_observer_pool(benchmark::State& state)
{
    using namespace quillon::bench;
    settings_pack settings;
    dht::node_id const own = dht::generate_random_id();
    dht::routing_table table(own, udp::v4(), 8, settings, nullptr);
    dht::rpc_manager rpc(own, settings, table, aux::listen_socket_handle(), nullptr, nullptr);
    test::node_harness harness;
    auto const lookup = std::make_shared<bench_lookup>(harness.add_node("127.0.0.1"));
    udp::endpoint const ep(boost::asio::ip::make_address("127.0.0.1"), 6881);
    dht::node_id const id;
    // Declared after the RPC manager and therefore destroyed before it, so no observer is still
    // held when its pool goes away.
    std::array<std::shared_ptr<bench_observer>, batch> held;

    compare_alternately(
        state, double(batch) * rounds, {"pool_observers/s", "make_shared_observers/s"},
        [&] {
            return time_of([&] {
                for (int r = 0; r < rounds; ++r)
                {
                    // All 64 are held at once before any is dropped, so a round cannot get by with
                    // a single slot used over and over. Dropping them at the end of the round lets
                    // the next one reuse the pool's memory.
                    for (auto& o : held) o = rpc.allocate_observer<bench_observer>(lookup, ep, id);
                    benchmark::DoNotOptimize(held.data());
                    for (auto& o : held) o.reset();
                }
            });
        },
        [&] {
            return time_of([&] {
                for (int r = 0; r < rounds; ++r)
                {
                    // make_shared puts the object and its control block in one heap allocation, so
                    // this side costs one allocation and one release per observer.
                    for (auto& o : held) o = std::make_shared<bench_observer>(lookup, ep, id);
                    benchmark::DoNotOptimize(held.data());
                    for (auto& o : held) o.reset();
                }
            });
        });
}

} // namespace

BENCHMARK(dht_observer_pool)->Unit(benchmark::kMillisecond);
