// What each of the session's parts with asynchronous work of its own (its DHT, local discovery,
// I2P) needs of the session beyond session_interface: to hold it across a wait, and to report a
// handler that threw.
#pragma once

#include <exception>
#include <memory>
#include <utility>

namespace quillon::aux {

class session_interface;

class session_part_host
{
public:
    // Handlers that must run hold the session; those whose answer may be dropped hold it weakly.
    virtual std::shared_ptr<session_interface> shared_session() = 0;
    virtual std::weak_ptr<session_interface> weak_session() = 0;
    // Posts session_error_alert and pauses the session.
    virtual void handler_failed(std::exception_ptr e) = 0;

    // Runs a handler's body; what it throws goes to handler_failed.
    template <typename Fun>
    void guarded(Fun&& f)
    {
        try
        {
            std::forward<Fun>(f)();
        }
        catch (...)
        {
            handler_failed(std::current_exception());
        }
    }

protected:
    ~session_part_host() = default;
};

} // namespace quillon::aux
