// Conversions between Python values and the engine's small value types, registered in two tables:
// first every conversion to Python, then every conversion from Python.
#include "converters.hpp"
#include "path_predicate.hpp"
#include "registration.hpp"
#include "string.hpp"

#include "quillon/add_piece_flags.hpp"
#include "quillon/alert.hpp"
#include "quillon/create_file_entry.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/dht_status.hpp"
#include "quillon/download_priority.hpp"
#include "quillon/entry.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/picker_flags.hpp"
#include "quillon/session_handle.hpp"
#include "quillon/session_stats.hpp"
#include "quillon/session_types.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/torrent_flags.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_status.hpp"
#include "quillon/write_resume_data.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::python {

namespace {

using tcp_endpoint = boost::asio::ip::tcp::endpoint;
using udp_endpoint = boost::asio::ip::udp::endpoint;

struct string_view_to_str
{
    static PyObject* convert(std::string_view v)
    {
        // Python decodes the text as strict UTF-8, so invalid bytes give a null result with
        // UnicodeDecodeError set instead of a str.
        return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    }
};

// A string_view owns no text, so a bound function that takes one must copy whatever it keeps
// beyond the call. Only str and its subclasses are accepted; bytes objects are not.
struct str_to_string_view
{
    static bool accepts(PyObject* obj) { return PyUnicode_Check(obj); }
    static std::string_view make(PyObject* obj) { return utf8_view(obj); }
};

struct callable_to_path_predicate
{
    // Passes functions, bound methods, classes and objects with __call__ alike. The signature is
    // not checked here, so a callable with the wrong parameters is accepted at this point.
    static bool accepts(PyObject* obj) { return PyCallable_Check(obj) != 0; }
    // obj is a borrowed reference. bp::borrowed makes the handle take a reference of its own;
    // without it the handle would later release one it never owned.
    static path_predicate make(PyObject* obj) { return {bp::object(bp::handle<>(bp::borrowed(obj)))}; }
};

using piece_priority = std::pair<piece_index_t, download_priority_t>;
using unfinished_pieces = std::map<piece_index_t, bitfield>;

template <typename T>
void register_index_type()
{
    register_to_python<T, integer_to_int<T>>();
}

template <typename T>
void register_flags_to_int()
{
    register_to_python<T, flags_to_int<T>>();
}

// Serves index types and flag types alike on the way in, while the way out uses two separate
// helpers, register_index_type and register_flags_to_int.
template <typename T>
void register_number_to_integer()
{
    register_from_python<T, number_to_integer<T>>();
}

template <typename T>
void register_vector_to_list()
{
    register_to_python<std::vector<T>, vector_to_list<std::vector<T>>>();
}

// Takes no element conversion as a parameter. A vector whose elements need a special one is
// registered directly with list_to_vector, as the char vector is with str_to_char.
template <typename T>
void register_list_to_vector()
{
    register_from_python<std::vector<T>, list_to_registered_vector<std::vector<T>>>();
}

template <typename Pair>
void register_tuple_to_pair()
{
    register_from_python<Pair, tuple_to_pair<Pair>>();
}

} // namespace

// Starts from the default limits and overwrites those the dict names, so an empty dict gives the
// defaults. For example, {"max_pieces": 100, "other": 1} sets max_pieces to 100, ignores "other"
// and leaves the remaining limits alone.
decode_limits dict_to_decode_limits::make(PyObject* obj)
{
    struct limit_key
    {
        std::string_view name;
        // A pointer to member lets one loop write any of the limits, so supporting another
        // std::int32_t limit takes just one more row in keys.
        std::int32_t decode_limits::*field;
    };
    static constexpr limit_key keys[] = {
        {"max_buffer_size", &decode_limits::max_buffer_size},
        {"max_pieces", &decode_limits::max_pieces},
        {"max_decode_depth", &decode_limits::max_decode_depth},
        {"max_decode_tokens", &decode_limits::max_decode_tokens},
    };

    decode_limits limits;
    // PyDict_Items returns a new list, which the handle takes over. Walking this snapshot means
    // that a change to the dict during the conversions below cannot disturb the loop.
    bp::list const items{bp::handle<>(PyDict_Items(obj))};
    auto const size = bp::len(items);
    for (long i = 0; i < size; ++i)
    {
        bp::object const item = items[i];
        // item[0] is only a proxy, and the temporary object made from it keeps the key alive until
        // the end of the statement, so the raw pointer stays valid during the conversion.
        auto const key = from_python<std::string>(bp::object(item[0]).ptr());
        // The value is converted before its name is looked up, so even an entry with an unknown
        // name needs a value that fits std::int32_t.
        auto const value = from_python<std::int32_t>(bp::object(item[1]).ptr());
        for (auto const& row : keys)
            if (row.name == key) limits.*row.field = value;
    }
    return limits;
}

// Gives one char per list element. A str yields the first byte of its UTF-8 form: "ab" gives 'a',
// and a character outside ASCII gives its lead byte. The empty str gives a zero char, which avoids
// calling front() on an empty view. Everything else goes through the general char conversion.
char str_to_char::make(PyObject* obj)
{
    if (!PyUnicode_Check(obj)) return from_python<char>(obj);
    auto const text = utf8_view(obj);
    return text.empty() ? '\0' : text.front();
}

// Boost.Python finds converters by exact C++ type, so every type that crosses needs its own row.
// It keeps one to-Python converter per type and ignores a second with a warning, so a type should
// appear once in that direction. From Python, several converters may stand side by side.
void register_converters()
{
    // Table A: to Python.
    register_to_python<std::pair<int, int>, pair_to_tuple<std::pair<int, int>>>();
    // The converters for both members are registered further down. That works because a converter
    // is looked up when a value crosses, not when this row runs.
    register_to_python<piece_priority, pair_to_tuple<piece_priority>>();
    register_to_python<tcp_endpoint, endpoint_to_tuple<tcp_endpoint>>();
    register_to_python<udp_endpoint, endpoint_to_tuple<udp_endpoint>>();
    register_to_python<address, address_to_str>();
    register_to_python<std::pair<std::string, int>, pair_to_tuple<std::pair<std::string, int>>>();
    register_to_python<std::pair<std::string, std::string>, pair_to_tuple<std::pair<std::string, std::string>>>();

    register_vector_to_list<stats_metric>();
    register_vector_to_list<sha1_hash>();
    register_vector_to_list<std::string>();
    register_vector_to_list<int>();
    register_vector_to_list<download_priority_t>();
    register_vector_to_list<tcp_endpoint>();
    register_vector_to_list<udp_endpoint>();
    register_vector_to_list<std::pair<std::string, int>>();
    register_vector_to_list<std::pair<std::string, std::string>>();
    register_vector_to_list<port_mapping_t>();
    register_vector_to_list<file_slice>();
    register_vector_to_list<torrent_handle>();
    register_vector_to_list<torrent_status>();
    register_vector_to_list<open_file_state>();
    // The set shares the vector's conversion template, so that template must get by with iteration
    // and cannot index its container.
    register_to_python<std::set<std::string>, vector_to_list<std::set<std::string>>>();

    register_to_python<typed_bitfield<piece_index_t>, bitfield_to_list<typed_bitfield<piece_index_t>>>();
    // Registered apart from the typed bitfield, because a by-value conversion does not search for
    // a related type.
    register_to_python<bitfield, bitfield_to_list<bitfield>>();

    register_index_type<queue_position_t>();
    register_index_type<piece_index_t>();
    register_index_type<download_priority_t>();
    register_index_type<file_index_t>();
    register_index_type<port_mapping_t>();

    register_flags_to_int<torrent_flags_t>();
    register_flags_to_int<alert_category_t>();
    register_flags_to_int<save_state_flags_t>();
    register_flags_to_int<file_flags_t>();
    register_flags_to_int<status_flags_t>();
    register_flags_to_int<pause_flags_t>();
    register_flags_to_int<resume_data_flags_t>();
    register_flags_to_int<deadline_flags_t>();
    register_flags_to_int<add_piece_flags_t>();
    register_flags_to_int<file_progress_flags_t>();
    register_flags_to_int<reannounce_flags_t>();
    register_flags_to_int<file_open_mode_t>();
    // Picker flags have a row in this direction only; the numbers registered from Python below do
    // not include them.
    register_flags_to_int<picker_flags_t>();

    register_to_python<std::string_view, string_view_to_str>();
    register_to_python<std::map<file_index_t, std::string>, map_to_dict<std::map<file_index_t, std::string>>>();
    register_flags_to_int<session_flags_t>();
    // The map's values are bitfields, so this relies on the bitfield row above.
    register_to_python<unfinished_pieces, map_to_dict<unfinished_pieces>>();

    // Table B: from Python. The char vector comes first.
    register_from_python<std::vector<char>, list_to_vector<std::vector<char>, str_to_char>>();
    // This row and the next convert to Python. Their place among the others does not matter, since
    // the two directions are kept separately.
    register_vector_to_list<char>();
    register_vector_to_list<dht_lookup>();

    register_tuple_to_pair<std::pair<int, int>>();
    register_tuple_to_pair<std::pair<std::string, int>>();
    register_tuple_to_pair<std::pair<std::string, std::string>>();
    register_from_python<tcp_endpoint, tuple_to_endpoint<tcp_endpoint>>();
    register_from_python<udp_endpoint, tuple_to_endpoint<udp_endpoint>>();
    register_tuple_to_pair<piece_priority>();
    register_from_python<std::map<file_index_t, std::string>, dict_to_map<std::map<file_index_t, std::string>>>();

    register_list_to_vector<int>();
    register_list_to_vector<download_priority_t>();
    register_list_to_vector<std::string>();
    register_list_to_vector<tcp_endpoint>();
    register_list_to_vector<udp_endpoint>();
    register_list_to_vector<std::pair<std::string, int>>();
    register_list_to_vector<std::pair<std::string, std::string>>();
    register_list_to_vector<sha1_hash>();
    // create_file_entry lists are only taken in; there is no matching row to Python above.
    register_list_to_vector<create_file_entry>();
    register_list_to_vector<torrent_status>();

    register_from_python<std::optional<std::string>, none_to_optional<std::string>>();
    register_from_python<std::optional<entry>, none_to_optional<entry>>();

    register_from_python<typed_bitfield<piece_index_t>, list_to_bitfield<typed_bitfield<piece_index_t>>>();
    register_from_python<bitfield, list_to_bitfield<bitfield>>();

    // These five types also have rows to Python, so an index or priority read from the engine can
    // be passed back as a number.
    register_number_to_integer<queue_position_t>();
    register_number_to_integer<piece_index_t>();
    register_number_to_integer<download_priority_t>();
    register_number_to_integer<file_index_t>();
    register_number_to_integer<port_mapping_t>();

    register_number_to_integer<torrent_flags_t>();
    register_number_to_integer<alert_category_t>();
    register_number_to_integer<save_state_flags_t>();
    register_number_to_integer<file_flags_t>();
    register_number_to_integer<status_flags_t>();
    register_number_to_integer<pause_flags_t>();
    register_number_to_integer<resume_data_flags_t>();
    register_number_to_integer<deadline_flags_t>();
    register_number_to_integer<add_piece_flags_t>();
    register_number_to_integer<file_progress_flags_t>();
    register_number_to_integer<reannounce_flags_t>();
    register_number_to_integer<file_open_mode_t>();
    // Besides its enumeration's own conversion: any number 0-255.
    register_number_to_integer<move_flags_t>();

    register_from_python<std::string_view, str_to_string_view>();
    register_number_to_integer<session_flags_t>();
    register_from_python<decode_limits, dict_to_decode_limits>();
    register_from_python<path_predicate, callable_to_path_predicate>();
    // The counterpart of the map's row to Python; its values need the bitfield conversion
    // registered above.
    register_from_python<unfinished_pieces, dict_to_map<unfinished_pieces>>();
    // This type and the three after it are registered from Python only, so a bound function can
    // take them as numbers, but returning one would need a to-Python row as well.
    register_number_to_integer<remove_flags_t>();
    register_number_to_integer<write_torrent_flags_t>();
    register_number_to_integer<session_handle::reopen_network_flags_t>();
    register_number_to_integer<dht::announce_flags_t>();
}

} // namespace quillon::python
