// The Python fingerprint class and fingerprint generation.
#include "bytes.hpp"
#include "python_error.hpp"
#include "registration.hpp"

#include "quillon/fingerprint.hpp"

#include <boost/python/args.hpp>
#include <boost/python/class.hpp>
#include <boost/python/def.hpp>
#include <boost/python/make_constructor.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace quillon::python {

namespace bp = boost::python;

namespace {

// Takes the name's length instead of the name, so the string, bytes and C string callers share one
// check. Zero is accepted for each number, and the defaults of 0 rely on that.
void check_fingerprint_arguments(std::size_t name_size, int major, int minor, int revision, int tag)
{
    if (name_size != 2) raise_error(PyExc_ValueError, "fingerprint name must be 2 bytes");
    if (major < 0 || minor < 0 || revision < 0 || tag < 0)
        raise_error(PyExc_ValueError, "fingerprint version must be a positive integer");
}

std::string generate_fingerprint_binding(std::string const& name, int major, int minor, int revision, int tag)
{
    check_fingerprint_arguments(name.size(), major, minor, revision, tag);
    return generate_fingerprint(name, major, minor, revision, tag);
}

// Same checks and same generator as the string form; only the argument and the result are bytes.
bytes generate_fingerprint_bytes(bytes const& name, int major, int minor, int revision, int tag)
{
    check_fingerprint_arguments(name.arr.size(), major, minor, revision, tag);
    return bytes{generate_fingerprint(name.arr, major, minor, revision, tag)};
}

// None arrives as a null name, which is refused like a name of the wrong length.
std::shared_ptr<fingerprint> make_fingerprint(char const* name, int major, int minor, int revision, int tag)
{
    // Comes before the argument check, so a bad call still warns first.
    warn_deprecated("the fingerprint class is deprecated");
    // strlen must not see a null pointer, so None counts as length 0. That differs from 2, so the
    // check throws and the constructor below never receives the null.
    check_fingerprint_arguments(name == nullptr ? 0 : std::strlen(name), major, minor, revision, tag);
    return std::make_shared<fingerprint>(name, major, minor, revision, tag);
}

} // namespace

void register_fingerprint()
{
    // Registered without keyword names or defaults, so all five arguments must be given by
    // position. The bytes form needs only name and major.
    bp::def("generate_fingerprint", &generate_fingerprint_binding);
    bp::def("generate_fingerprint_bytes", &generate_fingerprint_bytes,
            (bp::arg("name"), bp::arg("major"), bp::arg("minor") = 0, bp::arg("revision") = 0, bp::arg("tag") = 0));

    // no_init removes the default constructor, which leaves make_fingerprint, with its warning and
    // checks, as the way to build one from Python. The version fields can be read but not
    // assigned.
    bp::class_<fingerprint>("fingerprint", bp::no_init)
        .def("__init__", bp::make_constructor(&make_fingerprint))
        .def("__str__", &fingerprint::to_string)
        .def_readonly("major_version", &fingerprint::major_version)
        .def_readonly("minor_version", &fingerprint::minor_version)
        .def_readonly("revision_version", &fingerprint::revision_version)
        .def_readonly("tag_version", &fingerprint::tag_version);
}

} // namespace quillon::python
