// Python torrent_info class with file_slice, file_entry, announce_entry and their enums.
#include "bytes.hpp"
#include "entry.hpp"
#include "gil.hpp"
#include "index_check.hpp"
#include "ownership.hpp"
#include "python_error.hpp"
#include "registration.hpp"
#include "string.hpp"

#include "quillon/announce_entry.hpp"
#include "quillon/bencode.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/tracker_event.hpp"

#include <boost/python.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillon::python {

namespace {

namespace bp = boost::python;

using torrent_info_ptr = std::shared_ptr<torrent_info>;

// ---- constructors

torrent_info_ptr from_dict_limits(bp::dict const& metainfo, decode_limits const& limits)
{
    // The dict is encoded to bencoded bytes and then parsed, so it goes through the same parser
    // and the same limits as a .torrent given as bytes. A value that cannot become an entry fails
    // before parsing starts.
    std::string buffer;
    bencode(buffer, entry_from_python(metainfo.ptr()));
    // The span is needed to choose the constructor: a std::string would be taken as a file name,
    // as in from_file_limits. The buffer ends with this function, so the torrent_info cannot refer
    // to it afterwards.
    return std::make_shared<torrent_info>(std::span<char const>(buffer), limits);
}

// The forms without limits pass a default-constructed decode_limits, so each pair shares one path.
torrent_info_ptr from_dict(bp::dict const& metainfo) { return from_dict_limits(metainfo, {}); }

torrent_info_ptr from_bytes_limits(bytes const& buffer, decode_limits const& limits)
{
    // The bytes are viewed, not copied, for the length of the constructor call; the argument keeps
    // them alive until then.
    return std::make_shared<torrent_info>(std::span<char const>(buffer.arr), limits);
}

torrent_info_ptr from_bytes(bytes const& buffer) { return from_bytes_limits(buffer, {}); }

// Only a str names a file: bytes are the .torrent itself.
torrent_info_ptr from_file_limits(bp::str const& filename, decode_limits const& limits)
{
    // utf8_view points into the str object, so the name is copied into a string of its own. A str
    // with no UTF-8 form raises here, before a file is opened.
    return std::make_shared<torrent_info>(std::string(utf8_view(filename.ptr())), limits);
}

torrent_info_ptr from_file(bp::str const& filename) { return from_file_limits(filename, {}); }

// Wrapping the hash in an info_hash_t makes this end at the same constructor as
// torrent_info(info_hash), for callers that hold a bare SHA-1.
torrent_info_ptr from_sha1(sha1_hash const& hash) { return std::make_shared<torrent_info>(info_hash_t(hash)); }

torrent_info_ptr from_sha256(sha256_hash const& hash) { return std::make_shared<torrent_info>(info_hash_t(hash)); }

// ---- web seeds, trackers and nodes

void add_http_seed(torrent_info&, std::string const&, std::string const&, web_seed_entry::headers_t const&) {}

bp::list web_seeds(torrent_info const& ti)
{
    // The result has the two keys that set_web_seeds requires, so a list read here can be edited
    // and handed back.
    warn_deprecated("web_seeds() is deprecated");
    bp::list seeds;
    for (auto const& seed : ti.web_seeds())
    {
        // A new dict is needed on each turn. The list stores references, so one dict reused across
        // the loop would show the last seed in each position.
        bp::dict d;
        d["url"] = seed.url;
        d["auth"] = seed.auth;
        seeds.append(d);
    }
    return seeds;
}

// Every item is read before the torrent_info changes, so a bad one leaves the seeds as they were.
void set_web_seeds(torrent_info& ti, bp::list const& list)
{
    warn_deprecated("set_web_seeds is deprecated");
    std::vector<web_seed_entry> seeds;
    // The items are copied into C++ values in this loop. Both keys are required: a dict without
    // "auth" raises KeyError, even when the seed needs no credentials.
    auto const size = bp::len(list);
    for (long i = 0; i < size; ++i)
    {
        bp::dict const d(list[i]);
        std::string auth = bp::extract<std::string>(d["auth"]);
        std::string url = bp::extract<std::string>(d["url"]);
        // The constructor takes the URL first, though it is read second above. Both are strings,
        // so swapping them would still compile.
        seeds.emplace_back(std::move(url), std::move(auth));
    }
    // The functions here that change a torrent_info go through writable or changing<>, because
    // Python can also hold the session's shared metadata as this same class. A new setter should
    // do the same rather than call ti directly.
    writable(ti).set_web_seeds(std::move(seeds));
}

// A copy of every tracker, taken when the iterator is made.
bp::object torrent_trackers(torrent_info const& ti)
{
    warn_deprecated("trackers() is deprecated");
    bp::list entries;
    // append stores a copy of each entry, so editing a yielded announce_entry does not change the
    // torrent_info.
    for (auto const& tracker : ti.trackers()) entries.append(tracker);
    // PyObject_GetIter returns a new reference, which the handle takes over, and a null would
    // raise. The iterator keeps the list alive after the local variable is gone.
    return bp::object(bp::handle<>(PyObject_GetIter(entries.ptr())));
}

void add_node(torrent_info& ti, std::string const& host, int port)
{
    warn_deprecated("add_node() is deprecated");
    writable(ti).add_node({host, port});
}

std::vector<std::pair<std::string, int>> nodes(torrent_info const& ti)
{
    // The nodes are returned as a copy, so changing the result in Python does not affect the
    // torrent_info.
    warn_deprecated("nodes() is deprecated");
    return ti.nodes();
}

// ---- piece hashes and the old Merkle tree

bytes hash_for_piece(torrent_info const& ti, piece_index_t piece)
{
    // Valid indexes run from 0 to num_pieces() - 1. With 3 pieces, 2 passes while 3 and -1 raise
    // IndexError; negative indexes do not count from the end as they do in a Python list.
    if (piece < piece_index_t(0) || piece >= piece_index_t(ti.num_pieces()))
        raise_error(PyExc_IndexError, "piece index out of range");
    auto const hash = ti.hash_for_piece(piece);
    // The length is given explicitly because a digest may contain zero bytes, at which a string
    // built from the pointer alone would stop.
    return {std::string(hash.data(), sha1_hash::size())};
}

int piece_size(torrent_info const& ti, piece_index_t piece)
{
    // The index is checked against the original layout, before the engine is asked for the size.
    check_piece_index(ti.layout(), piece);
    return ti.piece_size(piece);
}

bp::list merkle_tree(torrent_info const& ti)
{
    warn_deprecated("get_merkle_tree is deprecated");
    bp::list tree;
    // Each node becomes a bytes object of 20 bytes, the form set_merkle_tree reads back.
    for (auto const& hash : ti.merkle_tree()) tree.append(bytes{std::string(hash.data(), sha1_hash::size())});
    return tree;
}

void set_merkle_tree(torrent_info& ti, bp::list const& hashes)
{
    warn_deprecated("set_merkle_tree is deprecated");
    // The new tree is collected here and checked in full, so an error at a later item leaves the
    // old tree in place.
    std::vector<sha1_hash> tree;
    auto const size = bp::len(hashes);
    for (long i = 0; i < size; ++i)
    {
        bytes const item = bp::extract<bytes>(hashes[i]);
        // This check has to precede the span, which reads 20 bytes whatever the item holds. An
        // item of 19 bytes raises ValueError; of a longer one, the first 20 bytes are used.
        if (item.arr.size() < sha1_hash::size()) raise_error(PyExc_ValueError, "short hash length");
        tree.emplace_back(std::span(item.arr.data(), sha1_hash::size()));
    }
    // The tree can be replaced but not resized: a torrent whose tree has 7 nodes takes exactly 7
    // hashes, and one without a tree takes only an empty list.
    if (tree.size() != ti.merkle_tree().size()) raise_error(PyExc_ValueError, "invalid size of merkle tree hashes");
    writable(ti).set_merkle_tree(std::move(tree));
}

// ---- file lists: the Python object shares ownership of the list it shows, so a list that a
// later remap replaces stays valid for those who hold it.

using file_storage_ptr = std::shared_ptr<file_storage>;

// Takes the shared pointer rather than a reference because the returned list lies inside the
// torrent_info. Passing ti as the owner keeps the whole object alive while Python holds the list.
file_storage_ptr layout(torrent_info_ptr const& ti) { return read_only(ti, "torrent_info", ti->layout()); }

file_storage_ptr files(torrent_info_ptr const& ti)
{
    // A renamed list has an owner of its own, so it can outlive its replacement in the
    // torrent_info. Without one, the original layout is the current list.
    if (auto renamed = ti->shared_renamed_files())
    {
        // The reference is taken before the move. Writing *renamed in the call itself would not
        // do, since arguments are evaluated in no fixed order and the pointer may already be
        // empty. The list stays alive because its ownership is only passed on.
        file_storage const& list = *renamed;
        return read_only(std::move(renamed), "torrent_info", list);
    }
    return layout(ti);
}

void rename_torrent_file(torrent_info& ti, file_index_t index, std::string const& new_name)
{
    // The index is checked against the current list before write access is asked for, so a bad
    // index is reported first.
    check_file_index(ti.files(), index);
    writable(ti).rename_file(index, new_name);
}

file_entry file_at(torrent_info const& ti, file_index_t index)
{
    // Checked against files(), the list that includes renames, and then returned as a copy.
    check_file_index(ti.files(), index);
    return ti.file_at(index);
}

bytes info_section(torrent_info const& ti)
{
    // A copy of the raw info section, so the bytes stay valid without the torrent_info. The old
    // name metadata is bound to this function too.
    auto const section = ti.info_section();
    return {std::string(section.begin(), section.end())};
}

// ---- file_entry: a deprecated record

std::shared_ptr<file_entry> make_file_entry()
{
    // The class is registered with no_init and this function as its constructor, so creating a
    // file_entry from Python cannot bypass the warning.
    warn_deprecated("file_entry is deprecated");
    return std::make_shared<file_entry>();
}

// Makes one getter per field from a member pointer, since add_property needs a function for each.
// The plain auto return type gives a copy, not a reference into the entry.
template <auto Field>
auto deprecated_entry_field(file_entry const& e)
{
    warn_deprecated("file_entry is deprecated");
    return e.*Field;
}

// ---- announce_entry: the deprecated fields read the first endpoint's v1 slot

template <char const* Warning>
announce_infohash const* first_slot(announce_entry const& ae)
{
    // The warning is given even when there is no endpoint to read. The result is then null, and
    // the callers below turn that into an empty value. Otherwise it points into ae, so it must not
    // be kept longer than the entry. Later endpoints are not looked at: if the first failed and
    // the second works, these fields show the failure.
    warn_deprecated(Warning);
    return ae.endpoints.empty() ? nullptr : &ae.endpoints.front().info_hashes[0];
}

// These are named arrays because a string literal cannot be a template argument, while the address
// of an object with static storage can.
constexpr char message_warning[] = "message is deprecated";
constexpr char last_error_warning[] = "last_error is deprecated";
constexpr char next_announce_warning[] = "next_announce is deprecated";
constexpr char min_announce_warning[] = "min_announce is deprecated";
constexpr char scrape_incomplete_warning[] = "scrape_incomplete is deprecated";
constexpr char scrape_complete_warning[] = "scrape_complete is deprecated";
constexpr char scrape_downloaded_warning[] = "scrape_downloaded is deprecated";
constexpr char fails_warning[] = "fails is deprecated";
constexpr char updating_warning[] = "updating is deprecated";
constexpr char start_sent_warning[] = "start_sent is deprecated";
constexpr char complete_sent_warning[] = "complete_sent is deprecated";

std::string message(announce_entry const& ae)
{
    // Copied out of the slot, so the Python string does not depend on the entry.
    auto const* slot = first_slot<message_warning>(ae);
    return slot ? slot->message : std::string();
}

error_code last_error(announce_entry const& ae)
{
    auto const* slot = first_slot<last_error_warning>(ae);
    // Without an endpoint this is a default error_code, which means no error.
    return slot ? slot->last_error : error_code();
}

// Shared by next_announce and min_announce. The warning text is a template argument along with the
// field, so each property warns under its own name. Without an endpoint the result is a default
// time point, which is the clock's epoch.
template <char const* Warning, time_point32 announce_infohash::*Field>
time_point32 slot_time(announce_entry const& ae)
{
    auto const* slot = first_slot<Warning>(ae);
    return slot ? slot->*Field : time_point32();
}

// Shared by the three scrape counters; without an endpoint it gives 0.
template <char const* Warning, std::int32_t announce_infohash::*Field>
std::int32_t slot_count(announce_entry const& ae)
{
    auto const* slot = first_slot<Warning>(ae);
    return slot ? slot->*Field : 0;
}

int fails(announce_entry const& ae)
{
    auto const* slot = first_slot<fails_warning>(ae);
    return slot ? slot->fails : 0;
}

bool updating(announce_entry const& ae)
{
    auto const* slot = first_slot<updating_warning>(ae);
    // The null test must come first; with no endpoint the answer is False.
    return slot && slot->updating;
}

bool start_sent(announce_entry const& ae)
{
    auto const* slot = first_slot<start_sent_warning>(ae);
    return slot && slot->start_sent;
}

bool complete_sent(announce_entry const& ae)
{
    auto const* slot = first_slot<complete_sent_warning>(ae);
    return slot && slot->complete_sent;
}

// Returned as a plain int. Boost.Python enumerations are ints too, so the result can still be
// compared with a tracker_source member.
int source(announce_entry const& ae) { return ae.source; }
bool verified(announce_entry const& ae) { return ae.verified; }

bool send_stats(announce_entry const& ae)
{
    warn_deprecated("send_stats is deprecated");
    return ae.send_stats;
}

int next_announce_in(announce_entry const&)
{
    // The entry is not read: the call remains for old hosts and answers 0 for each tracker.
    warn_deprecated("next_announce_in is deprecated");
    return 0;
}

int min_announce_in(announce_entry const&)
{
    warn_deprecated("min_announce_in is deprecated");
    return 0;
}

bool can_announce(announce_entry const& ae, bool is_seed)
{
    warn_deprecated("can_announce() is deprecated");
    // The time is taken at the moment of the call, so the same entry can give a different answer
    // later without having been changed.
    return ae.can_announce(clock_type::now(), is_seed);
}

bool is_working(announce_entry const& ae)
{
    warn_deprecated("is_working is deprecated");
    return ae.is_working();
}

// ---- the shared metadata held as a constant by other records: the session's, which Python reads
// in place but cannot change

struct const_torrent_info_to_python
{
    static PyObject* convert(std::shared_ptr<torrent_info const> const& ti)
    {
        // session_metadata must not return a shared_ptr<torrent_info const>: bp::object would then
        // look up this same converter and recurse without end. The added reference is the one
        // handed to Python, since the temporary object drops its own.
        return bp::incref(bp::object(session_metadata(ti)).ptr());
    }
};

// Default arguments are converted to Python objects as the methods are defined. The tracker_source
// enumeration, used as a default of add_tracker, and a converter for the seed headers must
// therefore be registered before this runs.
void register_torrent_info_class()
{
    using bp::arg;
    using ti = torrent_info;
    using headers = web_seed_entry::headers_t;

    // Boost.Python tries the constructors from the last to the first, skipping those with the
    // wrong number of arguments. torrent_info(d) with a dict thus passes over the hash, copy, file
    // name and bytes forms before reaching from_dict. Adding one that accepts a broad type at the
    // end would hide those above it.
    bp::class_<ti, torrent_info_ptr>("torrent_info", bp::no_init)
        .def(bp::init<info_hash_t const&>((arg("info_hash"))))
        .def("__init__", bp::make_constructor(&from_dict))
        .def("__init__", bp::make_constructor(&from_dict_limits))
        .def("__init__", bp::make_constructor(&from_bytes))
        .def("__init__", bp::make_constructor(&from_bytes_limits))
        .def("__init__", bp::make_constructor(&from_file))
        .def("__init__", bp::make_constructor(&from_file_limits))
        .def(bp::init<ti const&>((arg("ti"))))
        .def("__init__", bp::make_constructor(&from_sha1))
        .def("__init__", bp::make_constructor(&from_sha256))
        .def("add_tracker", &changing<&ti::add_tracker>::call,
             (arg("url"), arg("tier") = 0, arg("source") = source_client))
        .def("add_url_seed", &changing<&ti::add_url_seed>::call,
             (arg("url"), arg("extern_auth") = std::string(), arg("extra_headers") = headers()))
        .def("add_http_seed",
             deprecated("add_http_seed", &add_http_seed,
                        (arg("url"), arg("extern_auth") = std::string(), arg("extra_headers") = headers())))
        .def("web_seeds", &web_seeds)
        .def("set_web_seeds", &set_web_seeds)
        .def(
            "name", +[](ti const& t) { return t.name(); })
        .def(
            "comment", +[](ti const& t) { return t.comment(); })
        .def(
            "creator", +[](ti const& t) { return t.creator(); })
        .def("total_size", &ti::total_size)
        .def("size_on_disk", &ti::size_on_disk)
        .def("piece_length", &ti::piece_length)
        .def("num_pieces", &ti::num_pieces)
        .def("info_hash", &ti::info_hash)
        .def(
            "info_hashes", +[](ti const& t) { return t.info_hashes(); })
        .def("hash_for_piece", &hash_for_piece)
        .def("merkle_tree", deprecated("merkle_tree", &merkle_tree))
        .def("set_merkle_tree", deprecated("set_merkle_tree", &set_merkle_tree))
        .def("piece_size", &piece_size)
        .def("similar_torrents", &ti::similar_torrents)
        .def("collections", &ti::collections)
        .def("ssl_cert", &ti::ssl_cert)
        .def("num_files", &ti::num_files)
        .def("layout", &layout)
        .def("rename_file", deprecated("rename_file", &rename_torrent_file))
        .def("remap_files", deprecated("remap_files", &changing<&ti::remap_files>::call))
        .def("files", deprecated("files", &files))
        .def("orig_files", deprecated("orig_files", &layout))
        .def("file_at", deprecated("file_at", &file_at))
        .def("is_valid", &ti::is_valid)
        .def("priv", &ti::priv)
        .def("is_i2p", &ti::is_i2p)
        .def("is_merkle_torrent", deprecated("is_merkle_torrent", &ti::is_merkle_torrent))
        .def("trackers", &torrent_trackers)
        .def("creation_date", &ti::creation_date)
        .def("add_node", &add_node)
        .def("nodes", &nodes)
        .def("metadata", deprecated("metadata", &info_section))
        .def("metadata_size", deprecated("metadata_size", &ti::metadata_size))
        .def("info_section", &info_section)
        .def("map_block", &ti::map_block)
        .def("map_file", &ti::map_file);
}

void register_announce_entry()
{
    using ae = announce_entry;

    // url, tier and fail_limit can be assigned, but on an entry from torrent_info.trackers() this
    // changes only the copy that Python holds. To apply such changes to a running torrent, pass
    // the entries to torrent_handle.replace_trackers.
    bp::class_<ae>("announce_entry", bp::init<std::string const&>())
        .def_readwrite("url", &ae::url)
        .def_readonly("trackerid", &ae::trackerid)
        .add_property("message", &message)
        .add_property("last_error", &last_error)
        .add_property("next_announce", &slot_time<next_announce_warning, &announce_infohash::next_announce>)
        .add_property("min_announce", &slot_time<min_announce_warning, &announce_infohash::min_announce>)
        .add_property("scrape_incomplete",
                      &slot_count<scrape_incomplete_warning, &announce_infohash::scrape_incomplete>)
        .add_property("scrape_complete", &slot_count<scrape_complete_warning, &announce_infohash::scrape_complete>)
        .add_property("scrape_downloaded",
                      &slot_count<scrape_downloaded_warning, &announce_infohash::scrape_downloaded>)
        .def_readwrite("tier", &ae::tier)
        .def_readwrite("fail_limit", &ae::fail_limit)
        .add_property("source", &source)
        .add_property("verified", &verified)
        .add_property("fails", &fails)
        .add_property("updating", &updating)
        .add_property("start_sent", &start_sent)
        .add_property("complete_sent", &complete_sent)
        .add_property("send_stats", &send_stats)
        .def("next_announce_in", deprecated("next_announce_in", &next_announce_in))
        .def("min_announce_in", deprecated("min_announce_in", &min_announce_in))
        .def("can_announce", deprecated("can_announce", &can_announce))
        .def("is_working", deprecated("is_working", &is_working))
        .def("reset", deprecated("reset", &ae::reset))
        .def("trim", deprecated("trim", &ae::trim));
}

} // namespace

void register_torrent_info()
{
    // file_index is returned by value because it uses its own index type, which is converted
    // rather than exposed as a class. It has no setter, unlike offset and size.
    bp::class_<file_slice>("file_slice")
        .add_property("file_index",
                      bp::make_getter(&file_slice::file_index, bp::return_value_policy<bp::return_by_value>()))
        .def_readwrite("offset", &file_slice::offset)
        .def_readwrite("size", &file_slice::size);

    bp::enum_<protocol_version>("protocol_version").value("V1", protocol_version::V1).value("V2", protocol_version::V2);

    // Must stay ahead of register_torrent_info_class, whose add_tracker has source_client as a
    // default.
    bp::enum_<tracker_source>("tracker_source")
        .value("source_torrent", source_torrent)
        .value("source_client", source_client)
        .value("source_magnet_link", source_magnet_link)
        .value("source_tex", source_tex);

    register_torrent_info_class();

    // filehash is returned as a reference into the entry, and the policy keeps the entry alive
    // while Python holds the hash. path, symlink_path, filehash and mtime are read without a
    // warning; the six properties below them warn on each read.
    bp::class_<file_entry>("file_entry", bp::no_init)
        .def("__init__", bp::make_constructor(&make_file_entry))
        .def_readwrite("path", &file_entry::path)
        .def_readwrite("symlink_path", &file_entry::symlink_path)
        .add_property("filehash", bp::make_getter(&file_entry::filehash, bp::return_internal_reference<>()),
                      bp::make_setter(&file_entry::filehash))
        .def_readwrite("mtime", &file_entry::mtime)
        .add_property("pad_file", &deprecated_entry_field<&file_entry::pad_file>)
        .add_property("executable_attribute", &deprecated_entry_field<&file_entry::executable_attribute>)
        .add_property("hidden_attribute", &deprecated_entry_field<&file_entry::hidden_attribute>)
        .add_property("symlink_attribute", &deprecated_entry_field<&file_entry::symlink_attribute>)
        .add_property("offset", &deprecated_entry_field<&file_entry::offset>)
        .add_property("size", &deprecated_entry_field<&file_entry::size>);

    register_announce_entry();

    // Kept in a named variable because the macro below expands to one statement per event, each
    // adding to it.
    bp::enum_<event_t> events("event_t");
// #name turns the enumerator into its Python name, so the two spellings cannot differ, and an
// event added to the list appears in Python without a change here.
#define QUILLON_EVENT_VALUE(name) events.value(#name, event_t::name);
    QUILLON_TRACKER_EVENTS(QUILLON_EVENT_VALUE)
#undef QUILLON_EVENT_VALUE

    bp::to_python_converter<std::shared_ptr<torrent_info const>, const_torrent_info_to_python>();
    // The class holds a pointer to a non-const torrent_info. This rule lets Python pass such an
    // object to functions that ask for a pointer to const, sharing the object instead of copying
    // it.
    bp::implicitly_convertible<torrent_info_ptr, std::shared_ptr<torrent_info const>>();
    bp::implicitly_convertible<boost::shared_ptr<torrent_info>, boost::shared_ptr<torrent_info const>>();
}

} // namespace quillon::python
