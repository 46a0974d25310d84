// The engine's own error numbers, its "quillon" and "http" categories, and the helpers that build,
// throw and print their codes.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string>

namespace quillon {

using error_code = boost::system::error_code;
using system_error = boost::system::system_error;

// Every engine error: name, number, message. The numbers are public (alerts and Python carry
// them); a number missing from the list is reserved and reads as an empty message.
#define QUILLON_ENGINE_ERRORS(X)                                                                                       \
    X(no_error, 0, "no error")                                                                                         \
    X(file_collision, 1, "torrent file collides with file from another torrent")                                       \
    X(failed_hash_check, 2, "hash check failed")                                                                       \
    X(torrent_is_no_dict, 3, "torrent file is not a dictionary")                                                       \
    X(torrent_missing_info, 4, "missing or invalid 'info' section in torrent file")                                    \
    X(torrent_info_no_dict, 5, "'info' entry is not a dictionary")                                                     \
    X(torrent_missing_piece_length, 6, "invalid or missing 'piece length' entry in torrent file")                      \
    X(torrent_missing_name, 7, "missing name in torrent file")                                                         \
    X(torrent_invalid_name, 8, "invalid 'name' of torrent (possible exploit attempt)")                                 \
    X(torrent_invalid_length, 9, "invalid length of torrent")                                                          \
    X(torrent_file_parse_failed, 10, "failed to parse files from torrent file")                                        \
    X(torrent_missing_pieces, 11, "invalid or missing 'pieces' entry in torrent file")                                 \
    X(torrent_invalid_hashes, 12, "incorrect number of piece hashes in torrent file")                                  \
    X(too_many_pieces_in_torrent, 13, "too many pieces in torrent")                                                    \
    X(invalid_swarm_metadata, 14, "invalid metadata received from swarm")                                              \
    X(invalid_bencoding, 15, "invalid bencoding")                                                                      \
    X(no_files_in_torrent, 16, "no files in torrent")                                                                  \
    X(invalid_escaped_string, 17, "invalid escaped string")                                                            \
    X(session_is_closing, 18, "session is closing")                                                                    \
    X(duplicate_torrent, 19, "torrent already exists in session")                                                      \
    X(invalid_torrent_handle, 20, "invalid torrent handle used")                                                       \
    X(invalid_entry_type, 21, "invalid type requested from entry")                                                     \
    X(missing_info_hash_in_uri, 22, "missing info-hash from URI")                                                      \
    X(file_too_short, 23, "file too short")                                                                            \
    X(unsupported_url_protocol, 24, "unsupported URL protocol")                                                        \
    X(url_parse_error, 25, "failed to parse URL")                                                                      \
    X(peer_sent_empty_piece, 26, "peer sent 0 length piece")                                                           \
    X(parse_failed, 27, "parse failed")                                                                                \
    X(invalid_file_tag, 28, "invalid file format tag")                                                                 \
    X(missing_info_hash, 29, "missing info-hash")                                                                      \
    X(mismatching_info_hash, 30, "mismatching info-hash")                                                              \
    X(invalid_hostname, 31, "invalid hostname")                                                                        \
    X(invalid_port, 32, "invalid port")                                                                                \
    X(port_blocked, 33, "port blocked by port-filter")                                                                 \
    X(expected_close_bracket_in_address, 34, "expected closing ] for address")                                         \
    X(destructing_torrent, 35, "destructing torrent")                                                                  \
    X(timed_out, 36, "timed out")                                                                                      \
    X(upload_upload_connection, 37, "upload to upload connection")                                                     \
    X(uninteresting_upload_peer, 38, "uninteresting upload-only peer")                                                 \
    X(invalid_info_hash, 39, "invalid info-hash")                                                                      \
    X(torrent_paused, 40, "torrent paused")                                                                            \
    X(invalid_have, 41, "'have'-message with higher index than the number of pieces")                                  \
    X(invalid_bitfield_size, 42, "bitfield of invalid size")                                                           \
    X(too_many_requests_when_choked, 43, "too many piece requests while choked")                                       \
    X(invalid_piece, 44, "invalid piece packet")                                                                       \
    X(no_memory, 45, "out of memory")                                                                                  \
    X(torrent_aborted, 46, "torrent aborted")                                                                          \
    X(self_connection, 47, "connected to ourselves")                                                                   \
    X(invalid_piece_size, 48, "invalid piece size")                                                                    \
    X(timed_out_no_interest, 49, "timed out: no interest")                                                             \
    X(timed_out_inactivity, 50, "timed out: inactivity")                                                               \
    X(timed_out_no_handshake, 51, "timed out: no handshake")                                                           \
    X(timed_out_no_request, 52, "timed out: no request")                                                               \
    X(invalid_choke, 53, "invalid choke message")                                                                      \
    X(invalid_unchoke, 54, "invalid unchoke message")                                                                  \
    X(invalid_interested, 55, "invalid interested message")                                                            \
    X(invalid_not_interested, 56, "invalid not-interested message")                                                    \
    X(invalid_request, 57, "invalid request message")                                                                  \
    X(invalid_hash_list, 58, "invalid hash list")                                                                      \
    X(invalid_hash_piece, 59, "invalid hash piece message")                                                            \
    X(invalid_cancel, 60, "invalid cancel message")                                                                    \
    X(invalid_dht_port, 61, "invalid dht-port message")                                                                \
    X(invalid_suggest, 62, "invalid suggest piece message")                                                            \
    X(invalid_have_all, 63, "invalid have-all message")                                                                \
    X(invalid_have_none, 64, "invalid have-none message")                                                              \
    X(invalid_reject, 65, "invalid reject message")                                                                    \
    X(invalid_allow_fast, 66, "invalid allow-fast message")                                                            \
    X(invalid_extended, 67, "invalid extended message")                                                                \
    X(invalid_message, 68, "invalid message")                                                                          \
    X(sync_hash_not_found, 69, "sync hash not found")                                                                  \
    X(invalid_encryption_constant, 70, "unable to verify encryption constant")                                         \
    X(no_plaintext_mode, 71, "plaintext mode not provided")                                                            \
    X(no_rc4_mode, 72, "rc4 mode not provided")                                                                        \
    X(unsupported_encryption_mode, 73, "unsupported encryption mode")                                                  \
    X(unsupported_encryption_mode_selected, 74, "peer selected unsupported encryption mode")                           \
    X(invalid_pad_size, 75, "invalid encryption pad size")                                                             \
    X(invalid_encrypt_handshake, 76, "invalid encryption handshake")                                                   \
    X(no_incoming_encrypted, 77, "incoming encrypted connections disabled")                                            \
    X(no_incoming_regular, 78, "incoming regular connections disabled")                                                \
    X(duplicate_peer_id, 79, "duplicate peer-id")                                                                      \
    X(torrent_removed, 80, "torrent removed")                                                                          \
    X(packet_too_large, 81, "packet too large")                                                                        \
    X(http_error, 83, "HTTP error")                                                                                    \
    X(missing_location, 84, "missing location header")                                                                 \
    X(invalid_redirection, 85, "invalid redirection")                                                                  \
    X(redirecting, 86, "redirecting")                                                                                  \
    X(invalid_range, 87, "invalid HTTP range")                                                                         \
    X(no_content_length, 88, "missing content-length")                                                                 \
    X(banned_by_ip_filter, 89, "banned by IP filter")                                                                  \
    X(too_many_connections, 90, "too many connections")                                                                \
    X(peer_banned, 91, "peer banned")                                                                                  \
    X(stopping_torrent, 92, "stopping torrent")                                                                        \
    X(too_many_corrupt_pieces, 93, "too many corrupt pieces")                                                          \
    X(torrent_not_ready, 94, "torrent is not ready to accept peers")                                                   \
    X(peer_not_constructed, 95, "peer is not properly constructed")                                                    \
    X(session_closing, 96, "session is closing")                                                                       \
    X(optimistic_disconnect, 97, "optimistic disconnect")                                                              \
    X(torrent_finished, 98, "torrent finished")                                                                        \
    X(no_router, 99, "no router found")                                                                                \
    X(metadata_too_large, 100, "metadata too large")                                                                   \
    X(invalid_metadata_request, 101, "invalid metadata request")                                                       \
    X(invalid_metadata_size, 102, "invalid metadata size")                                                             \
    X(invalid_metadata_offset, 103, "invalid metadata offset")                                                         \
    X(invalid_metadata_message, 104, "invalid metadata message")                                                       \
    X(pex_message_too_large, 105, "pex message too large")                                                             \
    X(invalid_pex_message, 106, "invalid pex message")                                                                 \
    X(invalid_qz_tracker_message, 107, "invalid qz_tracker message")                                                   \
    X(too_frequent_pex, 108, "pex messages sent too frequent (possible attack)")                                       \
    X(no_metadata, 109, "torrent has no metadata")                                                                     \
    X(invalid_dont_have, 110, "invalid dont-have message")                                                             \
    X(requires_ssl_connection, 111, "SSL connection required")                                                         \
    X(invalid_ssl_cert, 112, "invalid SSL certificate")                                                                \
    X(not_an_ssl_torrent, 113, "not an SSL torrent")                                                                   \
    X(banned_by_port_filter, 114, "banned by port filter")                                                             \
    X(invalid_session_handle, 115, "invalid session handle used")                                                      \
    X(invalid_listen_socket, 116, "listen socket has been closed")                                                     \
    X(invalid_hash_request, 117, "invalid hash request")                                                               \
    X(invalid_hashes, 118, "invalid hashes")                                                                           \
    X(invalid_hash_reject, 119, "invalid hash reject")                                                                 \
    X(unsupported_protocol_version, 120, "unsupported protocol version")                                               \
    X(natpmp_not_authorized, 121, "not authorized to create port map (enable NAT-PMP on your router)")                 \
    X(network_failure, 122, "network failure")                                                                         \
    X(no_resources, 123, "out of resources")                                                                           \
    X(unsupported_opcode, 124, "unsupported opcode")                                                                   \
    X(missing_file_sizes, 130, "missing or invalid 'file sizes' entry")                                                \
    X(no_files_in_resume_data, 131, "no files in resume data")                                                         \
    X(missing_pieces, 132, "missing 'slots' and 'pieces' entry")                                                       \
    X(mismatching_number_of_files, 133, "mismatching number of files")                                                 \
    X(mismatching_file_size, 134, "mismatching file size")                                                             \
    X(mismatching_file_timestamp, 135, "mismatching file timestamp")                                                   \
    X(not_a_dictionary, 136, "not a dictionary")                                                                       \
    X(invalid_blocks_per_piece, 137, "invalid 'blocks per piece' entry")                                               \
    X(missing_slots, 138, "missing slots list")                                                                        \
    X(too_many_slots, 139, "file has more slots than torrent")                                                         \
    X(invalid_slot_list, 140, "invalid entry type in slot list")                                                       \
    X(invalid_piece_index, 141, "invalid piece index in slot list")                                                    \
    X(pieces_need_reorder, 142, "pieces needs to be reordered")                                                        \
    X(resume_data_not_modified, 143, "fastresume not modified since last save")                                        \
    X(invalid_save_path, 144, "invalid save_path")                                                                     \
    X(too_many_duplicate_filenames, 145, "too many duplicate filenames")                                               \
    X(file_type_mismatch, 146, "file type on disk does not match the type declared by the torrent")                    \
    X(http_parse_error, 150, "Invalid HTTP header")                                                                    \
    X(http_missing_location, 151, "missing Location header in HTTP redirect")                                          \
    X(http_failed_decompress, 152, "failed to decompress HTTP response")                                               \
    X(no_i2p_router, 160, "no i2p router is set up")                                                                   \
    X(scrape_not_available, 170, "scrape not available on tracker")                                                    \
    X(invalid_tracker_response, 171, "invalid tracker response")                                                       \
    X(invalid_peer_dict, 172, "invalid peer dictionary entry")                                                         \
    X(tracker_failure, 173, "tracker sent a failure message")                                                          \
    X(invalid_files_entry, 174, "missing or invalid 'files' entry")                                                    \
    X(invalid_hash_entry, 175, "missing or invalid 'hash' entry")                                                      \
    X(invalid_peers_entry, 176, "missing or invalid 'peers' and 'peers6' entry")                                       \
    X(invalid_tracker_response_length, 177, "udp tracker response packet has invalid size")                            \
    X(invalid_tracker_transaction_id, 178, "invalid transaction id in udp tracker response")                           \
    X(invalid_tracker_action, 179, "invalid action field in udp tracker response")                                     \
    X(announce_skipped, 180, "skipping tracker announce (unreachable)")                                                \
    X(expected_string, 190, "expected string in bencoded string")                                                      \
    X(expected_colon, 191, "expected colon in bencoded string")                                                        \
    X(unexpected_eof, 192, "unexpected end of file in bencoded string")                                                \
    X(expected_value, 193, "expected value (list, dict, int or string) in bencoded string")                            \
    X(depth_exceeded, 194, "bencoded nesting depth exceeded")                                                          \
    X(limit_exceeded, 195, "bencoded item count limit exceeded")                                                       \
    X(overflow, 196, "integer overflow")                                                                               \
    X(no_entropy, 200, "random number generator failed")                                                               \
    X(ssrf_mitigation, 201, "blocked by SSRF mitigation")                                                              \
    X(blocked_by_idna, 202, "blocked by IDNA ban")                                                                     \
    X(torrent_unknown_version, 210, "the torrent file has an unknown meta version")                                    \
    X(torrent_missing_file_tree, 211, "the v2 torrent file has no file tree")                                          \
    X(torrent_missing_meta_version, 212, "the torrent contains v2 keys but does not specify meta version 2")           \
    X(torrent_inconsistent_files, 213, "the v1 and v2 file metadata does not match")                                   \
    X(torrent_missing_piece_layer, 214, "one or more files are missing piece layer hashes")                            \
    X(torrent_invalid_piece_layer, 215, "a piece layer is invalid")                                                    \
    X(torrent_missing_pieces_root, 216, "a v2 file entry has no root hash")                                            \
    X(torrent_inconsistent_hashes, 217, "v1 and v2 hashes do not describe the same data")                              \
    X(torrent_invalid_pad_file, 218, "a file in the v2 metadata has the pad attribute set")                            \
    X(torrent_directory_too_deep, 219, "directory structure in torrent file exceeds depth limit")

namespace errors {

// Turns one row of the list into one enumerator and drops the message, which an enumerator has no
// place for. The row X(http_error, 83, "HTTP error") becomes `http_error = 83,`. The number has to
// be written out: the row before it is 81, so automatic counting would make http_error 82 and
// shift the public numbers after it. The trailing comma lets the next row, or error_code_max,
// follow directly. The macro is undefined right after the enum so that it does not leak into files
// that include this header, while QUILLON_ENGINE_ERRORS stays defined and can be expanded again
// with another X.
#define QUILLON_ENGINE_ERROR_ENUMERATOR(name, number, message) name = number,
// An unscoped enum, so a value converts to int without a cast; the enclosing errors namespace is
// what keeps short names such as timed_out, overflow or no_memory from spilling into quillon. The
// fixed int underlying type matches the int value that a Boost error_code stores, and it makes
// casting any int to this type well defined, including reserved numbers such as 82 that have no
// enumerator. no_error is 0, the value Boost's categories treat as success unless a category
// overrides that rule.
enum error_code_enum : int
{
    // Expands to the whole list, one enumerator per row. Because each row carries its own number,
    // moving rows does not change any value, but the compiler checks only half of a mistake: a
    // repeated name fails to compile, while a repeated number is legal C++ and silently gives two
    // names the same value. Pick a number that no other row uses. error_code_max is a literal and
    // does not follow the list: the last row is 219, so a new row numbered 220 needs
    // error_code_max raised to 221 in the same change.
    QUILLON_ENGINE_ERRORS(QUILLON_ENGINE_ERROR_ENUMERATOR)
    // One past the highest number; numbers from here on read "Unknown error".
    error_code_max = 220
};
#undef QUILLON_ENGINE_ERROR_ENUMERATOR

// The code {e, quillon_category()}.
boost::system::error_code make_error_code(error_code_enum e);

} // namespace errors

// The process-wide category objects.
boost::system::error_category const& quillon_category();
// Values are HTTP status codes; the message is "<status> <reason phrase>".
boost::system::error_category const& http_category();

// Throws system_error carrying {e, quillon_category()}.
[[noreturn]] void throw_error(errors::error_code_enum e);

// "ERROR: (<category>:<value>) <message>" for log lines; empty when ec is not a failure.
std::string print_error(error_code const& ec);

// The bare text of an exception for whatever reaches the host: Boost's system_error::what()
// appends " [category:value]", which this drops; any other exception gives its what().
std::string exception_message(std::exception const& e);

} // namespace quillon

namespace boost::system {
// Lets an enumerator stand wherever a Boost error_code is expected. This trait switches on
// error_code's converting constructor and assignment, which call make_error_code unqualified;
// argument-dependent lookup finds it in quillon::errors, so that function must stay in the same
// namespace as the enum. For example, `error_code ec = errors::timed_out;` yields value 36 in
// quillon_category(), and without the specialization that line would not compile. It has to sit in
// boost::system, where the primary template is declared, and be visible before the first such
// conversion, which keeping it in the enum's own header ensures.
template <>
struct is_error_code_enum<quillon::errors::error_code_enum> : std::true_type
{};
} // namespace boost::system
