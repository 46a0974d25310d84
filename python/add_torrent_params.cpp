// Python add_torrent_params: the class with every field, the older dictionary form, and the
// functions between parameters and resume data or .torrent files.
#include "add_torrent_params.hpp"

#include "bytes.hpp"
#include "converters.hpp"
#include "ownership.hpp"
#include "python_error.hpp"

#include "quillon/read_resume_data.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/write_resume_data.hpp"

#include <boost/python.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillon::python {

namespace {

namespace bp = boost::python;
using atp = add_torrent_params;

// A read hands out a copy: changing what it returns leaves the parameters as they were.
template <typename Field>
bp::object copied(Field atp::*field)
{
    // The by-value policy must be spelled out: for a class type, Boost.Python's default getter can
    // hand out a reference into the owning object instead.
    return bp::make_getter(field, bp::return_value_policy<bp::return_by_value>());
}

template <typename Field>
void def_copied(bp::class_<atp>& cls, char const* name, Field atp::*field)
{
    // In Python, p.trackers.append(x) therefore changes a temporary copy; to change the field, a
    // caller edits the copy and assigns the whole value back through the setter.
    cls.add_property(name, copied(field), bp::make_setter(field));
}

// A reference into the parameters, which it keeps alive.
template <typename Field>
void def_referenced(bp::class_<atp>& cls, char const* name, Field atp::*field)
{
    // The setter assigns into the same member the reference points at, so a hash object fetched
    // earlier from these parameters shows a value assigned later.
    cls.add_property(name, bp::make_getter(field, bp::return_internal_reference<>()), bp::make_setter(field));
}

// ---- the dictionary form

template <typename Field>
void assign(Field& field, PyObject* value)
{
    // The conversion finishes before the assignment starts, so an exception from it leaves the
    // field with its old value.
    field = from_python<Field>(value);
}

// The length of a hash value, or TypeError for an object that has none. bytes and bytearray
// (subclasses too) count the bytes they hold: a subclass's __len__ can say anything.
std::size_t length_of(PyObject* value)
{
    if (is_bytes_like(value)) return bytes_like_view(value).size();
    Py_ssize_t const size = PyObject_Length(value);
    // -1 is the C API's error mark and the Python exception is already set, so it is passed on as
    // it stands rather than replaced.
    if (size == -1) bp::throw_error_already_set();
    return static_cast<std::size_t>(size);
}

// From a value whose length is the hash's: anything but bytes-like gets the converter's TypeError.
template <typename Hash>
Hash hash_from_py_bytes(PyObject* value)
{
    // The temporary bytes object lives until the end of the full expression, so the span stays
    // valid while Hash is built from it. No length is checked here: callers compare it with
    // Hash::size() first.
    return Hash(std::span<char const>(from_python<bytes>(value).arr));
}

void set_ti(atp& p, PyObject* value)
{
    // None sets no metadata.
    if (value == Py_None) return;
    // The parameters never share the caller's object.
    p.ti = std::make_shared<torrent_info>(from_python<torrent_info const&>(value));
}

// Another length is passed over.
void set_info_hash(atp& p, PyObject* value)
{
    // A 19-byte value is ignored silently, while an object without a length raises TypeError in
    // length_of. A list of 20 items passes the length test and is then refused by the bytes
    // conversion.
    if (length_of(value) == sha1_hash::size()) p.info_hash = hash_from_py_bytes<sha1_hash>(value);
}

void set_info_hashes(atp& p, PyObject* value)
{
    // A real info_hash_t skips the measuring and goes straight to the last conversion. The __len__
    // test keeps length_of from raising its own error for an object without a length, so that one
    // also reaches the last conversion.
    if (!bp::extract<info_hash_t const&>(value).check() && PyObject_HasAttrString(value, "__len__"))
    {
        std::size_t const size = length_of(value);
        // The length picks the version: 20 bytes make a v1 hash and 32 bytes a v2 hash. A 21-byte
        // value matches neither and falls through to the TypeError below, unlike in set_info_hash,
        // which ignores it.
        if (size == sha1_hash::size())
        {
            p.info_hashes = info_hash_t(hash_from_py_bytes<sha1_hash>(value));
            return;
        }
        if (size == sha256_hash::size())
        {
            p.info_hashes = info_hash_t(hash_from_py_bytes<sha256_hash>(value));
            return;
        }
    }
    // Anything else gets the converter's TypeError.
    p.info_hashes = from_python<info_hash_t>(value);
}

void set_resume_data(atp& p, PyObject* value)
{
    warn_deprecated("the resume_data member is deprecated");
    std::string const data = from_python<std::string>(value);
    // Copying by iterator range keeps zero bytes, which binary resume data may contain.
    p.resume_data.assign(data.begin(), data.end());
}

void set_http_seeds(atp& p, PyObject* value)
{
    warn_deprecated("the http_seeds member is deprecated");
    assign(p.http_seeds, value);
}

void set_url(atp& p, PyObject* value)
{
    warn_deprecated("the url member is deprecated");
    assign(p.url, value);
}

// Taking the member pointer as a template argument yields one plain function per field, so its
// address fits dict_key::set without any captured state.
template <auto Field>
void set_params_field(atp& p, PyObject* value)
{
    assign(p.*Field, value);
}

// Pairs an accepted key with the function that converts and stores its value. Names are views of
// string literals and setters are plain function pointers, which lets the table be constexpr.
struct dict_key
{
    std::string_view name;
    // The value is a borrowed reference; the caller keeps it alive for the length of the call.
    void (*set)(atp&, PyObject*);
};

// Exactly the keys the dictionary form accepts.
constexpr std::array<dict_key, 20> dict_keys{{
    {"ti", &set_ti},
    {"info_hash", &set_info_hash},
    {"info_hashes", &set_info_hashes},
    {"name", &set_params_field<&atp::name>},
    {"save_path", &set_params_field<&atp::save_path>},
    {"part_file_dir", &set_params_field<&atp::part_file_dir>},
    {"resume_data", &set_resume_data},
    {"storage_mode", &set_params_field<&atp::storage_mode>},
    {"trackers", &set_params_field<&atp::trackers>},
    {"url_seeds", &set_params_field<&atp::url_seeds>},
    {"http_seeds", &set_http_seeds},
    {"dht_nodes", &set_params_field<&atp::dht_nodes>},
    {"banned_peers", &set_params_field<&atp::banned_peers>},
    {"peers", &set_params_field<&atp::peers>},
    {"flags", &set_params_field<&atp::flags>},
    {"trackerid", &set_params_field<&atp::trackerid>},
    {"url", &set_url},
    {"renamed_files", &set_params_field<&atp::renamed_files>},
    {"file_priorities", &set_params_field<&atp::file_priorities>},
    {"root_certificate", &set_params_field<&atp::root_certificate>},
}};

// ---- module functions

add_torrent_params read_resume_data_default(bytes const& buffer)
{
    // The span views the buffer's bytes in place, so the buffer has to outlive the parse, which it
    // does as the caller's argument.
    return read_resume_data(std::span<char const>(buffer.arr));
}

add_torrent_params read_resume_data_limits(bytes const& buffer, decode_limits const& limits)
{
    return read_resume_data(std::span<char const>(buffer.arr), limits);
}

entry write_resume_data_entry(atp const& p) { return write_resume_data(p); }

bp::object as_bytes(std::vector<char> const& buffer)
{
    // The handle takes over the new reference and throws if Python returned null, as on a failed
    // allocation. An empty buffer gives an empty bytes object.
    return bp::object(bp::handle<>(PyBytes_FromStringAndSize(buffer.data(), std::ssize(buffer))));
}

bp::object write_resume_data_bytes(atp const& p) { return as_bytes(write_resume_data_buf(p)); }

// A function pointer carries no default arguments, so the default for flags is given again at
// registration.
entry write_torrent_file_entry(atp const& p, write_torrent_flags_t flags) { return write_torrent_file(p, flags); }

bp::object write_torrent_file_bytes(atp const& p, write_torrent_flags_t flags)
{
    return as_bytes(write_torrent_file_buf(p, flags));
}

} // namespace

add_torrent_params copy_for_release(add_torrent_params const& params)
{
    add_torrent_params copy = params;
    // Copying the parameters copies just the shared_ptr, which would leave both records pointing
    // at one mutable torrent_info. Its copy constructor separates them, though the immutable info
    // section stays shared. A null ti stays null.
    if (copy.ti) copy.ti = std::make_shared<torrent_info>(*copy.ti);
    return copy;
}

add_torrent_params dict_to_add_torrent_params(bp::object const& params)
{
    // A plain dict is read directly, while a subclass or another mapping is asked through its own
    // items(), so an override counts. Either way the pairs are in a list before the first setter
    // runs, so Python code run by a conversion can't disturb the loop by changing the mapping.
    bp::list const items = PyDict_CheckExact(params.ptr()) ? bp::list(bp::handle<>(PyDict_Items(params.ptr())))
                                                           : bp::list(params.attr("items")());
    add_torrent_params p;
    auto const size = bp::len(items);
    for (long i = 0; i < size; ++i)
    {
        bp::object const item = items[i];
        std::string const key = from_python<std::string>(bp::object(item[0]).ptr());
        auto const known =
            std::find_if(dict_keys.begin(), dict_keys.end(), [&](dict_key const& k) { return k.name == key; });
        // One unknown key fails the whole call; p is local, so no half-filled parameters reach the
        // caller.
        if (known == dict_keys.end()) raise_error(PyExc_KeyError, ("unknown name in torrent params: " + key).c_str());
        // Setters run in the mapping's order. The temporary object holds the value's reference
        // until the setter returns.
        known->set(p, bp::object(item[1]).ptr());
    }
    return p;
}

void register_add_torrent_params()
{
    // Strings and numbers use def_readwrite, which already returns them by value. Containers and
    // other class-typed fields need an explicit choice between def_copied and def_referenced.
    bp::class_<atp> cls("add_torrent_params");
    cls.def_readwrite("version", &atp::version);
    def_copied(cls, "ti", &atp::ti);
    def_copied(cls, "trackers", &atp::trackers);
    def_copied(cls, "tracker_tiers", &atp::tracker_tiers);
    def_copied(cls, "dht_nodes", &atp::dht_nodes);
    cls.def_readwrite("name", &atp::name)
        .def_readwrite("save_path", &atp::save_path)
        .def_readwrite("part_file_dir", &atp::part_file_dir)
        .def_readwrite("storage_mode", &atp::storage_mode);
    def_copied(cls, "file_priorities", &atp::file_priorities);
    cls.def_readwrite("trackerid", &atp::trackerid);
    def_copied(cls, "flags", &atp::flags);
    cls.def_readwrite("max_uploads", &atp::max_uploads)
        .def_readwrite("max_connections", &atp::max_connections)
        .def_readwrite("upload_limit", &atp::upload_limit)
        .def_readwrite("download_limit", &atp::download_limit)
        .def_readwrite("total_uploaded", &atp::total_uploaded)
        .def_readwrite("total_downloaded", &atp::total_downloaded)
        .def_readwrite("active_time", &atp::active_time)
        .def_readwrite("finished_time", &atp::finished_time)
        .def_readwrite("seeding_time", &atp::seeding_time)
        .def_readwrite("added_time", &atp::added_time)
        .def_readwrite("completed_time", &atp::completed_time)
        .def_readwrite("last_seen_complete", &atp::last_seen_complete)
        .def_readwrite("last_download", &atp::last_download)
        .def_readwrite("last_upload", &atp::last_upload)
        .def_readwrite("num_complete", &atp::num_complete)
        .def_readwrite("num_incomplete", &atp::num_incomplete)
        .def_readwrite("num_downloaded", &atp::num_downloaded);
    def_referenced(cls, "info_hash", &atp::info_hash);
    def_referenced(cls, "info_hashes", &atp::info_hashes);
    def_copied(cls, "http_seeds", &atp::http_seeds);
    def_copied(cls, "url_seeds", &atp::url_seeds);
    def_copied(cls, "peers", &atp::peers);
    def_copied(cls, "banned_peers", &atp::banned_peers);
    def_copied(cls, "unfinished_pieces", &atp::unfinished_pieces);
    def_copied(cls, "have_pieces", &atp::have_pieces);
    def_copied(cls, "verified_pieces", &atp::verified_pieces);
    def_copied(cls, "piece_priorities", &atp::piece_priorities);
    def_copied(cls, "merkle_tree", &atp::merkle_tree);
    def_copied(cls, "renamed_files", &atp::renamed_files);
    cls.def_readwrite("url", &atp::url);
    def_copied(cls, "resume_data", &atp::resume_data);
    cls.def_readwrite("comment", &atp::comment)
        .def_readwrite("created_by", &atp::created_by)
        .def_readwrite("creation_date", &atp::creation_date)
        .def_readwrite("root_certificate", &atp::root_certificate);
}

void register_resume_data_functions()
{
    bp::def("read_resume_data", &read_resume_data_default);
    // Both overloads share one Python name and differ in argument count, so a call with limits
    // reaches this one.
    bp::def("read_resume_data", &read_resume_data_limits);
    bp::def("write_resume_data", &write_resume_data_entry);
    bp::def("write_resume_data_buf", &write_resume_data_bytes);
    // The default is stored as a Python int 0, so omitting flags relies on a registered converter
    // from int to write_torrent_flags_t.
    bp::def("write_torrent_file", &write_torrent_file_entry, (bp::arg("atp"), bp::arg("flags") = 0));
    bp::def("write_torrent_file_buf", &write_torrent_file_bytes, (bp::arg("atp"), bp::arg("flags") = 0));
}

} // namespace quillon::python
