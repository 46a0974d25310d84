// Programs a test starts (independent clients, trackers, a browser): found on the PATH, run with
// their output in a log file, and stopped by their own process group's id when the test is done.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_folder.hpp"

namespace quillon::test {

// The program's path when it is on the PATH and may be run.
inline std::optional<std::string> find_program(char const* name)
{
    char const* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');)
    {
        std::filesystem::path const p = std::filesystem::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}

// A program the test started, in a process group of its own so that the processes it starts in
// turn are stopped with it; stopped when the object goes, or when the thread that started it ends.
class child_program
{
public:
    child_program(std::vector<std::string> argv, std::filesystem::path log) : m_log(std::move(log))
    {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0)
        {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            int const fd = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
            {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    child_program(child_program&& other) noexcept
        : m_log(std::move(other.m_log)), m_pid(std::exchange(other.m_pid, -1)), m_status(other.m_status)
    {}
    ~child_program() { stop(); }
    child_program(child_program const&) = delete;
    child_program& operator=(child_program const&) = delete;

    // The exit status once it has ended, else nothing.
    std::optional<int> exited()
    {
        if (m_status) return m_status;
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
        {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_pid = -1;
        }
        return m_status;
    }

    // Asks the group to end, and ends it after five seconds if it has not.
    void stop()
    {
        if (m_pid <= 0) return;
        pid_t const group = m_pid;
        ::kill(-group, SIGTERM);
        for (int i = 0; i < 50 && !exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::kill(-group, SIGKILL);
        if (m_pid > 0)
        {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }

    std::string log() const { return read_file(m_log.string()); }

private:
    std::filesystem::path m_log;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Runs a program to its end, for at most 30 seconds, and returns its output.
inline std::string run_program(std::vector<std::string> argv, std::filesystem::path const& log)
{
    child_program p(std::move(argv), log);
    for (int i = 0; i < 300 && !p.exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return p.log();
}

} // namespace quillon::test
