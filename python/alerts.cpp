// Python alert classes.
#include "alert_object.hpp"
#include "registration.hpp"

#include "quillon/peer_request.hpp"

#include <boost/python.hpp>

namespace quillon::python {

namespace {

namespace bp = boost::python;

void register_peer_request()
{
    using bp::self;
    auto const by_value = bp::return_value_policy<bp::return_by_value>();

    // piece is returned by value so that its registered to-Python converter runs. For a class type
    // def_readonly would hand out an internal reference instead, which needs a Python class for
    // that type.
    bp::class_<peer_request>("peer_request")
        .add_property("piece", bp::make_getter(&peer_request::piece, by_value))
        .def_readonly("start", &peer_request::start)
        .def_readonly("length", &peer_request::length)
        .def(self == self);
}

} // namespace

void register_alerts()
{
    register_alert_class();
    register_peer_request();
}

} // namespace quillon::python
