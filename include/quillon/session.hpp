// The session: owns one running engine and its network thread.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>

#include "quillon/alert.hpp"
#include "quillon/fingerprint.hpp"
#include "quillon/session_handle.hpp"
#include "quillon/session_params.hpp"
#include "quillon/session_types.hpp"

namespace boost::asio {
class io_context;
}

namespace quillon {

// Built, the engine is running: its initialisation and first tick come without further calls.
// Destroying it shuts the engine down and returns once the network thread has ended; handles
// copied from it then fail with errors::invalid_session_handle. Used by the thread that made it
// and the one that destroys it, which must not be the network thread.
class session : public session_handle
{
public:
    session();
    explicit session(session_params&& params);
    explicit session(session_params const& params);
    // Legacy: without start_default_features UPnP, NAT-PMP, local discovery and the DHT are off;
    // with add_default_plugins the default plugins are added.
    session(fingerprint const& print,
            session_flags_t flags = session_flags::start_default_features | session_flags::add_default_plugins,
            alert_category_t alert_mask = alert_category::error);
    ~session();

    session(session const&) = delete;
    session& operator=(session const&) = delete;

private:
    void start(session_flags_t flags, session_params&& params);
    void call_abort();

    // Released in reverse order: the implementation, then the thread, then the event loop.
    std::shared_ptr<boost::asio::io_context> m_io_service;
    std::shared_ptr<std::thread> m_thread;
    std::shared_ptr<aux::session_impl> m_impl;
};

} // namespace quillon
