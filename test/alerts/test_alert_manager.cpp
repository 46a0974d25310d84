// The alert queue: limits by priority, drop reports, notification, batches, waiting, plugins,
// allocation-free posting once warm, and posting threads against a popping thread.
#include "quillon/aux/alert_manager.hpp"

#include "alerts/sample_alerts.hpp"
#include "support/allocation_counter.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/extensions.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillon::aux {
namespace {

using namespace std::chrono_literals;
using test::important_line;
using test::log_line;
using test::peer_log_line;
using test::status_line;
using test::urgent_line;

// Posts everything before popping once, so all `n` alerts compete for the room of a single
// generation. Returns how many of them were kept.
template <typename T>
int post_many(alert_manager& m, int n)
{
    for (int i = 0; i < n; ++i) m.emplace_alert<T>("line " + std::to_string(i));
    std::vector<alert*> out;
    m.get_all(out);
    int accepted = 0;
    // Counting by type leaves out the drop report that get_all may add at the end of the batch.
    for (alert* a : out) accepted += a->type() == T::alert_type;
    return accepted;
}

// The room for an alert is limit * (1 + priority): with limit 2000, priority 3 gets 8000. A limit
// of zero or less accepts nothing at any priority.
TEST(alert_manager, limit_scales_with_priority)
{
    struct
    {
        int limit;
        int priority;
        int accepted;
    } const cases[] = {
        {2000, 0, 2000}, {2000, 1, 4000}, {2000, 2, 6000}, {2000, 3, 8000}, {1, 0, 1},
        {1, 3, 4},       {0, 0, 0},       {0, 3, 0},       {-1, 2, 0},
    };
    for (auto const& c : cases)
    {
        alert_manager m(c.limit, alert_category::all);
        // Ten more than should fit, so that the limit is really reached, also in the cases that
        // expect zero.
        int const posted = c.accepted + 10;
        int got = 0;
        // The priority is a template argument of the alert type, so a run-time value has to be
        // mapped to a type here.
        switch (c.priority)
        {
        case 0: got = post_many<log_line>(m, posted); break;
        case 1: got = post_many<status_line>(m, posted); break;
        case 2: got = post_many<important_line>(m, posted); break;
        default: got = post_many<urgent_line>(m, posted); break;
        }
        EXPECT_EQ(got, c.accepted) << "limit " << c.limit << " priority " << c.priority;
    }
}

// Each post_many ends with a pop. The second three fit although the first three alerts still exist
// as the popped batch.
TEST(alert_manager, popped_generation_does_not_count_against_the_limit)
{
    alert_manager m(3, alert_category::all);
    EXPECT_EQ(post_many<log_line>(m, 3), 3);
    EXPECT_EQ(post_many<log_line>(m, 3), 3);
    // The setter returns the previous limit, 3; the new one then keeps five of nine.
    EXPECT_EQ(m.set_alert_queue_size_limit(5), 3);
    EXPECT_EQ(post_many<log_line>(m, 9), 5);
}

// With limit 1 the second and third alerts are refused. Their type names come back in one extra
// alert at the end, so the batch holds two entries despite the limit.
TEST(alert_manager, next_batch_ends_with_the_dropped_types)
{
    alert_manager m(1, alert_category::all);
    m.emplace_alert<log_line>("kept");
    m.emplace_alert<log_line>("dropped");
    m.emplace_alert<peer_log_line>("dropped too");

    std::vector<alert*> batch;
    m.get_all(batch);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]->message(), "kept");
    ASSERT_EQ(batch[1]->type(), alerts_dropped_alert::alert_type);
    EXPECT_EQ(batch[1]->message(), "dropped alerts: log peer_log ");

    // The set starts empty again.
    m.emplace_alert<log_line>("next");
    m.get_all(batch);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0]->message(), "next");
}

TEST(alert_manager, zero_limit_refuses_the_drop_report_too)
{
    alert_manager m(0, alert_category::all);
    m.emplace_alert<log_line>("refused");
    // Starts with an entry so that the check shows get_all emptied the vector, not that it was
    // left alone.
    std::vector<alert*> batch{nullptr};
    m.get_all(batch);
    EXPECT_TRUE(batch.empty());
}

// Pointers from get_all must survive a later pop that finds nothing. Both the arena text and the
// heap string are read afterwards, so neither the storage nor the alert objects may have been
// released.
TEST(alert_manager, empty_pop_keeps_the_previous_batch)
{
    alert_manager m(100, alert_category::all);
    m.emplace_alert<log_line>("first", std::string(100, 'o'));
    std::vector<alert*> first;
    m.get_all(first);
    ASSERT_EQ(first.size(), 1u);

    std::vector<alert*> empty{nullptr};
    m.get_all(empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(first[0]->message(), "first");
    EXPECT_EQ(static_cast<log_line*>(first[0])->owned, std::string(100, 'o'));
}

// Only the alert that makes an empty queue non-empty calls the function: "a" does, "b" does not,
// and "c" does again after the pop.
TEST(alert_manager, notifies_once_per_generation_and_at_once_when_pending)
{
    alert_manager m(100, alert_category::all);
    int calls = 0;
    m.set_notify_function([&] { ++calls; });
    EXPECT_EQ(calls, 0);

    m.emplace_alert<log_line>("a");
    m.emplace_alert<log_line>("b");
    EXPECT_EQ(calls, 1);

    std::vector<alert*> batch;
    m.get_all(batch);
    m.emplace_alert<log_line>("c");
    EXPECT_EQ(calls, 2);

    int later_calls = 0;
    // "c" is still pending, so the new function is called during installation, and the old one is
    // not called again.
    m.set_notify_function([&] { ++later_calls; });
    EXPECT_EQ(later_calls, 1);

    // An empty function switches notification off; the post of "d" must change neither counter.
    m.set_notify_function({});
    m.get_all(batch);
    m.emplace_alert<log_line>("d");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(later_calls, 1);
}

// The host's thread calls a function installed while alerts are pending. Unlike a poster, that thread
// has nothing of its own to finish under the mutex, and a function that waits there for the network
// thread (a Python callback making a synchronous call) would wait for a poster held on the mutex.
TEST(alert_manager, notify_installed_while_pending_may_wait_for_a_posting_thread)
{
    alert_manager m(100, alert_category::all);
    m.emplace_alert<log_line>("pending");
    std::thread poster;
    auto waited = std::future_status::deferred;
    // Runs inside set_notify_function on this thread. If the manager's mutex were held during the
    // call, the poster would block in emplace_alert and the wait would time out after ten seconds.
    m.set_notify_function([&] {
        std::promise<void> posted;
        // The future has to be taken before the promise is moved into the thread's lambda.
        auto const done = posted.get_future();
        poster = std::thread([&m, posted = std::move(posted)]() mutable {
            m.emplace_alert<log_line>("from another thread");
            posted.set_value();
        });
        waited = done.wait_for(10s);
    });
    // The poster uses `m` by reference and is declared outside the callback, so it can be joined
    // here even when the wait timed out.
    poster.join();
    EXPECT_EQ(waited, std::future_status::ready);

    std::vector<alert*> batch;
    m.get_all(batch);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1]->message(), "from another thread");
}

TEST(alert_manager, wait_for_alert)
{
    alert_manager m(100, alert_category::all);
    auto const start = std::chrono::steady_clock::now();
    // Zero and negative limits only poll: with an empty queue both return false without blocking.
    EXPECT_FALSE(m.wait_for_alert(0ns));
    EXPECT_FALSE(m.wait_for_alert(-5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    m.emplace_alert<log_line>("pending");
    EXPECT_TRUE(m.wait_for_alert(0ns));
    EXPECT_TRUE(m.wait_for_alert(10s));

    std::vector<alert*> batch;
    m.get_all(batch);
    // The delay lets the wait normally begin before the post. The other order passes too, as a
    // pending alert ends a wait at once.
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        m.emplace_alert<log_line>("late");
    });
    // The poster's alert ends the wait long before the limit.
    bool const woken = m.wait_for_alert(30s) || m.wait_for_alert(30s);
    poster.join();
    EXPECT_TRUE(woken);
}

TEST(alert_manager, should_post_follows_the_mask)
{
    alert_manager m(100, alert_category::error);
    EXPECT_TRUE(m.should_post<alerts_dropped_alert>());
    EXPECT_FALSE(m.should_post<log_line>());
    // The new mask replaces the old one, so the error category is no longer wanted afterwards.
    m.set_alert_mask(alert_category::status);
    EXPECT_FALSE(m.should_post<alerts_dropped_alert>());
    EXPECT_TRUE(m.should_post<log_line>());
    // The manager queues what it is given, whatever the mask.
    EXPECT_EQ(post_many<peer_log_line>(m, 2), 2);
}

// Its constructor always throws what it is given. The template keeps the static type, so `throw e`
// raises std::bad_alloc itself and not a sliced base.
struct fails_to_build final : alert
{
    template <typename Error>
    fails_to_build(alert_string_arena&, Error e)
    {
        throw e;
    }
    QUILLON_DEFINE_ALERT(alert_number::udp_error, 0, alert_category::error) { return {}; }
};

// std::bad_alloc is swallowed and reported like a refused alert, while other exceptions reach the
// poster. Neither leaves a half-built entry: the batch is "before", "after" and the drop report.
TEST(alert_manager, out_of_memory_in_a_constructor_is_a_drop)
{
    alert_manager m(100, alert_category::all);
    m.emplace_alert<log_line>("before");
    m.emplace_alert<fails_to_build>(std::bad_alloc());
    EXPECT_THROW(m.emplace_alert<fails_to_build>(std::runtime_error("bad")), std::runtime_error);
    m.emplace_alert<log_line>("after");

    std::vector<alert*> batch;
    m.get_all(batch);
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[0]->message(), "before");
    EXPECT_EQ(batch[1]->message(), "after");
    EXPECT_EQ(batch[2]->message(), "dropped alerts: udp_error ");
}

struct recording_plugin final : plugin
{
    // Keeps a reference to the caller's vector, which must exist for as long as alerts are posted
    // or popped.
    recording_plugin(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    void on_alert(alert const* a) override { m_log.push_back(m_name + ":" + a->message()); }

private:
    std::vector<std::string>& m_log;
    std::string m_name;
};

// "b" fits beside "a" because priority 2 triples the limit of 1. The refused line never reaches
// the plugins, but the drop report made by get_all does.
TEST(alert_manager, plugins_see_every_alert_in_order)
{
    alert_manager m(1, alert_category::all);
    std::vector<std::string> log;
    m.add_extension(std::make_shared<recording_plugin>(log, "p1"));
    m.add_extension(std::make_shared<recording_plugin>(log, "p2"));
    m.emplace_alert<log_line>("a");
    m.emplace_alert<important_line>("b");
    m.emplace_alert<log_line>("refused");
    std::vector<alert*> batch;
    m.get_all(batch);
    EXPECT_EQ(log, (std::vector<std::string>{"p1:a", "p2:a", "p1:b", "p2:b", "p1:dropped alerts: log ",
                                             "p2:dropped alerts: log "}));
}

// Posts a large alert of its own for each of the first alerts it sees, so the queue grows under
// the alert that the later plugins are about to see.
struct posting_plugin final : plugin
{
    explicit posting_plugin(alert_manager& m) : m_manager(m) {}
    void on_alert(alert const* a) override
    {
        // The echoes pass through the plugins as well; without this check each would post twenty
        // more, without end.
        if (a->type() != log_line::alert_type) return;
        for (int i = 0; i < 20; ++i) m_manager.emplace_alert<important_line>("echo", std::string(200, 'e'));
    }

private:
    alert_manager& m_manager;
};

TEST(alert_manager, plugin_posting_from_its_hook_leaves_the_alert_intact_for_the_next)
{
    alert_manager m(1000, alert_category::all);
    std::vector<std::string> log;
    // The order of registration matters: the posting plugin must run first, so that the recording
    // one sees each line only after the queue has grown.
    m.add_extension(std::make_shared<posting_plugin>(m));
    m.add_extension(std::make_shared<recording_plugin>(log, "p"));
    for (int i = 0; i < 3; ++i) m.emplace_alert<log_line>("line " + std::to_string(i), std::string(300, 'x'));

    std::vector<std::string> lines;
    // The recorder also logged the echoes, which are left out here; only the original lines and
    // their order count.
    for (auto const& entry : log)
        if (entry.starts_with("p:line")) lines.push_back(entry);
    EXPECT_EQ(lines, (std::vector<std::string>{"p:line 0", "p:line 1", "p:line 2"}));
    std::vector<alert*> batch;
    m.get_all(batch);
    EXPECT_EQ(batch.size(), 3u + 3 * 20);
}

TEST(alert_manager, warm_post_and_pop_allocate_nothing)
{
    alert_manager m(1000, alert_category::all);
    std::vector<alert*> batch;
    // Room for one round, 500 * 2 alerts, so that filling the output vector allocates nothing
    // either.
    batch.reserve(1000);
    auto const round = [&] {
        for (int i = 0; i < 500; ++i)
        {
            m.emplace_alert<log_line>("a line short enough for the arena only");
            m.emplace_alert<important_line>("another line");
        }
        m.get_all(batch);
    };
    // Both generations reach their capacity; growing them is what the counter sees.
    {
        // Checks the counter itself: if cold rounds counted nothing, the zero expected below would
        // prove nothing.
        test::allocation_counter cold;
        round();
        round();
        EXPECT_GT(cold.count(), 0);
    }

    test::allocation_counter counter;
    // Two rounds again, so that each of the two generations is reused once while being counted.
    round();
    round();
    EXPECT_EQ(counter.count(), 0);
    EXPECT_EQ(batch.size(), 1000u);
}

TEST(alert_manager, two_posters_and_a_waiting_popper)
{
    // Well above the 40000 alerts posted, so none is dropped however slowly this thread pops.
    alert_manager m(100000, alert_category::all);
    int const per_poster = 20000;
    auto const post = [&](char const* who) {
        for (int i = 0; i < per_poster; ++i)
            m.emplace_alert<log_line>(std::string(who) + " " + std::to_string(i), std::string(40, *who));
    };
    std::thread a(post, "a");
    std::thread b(post, "b");

    // The number expected next from each poster. Only the order within one poster is checked, as
    // the two may interleave freely.
    int next[2] = {0, 0};
    int received = 0;
    // Bounds the loop, so that a lost alert ends in failed counts and not in a test that never
    // finishes.
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<alert*> batch;
    while (received < 2 * per_poster && std::chrono::steady_clock::now() < deadline)
    {
        // The result is not needed: after a timeout get_all just returns an empty batch, and the
        // loop looks at the deadline again.
        m.wait_for_alert(100ms);
        m.get_all(batch);
        for (alert* x : batch)
        {
            std::string const text = x->message();
            // Texts look like "a 17": the first letter names the poster, and the number starts at
            // index 2.
            int const who = text[0] == 'a' ? 0 : 1;
            // Each poster's alerts arrive complete and in order.
            EXPECT_EQ(text.substr(2), std::to_string(next[who]));
            EXPECT_EQ(static_cast<log_line*>(x)->owned, std::string(40, text[0]));
            ++next[who];
            ++received;
        }
    }
    a.join();
    b.join();
    EXPECT_EQ(next[0], per_poster);
    EXPECT_EQ(next[1], per_poster);
}

// The interpreter lock of the bindings, and its rule: take it only inside notify, and drop it
// around every call into the manager.
TEST(alert_manager, notify_taking_a_gil_does_not_deadlock_a_popper_that_drops_it)
{
    alert_manager m(1000000, alert_category::all);
    std::mutex gil;
    int notified = 0;
    // Runs on a posting thread, which may still hold the manager's mutex while it waits for `gil`.
    // `notified` is guarded by `gil`.
    m.set_notify_function([&] {
        std::lock_guard<std::mutex> hold(gil);
        ++notified;
    });

    int const rounds = 2000;
    int const per_round = 5;
    auto const post = [&] {
        for (int r = 0; r < rounds; ++r)
        {
            for (int i = 0; i < per_round; ++i) m.emplace_alert<log_line>("x");
            if (r % 64 == 0) std::this_thread::yield();
        }
    };
    std::thread a(post);
    std::thread b(post);

    int received = 0;
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    std::unique_lock<std::mutex> holding(gil);
    std::vector<alert*> batch;
    while (received < 2 * rounds * per_round && std::chrono::steady_clock::now() < deadline)
    {
        // Keeping `gil` across these calls could deadlock: this thread would wait for the
        // manager's mutex while a poster holding it waits for `gil`.
        holding.unlock();
        m.wait_for_alert(1ms);
        m.get_all(batch);
        // Taken again before the batch is handled, as a binding would do to touch its own objects.
        holding.lock();
        received += static_cast<int>(batch.size());
    }
    // Must come before the joins, since a poster inside notify needs `gil` to finish. After them
    // `notified` can be read without the lock.
    holding.unlock();
    a.join();
    b.join();
    // 2 * 2000 * 5 = 20000 alerts, far below the limit, so each one has to arrive.
    EXPECT_EQ(received, 2 * rounds * per_round);
    EXPECT_GT(notified, 0);
}

} // namespace
} // namespace quillon::aux
