// The WebRTC layer's thread.
#include "quillon/aux/rtc_runtime.hpp"

#include <pthread.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace quillon::rtc {

namespace {

struct runtime
{
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
};

} // namespace

boost::asio::io_context& rtc_context()
{
    // Never destroyed: connections still closing at exit hold work on it, and the thread that
    // runs it may be blocked in a wait when the process ends.
    static runtime* const instance = [] {
        auto* const r = new runtime;
        std::thread runner([r] {
            pthread_setname_np(pthread_self(), "quillon-rtc");
            r->context.run();
        });
        runner.detach();
        return r;
    }();
    return instance->context;
}

} // namespace quillon::rtc
