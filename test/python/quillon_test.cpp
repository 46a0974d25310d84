// A test-only extension module: engine-typed functions over the binding code, to show the
// converters, the call conventions, the notify wrapper and the time conversions from Python.
#include "bytes.hpp"
#include "converters.hpp"
#include "gil.hpp"
#include "notify_callback.hpp"
#include "python_error.hpp"
#include "registration.hpp"

#include "quillon/alert.hpp"
#include "quillon/download_priority.hpp"
#include "quillon/entry.hpp"
#include "quillon/error_code.hpp"
#include "quillon/flags.hpp"
#include "quillon/session_types.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/time.hpp"
#include "quillon/torrent_flags.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/numeric/conversion/converter_policies.hpp>
#include <boost/python/class.hpp>
#include <boost/python/def.hpp>
#include <boost/python/module.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace bp = boost::python;
using namespace quillon;
using namespace quillon::python;

// A stand-in for the 32-bit unsigned peer class; the flag sets of each width are real ones.
using class_t = strong_typedef<std::uint32_t, struct test_class_tag>;
using flags8_t = session_flags_t;
using flags32_t = alert_category_t;
using flags64_t = torrent_flags_t;

template <typename T>
T echo(T value)
{
    return value;
}

template <typename T>
void def_echo(char const* name)
{
    bp::def(name, &echo<T>);
}

template <typename T>
void register_index_type()
{
    register_to_python<T, integer_to_int<T>>();
    register_from_python<T, number_to_integer<T>>();
}

template <typename Flags>
Flags all_flags()
{
    return Flags::all();
}

std::string view_text(std::string_view v) { return std::string(v); }

address address_of(boost::asio::ip::tcp::endpoint const& ep) { return ep.address(); }

std::array<char, 32> array32()
{
    std::array<char, 32> a{};
    a[0] = 'k';
    return a;
}

std::array<char, 64> array64()
{
    std::array<char, 64> a{};
    a[63] = '\xff';
    return a;
}

std::vector<char> high_chars() { return {'a', '\x80'}; }

// ---- call conventions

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

// ---- notify wrapper

// Calls the wrapper `times` times from an engine-like thread and lets that thread destroy it.
void notify_from_thread(bp::object callable, int times)
{
    std::function<void()> notify = notify_callback_wrapper(callable);
    allow_threading_guard const unlocked;
    std::thread engine([fn = std::move(notify), times]() mutable {
        for (int i = 0; i < times; ++i) fn();
        fn = nullptr;
    });
    engine.join();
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

// ---- entries and times

entry preformatted_entry(std::string const& bytes)
{
    return entry(entry::preformatted_type(bytes.begin(), bytes.end()));
}

entry undefined_entry() { return entry(); }

std::shared_ptr<entry> entry_pointer(bool present)
{
    return present ? std::make_shared<entry>(std::int64_t{5}) : nullptr;
}

time_point steady_point(std::int64_t count_ns) { return time_point(std::chrono::nanoseconds(count_ns)); }

time_point steady_now_plus(std::int64_t offset_ns) { return clock_type::now() + std::chrono::nanoseconds(offset_ns); }

time_point steady_max() { return time_point::max(); }

time_point32 steady_point32(std::int32_t count_s) { return time_point32(seconds32(count_s)); }

time_point32 steady_now32() { return std::chrono::time_point_cast<seconds32>(clock_type::now()); }

std::chrono::nanoseconds nanoseconds(std::int64_t n) { return std::chrono::nanoseconds(n); }

seconds32 seconds_32(std::int32_t n) { return seconds32(n); }

std::chrono::seconds seconds_64(std::int64_t n) { return std::chrono::seconds(n); }

boost::posix_time::ptime ptime(int year, int month, int day, int hour, int minute, int second, int micro)
{
    return {boost::gregorian::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                   static_cast<unsigned short>(day)),
            boost::posix_time::time_duration(hour, minute, second) + boost::posix_time::microseconds(micro)};
}

boost::posix_time::time_duration microseconds(std::int64_t n) { return boost::posix_time::microseconds(n); }

std::optional<boost::posix_time::ptime> optional_ptime(bool present)
{
    if (!present) return std::nullopt;
    return ptime(2001, 2, 3, 4, 5, 6, 0);
}

std::optional<std::int64_t> optional_int(bool present)
{
    if (!present) return std::nullopt;
    return 42;
}

} // namespace

BOOST_PYTHON_MODULE(quillon_test)
{
    register_exception_translation();
    register_converters();
    register_string_converter();
    register_entry_converters();
    register_datetime();
    register_bytes_converters();

    register_index_type<class_t>();

    def_echo<boost::asio::ip::tcp::endpoint>("echo_tcp_endpoint");
    def_echo<boost::asio::ip::udp::endpoint>("echo_udp_endpoint");
    def_echo<std::pair<int, int>>("echo_int_pair");
    def_echo<std::pair<std::string, int>>("echo_string_int_pair");
    def_echo<std::pair<std::string, std::string>>("echo_string_pair");
    def_echo<std::vector<int>>("echo_int_vector");
    def_echo<std::vector<std::string>>("echo_string_vector");
    def_echo<std::vector<char>>("echo_char_vector");
    def_echo<std::vector<boost::asio::ip::tcp::endpoint>>("echo_tcp_endpoint_vector");
    def_echo<std::vector<std::pair<std::string, int>>>("echo_string_int_pair_vector");
    def_echo<bitfield>("echo_bitfield");
    def_echo<typed_bitfield<piece_index_t>>("echo_piece_bitfield");
    def_echo<piece_index_t>("echo_piece_index");
    def_echo<file_index_t>("echo_file_index");
    def_echo<queue_position_t>("echo_queue_position");
    def_echo<port_mapping_t>("echo_port_mapping");
    def_echo<download_priority_t>("echo_priority");
    def_echo<std::vector<download_priority_t>>("echo_priority_vector");
    def_echo<std::pair<piece_index_t, download_priority_t>>("echo_piece_priority");
    def_echo<class_t>("echo_class");
    def_echo<flags8_t>("echo_flags8");
    def_echo<flags32_t>("echo_flags32");
    def_echo<flags64_t>("echo_flags64");
    def_echo<std::map<file_index_t, std::string>>("echo_file_map");
    bp::def("all_flags8", &all_flags<flags8_t>);
    bp::def("all_flags32", &all_flags<flags32_t>);
    bp::def("all_flags64", &all_flags<flags64_t>);
    bp::def("view_text", &view_text);
    bp::def("echo_view", &echo<std::string_view>);
    bp::def("address_of", &address_of);
    bp::def("high_chars", &high_chars);
    bp::def("array32", &array32);
    bp::def("array64", &array64);
    def_echo<bytes>("echo_bytes");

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

    bp::def("notify_from_thread", &notify_from_thread);
    bp::def("notify_here", &notify_here);
    bp::def("notify_while_finalizing", &notify_while_finalizing);

    bp::def("preformatted_entry", &preformatted_entry);
    bp::def("undefined_entry", &undefined_entry);
    bp::def("entry_pointer", &entry_pointer);
    bp::def("echo_entry", &echo<entry>);

    bp::def("steady_point", &steady_point);
    bp::def("steady_now_plus", &steady_now_plus);
    bp::def("steady_max", &steady_max);
    bp::def("steady_point32", &steady_point32);
    bp::def("steady_now32", &steady_now32);
    bp::def("nanoseconds", &nanoseconds);
    bp::def("seconds32", &seconds_32);
    bp::def("seconds64", &seconds_64);
    bp::def("ptime", &ptime);
    bp::def("microseconds", &microseconds);
    bp::def("optional_ptime", &optional_ptime);
    bp::def("optional_int", &optional_int);
}
