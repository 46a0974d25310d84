// The Python alert base class and the validity check that guards every alert object.
#include "alert_object.hpp"

#include "python_error.hpp"

#include "quillon/alert.hpp"

#include <boost/python/class.hpp>
#include <boost/python/object.hpp>

namespace quillon::python {

namespace bp = boost::python;

alert_ref::alert_ref(alert* a, std::shared_ptr<alert_pops const> pops)
    : m_alert(a), m_pops(std::move(pops)), m_pop(m_pops->count)
{}

alert* alert_ref::get() const
{
    if (!m_pops->session_alive || m_pops->count != m_pop) raise_error(PyExc_RuntimeError, "alert is no longer valid");
    return m_alert;
}

bp::object alert_object(alert_ref const& ref) { return bp::object(ref); }

void register_alert_class()
{
    bp::class_<alert, alert_ref, boost::noncopyable>("alert", bp::no_init)
        .def("what", &alert::what)
        .def("message", &alert::message)
        .def("category", &alert::category)
        .def("timestamp", &alert::timestamp)
        .def("__str__", &alert::message);
}

} // namespace quillon::python
