// Bencode entries to and from plain Python values.
#pragma once

#include "quillon/entry.hpp"

#include <Python.h>

namespace quillon::python {

// The entry a Python value stands for: dict, list, bytes-like, int and tuple (preformatted
// bytes) as such; str, None and anything else with a deprecation warning. Nesting deeper than
// 1000 levels, a container that holds itself included, raises RecursionError.
entry entry_from_python(PyObject* obj);

// A new reference: integers as int, strings as bytes, dictionaries with bytes keys, preformatted
// entries as a tuple of signed bytes, undefined entries as empty bytes.
PyObject* entry_to_python(entry const& e);

} // namespace quillon::python
