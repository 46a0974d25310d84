// A torrent the session made is freed on the network thread, whichever thread drops its last hold.
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/session.hpp"
#include "support/session_fixtures.hpp"
#include "support/temp_folder.hpp"
#include "torrent/checking_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quillon {
namespace {

// The thread that freed the plugin, which goes with its torrent.
struct freed_with_torrent
{
    std::mutex mutex;
    std::optional<std::thread::id> thread;
};

struct noting_plugin final : torrent_plugin
{
    explicit noting_plugin(std::shared_ptr<freed_with_torrent> r) : record(std::move(r)) {}
    ~noting_plugin() override
    {
        std::lock_guard lock(record->mutex);
        record->thread = std::this_thread::get_id();
    }
    std::shared_ptr<freed_with_torrent> record;
};

// The host's thread keeps the last hold of a removed torrent and drops it while the loop runs.
TEST(torrent_deleter, a_torrent_whose_last_hold_a_host_thread_drops_is_freed_on_the_network_thread)
{
    auto const tor = test::make_v1_torrent({{"a", 16384}}, 16384);
    test::temp_folder dir;
    session s(test::quiet_params());
    auto const record = std::make_shared<freed_with_torrent>();
    add_torrent_params p = test::payload_params(tor);
    p.save_path = dir.path();
    p.extension_factories.push_back(
        [record](torrent_handle const&, client_data_t) { return std::make_shared<noting_plugin>(record); });
    torrent_handle const h = s.add_torrent(std::move(p));
    std::shared_ptr<aux::torrent> last = h.lock_torrent();
    ASSERT_NE(last, nullptr);
    auto const network_thread = s.sync_call_ret([](aux::session_impl&) { return std::this_thread::get_id(); });
    s.remove_torrent(h);
    for (int i = 0; i < 1000 && last.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(last.use_count(), 1);
    last.reset();
    std::optional<std::thread::id> freed_on;
    for (int i = 0; i < 1000 && !freed_on; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(record->mutex);
        freed_on = record->thread;
    }
    ASSERT_TRUE(freed_on.has_value());
    EXPECT_EQ(*freed_on, network_thread);
}

} // namespace
} // namespace quillon
