// Conversions of engine times and durations to Python datetime and timedelta values.
#include "python_error.hpp"
#include "registration.hpp"

#include "quillon/time.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/python/import.hpp>
#include <boost/python/object.hpp>
#include <boost/python/to_python_converter.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>

namespace quillon::python {

namespace bp = boost::python;

namespace {

// Taken once at import; kept for the life of the process.
bp::object* datetime_class = nullptr;
// Both pointers are null until register_datetime() sets them, so no time may be converted before
// that. As plain pointers they have no destructor that would release a Python reference at process
// exit.
bp::object* timedelta_class = nullptr;

// The leading 0 is the days argument. Python normalizes the rest, so the seconds may exceed a day
// and either number may be negative.
PyObject* timedelta(std::int64_t seconds, std::int64_t microseconds)
{
    return bp::incref((*timedelta_class)(0, seconds, microseconds).ptr());
}

// Shared by the two ways a time can fail: a sum that does not fit 64 bits, and a year that
// localtime_r() cannot express.
[[noreturn]] void raise_out_of_calendar()
{
    raise_error(PyExc_OverflowError, "time point out of range of the local calendar");
}

// system_now + (point - steady_now), in the units of the steady values. A point near the clock's
// end (such as its maximum, the engine's "never") would overflow the sum: that raises instead.
template <typename Duration>
std::chrono::system_clock::time_point wall_clock_time(Duration point, Duration steady_now,
                                                      std::chrono::system_clock::time_point system_now)
{
    // Callers pass only points after the clock's epoch, so the difference of two positive counts
    // cannot overflow; only the addition below needs a check.
    std::int64_t const delta = std::chrono::duration_cast<std::chrono::nanoseconds>(point - steady_now).count();
    std::int64_t wall = 0;
    // The builtin returns true when the exact sum does not fit. A point at the 64-bit nanosecond
    // maximum lies about 292 years ahead, and adding the decades since 1970 goes past the end.
    if (__builtin_add_overflow(std::chrono::nanoseconds(system_now.time_since_epoch()).count(), delta, &wall))
        raise_out_of_calendar();
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(wall));
}

// A local, zone-less datetime of a wall-clock time, in whole microseconds.
PyObject* local_datetime(std::chrono::system_clock::time_point wall)
{
    // Whole seconds rounded down, so that the microseconds of a time before 1970 stay positive.
    auto const since_epoch = std::chrono::floor<std::chrono::microseconds>(wall.time_since_epoch());
    // Rounded down as well: half a second before 1970 is -500000 microseconds, which gives -1
    // second and 500000 microseconds. Truncation would give 0 and -500000, which datetime refuses.
    auto const seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    std::time_t const t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) raise_out_of_calendar();
    auto const micros = (since_epoch - seconds).count();
    // tm counts years from 1900 and months from 0, while datetime wants the full year and months
    // from 1.
    return bp::incref((*datetime_class)(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                        local.tm_min, local.tm_sec, micros)
                          .ptr());
}

struct time_duration_to_python
{
    // Everything goes in as microseconds: 90 seconds become 90000000, which Python turns into
    // 0:01:30.
    static PyObject* convert(boost::posix_time::time_duration const& d) { return timedelta(0, d.total_microseconds()); }
};

struct ptime_to_python
{
    static PyObject* convert(boost::posix_time::ptime const& t)
    {
        auto const date = t.date();
        auto const time = t.time_of_day();
        // The fields are copied as they stand, with no time zone shift, and any fraction of a
        // second is left out.
        return bp::incref((*datetime_class)(static_cast<int>(date.year()), static_cast<int>(date.month()),
                                            static_cast<int>(date.day()), time.hours(), time.minutes(), time.seconds())
                              .ptr());
    }
};

// None for a point at or before the clock's epoch: the engine's "never".
struct time_point_to_python
{
    static PyObject* convert(time_point const& p)
    {
        if (p.time_since_epoch().count() <= 0) Py_RETURN_NONE;
        // The steady clock has no calendar meaning, so the point is placed by its distance from
        // now. Both clocks are read at each conversion, so converting the same point twice can
        // differ by a few microseconds.
        return local_datetime(wall_clock_time(p.time_since_epoch(), clock_type::now().time_since_epoch(),
                                              std::chrono::system_clock::now()));
    }
};

struct time_point32_to_python
{
    static PyObject* convert(time_point32 const& p)
    {
        if (p.time_since_epoch().count() <= 0) Py_RETURN_NONE;
        // Floored to whole seconds to match the point's unit and the single Duration type of
        // wall_clock_time(). With the clock at 100.7 s, a point at 160 s becomes system time now
        // plus 60 s, so the fraction shown comes from the system clock.
        auto const steady_now = std::chrono::floor<std::chrono::seconds>(clock_type::now().time_since_epoch());
        return local_datetime(
            wall_clock_time(std::chrono::seconds(p.time_since_epoch()), steady_now, std::chrono::system_clock::now()));
    }
};

struct nanoseconds_to_python
{
    static PyObject* convert(std::chrono::nanoseconds const& d)
    {
        std::int64_t const seconds = d.count() / 1000000000;
        // What remains after the whole seconds: 1500000000 ns gives 1 s and 1500000 - 1000000 =
        // 500000 microseconds. Division truncates toward zero, so for a negative duration both
        // parts are negative or zero, and digits below a microsecond are dropped.
        std::int64_t const micros = d.count() / 1000 - seconds * 1000000;
        return timedelta(seconds, micros);
    }
};

// One template for both second types registered below, the engine's seconds32 and the 64-bit one.
template <typename Seconds>
struct seconds_to_python
{
    static PyObject* convert(Seconds const& d) { return timedelta(d.count(), 0); }
};

struct optional_ptime_to_python
{
    static PyObject* convert(std::optional<boost::posix_time::ptime> const& t)
    {
        if (!t) Py_RETURN_NONE;
        // Goes back through the registry, so a present value takes the same path as a bare ptime,
        // ptime_to_python.
        return bp::incref(bp::object(*t).ptr());
    }
};

struct optional_int64_to_python
{
    static PyObject* convert(std::optional<std::int64_t> const& v)
    {
        // Only an absent value becomes None; a stored 0 stays the int 0.
        if (!v) Py_RETURN_NONE;
        return PyLong_FromLongLong(*v);
    }
};

} // namespace

void register_datetime()
{
    bp::object const module = bp::import("datetime");
    bp::object const dict = module.attr("__dict__");
    // The classes are fetched before the converters are registered, so a failed import raises here
    // and leaves no converter with a null class pointer.
    timedelta_class = new bp::object(dict["timedelta"]);
    datetime_class = new bp::object(dict["datetime"]);

    bp::to_python_converter<boost::posix_time::time_duration, time_duration_to_python>();
    bp::to_python_converter<boost::posix_time::ptime, ptime_to_python>();
    bp::to_python_converter<time_point, time_point_to_python>();
    bp::to_python_converter<time_point32, time_point32_to_python>();
    bp::to_python_converter<std::chrono::nanoseconds, nanoseconds_to_python>();
    bp::to_python_converter<seconds32, seconds_to_python<seconds32>>();
    bp::to_python_converter<std::chrono::duration<std::int64_t>,
                            seconds_to_python<std::chrono::duration<std::int64_t>>>();
    bp::to_python_converter<std::optional<boost::posix_time::ptime>, optional_ptime_to_python>();
    bp::to_python_converter<std::optional<std::int64_t>, optional_int64_to_python>();
}

} // namespace quillon::python
