/*
 * Checks two error categories and the link between them. signal_category gives texts for signal
 * numbers; seh_category gives texts for 32-bit exception codes and maps each tested code to a
 * condition in signal_category. That mapping lets a code from make_seh_error_code be compared
 * directly with a sig::errors value. is_mapping_fault is a separate and narrower test on the raw
 * code.
 */
#include "quillon/signal_error.hpp"

#include "support/error_table_properties.hpp"

#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace quillon;

TEST(signal_category, texts_and_fallback)
{
    EXPECT_EQ(std::string(sig::signal_category().name()), "signal");
    expect_dense_table(sig::signal_category(), sig::errors::num_errors, "unknown");
    EXPECT_EQ(sig::signal_category().message(sig::errors::abort), "abort");
    EXPECT_EQ(sig::signal_category().message(sig::errors::segmentation_fault), "segmentation fault");
    EXPECT_EQ(sig::signal_category().message(sig::errors::bus), "bus");
    EXPECT_EQ(sig::signal_category().message(26), "file_size_limit");
}

TEST(seh_category, messages_and_signal_conditions)
{
    struct row
    {
        std::uint32_t code;
        char const* message;
        sig::errors::error_code_enum condition;
    };
    // Codes without an entry, 0 among them, still get a text and a condition: "unknown" and
    // illegal.
    row const rows[] = {
        {0xC0000005, "access_violation", sig::errors::segmentation_fault},
        {0xC0000006, "in_page_error", sig::errors::segmentation_fault},
        {0x80000002, "datatype_misalignment", sig::errors::bus},
        {0x80000003, "breakpoint", sig::errors::trap},
        {0xC0000008, "invalid_handle", sig::errors::pipe},
        {0xC0000094, "int_divide_by_zero", sig::errors::arithmetic_exception},
        {0xC00000FD, "stack_overflow", sig::errors::segmentation_fault},
        {0x12345678, "unknown", sig::errors::illegal},
        {0, "unknown", sig::errors::illegal},
    };
    EXPECT_EQ(std::string(sig::seh_category().name()), "SEH");
    for (auto const& r : rows)
    {
        std::error_code const ec = sig::make_seh_error_code(r.code);
        EXPECT_EQ(&ec.category(), &sig::seh_category());
        // value() is a signed int, so 0xC0000005 comes back negative there; the cast restores the
        // original bits.
        EXPECT_EQ(static_cast<std::uint32_t>(ec.value()), r.code);
        EXPECT_EQ(ec.message(), r.message) << std::hex << r.code;
        EXPECT_EQ(ec.default_error_condition(), std::error_condition(r.condition, sig::signal_category()));
        // The category and value differ from those of the enumerator; they are equal only through
        // the condition.
        EXPECT_EQ(ec, r.condition) << std::hex << r.code;
    }
    EXPECT_NE(sig::make_seh_error_code(0xC0000005), sig::errors::bus);
}

TEST(seh_category, only_memory_faults_are_mapping_faults)
{
    for (std::uint32_t code : {0xC0000005u, 0xC0000006u, 0xC000008Cu}) EXPECT_TRUE(sig::is_mapping_fault(code));
    // 0xC00000FD has the segmentation_fault condition and yet is no mapping fault, so the
    // condition cannot stand in for is_mapping_fault.
    for (std::uint32_t code : {0xC0000094u, 0x80000001u, 0xC00000FDu, 0x12345678u, 0u})
        EXPECT_FALSE(sig::is_mapping_fault(code)) << std::hex << code;
}

TEST(signal_category, fault_codes_travel_as_boost_codes)
{
    boost::system::error_code const ec = sig::errors::make_error_code(sig::errors::bus);
    EXPECT_TRUE(ec.failed());
    EXPECT_EQ(ec.message(), "bus");
    EXPECT_EQ(ec, sig::errors::bus);
    EXPECT_NE(ec, sig::errors::segmentation_fault);

    // The same result also initialises a Boost code, and the match by condition survives the
    // conversion.
    boost::system::error_code const seh = sig::make_seh_error_code(0xC0000005);
    EXPECT_EQ(seh, sig::errors::segmentation_fault);
}

} // namespace
