// The v2 hash messages on the wire: HASH_REQUEST, HASHES and HASH_REJECT share a head of the file's
// pieces root and four big-endian integers; HASHES carries the hashes after it.
#pragma once

#include <span>

#include "quillon/aux/bt_message.hpp"
#include "quillon/aux/hash_picker.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

// A whole HASH_REQUEST or HASH_REJECT, and the part of a HASHES before its hashes.
inline constexpr int hash_message_head_size = 53;
// The head's bytes after the length and the id: the root and the four integers.
inline constexpr int hash_message_body_size = hash_message_head_size - 5;

constexpr int hash_message_size(int num_hashes) noexcept { return hash_message_head_size + 32 * num_hashes; }

struct hash_message_head
{
    sha256_hash root;
    // The file is not known from the wire: it is -1 here, for the caller to find by the root.
    hash_request request;
};

// `body` is the message after its id and holds at least hash_message_body_size bytes.
hash_message_head read_hash_message_head(std::span<char const> body) noexcept;

// The whole message with `hashes` after its head into `out`, which holds
// hash_message_size(hashes.size()) bytes.
void write_hash_message(std::span<char> out, bt_message_id id, sha256_hash const& root, hash_request const& request,
                        std::span<sha256_hash const> hashes = {}) noexcept;

} // namespace quillon::aux
