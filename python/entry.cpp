// Conversions between bencode entries and plain Python values.
#include "entry.hpp"
#include "bytes.hpp"
#include "python_error.hpp"
#include "registration.hpp"
#include "string.hpp"

#include <boost/python/converter/registry.hpp>
#include <boost/python/dict.hpp>
#include <boost/python/list.hpp>
#include <boost/python/tuple.hpp>
#include <boost/python/converter/rvalue_from_python_data.hpp>
#include <boost/python/extract.hpp>
#include <boost/python/handle.hpp>
#include <boost/python/object.hpp>
#include <boost/python/to_python_converter.hpp>
#include <boost/python/type_id.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

namespace quillon::python {

namespace bp = boost::python;

namespace {

// Deep enough for any real bencoded value (decoding stops at 100), shallow enough for the stack.
constexpr int max_entry_depth = 1000;

void warn_not_bencode_type()
{
    warn_deprecated(
        "constructing a bencode entry from anything but int, dict, list, bytes and int-tuple is deprecated");
}

bp::object owned(PyObject* obj) { return bp::object(bp::handle<>(obj)); }

std::size_t python_length(PyObject* obj)
{
    Py_ssize_t const size = PyObject_Size(obj);
    if (size < 0) bp::throw_error_already_set();
    return static_cast<std::size_t>(size);
}

entry entry_of_object(PyObject* obj, int depth);

entry dict_from_python(PyObject* obj, int depth)
{
    // An exact dict gives a fresh list of pairs; a subclass whatever its items() returns.
    bp::object const items =
        PyDict_CheckExact(obj) ? owned(PyDict_Items(obj)) : owned(PyObject_CallMethod(obj, "items", nullptr));
    entry result(entry::dictionary_t);
    auto& dict = result.dict();
    std::size_t const count = python_length(items.ptr());
    for (std::size_t i = 0; i < count; ++i)
    {
        bp::object const pair = items[i];
        entry value = entry_of_object(bp::object(pair[1]).ptr(), depth + 1);
        bp::object const key = pair[0];
        std::string key_bytes =
            is_bytes_like(key.ptr()) ? std::string(bytes_like_view(key.ptr())) : bp::extract<std::string>(key)();
        // A bytes key and an equal str key: the first in iteration order stays.
        dict.emplace(std::move(key_bytes), std::move(value));
    }
    return result;
}

entry list_from_python(PyObject* obj, int depth)
{
    entry result(entry::list_t);
    auto& list = result.list();
    std::size_t const count = python_length(obj);
    // Room for what the list holds: a subclass's __len__ can say anything.
    list.reserve(std::min(count, static_cast<std::size_t>(PyList_GET_SIZE(obj))));
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(entry_of_object(owned(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i))).ptr(), depth + 1));
    return result;
}

// Each element's low 8 bits: (300, -1) gives the bytes 2C FF.
entry preformatted_from_python(PyObject* obj)
{
    std::size_t const count = python_length(obj);
    entry::preformatted_type bytes;
    bytes.reserve(std::min(count, static_cast<std::size_t>(PyTuple_GET_SIZE(obj))));
    for (std::size_t i = 0; i < count; ++i)
        bytes.push_back(
            static_cast<char>(bp::extract<int>(owned(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i))))() & 0xff));
    return entry(std::move(bytes));
}

entry entry_of_object(PyObject* obj, int depth)
{
    if (depth >= max_entry_depth) raise_error(PyExc_RecursionError, "bencode entry nested deeper than 1000 levels");
    if (PyDict_Check(obj)) return dict_from_python(obj, depth);
    if (PyList_Check(obj)) return list_from_python(obj, depth);
    if (is_bytes_like(obj)) return entry(bytes_like_view(obj));
    if (PyUnicode_Check(obj))
    {
        warn_not_bencode_type();
        return entry(utf8_view(obj));
    }
    if (bp::extract<std::int64_t> integer(obj); integer.check()) return entry(integer());
    if (PyTuple_Check(obj)) return preformatted_from_python(obj);
    warn_not_bencode_type();
    return entry();
}

PyObject* new_bytes(std::string const& s)
{
    return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

struct entry_to_python_converter
{
    static PyObject* convert(entry const& e) { return entry_to_python(e); }
};

struct entry_ptr_to_python
{
    static PyObject* convert(std::shared_ptr<entry> const& e)
    {
        if (!e) Py_RETURN_NONE;
        return entry_to_python(*e);
    }
};

void* accept_anything(PyObject* obj) { return obj; }

void construct_entry(PyObject* obj, bp::converter::rvalue_from_python_stage1_data* data)
{
    void* storage = reinterpret_cast<bp::converter::rvalue_from_python_storage<entry>*>(data)->storage.bytes;
    new (storage) entry(entry_from_python(obj));
    data->convertible = storage;
}

} // namespace

entry entry_from_python(PyObject* obj) { return entry_of_object(obj, 0); }

PyObject* entry_to_python(entry const& e)
{
    switch (e.type())
    {
    case entry::int_t: return PyLong_FromLongLong(e.integer());
    case entry::string_t: return new_bytes(e.string());
    case entry::list_t: {
        bp::list result;
        for (auto const& item : e.list()) result.append(owned(entry_to_python(item)));
        return bp::incref(result.ptr());
    }
    case entry::dictionary_t: {
        bp::dict result;
        for (auto const& [key, value] : e.dict()) result[owned(new_bytes(key))] = owned(entry_to_python(value));
        return bp::incref(result.ptr());
    }
    case entry::preformatted_t: {
        bp::list bytes;
        for (char const c : e.preformatted()) bytes.append(static_cast<int>(static_cast<signed char>(c)));
        return bp::incref(bp::tuple(bytes).ptr());
    }
    case entry::undefined_t: break;
    }
    return PyBytes_FromStringAndSize(nullptr, 0);
}

void register_entry_converters()
{
    bp::to_python_converter<std::shared_ptr<entry>, entry_ptr_to_python>();
    bp::to_python_converter<entry, entry_to_python_converter>();
    bp::converter::registry::push_back(&accept_anything, &construct_entry, bp::type_id<entry>());
}

} // namespace quillon::python
