// A test-only extension module: engine-typed functions over the binding code, to show the
// converters, the call conventions, the notify wrapper and the time conversions from Python.
#include "quillon_test.hpp"

#include "bytes.hpp"
#include "converters.hpp"
#include "python_error.hpp"
#include "registration.hpp"

#include <boost/python/module.hpp>

BOOST_PYTHON_MODULE(quillon_test)
{
    using namespace quillon::python;
    register_exception_translation();
    register_converters();
    register_string_converter();
    register_entry_converters();
    register_datetime();
    register_bytes_converters();

    quillon::test::register_converter_tests();
    quillon::test::register_convention_tests();
    quillon::test::register_entry_tests();
    quillon::test::register_datetime_tests();
}
