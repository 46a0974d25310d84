// Tests the settings presets: what each pack holds, and that applying one changes nothing else.
#include <gtest/gtest.h>

#include "quillon/settings_presets.hpp"
#include "support/running_session.hpp"

namespace quillon {
namespace {

using namespace test;

// Every id of the three tables.
std::vector<int> all_setting_ids()
{
    // Each table numbers its settings from its own base, so base + i reaches every id. The result
    // runs strings first, then ints, then bools.
    std::vector<int> ids;
    for (int i = 0; i < settings_pack::num_string_settings; ++i) ids.push_back(settings_pack::string_type_base + i);
    for (int i = 0; i < settings_pack::num_int_settings; ++i) ids.push_back(settings_pack::int_type_base + i);
    for (int i = 0; i < settings_pack::num_bool_settings; ++i) ids.push_back(settings_pack::bool_type_base + i);
    return ids;
}

// Asks has_val and not the value, so a setting stored as false or 0 still counts as held.
std::vector<int> held_ids(settings_pack const& p)
{
    std::vector<int> out;
    for (int id : all_setting_ids())
        if (p.has_val(id)) out.push_back(id);
    return out;
}

bool same_value(settings_pack const& a, settings_pack const& b, int id)
{
    // The type is part of the id itself: masking it gives the table's base, which picks the getter
    // that fits.
    switch (id & settings_pack::type_mask)
    {
    case settings_pack::string_type_base: return a.get_str(id) == b.get_str(id);
    case settings_pack::int_type_base: return a.get_int(id) == b.get_int(id);
    default: return a.get_bool(id) == b.get_bool(id);
    }
}

struct preset_case
{
    char const* name;
    settings_pack (*make)();
    // Number of settings the pack holds. It must be changed together with the preset whenever a
    // setting is added or dropped.
    std::size_t size;
};

constexpr preset_case presets[] = {
    {"high_performance_seed", high_performance_seed, 31},
    {"min_memory_usage", min_memory_usage, 26},
};

TEST(settings_presets, each_pack_holds_its_list)
{
    for (preset_case const& c : presets)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(held_ids(c.make()).size(), c.size);
    }

    settings_pack const seed = high_performance_seed();
    EXPECT_EQ(seed.get_int(settings_pack::unchoke_slots_limit), -1);
    EXPECT_EQ(seed.get_int(settings_pack::connections_limit), 8000);
    EXPECT_EQ(seed.get_int(settings_pack::max_peer_recv_buffer_size), 5 * 1024 * 1024);
    EXPECT_TRUE(seed.get_bool(settings_pack::no_atime_storage));

    settings_pack const small = min_memory_usage();
    // Bytes, not kilobytes.
    EXPECT_EQ(small.get_int(settings_pack::max_queued_disk_bytes), 1);
    EXPECT_EQ(small.get_int(settings_pack::send_buffer_watermark), 9);
    EXPECT_EQ(small.get_int(settings_pack::max_peer_recv_buffer_size), 32968);
    EXPECT_FALSE(small.get_bool(settings_pack::contiguous_recv_buffer));
    // The check above only sees the value false. has_val tells a stored false from a setting that
    // the pack leaves out.
    EXPECT_TRUE(small.has_val(settings_pack::contiguous_recv_buffer));
}

TEST(settings_presets, applying_a_pack_changes_nothing_outside_it)
{
    for (preset_case const& c : presets)
    {
        SCOPED_TRACE(c.name);
        session s(quiet_params());
        // Has to be taken before apply_settings, since it is the reference for every setting the
        // preset does not hold.
        settings_pack const before = s.get_settings();
        settings_pack const preset = c.make();
        s.apply_settings(preset);
        settings_pack const after = s.get_settings();
        for (int id : all_setting_ids())
        {
            // A held id must now equal the preset and any other id the earlier snapshot, so
            // together the two branches cover all three tables.
            if (preset.has_val(id))
                EXPECT_TRUE(same_value(after, preset, id)) << name_for_setting(id);
            else
                EXPECT_TRUE(same_value(after, before, id)) << name_for_setting(id);
        }
    }
}

TEST(settings_presets, get_settings_holds_every_setting)
{
    session s(quiet_params());
    settings_pack const all = s.get_settings();
    // A literal total and not the sum of the three table sizes, so a setting added to or removed
    // from the tables shows up here.
    EXPECT_EQ(held_ids(all).size(), 266u);
    EXPECT_EQ(all.get_str(settings_pack::listen_interfaces), "127.0.0.1:0");
    EXPECT_FALSE(all.get_bool(settings_pack::enable_dht));
}

} // namespace
} // namespace quillon
