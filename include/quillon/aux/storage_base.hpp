// What the positional-I/O and memory-mapped storages share: the walk of a range over the files,
// pad files, the part file of unwanted files, opening files through the back end's pool and every
// operation on the storage as a whole (closing the pool's files before those of storage_files). The storage kind (Derived) moves the bytes of one slice of
// a file that it opened, and adds to how files are opened.
#pragma once

#include "quillon/aux/block_hash_store.hpp"
#include "quillon/aux/classify_drive.hpp"
#include "quillon/aux/disk_job_fence.hpp"
#include "quillon/aux/file_handle.hpp"
#include "quillon/aux/filenames.hpp"
#include "quillon/aux/open_mode.hpp"
#include "quillon/aux/part_file.hpp"
#include "quillon/aux/storage_files.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/hasher.hpp"
#include "quillon/storage_error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quillon::aux {

// Reads `length` bytes of the file at `file_offset` and feeds them to `h` (SHA-1 or SHA-256): the
// length, or -1 with the error and operation set. A short file is an error, so nothing unread is
// ever hashed.
template <typename Hasher>
int read_and_hash(int fd, Hasher& h, std::int64_t file_offset, int length, storage_error& se)
{
    std::unique_ptr<char[]> scratch(new char[static_cast<std::size_t>(length)]);
    if (pread_all(fd, {scratch.get(), static_cast<std::size_t>(length)}, file_offset, se.ec) < 0)
    {
        se.operation = operation_t::file_read;
        return -1;
    }
    h.update(scratch.get(), length);
    return length;
}

// Derived provides, for a file it opened (Pool::file_type):
//   open_mode_t extra_open_mode(settings, file): flags it adds to every open;
//   std::shared_ptr<std::mutex> open_unmap_lock(file): handed to the pool, may be empty;
//   void on_initialize(settings, drive_kind): the check classified the save path's drive;
//   int read_slice(file_type&, file offset, span<char>, flags, storage_error&);
//   int write_slice(settings, file_type&, file offset, span<span<char const> const>, flags, storage_error&);
//   int hash_slice(file_type&, hasher&, file offset, length, flags, storage_error&);
//   int hash2_block(file_type&, hasher256&, file offset, length, flags, storage_error&);
//   void write_exported(file_type&, file offset, span<char>): throws boost::system::system_error.
// Each slice operation returns the bytes it moved, or -1 with the error and operation set.
template <typename Derived, typename Pool>
class storage_base : public std::enable_shared_from_this<Derived>, public storage_files<part_file>
{
public:
    using file_type = typename Pool::file_type;

    storage_base(storage_params const& params, Pool& pool);
    // Closes the storage's files.
    ~storage_base();
    storage_base(storage_base const&) = delete;
    storage_base& operator=(storage_base const&) = delete;

    disk_job_fence& fence() noexcept { return m_fence; }
    storage_index_t storage_index() const noexcept { return m_index; }
    void set_storage_index(storage_index_t index) noexcept { m_index = index; }
    bool v1() const noexcept { return m_v1_hashes; }
    bool v2() const noexcept { return m_v2_hashes; }

    disk_status_t initialize(settings_interface const& settings, storage_error& se);
    bool has_any_file(storage_error& se);

    int read(settings_interface const& settings, std::span<char> buffer, piece_index_t piece, int offset,
             open_mode_t mode, disk_job_flags_t flags, storage_error& se);
    // The buffers back to back from (piece, offset). Bytes written, or -1.
    int write(settings_interface const& settings, std::span<std::span<char const> const> buffers, piece_index_t piece,
              int offset, open_mode_t mode, disk_job_flags_t flags, storage_error& se);
    int hash(settings_interface const& settings, hasher& ph, int length, piece_index_t piece, int offset,
             open_mode_t mode, disk_job_flags_t flags, storage_error& se);
    // One v2 block, which never crosses a file boundary. The bytes hashed, or -1.
    int hash2(settings_interface const& settings, hasher256& ph, int length, piece_index_t piece, int offset,
              open_mode_t mode, disk_job_flags_t flags, storage_error& se);

    std::pair<disk_status_t, std::string> move_storage(std::string const& new_path, move_flags_t flags,
                                                       storage_error& se);
    void release_files(storage_error& se);
    void delete_files(remove_flags_t options, storage_error& se);
    void rename_file(file_index_t index, std::string const& new_name, storage_error& se);
    // On failure, priorities becomes the vector in effect.
    void set_file_priority(settings_interface const& settings, std::vector<download_priority_t>& priorities,
                           storage_error& se);
    // Writes the part file's header; no further tick is wanted.
    bool tick();
    void clear_piece(piece_index_t piece);

    block_hash_store& block_hashes() noexcept { return m_block_hashes; }

protected:
    std::shared_ptr<file_type> open_file(settings_interface const& settings, file_index_t file, open_mode_t mode,
                                         storage_error& se);

private:
    Derived& derived() noexcept { return static_cast<Derived&>(*this); }

    disk_job_fence m_fence;
    storage_index_t m_index{0};
    Pool& m_pool;
    std::mutex m_mutex;
    // Files opened for writing since the last initialize; their next write-open preallocates no
    // more.
    bitfield m_created;
    bool m_allocate;
    bool m_v1_hashes;
    bool m_v2_hashes;
    block_hash_store m_block_hashes;
};

} // namespace quillon::aux
