// Python hash classes: sha1_hash, sha256_hash and info_hash_t.
#include "bytes.hpp"
#include "python_error.hpp"
#include "registration.hpp"

#include "quillon/hex.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/sha1_hash.hpp"

#include <boost/endian/conversion.hpp>
#include <boost/python.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// Registers the Python classes for the two hash types and for info_hash_t, which holds one of
// each. register_hash_class defines both hash classes from one template, and the hash_class
// specialisations supply the name and warning text that differ between them. Construction from
// bytes or text ends in hash_from_bytes, which checks the length. The primary template has no
// body, so registering a hash type without a specialisation does not compile.
template <typename Hash>
struct hash_class;

template <>
struct hash_class<sha1_hash>
{
    static constexpr char const* name = "sha1_hash";
    static constexpr char const* text_warning = "sha1_hash('str') is deprecated";
};

template <>
struct hash_class<sha256_hash>
{
    static constexpr char const* name = "sha256_hash";
    static constexpr char const* text_warning = "sha256_hash('str') is deprecated";
};

// Never fewer bytes than the hash holds; more still work, with a warning, and only the first
// ones count.
template <typename Hash>
std::shared_ptr<Hash> hash_from_bytes(std::string_view value)
{
    // Must come before the span below, which reads Hash::size() bytes whatever the input holds.
    // For the 20-byte sha1_hash, 19 bytes raise, 20 pass silently, and 21 warn and lose the last
    // one.
    if (value.size() < Hash::size()) raise_error(PyExc_ValueError, "short hash length");
    if (value.size() > Hash::size()) warn_deprecated("long hash length. this will work, but is deprecated");
    return std::make_shared<Hash>(std::span(value.data(), Hash::size()));
}

template <typename Hash>
std::shared_ptr<Hash> hash_from_python_bytes(bytes const& value)
{
    return hash_from_bytes<Hash>(value.arr);
}

template <typename Hash>
std::shared_ptr<Hash> hash_from_text(std::string_view text)
{
    // Issued before the length is looked at, so text that is too short warns and then raises, and
    // text that is too long warns twice.
    warn_deprecated(hash_class<Hash>::text_warning);
    return hash_from_bytes<Hash>(text);
}

template <typename Hash>
std::string hash_text(Hash const& h)
{
    // Two hex digits per byte, so a sha1_hash gives 40 characters.
    return to_hex({h.data(), Hash::size()});
}

template <typename Hash>
bytes hash_bytes(Hash const& h)
{
    // The explicit length copies the whole hash; a zero byte inside it does not end the string.
    return {std::string(h.data(), Hash::size())};
}

// The first four bytes read as a little-endian signed number, whatever the host's byte order.
template <typename Hash>
std::int32_t first_word(Hash const& h)
{
    // Bytes 01 02 00 00 give 513, and ff ff ff ff give -1. Equal hashes share these bytes, so they
    // get equal Python hash values, as dict and set lookups require.
    return static_cast<std::int32_t>(boost::endian::load_little_u32(h.begin()));
}

// Mixes both hashes, so it depends only on the value. When v2 is all zeros, the result is simply
// the first word of v1.
std::int32_t info_hash_hash(info_hash_t const& ih) { return first_word(ih.v1) ^ first_word(ih.v2); }

template <typename Hash>
void register_hash_class()
{
    using bp::self;

    // Boost.Python tries overloads from the last defined to the first, so an argument meets the
    // bytes constructor before the text one. With no init given here, the class also has a
    // constructor without arguments.
    bp::class_<Hash>(hash_class<Hash>::name)
        .def(self == self)
        .def(self != self)
        .def(self < self)
        .def("__str__", &hash_text<Hash>)
        .def("__init__", bp::make_constructor(&hash_from_text<Hash>))
        .def("__init__", bp::make_constructor(&hash_from_python_bytes<Hash>))
        .def("clear", &Hash::clear)
        .def("is_all_zeros", &Hash::is_all_zeros)
        .def("to_string", &hash_bytes<Hash>)
        .def("__hash__", &first_word<Hash>)
        .def("to_bytes", &hash_bytes<Hash>);
}

} // namespace

void register_sha1_hash()
{
    register_hash_class<sha1_hash>();
    // Binds a second name to the same class object, not a copy. It reads the attribute that the
    // registration above has just created, so the order matters.
    bp::scope().attr("peer_id") = bp::scope().attr("sha1_hash");
}

void register_sha256_hash() { register_hash_class<sha256_hash>(); }

void register_info_hash()
{
    using bp::arg;
    using bp::self;

    // The keyword names let a caller state which hash is meant, as in info_hash_t(sha256_hash=h).
    bp::class_<info_hash_t>("info_hash_t")
        .def(bp::init<sha1_hash const&>(arg("sha1_hash")))
        .def(bp::init<sha256_hash const&>(arg("sha256_hash")))
        .def(bp::init<sha1_hash const&, sha256_hash const&>((arg("sha1_hash"), arg("sha256_hash"))))
        .def("__hash__", &info_hash_hash)
        .def("has_v1", &info_hash_t::has_v1)
        .def("has_v2", &info_hash_t::has_v2)
        .def("has", &info_hash_t::has)
        .def("get", &info_hash_t::get)
        .def("get_best", &info_hash_t::get_best)
        // References into the info_hash_t, which they keep alive: clearing one clears that hash.
        .add_property("v1", bp::make_getter(&info_hash_t::v1, bp::return_internal_reference<>()))
        .add_property("v2", bp::make_getter(&info_hash_t::v2, bp::return_internal_reference<>()))
        .def(self == self)
        .def(self != self)
        .def(self < self);
}

} // namespace quillon::python
