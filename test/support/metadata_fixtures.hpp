// Hand-written bencode for metadata tests and digests computed by OpenSSL directly, so that
// expected values never come from the engine's own writer or hashers.
#pragma once

#include "quillon/bdecode.hpp"
#include "quillon/torrent_info.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::test {

inline std::string str(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }
inline std::string num(std::int64_t v) { return "i" + std::to_string(v) + "e"; }

inline std::string list(std::vector<std::string> const& items)
{
    std::string out = "l";
    for (auto const& item : items) out += item;
    return out + "e";
}

// Keys sorted by byte value, as canonical bencoding wants; values are already bencoded.
using fields = std::map<std::string, std::string>;

inline std::string dict(fields const& items)
{
    std::string out = "d";
    for (auto const& [key, value] : items) out += str(key) + value;
    return out + "e";
}

// A v2 file-tree leaf.
inline std::string v2_file(std::int64_t length, std::string const& root)
{
    return dict({{"", dict({{"length", num(length)}, {"pieces root", str(root)}})}});
}

inline std::string digest(std::string_view bytes, EVP_MD const* md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
    return std::string(reinterpret_cast<char const*>(out), length);
}
inline std::string openssl_sha1(std::string_view bytes) { return digest(bytes, EVP_sha1()); }
inline std::string openssl_sha256(std::string_view bytes) { return digest(bytes, EVP_sha256()); }

inline std::string hex(std::string_view bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char const c : bytes)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string bytes_of(sha1_hash const& h) { return {h.data(), sha1_hash::size()}; }
inline std::string bytes_of(sha256_hash const& h) { return {h.data(), sha256_hash::size()}; }

// A hash whose every byte is `b`, for info-hashes that need only differ.
template <typename Hash = sha1_hash>
Hash filled_hash(std::uint8_t b)
{
    Hash h;
    for (auto& x : h) x = b;
    return h;
}

// Decodes info (deep nesting allowed) and builds a torrent_info from it; the decoded buffer is
// gone when this returns, as the object keeps its own copy.
inline std::unique_ptr<torrent_info> parse(std::string const& info, error_code& ec, decode_limits const& limits = {})
{
    error_code decode_error;
    bdecode_node const root = bdecode(info, decode_error, nullptr, 1000, 3000000);
    if (decode_error)
    {
        ec = decode_error;
        return nullptr;
    }
    return std::make_unique<torrent_info>(root, ec, limits);
}

} // namespace quillon::test
