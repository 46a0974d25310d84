/*
 * Checks the engine's error list, the two error categories built on error_code, and the helpers
 * that print and throw errors. The list macro is expanded into a table, which is tested for order
 * and uniqueness and compared with the messages the category returns. Fixed numbers and texts are
 * then checked separately, because a table made from the same macro cannot notice a row that was
 * renumbered or reworded.
 */
#include "quillon/error_code.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace quillon;

struct engine_row
{
    std::string name;
    int number;
    std::string message;
};

// QUILLON_ENGINE_ERRORS applies the macro it is given to each row of the list, so new errors enter
// this table by themselves. The # operator turns the enumerator's name into text for the failure
// messages.
std::vector<engine_row> const engine_rows = {
#define QUILLON_TEST_ROW(name, number, message) {#name, number, message},
    QUILLON_ENGINE_ERRORS(QUILLON_TEST_ROW)
#undef QUILLON_TEST_ROW
};

TEST(quillon_category, list_is_ordered_unique_and_matches_messages)
{
    std::set<std::string> names;
    std::set<std::string> messages;
    // Starts below 0 so that the first row, number 0, passes the strictly ascending check. That
    // check also rules out duplicate numbers.
    int previous = -1;
    for (auto const& row : engine_rows)
    {
        EXPECT_GT(row.number, previous) << row.name;
        previous = row.number;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        EXPECT_FALSE(row.message.empty()) << row.name;
        EXPECT_EQ(quillon_category().message(row.number), row.message);
        messages.insert(row.message);
    }
    EXPECT_EQ(engine_rows.front().number, 0);
    // error_code_max is one past the last number in use: 220 when the last row is 219.
    EXPECT_EQ(engine_rows.back().number, errors::error_code_max - 1);
    // "session is closing" is the one text carried by two numbers (18 and 96).
    EXPECT_EQ(messages.size(), engine_rows.size() - 1);
}

TEST(quillon_category, numbers_outside_the_list_are_reserved_or_unknown)
{
    int with_text = 0;
    int reserved = 0;
    for (int v = 0; v < errors::error_code_max; ++v)
        (quillon_category().message(v).empty() ? reserved : with_text) += 1;
    // 176 and 44 add up to 220, the whole range below error_code_max. Adding an error changes at
    // least one of the counts, so they must be updated with the list.
    EXPECT_EQ(with_text, 176);
    EXPECT_EQ(reserved, 44);

    // A gap inside the range gives an empty text, while a number outside it gives "Unknown error".
    for (int v : {82, 125, 129, 147, 153, 161, 181, 197, 203, 209}) EXPECT_EQ(quillon_category().message(v), "") << v;
    for (int v : {220, 1000, -1, -220}) EXPECT_EQ(quillon_category().message(v), "Unknown error") << v;
}

TEST(quillon_category, rows_other_subsystems_rely_on)
{
    struct row
    {
        errors::error_code_enum e;
        int number;
        char const* message;
    };
    row const rows[] = {
        {errors::no_error, 0, "no error"},
        {errors::invalid_escaped_string, 17, "invalid escaped string"},
        {errors::invalid_torrent_handle, 20, "invalid torrent handle used"},
        {errors::invalid_entry_type, 21, "invalid type requested from entry"},
        {errors::unsupported_url_protocol, 24, "unsupported URL protocol"},
        {errors::invalid_hostname, 31, "invalid hostname"},
        {errors::invalid_port, 32, "invalid port"},
        {errors::expected_close_bracket_in_address, 34, "expected closing ] for address"},
        {errors::timed_out, 36, "timed out"},
        {errors::invalid_info_hash, 39, "invalid info-hash"},
        {errors::no_entropy, 200, "random number generator failed"},
        {errors::torrent_directory_too_deep, 219, "directory structure in torrent file exceeds depth limit"},
    };
    for (auto const& r : rows)
    {
        // The enumerator converts to an error_code by itself, and the checks below show that it
        // picks the engine's category.
        error_code const ec = r.e;
        EXPECT_EQ(ec.value(), r.number);
        EXPECT_EQ(&ec.category(), &quillon_category());
        EXPECT_EQ(ec.message(), r.message);
        EXPECT_EQ(ec, r.e);
        // Number 0 counts as success even though it carries the text "no error".
        EXPECT_EQ(ec.failed(), r.number != 0);
    }
    EXPECT_EQ(std::string(quillon_category().name()), "quillon");
}

TEST(quillon_category, codes_compare_by_value_and_category)
{
    error_code const engine = errors::timed_out;
    // The number alone is not enough: 36 in another category is a different error.
    EXPECT_EQ(engine, error_code(36, quillon_category()));
    EXPECT_NE(engine, error_code(36, http_category()));
    EXPECT_NE(engine, error_code(36, boost::system::generic_category()));
    EXPECT_NE(engine, errors::invalid_hostname);
}

TEST(http_category, status_and_phrase)
{
    struct row
    {
        int status;
        char const* message;
    };
    // The message is the status number followed by its phrase. Any number without a known phrase,
    // negative ones included, still shows its value.
    row const rows[] = {
        {404, "404 Not Found"},
        {200, "200 OK"},
        {302, "302 Moved Temporarily"},
        {503, "503 Service Unavailable"},
        {418, "418 (unknown HTTP error)"},
        {0, "0 (unknown HTTP error)"},
        {-1, "-1 (unknown HTTP error)"},
    };
    for (auto const& r : rows) EXPECT_EQ(http_category().message(r.status), r.message);
    EXPECT_EQ(std::string(http_category().name()), "http");
}

TEST(print_error, formats_failures_only)
{
    EXPECT_EQ(print_error(errors::invalid_torrent_handle), "ERROR: (quillon:20) invalid torrent handle used");
    EXPECT_EQ(print_error(error_code(404, http_category())), "ERROR: (http:404) 404 Not Found");
    // A value of 0 prints nothing in any of the three forms below, so callers can print a code
    // without testing it first.
    EXPECT_EQ(print_error(error_code()), "");
    EXPECT_EQ(print_error(errors::no_error), "");
    EXPECT_EQ(print_error(error_code(0, http_category())), "");
}

TEST(throw_error, throws_system_error_with_engine_code)
{
    try
    {
        throw_error(errors::invalid_entry_type);
        FAIL() << "throw_error returned";
    }
    catch (system_error const& e)
    {
        EXPECT_EQ(e.code(), errors::invalid_entry_type);
        EXPECT_EQ(e.code().message(), "invalid type requested from entry");
        // what() adds the category and number in brackets; exception_message gives the text
        // without them.
        EXPECT_EQ(std::string(e.what()), "invalid type requested from entry [quillon:21]");
        EXPECT_EQ(exception_message(e), "invalid type requested from entry");
    }
}

TEST(exception_message, drops_only_the_code_suffix)
{
    // The context given to the exception, "listen", stays in front of the message.
    EXPECT_EQ(exception_message(system_error(error_code(errors::invalid_port), "listen")), "listen: invalid port");
    EXPECT_EQ(exception_message(system_error(error_code(404, http_category()))), "404 Not Found");
    // The bracketed ending is kept here, so the exception's type decides and not the look of its
    // text.
    EXPECT_EQ(exception_message(std::runtime_error("plain [x:1]")), "plain [x:1]");
    // std::system_error is a different type from the engine's system_error, so its text comes back
    // whole. It is compared with what() because the wording depends on the standard library.
    EXPECT_EQ(exception_message(std::system_error(std::make_error_code(std::errc::timed_out), "wait")),
              std::system_error(std::make_error_code(std::errc::timed_out), "wait").what());
}

} // namespace
