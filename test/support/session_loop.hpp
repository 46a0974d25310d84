// A session_impl on an event loop the test owns: run by the test itself, or by a network thread of
// the test's own.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "quillon/alert.hpp"
#include "quillon/aux/torrent.hpp"
#include "support/alert_helpers.hpp"
#include "support/session_fixtures.hpp"

namespace quillon::test {

// Started, with the first tick run; the test runs the loop itself. Without a disk constructor the
// session gets the fake disk, which reports to `disk`. `Impl` is the session or a test's stand-in
// derived from it.
template <typename Impl>
struct basic_session_loop
{
    explicit basic_session_loop(settings_pack pack = quiet_settings(), disk_io_constructor_type disk_io = {},
                                session_flags_t flags = {})
        : disk(std::make_shared<disk_log>()),
          impl(std::make_shared<Impl>(ios, std::move(pack), disk_io ? std::move(disk_io) : fake_disk_constructor(disk),
                                      flags))
    {
        impl->start_session();
        // init, then the first tick, which arms the timer and returns.
        ios.poll();
    }

    basic_session_loop(basic_session_loop const&) = delete;
    basic_session_loop& operator=(basic_session_loop const&) = delete;

    ~basic_session_loop()
    {
        // A network loop has ended the session already.
        if (!impl) return;
        impl->abort();
        ios.restart();
        ios.poll();
    }

    // The alerts of type T posted since the last call (alerts of other types are dropped).
    template <typename T>
    std::vector<T const*> popped()
    {
        std::vector<alert*> alerts;
        impl->alerts().get_all(alerts);
        return alerts_of<T>(alerts);
    }

    boost::asio::io_context ios;
    std::shared_ptr<disk_log> disk;
    std::shared_ptr<Impl> impl;
};

using session_loop = basic_session_loop<aux::session_impl>;

// The same session run by a thread of its own: the network thread. It ends as a session ends: the
// abort runs on the loop, which returns once the disk has stopped (or is stopped after ten seconds
// of work left behind), and the engine goes before its loop.
struct network_loop : session_loop
{
    explicit network_loop(disk_io_constructor_type disk_io = {}, settings_pack pack = quiet_settings())
        : session_loop(std::move(pack), std::move(disk_io))
    {
        thread = std::thread([this] {
            ios.run();
            ran_out.set_value();
        });
    }

    ~network_loop()
    {
        impl->dispatch_abort();
        work.reset();
        if (ran_out.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) ios.stop();
        thread.join();
        std::weak_ptr<void> const alive = impl->lifetime();
        impl.reset();
        for (int i = 0; i < 100000 && !alive.expired(); ++i)
        {
            ios.restart();
            ios.poll();
        }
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

    // Applies the pack on the network thread, its actions included.
    void apply_settings(settings_pack const& p)
    {
        on_network_thread([&] { impl->apply_settings_pack(std::make_shared<settings_pack>(p)); });
    }

    // A torrent the session finds by its info-hash, started on the network thread.
    std::shared_ptr<aux::torrent> add_started_torrent(info_hash_t const& ih, add_torrent_params p)
    {
        std::shared_ptr<aux::torrent> t;
        on_network_thread([&] {
            t = std::make_shared<aux::torrent>(*impl, false, std::move(p));
            t->start();
            impl->insert_torrent(ih, t);
        });
        return t;
    }

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{ios.get_executor()};
    std::promise<void> ran_out;
    std::thread thread;
};

} // namespace quillon::test
