// What the settings store makes of integers it cannot keep as given: those that size a loop or an
// allocation.
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/setting_repairs.hpp"

#include <gtest/gtest.h>

#include <climits>

using quillon::settings_pack;
namespace aux = quillon::aux;

// Negative values for these three settings are raised to 0. The helper is checked first, then each
// way into the store, since a path that skipped the repair would keep the raw number.
TEST(setting_repairs, integers_that_size_loops_keep_a_floor)
{
    struct row
    {
        int id;
        int given;
        int stored;
    };
    row const rows[] = {
        {settings_pack::file_pool_size, -1, 0},
        {settings_pack::file_pool_size, INT_MIN, 0},
        {settings_pack::max_http_recv_buffer_size, -1, 0},
        {settings_pack::max_http_recv_buffer_size, INT_MIN, 0},
        {settings_pack::aio_threads, -1, 0},
    };
    for (row const& r : rows)
    {
        // Names the id and the given value in a failure, as the checks below are the same for each
        // row.
        SCOPED_TRACE(testing::Message() << r.id << " = " << r.given);
        EXPECT_EQ(aux::repaired_int_setting(r.id, r.given), r.stored);

        settings_pack pack;
        pack.set_int(r.id, r.given);
        aux::session_settings const constructed(pack);
        EXPECT_EQ(constructed.get_int(r.id), r.stored);

        aux::session_settings applied;
        aux::apply_pack(pack, applied, nullptr);
        EXPECT_EQ(applied.get_int(r.id), r.stored);

        aux::session_settings written;
        written.set_int(r.id, r.given);
        EXPECT_EQ(written.get_int(r.id), r.stored);
        // Writing to the inner store under the lock has to repair as well, not just the locking
        // wrapper's set_int.
        written.run_locked([&](aux::session_settings_single_thread& s) { s.set_int(r.id, r.given); });
        EXPECT_EQ(written.get_int(r.id), r.stored);
    }

    // Values above the floor, and settings without one, are kept as given.
    EXPECT_EQ(aux::repaired_int_setting(settings_pack::file_pool_size, 7), 7);
    // A negative number is not wrong in itself: for settings without a floor even INT_MIN is
    // stored unchanged.
    EXPECT_EQ(aux::repaired_int_setting(settings_pack::connection_speed, -1), -1);
    EXPECT_EQ(aux::repaired_int_setting(settings_pack::unchoke_slots_limit, INT_MIN), INT_MIN);
}
