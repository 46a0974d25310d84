// The extension module's entry point: runs every registration step once, in a fixed order.
#include <boost/python/module.hpp>

#include "registration.hpp"

BOOST_PYTHON_MODULE(quillon)
{
    // A no-op during an import; kept so the module also initialises an embedding host.
    Py_Initialize();
    quillon::python::register_module();
}
