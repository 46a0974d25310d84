// The UTF-8 form of Python text, checked.
#pragma once

#include <Python.h>

#include <string_view>

namespace quillon::python {

// The UTF-8 bytes of a str, owned by the str object. A str with no UTF-8 form (a lone surrogate)
// raises its UnicodeEncodeError as a C++ error_already_set.
std::string_view utf8_view(PyObject* str);

} // namespace quillon::python
