// Where the resolver asks the operating system for a host's addresses; tests put their own here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "quillon/address.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

class host_lookup_service
{
public:
    using done_t = std::function<void(error_code const&, std::vector<address>)>;

    virtual ~host_lookup_service() = default;
    // done runs on the I/O context. An abortable lookup is one that cancel_abortable() ends with
    // operation aborted; the others are never cancelled.
    virtual void async_lookup(std::string const& host, bool abortable, done_t done) = 0;
    virtual void cancel_abortable() = 0;
};

// Two lookup services of the I/O library (abortable and critical), running on its resolver thread.
std::unique_ptr<host_lookup_service> make_system_host_lookup(boost::asio::io_context& ioc);

} // namespace quillon::aux
