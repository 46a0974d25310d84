// Every test runs through run_isolated, in a network namespace where only loopback is up: no packet
// can leave the machine, whatever a test's settings say, and no name resolution can wait on a server.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

// connect() of a UDP socket to address; 0 when it connected, else the errno.
int connect_udp(char const* address)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(6881);
        length = sizeof(*v4);
    }
    else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1)
    {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(6881);
        length = sizeof(*v6);
    }
    else
        ADD_FAILURE() << "not an address: " << address;
    int const fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int const result = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// True when every interface that is up is a loopback one: the namespace run_isolated makes. The
// tests below check this first, so that a program started by hand, outside that namespace, fails
// before it connects a socket or asks a name server anything.
bool only_loopback_is_up()
{
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0) return false;
    bool only_loopback = true;
    for (ifaddrs const* i = interfaces; i != nullptr; i = i->ifa_next)
        if ((i->ifa_flags & IFF_UP) && !(i->ifa_flags & IFF_LOOPBACK)) only_loopback = false;
    ::freeifaddrs(interfaces);
    return only_loopback;
}

constexpr char const* not_isolated = "an interface other than loopback is up: run the tests through ctest "
                                     "or build/test/support/run_isolated";

} // namespace

TEST(NetworkIsolation, OnlyLoopbackIsReachable)
{
    ASSERT_TRUE(only_loopback_is_up()) << not_isolated;
    // The kinds of places a session's defaults or a test could aim at: public hosts (documentation
    // addresses stand for them), the gateway of a home network (NAT-PMP), private and link-local
    // ranges, the local discovery and SSDP multicast groups, the broadcast address, and IPv6 alike.
    // A UDP connect only picks a route: nothing is sent, here or anywhere.
    char const* const unreachable[] = {
        "192.0.2.1",   "203.0.113.1",     "10.0.0.1",        "172.16.0.1",       "192.168.1.1",
        "169.254.1.1", "239.192.152.143", "239.255.255.250", "255.255.255.255",  "2001:db8::1",
        "3fff::1",     "fc00::1",         "ff15::efc0:988f", "::ffff:192.0.2.1",
    };
    for (char const* address : unreachable)
    {
        int const error = connect_udp(address);
        EXPECT_EQ(error, ENETUNREACH) << address << ": " << std::strerror(error);
    }

    // Loopback is up, in the whole of 127.0.0.0/8 and on ::1.
    for (char const* address : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_EQ(connect_udp(address), 0) << address;
}

TEST(NetworkIsolation, PublicNamesFailToResolveAtOnce)
{
    ASSERT_TRUE(only_loopback_is_up()) << not_isolated;
    // No name server is reachable, so the resolver's first send fails instead of waiting out its
    // timeout (five seconds a try by default). Names reserved for documentation stand for public hosts.
    for (char const* name : {"router.example.com", "tracker.example.net", "example.org"})
    {
        auto const start = std::chrono::steady_clock::now();
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* result = nullptr;
        int const error = ::getaddrinfo(name, "6881", &hints, &result);
        auto const took = std::chrono::steady_clock::now() - start;
        if (result) ::freeaddrinfo(result);
        EXPECT_NE(error, 0) << name << " resolved";
        EXPECT_LT(took, std::chrono::seconds(4)) << name;
    }
}
