// Times from Python: steady-clock points and durations, Boost date-times and optionals.
#include "quillon_test.hpp"

#include "quillon/time.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/python/def.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace {

namespace bp = boost::python;
using namespace quillon;

// The count runs from the clock's own epoch, not from now, so 0 is the epoch itself.
time_point steady_point(std::int64_t count_ns) { return time_point(std::chrono::nanoseconds(count_ns)); }

// Reads the clock on each call, so equal offsets give different points; a negative offset gives a
// point in the past.
time_point steady_now_plus(std::int64_t offset_ns) { return clock_type::now() + std::chrono::nanoseconds(offset_ns); }

// The largest value the type holds: a conversion that added a positive offset to it in the same
// units would overflow.
time_point steady_max() { return time_point::max(); }

time_point32 steady_point32(std::int32_t count_s) { return time_point32(seconds32(count_s)); }

// The cast is required because chrono does not convert to a coarser unit implicitly. It truncates:
// 12.9 s becomes 12 s.
time_point32 steady_now32() { return std::chrono::time_point_cast<seconds32>(clock_type::now()); }

std::chrono::nanoseconds nanoseconds(std::int64_t n) { return std::chrono::nanoseconds(n); }

seconds32 seconds_32(std::int32_t n) { return seconds32(n); }

std::chrono::seconds seconds_64(std::int64_t n) { return std::chrono::seconds(n); }

boost::posix_time::ptime ptime(int year, int month, int day, int hour, int minute, int second, int micro)
{
    // Boost's date throws for a month or day out of range, such as month 13. The microseconds are
    // added as a duration of their own because the fourth argument of time_duration counts ticks,
    // whose length depends on how Boost is configured.
    return {boost::gregorian::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                                   static_cast<unsigned short>(day)),
            boost::posix_time::time_duration(hour, minute, second) + boost::posix_time::microseconds(micro)};
}

boost::posix_time::time_duration microseconds(std::int64_t n) { return boost::posix_time::microseconds(n); }

std::optional<boost::posix_time::ptime> optional_ptime(bool present)
{
    if (!present) return std::nullopt;
    // The six leading values all differ, so a conversion that swapped two fields, say month 2 and
    // day 3, would show.
    return ptime(2001, 2, 3, 4, 5, 6, 0);
}

std::optional<std::int64_t> optional_int(bool present)
{
    if (!present) return std::nullopt;
    return 42;
}

} // namespace

namespace quillon::test {

void register_datetime_tests()
{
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

} // namespace quillon::test
