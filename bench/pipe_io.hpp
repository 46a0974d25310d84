// The child process a bench drives through two pipes, and whole reads and writes on them.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <stdexcept>

namespace quillon::bench {

inline void write_all(int fd, void const* data, std::size_t size)
{
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) throw std::runtime_error("pipe write failed");
}

inline void read_all(int fd, void* data, std::size_t size)
{
    if (::read(fd, data, size) != static_cast<ssize_t>(size)) throw std::runtime_error("pipe read failed");
}

// Forks a child that runs `serve` (commands fd, answers fd) and exits with what it returns; the
// bench process must have no thread of its own then. Letting go of the child ends its commands and waits for it.
class child_process
{
public:
    template <typename Serve>
    explicit child_process(Serve serve)
    {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("fork failed");
        if (m_pid == 0)
        {
            ::close(to_child[1]);
            ::close(from_child[0]);
            // Nothing of the bench process's own is to be run or flushed here.
            std::_Exit(serve(to_child[0], from_child[1]));
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_commands = to_child[1];
        m_answers = from_child[0];
    }
    ~child_process()
    {
        ::close(m_commands);
        ::close(m_answers);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    child_process(child_process const&) = delete;
    child_process& operator=(child_process const&) = delete;

    void command(char c) { write_all(m_commands, &c, 1); }
    template <typename T>
    T answer()
    {
        T value{};
        read_all(m_answers, &value, sizeof(value));
        return value;
    }

private:
    pid_t m_pid = -1;
    int m_commands = -1;
    int m_answers = -1;
};

} // namespace quillon::bench
