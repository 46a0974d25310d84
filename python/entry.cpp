// Conversions between bencode entries and plain Python values.
#include "entry.hpp"
#include "bytes.hpp"
#include "python_error.hpp"
#include "registration.hpp"
#include "string.hpp"

#include "quillon/aux/entry_walk.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/python/converter/registry.hpp>
#include <boost/python/list.hpp>
#include <boost/python/tuple.hpp>
#include <boost/python/converter/rvalue_from_python_data.hpp>
#include <boost/python/extract.hpp>
#include <boost/python/to_python_converter.hpp>
#include <boost/python/type_id.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillon::python {

namespace bp = boost::python;

namespace {

// Deep enough for any real bencoded value (decoding stops at 100); a container that holds itself
// stops here. Both conversions keep their place on the heap, so any thread's stack serves.
constexpr std::size_t max_entry_depth = 1000;

struct release_reference
{
    void operator()(PyObject* obj) const noexcept { Py_DECREF(obj); }
};
using owned_ref = std::unique_ptr<PyObject, release_reference>;

// A new reference from the Python C API, or the pending Python error thrown.
owned_ref checked(PyObject* obj)
{
    if (obj == nullptr) bp::throw_error_already_set();
    return owned_ref(obj);
}

owned_ref borrowed(PyObject* obj)
{
    Py_INCREF(obj);
    return owned_ref(obj);
}

void warn_not_bencode_type()
{
    warn_deprecated(
        "constructing a bencode entry from anything but int, dict, list, bytes and int-tuple is deprecated");
}

std::size_t python_length(PyObject* obj)
{
    Py_ssize_t const size = PyObject_Size(obj);
    if (size < 0) bp::throw_error_already_set();
    return static_cast<std::size_t>(size);
}

// obj[i] as Python indexing gives it; exact lists and tuples without making an index object.
owned_ref indexed(PyObject* obj, std::size_t i)
{
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj))
        return checked(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i)));
    owned_ref const index = checked(PyLong_FromSize_t(i));
    return checked(PyObject_GetItem(obj, index.get()));
}

// Each element's low 8 bits: (300, -1) gives the bytes 2C FF.
entry preformatted_from_python(PyObject* obj)
{
    std::size_t const count = python_length(obj);
    entry::preformatted_type bytes;
    bytes.reserve(std::min(count, static_cast<std::size_t>(PyTuple_GET_SIZE(obj))));
    for (std::size_t i = 0; i < count; ++i)
    {
        owned_ref const element = checked(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i)));
        bytes.push_back(static_cast<char>(bp::extract<int>(element.get())() & 0xff));
    }
    return entry(std::move(bytes));
}

// A value that holds no other value.
entry scalar_from_python(PyObject* obj)
{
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

// A dict or list being converted: its members are read one at a time by index, and each one's
// entry, once whole, is moved into the result.
class python_container
{
public:
    explicit python_container(PyObject* obj)
    {
        if (PyDict_Check(obj))
        {
            // An exact dict gives a fresh list of pairs; a subclass whatever its items() returns.
            m_items = checked(PyDict_CheckExact(obj) ? PyDict_Items(obj) : PyObject_CallMethod(obj, "items", nullptr));
            m_count = python_length(m_items.get());
            m_result = entry(entry::dictionary_t);
        }
        else
        {
            m_items = borrowed(obj);
            m_count = python_length(obj);
            m_result = entry(entry::list_t);
            // Room for what the list holds: a subclass's __len__ can say anything.
            m_result.list().reserve(std::min(m_count, static_cast<std::size_t>(PyList_GET_SIZE(obj))));
        }
    }

    bool complete() const noexcept { return m_next == m_count; }

    // The next member's value, alive as long as this container or until the next call.
    PyObject* next_value()
    {
        if (m_result.type() == entry::dictionary_t)
        {
            m_pair = indexed(m_items.get(), m_next);
            m_value = indexed(m_pair.get(), 1);
        }
        else
        {
            m_value = checked(PySequence_GetItem(m_items.get(), static_cast<Py_ssize_t>(m_next)));
        }
        ++m_next;
        return m_value.get();
    }

    // Takes the entry of the member next_value() gave. A pair's key is read only now, after its
    // value, so that the value's errors and warnings come first.
    void add(entry&& value)
    {
        if (m_result.type() == entry::list_t)
        {
            m_result.list().push_back(std::move(value));
            return;
        }
        owned_ref const key = indexed(m_pair.get(), 0);
        std::string key_bytes =
            is_bytes_like(key.get()) ? std::string(bytes_like_view(key.get())) : bp::extract<std::string>(key.get())();
        // A bytes key and an equal str key: the first in iteration order stays.
        m_result.dict().emplace(std::move(key_bytes), std::move(value));
    }

    entry take_result() noexcept { return std::move(m_result); }

private:
    owned_ref m_items;
    owned_ref m_pair;
    owned_ref m_value;
    std::size_t m_count = 0;
    std::size_t m_next = 0;
    entry m_result;
};

owned_ref new_bytes(std::string_view s)
{
    return checked(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// An entry that holds no other entry.
owned_ref scalar_to_python(entry const& e)
{
    switch (e.type())
    {
    case entry::int_t: return checked(PyLong_FromLongLong(e.integer()));
    case entry::string_t: return new_bytes(e.string());
    case entry::preformatted_t: {
        bp::list bytes;
        for (char const c : e.preformatted()) bytes.append(static_cast<int>(static_cast<signed char>(c)));
        return borrowed(bp::tuple(bytes).ptr());
    }
    case entry::list_t:
    case entry::dictionary_t:
    case entry::undefined_t: break;
    }
    return new_bytes({});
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

entry entry_from_python(PyObject* obj)
{
    boost::container::small_vector<python_container, aux::inline_walk_depth> open;
    PyObject* value = obj;
    for (;;)
    {
        if (open.size() >= max_entry_depth)
            raise_error(PyExc_RecursionError, "bencode entry nested deeper than 1000 levels");
        if (PyDict_Check(value) || PyList_Check(value))
            open.emplace_back(value);
        else if (open.empty())
            return scalar_from_python(value);
        else
            open.back().add(scalar_from_python(value));
        // Every container now whole goes into the one that holds it.
        while (open.back().complete())
        {
            entry whole = open.back().take_result();
            open.pop_back();
            if (open.empty()) return whole;
            open.back().add(std::move(whole));
        }
        value = open.back().next_value();
    }
}

PyObject* entry_to_python(entry const& root)
{
    // The lists and dicts the walk is in, each with the key it goes under in the dict that holds it.
    struct open_container
    {
        owned_ref value;
        std::string const* key;
    };
    boost::container::small_vector<open_container, aux::inline_walk_depth> open;
    owned_ref result;
    auto const place = [&](owned_ref value, std::string const* key) {
        if (open.empty())
        {
            result = std::move(value);
            return;
        }
        PyObject* const container = open.back().value.get();
        int const failed = key == nullptr ? PyList_Append(container, value.get())
                                          : PyDict_SetItem(container, new_bytes(*key).get(), value.get());
        if (failed != 0) bp::throw_error_already_set();
    };
    aux::walk_entry(
        root,
        [&](entry const& e, std::string const* key) {
            if (e.type() == entry::list_t)
                open.push_back({checked(PyList_New(0)), key});
            else if (e.type() == entry::dictionary_t)
                open.push_back({checked(PyDict_New()), key});
            else
                place(scalar_to_python(e), key);
        },
        [&](entry const&) {
            open_container whole = std::move(open.back());
            open.pop_back();
            place(std::move(whole.value), whole.key);
        });
    return result.release();
}

void register_entry_converters()
{
    bp::to_python_converter<std::shared_ptr<entry>, entry_ptr_to_python>();
    bp::to_python_converter<entry, entry_to_python_converter>();
    bp::converter::registry::push_back(&accept_anything, &construct_entry, bp::type_id<entry>());
}

} // namespace quillon::python
