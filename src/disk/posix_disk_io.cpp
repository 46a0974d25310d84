// The portable disk back end.
#include "quillon/aux/posix_disk_io.hpp"

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/check_storage_files.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/disk_job.hpp"
#include "quillon/aux/disk_request.hpp"
#include "quillon/error_code.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/hasher.hpp"
#include "quillon/settings_pack.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace quillon::aux {

namespace {

// The engine's own no_memory, which callers of this back end have always seen.
storage_error out_of_buffers_error() noexcept
{
    // File index -1 says that the error belongs to no particular file.
    return storage_error(errors::make_error_code(errors::no_memory), file_index_t(-1), operation_t::alloc_cache_piece);
}

} // namespace

posix_disk_io::posix_disk_io(boost::asio::io_context& ios, settings_interface const& settings, counters& cnt)
    : m_settings(settings), m_stats(cnt), m_ios(ios)
{}

posix_disk_io::~posix_disk_io() = default;

// Each handler goes through here and runs later on the io_context, never inside the async call,
// even though the disk work is already done by then. The arguments are moved into the closure and
// out of it again, so it must be mutable and can run only once.
template <typename Handler, typename... Args>
void posix_disk_io::post(Handler handler, Args... args)
{
    boost::asio::post(m_ios, [h = std::move(handler), ... a = std::move(args)]() mutable { h(std::move(a)...); });
}

// The index must belong to a torrent that new_torrent added and remove_torrent has not yet erased;
// it is not checked here.
posix_storage& posix_disk_io::storage(storage_index_t index) const { return *m_storages[index]; }

storage_holder posix_disk_io::new_torrent(storage_params const& params, std::shared_ptr<void> const&)
{
    return {m_storages.insert(std::make_unique<posix_storage>(params)), *this};
}

void posix_disk_io::remove_torrent(storage_index_t index) { m_storages.erase(index); }

// The read is complete when this returns. After a failed read the handler still receives a buffer,
// so it has to look at the error before using the contents.
void posix_disk_io::async_read(storage_index_t index, peer_request const& r, read_handler handler, disk_job_flags_t)
{
    auto& s = storage(index);
    // A request that is not one block of a piece would overrun the buffer.
    if (auto const refused = check_request(r, s.files()); refused)
    {
        post(std::move(handler), disk_buffer_holder(), refused);
        return;
    }
    char* const buf = m_buffer_pool.allocate_buffer("send buffer");
    if (buf == nullptr)
    {
        post(std::move(handler), disk_buffer_holder(), out_of_buffers_error());
        return;
    }
    // The holder owns the buffer from here on and is moved into the posted handler at the end, so
    // the handler decides how long the buffer lives.
    disk_buffer_holder holder(m_buffer_pool, buf);
    storage_error error;
    auto const start = disk_clock::now();
    s.read(m_settings, {buf, static_cast<std::size_t>(r.length)}, r.piece, r.start, error);
    if (!error)
    {
        m_stats.inc_stats_counter(counters::num_blocks_read, 1);
        m_stats.inc_stats_counter(counters::num_read_ops, 1);
        add_job_time(m_stats, counters::disk_read_time, start);
    }
    post(std::move(handler), std::move(holder), error);
}

// The data is handed to the storage before this returns, so buf is not kept for later.
bool posix_disk_io::async_write(storage_index_t index, peer_request const& r, char const* buf,
                                std::shared_ptr<disk_observer>, write_handler handler, disk_job_flags_t)
{
    storage_error error;
    auto const start = disk_clock::now();
    // A negative length becomes an empty write; cast directly to size_t it would turn into a huge
    // size.
    storage(index).write(m_settings, {buf, static_cast<std::size_t>(std::max(r.length, 0))}, r.piece, r.start, error);
    if (!error)
    {
        m_stats.inc_stats_counter(counters::num_blocks_written, 1);
        m_stats.inc_stats_counter(counters::num_write_ops, 1);
        add_job_time(m_stats, counters::disk_write_time, start);
    }
    post(std::move(handler), error);
    // Written already: never any back pressure.
    return false;
}

// Computes the v1 piece hash, the v2 block hashes or both in one pass over the piece. The flag
// asks for v1 and a non-empty block_hashes asks for v2; the span is filled in place before the
// handler is posted.
void posix_disk_io::async_hash(storage_index_t index, piece_index_t piece, std::span<sha256_hash> block_hashes,
                               disk_job_flags_t flags, hash_handler handler)
{
    char* const buf = m_buffer_pool.allocate_buffer("hash buffer");
    if (buf == nullptr)
    {
        post(std::move(handler), piece, sha1_hash(), out_of_buffers_error());
        return;
    }
    disk_buffer_holder holder(m_buffer_pool, buf);
    auto& s = storage(index);
    auto const& fs = s.files();
    bool const want_v1 = (flags & disk_job_flags::v1_hash) == disk_job_flags::v1_hash;
    bool const want_v2 = !block_hashes.empty();
    int const size1 = want_v1 ? fs.piece_size(piece) : 0;
    int const size2 = want_v2 ? fs.piece_size_v2(piece) : 0;
    // Rounds up, so that a partial last block counts. With blocks of 16384 bytes, a size of 40000
    // gives 56383 / 16384 = 3 blocks.
    int const blocks1 = (size1 + default_block_size - 1) / default_block_size;
    int const blocks2 = want_v2 ? fs.blocks_in_piece_v2(piece) : 0;
    // The piece can have different sizes in v1 and v2, so the loop runs for the longer of the two.
    int const blocks = std::max(blocks1, blocks2);

    hasher ph;
    storage_error error;
    auto const start = disk_clock::now();
    // Each block is read once and feeds both hashes.
    for (int i = 0; i < blocks; ++i)
    {
        int const offset = i * default_block_size;
        // The part of this block that v1 covers. With a size of 40000 and blocks of 16384 bytes,
        // the third block starts at 32768 and has 7232 bytes; any block after it would give 0
        // instead of a negative length.
        int const len1 = want_v1 ? std::clamp(size1 - offset, 0, default_block_size) : 0;
        int const len2 = i < blocks2 ? std::clamp(size2 - offset, 0, default_block_size) : 0;
        int const r = s.read(m_settings, {buf, static_cast<std::size_t>(std::max(len1, len2))}, piece, offset, error);
        // An error or an empty read ends the loop. The v1 hash then covers only the blocks before
        // it, so the handler must check the error before it trusts the hash.
        if (r < 1) break;
        if (want_v1) ph.update(buf, std::min(len1, r));
        // The span may have fewer entries than the piece has v2 blocks; blocks beyond its end are
        // not hashed for v2.
        bool const hash_v2 = i < blocks2 && static_cast<std::size_t>(i) < block_hashes.size();
        if (hash_v2) block_hashes[static_cast<std::size_t>(i)] = hasher256(buf, std::min(len2, r)).final();
        // A block that feeds both hashes counts as two hashed blocks here, but as one read block
        // below.
        m_stats.inc_stats_counter(counters::num_blocks_hashed, (len1 > 0 ? 1 : 0) + (hash_v2 ? 1 : 0));
    }
    if (!error)
    {
        m_stats.inc_stats_counter(counters::num_read_back, blocks);
        m_stats.inc_stats_counter(counters::num_blocks_read, blocks);
        m_stats.inc_stats_counter(counters::num_read_ops, blocks);
        add_job_time(m_stats, counters::disk_hash_time, start);
    }
    // Without v1 the handler gets a default sha1_hash, and the results are in block_hashes alone.
    post(std::move(handler), piece, want_v1 ? ph.final() : sha1_hash(), error);
}

// Hashes the single v2 block that starts at offset, using the v2 size of the piece, so a short
// last block is hashed at its real length.
void posix_disk_io::async_hash2(storage_index_t index, piece_index_t piece, int offset, disk_job_flags_t,
                                hash2_handler handler)
{
    char* const buf = m_buffer_pool.allocate_buffer("hash buffer");
    if (buf == nullptr)
    {
        post(std::move(handler), piece, sha256_hash(), out_of_buffers_error());
        return;
    }
    disk_buffer_holder holder(m_buffer_pool, buf);
    auto& s = storage(index);
    // An offset at or past the end of the piece gives length 0 rather than a negative size.
    int const length = std::clamp(s.files().piece_size_v2(piece) - offset, 0, default_block_size);
    storage_error error;
    auto const start = disk_clock::now();
    int const n = s.read(m_settings, {buf, static_cast<std::size_t>(length)}, piece, offset, error);
    hasher256 ph;
    // If nothing was read, the hasher stays empty and the handler gets the hash of no data, so the
    // error has to be checked first.
    if (n > 0)
    {
        ph.update(buf, n);
        m_stats.inc_stats_counter(counters::num_blocks_hashed, 1);
    }
    if (!error)
    {
        m_stats.inc_stats_counter(counters::num_read_back, 1);
        m_stats.inc_stats_counter(counters::num_blocks_read, 1);
        m_stats.inc_stats_counter(counters::num_read_ops, 1);
        add_job_time(m_stats, counters::disk_hash_time, start);
    }
    post(std::move(handler), piece, ph.final(), error);
}

void posix_disk_io::async_move_storage(storage_index_t index, std::string path, move_flags_t flags,
                                       move_storage_handler handler)
{
    storage_error error;
    // The handler gets the path that the storage returned, which need not be the one asked for.
    auto [status, new_path] = storage(index).move_storage(path, flags, error);
    post(std::move(handler), status, std::move(new_path), error);
}

// The handler takes no arguments, so an error has nowhere to go and is dropped. An empty handler
// is allowed, and then nothing is posted.
void posix_disk_io::async_release_files(storage_index_t index, std::function<void()> handler)
{
    storage_error ignored;
    storage(index).release_files(ignored);
    if (handler) post(std::move(handler));
}

// The check runs to its end within this call, on the caller's thread; only the result is posted.
void posix_disk_io::async_check_files(storage_index_t index, add_torrent_params const* resume_data,
                                      std::vector<std::string> links, check_files_handler handler)
{
    storage_error error;
    auto const status = check_storage_files(storage(index), m_settings, resume_data, links, error);
    post(std::move(handler), status, error);
}

// Each operation finishes within its own call, so no job of this torrent can be waiting and only
// the handler is left to post.
void posix_disk_io::async_stop_torrent(storage_index_t, std::function<void()> handler)
{
    if (handler) post(std::move(handler));
}

void posix_disk_io::async_rename_file(storage_index_t index, file_index_t file, std::string name,
                                      rename_file_handler handler)
{
    storage_error error;
    storage(index).rename_file(file, name, error);
    // The handler gets the requested name even if the rename failed; the error tells the two cases
    // apart.
    post(std::move(handler), std::move(name), file, error);
}

void posix_disk_io::async_delete_files(storage_index_t index, remove_flags_t options, delete_files_handler handler)
{
    storage_error error;
    storage(index).delete_files(options, error);
    post(std::move(handler), error);
}

void posix_disk_io::async_set_file_priority(storage_index_t index, std::vector<download_priority_t> priorities,
                                            file_priority_handler handler)
{
    storage_error error;
    // The storage takes the list by non-const reference, and the same list then goes to the
    // handler, which therefore sees any change made to it.
    storage(index).set_file_priority(m_settings, priorities, error);
    post(std::move(handler), error, std::move(priorities));
}

// No blocks of the piece are queued or cached here, so there is nothing to drop before answering.
void posix_disk_io::async_clear_piece(storage_index_t, piece_index_t piece, clear_piece_handler handler)
{
    post(std::move(handler), piece);
}

void posix_disk_io::update_stats_counters(counters&) const {}

// The storage opens a stream for each transfer and closes it afterwards, so there are no lasting
// open files to list.
std::vector<open_file_state> posix_disk_io::get_status(storage_index_t) const { return {}; }

void posix_disk_io::abort(bool) {}

// Work is done in the call that asks for it, so no batch is waiting to be submitted.
void posix_disk_io::submit_jobs() {}

void posix_disk_io::settings_updated() {}

} // namespace quillon::aux
