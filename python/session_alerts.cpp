// The session's alert methods: popping and waiting for alerts, and notification by a Python
// callable or by a byte written to a socket or file descriptor.
#include "session_object.hpp"

#include "converters.hpp"
#include "gil.hpp"
#include "notify_callback.hpp"

#include "quillon/alert.hpp"

#include <boost/python/list.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// A pop's alerts, wrapped once the interpreter lock is taken back. Pops run one at a time, so the
// batch the engine frees is always one a finished pop wrapped: the pop lock is held until then.
struct popped_alerts
{
    std::unique_lock<std::mutex> popping;
    std::shared_ptr<alert_pops> pops;
    std::vector<alert*> alerts;
};

struct popped_to_list
{
    static PyObject* convert(popped_alerts const& popped)
    {
        bp::list result;
        for (alert* a : popped.alerts) result.append(alert_object(alert_ref(a, popped.pops)));
        return bp::incref(result.ptr());
    }
};

// Any object: one that is not callable fails only when called, where the failure is dropped.
struct object_to_notify
{
    static bool accepts(PyObject*) { return true; }
    static notify_callback_wrapper make(PyObject* obj)
    {
        return notify_callback_wrapper(bp::object(bp::handle<>(bp::borrowed(obj))));
    }
};

// A notify callable may run under the engine's alert mutex, which another thread's pop, holding the
// pop lock, may be waiting for: the callable's pop then leaves what is pending to that pop and
// takes nothing, since waiting for the pop lock would hang both threads.
std::unique_lock<std::mutex> lock_for_pop(python_session& ses)
{
    if (!inside_alert_notify()) return std::unique_lock<std::mutex>(ses.pop_mutex);
    std::unique_lock<std::mutex> popping(ses.pop_mutex, std::defer_lock);
    // The holder is either waiting for the engine or wrapping its batch, which ends without us.
    while (!popping.try_lock() && !ses.taking_alerts.load()) std::this_thread::yield();
    return popping;
}

// The pop lock is never waited for with the interpreter lock held: its holder may need that lock to
// finish wrapping.
popped_alerts pop_alerts(python_session& ses)
{
    popped_alerts popped{lock_for_pop(ses), ses.pops, {}};
    if (!popped.popping.owns_lock()) return popped;
    {
        // Objects of earlier pops refuse any use from here on, before the engine frees their
        // alerts: a reader holds the interpreter lock from its validity check to its last access,
        // so none is half-way once we hold it.
        gil_state const locked;
        ++ses.pops->count;
    }
    ses.taking_alerts = true;
    ses.pop_alerts(&popped.alerts);
    ses.taking_alerts = false;
    return popped;
}

bool wait_for_alert(python_session& ses, int milliseconds)
{
    auto const wait =
        std::chrono::duration_cast<time_duration>(std::chrono::nanoseconds(std::int64_t{milliseconds} * 1000000));
    return ses.wait_for_alert(wait) != nullptr;
}

// The engine takes the alert mutex inside and calls the notify function under it; that function
// takes the interpreter lock, so the call is made without it.
void set_alert_notify(python_session& ses, notify_callback_wrapper const& notify) { ses.set_alert_notify(notify); }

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
    // A value beyond the descriptor range cut to 32 bits could name any open file, standard
    // output included: it gets -1, which no write reaches.
    int const descriptor = fd >= 0 && fd <= INT_MAX ? static_cast<int>(fd) : -1;
    ses.set_alert_notify(alert_fd_notifier{descriptor, descriptor != -1 && is_socket(descriptor)});
}

} // namespace

void def_session_alerts(session_class& cls)
{
    register_to_python<popped_alerts, popped_to_list>();
    register_from_python<notify_callback_wrapper, object_to_notify>();
    cls.def("pop_alerts", allow_threads(&pop_alerts))
        .def("wait_for_alert", allow_threads(&wait_for_alert))
        .def("set_alert_notify", allow_threads(&set_alert_notify))
        .def("set_alert_fd", allow_threads(&set_alert_fd));
}

} // namespace quillon::python
