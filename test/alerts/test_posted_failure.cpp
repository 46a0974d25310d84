// Failures of posted work as error alerts: what each kind of exception reports, posted whatever the mask.
#include "quillon/aux/posted_failure.hpp"

#include "quillon/session_error_alerts.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>
#include <vector>

namespace quillon::aux {
namespace {

// The template keeps the exact type of the argument, including non-class types such as int, so
// that each call reaches describe_failure with the exception type it names.
template <typename E>
failure_report describe(E const& e)
{
    return describe_failure(std::make_exception_ptr(e));
}

TEST(describe_failure, each_kind_of_exception)
{
    failure_report const engine = describe(system_error(errors::make_error_code(errors::invalid_port)));
    EXPECT_EQ(engine.error, errors::make_error_code(errors::invalid_port));
    // The bare text, without Boost's " [quillon:32]".
    EXPECT_EQ(engine.text, "invalid port");

    failure_report const prefixed = describe(system_error(errors::make_error_code(errors::timed_out), "accept"));
    // The numeric value is fixed here as well as the name: timed_out must stay 36.
    EXPECT_EQ(prefixed.error.value(), 36);
    // A prefix given to the exception is kept in front of the error text, joined by a colon and a
    // blank.
    EXPECT_EQ(prefixed.text, "accept: timed out");

    failure_report const standard_system = describe(std::system_error(std::make_error_code(std::errc::io_error)));
    // The standard error code is carried over to Boost's type and compared with a portable
    // condition. Its wording depends on the platform, so the text is only required not to be
    // empty.
    EXPECT_EQ(standard_system.error, boost::system::errc::io_error);
    EXPECT_FALSE(standard_system.text.empty());

    failure_report const standard = describe(std::runtime_error("out of cheese"));
    // Exceptions without a code leave error unset, and their what() text is all that is reported.
    EXPECT_FALSE(standard.error);
    EXPECT_EQ(standard.text, "out of cheese");

    // An int has no what() to ask, so the fixed fallback text is used.
    failure_report const other = describe(42);
    EXPECT_FALSE(other.error);
    EXPECT_EQ(other.text, "unknown error");
}

TEST(post_failure, posts_a_session_error_whatever_the_mask)
{
    // The empty category set enables nothing, so an alert posted through the ordinary mask check
    // would be dropped.
    alert_manager manager(10, alert_category_t());
    auto const fail = [&](auto const& thrown) {
        try
        {
            throw thrown;
        }
        catch (...)
        {
            // std::current_exception gives the failure only while it is being handled, so the call
            // has to stay inside the catch block.
            post_failure<session_error_alert>(manager, std::current_exception());
        }
    };
    fail(system_error(errors::make_error_code(errors::invalid_port)));
    fail(std::length_error("too long"));
    fail(3.5);

    std::vector<alert*> batch;
    manager.get_all(batch);
    ASSERT_EQ(batch.size(), 3u);
    // With an error code, its number and text come in brackets before the report's text; without
    // one, as in the next two, only the text follows the colon.
    EXPECT_EQ(batch[0]->message(), "session error: (32 invalid port) invalid port");
    EXPECT_EQ(batch[1]->message(), "session error: too long");
    EXPECT_EQ(batch[2]->message(), "session error: unknown error");
    EXPECT_EQ(dynamic_cast<session_error_alert const&>(*batch[0]).error, errors::make_error_code(errors::invalid_port));
}

} // namespace
} // namespace quillon::aux
