// Conversions of the byte-string marker and of fixed byte arrays to and from Python bytes.
#include "bytes.hpp"

#include <boost/python/converter/registry.hpp>
#include <boost/python/converter/rvalue_from_python_data.hpp>
#include <boost/python/to_python_converter.hpp>
#include <boost/python/type_id.hpp>

#include <array>
#include <cstddef>

namespace quillon::python {

namespace bp = boost::python;

namespace {

struct bytes_to_python
{
    // The length is passed along, so zero bytes inside the string survive.
    static PyObject* convert(bytes const& b) { return PyBytes_FromStringAndSize(b.arr.data(), std::ssize(b.arr)); }
};

template <std::size_t N>
struct array_to_bytes
{
    static PyObject* convert(std::array<char, N> const& a) { return PyBytes_FromStringAndSize(a.data(), N); }
};

// First step of the conversion: a non-null result tells Boost.Python that the object fits, and
// only then does it call construct_bytes. A str gives null, so text is not encoded silently.
void* bytes_convertible(PyObject* obj) { return is_bytes_like(obj) ? obj : nullptr; }

void construct_bytes(PyObject* obj, bp::converter::rvalue_from_python_stage1_data* data)
{
    void* storage = reinterpret_cast<bp::converter::rvalue_from_python_storage<bytes>*>(data)->storage.bytes;
    // The value is built in storage that Boost.Python provides and later destroys; pointing
    // convertible at it reports success. The content is copied, because the view belongs to the
    // Python object.
    data->convertible = new (storage) bytes{std::string(bytes_like_view(obj))};
}

} // namespace

void register_bytes_converters()
{
    bp::to_python_converter<bytes, bytes_to_python>();
    bp::converter::registry::push_back(&bytes_convertible, &construct_bytes, bp::type_id<bytes>());
    bp::to_python_converter<std::array<char, 32>, array_to_bytes<32>>();
    bp::to_python_converter<std::array<char, 64>, array_to_bytes<64>>();
}

} // namespace quillon::python
