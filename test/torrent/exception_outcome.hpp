// What a torrent shows once its exception handler caught what one of its handlers threw.
#pragma once

#include <string>
#include <vector>

#include "quillon/aux/torrent.hpp"
#include "quillon/error_code.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/alert_helpers.hpp"

#include <gtest/gtest.h>

namespace quillon::test {

// The error on the file that names an exception, the torrent not paused, and one
// torrent_error_alert on "exception". Runs what the loop has ready, so that the alerts are posted.
template <typename Loop>
void expect_ended_on_exception(Loop& loop, aux::torrent const& t, error_code const& thrown)
{
    EXPECT_EQ(t.error(), thrown);
    EXPECT_EQ(t.error_file(), aux::error_file_exception);
    EXPECT_FALSE(t.is_paused());
    loop.ios.restart();
    loop.ios.poll();
    std::vector<alert*> posted;
    loop.impl->alerts().get_all(posted);
    auto const errors_posted = alerts_of<torrent_error_alert>(posted);
    ASSERT_EQ(errors_posted.size(), 1u);
    EXPECT_EQ(errors_posted[0]->error, thrown);
    EXPECT_EQ(std::string(errors_posted[0]->filename()), "exception");
    EXPECT_TRUE(alerts_of<torrent_paused_alert>(posted).empty());
}

} // namespace quillon::test
