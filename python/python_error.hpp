// Raising Python exceptions and deprecation warnings from bindings.
#pragma once

#include <boost/python/errors.hpp>

namespace quillon::python {

// Sets a Python exception of the given type with a fixed text and leaves the binding.
[[noreturn]] inline void raise_error(PyObject* type, char const* message)
{
    PyErr_SetString(type, message);
    throw boost::python::error_already_set();
}

// Issues a DeprecationWarning attributed to the Python caller's line; when the host turns
// warnings into errors, the pending exception is thrown and the caller does no further work.
inline void warn_deprecated(char const* message)
{
    if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) == -1) boost::python::throw_error_already_set();
}

// Runs once at import, before the registration steps: an engine system error reaches Python as
// RuntimeError with its bare message, without Boost's " [category:value]" suffix.
void register_exception_translation();

} // namespace quillon::python
