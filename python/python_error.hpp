// Raising Python exceptions and deprecation warnings from bindings.
#pragma once

#include <boost/python/errors.hpp>

#include <stdexcept>
#include <string>

namespace quillon::python {

// A Python exception of a given type and text, set when it leaves the binding: code running without
// the interpreter lock can raise it too.
class python_exception : public std::runtime_error
{
public:
    python_exception(PyObject* type, std::string const& message) : std::runtime_error(message), m_type(type) {}
    PyObject* type() const noexcept { return m_type; }

private:
    PyObject* m_type;
};

// Raises a Python exception of the given type with a fixed text and leaves the binding.
[[noreturn]] inline void raise_error(PyObject* type, std::string const& message)
{
    throw python_exception(type, message);
}

// Issues a DeprecationWarning attributed to the Python caller's line; when the host turns
// warnings into errors, the pending exception is thrown and the caller does no further work.
inline void warn_deprecated(char const* message)
{
    if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) == -1) boost::python::throw_error_already_set();
}

// Runs once at import, before the registration steps: an engine system error reaches Python as
// RuntimeError with its bare message, without Boost's " [category:value]" suffix, and a
// python_exception as its own type.
void register_exception_translation();

} // namespace quillon::python
