// Reading and writing the head of the v2 hash messages.
#include "quillon/aux/hash_messages.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/endian/conversion.hpp>

namespace quillon::aux {

namespace {

// Converts between the fixed head of a hash message, a 32-byte root and four big-endian integers,
// and its struct form; writing also adds the length prefix, the id and the hashes.
int read_int(char const* p) noexcept
{
    // Wire values of 2^31 and above come out negative.
    return static_cast<int>(boost::endian::load_big_u32(reinterpret_cast<unsigned char const*>(p)));
}

char* write_int(char* p, std::uint32_t v) noexcept
{
    boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(p), v);
    return p + 4;
}

} // namespace

hash_message_head read_hash_message_head(std::span<char const> body) noexcept
{
    hash_message_head head;
    // The size is not checked here: body must hold at least 32 + 16 = 48 bytes.
    std::copy_n(body.data(), 32, head.root.data());
    char const* p = body.data() + 32;
    // The message names its file by root, not by index, hence -1.
    head.request = {file_index_t(-1), read_int(p), read_int(p + 4), read_int(p + 8), read_int(p + 12)};
    return head;
}

void write_hash_message(std::span<char> out, bt_message_id id, sha256_hash const& root, hash_request const& request,
                        std::span<sha256_hash const> hashes) noexcept
{
    // The length prefix does not count its own four bytes. out must have room for the full
    // hash_message_size.
    char* p = write_int(out.data(), std::uint32_t(hash_message_size(static_cast<int>(hashes.size())) - 4));
    *p++ = static_cast<char>(id);
    p = std::copy(root.begin(), root.end(), p);
    for (int const v : {request.base, request.index, request.count, request.proof_layers})
        p = write_int(p, static_cast<std::uint32_t>(v));
    for (sha256_hash const& h : hashes) p = std::copy(h.begin(), h.end(), p);
}

} // namespace quillon::aux
