// Python torrent-creation classes: create_file_entry, create_torrent with its flag constants, and
// the directory walk and piece hashing as module functions.
#include <boost/python.hpp>
#include <memory>

#include "bytes.hpp"
#include "entry.hpp"
#include "gil.hpp"
#include "ownership.hpp"
#include "path_predicate.hpp"
#include "registration.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/list_files.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon::python {
namespace {

namespace bp = boost::python;
using bp::arg;
using create_torrent_ptr = std::shared_ptr<create_torrent>;

// ---- create_file_entry

create_file_entry* new_create_file_entry(std::string filename, std::int64_t size, std::uint8_t flags,
                                         std::int64_t mtime, std::string symlink)
{
    // make_constructor() hands the raw pointer to the new Python object, which owns it from then
    // on and deletes it. Both strings arrive by value, so they can be moved into the entry.
    return new create_file_entry(std::move(filename), size, file_flags_t(flags), mtime, std::move(symlink));
}

// A plain number of the width the constructor takes, so a flags value read from one entry can be
// passed to another.
std::uint8_t entry_flags(create_file_entry const& e) { return static_cast<std::uint8_t>(e.flags); }

// Each append makes a Python object with its own copy of the entry, so the list stays valid after
// the vector is gone; the list_files() wrappers pass a temporary.
bp::list to_python_list(std::vector<create_file_entry> const& files)
{
    bp::list out;
    for (create_file_entry const& f : files) out.append(f);
    return out;
}

// ---- create_torrent constructors

create_torrent_ptr from_file_list(std::vector<create_file_entry> files, int piece_size, std::uint32_t flags)
{
    // The vector was built for this call from the Python argument, so it is moved into the creator
    // instead of copied again.
    return std::make_shared<create_torrent>(std::move(files), piece_size, create_flags_t(flags));
}

// The non-const reference makes Boost.Python look for an existing file_storage object; a list of
// entries does not match and goes to from_file_list() instead.
create_torrent_ptr from_file_storage(file_storage& fs, int piece_size, std::uint32_t flags)
{
    warn_deprecated("create_torrent constructor from file_storage is deprecated");
    return std::make_shared<create_torrent>(writable(fs), piece_size, create_flags_t(flags));
}

// Takes no piece size or flags: the torrent_info is the creator's only input.
create_torrent_ptr from_torrent_info(torrent_info const& ti)
{
    warn_deprecated("create_torrent constructor from torrent_info is deprecated");
    return std::make_shared<create_torrent>(ti);
}

// ---- methods

bp::object generate(create_torrent const& ct)
{
    entry const e = ct.generate();
    // entry_to_python() returns a new reference. The handle takes it over without adding one, so
    // the object ends up as the sole owner and nothing leaks.
    return bp::object(bp::handle<>(entry_to_python(e)));
}

bytes generate_buf(create_torrent const& ct)
{
    // Copied by iterator range, not as a C string, because bencoded data can hold zero bytes and
    // must keep its full length.
    std::vector<char> const buffer = ct.generate_buf();
    return bytes{std::string(buffer.begin(), buffer.end())};
}

// Takes the shared_ptr and not a plain reference, so that read_only() gets the creator's ownership
// along with the reference to its files.
std::shared_ptr<file_storage> creator_files(create_torrent_ptr const& ct)
{
    return read_only(ct, "create_torrent", ct->files());
}

// Valid indexes run from 0 to num_pieces() - 1: with 10 pieces, 9 passes while 10 and -1 raise
// IndexError. Negative indexes do not count from the end as in a Python list, and a creator with
// no pieces refuses every index.
void check_piece(create_torrent const& ct, piece_index_t piece)
{
    if (piece < piece_index_t(0) || piece >= piece_index_t(ct.num_pieces()))
        raise_error(PyExc_IndexError, "invalid piece index");
}

// The first 20 bytes; a longer text is taken with a warning.
sha1_hash hash_argument(bytes const& hash)
{
    // The sha1_hash constructor below gets a pointer and no length, so this check is what keeps it
    // from reading past the text. 19 bytes raise ValueError, 20 pass silently, and 32 pass with a
    // warning, their last 12 ignored.
    if (hash.arr.size() < sha1_hash::size()) raise_error(PyExc_ValueError, "short hash length");
    if (hash.arr.size() > sha1_hash::size()) warn_deprecated("long hash length. this will work, but is deprecated");
    return sha1_hash(hash.arr.data());
}

void set_hash(create_torrent& ct, piece_index_t piece, bytes const& hash)
{
    // The index is checked before the hash, so a call with both wrong raises IndexError. The
    // creator is changed only once both have passed.
    check_piece(ct, piece);
    ct.set_hash(piece, hash_argument(hash));
}

void set_file_hash(create_torrent& ct, file_index_t file, bytes const& hash)
{
    warn_deprecated("set_file_hash() is deprecated");
    // The same half-open range as check_piece(), over files: with 3 files, 0 to 2 pass. The size
    // is cast to int because the index type is built from one.
    if (file < file_index_t(0) || file >= file_index_t(static_cast<int>(ct.file_list().size())))
        raise_error(PyExc_IndexError, "file index out of range");
    ct.set_file_hash(file, hash_argument(hash));
}

int creator_piece_size(create_torrent const& ct, piece_index_t piece)
{
    // The same check as in set_hash(), so reading and writing a piece accept the same indexes.
    check_piece(ct, piece);
    return ct.piece_size(piece);
}

void creator_add_node(create_torrent& ct, std::string host, int port) { ct.add_node({std::move(host), port}); }
void creator_add_tracker(create_torrent& ct, std::string const& url, int tier) { ct.add_tracker(url, tier); }
void add_url_seed(create_torrent& ct, std::string const& url) { ct.add_url_seed(url); }
void creator_add_http_seed(create_torrent& ct, std::string const& url) { ct.add_http_seed(url); }
void add_collection(create_torrent& ct, std::string const& name) { ct.add_collection(name); }
// Passed as a C string, so the comment ends at the first zero byte in the text; set_creator()
// below does the same.
void set_comment(create_torrent& ct, std::string const& text) { ct.set_comment(text.c_str()); }
void set_creator(create_torrent& ct, std::string const& text) { ct.set_creator(text.c_str()); }
void set_root_cert(create_torrent& ct, std::string const& pem) { ct.set_root_cert(pem); }

// ---- module functions

bp::list list_all_files(std::string const& path, std::uint32_t flags)
{
    // The walk has finished before the first Python object is made from its result.
    return to_python_list(list_files(path, create_flags_t(flags)));
}

// The walk keeps the interpreter lock: the predicate calls Python.
bp::list list_filtered_files(std::string const& path, path_predicate const& predicate, std::uint32_t flags)
{
    return to_python_list(list_files(path, engine_predicate(predicate), create_flags_t(flags)));
}

// Hashing keeps the interpreter lock, so the progress callback runs as any Python code does on this
// thread, and other Python threads wait until the hashing ends. It reads into a private copy of the
// creator whose hashes replace the creator's when the hashing ends, even when it stopped early:
// what the callback, or another thread while the callback releases the lock, sets meanwhile never
// meets the hashing's own stores. A raising callback stops new reads; its exception is raised once
// the reads in flight are done.
void hash_pieces(create_torrent& ct, std::string const& path, bp::object const* callback)
{
    // Stays empty when there is no callback, which is how the engine is told to report no
    // progress.
    std::function<void(piece_index_t)> progress;
    if (callback)
        progress = [callback](piece_index_t piece) {
            // The callback gets a plain Python int, so it needs no knowledge of the engine's index
            // type.
            bp::object const number(static_cast<int>(piece));
            // A nonzero result means that the call left a Python error pending. Throwing carries
            // it out through the engine's hashing as a C++ exception, and Boost.Python hands the
            // pending error back to the caller.
            if (call_python(callback->ptr(), number.ptr(), python_result::dropped) != 0) bp::throw_error_already_set();
        };
    // The hand-over sits in a destructor so that it happens on every way out: normal return, the
    // system_error thrown below, or an exception from the callback. The initializer first binds ct
    // as a reference and then copies it into hashed, so the member order matters.
    struct store_hashes
    {
        ~store_hashes() { ct.take_piece_hashes(std::move(hashed)); }
        create_torrent& ct;
        create_torrent hashed;
    } store{ct, ct};
    error_code ec;
    set_piece_hashes(store.hashed, path, progress, ec);
    // Thrown while store is still alive: unwinding runs its destructor, so the hashes made before
    // the failure still reach the creator.
    if (ec) throw boost::system::system_error(ec);
}

// Two functions with different argument counts, so that Python sees one set_piece_hashes() with an
// optional third argument.
void set_piece_hashes_plain(create_torrent& ct, std::string const& path) { hash_pieces(ct, path, nullptr); }
void set_piece_hashes_progress(create_torrent& ct, std::string const& path, bp::object const& callback)
{
    hash_pieces(ct, path, &callback);
}

// Holds nothing; it only gives the flag constants a Python class to be attributes of.
struct create_torrent_flags_scope
{};

} // namespace

void register_create_torrent()
{
    // no_init leaves the constructor below as the only one. Its default values live in the keyword
    // list, not in the C++ signature. The strings are returned by value, so what Python gets does
    // not depend on the entry's lifetime.
    bp::class_<create_file_entry>("create_file_entry", bp::no_init)
        .def("__init__", bp::make_constructor(&new_create_file_entry, bp::default_call_policies(),
                                              (arg("filename"), arg("size"), arg("flags") = 0, arg("mtime") = 0,
                                               arg("symlink") = std::string())))
        .add_property("filename",
                      bp::make_getter(&create_file_entry::filename, bp::return_value_policy<bp::return_by_value>()))
        .def_readonly("size", &create_file_entry::size)
        .add_property("flags", &entry_flags)
        .def_readonly("mtime", &create_file_entry::mtime)
        .add_property("symlink",
                      bp::make_getter(&create_file_entry::symlink, bp::return_value_policy<bp::return_by_value>()));

    // Held by shared_ptr, as the constructors return one and creator_files() asks for one.
    // noncopyable only stops Boost.Python from registering a by-value conversion; the C++ type is
    // still copied in hash_pieces().
    bp::class_<create_torrent, create_torrent_ptr, boost::noncopyable> ct("create_torrent", bp::no_init);
    // Boost.Python tries overloads from the last defined to the first. A list with a piece size
    // fails the torrent_info form on argument count and the file_storage form on type, then lands
    // here.
    ct.def("__init__", bp::make_constructor(&from_file_list, bp::default_call_policies(),
                                            (arg("files"), arg("piece_size") = 0, arg("flags") = 0)))
        .def("__init__", bp::make_constructor(&from_file_storage, bp::default_call_policies(),
                                              (arg("storage"), arg("piece_size") = 0, arg("flags") = 0)))
        .def("__init__", bp::make_constructor(&from_torrent_info))
        .def("generate", &generate)
        .def("generate_buf", &generate_buf)
        .def("files", &creator_files)
        .def("set_comment", &set_comment)
        .def("set_creator", &set_creator)
        .def("set_creation_date", &create_torrent::set_creation_date)
        .def("set_hash", &set_hash)
        .def("set_file_hash", &set_file_hash)
        .def("add_url_seed", &add_url_seed)
        .def("add_http_seed", deprecated("add_http_seed", &creator_add_http_seed))
        .def("add_node", &creator_add_node)
        .def("add_tracker", &creator_add_tracker, (arg("announce_url"), arg("tier") = 0))
        .def("set_priv", &create_torrent::set_priv)
        .def("num_pieces", &create_torrent::num_pieces)
        .def("piece_length", &create_torrent::piece_length)
        .def("piece_size", &creator_piece_size)
        .def("priv", &create_torrent::priv)
        .def("set_root_cert", &set_root_cert, (arg("pem")))
        .def("add_collection", &add_collection)
        .def("add_similar_torrent", &create_torrent::add_similar_torrent, (arg("sha1_hash")));

    // Flags become plain ints, the type the constructors and list_files() accept, so Python code
    // can combine them with |.
    auto const value = [](create_flags_t f) { return static_cast<std::uint32_t>(f); };
    ct.attr("optimize_alignment") = value(create_flags::optimize_alignment);
    ct.attr("merkle") = value(create_flags::merkle);
    ct.attr("v2_only") = value(create_flags::v2_only);
    ct.attr("v1_only") = value(create_flags::v1_only);
    ct.attr("canonical_files") = value(create_flags::canonical_files);
    ct.attr("modification_time") = value(create_flags::modification_time);
    ct.attr("symlinks") = value(create_flags::symlinks);
    ct.attr("no_attributes") = value(create_flags::no_attributes);
    ct.attr("canonical_files_no_tail_padding") = value(create_flags::canonical_files_no_tail_padding);

    // A second home for some of the same values. optimize is found only here, while v1_only and
    // the canonical_files flags are only on create_torrent.
    bp::class_<create_torrent_flags_scope> scope("create_torrent_flags_t");
    scope.attr("optimize") = value(create_flags::optimize);
    scope.attr("optimize_alignment") = value(create_flags::optimize_alignment);
    scope.attr("merkle") = value(create_flags::merkle);
    scope.attr("v2_only") = value(create_flags::v2_only);
    scope.attr("modification_time") = value(create_flags::modification_time);
    scope.attr("symlinks") = value(create_flags::symlinks);

    bp::def("list_files", &list_all_files, (arg("path"), arg("flags") = 0));
    // Tried before the overload above. The predicate has no default, so a call with just a path
    // falls through to the unfiltered walk.
    bp::def("list_files", &list_filtered_files, (arg("path"), arg("predicate"), arg("flags") = 0));
    bp::def("set_piece_hashes", &set_piece_hashes_plain);
    bp::def("set_piece_hashes", &set_piece_hashes_progress);
}

} // namespace quillon::python
