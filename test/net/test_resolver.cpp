// The caching resolver with a scripted lookup service and a clock the test moves.
#include "quillon/aux/resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "quillon/aux/host_lookup_service.hpp"

namespace quillon {
namespace {

using aux::resolve_abortable;
using aux::resolve_cache_only;
using aux::resolver_flags;
using boost::asio::ip::make_address;
using namespace std::chrono_literals;

// Lookups wait until the test answers them.
struct fake_lookup final : aux::host_lookup_service
{
    // One lookup the resolver asked for. An empty done marks it as answered, and both ways of
    // answering empty it before calling it, so a request is answered at most once.
    struct request
    {
        std::string host;
        bool abortable;
        done_t done;
    };
    // Points at the fixture's vector, because the resolver owns this service while the tests must
    // still see and answer the requests.
    std::vector<request>* requests;

    explicit fake_lookup(std::vector<request>* r) : requests(r) {}
    void async_lookup(std::string const& host, bool abortable, done_t done) override
    {
        requests->push_back({host, abortable, std::move(done)});
    }
    void cancel_abortable() override
    {
        // Answers at once, inside the call, so a waiter learns of an abort without the io_context
        // running.
        for (auto& r : *requests)
            if (r.abortable && r.done) std::exchange(r.done, {})(boost::asio::error::operation_aborted, {});
    }
};

// What one waiter received. An order of 0 means no answer yet; otherwise it is the waiter's place
// among the answers, counted from 1.
struct answer
{
    error_code error;
    std::vector<address> addresses;
    int order = 0;
};

// The resolver is declared after the context, the lookups and the clock it uses, so it is
// destroyed before them. Reordering these members would leave it with dangling references during
// teardown.
struct resolver_fixture : ::testing::Test
{
    boost::asio::io_context ioc;
    std::vector<fake_lookup::request> lookups;
    time_point now = time_point(1000h);
    aux::resolver r{ioc, std::make_unique<fake_lookup>(&lookups), [this] { return now; }};
    int answered = 0;

    // Returns before the answer is there; the caller reads the result after complete() or
    // settle(). The callback shares ownership of it, so a caller may drop the returned pointer.
    std::shared_ptr<answer> ask(std::string const& host, resolver_flags flags = {})
    {
        auto a = std::make_shared<answer>();
        r.async_resolve(host, flags, [this, a](error_code const& ec, std::vector<address> const& addrs) {
            a->error = ec;
            a->addresses = addrs;
            a->order = ++answered;
        });
        return a;
    }
    // Completes the oldest open lookup of host.
    void complete(std::string const& host, error_code ec, std::vector<address> addrs = {})
    {
        for (auto& l : lookups)
            if (l.host == host && l.done)
            {
                // The callback is moved out of the vector before it runs, since it may ask again
                // and make the vector reallocate.
                std::exchange(l.done, {})(ec, std::move(addrs));
                // Leaving at once also matters for that case: a lookup added by the callback would
                // invalidate the loop's iterators.
                return;
            }
        ADD_FAILURE() << "no lookup of " << host;
    }
    // Delivers answers that were posted rather than given inside a call. The context stops when it
    // runs out of work, and poll does nothing until it is restarted.
    void settle()
    {
        ioc.restart();
        ioc.poll();
    }
};

std::vector<address> const one{make_address("192.0.2.7")};

TEST_F(resolver_fixture, literals_are_posted_and_not_cached)
{
    for (char const* literal : {"192.0.2.7", "::1", "fe80::1%1"})
    {
        auto const a = ask(literal);
        // A waiter must not be called from within async_resolve, even when the answer needs no
        // lookup.
        EXPECT_EQ(a->order, 0) << "answered inside the call";
        settle();
        ASSERT_EQ(a->addresses.size(), 1u);
        EXPECT_EQ(a->addresses[0], make_address(literal));
    }
    EXPECT_TRUE(lookups.empty());
    EXPECT_EQ(ask("192.0.2.7", resolve_cache_only)->error, error_code());
}

TEST_F(resolver_fixture, one_lookup_per_name_newest_waiter_first)
{
    auto const first = ask("tracker.test");
    auto const second = ask("tracker.test");
    auto const third = ask("tracker.test", resolve_abortable);
    ASSERT_EQ(lookups.size(), 1u);
    // The lookup keeps the flag of the request that started it: the third waiter joins as
    // abortable, but the two before it need the result.
    EXPECT_FALSE(lookups[0].abortable);
    complete("tracker.test", {}, one);
    // No settle() is needed, because completing a lookup runs its waiters directly, last come
    // first.
    EXPECT_EQ(third->order, 1);
    EXPECT_EQ(second->order, 2);
    EXPECT_EQ(first->order, 3);
    EXPECT_EQ(first->addresses, one);
}

TEST_F(resolver_fixture, answers_are_fresh_for_the_timeout)
{
    ask("tracker.test");
    complete("tracker.test", {}, one);
    // An entry aged exactly 1200 seconds still counts as fresh; at 1201 seconds, below, it no
    // longer does.
    now += 1200s;
    auto a = ask("tracker.test");
    settle();
    EXPECT_EQ(a->addresses, one);
    EXPECT_EQ(lookups.size(), 1u);

    // Hits do not refresh the entry: a second later it is stale and looked up again.
    now += 1s;
    a = ask("tracker.test");
    EXPECT_EQ(lookups.size(), 2u);
    // Cache-only still gives the stale addresses.
    auto const stale = ask("tracker.test", resolve_cache_only);
    settle();
    EXPECT_EQ(stale->addresses, one);
    // The ordinary request is not satisfied by the stale addresses and goes on waiting for the
    // second lookup.
    EXPECT_EQ(a->order, 0);
}

TEST_F(resolver_fixture, failures_are_remembered_for_an_eighth_of_the_timeout)
{
    auto a = ask("gone.test");
    complete("gone.test", boost::asio::error::host_not_found);
    EXPECT_EQ(a->error, boost::asio::error::host_not_found);
    EXPECT_TRUE(a->addresses.empty());

    // An eighth of 1200 seconds is 150, and as with successes the limit itself still counts: the
    // failure is served at 150 seconds and looked up again at 151.
    now += 150s;
    a = ask("gone.test");
    settle();
    EXPECT_EQ(a->error, boost::asio::error::host_not_found);
    EXPECT_EQ(lookups.size(), 1u);

    now += 1s;
    ask("gone.test");
    EXPECT_EQ(lookups.size(), 2u);
    complete("gone.test", {}, one);
    // A success forgets the failure.
    now += 10000s;
    // Cache-only ignores the age of addresses, so this would report host_not_found only if the
    // success had not been stored.
    auto const cached = ask("gone.test", resolve_cache_only);
    settle();
    EXPECT_EQ(cached->error, error_code());
    EXPECT_EQ(cached->addresses, one);
}

TEST_F(resolver_fixture, cache_only_never_looks_up)
{
    auto const a = ask("unknown.test", resolve_cache_only);
    settle();
    EXPECT_EQ(a->error, boost::asio::error::host_not_found);
    EXPECT_TRUE(lookups.empty());
}

TEST_F(resolver_fixture, a_negative_timeout_is_zero)
{
    r.set_cache_timeout(-5);
    EXPECT_EQ(r.cache_timeout(), 0s);
    ask("tracker.test");
    complete("tracker.test", {}, one);
    // An entry of age zero would still be fresh under a zero timeout, so the clock has to move by
    // the smallest step.
    now += 1ns;
    ask("tracker.test");
    EXPECT_EQ(lookups.size(), 2u);
}

TEST_F(resolver_fixture, caches_keep_700_entries_dropping_the_oldest)
{
    // 701 names, h0 to h700, are one more than the cache holds, so exactly one entry has to go.
    for (int i = 0; i < 701; ++i)
    {
        std::string const host = "h" + std::to_string(i) + ".test";
        ask(host);
        complete(host, {}, one);
        // Gives every entry its own time, so that h0 is clearly the oldest.
        now += 1s;
    }
    settle();
    // Asking cache-only keeps the check from starting a lookup, which would stay unanswered. Since
    // such requests accept stale entries, host_not_found here means the entry was dropped.
    auto const oldest = ask("h0.test", resolve_cache_only);
    auto const next = ask("h1.test", resolve_cache_only);
    settle();
    EXPECT_EQ(oldest->error, boost::asio::error::host_not_found);
    EXPECT_EQ(next->error, error_code());
}

TEST_F(resolver_fixture, abort_cancels_only_abortable_lookups)
{
    auto const abortable = ask("a.test", resolve_abortable);
    auto const critical = ask("c.test");
    r.abort();
    // abort() reaches cancel_abortable() directly, so the answer is already there without
    // settle().
    EXPECT_EQ(abortable->error, boost::asio::error::operation_aborted);
    EXPECT_EQ(critical->order, 0);
    complete("c.test", {}, one);
    EXPECT_EQ(critical->addresses, one);
    // The cancellation is remembered like any failure.
    auto const again = ask("a.test");
    // No lookup is completed in between, so the answer can only come from the remembered failure.
    settle();
    EXPECT_EQ(again->error, boost::asio::error::operation_aborted);
}

TEST_F(resolver_fixture, a_waiter_asking_again_starts_a_new_lookup)
{
    r.async_resolve("tracker.test", {}, [this](error_code const&, std::vector<address> const&) {
        // Moving the clock 2000 seconds, past the 1200 of the timeout, makes the answer being
        // delivered stale already. The nested request must then open a second lookup instead of
        // joining the one just finished.
        now += 2000s;
        ask("tracker.test");
    });
    complete("tracker.test", {}, one);
    EXPECT_EQ(lookups.size(), 2u);
}

TEST(resolver, the_system_lookup_service_answers_with_addresses)
{
    // A numeric host: getaddrinfo answers without asking a name server.
    boost::asio::io_context ioc;
    auto const lookup = aux::make_system_host_lookup(ioc);
    std::vector<address> got;
    bool done = false;
    lookup->async_lookup("127.0.0.1", false, [&](error_code const& ec, std::vector<address> a) {
        EXPECT_FALSE(ec) << ec.message();
        got = std::move(a);
        done = true;
    });
    // Returns as soon as the context has no work left; ten seconds is only the upper bound.
    ioc.run_for(10s);
    EXPECT_TRUE(done);
    EXPECT_EQ(got, std::vector<address>{make_address("127.0.0.1")});
}

} // namespace
} // namespace quillon
