// Conversions between Python settings dictionaries and settings packs.
#include "settings_dict.hpp"

#include "converters.hpp"
#include "python_error.hpp"

#include <boost/python/list.hpp>

#include <cstdint>
#include <string>

namespace quillon::python {

namespace {

// Stores value under id when it converts to the setting's type; anything else is skipped.
template <typename T, typename Store>
void store_if_convertible(PyObject* value, Store store)
{
    // check() only asks whether a converter accepts the value; the conversion itself runs in
    // converted() and can still fail. For an integer setting, 2**70 passes the check as a Python
    // int, then raises because it does not fit 64 bits.
    bp::extract<T> const converted(value);
    if (!converted.check()) return;
    try
    {
        store(converted());
    }
    catch (bp::error_already_set const&)
    {
        // The Python error must be cleared along with the C++ exception, or later Python calls
        // would run with it still pending.
        PyErr_Clear();
    }
}

void store_setting(settings_pack& pack, int id, PyObject* value)
{
    // The id itself carries the setting's type, so masking it is enough to choose the conversion
    // and the setter.
    switch (id & settings_pack::type_mask)
    {
    case settings_pack::string_type_base:
        store_if_convertible<std::string>(value, [&](std::string v) { pack.set_str(id, std::move(v)); });
        break;
    case settings_pack::int_type_base:
        // Read as 64 bits so that values above the int range still convert, then narrowed:
        // 4294967295 is stored as -1 and 4294967296 as 0.
        store_if_convertible<std::int64_t>(
            value, [&](std::int64_t v) { pack.set_int(id, static_cast<int>(static_cast<std::uint32_t>(v))); });
        break;
    // Boost.Python converts ints and None to bool as well, so 2 stores true and None stores false.
    case settings_pack::bool_type_base: store_if_convertible<bool>(value, [&](bool v) { pack.set_bool(id, v); }); break;
    }
}

bp::list keys_of(bp::object const& settings)
{
    // PyDict_Keys returns a new reference, which the handle takes over. Any other object needs a
    // keys method and item lookup, nothing more.
    if (PyDict_CheckExact(settings.ptr())) return bp::list(bp::handle<>(PyDict_Keys(settings.ptr())));
    return bp::list(settings.attr("keys")());
}

struct dict_to_pack
{
    static bool accepts(PyObject* obj) { return PyDict_Check(obj); }
    static settings_pack make(PyObject* obj)
    {
        // A subclass reaches the walk as a plain dict copy of itself.
        bp::dict const plain{bp::object(bp::handle<>(bp::borrowed(obj)))};
        return dict_to_settings_pack(plain);
    }
};

struct pack_to_dict
{
    // The dict is a temporary, so it needs the extra reference to outlive this statement.
    static PyObject* convert(settings_pack const& pack) { return bp::incref(settings_pack_to_dict(pack).ptr()); }
};

} // namespace

settings_pack dict_to_settings_pack(bp::object const& settings)
{
    settings_pack pack;
    bp::list const keys = keys_of(settings);
    auto const size = bp::len(keys);
    for (long i = 0; i < size; ++i)
    {
        auto const name = from_python<std::string>(bp::object(keys[i]).ptr());
        int const id = setting_by_name(name);
        // Settings stored by earlier keys are dropped with the local pack, so the caller gets the
        // whole dictionary or an exception.
        if (id < 0) raise_error(PyExc_KeyError, ("unknown name in settings_pack: " + name).c_str());

        // Looked up by its str form, so a bytes key whose str is not in the dict is skipped.
        bp::object const key{
            bp::handle<>(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())))};
        // Returns a new reference, or null with a Python error set.
        PyObject* value = PyObject_GetItem(settings.ptr(), key.ptr());
        if (value == nullptr)
        {
            PyErr_Clear();
            continue;
        }
        // Takes over the reference, so it is released at the end of each pass even if storing
        // throws.
        bp::object const owned{bp::handle<>(value)};
        store_setting(pack, id, value);
    }
    return pack;
}

bp::dict settings_pack_to_dict(settings_pack const& pack)
{
    struct id_range
    {
        int first;
        int count;
    };
    static constexpr id_range ranges[] = {
        {settings_pack::string_type_base, settings_pack::num_string_settings},
        {settings_pack::int_type_base, settings_pack::num_int_settings},
        {settings_pack::bool_type_base, settings_pack::num_bool_settings},
    };

    bp::dict result;
    for (auto const& range : ranges)
    {
        for (int id = range.first; id < range.first + range.count; ++id)
        {
            char const* name = name_for_setting(id);
            // An id without a name would put an empty key into the dict.
            if (*name == '\0' || !pack.has_val(id)) continue;
            // Ids in one range share a type, so the range's first id selects the getter; the
            // default case is the bool range.
            switch (range.first)
            {
            case settings_pack::string_type_base: {
                auto const& text = pack.get_str(id);
                // Decoding by length keeps embedded null characters. Bytes that are not valid
                // UTF-8 give a null pointer, which bp::handle turns into the pending Python
                // exception.
                result[name] = bp::object(
                    bp::handle<>(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr)));
                break;
            }
            case settings_pack::int_type_base: result[name] = pack.get_int(id); break;
            default: result[name] = pack.get_bool(id); break;
            }
        }
    }
    return result;
}

void register_settings_pack_converters()
{
    register_from_python<settings_pack, dict_to_pack>();
    register_to_python<settings_pack, pack_to_dict>();
}

} // namespace quillon::python
