// Tests that change what the whole process may do (its limits, its namespaces) run that part in a
// forked child, so that the test program itself is left as it was.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace quillon::test {

// Runs body in a forked child and returns what it returned ("" for success, else what went
// wrong). A child that hangs is killed after `limit`, which the result reports.
inline std::string run_in_child(std::function<std::string()> const& body,
                                std::chrono::seconds limit = std::chrono::seconds(30))
{
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t const child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0)
    {
        ::close(out[0]);
        ::alarm(unsigned(limit.count()));
        std::string const result = body();
        [[maybe_unused]] auto const written = ::write(out[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string result;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof(buf))) > 0;) result.append(buf, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "the child died: " + result;
    return result;
}

} // namespace quillon::test
