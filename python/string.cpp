// The conversion of Python text to std::string, and the checked UTF-8 view of a str.
#include "string.hpp"
#include "registration.hpp"

#include <boost/python/converter/registry.hpp>
#include <boost/python/converter/rvalue_from_python_data.hpp>
#include <boost/python/errors.hpp>
#include <boost/python/type_id.hpp>

#include <string>

namespace quillon::python {

namespace bp = boost::python;

// Turns Python str objects into C++ text. The registered converter accepts a str in is_str, then
// construct_string copies the view that utf8_view returns. That view points at UTF-8 data cached
// inside the str, so it is valid only while the str lives. Text that cannot be encoded, such as a
// lone surrogate, raises.
std::string_view utf8_view(PyObject* str)
{
    Py_ssize_t size = 0;
    char const* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (data == nullptr) bp::throw_error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

namespace {

void* is_str(PyObject* obj) { return PyUnicode_Check(obj) ? obj : nullptr; }

void construct_string(PyObject* obj, bp::converter::rvalue_from_python_stage1_data* data)
{
    void* storage = reinterpret_cast<bp::converter::rvalue_from_python_storage<std::string>*>(data)->storage.bytes;
    // Boost.Python later destroys the string only if convertible points at this storage. It is
    // assigned after construction, so a failed encoding leaves nothing to destroy.
    data->convertible = new (storage) std::string(utf8_view(obj));
}

} // namespace

void register_string_converter()
{
    bp::converter::registry::push_back(&is_str, &construct_string, bp::type_id<std::string>());
}

} // namespace quillon::python
