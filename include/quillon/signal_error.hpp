// The "signal" and "SEH" categories, with which a fault met while touching a memory-mapped file is
// reported. "SEH" holds structured-exception codes as values; each maps onto a "signal" condition.
#pragma once

#include <cstdint>
#include <system_error>

namespace quillon::sig {

namespace errors {

enum error_code_enum : int
{
    abort,
    alarm,
    arithmetic_exception,
    hangup,
    illegal,
    interrupt,
    kill,
    pipe,
    quit,
    segmentation_fault,
    terminate,
    user1,
    user2,
    child,
    cont,
    stop,
    terminal_stop,
    terminal_in,
    terminal_out,
    bus,
    profiler,
    system_call,
    trap,
    urgent_data,
    virtual_timer,
    cpu_limit,
    file_size_limit,
    num_errors
};

// Comparing any code with a signal number goes through its category's default condition, so an
// "SEH" access violation equals segmentation_fault.
std::error_condition make_error_condition(error_code_enum e);
// A fault reported as a code of the "signal" category.
std::error_code make_error_code(error_code_enum e);

} // namespace errors

std::error_category const& signal_category();
std::error_category const& seh_category();

// The code {exception_code, seh_category()}.
std::error_code make_seh_error_code(std::uint32_t exception_code);

// True for the faults a guarded copy into or out of a mapped view handles: access violation,
// in-page error and array bounds exceeded.
bool is_mapping_fault(std::uint32_t exception_code);

} // namespace quillon::sig

template <>
struct std::is_error_condition_enum<quillon::sig::errors::error_code_enum> : std::true_type
{};
