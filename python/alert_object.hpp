// Popped alerts as Python objects. The session frees a batch of alerts at its next pop and all of
// them at its end, so each object remembers the pop that returned it and refuses any later use.
//
// A pop marks older objects stale with the interpreter lock held, and only then lets the engine free
// their alerts. So whatever reads an alert holds that lock from the validity check to its last
// access and runs no Python code in between (which could let a pop run): a getter reads the alert
// and builds plain Python values from it, and anything that may run Python code (a warning) comes
// before the check.
#pragma once

#include <boost/python/object_fwd.hpp>

#include <cstdint>
#include <memory>

namespace quillon {
class alert;
}

namespace quillon::python {

// How often a session's alerts were popped, and whether the session still lives. Read and changed
// with the interpreter lock held only; a pop counts itself before the engine frees anything.
struct alert_pops
{
    std::uint64_t count = 0;
    bool session_alive = true;
};

// The pointer a Python alert object holds: Boost.Python reaches the alert through get_pointer on
// every use, so every method and attribute of every alert class checks validity first.
class alert_ref
{
public:
    using element_type = alert;

    // Valid until pops->count changes or the session ends.
    alert_ref(alert* a, std::shared_ptr<alert_pops const> pops);

    // Raises RuntimeError "alert is no longer valid" once the alert may have been freed.
    alert* get() const;

private:
    alert* m_alert;
    std::shared_ptr<alert_pops const> m_pops;
    std::uint64_t m_pop;
};

inline alert* get_pointer(alert_ref const& ref) { return ref.get(); }

// A new object of the class registered for the alert's type number, else of class alert.
boost::python::object alert_object(alert_ref const& ref);

// Class alert, the base every alert class derives from.
void register_alert_class();

// Alerts of this type number come out as objects of cls from now on.
void set_alert_class(int alert_type, boost::python::object const& cls);

} // namespace quillon::python
