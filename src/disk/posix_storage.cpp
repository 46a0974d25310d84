// One torrent's files in the portable back end, over C streams.
#include "quillon/aux/posix_storage.hpp"

#include "quillon/aux/file_system.hpp"
#include "quillon/aux/impl/storage_files.hpp"
#include "quillon/aux/last_error.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/aux/slice_loop.hpp"
#include "quillon/aux/storage_checks.hpp"
#include "quillon/error_code.hpp"
#include "quillon/file_storage.hpp"

#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace quillon::aux {

// The member functions of this template come from the impl header; instantiating it here emits
// them for posix_part_file in this translation unit.
template class storage_files<posix_part_file>;

namespace {

// A stream that moved fewer bytes than asked: its own error, or else the file was too short.
error_code short_transfer(std::FILE* f) noexcept
{
    return std::ferror(f) != 0 ? last_error() : errors::make_error_code(errors::file_too_short);
}

} // namespace

posix_storage::posix_storage(storage_params const& params) : storage_files(params, std::string(params.path)) {}

// Opens a stream for a single operation; none is kept between calls. On failure it returns null,
// and se names the file and the step that failed: opening, creating the directory or seeking.
posix_storage::file_ptr posix_storage::open_file(file_index_t file, bool write, std::int64_t file_offset,
                                                 storage_error& se) const
{
    auto const fail = [&](error_code ec, operation_t op) {
        se = storage_error(ec, file, op);
        return file_ptr();
    };
    error_code ec;
    auto const path = names().file_path(file, m_save_path, ec);
    if (ec) return fail(ec, operation_t::file_open);
    // The mode "rb+" keeps what is in the file. The "e" asks the C library for close-on-exec,
    // where it supports that, so that a child process does not inherit the descriptor.
    file_ptr f(std::fopen(path.c_str(), write ? "rb+e" : "rbe"));
    if (!f)
    {
        ec = last_error();
        // Only a write to a missing file goes on to create it. A read reports the missing file,
        // and any other error is final in both cases.
        if (!write || ec != boost::system::errc::no_such_file_or_directory) return fail(ec, operation_t::file_open);
        create_directories(parent_path(path), ec);
        if (ec) return fail(ec, operation_t::mkdir);
        // This mode would empty an existing file, so it is used only after the first open found
        // none.
        f.reset(std::fopen(path.c_str(), "wb+e"));
        if (!f) return fail(last_error(), operation_t::file_open);
    }
    // A newly opened stream already stands at 0, so only other offsets need a seek.
    if (file_offset != 0 && ::fseeko(f.get(), static_cast<off_t>(file_offset), SEEK_SET) != 0)
        return fail(last_error(), operation_t::file_seek);
    return f;
}

// Succeeds only if all of data was written and the stream closed without error; a partial write
// counts as a failure.
bool posix_storage::write_at(file_index_t file, std::int64_t file_offset, std::span<char const> data,
                             storage_error& se) const
{
    auto f = open_file(file, true, file_offset, se);
    if (!f) return false;
    // Set in advance so that both failures below carry it, and put back to unknown on success.
    se.operation = operation_t::file_write;
    if (std::fwrite(data.data(), 1, data.size(), f.get()) < data.size())
    {
        se.ec = short_transfer(f.get());
        se.file(file);
        return false;
    }
    // Buffered bytes reach the file only here; a failure now is a lost write.
    if (std::fclose(f.release()) != 0)
    {
        // The pointer was released before the close, so file_ptr does not close the stream a
        // second time, even though fclose failed.
        se.ec = last_error();
        se.file(file);
        return false;
    }
    se.operation = operation_t::unknown;
    return true;
}

// for_each_slice splits the range of the piece at file boundaries and calls the lambda for each
// part. The lambda returns the bytes it handled, or -1 with err set; done is what came before and
// so gives the slice's place in the buffer.
int posix_storage::read(settings_interface const&, std::span<char> buffer, piece_index_t piece, int offset,
                        storage_error& se)
{
    return for_each_slice(
        m_files, piece, offset, static_cast<int>(buffer.size()), se,
        [&](file_index_t file, std::int64_t file_offset, int done, int length, storage_error& err) -> int {
            auto const slice = buffer.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(length));
            // A value ends this slice without opening the file, whatever the number is; an empty
            // result means that the file itself has to be read.
            if (auto const n = read_without_file(slice, file, file_offset, err)) return *n;
            auto f = open_file(file, false, file_offset, err);
            if (!f) return -1;
            auto const n = std::fread(slice.data(), 1, slice.size(), f.get());
            // A short read is no error: the loop goes on from where it stopped.
            if (n == 0)
            {
                // Without any progress the loop could not go on, so a read of nothing is an error:
                // the stream's own, or else a file that is too short.
                err.ec = short_transfer(f.get());
                err.operation = operation_t::file_read;
                return -1;
            }
            return static_cast<int>(n);
        });
}

int posix_storage::write(settings_interface const&, std::span<char const> buffer, piece_index_t piece, int offset,
                         storage_error& se)
{
    return for_each_slice(
        m_files, piece, offset, static_cast<int>(buffer.size()), se,
        [&](file_index_t file, std::int64_t file_offset, int done, int length, storage_error& err) -> int {
            // The bytes of a pad file are not stored; they count as written so that the loop moves
            // on to the next file.
            if (m_files.pad_file_at(file)) return length;
            auto const slice = buffer.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(length));
            // Data for the part file leaves the file itself alone, so its cached state need not be
            // marked.
            if (use_partfile(file)) return write_part_file(slice, file, file_offset, err);
            // Marked before the write, because even a failed write may have created the file or
            // changed its size.
            m_stat_cache.set_dirty(file);
            return write_at(file, file_offset, slice, err) ? length : -1;
        });
}

// The first loop settles, for files that are not wanted, whether their data goes to the part file
// or to a file already on disk. Only then does initialize_storage run, with callbacks to create
// files and to note oversized ones.
disk_status_t posix_storage::initialize(settings_interface const&, storage_error& se)
{
    m_stat_cache.reserve(m_files.num_files());
    disk_status_t status{};
    auto const fn = names();
    for (file_index_t file : m_files.file_range())
    {
        auto const i = static_cast<std::size_t>(static_cast<int>(file));
        // A file past the end of the list has no dont_download entry, so neither this one nor
        // those after it need the part file.
        if (i >= m_file_priority.size()) break;
        if (m_file_priority[i] != dont_download || m_files.pad_file_at(file)) continue;
        error_code ec;
        file_status st;
        auto const path = fn.file_path(file, m_save_path, ec);
        if (!ec) stat_file(path, st, ec);
        // Only a file longer than the torrent says is flagged; one of exactly the right size is
        // not.
        if (m_files.file_size(file) < st.file_size) status |= disk_status::oversized_file;
        // An existing file, even an empty one, keeps its data.
        if (ec)
            need_partfile();
        else
            set_use_partfile(m_use_partfile, file, false);
    }
    // The stream that open_file returns is dropped and so closed at once. Opening for writing is
    // enough to create a missing file with its directories, and it leaves the contents of an
    // existing one alone.
    initialize_storage(
        fn, m_save_path, m_stat_cache, m_file_priority,
        [&](file_index_t file, storage_error& err) { open_file(file, true, 0, err); },
        [&](file_index_t, std::int64_t) { status |= disk_status::oversized_file; }, se);
    return status;
}

bool posix_storage::has_any_file(storage_error& se)
{
    m_stat_cache.reserve(m_files.num_files());
    // The qualifier is needed: inside this member, the plain name would find the member itself and
    // not the free function.
    return aux::has_any_file(names(), m_save_path, m_stat_cache, se);
}

// No streams have to be closed, since each operation closes its own. Clearing the cache makes
// later checks look at the disk again.
void posix_storage::release_files(storage_error&)
{
    m_stat_cache.clear();
    flush_part_file();
}

void posix_storage::set_file_priority(settings_interface const&, std::vector<download_priority_t>& priorities,
                                      storage_error& se)
{
    update_file_priorities(priorities, se, [&](file_index_t file, bool export_pieces, storage_error& err) {
        // Without pieces to export there is nothing to do for this file, and true reports success.
        if (!export_pieces) return true;
        // A failed write ends the export; its error is the one reported.
        struct write_failed
        {};
        storage_error write_error;
        try
        {
            // The callback returns nothing, so throwing is its way to stop the export at the first
            // failed write. The exception type is local to this lambda, so the handler below
            // catches no other failure.
            m_part_file->export_file(
                [&](std::int64_t file_offset, std::span<char> data) {
                    if (!write_at(file, file_offset, data, write_error)) throw write_failed();
                },
                m_files.file_offset(file), m_files.file_size(file), err.ec);
        }
        catch (write_failed const&)
        {
            // The write error was kept outside err, because err.ec belongs to the export and
            // reports failures to read the part file.
            err.ec = write_error.ec;
        }
        if (!err.ec) return true;
        // Reached by a failed read of the part file and by a failed write to the target alike;
        // both are reported with this file and the same operation.
        err.file(file);
        err.operation = operation_t::partfile_write;
        return false;
    });
}

} // namespace quillon::aux
