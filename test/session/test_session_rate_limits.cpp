// Rate limits between two sessions on loopback: a class limit of 10,000 B/s holds each way, a limit
// near the top of the int range lets a transfer run freely, peer classes of priority 1 and 3 sharing
// one limit split it by priority, and over a whole transfer the bytes with their IP overhead keep
// within the limits. Loopback peers are local, so the local-network exemption is switched off. A
// loaded machine may slow a transfer, so the lower bounds are loose; nothing may speed one past its
// limit, so the upper bounds are not.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillon/create_torrent.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/peer_class.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/session.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/session_counters.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

settings_pack limited_settings(std::string const& interface)
{
    settings_pack p = test::loopback_settings();
    p.set_str(settings_pack::listen_interfaces, interface + ":0");
    p.set_str(settings_pack::outgoing_interfaces, interface);
    p.set_bool(settings_pack::ignore_limits_on_local_network, false);
    p.set_bool(settings_pack::enable_outgoing_utp, false);
    p.set_bool(settings_pack::enable_incoming_utp, false);
    return p;
}

torrent_handle add_without_pex(session& s, std::shared_ptr<torrent_info> const& ti, std::string const& save_path)
{
    add_torrent_params params;
    params.ti = std::make_shared<torrent_info>(*ti);
    params.save_path = save_path;
    params.flags &= ~(torrent_flags::paused | torrent_flags::auto_managed);
    // The seeder would introduce its downloaders to each other. Sharing 127.0.0.1, the one that
    // reaches the other would be a second connection to the seeder's address, and the duplicate
    // rule could close its seeder connection: it would then copy the other's pieces, unlimited.
    params.flags |= torrent_flags::disable_pex;
    return s.add_torrent(params);
}

// The torrent's one connection goes to `seeder`.
testing::AssertionResult only_peer_is(torrent_handle const& h, tcp::endpoint const& seeder)
{
    std::vector<peer_info> peers;
    h.get_peer_info(peers);
    if (peers.size() == 1 && peers.front().ip == seeder) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure() << "peers:";
    for (peer_info const& p : peers) failure << " " << p.ip;
    return failure;
}

bool wait_for(auto done, std::chrono::seconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A counter read at the moments it changes. A limited download moves in bursts: a read waits until
// the bandwidth manager has assigned all the quota it asked for (up to the bytes outstanding, four
// blocks: over six seconds at 10,000 B/s), so a rate is only meaningful from burst to burst. A burst
// arrives as several reads, so one is over once the counter has been still for a while: on a loaded
// machine its tail may come well after its start.
template <typename Counter>
std::chrono::steady_clock::time_point next_burst(Counter counter)
{
    std::int64_t value = counter();
    auto when = std::chrono::steady_clock::now();
    std::int64_t const before = value;
    wait_for(
        [&] {
            when = std::chrono::steady_clock::now();
            value = counter();
            return value != before;
        },
        15s);
    auto still_since = std::chrono::steady_clock::now();
    wait_for(
        [&] {
            std::int64_t const now_value = counter();
            auto const now = std::chrono::steady_clock::now();
            if (now_value != value)
            {
                value = now_value;
                still_since = now;
            }
            return now - still_since >= 300ms;
        },
        3s);
    return when;
}

// Bytes per second of each of `counters` over at least `window`, from the first burst a second
// after the transfer began (the opening burst of a fresh limit does not count) to the first burst
// after the window, timed from the bursts' starts.
template <typename... Counter>
std::array<double, sizeof...(Counter)> rates_over(std::chrono::seconds window, Counter... counters)
{
    auto const moved = [](auto counter) { return wait_for([&] { return counter() > 0; }, 30s); };
    EXPECT_TRUE((moved(counters) && ...)) << "nothing moved";
    std::this_thread::sleep_for(1s);
    auto const total = [&] { return (counters() + ...); };
    auto const first = next_burst(total);
    std::array<std::int64_t, sizeof...(Counter)> const first_values{counters()...};
    std::this_thread::sleep_for(window - 200ms);
    auto const last = next_burst(total);
    std::array<std::int64_t, sizeof...(Counter)> const last_values{counters()...};
    std::chrono::duration<double> const elapsed = last - first;
    std::array<double, sizeof...(Counter)> rates{};
    for (std::size_t i = 0; i < rates.size(); ++i)
        rates[i] = double(last_values[i] - first_values[i]) / elapsed.count();
    return rates;
}

struct seeded
{
    // Far more than a limited window moves, so the transfer is still running when it ends.
    seeded()
        : ti(test::make_shared_folder_torrent(seed_dir.path(), {{"payload.bin", 2 * 1024 * 1024}}, 16384,
                                              create_flags::v1_only, 3))
    {}

    test::temp_folder seed_dir;
    std::shared_ptr<torrent_info> ti;
};

TEST(session_rate_limits, a_class_limit_of_10000_bytes_a_second_holds_each_way)
{
    struct limit_case
    {
        char const* name;
        bool upload;
    };
    limit_case const cases[] = {{"the seeder's upload", true}, {"the downloader's download", false}};
    for (auto const& k : cases)
    {
        SCOPED_TRACE(k.name);
        seeded payload;
        test::temp_folder download_dir;
        settings_pack seed_settings = limited_settings("127.0.0.1");
        settings_pack get_settings = limited_settings("127.0.0.1");
        (k.upload ? seed_settings : get_settings)
            .set_int(k.upload ? settings_pack::upload_rate_limit : settings_pack::download_rate_limit, 10000);
        session seeder{session_params(seed_settings)};
        torrent_handle const seed = add_without_pex(seeder, payload.ti, payload.seed_dir.path());
        ASSERT_TRUE(wait_for([&] { return seed.status({}).state == torrent_status::seeding; }, 30s));

        session downloader{session_params(get_settings)};
        torrent_handle const get = add_without_pex(downloader, payload.ti, download_dir.path());
        get.connect_peer({make_address("127.0.0.1"), seeder.listen_port()});

        double const rate = k.upload ? rates_over(5s, [&] { return seed.status({}).total_payload_upload; })[0]
                                     : rates_over(5s, [&] { return get.status({}).total_payload_download; })[0];
        EXPECT_GE(rate, 6000);
        EXPECT_LE(rate, 11500);
    }
}

// A torrent limit just below the top of the int range moves a transfer as freely as 10^8 B/s does:
// unthrottled it takes a second or two, while requests that each wait for a quota tick take minutes.
TEST(session_rate_limits, a_torrent_limit_near_the_top_of_the_int_range_moves_as_a_lower_one)
{
    test::temp_folder seed_dir;
    auto const ti = test::make_shared_folder_torrent(seed_dir.path(), {{"payload.bin", 8 * 1024 * 1024}}, 65536,
                                                     create_flags::v1_only, 5);
    for (int const limit : {100000000, 2147483646})
    {
        SCOPED_TRACE(limit);
        test::temp_folder download_dir;
        session seeder{session_params(limited_settings("127.0.0.1"))};
        torrent_handle const seed = add_without_pex(seeder, ti, seed_dir.path());
        ASSERT_TRUE(wait_for([&] { return seed.status({}).state == torrent_status::seeding; }, 30s));
        session downloader{session_params(limited_settings("127.0.0.1"))};
        torrent_handle const get = add_without_pex(downloader, ti, download_dir.path());
        for (torrent_handle const& h : {seed, get})
        {
            h.set_upload_limit(limit);
            h.set_download_limit(limit);
        }
        get.connect_peer({make_address("127.0.0.1"), seeder.listen_port()});
        EXPECT_TRUE(wait_for([&] { return get.status({}).is_seeding; }, 60s))
            << get.status({}).total_wanted_done << " bytes done";
    }
}

TEST(session_rate_limits, classes_of_priority_one_and_three_share_one_limit_by_priority)
{
    seeded payload;
    settings_pack seed_settings = limited_settings("127.0.0.1");
    seed_settings.set_int(settings_pack::upload_rate_limit, 20000);
    session seeder{session_params(seed_settings)};
    torrent_handle const seed = add_without_pex(seeder, payload.ti, payload.seed_dir.path());
    ASSERT_TRUE(wait_for([&] { return seed.status({}).state == torrent_status::seeding; }, 30s));

    // Both downloaders are on loopback, told apart by their source addresses.
    peer_class_t const low = seeder.create_peer_class("low");
    peer_class_t const high = seeder.create_peer_class("high");
    for (auto [cls, priority] : {std::pair{low, 1}, std::pair{high, 3}})
    {
        peer_class_info info = seeder.get_peer_class(cls);
        info.upload_priority = priority;
        seeder.set_peer_class(cls, info);
    }
    ip_filter classes;
    std::uint32_t const global = std::uint32_t(1) << session::global_peer_class_id;
    classes.add_rule(make_address("127.0.0.1"), make_address("127.0.0.1"), global | (std::uint32_t(1) << low));
    classes.add_rule(make_address("127.0.0.2"), make_address("127.0.0.2"), global | (std::uint32_t(1) << high));
    seeder.set_peer_class_filter(classes);

    test::temp_folder low_dir;
    test::temp_folder high_dir;
    session low_downloader{session_params(limited_settings("127.0.0.1"))};
    session high_downloader{session_params(limited_settings("127.0.0.2"))};
    torrent_handle const low_get = add_without_pex(low_downloader, payload.ti, low_dir.path());
    torrent_handle const high_get = add_without_pex(high_downloader, payload.ti, high_dir.path());
    low_get.connect_peer({make_address("127.0.0.1"), seeder.listen_port()});
    high_get.connect_peer({make_address("127.0.0.1"), seeder.listen_port()});

    auto const [low_rate, high_rate] = rates_over(
        5s, [&] { return low_get.status({}).total_payload_download; },
        [&] { return high_get.status({}).total_payload_download; });
    // Each tick splits the quota by priority, but a request smaller than its share leaves the rest to
    // be split again next tick, and the connections here often ask for less than their shares: about
    // 1:2 (test_bandwidth_manager shows the same split without sockets).
    ASSERT_GT(low_rate, 0);
    EXPECT_GE(high_rate / low_rate, 1.5);
    EXPECT_LE(high_rate / low_rate, 4.5);
    // Together they fill the shared limit.
    EXPECT_GE(low_rate + high_rate, 12000);
    EXPECT_LE(low_rate + high_rate, 23000);
    tcp::endpoint const seeder_endpoint{make_address("127.0.0.1"), seeder.listen_port()};
    EXPECT_TRUE(only_peer_is(low_get, seeder_endpoint));
    EXPECT_TRUE(only_peer_is(high_get, seeder_endpoint));
}

TEST(session_rate_limits, payload_protocol_and_ip_overhead_together_keep_within_the_limits_of_a_transfer)
{
    // Limited from just before the connect, each direction may move its limit for every second of
    // the transfer, and a second more: the first quota refill covers the time since the last one.
    int const limit = 250000;
    test::temp_folder seed_dir;
    test::temp_folder download_dir;
    auto const ti =
        test::make_shared_folder_torrent(seed_dir.path(), {{"payload.bin", 1000000}}, 16384, create_flags::v1_only, 5);
    settings_pack const settings = limited_settings("127.0.0.1");
    ASSERT_TRUE(settings.get_bool(settings_pack::rate_limit_ip_overhead));
    session seeder{session_params(settings)};
    torrent_handle const seed = add_without_pex(seeder, ti, seed_dir.path());
    ASSERT_TRUE(wait_for([&] { return seed.status({}).state == torrent_status::seeding; }, 30s));
    session downloader{session_params(settings)};
    torrent_handle const get = add_without_pex(downloader, ti, download_dir.path());
    ASSERT_TRUE(wait_for([&] { return get.status({}).state == torrent_status::downloading; }, 30s));

    using aux::counters;
    auto const sent = [&] {
        auto const c = test::session_counters(seeder);
        return c[counters::sent_bytes] + c[counters::sent_ip_overhead_bytes];
    };
    auto const received = [&] {
        auto const c = test::session_counters(downloader);
        return c[counters::recv_bytes] + c[counters::recv_ip_overhead_bytes];
    };
    std::int64_t const sent_before = sent();
    std::int64_t const received_before = received();
    auto const start = std::chrono::steady_clock::now();
    settings_pack up;
    up.set_int(settings_pack::upload_rate_limit, limit);
    seeder.apply_settings(up);
    settings_pack down;
    down.set_int(settings_pack::download_rate_limit, limit);
    downloader.apply_settings(down);
    get.connect_peer({make_address("127.0.0.1"), seeder.listen_port()});
    ASSERT_TRUE(wait_for([&] { return get.status({}).is_seeding; }, 60s));
    std::chrono::duration<double> const elapsed = std::chrono::steady_clock::now() - start;

    double const allowed = limit * (elapsed.count() + 1.0);
    EXPECT_LE(double(sent() - sent_before), allowed) << elapsed.count() << " s";
    EXPECT_LE(double(received() - received_before), allowed) << elapsed.count() << " s";
}

} // namespace
} // namespace quillon
