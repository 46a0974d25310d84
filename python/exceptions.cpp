// How engine exceptions that Boost.Python's own table does not word right reach Python.
#include <boost/python/exception_translator.hpp>

#include "python_error.hpp"
#include "quillon/error_code.hpp"

namespace quillon::python {

namespace {

void translate_system_error(boost::system::system_error const& e)
{
    PyErr_SetString(PyExc_RuntimeError, exception_message(e).c_str());
}

void translate_python_exception(python_exception const& e) { PyErr_SetString(e.type(), e.what()); }

} // namespace

void register_exception_translation()
{
    boost::python::register_exception_translator<boost::system::system_error>(&translate_system_error);
    boost::python::register_exception_translator<python_exception>(&translate_python_exception);
}

} // namespace quillon::python
