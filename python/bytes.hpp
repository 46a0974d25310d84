// The byte-string marker: a binding value that crosses to and from Python as bytes, never as str.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace quillon::python {

struct bytes
{
    std::string arr;
};

// What the conversion to bytes accepts: bytes, bytearray and their subclasses.
inline bool is_bytes_like(PyObject* obj) { return PyBytes_Check(obj) || PyByteArray_Check(obj); }

// The content of a bytes-like object, owned by it.
inline std::string_view bytes_like_view(PyObject* obj)
{
    if (PyByteArray_Check(obj))
        return {PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj))};
    return {PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
}

// bytes to and from Python bytes (bytearray accepted too), and the fixed 32- and 64-byte arrays
// of the DHT item alerts to bytes.
void register_bytes_converters();

} // namespace quillon::python
