// Entries from Python: preformatted and undefined entries, and a pointer to one.
#include "quillon_test.hpp"

#include "quillon/entry.hpp"

#include <boost/python/def.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace {

namespace bp = boost::python;
using namespace quillon;

entry preformatted_entry(std::string const& bytes)
{
    // Takes the whole range of the string, zero bytes included, rather than stopping at a
    // terminator.
    return entry(entry::preformatted_type(bytes.begin(), bytes.end()));
}

entry undefined_entry() { return entry(); }

std::shared_ptr<entry> entry_pointer(bool present)
{
    // The explicit std::int64_t settles which type the entry is built from. With false the pointer
    // is null, so Python meets both a held entry and an empty pointer.
    return present ? std::make_shared<entry>(std::int64_t{5}) : nullptr;
}

} // namespace

namespace quillon::test {

void register_entry_tests()
{
    bp::def("preformatted_entry", &preformatted_entry);
    bp::def("undefined_entry", &undefined_entry);
    bp::def("entry_pointer", &entry_pointer);
    bp::def("echo_entry", &echo<entry>);
}

} // namespace quillon::test
