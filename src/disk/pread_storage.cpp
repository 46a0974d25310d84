// One torrent's files in the positional-I/O back end: how a slice of a file moves.
#include "quillon/aux/pread_storage.hpp"

#include "quillon/aux/impl/storage_base.hpp"
#include "quillon/settings_pack.hpp"

#include <memory>
#include <vector>

namespace quillon::aux {

// Moves slices of a torrent's files between memory and disk at explicit offsets, on descriptors
// taken from the file handles it is given. The explicit instantiation emits the shared storage
// code for this storage with file_pool. Failures of reads, writes and hashing come back through
// storage_error, while write_exported throws instead.
template class storage_base<pread_storage, file_pool>;

int pread_storage::read_slice(file_handle& f, std::int64_t file_offset, std::span<char> buffer, disk_job_flags_t,
                              storage_error& se)
{
    // The operation is named before the read, so a failure leaves with file_read already set;
    // success puts it back to unknown.
    se.operation = operation_t::file_read;
    int const ret = pread_all(f.fd(), buffer, file_offset, se.ec);
    if (!se.ec) se.operation = operation_t::unknown;
    return ret;
}

int pread_storage::write_slice(settings_interface const& settings, file_handle& f, std::int64_t file_offset,
                               std::span<std::span<char const> const> buffers, disk_job_flags_t, storage_error& se)
{
    int const written = pwritev_all(f.fd(), buffers, file_offset, se.ec);
    if (se.ec)
    {
        // A failed write yields -1, even if some of the buffers had already reached the file.
        se.operation = operation_t::file_write;
        return -1;
    }
    // Syncing follows a successful write only, and only in write_through mode.
    if (settings.get_int(settings_pack::disk_io_write_mode) == settings_pack::write_through) sync_file(f.fd());
    return written;
}

int pread_storage::hash_slice(file_handle& f, hasher& ph, std::int64_t file_offset, int length, disk_job_flags_t,
                              storage_error& se)
{
    return read_and_hash(f.fd(), ph, file_offset, length, se);
}

int pread_storage::hash2_block(file_handle& f, hasher256& ph, std::int64_t file_offset, int length, disk_job_flags_t,
                               storage_error& se)
{
    return read_and_hash(f.fd(), ph, file_offset, length, se);
}

void pread_storage::write_exported(file_handle& f, std::int64_t file_offset, std::span<char> data)
{
    // There is no storage_error to fill here, so the error code becomes an exception.
    error_code ec;
    pwrite_all(f.fd(), data, file_offset, ec);
    if (ec) throw boost::system::system_error(ec);
}

} // namespace quillon::aux
