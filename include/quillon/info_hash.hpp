// The v1 (SHA-1) and v2 (SHA-256) info-hashes of a torrent.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "quillon/sha1_hash.hpp"

namespace quillon {

enum class protocol_version : std::uint8_t
{
    V1 = 0,
    V2 = 1
};

struct info_hash_t
{
    info_hash_t() noexcept = default;
    explicit info_hash_t(sha1_hash const& h1) noexcept : v1(h1) {}
    explicit info_hash_t(sha256_hash const& h2) noexcept : v2(h2) {}
    info_hash_t(sha1_hash const& h1, sha256_hash const& h2) noexcept : v1(h1), v2(h2) {}

    bool has_v1() const noexcept { return !v1.is_all_zeros(); }
    bool has_v2() const noexcept { return !v2.is_all_zeros(); }
    bool has(protocol_version v) const noexcept { return v == protocol_version::V2 ? has_v2() : has_v1(); }

    // For V2, the first 20 bytes of the v2 hash.
    sha1_hash get(protocol_version v) const noexcept { return v == protocol_version::V2 ? truncated_v2() : v1; }

    // The one 20-byte identity of the torrent: the truncated v2 hash when there
    // is one, otherwise v1.
    sha1_hash get_best() const noexcept { return has_v2() ? truncated_v2() : v1; }

    bool operator==(info_hash_t const&) const noexcept = default;
    // By v1, then by v2.
    std::strong_ordering operator<=>(info_hash_t const&) const noexcept = default;

    sha1_hash v1;
    sha256_hash v2;

private:
    sha1_hash truncated_v2() const noexcept { return sha1_hash(v2.data()); }
};

} // namespace quillon

template <>
struct std::hash<quillon::info_hash_t>
{
    std::size_t operator()(quillon::info_hash_t const& ih) const noexcept
    {
        return ih.v1.first_word() ^ ih.v2.first_word();
    }
};
