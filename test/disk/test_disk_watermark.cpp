// Back pressure and the posted release of waiting writers.
#include "quillon/aux/disk_watermark.hpp"

#include "counting_observer.hpp"
#include "run_posted.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace aux = quillon::aux;

namespace {

using quillon::test::counting_observer;
using quillon::test::run_posted;

} // namespace

TEST(disk_watermark, limits_from_the_maximum)
{
    boost::asio::io_context ios;
    aux::disk_watermark w(ios);
    struct row
    {
        int max, high, low;
    };
    // 104857600 / 16384 is 6400 blocks, with limits at seven eighths (5600) and three quarters
    // (4800). For 7 the expected values fit dividing first: 7 / 8 * 7 is 0 and 7 / 4 * 3 is 3. The
    // largest int must not overflow; its limits are a half and a third, rounded down.
    for (auto const r : {row{104857600 / 16384, 5600, 4800}, row{16383 / 16384, 0, 0}, row{7, 0, 3},
                         row{2147483647, 1073741823, 715827882}})
    {
        w.set_max(r.max);
        EXPECT_EQ(w.high(), r.high) << r.max;
        EXPECT_EQ(w.low(), r.low) << r.max;
    }
}

TEST(disk_watermark, releases_once_posted_at_low)
{
    boost::asio::io_context ios;
    aux::disk_watermark w(ios);
    w.set_max(100); // high 84, low 75
    auto first = std::make_shared<counting_observer>();
    auto gone = std::make_shared<counting_observer>();
    // 99 is still below the maximum, so the writer may go on and is not registered for a release.
    EXPECT_FALSE(w.has_back_pressure(99, first));
    EXPECT_EQ(w.flush_target(83), std::nullopt);
    EXPECT_EQ(w.flush_target(84), 75);
    EXPECT_TRUE(w.has_back_pressure(100, first));
    EXPECT_TRUE(w.has_back_pressure(120, first));
    // Registered like first, but destroyed before the posted release runs.
    EXPECT_TRUE(w.has_back_pressure(100, gone));
    EXPECT_TRUE(w.has_back_pressure(100, nullptr));
    // Once the maximum has been reached, flushing aims for the low mark at a level as small as 10,
    // until check_level ends the excess.
    EXPECT_EQ(w.flush_target(10), 75);

    w.check_level(76);
    EXPECT_EQ(run_posted(ios), 0u);
    w.check_level(75);
    EXPECT_FALSE(w.exceeded());
    // Never inline: nothing is called until the network thread runs.
    EXPECT_EQ(first->calls, 0);
    gone.reset();
    // The waiting observers were already handed to the posted call, so this posts no second one.
    w.check_level(0);
    EXPECT_EQ(run_posted(ios), 1u);
    // first was turned away twice, at 100 and at 120, and is called once for each.
    EXPECT_EQ(first->calls, 2);

    w.check_level(0);
    EXPECT_EQ(run_posted(ios), 0u);
}

TEST(disk_watermark, tiny_limit_pushes_back_until_empty)
{
    boost::asio::io_context ios;
    aux::disk_watermark w(ios);
    w.set_max(16383 / 16384);
    auto o = std::make_shared<counting_observer>();
    // With a maximum of 0, a level of 0 already reaches it. The low mark is 0 too, so only an
    // empty level releases the writer.
    EXPECT_TRUE(w.has_back_pressure(0, o));
    w.check_level(1);
    EXPECT_EQ(run_posted(ios), 0u);
    w.check_level(0);
    EXPECT_EQ(run_posted(ios), 1u);
    EXPECT_EQ(o->calls, 1);
}
