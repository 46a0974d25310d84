// The WebRTC layer's one thread and its I/O context: started on first use, it lives for the rest
// of the process, so that no callback can outlive it.
#pragma once

#include <boost/asio/io_context.hpp>

namespace quillon::rtc {

boost::asio::io_context& rtc_context();

} // namespace quillon::rtc
