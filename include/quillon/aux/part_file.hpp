// The file that holds the pieces written into unwanted files: a header mapping pieces to slots,
// then one piece-sized slot per stored piece. Shared by the disk threads; no handle stays open
// between calls.
#pragma once

#include "quillon/aux/file_handle.hpp"
#include "quillon/aux/part_file_slots.hpp"
#include "quillon/error_code.hpp"
#include "quillon/hasher.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace quillon::aux {

// Receives exported data: its position from the file's start, and the bytes.
using export_callback = std::function<void(std::int64_t, std::span<char>)>;

// Moves the part file `name` between directories: renamed, or copied where renaming fails.
void move_part_file(std::string_view from_directory, std::string_view to_directory, std::string_view name,
                    error_code& ec);

// With no piece stored, removes the part file at `path` (a missing one is no failure) and marks
// the slots clean: true then, with ec set on failure; false while pieces are stored.
bool remove_empty_part_file(part_file_slots& slots, std::string const& path, error_code& ec);

// After its header is written, a part file in `directory` moves to `to` when it stores a piece;
// `directory` becomes `to` unless the move failed.
void move_stored_part_file(part_file_slots const& slots, std::string& directory, std::string_view to,
                           std::string_view name, error_code& ec);

class part_file
{
public:
    // Loads the header of an existing part file; never fails.
    part_file(std::string path, std::string name, int num_pieces, int piece_size);
    // Writes the header when it changed, ignoring failure.
    ~part_file();
    part_file(part_file const&) = delete;
    part_file& operator=(part_file const&) = delete;

    // Bytes transferred, or -1 with ec set; a piece that is not stored is no_such_file_or_directory.
    int read(std::span<char> buffer, piece_index_t piece, int offset, error_code& ec);
    int write(std::span<char const> buffer, piece_index_t piece, int offset, error_code& ec);
    int writev(std::span<std::span<char const> const> buffers, piece_index_t piece, int offset, error_code& ec);
    // Feeds length stored bytes to the hasher.
    int hash(hasher& h, int length, piece_index_t piece, int offset, error_code& ec);
    int hash(hasher256& h, int length, piece_index_t piece, int offset, error_code& ec);

    // Hands the stored bytes of [file_offset, file_offset + file_size) of the torrent to f; whole
    // pieces handed over are forgotten.
    void export_file(export_callback const& f, std::int64_t file_offset, std::int64_t file_size, error_code& ec);
    // Writes the header when it changed; removes the file once it holds no piece.
    void flush_metadata(error_code& ec);
    void move_partfile(std::string_view path, error_code& ec);

private:
    template <typename Hasher>
    int hash_impl(Hasher& h, int length, piece_index_t piece, int offset, error_code& ec);
    template <typename Write>
    int write_impl(piece_index_t piece, int offset, error_code& ec, Write&& write);
    file_handle open_file(open_mode_t mode, error_code& ec) const;
    void flush_metadata_impl(error_code& ec);
    std::string file_path() const;

    std::string m_path;
    std::string const m_name;
    part_file_slots m_slots;
    mutable std::mutex m_mutex;
};

} // namespace quillon::aux
