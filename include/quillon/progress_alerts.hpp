// The progress alerts: blocks requested, timed out, dropped, received and uploaded; pieces passing
// or failing their check; files completing; a piece's data read on request; and the per-file
// progress, download queue and piece availability the host asks for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillon/alert.hpp"
#include "quillon/alert_string_arena.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/error_code.hpp"
#include "quillon/partial_piece_info.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

// The data of one piece, or why it could not be read.
class read_piece_alert final : public torrent_alert
{
public:
    // Takes the caller's reference to the buffer over.
    read_piece_alert(alert_string_arena& arena, torrent_alert_origin const& h, piece_index_t piece,
                     std::shared_ptr<char[]> buffer, int size);
    read_piece_alert(alert_string_arena& arena, torrent_alert_origin const& h, piece_index_t piece,
                     error_code const& error);

    QUILLON_DEFINE_ALERT(alert_number::read_piece, 2, alert_category::storage);

    error_code const error;
    // The piece's first `size` bytes; null on failure.
    std::shared_ptr<char[]> buffer;
    piece_index_t const piece;
    int const size;
    // The same as `error`.
    error_code ec;
};

class file_completed_alert final : public torrent_alert
{
public:
    file_completed_alert(alert_string_arena& arena, torrent_alert_origin const& h, file_index_t index);

    QUILLON_DEFINE_ALERT(alert_number::file_completed, 0, alert_category::progress | alert_category::file_progress);

    file_index_t const index;
};

// A downloaded piece did not match its hash.
class hash_failed_alert final : public torrent_alert
{
public:
    hash_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h, piece_index_t piece);

    QUILLON_DEFINE_ALERT(alert_number::hash_failed, 0, alert_category::status);

    piece_index_t const piece_index;
};

// The torrent has a piece that passed its check.
class piece_finished_alert final : public torrent_alert
{
public:
    piece_finished_alert(alert_string_arena& arena, torrent_alert_origin const& h, piece_index_t piece);

    QUILLON_DEFINE_ALERT(alert_number::piece_finished, 0, alert_category::progress | alert_category::piece_progress);

    piece_index_t const piece_index;
};

// What the alerts about one block of one peer share. The message prints the piece before the block.
class block_alert : public peer_alert
{
public:
    block_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                sha1_hash const& peer_id, int block_index, piece_index_t piece_index);

    // The block's number within its piece.
    int const block_index;
    piece_index_t const piece_index;

protected:
    // `format` takes the peer prefix, the piece and the block.
    std::string block_message(char const* format) const;
};

// A request to the peer timed out.
class block_timeout_alert final : public block_alert
{
public:
    using block_alert::block_alert;

    QUILLON_DEFINE_ALERT(alert_number::block_timeout, 0,
                         alert_category::peer | alert_category::progress | alert_category::block_progress);
};

// The peer dropped a block it was asked for.
class request_dropped_alert final : public block_alert
{
public:
    using block_alert::block_alert;

    QUILLON_DEFINE_ALERT(alert_number::request_dropped, 0, alert_category::peer | alert_category::block_progress);
};

// A block received from the peer is on disk.
class block_finished_alert final : public block_alert
{
public:
    using block_alert::block_alert;

    QUILLON_DEFINE_ALERT(alert_number::block_finished, 0, alert_category::progress | alert_category::block_progress);
};

// A block joined the peer's request queue.
class block_downloading_alert final : public block_alert
{
public:
    using block_alert::block_alert;

    QUILLON_DEFINE_ALERT(alert_number::block_downloading, 0, alert_category::progress | alert_category::block_progress);

    // Always empty.
    char const* peer_speedmsg = "";
};

// The peer sent a block that was not in its download queue.
class unwanted_block_alert final : public block_alert
{
public:
    using block_alert::block_alert;

    QUILLON_DEFINE_ALERT(alert_number::unwanted_block, 0, alert_category::peer);
};

// The connection sent a block to the peer.
class block_uploaded_alert final : public block_alert
{
public:
    using block_alert::block_alert;

    QUILLON_DEFINE_ALERT(alert_number::block_uploaded, 0, alert_category::progress | alert_category::upload);
};

// Bytes had per file, in answer to post_file_progress.
class file_progress_alert final : public torrent_alert
{
public:
    // Takes the counts over; the caller's vector is left empty.
    file_progress_alert(alert_string_arena& arena, torrent_alert_origin const& h, std::vector<std::int64_t>&& files);

    QUILLON_DEFINE_ALERT(alert_number::file_progress, 2, alert_category::file_progress);

    // Indexed by file index.
    std::vector<std::int64_t> files;
};

// The pieces in progress with their blocks, in answer to post_download_queue.
class piece_info_alert final : public torrent_alert
{
public:
    // Takes both vectors over. Their elements stay where they are, so the `blocks` pointers of the
    // piece records keep pointing into `block_storage`.
    piece_info_alert(alert_string_arena& arena, torrent_alert_origin const& h, std::vector<partial_piece_info>&& pieces,
                     std::vector<block_info>&& blocks);

    QUILLON_DEFINE_ALERT(alert_number::piece_info, 2, alert_category::piece_progress);

    std::vector<partial_piece_info> piece_info;
    // A slot of as many records as piece 0 has blocks for each piece record, in the same order.
    std::vector<block_info> block_storage;
};

// How many known peers have each piece, in answer to post_piece_availability.
class piece_availability_alert final : public torrent_alert
{
public:
    // Takes the counts over; the caller's vector is left empty.
    piece_availability_alert(alert_string_arena& arena, torrent_alert_origin const& h, std::vector<int>&& availability);

    QUILLON_DEFINE_ALERT(alert_number::piece_availability, 2, alert_category::status);

    // In piece order.
    std::vector<int> piece_availability;
};

} // namespace quillon
