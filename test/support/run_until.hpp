// Running a test's own io_context, alone or as a disk back end's network thread, until what it
// waits for has happened.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace quillon::test {

// Runs ioc until pred holds or the limit passed; false on time-out. pred is asked once per round
// of 10 ms: it may have effects.
template <typename Pred>
bool run_until(boost::asio::io_context& ioc, Pred pred, std::chrono::seconds limit = std::chrono::seconds(10))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    bool done = false;
    while (!(done = pred()) && std::chrono::steady_clock::now() < deadline)
    {
        ioc.restart();
        ioc.run_for(std::chrono::milliseconds(10));
    }
    return done;
}

// Runs ios as the back end's network thread, submitting the jobs queued meanwhile, until pred holds
// or 20 s passed; pred's verdict.
template <typename Disk, typename Pred>
bool run_disk_until(boost::asio::io_context& ios, Disk& disk, Pred pred)
{
    disk.submit_jobs();
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred() && std::chrono::steady_clock::now() < end)
    {
        ios.restart();
        ios.run_for(std::chrono::milliseconds(2));
        disk.submit_jobs();
    }
    return pred();
}

} // namespace quillon::test
