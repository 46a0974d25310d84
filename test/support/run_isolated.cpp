// run_isolated COMMAND [ARG...]: runs the command in a network namespace of its own in which only
// loopback is up, so that no test, benchmark or fuzz run can send a packet off the machine, whatever
// settings it starts a session with. Every test command starts through it.
#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr char const* program = "run_isolated";

bool write_file(char const* path, std::string const& text)
{
    int const fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool const ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

// The command runs under the caller's own id, which loses at exec every right it had in the new user
// namespace; it keeps the rights to administer that namespace's mounts and networks, so that a test can
// still make a mount namespace for a tmpfs or a network namespace with links of its own, as under root.
char const* keep_admin_rights_across_exec()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct rights[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, rights) != 0) return "capget";
    for (int right : {CAP_SYS_ADMIN, CAP_NET_ADMIN}) rights[CAP_TO_INDEX(right)].inheritable |= CAP_TO_MASK(right);
    if (::syscall(SYS_capset, &header, rights) != 0) return "capset";
    for (int right : {CAP_SYS_ADMIN, CAP_NET_ADMIN})
        if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, right, 0, 0) != 0) return "PR_CAP_AMBIENT_RAISE";
    return nullptr;
}

// Root makes a plain network namespace; anyone else, or root without the right to (in a container),
// a user namespace around it in which the caller keeps its own ids.
char const* enter_network_namespace()
{
    if (::unshare(CLONE_NEWNET) == 0) return nullptr;
    uid_t const uid = ::geteuid();
    gid_t const gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return "unshare";
    // The group map may only be written once setgroups is denied.
    if (!write_file("/proc/self/setgroups", "deny")) return "/proc/self/setgroups";
    if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")) return "uid_map";
    if (!write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) return "gid_map";
    return keep_admin_rights_across_exec();
}

// A new namespace has a loopback device that is down; nothing else is in it.
char const* bring_loopback_up()
{
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "socket";
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    char const* failed = nullptr;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        failed = "SIOCGIFFLAGS lo";
    else
    {
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failed = "SIOCSIFFLAGS lo";
    }
    ::close(fd);
    return failed;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", program);
        return 2;
    }
    // Never fall back to running unisolated: the run fails, saying why.
    if (char const* step = enter_network_namespace())
    {
        std::fprintf(stderr,
                     "%s: cannot make a network namespace for the tests (%s: %s); run them as root, or allow "
                     "user namespaces (kernel.unprivileged_userns_clone, user.max_user_namespaces)\n",
                     program, step, std::strerror(errno));
        return 1;
    }
    if (char const* step = bring_loopback_up())
    {
        std::fprintf(stderr, "%s: cannot bring loopback up in the tests' network namespace (%s: %s)\n", program, step,
                     std::strerror(errno));
        return 1;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", program, argv[1], std::strerror(errno));
    return 127;
}
