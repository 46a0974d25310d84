// Python error categories and error codes, with the pickling of codes.
#include "python_error.hpp"
#include "registration.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/error_code.hpp"
#include "quillon/gzip_error.hpp"
#include "quillon/i2p_error.hpp"
#include "quillon/pcp_error.hpp"
#include "quillon/signal_error.hpp"
#include "quillon/socks_error.hpp"
#include "quillon/upnp_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/mpl/vector.hpp>
#include <boost/python.hpp>

#include <iterator>
#include <string>
#include <string_view>

namespace quillon::python {

namespace {

namespace bp = boost::python;
using boost::system::error_category;

// A reference to a process-wide category; copies share it. Converts to the category, so an
// error_code is built from one directly.
class category_holder
{
public:
    // Left implicit so that a function returning error_category const& can feed a category_holder
    // result without a cast. Only the address is kept, so the category must outlive every copy of
    // the holder.
    category_holder(error_category const& category) noexcept : m_category(&category) {}
    operator error_category const&() const noexcept { return *m_category; }

    char const* name() const noexcept { return m_category->name(); }
    std::string message(int value) const { return m_category->message(value); }

    // Boost's order: by identity number, by address for the engine's unnumbered categories.
    bool operator==(category_holder const& rhs) const noexcept { return *m_category == *rhs.m_category; }
    bool operator!=(category_holder const& rhs) const noexcept { return *m_category != *rhs.m_category; }
    bool operator<(category_holder const& rhs) const noexcept { return *m_category < *rhs.m_category; }

private:
    error_category const* m_category;
};

using category_getter = error_category const& (*)();

// The error value plays no part; the code is built just to reach its category, which gives this
// getter the signature the table rows need.
error_category const& gzip_category() { return gzip_errors::make_error_code(gzip_errors::no_error).category(); }

// The engine's "signal" category is a std one while codes here are Boost's: this gives it a Boost
// face with the same name and texts, so a pickled "signal" code comes back whole.
class signal_category_face final : public error_category
{
public:
    char const* name() const noexcept override { return sig::signal_category().name(); }
    std::string message(int value) const override { return sig::signal_category().message(value); }
};

error_category const& signal_category_binding()
{
    // One object for the whole process, built on first use. It has no identity number and so
    // compares by address; a fresh face for each call would make two restored "signal" codes
    // unequal.
    static signal_category_face const face;
    return face;
}

// The categories the module hands out; Python calls them "<name>_category" and, deprecated,
// "get_<name>_category".
struct exposed_category
{
    // The stem of the Python function names, not what the category's own name() answers.
    char const* name;
    category_getter get;
};

// Each row becomes two Python functions in register_error_code. The generic and system categories
// are bound there on their own, because they have no "get_" form.
constexpr exposed_category exposed_categories[] = {
    {"quillon", &quillon_category}, {"upnp", &upnp_category},       {"http", &http_category},
    {"socks", &socks_category},     {"bdecode", &bdecode_category}, {"i2p", &i2p_category},
};

// The names __setstate__ knows: every name __getstate__ writes, and the older names of the
// engine's categories.
struct named_category
{
    std::string_view name;
    category_getter get;
};

// Rows hold getters rather than categories, so the table is a compile-time constant and a category
// is touched only when its row matches. Several names may lead to one getter: "http" and "http
// error" both restore http_category.
constexpr named_category unpickled_categories[] = {
    {"system", &boost::system::system_category},
    {"generic", &boost::system::generic_category},
    {"quillon", &quillon_category},
    {"http", &http_category},
    {"http error", &http_category},
    {"upnp", &upnp_category},
    {"UPnP error", &upnp_category},
    {"bdecode", &bdecode_category},
    {"bdecode error", &bdecode_category},
    {"socks", &socks_category},
    {"i2p error", &i2p_category},
    {"pcp error", &pcp_category},
    {"gzip error", &gzip_category},
    {"signal", &signal_category_binding},
    {"asio.netdb", &boost::asio::error::get_netdb_category},
    {"asio.addrinfo", &boost::asio::error::get_addrinfo_category},
    {"asio.addinfo", &boost::asio::error::get_addrinfo_category},
    {"asio.misc", &boost::asio::error::get_misc_category},
    {"asio.ssl", &boost::asio::error::get_ssl_category},
};

struct category_function
{
    category_holder operator()() const { return get(); }
    category_getter get;
};

struct deprecated_category_function
{
    category_holder operator()() const
    {
        // Warns before the getter runs, so when the host turns warnings into errors the caller
        // gets the exception and no category.
        warn_deprecated(warning.c_str());
        return get();
    }
    category_getter get;
    // Owned by the function object, because the text is put together in the registration loop and
    // must last as long as the Python function.
    std::string warning;
};

template <typename F>
bp::object category_function_object(F f)
{
    // Boost.Python cannot deduce a signature from a function object, so it is spelled out: the
    // vector starts with the result type, and nothing follows because these functions take no
    // arguments.
    return bp::make_function(std::move(f), bp::default_call_policies(), boost::mpl::vector<category_holder>());
}

category_holder code_category(error_code const& ec) { return ec.category(); }

void assign_code(error_code& ec, int value, category_holder const& category) { ec.assign(value, category); }

struct error_code_pickle : bp::pickle_suite
{
    // Empty, so unpickling starts from a default-constructed code that setstate then overwrites.
    static bp::tuple getinitargs(error_code const&) { return {}; }

    // A category's address means nothing in another process, so its name is stored instead: value
    // 2 in the generic category becomes (2, "generic"). A category whose codes are to be unpickled
    // needs a row in unpickled_categories.
    static bp::tuple getstate(error_code const& ec) { return bp::make_tuple(ec.value(), ec.category().name()); }

    static void setstate(error_code& ec, bp::tuple const& state)
    {
        if (bp::len(state) != 2)
        {
            PyErr_Format(PyExc_ValueError, "expected 2-item tuple in call to __setstate__; got %S", state.ptr());
            bp::throw_error_already_set();
        }
        // Both items are extracted before ec is touched, so a value of the wrong type raises and
        // leaves the code as it was.
        int const value = bp::extract<int>(state[0]);
        std::string const name = bp::extract<std::string>(state[1]);
        for (auto const& row : unpickled_categories)
        {
            // The whole name must match. For (5, "http error") the first four rows are passed over
            // and the fifth assigns value 5 with http_category.
            if (row.name != name) continue;
            ec.assign(value, row.get());
            return;
        }
        // Decoded with its length, so a name holding a NUL shows whole.
        bp::object const shown(bp::handle<>(PyUnicode_DecodeUTF8(name.data(), std::ssize(name), "replace")));
        // Reached only when no row matched; ec still holds its earlier value.
        PyErr_Format(PyExc_ValueError, "unexpected error_category passed to __setstate__; got '%U'", shown.ptr());
        bp::throw_error_already_set();
    }
};

} // namespace

void register_error_code()
{
    using bp::self;

    bp::class_<category_holder>("error_category", bp::no_init)
        .def("name", &category_holder::name)
        .def("message", &category_holder::message)
        .def(self == self)
        .def(self != self)
        .def(self < self);

    // The cast on message picks the overload without arguments, since error_code also has one that
    // fills a caller's buffer. The default constructor stays exposed because unpickling depends on
    // it.
    bp::class_<error_code>("error_code")
        .def(bp::init<int, category_holder>())
        .def("message", static_cast<std::string (error_code::*)() const>(&error_code::message))
        .def("value", &error_code::value)
        .def("clear", &error_code::clear)
        .def("category", &code_category)
        .def("assign", &assign_code)
        .def_pickle(error_code_pickle());

    // The name strings are temporaries that last until bp::def returns. For "upnp" this loop
    // defines upnp_category, and the next one defines get_upnp_category, which warns.
    for (auto const& row : exposed_categories)
        bp::def((std::string(row.name) + "_category").c_str(), category_function_object(category_function{row.get}));
    for (auto const& row : exposed_categories)
        bp::def(
            ("get_" + std::string(row.name) + "_category").c_str(),
            category_function_object(deprecated_category_function{row.get, std::string(row.name) + " is deprecated"}));
    bp::def("generic_category", category_function_object(category_function{&boost::system::generic_category}));
    bp::def("system_category", category_function_object(category_function{&boost::system::system_category}));
}

} // namespace quillon::python
