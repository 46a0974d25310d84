// The call conventions from Python: the interpreter lock around engine calls, exception translation,
// deprecation warnings, taking the lock back around interpreter exit, and the notify wrapper called
// from other threads.
#include "quillon_test.hpp"

#include "gil.hpp"
#include "notify_callback.hpp"
#include "python_error.hpp"

#include "quillon/error_code.hpp"

#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/python/class.hpp>
#include <boost/python/def.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

namespace {

namespace bp = boost::python;
using namespace quillon;
using namespace quillon::python;

int calls = 0;

bool gil_held()
{
    ++calls;
    return PyGILState_Check() == 1;
}

int call_count() { return calls; }

void throw_out_of_range() { throw std::out_of_range("index past the end"); }

void throw_invalid_argument() { throw std::invalid_argument("bad value"); }

void throw_engine_error() { throw_error(errors::invalid_torrent_handle); }

void throw_bad_alloc() { throw std::bad_alloc(); }

void throw_bad_numeric_cast() { throw boost::numeric::positive_overflow(); }

void throw_runtime_error() { throw std::runtime_error("engine trouble"); }

void throw_unknown() { throw 7; }

int add_one(int value)
{
    ++calls;
    return value + 1;
}

// An engine-like object whose member functions are bound through the wrappers.
struct engine_object
{
    int add(int value) const { return base + value; }
    bool unlocked() const { return PyGILState_Check() == 0; }
    int base = 10;
};

// Set by a Python thread while the main thread waits without the lock.
std::mutex flag_mutex;
std::condition_variable flag_changed;
bool flag = false;

bool wait_for_flag()
{
    std::unique_lock lock(flag_mutex);
    bool const seen = flag_changed.wait_for(lock, std::chrono::seconds(10), [] { return flag; });
    flag = false;
    return seen;
}

void set_flag()
{
    {
        std::lock_guard const lock(flag_mutex);
        flag = true;
    }
    flag_changed.notify_all();
}

// Like a binding that calls Python from engine code (a predicate, a progress callable): releases
// the lock, then takes it for the callable.
void call_released(bp::object const& callable)
{
    allow_threading{[&callable] {
        gil_state const locked;
        callable();
    }}();
}

// ---- notify wrapper

void call_on_engine_thread(std::function<void()> notify, int times)
{
    std::thread engine([fn = std::move(notify), times]() mutable {
        for (int i = 0; i < times; ++i) fn();
        fn = nullptr;
    });
    engine.join();
}

// Calls the wrapper `times` times from an engine-like thread and lets that thread destroy it.
void notify_from_thread(bp::object callable, int times)
{
    std::function<void()> notify = notify_callback_wrapper(callable);
    allow_threading{&call_on_engine_thread}(std::move(notify), times);
}

// Calls it on this Python thread, which holds the lock already.
void notify_here(bp::object callable)
{
    std::function<void()> const notify = notify_callback_wrapper(callable);
    notify();
}

// For a __del__ that runs while the interpreter finalises: calls and drops the wrapper then.
void notify_while_finalizing(bp::object callable)
{
    std::function<void()> notify = notify_callback_wrapper(callable);
    bool const finalizing = Py_IsFinalizing();
    notify();
    notify = nullptr;
    std::printf("finalizing=%d\n", finalizing ? 1 : 0);
    std::fflush(stdout);
}

} // namespace

namespace quillon::test {

void register_convention_tests()
{
    bp::def("gil_held", &gil_held);
    bp::def("call_count", &call_count);
    bp::def("gil_held_released", allow_threads(&gil_held));
    bp::def("add_one_released", allow_threads(&add_one));
    bp::def("out_of_range_released", allow_threads(&throw_out_of_range));
    bp::def("invalid_argument_released", allow_threads(&throw_invalid_argument));
    bp::def("engine_error_released", allow_threads(&throw_engine_error));
    bp::def("bad_alloc_released", allow_threads(&throw_bad_alloc));
    bp::def("bad_numeric_cast_released", allow_threads(&throw_bad_numeric_cast));
    bp::def("runtime_error_released", allow_threads(&throw_runtime_error));
    bp::def("unknown_released", allow_threads(&throw_unknown));
    bp::def("old_call", deprecated("old_call", &add_one));
    bp::def("old_wait", deprecated_allow_threads("old_wait", &gil_held));
    bp::class_<engine_object>("engine_object")
        .def("add", allow_threads(&engine_object::add))
        .def("unlocked", allow_threads(&engine_object::unlocked))
        .def("old_add", deprecated("old_add", &engine_object::add))
        .def("old_unlocked", deprecated_allow_threads("old_unlocked", &engine_object::unlocked));
    bp::def("wait_for_flag", allow_threads(&wait_for_flag));
    bp::def("wait_for_flag_locked", &wait_for_flag);
    bp::def("set_flag", allow_threads(&set_flag));

    bp::def("call_released", &call_released);

    bp::def("notify_from_thread", &notify_from_thread);
    bp::def("notify_here", &notify_here);
    bp::def("notify_while_finalizing", &notify_while_finalizing);
}

} // namespace quillon::test
