// Running what was posted to a test's io_context, without waiting for more.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>

namespace quillon::test {

// Runs what was posted; an io_context that ran dry needs a restart first. The number of handlers run.
inline std::size_t run_posted(boost::asio::io_context& ios)
{
    ios.restart();
    return ios.poll();
}

} // namespace quillon::test
