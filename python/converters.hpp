// Conversion templates between Python values and the engine's small value types: index types,
// flag sets, pairs, endpoints, sequences, maps and bitfields.
#pragma once

#include <boost/python/converter/registry.hpp>
#include <boost/python/converter/rvalue_from_python_data.hpp>
#include <boost/python/dict.hpp>
#include <boost/python/extract.hpp>
#include <boost/python/list.hpp>
#include <boost/python/to_python_converter.hpp>
#include <boost/python/tuple.hpp>
#include <boost/python/type_id.hpp>

#include "quillon/address.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/error_code.hpp"
#include "quillon/torrent_info.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace quillon::python {

namespace bp = boost::python;

// A new reference to the Python form of value, through the registry.
template <typename T>
PyObject* to_python_object(T const& value)
{
    return bp::incref(bp::object(value).ptr());
}

// A T from obj through the registry's two-stage conversion; a refusal raises its TypeError.
template <typename T>
T from_python(PyObject* obj)
{
    return bp::extract<T>(obj)();
}

// Appends the conversion From::make to the end of T's chain; From::accepts is the check.
template <typename T, typename From>
void register_from_python()
{
    bp::converter::registry::push_back(
        [](PyObject* obj) -> void* { return From::accepts(obj) ? obj : nullptr; },
        [](PyObject* obj, bp::converter::rvalue_from_python_stage1_data* data) {
            void* storage = reinterpret_cast<bp::converter::rvalue_from_python_storage<T>*>(data)->storage.bytes;
            new (storage) T(From::make(obj));
            data->convertible = storage;
        },
        bp::type_id<T>());
}

template <typename T, typename To>
void register_to_python()
{
    bp::to_python_converter<T, To>();
}

// ---- to Python

template <typename Pair>
struct pair_to_tuple
{
    static PyObject* convert(Pair const& p) { return bp::incref(bp::make_tuple(p.first, p.second).ptr()); }
};

template <typename Endpoint>
struct endpoint_to_tuple
{
    static PyObject* convert(Endpoint const& ep)
    {
        return bp::incref(bp::make_tuple(ep.address().to_string(), static_cast<unsigned>(ep.port())).ptr());
    }
};

struct address_to_str
{
    static PyObject* convert(address const& addr) { return to_python_object(addr.to_string()); }
};

// A list of the range's items, each through the registry.
template <typename Range>
bp::list to_list(Range const& items)
{
    bp::list result;
    for (auto const& item : items) result.append(item);
    return result;
}

template <typename Vector>
struct vector_to_list
{
    static PyObject* convert(Vector const& v) { return bp::incref(to_list(v).ptr()); }
};

template <typename Bitfield>
struct bitfield_to_list
{
    static PyObject* convert(Bitfield const& bits)
    {
        bp::list result;
        for (int i = 0; i < bits.size(); ++i) result.append(bits.bitfield::get_bit(i));
        return bp::incref(result.ptr());
    }
};

template <typename Map>
struct map_to_dict
{
    static PyObject* convert(Map const& m)
    {
        bp::dict result;
        for (auto const& [key, value] : m) result[key] = value;
        return bp::incref(result.ptr());
    }
};

// Index types and 8-bit flag sets keep their whole value.
template <typename T>
struct integer_to_int
{
    static PyObject* convert(T const& v)
    {
        auto const value = static_cast<typename T::underlying_type>(v);
        if constexpr (std::is_signed_v<typename T::underlying_type>)
            return PyLong_FromLongLong(value);
        else
            return PyLong_FromUnsignedLongLong(value);
    }
};

// Flag sets of 32 or 64 bits reach Python as their low 31 bits.
template <typename Flags>
struct wide_flags_to_int
{
    static PyObject* convert(Flags const& f)
    {
        return PyLong_FromUnsignedLongLong(static_cast<typename Flags::underlying_type>(f) & 0x7fffffffu);
    }
};

template <typename Flags>
using flags_to_int = std::conditional_t<sizeof(Flags) == 1, integer_to_int<Flags>, wide_flags_to_int<Flags>>;

// ---- from Python

template <typename Pair>
struct tuple_to_pair
{
    static bool accepts(PyObject* obj) { return PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == 2; }
    static Pair make(PyObject* obj)
    {
        auto first = from_python<typename Pair::first_type>(PyTuple_GET_ITEM(obj, 0));
        auto second = from_python<typename Pair::second_type>(PyTuple_GET_ITEM(obj, 1));
        return Pair(std::move(first), std::move(second));
    }
};

// (host, port) where host is an IP address literal: no name is ever looked up.
template <typename Endpoint>
struct tuple_to_endpoint
{
    static bool accepts(PyObject* obj)
    {
        if (!PyTuple_Check(obj) || PyTuple_GET_SIZE(obj) != 2) return false;
        PyObject* host = PyTuple_GET_ITEM(obj, 0);
        PyObject* port = PyTuple_GET_ITEM(obj, 1);
        if (!bp::extract<std::string>(host).check() || !bp::extract<std::uint16_t>(port).check()) return false;
        try
        {
            error_code ec;
            boost::asio::ip::make_address(from_python<std::string>(host), ec);
            return !ec;
        }
        catch (bp::error_already_set const&)
        {
            // A check only answers; a host text with no UTF-8 form is simply not convertible.
            PyErr_Clear();
            return false;
        }
    }
    static Endpoint make(PyObject* obj)
    {
        auto const port = from_python<std::uint16_t>(PyTuple_GET_ITEM(obj, 1));
        error_code ec;
        auto const addr = boost::asio::ip::make_address(from_python<std::string>(PyTuple_GET_ITEM(obj, 0)), ec);
        if (ec) throw system_error(ec, "make_address");
        return Endpoint(addr, port);
    }
};

// Elements are fetched one by one with a new reference, so an element conversion that runs
// Python code cannot leave us holding a dropped item.
template <typename Vector, typename Element = typename Vector::value_type>
struct list_to_vector
{
    static bool accepts(PyObject* obj) { return PyList_Check(obj); }
    static Vector make(PyObject* obj)
    {
        Vector result;
        Py_ssize_t const size = PyList_Size(obj);
        result.reserve(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i)
        {
            bp::object const item{bp::handle<>(PySequence_GetItem(obj, i))};
            result.push_back(Element::make(item.ptr()));
        }
        return result;
    }
};

template <typename T>
struct registered_element
{
    static T make(PyObject* obj) { return from_python<T>(obj); }
};

template <typename Vector>
using list_to_registered_vector = list_to_vector<Vector, registered_element<typename Vector::value_type>>;

// None as no value; anything else as what it converts to through the registry.
template <typename T>
struct none_to_optional
{
    static bool accepts(PyObject* obj) { return obj == Py_None || bp::extract<T>(obj).check(); }
    static std::optional<T> make(PyObject* obj)
    {
        if (obj == Py_None) return std::nullopt;
        return from_python<T>(obj);
    }
};

// A char is the first byte of a str's UTF-8 form; the empty str gives a zero byte.
struct str_to_char
{
    static char make(PyObject* obj);
};

template <typename Bitfield>
struct list_to_bitfield
{
    static bool accepts(PyObject* obj) { return PyList_Check(obj); }
    static Bitfield make(PyObject* obj)
    {
        auto const size = static_cast<int>(PyList_Size(obj));
        Bitfield result(size);
        for (int i = 0; i < size; ++i)
        {
            bp::object const item{bp::handle<>(PySequence_GetItem(obj, i))};
            // The size is fixed: Python code run by a conversion must not make us write past it.
            if (from_python<bool>(item.ptr()) && i < result.size()) result.bitfield::set_bit(i);
        }
        return result;
    }
};

template <typename Map>
struct dict_to_map
{
    static bool accepts(PyObject* obj) { return PyDict_Check(obj); }
    static Map make(PyObject* obj)
    {
        Map result;
        bp::dict const d{bp::object(bp::handle<>(bp::borrowed(obj)))};
        bp::list const keys = d.keys();
        auto const size = bp::len(keys);
        for (long i = 0; i < size; ++i)
        {
            bp::object const key = keys[i];
            result[from_python<typename Map::key_type>(key.ptr())] =
                from_python<typename Map::mapped_type>(bp::object(d[key]).ptr());
        }
        return result;
    }
};

// Index types, flag sets and enums from any number; only an int of the right range converts.
template <typename T>
struct number_to_integer
{
    template <typename U>
    static auto underlying(U*) -> typename U::underlying_type;
    template <typename U>
    requires std::is_enum_v<U>
    static auto underlying(U*) -> std::underlying_type_t<U>;
    using underlying_type = decltype(underlying(static_cast<T*>(nullptr)));

    static bool accepts(PyObject* obj) { return PyNumber_Check(obj) != 0; }
    static T make(PyObject* obj) { return T(from_python<underlying_type>(obj)); }
};

// The load limits of .torrent and resume data from a dict by key name: "max_buffer_size",
// "max_pieces", "max_decode_depth" and "max_decode_tokens". Other keys are ignored; an absent one
// keeps its default.
struct dict_to_decode_limits
{
    static bool accepts(PyObject* obj) { return PyDict_Check(obj); }
    static decode_limits make(PyObject* obj);
};

} // namespace quillon::python
