// The test-only module's families, each registered by the C++ file beside the Python test that
// drives it (test_converters.cpp for test_converters.py, and so on).
#pragma once

#include <boost/python/def.hpp>

namespace quillon::test {

template <typename T>
T echo(T value)
{
    return value;
}

// Binds echo<T> under the name, so that Python sees T converted there and back.
template <typename T>
void def_echo(char const* name)
{
    boost::python::def(name, &echo<T>);
}

void register_converter_tests();
void register_convention_tests();
void register_entry_tests();
void register_datetime_tests();
void register_torrent_tests();
void register_alert_class_tests();
void register_add_torrent_params_tests();
void register_session_method_tests();
void register_session_dht_tests();

} // namespace quillon::test
