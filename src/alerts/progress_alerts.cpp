// Construction and messages of the piece, block and progress alerts.
#include "quillon/progress_alerts.hpp"

#include "quillon/aux/alert_message.hpp"

namespace quillon {

// Builds the alerts about pieces, blocks and files and turns them into one line of text. Every
// constructor hands the arena and the origin to its base, which supplies the start of the text,
// and stores its own values. Each message() then puts its numbers or a fixed phrase after that
// start. The block alerts share one formatter, block_message(), and differ in the format they pass
// to it. The three list alerts at the end take over the caller's vectors and leave their contents
// out of the text.
read_piece_alert::read_piece_alert(alert_string_arena& arena, torrent_alert_origin const& h, piece_index_t p,
                                   std::shared_ptr<char[]> data, int data_size)
    : torrent_alert(arena, h), buffer(std::move(data)), piece(p), size(data_size)
{}

// The failure form leaves buffer unset and reports size 0. The code is stored twice, in error and
// in ec, so both have to be set together.
read_piece_alert::read_piece_alert(alert_string_arena& arena, torrent_alert_origin const& h, piece_index_t p,
                                   error_code const& e)
    : torrent_alert(arena, h), error(e), piece(p), size(0), ec(e)
{}

std::string read_piece_alert::message() const
{
    // The outcome is judged by error alone, not by buffer or size. An alert built from a code that
    // tests false would read as successful.
    if (error)
        return aux::format_message(200, "%s: read_piece %d failed: %s", torrent_alert::message().c_str(),
                                   static_cast<int>(piece), error.message().c_str());
    // The base is named outright, since a bare message() here would call this same method again.
    return aux::format_message(200, "%s: read_piece %d successful", torrent_alert::message().c_str(),
                               static_cast<int>(piece));
}

file_completed_alert::file_completed_alert(alert_string_arena& arena, torrent_alert_origin const& h, file_index_t i)
    : torrent_alert(arena, h), index(i)
{}

std::string file_completed_alert::message() const
{
    // The base text is joined outside format_message, so its length does not count against the
    // 200.
    return torrent_alert::message()
           + aux::format_message(200, ": file %d finished downloading", static_cast<int>(index));
}

hash_failed_alert::hash_failed_alert(alert_string_arena& arena, torrent_alert_origin const& h, piece_index_t piece)
    : torrent_alert(arena, h), piece_index(piece)
{}

std::string hash_failed_alert::message() const
{
    // Here the base text is an argument of the format, so it shares the limit of 400 with the rest
    // of the line.
    return aux::format_message(400, "%s hash for piece %d failed", torrent_alert::message().c_str(),
                               static_cast<int>(piece_index));
}

piece_finished_alert::piece_finished_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                           piece_index_t piece)
    : torrent_alert(arena, h), piece_index(piece)
{}

std::string piece_finished_alert::message() const
{
    return aux::format_message(200, "%s piece: %d finished downloading", torrent_alert::message().c_str(),
                               static_cast<int>(piece_index));
}

// The block comes before the piece in this parameter list, while the texts print the piece first.
block_alert::block_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                         sha1_hash const& peer_id, int block, piece_index_t piece)
    : peer_alert(arena, h, peer, peer_id), block_index(block), piece_index(piece)
{}

// The format must hold %s, %d and %d in that order, for the peer text, the piece and the block.
// For piece 7 and block 2, request_dropped_alert ends in "(piece: 7 block: 2)".
std::string block_alert::block_message(char const* format) const
{
    return aux::format_message(200, format, peer_alert::message().c_str(), static_cast<int>(piece_index), block_index);
}

// The space after "(" of the timeout text is its own.
std::string block_timeout_alert::message() const
{
    return block_message("%s peer timed out request ( piece: %d block: %d)");
}

std::string request_dropped_alert::message() const
{
    return block_message("%s peer dropped block (piece: %d block: %d)");
}

std::string block_finished_alert::message() const
{
    return block_message("%s block finished downloading (piece: %d block: %d)");
}

std::string block_downloading_alert::message() const
{
    return block_message("%s requested block (piece: %d block: %d)");
}

std::string unwanted_block_alert::message() const
{
    return block_message("%s received block not in download queue (piece: %d block: %d)");
}

std::string block_uploaded_alert::message() const
{
    return block_message("%s block uploaded to a peer (piece: %d block: %d)");
}

file_progress_alert::file_progress_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                         std::vector<std::int64_t>&& progress)
    : torrent_alert(arena, h), files(std::move(progress))
{}

std::string file_progress_alert::message() const { return torrent_alert::message() + " file_progress"; }

// Moving a vector keeps its elements in place, so pointers into blocks that were taken before this
// call remain valid through block_storage.
piece_info_alert::piece_info_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                   std::vector<partial_piece_info>&& pieces, std::vector<block_info>&& blocks)
    : torrent_alert(arena, h), piece_info(std::move(pieces)), block_storage(std::move(blocks))
{}

std::string piece_info_alert::message() const { return torrent_alert::message() + " piece_info"; }

piece_availability_alert::piece_availability_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                                   std::vector<int>&& availability)
    : torrent_alert(arena, h), piece_availability(std::move(availability))
{}

std::string piece_availability_alert::message() const { return torrent_alert::message() + " piece_availability"; }

} // namespace quillon
