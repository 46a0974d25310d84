// Python file_storage class with its iterator and flag constants, the renamed_files overlay and the filenames view.
#include "bytes.hpp"
#include "gil.hpp"
#include "index_check.hpp"
#include "ownership.hpp"
#include "path_predicate.hpp"
#include "python_error.hpp"
#include "registration.hpp"

#include "quillon/file_storage.hpp"
#include "quillon/list_files.hpp"
#include "quillon/renamed_files.hpp"

#include <boost/python.hpp>
#include <boost/python/object/iterator_core.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace quillon::python {

namespace {

namespace bp = boost::python;

// The engine call after the file or piece check.
template <auto Fn>
auto file_checked(file_storage const& fs, file_index_t index)
{
    check_file_index(fs, index);
    // Fn is fixed at compile time, so each instantiation is an ordinary function whose signature
    // Boost.Python can read. The plain auto result drops any reference, so what goes to Python is
    // a value and needs no lifetime policy.
    return (fs.*Fn)(index);
}

// The same wrapper for calls that take a piece; file and piece indices have different ranges, so
// the two must not be exchanged at registration.
template <auto Fn>
auto piece_checked(file_storage const& fs, piece_index_t piece)
{
    check_piece_index(fs, piece);
    return (fs.*Fn)(piece);
}

// Shared by both bytes overloads, whether the path or the link path is the bytes argument.
constexpr char bytes_path_warning[] = "add_file with bytes is deprecated";

// Like the other bindings here that change a file_storage, this one goes through writable()
// instead of using fs directly. A new mutator has to do the same.
void add_file(file_storage& fs, std::string const& path, std::int64_t size, file_flags_t flags, std::int64_t mtime,
              std::string const& linkpath)
{
    writable(fs).add_file(path, size, flags, mtime, linkpath);
}

void add_file_bytes_path(file_storage& fs, bytes const& path, std::int64_t size, file_flags_t flags, std::int64_t mtime,
                         std::string const& linkpath)
{
    warn_deprecated(bytes_path_warning);
    writable(fs).add_file(path.arr, size, flags, mtime, linkpath);
}

// Registered without defaults, so it can match only when all five arguments are given; a call that
// omits linkpath falls to another overload.
void add_file_bytes_link(file_storage& fs, std::string const& path, std::int64_t size, file_flags_t flags,
                         std::int64_t mtime, bytes const& linkpath)
{
    warn_deprecated(bytes_path_warning);
    writable(fs).add_file(path, size, flags, mtime, linkpath.arr);
}

void add_file_entry(file_storage& fs, file_entry const& entry)
{
    warn_deprecated("this overload of add_file() is deprecated");
    writable(fs).add_file(entry);
}

file_entry at(file_storage const& fs, file_index_t index)
{
    check_file_index(fs, index);
    return fs.at(index);
}

// Reads each entry from the list when it is reached, so a rename made meanwhile shows. The end is
// the number of files at the start, or fewer once the list has shrunk (the deprecated create_torrent
// constructor replaces a list with its final layout).
class file_storage_iterator
{
public:
    // fs, converted from the Python list, keeps that object alive.
    explicit file_storage_iterator(std::shared_ptr<file_storage const> fs)
        : m_fs(std::move(fs)), m_end(m_fs->end_file())
    {}

    file_entry next()
    {
        // m_end hides files added during the walk, and the live end guards against a shorter list.
        // With 5 files at the start, growth to 7 still stops after index 4; shrinking to 3 once
        // two entries are read yields index 2 and then stops.
        if (m_next >= m_end || m_next >= m_fs->end_file())
        {
            // StopIteration is how __next__ tells Python that the loop is over. Later calls raise
            // it again unless the list, having shrunk, grows back towards m_end.
            PyErr_SetNone(PyExc_StopIteration);
            bp::throw_error_already_set();
        }
        // The position moves on before at() runs, so an entry that throws is not tried again by
        // the next call.
        return m_fs->at(m_next++);
    }

private:
    // Has to stay declared before m_end: members are initialised in declaration order, and the
    // constructor moves fs in here before reading end_file() through it.
    std::shared_ptr<file_storage const> m_fs;
    file_index_t m_next{0};
    file_index_t m_end;
};

// Takes the shared pointer rather than a reference so the iterator can share ownership. The
// warning comes once, when iteration starts, and not for each entry.
file_storage_iterator iterate(std::shared_ptr<file_storage> const& fs)
{
    warn_deprecated("__iter__ is deprecated");
    return file_storage_iterator(fs);
}

// Python also uses __len__ for truth tests when a class has no __bool__, so an empty file_storage
// counts as false and testing one gives the deprecation warning.
int length(file_storage const& fs) { return fs.num_files(); }

std::string file_path(file_storage const& fs, file_index_t index, std::string const& save_path)
{
    check_file_index(fs, index);
    return fs.file_path(index, save_path);
}

piece_index_t piece_index_at_file(file_storage const& fs, file_index_t index)
{
    // The index is checked ahead of the piece length, so a call wrong in both ways reports the
    // index.
    check_file_index(fs, index);
    // A negative length would name a piece before the first.
    if (fs.piece_length() == 0) raise_error(PyExc_ValueError, "piece length is 0");
    if (fs.piece_length() < 0) raise_error(PyExc_ValueError, "piece length is negative");
    return fs.piece_index_at_file(index);
}

// The engine answers 0 for an offset no file covers; here that is an error.
file_index_t file_index_at_offset(file_storage const& fs, std::int64_t offset)
{
    // Emptiness is tested apart from the sign, because with no files even offset 0 lies in no
    // file.
    if (fs.num_files() == 0 || offset < 0) raise_error(PyExc_IndexError, "invalid file index");
    return fs.file_index_at_offset(offset);
}

// Returns a copy, so the Python string does not depend on the list or on a later set_name.
std::string storage_name(file_storage const& fs) { return fs.name(); }

void set_num_pieces(file_storage& fs, int n) { writable(fs).set_num_pieces(n); }

// piece_index_at_file needs a length above zero to have been set and raises ValueError otherwise.
void set_piece_length(file_storage& fs, int length) { writable(fs).set_piece_length(length); }

void set_name(file_storage& fs, std::string const& name) { writable(fs).set_name(name); }

void set_name_bytes(file_storage& fs, bytes const& name)
{
    warn_deprecated("set_name with bytes is deprecated");
    writable(fs).set_name(name.arr);
}

void rename_file(file_storage& fs, file_index_t index, std::string const& new_path)
{
    check_file_index(fs, index);
    writable(fs).rename_file(index, new_path);
}

void rename_file_bytes(file_storage& fs, file_index_t index, bytes const& new_path)
{
    // Comes on top of the warning from the deprecated() wrapper used at registration, so a call
    // with bytes issues two: one for the method and one for the argument type.
    warn_deprecated("rename_file with bytes is deprecated");
    check_file_index(fs, index);
    writable(fs).rename_file(index, new_path.arr);
}

// ---- add_files: the walk keeps the interpreter lock, since the predicate calls Python.
constexpr char add_files_warning[] = "add_files is deprecated, use list_files() instead";

// Flags arrive as a plain integer and become create_flags_t only here, so Python callers pass a
// number.
void add_files_all(file_storage& fs, std::string const& path, std::uint32_t flags)
{
    warn_deprecated(add_files_warning);
    add_files(writable(fs), path, create_flags_t(flags));
}

void add_files_filtered(file_storage& fs, std::string const& path, path_predicate const& predicate, std::uint32_t flags)
{
    warn_deprecated(add_files_warning);
    // engine_predicate adapts the Python-backed predicate to the form the engine's walk calls.
    // Releasing the interpreter lock around this line would let that predicate run Python code
    // without it.
    add_files(writable(fs), path, engine_predicate(predicate), create_flags_t(flags));
}

// ---- renamed_files: every index is checked against the file_storage given with it.

std::string renamed_file_path(renamed_files const& r, file_storage const& fs, file_index_t index,
                              std::string const& save_path)
{
    // The valid range comes from fs, so the caller must pass the list the renames were made for;
    // another list with enough files would pass this check too.
    check_file_index(fs, index);
    return r.file_path(fs, index, save_path);
}

std::string renamed_file_name(renamed_files const& r, file_storage const& fs, file_index_t index)
{
    check_file_index(fs, index);
    // Copied into a string of its own, so the result outlives any later change to the overlay or
    // the list.
    return std::string(r.file_name(fs, index));
}

bool renamed_file_absolute_path(renamed_files const& r, file_storage const& fs, file_index_t index)
{
    check_file_index(fs, index);
    return r.file_absolute_path(fs, index);
}

// Only the overlay changes. fs is const and does not go through writable(), so renaming this way
// leaves the list itself as it was.
void renamed_rename_file(renamed_files& r, file_storage const& fs, file_index_t index, std::string const& name)
{
    check_file_index(fs, index);
    r.rename_file(fs, index, name);
}

// ---- filenames: a file_storage seen through a renamed_files. The Python objects of both are
// kept alive by the view (custodian and ward), so the pointers stay valid.
struct filenames
{
    // Inside the initialisers the bracketed names are the parameters, so each member takes the
    // address of the object passed in. Nothing is copied, and later renames show through the view.
    filenames(file_storage const& fs, renamed_files const& renamed) : fs(&fs), renamed(&renamed) {}

    file_storage const* fs;
    renamed_files const* renamed;
};

template <auto Fn>
auto view_checked(filenames const& view, file_index_t index)
{
    // Sizes, offsets, flags, symlinks and roots are read straight from the list; the overlay is
    // consulted only for names, paths and whether a path is absolute.
    return file_checked<Fn>(*view.fs, index);
}

std::string view_file_path(filenames const& view, file_index_t index, std::string const& save_path)
{
    // No check is needed here, because the renamed_files binding it calls checks the index against
    // the same list. The next two functions rely on that as well.
    return renamed_file_path(*view.renamed, *view.fs, index, save_path);
}

std::string view_file_name(filenames const& view, file_index_t index)
{
    return renamed_file_name(*view.renamed, *view.fs, index);
}

bool view_file_absolute_path(filenames const& view, file_index_t index)
{
    return renamed_file_absolute_path(*view.renamed, *view.fs, index);
}

// Counts are read from the list at each call and not stored, so they follow changes made after the
// view was created.
int view_num_files(filenames const& view) { return view.fs->num_files(); }
int view_num_pieces(filenames const& view) { return view.fs->num_pieces(); }
int view_piece_length(filenames const& view) { return view.fs->piece_length(); }

// The class that carries the file flag constants, apart from the flag type's own int conversion.
struct file_flags_scope
{};

// A template because the two classes that receive the constants are unrelated class_ types.
template <typename Class>
void add_flag_constants(Class& cls)
{
    // Assigning to attr converts the value to a Python object at once, so the flag type's
    // converter must already be registered when this runs.
    cls.attr("flag_pad_file") = file_storage::flag_pad_file;
    cls.attr("flag_hidden") = file_storage::flag_hidden;
    cls.attr("flag_executable") = file_storage::flag_executable;
    cls.attr("flag_symlink") = file_storage::flag_symlink;
}

} // namespace

void register_file_storage()
{
    using bp::arg;
    using fs = file_storage;

    // The shared_ptr holder lets a Python file_storage be passed on as a shared pointer, as
    // iterate needs. The class is kept in a variable because the constants and the nested iterator
    // are added to it afterwards.
    bp::class_<fs, std::shared_ptr<fs>> storage("file_storage");
    // Boost.Python tries overloads from the last registered to the first, so the bytes forms of
    // add_file, set_name and rename_file are tried before the str forms. Keep that order when
    // adding overloads. A default such as flags = 0 is a Python int that goes through the flag
    // type's conversion when the method is called.
    storage.def("is_valid", &fs::is_valid)
        .def("add_file", &add_file,
             (arg("path"), arg("size"), arg("flags") = 0, arg("mtime") = 0, arg("linkpath") = std::string()))
        .def("add_file", &add_file_bytes_path,
             (arg("path"), arg("size"), arg("flags") = 0, arg("mtime") = 0, arg("linkpath") = std::string()))
        .def("add_file", &add_file_bytes_link, (arg("path"), arg("size"), arg("flags"), arg("mtime"), arg("linkpath")))
        .def("num_files", &fs::num_files)
        .def("at", deprecated("at", &at))
        .def("add_file", &add_file_entry, (arg("entry")))
        .def("__iter__", &iterate)
        .def("__len__", deprecated("__len__", &length))
        .def("hash", &file_checked<&fs::hash>)
        .def("symlink", &file_checked<&fs::symlink>)
        .def("file_path", &file_path, (arg("idx"), arg("save_path") = std::string()))
        .def("file_name", &file_checked<&fs::file_name>)
        .def("file_size", &file_checked<&fs::file_size>)
        .def("root", &file_checked<&fs::root>)
        .def("file_offset", &file_checked<&fs::file_offset>)
        .def("file_flags", &file_checked<&fs::file_flags>)
        .def("file_index_for_root", &fs::file_index_for_root)
        .def("piece_index_at_file", &piece_index_at_file)
        .def("file_index_at_piece", &piece_checked<&fs::file_index_at_piece>)
        .def("last_file_index_at_piece", &piece_checked<&fs::last_file_index_at_piece>)
        .def("file_index_at_offset", &file_index_at_offset)
        .def("file_absolute_path", &file_checked<&fs::file_absolute_path>)
        .def("v2", &fs::v2)
        .def("total_size", &fs::total_size)
        .def("size_on_disk", &fs::size_on_disk)
        .def("set_num_pieces", &set_num_pieces)
        .def("num_pieces", &fs::num_pieces)
        .def("set_piece_length", &set_piece_length)
        .def("piece_length", &fs::piece_length)
        .def("piece_size", &piece_checked<&fs::piece_size>)
        .def("set_name", &set_name)
        .def("set_name", &set_name_bytes)
        .def("rename_file", deprecated("rename_file", &rename_file))
        .def("rename_file", deprecated("rename_file", &rename_file_bytes))
        .def("name", &storage_name);
    add_flag_constants(storage);
    {
        // While this object lives, new classes land inside file_storage, which makes the iterator
        // file_storage.iterator. The braces end it; otherwise file_flags_t and everything
        // registered below would become attributes of file_storage.
        bp::scope const in_storage(storage);
        // Cannot be constructed from Python, only obtained from file_storage.__iter__. Its own
        // __iter__ returns the same object, so it can stand directly in a for loop.
        bp::class_<file_storage_iterator>("iterator", bp::no_init)
            .def("__iter__", bp::objects::identity_function())
            .def("__next__", &file_storage_iterator::next);
    }

    bp::class_<file_flags_scope> flags("file_flags_t");
    add_flag_constants(flags);

    // The filtered form is registered second and so tried first. Its predicate has no default, so
    // a call with just fs and path falls back to this one.
    bp::def("add_files", &add_files_all, (arg("fs"), arg("path"), arg("flags") = 0));
    bp::def("add_files", &add_files_filtered, (arg("fs"), arg("path"), arg("predicate"), arg("flags") = 0));

    // Importing and exporting names take a whole list and no index, so they are bound to the
    // engine's methods directly.
    bp::class_<renamed_files>("renamed_files")
        .def("file_path", &renamed_file_path, (arg("fs"), arg("index"), arg("save_path") = std::string()))
        .def("file_name", &renamed_file_name, (arg("fs"), arg("index")))
        .def("file_absolute_path", &renamed_file_absolute_path, (arg("fs"), arg("index")))
        .def("rename_file", &renamed_rename_file, (arg("fs"), arg("index"), arg("new_filename")))
        .def("import_filenames", &renamed_files::import_filenames, (arg("fs"), arg("filenames")))
        .def("export_filenames", &renamed_files::export_filenames, (arg("fs")));

    // In the policy, 1 is the new filenames object, 2 is fs and 3 is renamed: the first pair ties
    // the list's lifetime to the view, the nested pair the overlay's. Without either, the view's
    // raw pointer could outlive its target.
    bp::class_<filenames>(
        "filenames",
        bp::init<file_storage const&, renamed_files const&>(
            (arg("fs"), arg("renamed")))[bp::with_custodian_and_ward<1, 2, bp::with_custodian_and_ward<1, 3>>()])
        .def("file_flags", &view_checked<&fs::file_flags>, (arg("index")))
        .def("file_size", &view_checked<&fs::file_size>, (arg("index")))
        .def("file_offset", &view_checked<&fs::file_offset>, (arg("index")))
        .def("file_path", &view_file_path, (arg("index"), arg("save_path") = std::string()))
        .def("file_name", &view_file_name, (arg("index")))
        .def("file_absolute_path", &view_file_absolute_path, (arg("index")))
        .def("symlink", &view_checked<&fs::symlink>, (arg("index")))
        .def("root", &view_checked<&fs::root>, (arg("index")))
        .def("num_files", &view_num_files)
        .def("num_pieces", &view_num_pieces)
        .def("piece_length", &view_piece_length);
}

} // namespace quillon::python
