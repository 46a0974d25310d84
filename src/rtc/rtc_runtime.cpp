// The WebRTC layer's thread.
#include "quillon/aux/rtc_runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <openssl/ssl.h>

namespace quillon::rtc {

namespace {

// How long the process's exit waits for a handler still running on the layer's thread.
constexpr auto exit_wait_limit = std::chrono::seconds(10);

struct runtime
{
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread runner;
    std::future<void> stopped;
};

runtime* the_runtime = nullptr;

// The thread stops before OpenSSL's own exit handler frees what DTLS and STUN use while
// connections are still checking or closing: exit handlers run in reverse order of registration,
// and OpenSSL registered its handler when it was initialised, before this one.
void stop_at_exit()
{
    runtime& r = *the_runtime;
    r.context.stop();
    if (r.runner.get_id() == std::this_thread::get_id()) return;
    // A handler blocked for good must not hold the exit up with it.
    if (r.stopped.wait_for(exit_wait_limit) == std::future_status::ready) r.runner.join();
}

} // namespace

boost::asio::io_context& rtc_context()
{
    // Never destroyed: connections still closing at exit hold work on it, and the thread that
    // runs it may be blocked in a wait when the process ends.
    static runtime* const instance = [] {
        OPENSSL_init_ssl(0, nullptr);
        auto* const r = new runtime;
        std::promise<void> stopped;
        r->stopped = stopped.get_future();
        r->runner = std::thread([r, stopped = std::move(stopped)]() mutable {
            pthread_setname_np(pthread_self(), "quillon-rtc");
            r->context.run();
            stopped.set_value();
        });
        the_runtime = r;
        std::atexit(&stop_at_exit);
        return r;
    }();
    return instance->context;
}

} // namespace quillon::rtc
