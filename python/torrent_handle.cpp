// Python torrent_handle class with its flag constants, the open_file_state record, the move-flag
// enumerations and the flag scopes of the handle's calls.
#include "bytes.hpp"
#include "converters.hpp"
#include "flag_scope.hpp"
#include "gil.hpp"
#include "python_error.hpp"
#include "registration.hpp"
#include "torrent_lists.hpp"

#include "quillon/add_piece_flags.hpp"
#include "quillon/announce_entry.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/entry.hpp"
#include "quillon/partial_piece_info.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/python.hpp>
#include <boost/python/stl_iterator.hpp>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::python {

namespace {

namespace bp = boost::python;
using bp::arg;
using th = torrent_handle;

// The older move flags, kept as their own enumeration for old hosts.
enum class deprecated_move_flags_t : std::int32_t
{
    // These are consecutive choices rather than bits, so they cannot be combined: fail_if_exist |
    // dont_replace would be 3, which names no member.
    always_replace_files = 0,
    fail_if_exist = 1,
    dont_replace = 2,
};

// ---- Lists, converted once the lock is taken back.

std::vector<peer_info> get_peer_info(th const& h)
{
    // The engine fills a vector handed to it, and returning that vector by value means no Python
    // object is touched in here. The list is built afterwards by the converter from
    // register_handle_lists, which is what allows this function to be bound through allow_threads.
    std::vector<peer_info> peers;
    h.get_peer_info(peers);
    return peers;
}

// An empty or expired handle has no metadata: that gives an empty list rather than an error.
std::vector<std::int64_t> file_progress(th const& h, file_progress_flags_t flags)
{
    // Stays empty when torrent_file() returns null, so a caller that pairs entries with files must
    // not count on one entry per file.
    std::vector<std::int64_t> progress;
    if (h.torrent_file()) h.file_progress(progress, flags);
    return progress;
}

// Same shape as get_peer_info: the engine fills the vector, and turning it into a Python list
// waits until the call is over.
std::vector<int> piece_availability(th const& h)
{
    std::vector<int> availability;
    h.piece_availability(availability);
    return availability;
}

// Turns a vector of records into a Python list by calling Make. Make is a template argument
// because Boost.Python uses a static convert function of the converter type, which has no object
// in which to keep a function pointer.
template <typename Vector, bp::list (*Make)(Vector const&)>
struct records_to_list
{
    // The list returned by Make is a temporary that drops its reference at the end of this
    // statement. The extra reference taken by incref is the one the caller receives; without it
    // the list would be freed before Python saw it.
    static PyObject* convert(Vector const& records) { return bp::incref(Make(records).ptr()); }
};

// ---- Trackers from Python values; everything is read before anything is posted.

// A dict with "url" (required), and "tier" and "fail_limit" (0-255) when present.
announce_entry announce_entry_from_dict(bp::dict const& d)
{
    // A missing "url" raises KeyError here. The two optional keys are tested first, so leaving one
    // out keeps what the announce_entry constructor set. Both are read as 8-bit numbers: a tier of
    // 255 is taken, while 256 raises OverflowError instead of wrapping round to 0.
    announce_entry entry{bp::extract<std::string>(d["url"])()};
    if (d.has_key("tier")) entry.tier = bp::extract<std::uint8_t>(d["tier"])();
    if (d.has_key("fail_limit")) entry.fail_limit = bp::extract<std::uint8_t>(d["fail_limit"])();
    return entry;
}

// Takes a dict only, not an announce_entry object. The dict is read inside the call, which needs
// the interpreter lock, so this is bound without allow_threads.
void handle_add_tracker(th const& h, bp::dict const& d) { h.add_tracker(announce_entry_from_dict(d)); }

// Any iterable of announce_entry objects and tracker dicts; anything else fails as it is iterated.
struct iterable_to_trackers
{
    // Accepting each object puts all checking into make, where the error can name the real
    // problem. It also means that this argument cannot steer overload choice: a second
    // replace_trackers overload of the same length could not be told apart by it.
    static bool accepts(PyObject*) { return true; }
    static std::vector<announce_entry> make(PyObject* obj)
    {
        std::vector<announce_entry> entries;
        // obj is only lent to this function, so borrowed() adds the reference that the handle
        // later drops. Asking for __iter__ by name means that an object without that method raises
        // AttributeError here, even if it supports indexing.
        bp::object const iterator = bp::object(bp::handle<>(bp::borrowed(obj))).attr("__iter__")();
        for (;;)
        {
            // PyIter_Next returns null both at the end and on an error. allow_null keeps the
            // handle from throwing on that null, so that the two cases can be told apart below.
            bp::handle<> const item(bp::allow_null(PyIter_Next(iterator.ptr())));
            if (!item)
            {
                // A pending exception means that the iterator itself failed, for example a
                // generator that raised halfway. It is passed on, and the entries gathered so far
                // are dropped; without this test a cut-off list would look like a complete one.
                if (PyErr_Occurred() != nullptr) bp::throw_error_already_set();
                break;
            }
            bp::object const element(item);
            bp::extract<announce_entry const&> const as_entry(element);
            // An announce_entry is copied out of the Python object. Other elements go through
            // Python's dict() call, which takes a mapping or a sequence of pairs, so [("url", u)]
            // works like {"url": u}, and an int raises TypeError.
            if (as_entry.check())
                entries.push_back(as_entry());
            else
                entries.push_back(announce_entry_from_dict(bp::dict(element)));
        }
        return entries;
    }
};

// The engine's verdict is not passed on: a mismatch shows as alerts.
void set_metadata(th const& h, std::string const& info_dict)
{
    // The span carries an explicit length, so zero bytes inside the bencoded data do not cut it
    // short. It points into info_dict, which outlives the call.
    h.set_metadata(std::span<char const>(info_dict.data(), info_dict.size()));
}

// The overloads differ in what names the tracker.
void force_reannounce_index(th const& h, int seconds, int tracker_index, reannounce_flags_t flags)
{
    // A tracker given by its position in the list. The three functions have separate names so that
    // each can be bound without casting an overloaded member pointer.
    h.force_reannounce(seconds, tracker_index, flags);
}

// A tracker given by its URL. The string is taken by value because it is handed on with a move.
void force_reannounce_url(th const& h, int seconds, std::string url, reannounce_flags_t flags)
{
    h.force_reannounce(seconds, std::move(url), flags);
}

// No tracker is named here, so only the delay and the flags are passed on.
void force_reannounce_all(th const& h, int seconds, reannounce_flags_t flags) { h.force_reannounce(seconds, flags); }

// ---- Pieces and files.

using piece_priority = std::pair<piece_index_t, download_priority_t>;

// A list of (piece, priority) pairs or one priority per piece, told apart by the first element.
void prioritize_pieces(th const& h, bp::object const& priorities)
{
    // The iterable is walked just once, so a generator works as well as a list. Building the
    // iterator already fetches the first element, and reading *it again returns that same element,
    // which is why the test below does not use it up.
    bp::stl_input_iterator<bp::object> it(priorities);
    bp::stl_input_iterator<bp::object> const end;
    // Without a first element there is no way to choose a form, so an empty iterable returns
    // without calling the engine.
    if (it == end) return;
    // Only the first element decides. [(0, 4), (3, 7)] sets pieces 0 and 3, while [4, 7, 0] is
    // read as priorities for pieces 0, 1 and 2. A mixed list raises when the odd element is
    // extracted, before the engine has been called.
    if (bp::extract<piece_priority>(*it).check())
    {
        std::vector<piece_priority> pairs;
        for (; it != end; ++it) pairs.push_back(bp::extract<piece_priority>(*it)());
        h.prioritize_pieces(pairs);
        return;
    }
    // Reached when the first element is not a pair. The iterator still stands on that element, so
    // it becomes the priority of piece 0.
    std::vector<download_priority_t> list;
    for (; it != end; ++it) list.push_back(bp::extract<download_priority_t>(*it)());
    h.prioritize_pieces(list);
}

void prioritize_files(th const& h, bp::object const& priorities)
{
    // One priority per file, in file order. The whole iterable is converted before the engine is
    // called, so a bad element leaves the priorities unchanged. Unlike prioritize_pieces, an empty
    // iterable is passed on as an empty list.
    std::vector<download_priority_t> list;
    for (bp::stl_input_iterator<bp::object> it(priorities), end; it != end; ++it)
        list.push_back(bp::extract<download_priority_t>(*it)());
    h.prioritize_files(list);
}

void add_piece_bytes(th const& h, piece_index_t piece, bytes const& data, add_piece_flags_t flags)
{
    // Copies the Python bytes into a vector that the engine receives as a temporary, so it can
    // keep the buffer without depending on the Python object. The vector also carries its own
    // length.
    h.add_piece_buffer(piece, std::vector<char>(data.arr.begin(), data.arr.end()), flags);
}

// The engine copies exactly one piece from the text: a text of another length is refused here
// rather than read past its end or silently dropped.
void add_piece_str(th const& h, piece_index_t piece, std::string_view data, add_piece_flags_t flags)
{
    // The tests run from left to right, and piece_size is asked only once the metadata is there
    // and the index is in range. Without metadata, or with an index outside the torrent, there is
    // no size to compare with and the call goes on to the engine. The size is asked for this very
    // piece because the last one may be shorter: with 16384-byte pieces and 40000 bytes in all,
    // piece 2 holds 7232.
    if (auto const ti = h.torrent_file(); ti && piece >= piece_index_t(0) && piece < piece_index_t(ti->num_pieces())
                                          && static_cast<std::int64_t>(data.size()) != ti->piece_size(piece))
        raise_error(PyExc_ValueError, "add_piece data must be exactly one piece");
    h.add_piece(piece, std::span<char const>(data.data(), data.size()), flags);
}

void handle_rename_file_bytes(th const& h, file_index_t index, bytes const& name)
{
    // Only the bytes form warns; the str form is bound straight to the engine's member. The name
    // is passed on as raw bytes, without being decoded here.
    warn_deprecated("rename_file with a bytes path is deprecated");
    h.rename_file(index, name.arr);
}

// ---- Limits: one connection or upload slot cannot work, so -1 (none) or at least 2.

void set_max_uploads(th const& h, int max_uploads)
{
    // -1 and 2 pass, while 1, 0 and -2 raise ValueError. The code relies on raise_error not
    // returning: the next line would otherwise apply the refused value.
    if (max_uploads != -1 && max_uploads < 2) raise_error(PyExc_ValueError, "max_uploads must be at least 2");
    h.set_max_uploads(max_uploads);
}

void set_max_connections(th const& h, int max_connections)
{
    // The same rule as for uploads, tested separately so that the error names the right setting.
    if (max_connections != -1 && max_connections < 2)
        raise_error(PyExc_ValueError, "max_connections must be at least 2");
    h.set_max_connections(max_connections);
}

// ---- The rest.

std::size_t hash_value(th const& h) { return h.hash_value(); }

// Stands in for both add_http_seed and remove_http_seed. Old hosts can go on calling them with a
// URL, and the handle is not touched.
void no_effect_url(th const&, std::string const&) {}

// ---- Flag scopes: default-constructible classes carrying flag values as class attributes.

template <typename Tag>
bp::class_<flag_scope<Tag>> def_scope(char const* name, std::initializer_list<std::pair<char const*, bp::object>> rows)
{
    // Boost.Python keeps one Python class per C++ type, so each scope needs a Tag of its own. The
    // tags are declared inside the calls in register_scopes and are never defined, since only
    // their identity matters.
    bp::class_<flag_scope<Tag>> scope(name);
    // The values are set on the class itself, so they can be read without creating an instance, as
    // in pause_flags_t.graceful_pause.
    for (auto const& [member, value] : rows) scope.attr(member) = value;
    return scope;
}

// Wraps a flag as a Python object at once, during registration. The converter for its type
// therefore has to be registered before register_torrent_handle runs; otherwise this raises
// TypeError and the module fails to load.
template <typename T>
bp::object value(T v)
{
    return bp::object(v);
}

// The handle's records reach Python as the same lists the alerts carry, and replace_trackers takes
// its entries from any iterable.
void register_handle_lists()
{
    // A to-python converter belongs to the C++ type, not to one function. Other bound functions
    // that return one of these vector types get the same list form, so changing a row here changes
    // their results too.
    register_to_python<std::vector<peer_info>, records_to_list<std::vector<peer_info>, &peer_info_list>>();
    register_to_python<std::vector<partial_piece_info>,
                       records_to_list<std::vector<partial_piece_info>, &download_queue_list>>();
    register_to_python<std::vector<announce_entry>, records_to_list<std::vector<announce_entry>, &tracker_list>>();
    register_to_python<std::vector<std::int64_t>, records_to_list<std::vector<std::int64_t>, &file_progress_list>>();
    // This is the opposite direction: it builds the vector argument of replace_trackers from
    // Python values.
    register_from_python<std::vector<announce_entry>, iterable_to_trackers>();
}

void register_handle_enums()
{
    // export_values() is not called, so the names stay inside the enumeration and are written
    // move_flags_t.dont_replace. This also lets the second enumeration reuse three of the names
    // without a clash.
    bp::enum_<move_flags_t>("move_flags_t")
        .value("always_replace_files", move_flags_t::always_replace_files)
        .value("fail_if_exist", move_flags_t::fail_if_exist)
        .value("dont_replace", move_flags_t::dont_replace)
        .value("reset_save_path", move_flags_t::reset_save_path)
        .value("reset_save_path_unchecked", move_flags_t::reset_save_path_unchecked);
    // A distinct C++ type gives Python a distinct class. It has only the first three choices; the
    // two reset_save_path ones exist in move_flags_t alone.
    bp::enum_<deprecated_move_flags_t>("deprecated_move_flags_t")
        .value("always_replace_files", deprecated_move_flags_t::always_replace_files)
        .value("fail_if_exist", deprecated_move_flags_t::fail_if_exist)
        .value("dont_replace", deprecated_move_flags_t::dont_replace);
}

void register_scopes()
{
    namespace fom = file_open_mode;
    // The values given through value() use whatever Python form their type's converter makes.
    // "locked" is a plain 0, so combining it with an integer mode by | changes nothing.
    def_scope<struct file_open_mode_scope>("file_open_mode", {{"read_only", value(fom::read_only)},
                                                              {"write_only", value(fom::write_only)},
                                                              {"read_write", value(fom::read_write)},
                                                              {"rw_mask", value(fom::rw_mask)},
                                                              {"sparse", value(fom::sparse)},
                                                              {"no_atime", value(fom::no_atime)},
                                                              {"random_access", value(fom::random_access)},
                                                              {"locked", bp::object(0)},
                                                              {"mmapped", value(fom::mmapped)}});
    def_scope<struct file_progress_scope>("file_progress_flags_t", {{"piece_granularity", value(piece_granularity)}});
    def_scope<struct add_piece_scope>("add_piece_flags_t",
                                      {{"overwrite_existing", value(add_piece_flags::overwrite_existing)}});
    def_scope<struct pause_scope>("pause_flags_t", {{"graceful_pause", value(graceful_pause)}});
    def_scope<struct save_resume_scope>("save_resume_flags_t", {{"flush_disk_cache", value(flush_disk_cache)},
                                                                {"save_info_dict", value(save_info_dict)},
                                                                {"only_if_modified", value(only_if_modified)}});
    // Written as a plain integer here and again in def_constants, so the two places have to be
    // kept equal.
    def_scope<struct reannounce_scope>("reannounce_flags_t", {{"ignore_min_interval", bp::object(1)}});
    def_scope<struct deadline_scope>("deadline_flags_t", {{"alert_when_available", value(alert_when_available)}});
    using ts = torrent_status;
    def_scope<struct status_scope>("status_flags_t",
                                   {{"query_distributed_copies", value(ts::query_distributed_copies)},
                                    {"query_accurate_download_counters", value(ts::query_accurate_download_counters)},
                                    {"query_last_seen_complete", value(ts::query_last_seen_complete)},
                                    {"query_pieces", value(ts::query_pieces)},
                                    {"query_verified_pieces", value(ts::query_verified_pieces)},
                                    {"query_renamed_files", value(ts::query_renamed_files)}});
}

using handle_class = bp::class_<th>;

// Binds the calls that read the handle's state, together with trackers, seeds, pausing and the
// queue. The helpers from here to def_constants all add to the one class object they are given, so
// the order of def calls for the same name matters across them as well.
void def_queries(handle_class& cls)
{
    // Flag defaults are stored as Python ints and converted on each call that omits them. For
    // status and post_status, 0xFFFFFFFF has all 32 low bits set and so includes each query flag
    // in that range. The pairs get_peer_info and post_peer_info differ in that the first returns
    // the data, while the second is bound directly to the engine's member.
    cls.def("get_peer_info", allow_threads(&get_peer_info))
        .def("post_peer_info", &th::post_peer_info)
        .def("status", allow_threads(&th::status, (arg("flags") = 0xFFFFFFFFu)))
        .def("post_status", &th::post_status, (arg("flags") = 0xFFFFFFFFu))
        .def("get_download_queue", allow_threads(&th::get_download_queue))
        .def("post_download_queue", &th::post_download_queue)
        .def("file_progress", allow_threads(&file_progress, (arg("flags") = 0)))
        .def("post_file_progress", &th::post_file_progress, (arg("flags") = 0))
        .def("trackers", allow_threads(&th::trackers))
        .def("post_trackers", &th::post_trackers)
        .def("replace_trackers", allow_threads(&th::replace_trackers))
        .def("add_tracker", &handle_add_tracker)
        .def("add_url_seed", allow_threads(&th::add_url_seed))
        .def("remove_url_seed", allow_threads(&th::remove_url_seed))
        .def("url_seeds", allow_threads(&th::url_seeds))
        .def("add_http_seed", deprecated("add_http_seed", &no_effect_url))
        .def("remove_http_seed", deprecated("remove_http_seed", &no_effect_url))
        .def("http_seeds", deprecated_allow_threads("http_seeds", &th::http_seeds))
        .def("torrent_file", allow_threads(&th::torrent_file))
        .def("set_metadata", allow_threads(&set_metadata))
        .def("is_valid", allow_threads(&th::is_valid))
        .def("pause", allow_threads(&th::pause, (arg("flags") = 0)))
        .def("resume", allow_threads(&th::resume))
        .def("clear_error", allow_threads(&th::clear_error))
        .def("queue_position", allow_threads(&th::queue_position))
        .def("queue_position_up", allow_threads(&th::queue_position_up))
        .def("queue_position_down", allow_threads(&th::queue_position_down))
        .def("queue_position_top", allow_threads(&th::queue_position_top))
        .def("queue_position_bottom", allow_threads(&th::queue_position_bottom));
}

void def_pieces_and_files(handle_class& cls)
{
    using piece_priority_get = download_priority_t (th::*)(piece_index_t) const;
    using piece_priority_set = void (th::*)(piece_index_t, download_priority_t) const;
    using file_priority_get = download_priority_t (th::*)(file_index_t) const;
    using file_priority_set = void (th::*)(file_index_t, download_priority_t) const;
    // Boost.Python tries the later add_piece first, so data that converts to bytes never reaches
    // the str overload and its deprecation warning. The two piece_priority forms, like the two
    // file_priority forms, are told apart by argument count: index alone reads, index and priority
    // writes. The unary + turns a lambda into a plain function pointer, from which the wrapper can
    // deduce a signature.
    cls.def("add_piece", allow_threads(&add_piece_str, deprecation{"add_piece with str is deprecated"}))
        .def("add_piece", &add_piece_bytes)
        .def("read_piece", allow_threads(&th::read_piece))
        .def("have_piece", allow_threads(&th::have_piece))
        .def("set_piece_deadline",
             allow_threads(&th::set_piece_deadline, (arg("index"), arg("deadline"), arg("flags") = 0)))
        .def("reset_piece_deadline", allow_threads(&th::reset_piece_deadline, (arg("index"))))
        .def("clear_piece_deadlines", allow_threads(&th::clear_piece_deadlines))
        .def("piece_availability", allow_threads(&piece_availability))
        .def("post_piece_availability", &th::post_piece_availability)
        .def("piece_priority", allow_threads(static_cast<piece_priority_get>(&th::piece_priority)))
        .def("piece_priority", allow_threads(static_cast<piece_priority_set>(&th::piece_priority)))
        .def("prioritize_pieces", &prioritize_pieces)
        .def("get_piece_priorities", allow_threads(&th::get_piece_priorities))
        .def("prioritize_files", &prioritize_files)
        .def("get_file_priorities", allow_threads(&th::get_file_priorities))
        .def("file_priority", allow_threads(static_cast<file_priority_get>(&th::file_priority)))
        .def("file_priority", static_cast<file_priority_set>(&th::file_priority))
        .def("file_status", allow_threads(&th::file_status))
        .def("save_resume_data", allow_threads(&th::save_resume_data, (arg("flags") = 0)))
        .def("need_save_resume_data", allow_threads(+[](th const& h) { return h.need_save_resume_data(); }))
        .def("need_save_resume_data", allow_threads(&th::need_save_resume_data, (arg("flags"))));
}

// Boost.Python tries the newest overload first: (seconds, flags) must come last.
void def_announces(handle_class& cls)
{
    using scrape_index = void (th::*)(int) const;
    using scrape_url = void (th::*)(std::string) const;
    // force_reannounce(30, 1) matches the overload registered last, so the 1 is taken as flags and
    // not as a tracker index. To name a tracker by position, pass tracker_idx=1 or give all three
    // arguments, which the two-argument overload cannot accept.
    cls.def("force_reannounce",
            allow_threads(&force_reannounce_index, (arg("seconds"), arg("tracker_idx"), arg("flags") = 0)))
        .def("force_reannounce", allow_threads(&force_reannounce_url, (arg("seconds"), arg("url"), arg("flags") = 0)))
        .def("force_reannounce", allow_threads(&force_reannounce_all, (arg("seconds") = 0, arg("flags") = 0)))
        .def("force_dht_announce", allow_threads(&th::force_dht_announce))
        .def("scrape_tracker", allow_threads(+[](th const& h) { h.scrape_tracker(); }))
        .def("scrape_tracker", allow_threads(static_cast<scrape_index>(&th::scrape_tracker), (arg("index"))))
        .def("scrape_tracker", allow_threads(static_cast<scrape_url>(&th::scrape_tracker), (arg("url"))));
}

void def_running(handle_class& cls)
{
    using set_flags_all = void (th::*)(torrent_flags_t) const;
    using set_flags_mask = void (th::*)(torrent_flags_t, torrent_flags_t) const;
    // set_max_uploads and set_max_connections are bound to the checking functions above, not to
    // the engine's members, while the matching getters go straight to the engine. rename_file has
    // two overloads, of which the bytes one is tried first. The two set_flags forms are chosen by
    // argument count, the longer one taking a mask.
    cls.def("flush_cache", &th::flush_cache)
        .def("set_upload_limit", allow_threads(&th::set_upload_limit))
        .def("upload_limit", allow_threads(&th::upload_limit))
        .def("set_download_limit", allow_threads(&th::set_download_limit))
        .def("download_limit", allow_threads(&th::download_limit))
        .def("connect_peer", &th::connect_peer, (arg("endpoint"), arg("source") = 0, arg("flags") = 13))
        .def("set_max_uploads", &set_max_uploads)
        .def("max_uploads", allow_threads(&th::max_uploads))
        .def("set_max_connections", &set_max_connections)
        .def("max_connections", allow_threads(&th::max_connections))
        .def("move_storage",
             allow_threads(&th::move_storage, (arg("path"), arg("flags") = move_flags_t::always_replace_files)))
        .def("info_hash", allow_threads(&th::info_hash))
        .def("info_hashes", allow_threads(&th::info_hashes))
        .def("force_recheck", allow_threads(&th::force_recheck))
        .def("get_renamed_files", allow_threads(&th::get_renamed_files))
        .def("rename_file", &th::rename_file)
        .def("rename_file", &handle_rename_file_bytes)
        .def("set_ssl_certificate_buffer", &th::set_ssl_certificate_buffer,
             (arg("cert"), arg("private_key"), arg("dh_params")))
        .def("set_ssl_certificate", &th::set_ssl_certificate,
             (arg("cert"), arg("private_key"), arg("dh_params"), arg("passphrase") = std::string()))
        .def("flags", allow_threads(&th::flags))
        .def("set_flags", allow_threads(static_cast<set_flags_all>(&th::set_flags)))
        .def("set_flags", allow_threads(static_cast<set_flags_mask>(&th::set_flags)))
        .def("unset_flags", allow_threads(&th::unset_flags));
}

void def_deprecated(handle_class& cls)
{
    using bool_setter = void (th::*)(bool) const;
    // Some old names lead to the same members as the current ones: piece_priorities to
    // get_piece_priorities, file_priorities to get_file_priorities and get_torrent_info to
    // torrent_file. super_seeding is both a setter and a getter: with a bool it sets, and without
    // arguments it reads.
    cls.def("piece_priorities", deprecated_allow_threads("piece_priorities", &th::get_piece_priorities))
        .def("file_priorities", deprecated_allow_threads("file_priorities", &th::get_file_priorities))
        .def("stop_when_ready", deprecated("stop_when_ready", &th::stop_when_ready))
        .def("super_seeding", deprecated("super_seeding", static_cast<bool_setter>(&th::super_seeding)))
        .def("auto_managed", deprecated("auto_managed", &th::auto_managed))
        .def("set_priority", deprecated("set_priority", &th::set_priority))
        .def("get_torrent_info", deprecated_allow_threads("get_torrent_info", &th::torrent_file))
        .def("super_seeding",
             deprecated_allow_threads("super_seeding", static_cast<bool (th::*)() const>(&th::super_seeding)))
        .def("write_resume_data", deprecated_allow_threads("write_resume_data", &th::write_resume_data))
        .def("is_seed", deprecated_allow_threads("is_seed", &th::is_seed))
        .def("is_finished", deprecated_allow_threads("is_finished", &th::is_finished))
        .def("has_metadata", deprecated_allow_threads("has_metadata", &th::has_metadata))
        .def("use_interface", deprecated("use_interface", &th::use_interface))
        .def("name", deprecated_allow_threads("name", &th::name))
        .def("is_paused", deprecated_allow_threads("is_paused", &th::is_paused))
        .def("is_auto_managed", deprecated_allow_threads("is_auto_managed", &th::is_auto_managed))
        .def("set_upload_mode", deprecated("set_upload_mode", &th::set_upload_mode))
        .def("set_share_mode", deprecated("set_share_mode", &th::set_share_mode))
        .def("apply_ip_filter", deprecated("apply_ip_filter", &th::apply_ip_filter))
        .def("set_sequential_download", deprecated("set_sequential_download", &th::set_sequential_download))
        .def("set_peer_upload_limit", deprecated("set_peer_upload_limit", &th::set_peer_upload_limit))
        .def("set_peer_download_limit", deprecated("set_peer_download_limit", &th::set_peer_download_limit))
        .def("set_ratio", deprecated("set_ratio", &th::set_ratio))
        .def("save_path", deprecated_allow_threads("save_path", &th::save_path))
        .def("set_tracker_login", deprecated("set_tracker_login", &th::set_tracker_login));
}

void def_constants(handle_class& cls)
{
    using ts = torrent_status;
    // Apart from high_priority, each row repeats a name from one of the flag scopes, so
    // torrent_handle.graceful_pause and pause_flags_t.graceful_pause give the same value. A flag
    // added to a scope has to be added here too if both spellings are wanted.
    std::pair<char const*, bp::object> const rows[] = {
        {"ignore_min_interval", bp::object(1)},
        {"high_priority", bp::object(2)},
        {"overwrite_existing", value(add_piece_flags::overwrite_existing)},
        {"piece_granularity", value(piece_granularity)},
        {"graceful_pause", value(graceful_pause)},
        {"flush_disk_cache", value(flush_disk_cache)},
        {"save_info_dict", value(save_info_dict)},
        {"only_if_modified", value(only_if_modified)},
        {"alert_when_available", value(alert_when_available)},
        {"query_distributed_copies", value(ts::query_distributed_copies)},
        {"query_accurate_download_counters", value(ts::query_accurate_download_counters)},
        {"query_last_seen_complete", value(ts::query_last_seen_complete)},
        {"query_pieces", value(ts::query_pieces)},
        {"query_verified_pieces", value(ts::query_verified_pieces)},
        {"query_renamed_files", value(ts::query_renamed_files)},
    };
    for (auto const& [name, v] : rows) cls.attr(name) = v;
}

} // namespace

// Entry point for this part of the module. It depends on the converters for the flag types being
// registered already, because class attributes are converted while it runs.
void register_torrent_handle()
{
    // The enumerations must come before the class: def_running gives move_storage a default of
    // move_flags_t::always_replace_files, and Boost.Python converts a default to a Python object
    // as soon as the method is defined.
    register_handle_enums();
    register_handle_lists();

    // With no init given, Boost.Python exposes the default constructor, so Python can create an
    // empty handle with torrent_handle().
    handle_class cls("torrent_handle");
    // Dicts and sets need equal handles to have equal hashes, so == and hash_value have to change
    // together.
    cls.def(bp::self == bp::self).def(bp::self != bp::self).def(bp::self < bp::self).def("__hash__", &hash_value);
    def_queries(cls);
    def_pieces_and_files(cls);
    def_announces(cls);
    def_running(cls);
    def_deprecated(cls);
    def_constants(cls);

    // By default a member of class type is returned as a reference into its owner, which needs a
    // Python class for that type. return_by_value makes a copy through the type's converter
    // instead. There are only getters, so assigning to a field raises AttributeError.
    bp::class_<open_file_state>("open_file_state")
        .add_property("file_index",
                      bp::make_getter(&open_file_state::file_index, bp::return_value_policy<bp::return_by_value>()))
        .add_property("last_use",
                      bp::make_getter(&open_file_state::last_use, bp::return_value_policy<bp::return_by_value>()))
        .add_property("open_mode",
                      bp::make_getter(&open_file_state::open_mode, bp::return_value_policy<bp::return_by_value>()));

    register_scopes();
}

} // namespace quillon::python
