// The back ends' declarations of the disk interface's operations, in the groups they implement
// together, so that a back end states which groups it overrides and the signatures live once.
#pragma once

#include "quillon/disk_interface.hpp"

// clang-format off
#define QUILLON_DISK_STORAGE_OVERRIDES                                                                                 \
    storage_holder new_torrent(storage_params const& params, std::shared_ptr<void> const& torrent) override;          \
    void remove_torrent(storage_index_t storage) override;

// The operations on blocks, run once or more per block.
#define QUILLON_DISK_BLOCK_OVERRIDES                                                                                   \
    void async_read(storage_index_t storage, peer_request const& r, read_handler handler,                              \
                    disk_job_flags_t flags = {}) override;                                                             \
    bool async_write(storage_index_t storage, peer_request const& r, char const* buf,                                  \
                     std::shared_ptr<disk_observer> observer, write_handler handler,                                   \
                     disk_job_flags_t flags = {}) override;                                                            \
    void async_hash(storage_index_t storage, piece_index_t piece, std::span<sha256_hash> block_hashes,                 \
                    disk_job_flags_t flags, hash_handler handler) override;

// A block's SHA-256 and the operations on a torrent's files.
#define QUILLON_DISK_FILE_OVERRIDES                                                                                    \
    void async_hash2(storage_index_t storage, piece_index_t piece, int offset, disk_job_flags_t flags,                 \
                     hash2_handler handler) override;                                                                  \
    void async_move_storage(storage_index_t storage, std::string path, move_flags_t flags,                             \
                            move_storage_handler handler) override;                                                    \
    void async_release_files(storage_index_t storage, std::function<void()> handler) override;                         \
    void async_check_files(storage_index_t storage, add_torrent_params const* resume_data,                             \
                           std::vector<std::string> links, check_files_handler handler) override;                      \
    void async_stop_torrent(storage_index_t storage, std::function<void()> handler) override;                          \
    void async_rename_file(storage_index_t storage, file_index_t index, std::string name,                              \
                           rename_file_handler handler) override;                                                      \
    void async_delete_files(storage_index_t storage, remove_flags_t options, delete_files_handler handler) override;    \
    void async_set_file_priority(storage_index_t storage, std::vector<download_priority_t> priorities,                 \
                                 file_priority_handler handler) override;                                              \
    void async_clear_piece(storage_index_t storage, piece_index_t piece, clear_piece_handler handler) override;
// clang-format on
