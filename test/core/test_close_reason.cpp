/*
 * Checks the numbering of the close reasons and how error codes map to them. A table built from
 * the library's own list of reasons drives two tests: one checks names and values, the other
 * checks which reasons the engine's errors reach. The remaining tests use fixed rows, first with
 * engine error numbers and then with codes from other categories, where the same number can mean
 * something else.
 */
#include "quillon/close_reason.hpp"

#include "quillon/gzip_error.hpp"
#include "quillon/i2p_error.hpp"
#include "quillon/socks_error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace quillon;

struct reason_row
{
    std::string name;
    int value;
};

// The list macro calls QUILLON_TEST_ROW once per reason, and each call becomes a {"name", value}
// pair. A reason added to the list therefore appears here by itself, in list order.
std::vector<reason_row> const reason_rows = {
#define QUILLON_TEST_ROW(name, value) {#name, value},
    QUILLON_CLOSE_REASONS(QUILLON_TEST_ROW)
#undef QUILLON_TEST_ROW
};

TEST(close_reason, values_are_two_dense_runs)
{
    std::set<std::string> names;
    std::vector<int> values;
    for (auto const& row : reason_rows)
    {
        // insert() returns false in second for a name already seen, so a duplicate fails with its
        // name.
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        values.push_back(row.value);
    }
    std::vector<int> expected;
    for (int v = 0; v <= 16; ++v) expected.push_back(v);
    for (int v = 256; v <= 288; ++v) expected.push_back(v);
    // Comparing vectors checks order as well as content: the list must run 0 to 16 and then 256 to
    // 288, 50 entries in all. A new reason has to extend a run, and the bounds above must follow.
    EXPECT_EQ(values, expected);
    static_assert(sizeof(close_reason_t) == 2);
}

TEST(close_reason, engine_errors_by_number)
{
    struct row
    {
        int error;
        close_reason_t reason;
    };
    // The errors are given as plain numbers, so renumbering the engine's errors fails here even if
    // the enumerators still match. Numbers without a reason, -1 included, must give none.
    row const rows[] = {
        {36, close_reason_t::timeout},
        {73, close_reason_t::none},
        {89, close_reason_t::none},
        {95, close_reason_t::none},
        {79, close_reason_t::duplicate_peer_id},
        {96, close_reason_t::torrent_removed},
        {45, close_reason_t::no_memory},
        {114, close_reason_t::port_blocked},
        {98, close_reason_t::upload_to_upload},
        {111, close_reason_t::protocol_blocked},
        {76, close_reason_t::encryption_error},
        {30, close_reason_t::invalid_info_hash},
        {68, close_reason_t::invalid_message_id},
        {107, close_reason_t::invalid_message},
        {110, close_reason_t::invalid_dont_have_message},
        {103, close_reason_t::invalid_metadata_offset},
        {43, close_reason_t::request_when_choked},
        {108, close_reason_t::pex_too_frequent},
        {0, close_reason_t::none},
        {82, close_reason_t::none},
        {219, close_reason_t::none},
        {220, close_reason_t::none},
        {-1, close_reason_t::none},
    };
    for (auto const& r : rows)
        EXPECT_EQ(close_reason_for_error(error_code(r.error, quillon_category())), r.reason) << r.error;
}

TEST(close_reason, every_reason_but_none_and_too_many_files_has_an_engine_error)
{
    std::map<close_reason_t, int> hits;
    // Tallies the reason for each number from 0 up to the maximum; a missing key starts at zero.
    for (int v = 0; v < errors::error_code_max; ++v) ++hits[close_reason_for_error(error_code(v, quillon_category()))];
    for (auto const& row : reason_rows)
    {
        auto const reason = static_cast<close_reason_t>(row.value);
        // No engine error gives this reason; it comes from ENFILE and EMFILE, which the next test
        // covers. The reason none is in the table too and takes the other branch, so some engine
        // errors must map to it.
        if (reason == close_reason_t::too_many_files)
            EXPECT_EQ(hits.count(reason), 0u);
        else
            EXPECT_GT(hits[reason], 0) << row.name;
    }
    // Only the listed engine errors name a reason; every other number is none.
    EXPECT_EQ(errors::error_code_max - hits[close_reason_t::none], 73);
}

TEST(close_reason, other_categories)
{
    using boost::system::generic_category;
    using boost::system::system_category;
    struct row
    {
        error_code ec;
        close_reason_t reason;
    };
    // The operating system errors give the same reason in the generic and the system category.
    // Both http codes give no_memory, even 0, so a zero value must not be taken as no error before
    // the category is looked at. The i2p timeout gives none, unlike ETIMEDOUT.
    row const rows[] = {
        {error_code(ETIMEDOUT, generic_category()), close_reason_t::timeout},
        {error_code(ENOMEM, generic_category()), close_reason_t::no_memory},
        {error_code(ENOBUFS, generic_category()), close_reason_t::no_memory},
        {error_code(ENFILE, generic_category()), close_reason_t::too_many_files},
        {error_code(EMFILE, generic_category()), close_reason_t::too_many_files},
        {error_code(ECONNRESET, generic_category()), close_reason_t::none},
        {error_code(ETIMEDOUT, system_category()), close_reason_t::timeout},
        {error_code(EMFILE, system_category()), close_reason_t::too_many_files},
        {error_code(boost::asio::error::eof), close_reason_t::none},
        {error_code(404, http_category()), close_reason_t::no_memory},
        {error_code(0, http_category()), close_reason_t::no_memory},
        {error_code(socks_errors::general_failure), close_reason_t::none},
        {error_code(gzip_errors::invalid_gzip_header), close_reason_t::none},
        {error_code(i2p_errors::timeout, i2p_category()), close_reason_t::none},
        {error_code(), close_reason_t::none},
    };
    for (auto const& r : rows) EXPECT_EQ(close_reason_for_error(r.ec), r.reason) << r.ec.what();
}

} // namespace
