// The session plugin's default hooks: nothing implemented, nothing handled.
#include "quillon/extensions.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/entry.hpp"
#include "quillon/torrent_handle.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(plugin, default_hooks_decline_everything)
{
    // The base class can be used as it is, so a plugin overrides just the hooks it needs.
    plugin p;
    EXPECT_FALSE(p.implemented_features());
    EXPECT_EQ(p.new_torrent(torrent_handle(), client_data_t()), nullptr);

    entry response;
    EXPECT_FALSE(p.on_dht_request("ping", {}, bdecode_node(), response));
    // A declined request must also leave the response as it was, the same type as a fresh entry.
    EXPECT_EQ(response.type(), entry().type());
    EXPECT_TRUE(p.save_state().empty());
}

TEST(plugin, feature_bits_are_distinct)
{
    feature_flags_t const all[] = {plugin::feature_optimistic_unchoke, plugin::feature_tick,
                                   plugin::feature_dht_request, plugin::feature_alert, plugin::feature_unknown_torrent};
    feature_flags_t seen{};
    for (auto f : all)
    {
        // Any bit shared with an earlier flag makes this nonzero, so adding each flag to seen
        // compares all pairs in one pass.
        EXPECT_FALSE(seen & f);
        seen |= f;
    }
    EXPECT_EQ(static_cast<std::uint8_t>(plugin::feature_alert), 0x10);
}

} // namespace
} // namespace quillon
