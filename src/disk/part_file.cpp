// The part file of the threaded back ends, over file_handle and positioned I/O.
#include "quillon/aux/part_file.hpp"

#include "quillon/aux/copy_file.hpp"
#include "quillon/aux/file_system.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/storage_error.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace quillon::aux {

namespace {

using errc = boost::system::errc::errc_t;

// The error for a piece that has no slot. A part file that does not exist gives the same code when
// opened, so a caller meets one error for absent data either way.
error_code not_stored() { return make_error_code(errc::no_such_file_or_directory); }

} // namespace

// Renames first and falls back to copying when the rename fails for another reason than a missing
// path, for instance because the two directories are on different file systems.
void move_part_file(std::string_view from_directory, std::string_view to_directory, std::string_view name,
                    error_code& ec)
{
    auto const old_path = combine_path(from_directory, name);
    auto const new_path = combine_path(to_directory, name);
    // A missing source is no failure, so a missing target directory must not look like one.
    create_directories(to_directory, ec);
    if (ec) return;
    rename(old_path, new_path, ec);
    // The target directory exists by now, so this error is taken to mean that there is no source
    // file, and the move counts as done.
    if (ec == errc::no_such_file_or_directory)
    {
        ec.clear();
        return;
    }
    if (!ec) return;
    // The source is removed only after the copy has succeeded, so a failed copy leaves the old
    // file in place. A failed removal is reported as well, and move_stored_part_file then keeps
    // the old directory, where the file still is.
    storage_error se;
    copy_file(old_path, new_path, se);
    ec = se.ec;
    if (!ec) remove(old_path, ec);
}

// True means that no slot is in use and no header has to be written; it does not mean that the
// removal worked, which only ec tells. After a failed removal the slots stay dirty, so the next
// flush tries again.
bool remove_empty_part_file(part_file_slots& slots, std::string const& path, error_code& ec)
{
    if (!slots.empty()) return false;
    remove(path, ec);
    if (ec == errc::no_such_file_or_directory) ec.clear();
    if (!ec) slots.set_clean();
    return true;
}

// The directory changes only when the file was moved or nothing was stored, so it keeps naming the
// place where the stored pieces are.
void move_stored_part_file(part_file_slots const& slots, std::string& directory, std::string_view to,
                           std::string_view name, error_code& ec)
{
    if (!slots.empty())
    {
        move_part_file(directory, to, name, ec);
        if (ec) return;
    }
    directory = to;
}

// Errors are not reported from here: a missing, unreadable or short file leaves the slot table
// empty, as for a new part file.
part_file::part_file(std::string path, std::string name, int num_pieces, int piece_size)
    : m_path(std::move(path)), m_name(std::move(name)), m_slots(num_pieces, piece_size)
{
    error_code ec;
    auto const f = open_file(open_mode::read_only, ec);
    if (ec) return;
    std::vector<char> header(static_cast<std::size_t>(m_slots.header_size()));
    if (pread_all(f.fd(), header, 0, ec) != static_cast<int>(header.size())) return;
    m_slots.load_header(header);
}

// A destructor has no way to report a failed header write, so a caller that needs to know calls
// flush_metadata first.
part_file::~part_file()
{
    error_code ignored;
    flush_metadata_impl(ignored);
}

std::string part_file::file_path() const { return combine_path(m_path, m_name); }

// Turns the exception of the file_handle constructor into ec. When a write finds no file, the
// directory is created and the open is tried once more; a read never creates anything, and other
// errors return at once with an empty handle.
file_handle part_file::open_file(open_mode_t mode, error_code& ec) const
{
    auto const path = file_path();
    auto const attempt = [&]() -> file_handle {
        try
        {
            // Cleared at each attempt, so neither a code left by the caller nor the first failure
            // is taken for the result of this open.
            ec.clear();
            return file_handle(path, 0, mode);
        }
        catch (storage_error const& e)
        {
            ec = e.ec;
            return file_handle();
        }
    };
    auto f = attempt();
    if (!ec || !has(mode, open_mode::write) || ec != errc::no_such_file_or_directory) return f;
    create_directories(m_path, ec);
    if (ec) return file_handle();
    return attempt();
}

int part_file::read(std::span<char> buffer, piece_index_t piece, int offset, error_code& ec)
{
    std::unique_lock lock(m_mutex);
    auto const slot = m_slots.slot_of(piece);
    if (!slot)
    {
        ec = not_stored();
        return -1;
    }
    auto const position = m_slots.position(*slot, offset);
    lock.unlock();
    auto const f = open_file(open_mode::hidden, ec);
    if (ec) return -1;
    return pread_all(f.fd(), buffer, position, ec);
}

// Serves both hash overloads, which differ only in the hasher's type. The hasher is updated after
// the read, and only if that did not fail, so a result of -1 leaves it untouched.
template <typename Hasher>
int part_file::hash_impl(Hasher& h, int length, piece_index_t piece, int offset, error_code& ec)
{
    std::unique_lock lock(m_mutex);
    auto const slot = m_slots.slot_of(piece);
    if (!slot)
    {
        ec = not_stored();
        return -1;
    }
    auto const position = m_slots.position(*slot, offset);
    // Opened under the lock because open_file builds the path from m_path, which move_partfile
    // changes under the same mutex. Once the handle is open, the read itself needs no lock.
    auto const f = open_file(open_mode::hidden, ec);
    lock.unlock();
    if (ec) return -1;
    std::vector<char> buffer(static_cast<std::size_t>(std::max(length, 0)), 0);
    int const got = pread_all(f.fd(), buffer, position, ec);
    if (got >= 0) h.update(buffer);
    return got;
}

int part_file::hash(hasher& h, int length, piece_index_t piece, int offset, error_code& ec)
{
    return hash_impl(h, length, piece, offset, ec);
}

int part_file::hash(hasher256& h, int length, piece_index_t piece, int offset, error_code& ec)
{
    return hash_impl(h, length, piece, offset, ec);
}

// Shared by write and writev, which supply only the transfer itself.
template <typename Write>
int part_file::write_impl(piece_index_t piece, int offset, error_code& ec, Write&& write)
{
    std::unique_lock lock(m_mutex);
    // The file is opened before a slot is assigned, so a failed open does not leave the table
    // naming a slot for a piece that was never written.
    auto const f = open_file(open_mode::write | open_mode::hidden, ec);
    if (ec) return -1;
    // This changes the table in memory only. Until flush_metadata has written the header, a
    // part_file constructed anew from the file cannot find the piece.
    auto const position = m_slots.position(m_slots.assign_slot(piece), offset);
    lock.unlock();
    return write(f.fd(), position);
}

int part_file::write(std::span<char const> buffer, piece_index_t piece, int offset, error_code& ec)
{
    return write_impl(piece, offset, ec,
                      [&](int fd, std::int64_t position) { return pwrite_all(fd, buffer, position, ec); });
}

int part_file::writev(std::span<std::span<char const> const> buffers, piece_index_t piece, int offset, error_code& ec)
{
    return write_impl(piece, offset, ec,
                      [&](int fd, std::int64_t position) { return pwritev_all(fd, buffers, position, ec); });
}

void part_file::export_file(export_callback const& f, std::int64_t file_offset, std::int64_t file_size, error_code& ec)
{
    std::unique_lock lock(m_mutex);
    // With nothing stored there may be no file at all, and opening it would report an error for an
    // export that has nothing to do.
    if (m_slots.empty()) return;
    auto const file = open_file(open_mode::read_only, ec);
    if (ec) return;
    std::unique_ptr<char[]> buffer;
    m_slots.for_each_piece_of_range(
        file_offset, file_size, [&](piece_index_t piece, std::int64_t offset, std::int64_t position, int count) {
            // Looked up for each piece in turn, because the lock is dropped during the transfers
            // and the table may have changed since.
            auto const slot = m_slots.slot_of(piece);
            if (!slot) return true;
            auto const at = m_slots.position(*slot, offset);
            if (!buffer)
                buffer = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(m_slots.piece_size()));
            // The lock is not held during the read and the callback, so a slow export does not
            // keep other threads from the slot table.
            lock.unlock();
            std::span<char> const data(buffer.get(), static_cast<std::size_t>(count));
            bool const read = pread_all(file.fd(), data, at, ec) >= 0;
            if (read) f(position, data);
            // Taken again before either return, since free_piece and the lookup of the next piece
            // both need it.
            lock.lock();
            if (!read) return false;
            // Exported whole, the piece is in its file now.
            if (count == m_slots.piece_size()) m_slots.free_piece(piece);
            return true;
        });
}

void part_file::flush_metadata(error_code& ec)
{
    std::lock_guard lock(m_mutex);
    flush_metadata_impl(ec);
}

// Does not lock by itself: flush_metadata and move_partfile call it with m_mutex held, and locking
// again here would deadlock.
void part_file::flush_metadata_impl(error_code& ec)
{
    if (!m_slots.dirty() || remove_empty_part_file(m_slots, file_path(), ec)) return;
    auto const f = open_file(open_mode::write | open_mode::hidden, ec);
    if (ec) return;
    auto const header = m_slots.make_header();
    // The table becomes clean only once the header is written, so a failure leaves it dirty for
    // the next flush.
    if (pwrite_all(f.fd(), header, 0, ec) >= 0) m_slots.set_clean();
}

void part_file::move_partfile(std::string_view path, error_code& ec)
{
    std::lock_guard lock(m_mutex);
    // Flushed before the move, so that the file takes an up-to-date header along. If the flush
    // fails, nothing is moved.
    flush_metadata_impl(ec);
    if (!ec) move_stored_part_file(m_slots, m_path, path, m_name, ec);
}

} // namespace quillon::aux
