// The torrent handle: a weak reference read on the caller's thread, its magnet link, and its calls
// carried to the network thread.
#include "quillon/torrent_handle.hpp"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/post.hpp>

#include "quillon/session.hpp"

#include "quillon/aux/torrent.hpp"
#include "quillon/impl/torrent_handle.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/session_fixtures.hpp"
#include "support/session_loop.hpp"
#include "support/torrent_params.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Exercises torrent_handle as a reference that does not keep its torrent alive. Identity, equality
// and hashing are answered from the handle, while sync_call, sync_call_ret and async_call run a
// function on the network thread of network_loop. Each test holds the owning shared_ptr itself, so
// resetting it makes the torrent go while handles to it remain. The call tests aim at
// call_torrent, which records the thread and text it was given, and at act, which ends in a chosen
// way; a failure is then looked for at the caller or among the loop's alerts.
std::shared_ptr<aux::torrent> make_torrent(test::network_loop& loop, info_hash_t const& hashes = {})
{
    return std::make_shared<aux::torrent>(*loop.impl, false, test::magnet_params(hashes));
}

TEST(torrent_handle, reads_the_torrent_while_it_exists)
{
    test::network_loop loop;
    info_hash_t hashes;
    // One non-zero byte tells these hashes from the default info_hash_t that the handle answers
    // with once the torrent is gone.
    hashes.v1[0] = 0xab;
    auto t = make_torrent(loop, hashes);
    torrent_handle const h(t);
    EXPECT_TRUE(h.is_valid());
    EXPECT_EQ(h.lock_torrent(), t);
    EXPECT_EQ(h.info_hashes(), hashes);

    // This drops the last owner. If the handle, or an earlier lock_torrent, had kept a share,
    // is_valid would still be true.
    t.reset();
    EXPECT_FALSE(h.is_valid());
    EXPECT_EQ(h.lock_torrent(), nullptr);
    EXPECT_EQ(h.info_hashes(), info_hash_t());
}

TEST(torrent_handle, empty_handle_has_no_torrent)
{
    torrent_handle const h;
    EXPECT_FALSE(h.is_valid());
    EXPECT_EQ(h.lock_torrent(), nullptr);
    EXPECT_FALSE(h.info_hashes().has_v1());
    EXPECT_FALSE(h.info_hashes().has_v2());
    EXPECT_EQ(h.hash_value(), 0u);
    EXPECT_EQ(std::hash<torrent_handle>()(h), 0u);
}

// Equality follows the torrent object and not its hashes: both torrents are built from the same
// default hashes and still compare unequal.
TEST(torrent_handle, equal_when_referring_to_one_torrent)
{
    test::network_loop loop;
    auto a = make_torrent(loop);
    auto b = make_torrent(loop);
    torrent_handle const ha(a), hb(b);
    EXPECT_EQ(ha, torrent_handle(a));
    EXPECT_NE(ha, hb);
    EXPECT_NE(ha, torrent_handle());
    EXPECT_EQ(torrent_handle(), torrent_handle());
    // Exactly one direction may hold for two distinct torrents, whichever comes first; two handles
    // to one torrent are not less than each other.
    EXPECT_NE(ha < hb, hb < ha);
    EXPECT_FALSE(ha < torrent_handle(a));
    EXPECT_EQ(ha.hash_value(), reinterpret_cast<std::uintptr_t>(a.get()));

    // Once gone, each handle still names its own torrent, with the same hash.
    std::size_t const hash_a = ha.hash_value();
    a.reset();
    b.reset();
    EXPECT_NE(ha, hb);
    EXPECT_NE(ha, torrent_handle());
    EXPECT_EQ(ha.hash_value(), hash_a);
    // ha is given twice and takes one entry, so three initialisers leave two. Hash and equality
    // must keep working without the torrents for this to hold.
    std::unordered_set<torrent_handle> const set{ha, hb, ha};
    EXPECT_EQ(set.size(), 2u);
}

TEST(torrent_handle, invalid_handle_writes_no_magnet_link) { EXPECT_EQ(make_magnet_uri(torrent_handle()), ""); }

// A torrent in that session recording which thread ran its calls.
struct call_torrent final : aux::torrent
{
    explicit call_torrent(aux::session_interface& s) : aux::torrent(s, false, test::magnet_params()) {}

    // Calls name the base member, &aux::torrent::num_peers, and arrive here by virtual dispatch.
    // The 7 cannot be mistaken for the -1 that the tests pass as the other argument.
    int num_peers() const override
    {
        ran_on = std::this_thread::get_id();
        return 7;
    }

    void append(std::string s) { text += s; }
    // Calls hand over an aux::torrent&, so the function takes the base type. The downcast holds
    // only for handles made from a call_torrent.
    static void append_to(aux::torrent& t, std::string s) { static_cast<call_torrent&>(t).append(std::move(s)); }

    // Mutable because num_peers is const and still has to note its thread.
    mutable std::thread::id ran_on;
    std::string text;
};

enum class outcome
{
    returns,
    system_error,
    standard_exception,
    other_exception
};

// Throws a quillon error with a code, a standard exception with only a text, or an int that is no
// exception class, so each way of catching is exercised.
void act(aux::torrent&, outcome o)
{
    switch (o)
    {
    case outcome::returns: return;
    case outcome::system_error: throw system_error(error_code(errors::file_too_short, quillon_category()));
    case outcome::standard_exception: throw std::out_of_range("index beyond the files");
    case outcome::other_exception: throw 42;
    }
}

TEST(torrent_handle, async_failures_become_error_alerts)
{
    test::network_loop loop;
    auto t = std::make_shared<call_torrent>(*loop.impl);
    torrent_handle const h(t);

    struct row
    {
        outcome what;
        // 0 where the exception carried no error code; the alert then tells its story in the text
        // alone.
        int error_value;
        // Null: the error's own message.
        char const* text;
    };
    row const rows[] = {
        {outcome::system_error, errors::file_too_short, nullptr},
        {outcome::standard_exception, 0, "index beyond the files"},
        {outcome::other_exception, 0, "unknown error"},
    };
    std::string const system_text = error_code(errors::file_too_short, quillon_category()).message();
    // The first pass calls from the test thread, the second from the network thread itself; both
    // must report a failure in the same way.
    for (bool from_network_thread : {false, true})
    {
        for (row const& r : rows)
        {
            if (from_network_thread)
                loop.on_network_thread([&] { h.async_call(&act, r.what); });
            else
                h.async_call(&act, r.what);
            // A round trip behind it: the record has run.
            h.sync_call(&act, outcome::returns);
            // Exactly one alert for each row, so a failure is reported once and the alerts of
            // earlier rows have already been taken out.
            auto const alerts = loop.popped<torrent_error_alert>();
            ASSERT_EQ(alerts.size(), 1u) << int(r.what);
            EXPECT_EQ(alerts[0]->error.value(), r.error_value);
            EXPECT_EQ(alerts[0]->filename(), r.text ? std::string(r.text) : system_text);
            EXPECT_EQ(alerts[0]->handle, h);
        }
    }
}

// An exception crosses back to the caller with its type and value intact, even a plain int, and no
// alert is posted beside it.
TEST(torrent_handle, sync_calls_rethrow_what_the_member_threw)
{
    test::network_loop loop;
    auto t = std::make_shared<call_torrent>(*loop.impl);
    torrent_handle const h(t);
    for (bool from_network_thread : {false, true})
    {
        // Runs the check on the thread this pass is about. On the network thread a synchronous
        // call that waited for that same thread would never return.
        auto run = [&](auto f) {
            if (from_network_thread)
                loop.on_network_thread(f);
            else
                f();
        };
        run([&] { EXPECT_NO_THROW(h.sync_call(&act, outcome::returns)); });
        run([&] {
            try
            {
                h.sync_call(&act, outcome::system_error);
                // Reached only when the call returned normally; without it a swallowed exception
                // would pass unnoticed.
                ADD_FAILURE();
            }
            catch (system_error const& e)
            {
                EXPECT_EQ(e.code(), error_code(errors::file_too_short, quillon_category()));
            }
        });
        run([&] { EXPECT_THROW(h.sync_call(&act, outcome::standard_exception), std::out_of_range); });
        run([&] {
            try
            {
                h.sync_call_ret(0, [](aux::torrent& tor) -> int {
                    // Throws 42 before the return, so the caller must get the exception and
                    // neither the 1 nor the 0.
                    act(tor, outcome::other_exception);
                    return 1;
                });
                ADD_FAILURE();
            }
            catch (int v)
            {
                EXPECT_EQ(v, 42);
            }
        });
        // Failures of synchronous calls reach the caller alone.
        EXPECT_TRUE(loop.popped<torrent_error_alert>().empty());
    }
}

TEST(torrent_handle, calls_run_on_the_network_thread_inline_there)
{
    test::network_loop loop;
    auto t = std::make_shared<call_torrent>(*loop.impl);
    torrent_handle const h(t);

    EXPECT_EQ(h.sync_call_ret(-1, &aux::torrent::num_peers), 7);
    // sync_call_ret has waited for num_peers, so ran_on is already written when it is read here.
    EXPECT_EQ(t->ran_on, loop.thread.get_id());

    // On the network thread nothing is queued: each call has run when it returns.
    loop.on_network_thread([&] {
        h.async_call(&call_torrent::append_to, std::string("a"));
        EXPECT_EQ(t->text, "a");
        h.sync_call(&call_torrent::append_to, std::string("b"));
        EXPECT_EQ(t->text, "ab");
        EXPECT_EQ(h.sync_call_ret(-1, &aux::torrent::num_peers), 7);
    });

    // The argument is held by the record: the caller's string may go at once.
    {
        std::string s = "c";
        h.async_call(&call_torrent::append_to, s);
    }
    // An empty synchronous call lines up behind the append and waits for it; only then can text be
    // read here, as "ab" plus "c".
    h.sync_call([](aux::torrent&) {});
    EXPECT_EQ(t->text, "abc");
}

TEST(torrent_handle, calls_on_a_gone_torrent_throw_before_queuing)
{
    test::network_loop loop;
    auto t = std::make_shared<call_torrent>(*loop.impl);
    torrent_handle const h(t);
    t.reset();

    std::atomic<int> ran{0};
    // Counts the calls that ran in spite of the error; it must stay at 0.
    auto count = [&](aux::torrent&) { ++ran; };
    auto expect_invalid = [](auto call) {
        try
        {
            call();
            ADD_FAILURE();
        }
        catch (system_error const& e)
        {
            EXPECT_EQ(e.code(), error_code(errors::invalid_torrent_handle, quillon_category()));
            EXPECT_EQ(e.code().message(), "invalid torrent handle used");
        }
    };
    // A handle whose torrent has gone and one that never had a torrent must fail alike.
    for (torrent_handle const& handle : {h, torrent_handle()})
    {
        expect_invalid([&] { handle.async_call(count); });
        expect_invalid([&] { handle.sync_call(count); });
        expect_invalid([&] { handle.sync_call_ret(0, [](aux::torrent&) { return 1; }); });
    }
    // Lets the network thread get through anything queued before, so that a count of 0 means
    // nothing was queued and not that it has yet to run.
    loop.on_network_thread([] {});
    EXPECT_EQ(ran, 0);
}

TEST(torrent_handle, calls_racing_removal_end_in_the_invalid_handle_error)
{
    test::network_loop loop;
    for (int round = 0; round < 20; ++round)
    {
        auto t = std::make_shared<call_torrent>(*loop.impl);
        torrent_handle const h(t);
        // The session drops its reference on the network thread while a host thread calls.
        std::thread caller([h] {
            // The bound turns a torrent that never goes away into a failure instead of an endless
            // loop. Either of the two calls may be the first to throw.
            for (int i = 0; i < 100000; ++i)
            {
                try
                {
                    h.sync_call_ret(-1, &aux::torrent::num_peers);
                    h.async_call(&call_torrent::append_to, std::string("x"));
                }
                catch (system_error const& e)
                {
                    EXPECT_EQ(e.code(), error_code(errors::invalid_torrent_handle, quillon_category()));
                    return;
                }
            }
            ADD_FAILURE() << "the torrent was never removed";
        });
        // Moving t gives the posted function the test's only share, so the reset happens on the
        // network thread. The lambda is mutable because reset changes its capture.
        boost::asio::post(loop.ios, [t = std::move(t)]() mutable { t.reset(); });
        caller.join();
    }
}

} // namespace
} // namespace quillon
