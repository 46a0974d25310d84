// The converters from Python: engine types echoed back, flag sets, views, arrays and bytes.
#include "quillon_test.hpp"

#include "bytes.hpp"
#include "converters.hpp"

#include "quillon/alert.hpp"
#include "quillon/download_priority.hpp"
#include "quillon/flags.hpp"
#include "quillon/session_types.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/torrent_flags.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/python/def.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace bp = boost::python;
using namespace quillon;
using namespace quillon::python;

// A stand-in for the 32-bit unsigned peer class; the flag sets of each width are real ones.
using class_t = strong_typedef<std::uint32_t, struct test_class_tag>;
using flags8_t = session_flags_t;
using flags32_t = alert_category_t;
using flags64_t = torrent_flags_t;

// Both directions are needed because an echo takes a T from Python and hands one back. It is used
// here for class_t, whose tag is local to this file, so no other file can have registered its
// converters.
template <typename T>
void register_index_type()
{
    register_to_python<T, integer_to_int<T>>();
    register_from_python<T, number_to_integer<T>>();
}

// Wraps a static member in a free function without arguments, so that one address per flag type
// can be handed to bp::def. Nothing comes in from Python here, which leaves only the conversion of
// the result at work.
template <typename Flags>
Flags all_flags()
{
    return Flags::all();
}

// Copies the characters into a string, so the result no longer depends on the memory the view
// points into.
std::string view_text(std::string_view v) { return std::string(v); }

// Asio returns the address by value, so the result outlives the endpoint it came from.
address address_of(boost::asio::ip::tcp::endpoint const& ep) { return ep.address(); }

std::array<char, 32> array32()
{
    // The braces zero the array: 'k' is followed by 31 zero bytes. A conversion that stopped at
    // the first zero would give 1 byte in place of 32.
    std::array<char, 32> a{};
    a[0] = 'k';
    return a;
}

std::array<char, 64> array64()
{
    // The opposite case, 63 zero bytes and then 0xff at the last index, 63. Stopping at a zero
    // would give nothing, and dropping the last byte would lose the only one that is set.
    std::array<char, 64> a{};
    a[63] = '\xff';
    return a;
}

// 0x80 is 128 as a byte but -128 where char is signed, and it is not valid UTF-8 on its own, so
// the vector has to be carried as raw bytes.
std::vector<char> high_chars() { return {'a', '\x80'}; }

} // namespace

namespace quillon::test {

void register_converter_tests()
{
    register_index_type<class_t>();

    // The two endpoints are distinct types in Asio, so a converter for one does nothing for the
    // other.
    def_echo<boost::asio::ip::tcp::endpoint>("echo_tcp_endpoint");
    def_echo<boost::asio::ip::udp::endpoint>("echo_udp_endpoint");
    def_echo<std::pair<int, int>>("echo_int_pair");
    def_echo<std::pair<std::string, int>>("echo_string_int_pair");
    def_echo<std::pair<std::string, std::string>>("echo_string_pair");
    def_echo<std::vector<int>>("echo_int_vector");
    def_echo<std::vector<std::string>>("echo_string_vector");
    def_echo<std::vector<char>>("echo_char_vector");
    def_echo<std::vector<boost::asio::ip::tcp::endpoint>>("echo_tcp_endpoint_vector");
    def_echo<std::vector<std::pair<std::string, int>>>("echo_string_int_pair_vector");
    def_echo<bitfield>("echo_bitfield");
    def_echo<typed_bitfield<piece_index_t>>("echo_piece_bitfield");
    def_echo<piece_index_t>("echo_piece_index");
    def_echo<file_index_t>("echo_file_index");
    def_echo<queue_position_t>("echo_queue_position");
    def_echo<port_mapping_t>("echo_port_mapping");
    def_echo<download_priority_t>("echo_priority");
    def_echo<std::vector<download_priority_t>>("echo_priority_vector");
    def_echo<std::pair<piece_index_t, download_priority_t>>("echo_piece_priority");
    def_echo<class_t>("echo_class");
    def_echo<flags8_t>("echo_flags8");
    def_echo<flags32_t>("echo_flags32");
    def_echo<flags64_t>("echo_flags64");
    def_echo<std::map<file_index_t, std::string>>("echo_file_map");
    bp::def("all_flags8", &all_flags<flags8_t>);
    bp::def("all_flags32", &all_flags<flags32_t>);
    bp::def("all_flags64", &all_flags<flags64_t>);
    bp::def("view_text", &view_text);
    // Unlike view_text this returns the view itself. The result is converted before the call lets
    // go of its argument, so the characters are still there to be read.
    bp::def("echo_view", &echo<std::string_view>);
    bp::def("address_of", &address_of);
    bp::def("high_chars", &high_chars);
    bp::def("array32", &array32);
    bp::def("array64", &array64);
    def_echo<bytes>("echo_bytes");
}

} // namespace quillon::test
