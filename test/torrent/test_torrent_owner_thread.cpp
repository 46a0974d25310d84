// The network thread owns a session's torrents: which thread counts as it, and, in builds with
// thread checks, the check that fires when a torrent is entered or freed on another.
#include <memory>
#include <thread>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/session.hpp"
#include "support/session_fixtures.hpp"
#include "support/session_loop.hpp"
#include "support/temp_folder.hpp"
#include "support/torrent_params.hpp"
#include "torrent/checking_session.hpp"
#include "torrent/payload_torrents.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// What the session answers on a thread of its own that runs no loop.
bool on_another_thread(aux::session_interface const& ses)
{
    bool answer = true;
    std::thread([&] { answer = ses.is_network_thread(); }).join();
    return answer;
}

TEST(torrent_owner_thread, only_a_thread_running_the_loop_is_the_network_thread)
{
    {
        SCOPED_TRACE("a session's own network thread");
        session s(test::quiet_params());
        aux::session_impl const& impl = *s.sync_call_ret([](aux::session_impl& i) { return &i; });
        EXPECT_TRUE(s.sync_call_ret([](aux::session_impl& i) { return i.is_network_thread(); }));
        EXPECT_FALSE(impl.is_network_thread());
        EXPECT_FALSE(on_another_thread(impl));
    }
    {
        // The test polled the loop before it handed it to a thread of its own.
        SCOPED_TRACE("a loop started by the test");
        test::network_loop loop;
        EXPECT_TRUE(loop.impl->is_network_thread());
        bool on_loop = false;
        loop.on_network_thread([&] { on_loop = loop.impl->is_network_thread(); });
        EXPECT_TRUE(on_loop);
        EXPECT_FALSE(on_another_thread(*loop.impl));
    }
}

#ifdef QUILLON_THREAD_CHECKS
TEST(torrent_owner_thread_death, a_torrent_entered_off_the_network_thread_asserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto const tor = test::make_v1_torrent({{"a", 16384}}, 16384);
    test::temp_folder dir;
    EXPECT_DEATH(
        {
            session s(test::quiet_params());
            add_torrent_params p = test::payload_params(tor);
            p.save_path = dir.path();
            torrent_handle const h = s.add_torrent(std::move(p));
            h.lock_torrent()->add_piece(piece_index_t(0), tor.piece(0));
        },
        "is_network_thread");
}

// A torrent made without the session's deleter, its last hold dropped on the test's thread while the
// session's loop runs.
TEST(torrent_owner_thread_death, a_torrent_freed_off_the_network_thread_asserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            session s(test::quiet_params());
            auto t = s.sync_call_ret([](aux::session_impl& impl) {
                return std::make_shared<aux::torrent>(impl, false, test::magnet_params());
            });
            t.reset();
        },
        "is_network_thread");
}
#endif

} // namespace
} // namespace quillon
