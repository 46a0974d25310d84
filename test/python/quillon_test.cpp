// A test-only extension module: every class of the quillon module, registered from the same
// binding code, and engine-typed functions that show the converters, the call conventions, the
// notify wrapper, the time conversions and the torrent classes from Python.
#include "quillon_test.hpp"

#include "registration.hpp"

#include <boost/python/module.hpp>

BOOST_PYTHON_MODULE(quillon_test)
{
    using namespace quillon::python;
    register_module();

    quillon::test::register_converter_tests();
    quillon::test::register_convention_tests();
    quillon::test::register_entry_tests();
    quillon::test::register_datetime_tests();
    quillon::test::register_torrent_tests();
    quillon::test::register_alert_class_tests();
    quillon::test::register_add_torrent_params_tests();
    quillon::test::register_session_method_tests();
    quillon::test::register_session_dht_tests();
}
