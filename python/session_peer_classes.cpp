// The session's peer-class methods and the peer-class dictionary.
#include "session_object.hpp"

#include "converters.hpp"
#include "gil.hpp"
#include "python_error.hpp"

#include <boost/python/dict.hpp>
#include <boost/python/list.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// Presents peer classes to Python as dictionaries, driven by one table that pairs each key with
// functions to read, write and copy one member of peer_class_info. Reading walks the table and
// builds a dict. Writing has two stages: dict_to_given_fields converts the Python values into a
// given_fields, then set_peer_class lays just those fields over the class's current values. The
// second stage runs under allow_threads, so it works on C++ values alone and must not touch Python
// objects.
struct class_field
{
    std::string_view name;
    bp::object (*get)(peer_class_info const&);
    void (*set)(peer_class_info&, PyObject*);
    void (*copy)(peer_class_info& to, peer_class_info const& from);
};

// The member pointer is a template argument, so each instance is a plain function whose address
// fits the table's function pointers.
template <auto Field>
bp::object get_field(peer_class_info const& info)
{
    return bp::object(info.*Field);
}

template <auto Field>
void set_field(peer_class_info& info, PyObject* value)
{
    using type = std::remove_cvref_t<decltype(info.*Field)>;
    // The target type is taken from the member itself, stripped of const and reference, so the
    // conversion follows when a member's type changes.
    info.*Field = from_python<type>(value);
}

template <auto Field>
void copy_field(peer_class_info& to, peer_class_info const& from)
{
    to.*Field = from.*Field;
}

template <auto Field>
constexpr class_field field(std::string_view name)
{
    return {name, &get_field<Field>, &set_field<Field>, &copy_field<Field>};
}

// The dictionary's seven keys, in its order.
constexpr std::array<class_field, 7> class_fields{{
    field<&peer_class_info::ignore_unchoke_slots>("ignore_unchoke_slots"),
    field<&peer_class_info::connection_limit_factor>("connection_limit_factor"),
    field<&peer_class_info::label>("label"),
    field<&peer_class_info::upload_limit>("upload_limit"),
    field<&peer_class_info::download_limit>("download_limit"),
    field<&peer_class_info::upload_priority>("upload_priority"),
    field<&peer_class_info::download_priority>("download_priority"),
}};

peer_class_t create_peer_class(python_session& ses, std::string const& name)
{
    return ses.create_peer_class(name.c_str());
}

struct class_info_to_dict
{
    static PyObject* convert(peer_class_info const& info)
    {
        bp::dict result;
        for (auto const& field : class_fields) result[std::string(field.name)] = field.get(info);
        // The extra reference goes to the caller; without it the dict would be freed when result
        // is destroyed.
        return bp::incref(result.ptr());
    }
};

// The fields a dictionary gives, every value converted before anything reaches the session.
struct given_fields
{
    peer_class_info values;
    // Points into class_fields, which has static storage, so the pointers stay valid after the
    // conversion ends.
    std::vector<class_field const*> present;
};

struct dict_to_given_fields
{
    static bool accepts(PyObject* obj) { return PyDict_Check(obj); }
    static given_fields make(PyObject* obj)
    {
        given_fields given;
        bp::dict const dict{bp::object(bp::handle<>(bp::borrowed(obj)))};
        // A subclass is asked through its own keys method. In both cases the loop walks a separate
        // list, so its indexes hold even if the dict changes meanwhile.
        bp::list const keys = PyDict_CheckExact(obj) ? dict.keys() : bp::list(dict.attr("keys")());
        auto const size = bp::len(keys);
        for (long i = 0; i < size; ++i)
        {
            std::string const key = from_python<std::string>(bp::object(keys[i]).ptr());
            auto const field = std::find_if(class_fields.begin(), class_fields.end(),
                                            [&](class_field const& f) { return f.name == key; });
            // This must not return: field is the end iterator here and is dereferenced below.
            if (field == class_fields.end()) raise_error(PyExc_KeyError, "unknown name in peer_class_info: " + key);
            field->set(given.values, bp::object(dict[key]).ptr());
            given.present.push_back(&*field);
        }
        return given;
    }
};

// Fields the dictionary leaves out keep the class's current values; the label alone starts empty.
void set_peer_class(python_session& ses, peer_class_t id, given_fields const& given)
{
    peer_class_info info = ses.get_peer_class(id);
    // Has to come before the loop, or it would wipe a label the dictionary did give. With
    // {"upload_limit": 5000} the class gets that limit and an empty label, and its other five
    // fields stay as they were.
    info.label.clear();
    for (class_field const* field : given.present) field->copy(info, given.values);
    ses.set_peer_class(id, info);
}

} // namespace

void def_peer_classes(session_class& cls)
{
    // get_peer_class relies on the first conversion for its result, set_peer_class on the second
    // for its argument.
    register_to_python<peer_class_info, class_info_to_dict>();
    register_from_python<given_fields, dict_to_given_fields>();
    cls.def("set_peer_class_filter", &session_handle::set_peer_class_filter)
        .def("set_peer_class_type_filter", &session_handle::set_peer_class_type_filter)
        .def("create_peer_class", allow_threads(&create_peer_class))
        .def("delete_peer_class", &session_handle::delete_peer_class)
        .def("get_peer_class", allow_threads(&session_handle::get_peer_class))
        .def("set_peer_class", allow_threads(&set_peer_class));
}

} // namespace quillon::python
