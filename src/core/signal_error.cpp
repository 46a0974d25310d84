// The "signal" and "SEH" fault categories.
#include "quillon/signal_error.hpp"

#include "quillon/aux/table_error_category.hpp"

#include <algorithm>
#include <iterator>

namespace quillon::sig {

namespace {

// Turns signal numbers of the errors enum and Windows exception codes into standard error codes
// with readable messages. Signal messages are looked up by value, so their order has to follow the
// enum, while exception codes are searched for in a table of rows. Each row also names a signal
// condition, which the SEH category returns as its default condition; that is how an SEH code of
// 0xC0000005 compares equal to errors::segmentation_fault.
constexpr char const* signal_messages[] = {
    "abort",
    "alarm",
    "arithmetic_exception",
    "hangup",
    "illegal",
    "interrupt",
    "kill",
    "pipe",
    "quit",
    "segmentation fault",
    "terminate",
    "user1",
    "user2",
    "child",
    "cont",
    "stop",
    "terminal_stop",
    "terminal_in",
    "terminal_out",
    "bus",
    "profiler",
    "system_call",
    "trap",
    "urgent_data",
    "virtual_timer",
    "cpu_limit",
    "file_size_limit",
};
// Catches a message added or dropped without its enumerator, but not two messages that changed
// places.
static_assert(std::size(signal_messages) == errors::num_errors);

struct seh_code
{
    std::uint32_t code;
    char const* message;
    errors::error_code_enum condition;
    // Kept apart from condition because the two differ: guard_page and stack_overflow also map to
    // segmentation_fault, yet are not mapping faults.
    bool mapping_fault;
};

constexpr seh_code seh_codes[] = {
    {0x80000001, "guard_page", errors::segmentation_fault, false},
    {0x80000002, "datatype_misalignment", errors::bus, false},
    {0x80000003, "breakpoint", errors::trap, false},
    {0x80000004, "single_step", errors::trap, false},
    {0x80000029, "status_unwind_consolidate", errors::illegal, false},
    {0xC0000005, "access_violation", errors::segmentation_fault, true},
    {0xC0000006, "in_page_error", errors::segmentation_fault, true},
    {0xC0000008, "invalid_handle", errors::pipe, false},
    {0xC000001D, "illegal_instruction", errors::illegal, false},
    {0xC0000025, "noncontinuable_exception", errors::illegal, false},
    {0xC0000026, "invalid_disposition", errors::illegal, false},
    {0xC000008C, "array_bounds_exceeded", errors::segmentation_fault, true},
    {0xC000008D, "flt_denormal_operand", errors::arithmetic_exception, false},
    {0xC000008E, "flt_divide_by_zero", errors::arithmetic_exception, false},
    {0xC000008F, "flt_inexact_result", errors::arithmetic_exception, false},
    {0xC0000090, "flt_invalid_operation", errors::arithmetic_exception, false},
    {0xC0000091, "flt_overflow", errors::arithmetic_exception, false},
    {0xC0000092, "flt_stack_check", errors::segmentation_fault, false},
    {0xC0000093, "flt_underflow", errors::arithmetic_exception, false},
    {0xC0000094, "int_divide_by_zero", errors::arithmetic_exception, false},
    {0xC0000095, "int_overflow", errors::arithmetic_exception, false},
    {0xC0000096, "priv_instruction", errors::illegal, false},
    {0xC00000FD, "stack_overflow", errors::segmentation_fault, false},
};

// Stands in for codes without a row, so that lookups need no failure path: they read as illegal
// and never as a mapping fault.
constexpr seh_code unknown_seh_code{0, "unknown", errors::illegal, false};

// The reference points at a constant with static storage, so it stays valid after the call.
seh_code const& find_seh_code(std::uint32_t code)
{
    auto const* const row =
        std::find_if(std::begin(seh_codes), std::end(seh_codes), [code](seh_code const& r) { return r.code == code; });
    return row == std::end(seh_codes) ? unknown_seh_code : *row;
}

class signal_error_category final : public std::error_category
{
public:
    char const* name() const noexcept override { return "signal"; }
    std::string message(int value) const override { return aux::table_message(signal_messages, value, "unknown"); }
};

class seh_error_category final : public std::error_category
{
public:
    char const* name() const noexcept override { return "SEH"; }
    // The cast undoes the one in make_seh_error_code: 0xC0000005 is held as -1073741819 and
    // becomes 0xC0000005 again before the search.
    std::string message(int value) const override { return find_seh_code(static_cast<std::uint32_t>(value)).message; }

    std::error_condition default_error_condition(int value) const noexcept override
    {
        return errors::make_error_condition(find_seh_code(static_cast<std::uint32_t>(value)).condition);
    }
};

} // namespace

std::error_category const& signal_category()
{
    // Categories compare by address, so there must be exactly one instance; a local static is
    // built once, on first use, even when threads race.
    static signal_error_category const category;
    return category;
}

std::error_category const& seh_category()
{
    static seh_error_category const category;
    return category;
}

std::error_condition errors::make_error_condition(error_code_enum e) { return {e, signal_category()}; }

std::error_code errors::make_error_code(error_code_enum e) { return {e, signal_category()}; }

std::error_code make_seh_error_code(std::uint32_t exception_code)
{
    return {static_cast<int>(exception_code), seh_category()};
}

bool is_mapping_fault(std::uint32_t exception_code) { return find_seh_code(exception_code).mapping_fault; }

} // namespace quillon::sig
