// Calls into the network thread: every call form from the host and from the network thread,
// against every way a member can end; many callers at once; calls racing the session's end.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <latch>
#include <stdexcept>
#include <thread>

#include "quillon/error_code.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/session.hpp"
#include "quillon/session_error_alerts.hpp"
#include "support/alert_helpers.hpp"
#include "support/session_fixtures.hpp"

namespace quillon {
namespace {

using aux::session_impl;

enum class outcome
{
    returns,
    system_error,
    standard_exception,
    other
};
enum class form
{
    async,
    sync,
    sync_ret
};
enum class caller
{
    host,
    network
};

auto const some_error = errors::make_error_code(errors::timed_out);

int member(session_impl&, outcome o)
{
    switch (o)
    {
    case outcome::returns: return 42;
    case outcome::system_error: throw boost::system::system_error(some_error);
    case outcome::standard_exception: throw std::invalid_argument("bad argument");
    case outcome::other: throw 17;
    }
    return 0;
}

struct expectation
{
    outcome o;
    // For async: the session_error_alert's value and message; none for a returning member.
    int alert_value;
    char const* alert_message;
};

constexpr expectation expectations[] = {
    {outcome::returns, -1, nullptr},
    {outcome::system_error, 36, "timed out"},
    {outcome::standard_exception, 0, "bad argument"},
    {outcome::other, 0, "unknown error"},
};

// Makes one call of the form; returns what it returned (42) or rethrows.
int make_call(session_handle const& h, form f, outcome o)
{
    switch (f)
    {
    case form::async: h.async_call(&member, o); return 0;
    case form::sync: h.sync_call(&member, o); return 42;
    case form::sync_ret: return h.sync_call_ret(&member, o);
    }
    return 0;
}

TEST(session_calls, outcome_by_form_by_thread)
{
    session s(test::quiet_params());
    for (caller c : {caller::host, caller::network})
    {
        for (form f : {form::async, form::sync, form::sync_ret})
        {
            for (expectation const& e : expectations)
            {
                SCOPED_TRACE(testing::Message()
                             << "caller " << int(c) << " form " << int(f) << " outcome " << int(e.o));
                std::vector<alert*> alerts;
                s.pop_alerts(&alerts);

                // What the caller saw: a result, or the exception it caught.
                int result = -1;
                std::exception_ptr thrown;
                auto const call = [&] {
                    try
                    {
                        result = make_call(s, f, e.o);
                    }
                    catch (...)
                    {
                        thrown = std::current_exception();
                    }
                };
                if (c == caller::host)
                    call();
                else
                    s.sync_call([&](session_impl&) { call(); });
                // Every queued call has run once this returns.
                s.sync_call([](session_impl&) {});
                s.pop_alerts(&alerts);
                auto const errors = test::alerts_of<session_error_alert>(alerts);

                if (f == form::async)
                {
                    EXPECT_FALSE(thrown);
                    if (e.alert_message == nullptr)
                        EXPECT_TRUE(errors.empty());
                    else
                    {
                        ASSERT_EQ(errors.size(), 1u);
                        EXPECT_EQ(errors[0]->error.value(), e.alert_value);
                        EXPECT_EQ(std::string(errors[0]->error_message()), e.alert_message);
                    }
                    EXPECT_FALSE(s.is_paused());
                    continue;
                }

                EXPECT_TRUE(errors.empty());
                switch (e.o)
                {
                case outcome::returns: EXPECT_EQ(result, 42); break;
                case outcome::system_error:
                    try
                    {
                        std::rethrow_exception(thrown);
                    }
                    catch (boost::system::system_error const& err)
                    {
                        EXPECT_EQ(err.code(), some_error);
                    }
                    break;
                case outcome::standard_exception:
                    try
                    {
                        std::rethrow_exception(thrown);
                    }
                    catch (std::invalid_argument const& err)
                    {
                        EXPECT_STREQ(err.what(), "bad argument");
                    }
                    break;
                case outcome::other:
                    try
                    {
                        std::rethrow_exception(thrown);
                    }
                    catch (int v)
                    {
                        EXPECT_EQ(v, 17);
                    }
                    break;
                }
            }
        }
    }
}

TEST(session_calls, on_the_network_thread_every_form_runs_inline)
{
    session s(test::quiet_params());
    bool const inline_run = s.sync_call_ret([&](session_impl&) {
        bool ran = false;
        s.async_call([&](session_impl&) { ran = true; });
        bool const async_inline = ran;
        int const r = s.sync_call_ret([](session_impl&) { return 7; });
        return async_inline && r == 7;
    });
    EXPECT_TRUE(inline_run);
}

TEST(session_calls, many_host_threads_at_once)
{
    session s(test::quiet_params());
    // Touched on the network thread only.
    int calls = 0;
    constexpr int threads = 8;
    constexpr int per_thread = 300;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i)
            {
                if ((i + t) % 3 == 0)
                    s.async_call([&](session_impl&) { ++calls; });
                else if ((i + t) % 3 == 1)
                    s.sync_call([&](session_impl&) { ++calls; });
                else
                    EXPECT_GT(s.sync_call_ret([&](session_impl&) { return ++calls; }), 0);
            }
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(s.sync_call_ret([&](session_impl&) { return calls; }), threads * per_thread);
}

TEST(session_calls, calls_racing_destruction_end_with_115)
{
    for (int round = 0; round < 10; ++round)
    {
        auto s = std::make_unique<session>(test::quiet_params());
        session_handle const h = *s;
        std::atomic<int> other_failures{0};
        // Every worker is running its calls before the session goes; a latch rather than a spin,
        // which would take a busy core from the workers it waits for.
        std::latch started(4);
        std::vector<std::thread> workers;
        for (int t = 0; t < 4; ++t)
            workers.emplace_back([&, t] {
                started.count_down();
                // Bounded: a handle of a destroyed session fails at once.
                for (int i = 0; i < 100000; ++i)
                {
                    try
                    {
                        if (t % 2 == 0)
                            h.sync_call_ret([](session_impl& impl) { return impl.num_connections(); });
                        else
                            h.async_call([](session_impl&) {});
                    }
                    catch (boost::system::system_error const& e)
                    {
                        if (e.code() != errors::make_error_code(errors::invalid_session_handle)) ++other_failures;
                        return;
                    }
                }
            });
        started.wait();
        s.reset();
        for (auto& w : workers) w.join();
        EXPECT_EQ(other_failures, 0);
        EXPECT_FALSE(h.is_valid());
    }
}

TEST(session_calls, sync_call_after_the_loop_ended_throws_115)
{
    session s(test::quiet_params());
    // A fatal error aborts the session; once the loop runs out of work the thread ends while the
    // session object still exists.
    s.async_call([](session_impl& impl) { impl.on_error(errors::make_error_code(errors::timed_out)); });
    bool failed = false;
    for (int i = 0; i < 100000 && !failed; ++i)
    {
        try
        {
            s.sync_call([](session_impl&) {});
            std::this_thread::yield();
        }
        catch (boost::system::system_error const& e)
        {
            EXPECT_EQ(e.code(), errors::make_error_code(errors::invalid_session_handle));
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    // Later async calls are dropped.
    s.async_call([](session_impl&) { ADD_FAILURE() << "ran after the loop ended"; });
}

// A forked child has no network thread: a synchronous call through a session made before the fork
// fails there instead of waiting for ever, and an asynchronous one is dropped. The parent's session
// goes on, and the child leaves without tearing down what it inherited.
TEST(session_calls, in_a_forked_child_sync_calls_throw_115)
{
    session s(test::quiet_params());
    pid_t const child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        int failures = 0;
        try
        {
            s.sync_call_ret([](session_impl&) { return 1; });
            ++failures;
        }
        catch (boost::system::system_error const& e)
        {
            if (e.code() != errors::make_error_code(errors::invalid_session_handle)) ++failures;
        }
        s.async_call([](session_impl&) {});
        ::_exit(failures);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 3000 && ended == 0; ++i)
    {
        ended = ::waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child waited for a network thread it does not have";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(s.sync_call_ret([](session_impl&) { return 2; }), 2);
}

} // namespace
} // namespace quillon
