// The disk subsystem as the session owns it: one object behind virtual operations.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace quillon {

class settings_interface;

namespace aux {
class counters;
}

class disk_interface
{
public:
    virtual ~disk_interface() = default;

    // Writes the disk subsystem's values into the session's counters.
    virtual void update_stats_counters(aux::counters& c) const = 0;
    // Stops the disk threads; with `wait`, returns once no further completion can be posted.
    // The object may be destroyed only after this.
    virtual void abort(bool wait) = 0;
    // Hands the jobs queued so far to the disk threads.
    virtual void submit_jobs() = 0;
    // The settings changed: re-read them.
    virtual void settings_updated() = 0;
};

// The disk subsystem a session gets when its parameters name none.
std::unique_ptr<disk_interface>
default_disk_io_constructor(boost::asio::io_context& ios, settings_interface const& settings, aux::counters& counters);

} // namespace quillon
