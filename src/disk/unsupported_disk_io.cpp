// The stand-in back end: storage bookkeeping and refusals, nothing on disk.
#include "quillon/aux/unsupported_disk_io.hpp"

#include "quillon/aux/disk_request.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <utility>

namespace quillon::aux {

namespace {

// Accepts torrents and answers their disk jobs without touching a file. Storages live in a table
// of slots, added by new_torrent and freed by remove_torrent, which the storage_holder calls when
// it is reset. Most jobs post their handler to the io_context with an operation_not_supported
// error, so it runs after the call has returned. Releasing files, stopping and clearing a piece
// have nothing to undo and complete without an error.
storage_error not_supported() noexcept
{
    // Index -1 stands for no particular file.
    return storage_error(make_error_code(boost::system::errc::operation_not_supported), file_index_t(-1),
                         operation_t::unknown);
}

} // namespace

template <typename Handler>
void unsupported_disk_io::post(Handler handler)
{
    boost::asio::post(m_ios, std::move(handler));
}

unsupported_disk_io::~unsupported_disk_io()
{
    // A torrent that only its slot keeps alive hands its storage back as it goes: let it go while
    // the table still stands.
    for (auto& slot : m_storages.slots()) std::shared_ptr<void>(std::move(slot.owner)).reset();
}

storage_holder unsupported_disk_io::new_torrent(storage_params const& params, std::shared_ptr<void> const& torrent)
{
    // The slot keeps the address of the file_storage, so that object must outlive the slot.
    return storage_holder(m_storages.insert(storage{&params.files, torrent}), *this);
}

void unsupported_disk_io::remove_torrent(storage_index_t index) { m_storages.erase(index); }

void unsupported_disk_io::async_read(storage_index_t index, peer_request const& r, read_handler handler,
                                     disk_job_flags_t)
{
    auto const& files = *m_storages[index].files;
    // A request that does not fit the torrent's files is refused with its own error, and the
    // handler runs inside this call rather than being posted. The index must therefore name a live
    // slot.
    if (auto const refused = check_request(r, files))
    {
        handler(disk_buffer_holder(), refused);
        return;
    }
    post([h = std::move(handler)] { h(disk_buffer_holder(), not_supported()); });
}

// The buffer is not read, so the caller need not keep it after the call. Returning false means no
// back pressure, and the observer is not kept.
bool unsupported_disk_io::async_write(storage_index_t, peer_request const&, char const*, std::shared_ptr<disk_observer>,
                                      write_handler handler, disk_job_flags_t)
{
    post([h = std::move(handler)] { h(not_supported()); });
    return false;
}

// The span for block hashes is left unwritten; the handler gets an empty hash with the error.
void unsupported_disk_io::async_hash(storage_index_t, piece_index_t piece, std::span<sha256_hash>, disk_job_flags_t,
                                     hash_handler handler)
{
    post([h = std::move(handler), piece] { h(piece, sha1_hash(), not_supported()); });
}

// The offset is ignored and the handler learns only the piece, so a caller with several blocks of
// one piece must tell the answers apart itself.
void unsupported_disk_io::async_hash2(storage_index_t, piece_index_t piece, int, disk_job_flags_t,
                                      hash2_handler handler)
{
    post([h = std::move(handler), piece] { h(piece, sha256_hash(), not_supported()); });
}

void unsupported_disk_io::async_move_storage(storage_index_t, std::string, move_flags_t, move_storage_handler handler)
{
    post([h = std::move(handler)] { h(disk_status::fatal_disk_error, std::string(), not_supported()); });
}

void unsupported_disk_io::async_release_files(storage_index_t, std::function<void()> handler)
{
    // The handler takes no error, so it can be posted as it is.
    post(std::move(handler));
}

void unsupported_disk_io::async_check_files(storage_index_t, add_torrent_params const*, std::vector<std::string>,
                                            check_files_handler handler)
{
    post([h = std::move(handler)] { h(disk_status::fatal_disk_error, not_supported()); });
}

void unsupported_disk_io::async_stop_torrent(storage_index_t, std::function<void()> handler)
{
    post(std::move(handler));
}

void unsupported_disk_io::async_rename_file(storage_index_t, file_index_t index, std::string name,
                                            rename_file_handler handler)
{
    // The requested name moves into the posted handler, since the parameter is gone by the time it
    // runs.
    post([h = std::move(handler), index, n = std::move(name)] { h(n, index, not_supported()); });
}

void unsupported_disk_io::async_delete_files(storage_index_t, remove_flags_t, delete_files_handler handler)
{
    post([h = std::move(handler)] { h(not_supported()); });
}

void unsupported_disk_io::async_set_file_priority(storage_index_t, std::vector<download_priority_t> priorities,
                                                  file_priority_handler handler)
{
    // The handler gets the requested priorities back along with the error, though nothing was
    // applied.
    post([h = std::move(handler), p = std::move(priorities)] { h(not_supported(), p); });
}

void unsupported_disk_io::async_clear_piece(storage_index_t, piece_index_t piece, clear_piece_handler handler)
{
    // No data is held for the piece, so clearing it succeeds at once, but the answer still arrives
    // through the loop.
    post([h = std::move(handler), piece] { h(piece); });
}

} // namespace quillon::aux
