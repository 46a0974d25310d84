// What the torrent tests share: a session run by a network thread of the test's own.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "quillon/alert.hpp"
#include "support/session_fixtures.hpp"

namespace quillon::test {

// A session on a loop the test owns, run by a thread of its own: the network thread.
struct network_loop
{
    explicit network_loop(disk_io_constructor_type disk_io = {})
        : disk(std::make_shared<test::disk_log>()),
          impl(std::make_shared<aux::session_impl>(ios, test::quiet_settings(),
                                                   disk_io ? std::move(disk_io) : test::fake_disk_constructor(disk),
                                                   session_flags_t{}))
    {
        impl->start_session();
        ios.poll();
        thread = std::thread([this] { ios.run(); });
    }

    ~network_loop()
    {
        work.reset();
        ios.stop();
        thread.join();
        impl->abort();
        ios.restart();
        ios.poll();
    }

    // Runs `f` on the network thread and waits for it.
    template <typename F>
    void on_network_thread(F f)
    {
        std::promise<void> done;
        boost::asio::post(ios, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // The alerts of type T posted since the last call (alerts of other types are dropped).
    template <typename T>
    std::vector<T const*> popped()
    {
        std::vector<alert*> alerts;
        impl->alerts().get_all(alerts);
        std::vector<T const*> out;
        for (alert* a : alerts)
            if (auto const* e = dynamic_cast<T const*>(a)) out.push_back(e);
        return out;
    }

    boost::asio::io_context ios;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ios.get_executor()};
    std::shared_ptr<test::disk_log> disk;
    std::shared_ptr<aux::session_impl> impl;
    std::thread thread;
};

} // namespace quillon::test
