// The Python alert base class, the validity check that guards every alert object and the table that
// gives each alert type its Python class.
#include "alert_object.hpp"

#include "python_error.hpp"

#include "quillon/alert.hpp"

#include <boost/python/class.hpp>
#include <boost/python/object.hpp>
#include <boost/python/str.hpp>
#include <boost/python/object/make_instance.hpp>
#include <boost/python/object/pointer_holder.hpp>

#include <array>

namespace quillon::python {

namespace bp = boost::python;

namespace {

using alert_holder = bp::objects::pointer_holder<alert_ref, alert>;

// By type number; a type with no class of its own (a null entry) comes out as class alert. The
// classes live as long as the module, and each entry holds a reference of its own.
std::array<PyTypeObject*, num_alert_types> alert_classes{};
PyTypeObject* base_alert_class = nullptr;

// Builds the object of the alert's class around the pointer, as Boost.Python does for a pointer of
// a registered class, but with one table lookup instead of a search by run-time type.
struct make_alert_instance : bp::objects::make_instance_impl<alert, alert_holder, make_alert_instance>
{
    static PyTypeObject* get_class_object(alert_ref const& ref)
    {
        int const type = ref.get()->type();
        PyTypeObject* cls = type >= 0 && type < num_alert_types ? alert_classes[std::size_t(type)] : nullptr;
        return cls != nullptr ? cls : base_alert_class;
    }

    static alert_holder* construct(void* storage, PyObject*, alert_ref const& ref)
    {
        return new (storage) alert_holder(ref);
    }
};

void refuse_setattr(bp::object const&, bp::str const& name, bp::object const&)
{
    PyErr_Format(PyExc_AttributeError, "attribute '%U' of alert objects is read-only", name.ptr());
    bp::throw_error_already_set();
}

void refuse_delattr(bp::object const&, bp::str const& name)
{
    PyErr_Format(PyExc_AttributeError, "attribute '%U' of alert objects cannot be deleted", name.ptr());
    bp::throw_error_already_set();
}

} // namespace

alert_ref::alert_ref(alert* a, std::shared_ptr<alert_pops const> pops)
    : m_alert(a), m_pops(std::move(pops)), m_pop(m_pops->count)
{}

alert* alert_ref::get() const
{
    if (!m_pops->session_alive || m_pops->count != m_pop) raise_error(PyExc_RuntimeError, "alert is no longer valid");
    return m_alert;
}

bp::object alert_object(alert_ref const& ref) { return bp::object(bp::handle<>(make_alert_instance::execute(ref))); }

void set_alert_class(int alert_type, bp::object const& cls)
{
    auto& entry = alert_classes.at(std::size_t(alert_type));
    Py_XDECREF(entry);
    entry = reinterpret_cast<PyTypeObject*>(bp::incref(cls.ptr()));
}

void register_alert_class()
{
    bp::object const cls = bp::class_<alert, alert_ref, boost::noncopyable>("alert", bp::no_init)
                               .def("what", &alert::what)
                               .def("message", &alert::message)
                               .def("category", &alert::category)
                               .def("timestamp", &alert::timestamp)
                               .def("__str__", &alert::message)
                               .def("__setattr__", &refuse_setattr)
                               .def("__delattr__", &refuse_delattr);
    Py_XDECREF(base_alert_class);
    base_alert_class = reinterpret_cast<PyTypeObject*>(bp::incref(cls.ptr()));
}

} // namespace quillon::python
