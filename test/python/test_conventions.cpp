// The call conventions from Python: the interpreter lock around engine calls, exception translation,
// deprecation warnings, taking the lock back around interpreter exit, and the notify callback
// woken from other threads.
#include "quillon_test.hpp"

#include "gil.hpp"
#include "notify_callback.hpp"
#include "python_error.hpp"

#include "quillon/error_code.hpp"

#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/python/class.hpp>
#include <boost/python/def.hpp>
#include <boost/python/make_constructor.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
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
        if (call_python(callable.ptr(), nullptr, python_result::dropped) != 0) bp::throw_error_already_set();
    }}();
}

// ---- notify callback

std::shared_ptr<notify_callback> make_notify_callback(bp::object const& callable)
{
    auto notify = std::make_shared<notify_callback>();
    notify->set_callable(callable.ptr());
    return notify;
}

// Calls the engine function `times` times from an engine-like thread, which then destroys it.
void notify_from_thread(notify_callback& notify, int times)
{
    allow_threading{[times](std::function<void()> fn) {
        std::thread engine([fn = std::move(fn), times]() mutable {
            for (int i = 0; i < times; ++i) fn();
            fn = nullptr;
        });
        engine.join();
    }}(notify.engine_function());
}

// As a session's teardown does.
void close_notify_callback(notify_callback& notify)
{
    notify.set_callable(nullptr);
    allow_threading{[&notify] { notify.stop(); }}();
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

    bp::class_<notify_callback, std::shared_ptr<notify_callback>, boost::noncopyable>("notify_callback", bp::no_init)
        .def("__init__", bp::make_constructor(&make_notify_callback))
        .def("notify_from_thread", &notify_from_thread)
        .def("close", &close_notify_callback);
}

} // namespace quillon::test
