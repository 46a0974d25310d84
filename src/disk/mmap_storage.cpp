// One torrent's files in the memory-mapped back end: how a slice moves through a view.
#include "quillon/aux/mmap_storage.hpp"

#include "quillon/aux/impl/storage_base.hpp"
#include "quillon/aux/signal_guard.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/signal_error.hpp"

#include <boost/asio/error.hpp>

#include <csignal>
#include <cstring>
#include <vector>

namespace quillon::aux {

template class storage_base<mmap_storage, file_view_pool>;

namespace {

// A file cut short under its mapping (SIGBUS) reads as an I/O error and, when written, as a full
// disk, which is the usual reason; anything else stays a fault of the "signal" category.
error_code fault_error(int signal, bool writing)
{
    if (signal == SIGBUS)
        return make_error_code(writing ? boost::system::errc::no_space_on_device : boost::system::errc::io_error);
    return error_code(sig::errors::make_error_code(sig::errors::segmentation_fault));
}

void flush_if_asked(file_mapping& f, char const* start, std::int64_t length, disk_job_flags_t flags)
{
    if ((flags & disk_job_flags::flush_piece) == disk_job_flags::flush_piece) f.flush_range(start, length);
}

} // namespace

mmap_storage::mmap_storage(storage_params const& params, file_view_pool& pool)
    : storage_base(params, pool),
      m_open_unmap_lock(new std::mutex[static_cast<std::size_t>(params.files.num_files())]),
      m_num_locks(params.files.num_files())
{}

int mmap_storage::write(settings_interface const& settings, std::span<char const> buffer, piece_index_t piece,
                        int offset, open_mode_t mode, disk_job_flags_t flags, storage_error& se)
{
    return storage_base::write(settings, {&buffer, 1}, piece, offset, mode, flags, se);
}

open_mode_t mmap_storage::extra_open_mode(settings_interface const& settings, file_index_t file) const
{
    open_mode_t mode{};
    if (settings.get_bool(settings_pack::disk_disable_copy_on_write)) mode |= open_mode::no_copy_on_write;
    // Small files are not worth a mapping.
    if (settings.get_int(settings_pack::mmap_file_size_cutoff) >= files().file_size(file) / default_block_size)
        mode |= open_mode::no_mmap;
    return mode;
}

std::shared_ptr<std::mutex> mmap_storage::open_unmap_lock(file_index_t file) const
{
    int const i = static_cast<int>(file);
    if (i < 0 || i >= m_num_locks) return {};
    return {m_open_unmap_lock, &m_open_unmap_lock[static_cast<std::size_t>(i)]};
}

void mmap_storage::on_initialize(settings_interface const& settings, drive_kind drive)
{
    switch (settings.get_int(settings_pack::disk_write_mode))
    {
    case settings_pack::always_pwrite: m_mapped_writes = false; break;
    case settings_pack::always_mmap_write: m_mapped_writes = true; break;
    case settings_pack::auto_mmap_write: m_mapped_writes = drive == drive_kind::memory_or_dax; break;
    default: break;
    }
}

int mmap_storage::read_slice(file_mapping& f, std::int64_t file_offset, std::span<char> buffer, disk_job_flags_t flags,
                             storage_error& se)
{
    se.operation = operation_t::file_read;
    if (!f.has_view())
    {
        int const ret = pread_all(f.fd(), buffer, file_offset, se.ec);
        if (!se.ec) se.operation = operation_t::unknown;
        return ret;
    }
    if (file_offset >= f.size())
    {
        se.ec = boost::asio::error::eof;
        return -1;
    }
    auto const length = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buffer.size()), f.size() - file_offset));
    char const* const source = f.data() + file_offset;
    auto copy = [&] { std::memcpy(buffer.data(), source, length); };
    if (int const signal = run_guarded(copy); signal != 0)
    {
        se.ec = fault_error(signal, false);
        return -1;
    }
    se.operation = operation_t::unknown;
    flush_if_asked(f, source, static_cast<std::int64_t>(length), flags);
    return static_cast<int>(length);
}

int mmap_storage::write_slice(settings_interface const&, file_mapping& f, std::int64_t file_offset,
                              std::span<std::span<char const> const> buffers, disk_job_flags_t flags, storage_error& se)
{
    se.operation = operation_t::file_write;
    std::int64_t length = 0;
    for (auto const& b : buffers) length += static_cast<std::int64_t>(b.size());
    if (!m_mapped_writes || !f.has_view() || file_offset + length > f.size())
    {
        int const written = pwritev_all(f.fd(), buffers, file_offset, se.ec);
        if (se.ec) return -1;
        se.operation = operation_t::unknown;
        return written;
    }
    char* const target = f.data() + file_offset;
    auto copy = [&] {
        char* out = target;
        for (auto const& b : buffers)
        {
            std::memcpy(out, b.data(), b.size());
            out += b.size();
        }
    };
    if (int const signal = run_guarded(copy); signal != 0)
    {
        se.ec = fault_error(signal, true);
        return -1;
    }
    se.operation = operation_t::unknown;
    flush_if_asked(f, target, length, flags);
    return static_cast<int>(length);
}

template <typename Hasher>
int mmap_storage::hash_view(file_mapping& f, Hasher& ph, std::int64_t file_offset, int length, disk_job_flags_t flags,
                            storage_error& se)
{
    int const n = static_cast<int>(std::min<std::int64_t>(length, f.size() - file_offset));
    char const* const source = f.data() + file_offset;
    auto feed = [&] { ph.update(source, n); };
    if (int const signal = run_guarded(feed); signal != 0)
    {
        se.ec = fault_error(signal, false);
        se.operation = operation_t::file_read;
        return -1;
    }
    flush_if_asked(f, source, n, flags);
    return n;
}

int mmap_storage::hash_slice(file_mapping& f, hasher& ph, std::int64_t file_offset, int length, disk_job_flags_t flags,
                             storage_error& se)
{
    if (!f.has_view()) return read_and_hash(f.fd(), ph, file_offset, length, se);
    // Nothing left in the view: the slice loop reports the end of the file.
    if (file_offset >= f.size()) return 0;
    return hash_view(f, ph, file_offset, length, flags, se);
}

int mmap_storage::hash2_block(file_mapping& f, hasher256& ph, std::int64_t file_offset, int length,
                              disk_job_flags_t flags, storage_error& se)
{
    if (!f.has_view()) return read_and_hash(f.fd(), ph, file_offset, length, se);
    if (file_offset >= f.size())
    {
        se.ec = boost::asio::error::eof;
        se.operation = operation_t::file_read;
        return -1;
    }
    return hash_view(f, ph, file_offset, length, flags, se);
}

void mmap_storage::write_exported(file_mapping& f, std::int64_t file_offset, std::span<char> data)
{
    auto const length = static_cast<std::int64_t>(data.size());
    if (f.has_view() && file_offset + length <= f.size())
    {
        char* const target = f.data() + file_offset;
        auto copy = [&] { std::memcpy(target, data.data(), data.size()); };
        if (int const signal = run_guarded(copy); signal != 0)
            throw boost::system::system_error(fault_error(signal, true));
        return;
    }
    error_code ec;
    pwrite_all(f.fd(), data, file_offset, ec);
    if (ec) throw boost::system::system_error(ec);
}

} // namespace quillon::aux
