// Two sessions joined by a link with a one-way delay of 25 ms (a 50 ms round trip) move a v1
// torrent, once with peer sockets as the engine sets them up (Nagle's algorithm off) and once with
// Nagle's algorithm left on; "ratio" is the second time over the first. The seeder runs in a child
// process inside a network namespace of its own; each side has a TUN device, and a thread of the
// child carries every packet from one device to the other once its delay has passed. The program
// replaces setsockopt, so that the engine's TCP_NODELAY can be turned into its opposite; that is
// why it is not part of quillon_bench. Run it under run_isolated, as root of that namespace.
//
// The first benchmark downloads with the engine's settings; in the second the seeder takes two
// requests at a time (its "reqq"), so the downloader's small REQUESTs are answered one short queue
// at a time, as a peer that allows few requests answers them. The sizes are 16 MiB and 4 MiB, or
// as QUILLON_NAGLE_MIB says.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "pipe_io.hpp"
#include "session_pair.hpp"
#include "support/network_namespace.hpp"

namespace {

std::atomic<bool> keep_nagle{false};
std::atomic<int> no_delay_calls{0};

} // namespace

// Counts every TCP_NODELAY the engine sets; while keep_nagle is set, sets 0 instead, leaving Nagle's
// algorithm on.
extern "C" int setsockopt(int fd, int level, int name, void const* value, socklen_t size) noexcept
{
    using real_setsockopt = int (*)(int, int, int, void const*, socklen_t);
    static auto const real = reinterpret_cast<real_setsockopt>(::dlsym(RTLD_NEXT, "setsockopt"));
    if (level != IPPROTO_TCP || name != TCP_NODELAY) return real(fd, level, name, value, size);
    no_delay_calls.fetch_add(1);
    int const off = 0;
    return keep_nagle.load() ? real(fd, level, name, &off, sizeof(off)) : real(fd, level, name, value, size);
}

namespace {

using namespace quillon;
using namespace quillon::bench;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

constexpr auto one_way_delay = 25ms;
constexpr char const* leecher_device = "nagle0";
constexpr char const* seeder_device = "nagle1";
constexpr char const* leecher_address = "10.88.0.1";
constexpr char const* seeder_address = "10.88.0.2";

// A TUN device of that name in the calling thread's namespace, with the address on a /24, up.
int open_tun(char const* name, char const* address)
{
    int const fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0 || !test::change_address(name, address, 24, true)
        || !test::set_link_up(name))
        throw std::runtime_error(std::string("cannot set up ") + name);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// Carries each packet read from one device to the other once one_way_delay has passed, in order,
// until stop is set.
void relay(int const (&fds)[2], std::atomic<bool> const& stop)
{
    using clock = std::chrono::steady_clock;
    struct packet
    {
        clock::time_point due;
        std::vector<char> bytes;
    };
    std::deque<packet> queues[2];
    std::array<char, 65536> buffer;
    while (!stop.load())
    {
        auto const now = clock::now();
        for (int side = 0; side < 2; ++side)
        {
            auto& q = queues[side];
            for (; !q.empty() && q.front().due <= now; q.pop_front())
                [[maybe_unused]] auto const sent =
                    ::write(fds[1 - side], q.front().bytes.data(), q.front().bytes.size());
        }
        auto wait = 10ms;
        for (auto const& q : queues)
            if (!q.empty()) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(q.front().due - now));
        pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(polled, 2, int(wait.count())) <= 0) continue;
        for (int side = 0; side < 2; ++side)
        {
            if (!(polled[side].revents & POLLIN)) continue;
            for (ssize_t n; (n = ::read(fds[side], buffer.data(), buffer.size())) > 0;)
                queues[side].push_back({clock::now() + one_way_delay, {buffer.data(), buffer.data() + n}});
        }
    }
}

settings_pack side_settings(char const* address)
{
    settings_pack p = transfer_settings();
    p.set_str(settings_pack::listen_interfaces, std::string(address) + ":0");
    return p;
}

// The seeder in a child process on the far side of the delayed link, driven through two pipes:
// 'n' keeps Nagle on for the connections it accepts from now on, 'o' turns it off; each is
// answered with the number of TCP_NODELAY calls since the last. End of input ends it. The bench
// process has no thread of its own when it forks.
class far_seeder
{
public:
    far_seeder(transfer_payload const& p, settings_pack const& settings)
        : m_near_tun(open_tun(leecher_device, leecher_address)),
          m_child([&p, &settings, tun = m_near_tun](int commands, int answers) {
              return serve(p, settings, tun, commands, answers);
          })
    {
        // The far end of the link is the child's now.
        ::close(m_near_tun);
        m_port = m_child.answer<int>();
        if (m_port == 0) throw std::runtime_error("the seeder could not start");
    }

    tcp::endpoint endpoint() const
    {
        return {boost::asio::ip::make_address(seeder_address), static_cast<unsigned short>(m_port)};
    }

    // Sets Nagle for the seeder's next connections; the TCP_NODELAY calls it saw before.
    int use_nagle(bool on)
    {
        m_child.command(on ? 'n' : 'o');
        return m_child.answer<int>();
    }

private:
    static int serve(transfer_payload const& p, settings_pack const& settings, int near_tun, int commands, int answers)
    {
        int code = 0;
        int port = 0;
        try
        {
            if (::unshare(CLONE_NEWNET) != 0 || !test::set_link_up("lo"))
                throw std::runtime_error("no network namespace");
            int const fds[2] = {near_tun, open_tun(seeder_device, seeder_address)};
            std::atomic<bool> stop{false};
            std::thread carrier([&] { relay(fds, stop); });
            {
                seeding_session seeder(p, settings);
                port = seeder.ses.listen_port();
                write_all(answers, &port, sizeof(port));
                for (char c = 0; ::read(commands, &c, 1) == 1;)
                {
                    keep_nagle = c == 'n';
                    int const calls = no_delay_calls.exchange(0);
                    write_all(answers, &calls, sizeof(calls));
                }
            }
            stop = true;
            carrier.join();
        }
        catch (...)
        {
            code = 1;
            if (port == 0) write_all(answers, &port, sizeof(port));
        }
        return code;
    }

    int m_near_tun = -1;
    child_process m_child;
    int m_port = 0;
};

// One download from the far seeder with Nagle on or off at both ends.
bench_clock::duration download(transfer_payload const& p, far_seeder& seeder, settings_pack const& settings, bool nagle)
{
    seeder.use_nagle(nagle);
    keep_nagle = nagle;
    no_delay_calls = 0;
    auto const took = download_from(p, settings, [&](torrent_handle const& h) { h.connect_peer(seeder.endpoint()); });
    // The comparison means something only if both ends asked for TCP_NODELAY.
    if (no_delay_calls.load() == 0 || seeder.use_nagle(nagle) == 0)
        throw std::runtime_error("a peer socket was set up without TCP_NODELAY");
    return took;
}

void compare_nagle(benchmark::State& state, settings_pack const& seeder_settings, std::size_t full_mib)
{
    settings_pack const leecher = side_settings(leecher_address);
    payload_size const size = choose_size("QUILLON_NAGLE_MIB", full_mib);
    state.SetLabel(size.label + ", 50 ms round trip");
    transfer_payload const p(size.bytes, create_flags::v1_only);
    far_seeder seeder(p, seeder_settings);
    compare_alternately(
        state, double(size.bytes), {"Nagle off MB/s", "Nagle on MB/s", 1e6},
        [&] { return download(p, seeder, leecher, false); }, [&] { return download(p, seeder, leecher, true); });
}

void nagle_delayed_link(benchmark::State& state) { compare_nagle(state, side_settings(seeder_address), 16); }
BENCHMARK(nagle_delayed_link)->Iterations(4)->Unit(benchmark::kMillisecond);

void nagle_delayed_link_short_queue(benchmark::State& state)
{
    settings_pack p = side_settings(seeder_address);
    p.set_int(settings_pack::max_allowed_in_request_queue, 2);
    compare_nagle(state, p, 4);
}
BENCHMARK(nagle_delayed_link_short_queue)->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace
