// The session's alert methods: popping and waiting for alerts, and notification by a Python
// callable or by a byte written to a socket or file descriptor.
#include "session_object.hpp"

#include "gil.hpp"

#include "quillon/alert.hpp"

#include <boost/python/list.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// Pops run one at a time, so the batch the engine frees is always one a finished pop wrapped: the
// pop lock is held from before the engine's pop until the batch is wrapped. It is never waited
// for with the interpreter lock held, since its holder may need that lock to finish wrapping, and
// a holder parked at the exit unlocks it: it never wraps its batch, which the next pop frees.
bp::list pop_alerts(python_session& ses)
{
    refuse_inherited(ses);
    std::unique_lock<std::mutex> popping(ses.pop_mutex, std::defer_lock);
    unlocked_if_parked const parked(popping);
    std::vector<alert*> alerts;
    allow_threading{[&] {
        popping.lock();
        {
            // Objects of earlier pops refuse any use from here on, before the engine frees their
            // alerts: a reader holds the interpreter lock from its validity check to its last
            // access, so none is half-way once we hold it.
            gil_state const locked;
            ++ses.pops->count;
        }
        ses.pop_alerts(&alerts);
    }}();
    bp::list result;
    for (alert* a : alerts) result.append(alert_object(alert_ref(a, ses.pops)));
    return result;
}

bool wait_for_alert(python_session& ses, int milliseconds)
{
    refuse_inherited(ses);
    auto const wait =
        std::chrono::duration_cast<time_duration>(std::chrono::nanoseconds(std::int64_t{milliseconds} * 1000000));
    return ses.wait_for_alert(wait) != nullptr;
}

// Any object is taken: one that is not callable fails when called, where the failure is dropped.
void set_alert_notify(python_session& ses, bp::object const& callable)
{
    refuse_inherited(ses);
    ses.notify->set_callable(callable.ptr());
    ses.set_alert_notify(ses.notify->engine_function());
}

// Writes one zero byte per notification and never touches Python.
struct alert_fd_notifier
{
    void operator()() const noexcept
    {
        char const zero = 0;
        if (is_socket)
        {
            // A peer that closed its end must not raise SIGPIPE in the host.
            [[maybe_unused]] auto const sent = ::send(fd, &zero, 1, MSG_NOSIGNAL);
            return;
        }
        while (::write(fd, &zero, 1) == -1 && errno == EINTR)
        {}
    }

    int fd;
    bool is_socket;
};

bool is_socket(int fd)
{
    int error = 0;
    socklen_t size = sizeof(error);
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0;
}

void set_alert_fd(python_session& ses, std::int64_t fd)
{
    refuse_inherited(ses);
    ses.notify->set_callable(nullptr);
    // A value beyond the descriptor range cut to 32 bits could name any open file, standard
    // output included: it gets -1, which no write reaches.
    int const descriptor = fd >= 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
    ses.set_alert_notify(alert_fd_notifier{descriptor, descriptor != -1 && is_socket(descriptor)});
}

} // namespace

void def_session_alerts(session_class& cls)
{
    cls.def("pop_alerts", &pop_alerts)
        .def("wait_for_alert", allow_threads(&wait_for_alert))
        .def("set_alert_notify", &set_alert_notify)
        .def("set_alert_fd", &set_alert_fd);
}

} // namespace quillon::python
