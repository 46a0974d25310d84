// The part file over fopen, fseeko, fread and fwrite.
#include "quillon/aux/posix_part_file.hpp"

#include "quillon/aux/file_system.hpp"
#include "quillon/aux/last_error.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/storage_error.hpp"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace quillon::aux {

namespace {

using errc = boost::system::errc::errc_t;

// Reads exactly buffer's bytes at position; a short read is "file too short" unless the stream failed.
int read_at(std::FILE* f, std::span<char> buffer, std::int64_t position, error_code& ec)
{
    // Position and transfer are separate steps on one stream, so each transfer seeks first and
    // does not depend on where an earlier one stopped.
    if (::fseeko(f, position, SEEK_SET) != 0)
    {
        ec = last_error();
        return -1;
    }
    auto const got = std::fread(buffer.data(), 1, buffer.size(), f);
    if (got == buffer.size()) return static_cast<int>(got);
    ec = std::ferror(f) ? last_error() : errors::make_error_code(errors::file_too_short);
    return -1;
}

int write_at(std::FILE* f, std::span<char const> buffer, std::int64_t position, error_code& ec)
{
    // The seek is tested first, so a failed seek writes nothing at a wrong position.
    if (::fseeko(f, position, SEEK_SET) != 0 || std::fwrite(buffer.data(), 1, buffer.size(), f) != buffer.size())
    {
        ec = last_error();
        return -1;
    }
    return static_cast<int>(buffer.size());
}

} // namespace

// A file that cannot be opened or is shorter than the header leaves the slot table empty, and no
// error is reported from here.
posix_part_file::posix_part_file(std::string path, std::string name, int num_pieces, int piece_size)
    : m_path(std::move(path)), m_name(std::move(name)), m_slots(num_pieces, piece_size)
{
    error_code ec;
    auto const f = open_file(false, ec);
    if (!f) return;
    std::vector<char> header(static_cast<std::size_t>(m_slots.header_size()));
    if (read_at(f.get(), header, 0, ec) < 0) return;
    m_slots.load_header(header);
}

// Errors are lost in a destructor; a caller that needs them calls flush_metadata beforehand.
posix_part_file::~posix_part_file()
{
    error_code ignored;
    flush_metadata(ignored);
}

std::string posix_part_file::file_path() const { return combine_path(m_path, m_name); }

// Returns null on failure. On success ec may be left as the caller passed it, so callers test the
// pointer and not ec.
posix_part_file::file_ptr posix_part_file::open_file(bool for_writing, error_code& ec) const
{
    auto const native = to_native_long_path(file_path());
    // The mode "rb+" opens an existing file for update and keeps its contents, but fails if there
    // is none.
    file_ptr f(std::fopen(native.c_str(), for_writing ? "rb+" : "rb"));
    if (f) return f;
    ec = last_error();
    if (!for_writing || ec != errc::no_such_file_or_directory) return nullptr;
    ec.clear();
    create_directories(m_path, ec);
    if (ec) return nullptr;
    // The mode "wb+" creates the file but would empty an existing one, so it is tried only after
    // the first open reported that the file is missing.
    f.reset(std::fopen(native.c_str(), "wb+"));
    if (!f) ec = last_error();
    return f;
}

int posix_part_file::read(std::span<char> buffer, piece_index_t piece, int offset, error_code& ec)
{
    auto const slot = m_slots.slot_of(piece);
    // Fails before any file is opened, with the same code that a missing part file gives.
    if (!slot)
    {
        ec = make_error_code(errc::no_such_file_or_directory);
        return -1;
    }
    auto const f = open_file(false, ec);
    if (!f) return -1;
    return read_at(f.get(), buffer, m_slots.position(*slot, offset), ec);
}

int posix_part_file::write(std::span<char const> buffer, piece_index_t piece, int offset, error_code& ec)
{
    // Opened before the slot is assigned, so a failed open leaves the slot table unchanged.
    auto const f = open_file(true, ec);
    if (!f) return -1;
    auto const slot = m_slots.assign_slot(piece);
    return write_at(f.get(), buffer, m_slots.position(slot, offset), ec);
}

// Hands each stored part of the range to the callback with its position in the exported file. The
// data is valid only during the callback, since the next piece reuses the buffer. The callback may
// throw to end the export; the stream is then closed by its owner.
void posix_part_file::export_file(export_callback const& callback, std::int64_t file_offset, std::int64_t file_size,
                                  error_code& ec)
{
    // With nothing stored the file may not exist, and opening it would turn an empty export into
    // an error.
    if (m_slots.empty()) return;
    auto const f = open_file(false, ec);
    if (!f) return;
    std::vector<char> buffer;
    m_slots.for_each_piece_of_range(file_offset, file_size,
                                    [&](piece_index_t piece, std::int64_t offset, std::int64_t position, int count) {
                                        auto const slot = m_slots.slot_of(piece);
                                        // A piece that is not stored is no error; the walk goes on
                                        // with the next one.
                                        if (!slot) return true;
                                        // Allocated at the first stored piece, so a range without
                                        // any costs nothing; later calls find the size already
                                        // right. A part of a piece never needs more room than a
                                        // whole one.
                                        buffer.resize(static_cast<std::size_t>(m_slots.piece_size()));
                                        std::span<char> const data(buffer.data(), static_cast<std::size_t>(count));
                                        if (read_at(f.get(), data, m_slots.position(*slot, offset), ec) < 0)
                                            return false;
                                        callback(position, data);
                                        return true;
                                    });
}

void posix_part_file::flush_metadata(error_code& ec)
{
    // An empty table is written as no file at all. If the removal fails, this returns too, with ec
    // set and the table still dirty.
    if (!m_slots.dirty() || remove_empty_part_file(m_slots, file_path(), ec)) return;
    auto const f = open_file(true, ec);
    if (!f) return;
    auto const header = m_slots.make_header();
    if (write_at(f.get(), header, 0, ec) < 0) return;
    // The header may still sit in the stream's buffer after fwrite. Flushing brings a late write
    // error out here, while the table is still dirty and a later flush can try again.
    if (std::fflush(f.get()) != 0)
    {
        ec = last_error();
        return;
    }
    m_slots.set_clean();
}

void posix_part_file::move_partfile(std::string_view path, error_code& ec)
{
    // Flushing comes first so that the moved file carries the current slot table; after a failed
    // flush both the file and m_path stay as they are.
    flush_metadata(ec);
    if (!ec) move_stored_part_file(m_slots, m_path, path, m_name, ec);
}

} // namespace quillon::aux
