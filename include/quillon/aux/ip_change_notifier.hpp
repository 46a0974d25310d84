// Waiting for the next change of the machine's addresses.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "quillon/error_code.hpp"

namespace boost::asio {
class io_context;
}

namespace quillon::aux {

class ip_change_notifier
{
public:
    using handler_type = std::function<void(error_code const&)>;

    // The handler runs once: at the next address change (no error, on the loop's thread), at
    // `cancel` (operation aborted), or at once with not-supported when the system cannot tell us.
    // A wait started while handlers are being called waits for the change after this one.
    virtual void async_wait(handler_type handler) = 0;
    // Every waiting handler runs now, on the calling thread, with operation aborted.
    virtual void cancel() = 0;
    // Waiting handlers are dropped without being called.
    virtual ~ip_change_notifier() = default;
};

std::unique_ptr<ip_change_notifier> create_ip_change_notifier(boost::asio::io_context& ioc);

// Whether one datagram of the kernel's route socket reports an address added or removed.
// Malformed messages report nothing.
bool reports_address_change(std::span<char const> datagram);

} // namespace quillon::aux
