// A stand-in torrent for alert tests: info-hashes and a name of the test's choosing.
#pragma once

#include "quillon/alert_string_arena.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/hex.hpp"
#include "quillon/info_hash.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace quillon::test {

struct named_torrent final : aux::torrent
{
    info_hash_t hashes;
    std::string name;
    // How often a name was copied into an arena.
    int name_copies = 0;

    info_hash_t info_hashes() const override { return hashes; }
    std::int32_t alert_name(alert_string_arena& arena) override
    {
        ++name_copies;
        return arena.copy_string(name);
    }
};

// A hybrid torrent named "stand-in": its short hash comes from the v2 hash, "c0ffee".
inline std::shared_ptr<named_torrent> hybrid_torrent()
{
    auto t = std::make_shared<named_torrent>();
    from_hex("0102030405060708090a0b0c0d0e0f1011121314", t->hashes.v1.data());
    from_hex("c0ffee0000000000000000000000000000000000000000000000000000000000", t->hashes.v2.data());
    t->name = "stand-in";
    return t;
}

// Hashes whose short forms read "111111" (v1) and "abcdef" (v2).
inline sha1_hash const stand_in_v1 = [] {
    sha1_hash h;
    from_hex("1111111111111111111111111111111111111111", h.data());
    return h;
}();
inline sha256_hash const stand_in_v2 = [] {
    sha256_hash h;
    from_hex("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789", h.data());
    return h;
}();

// A hybrid torrent with those hashes, so that messages show the v2 digits "abcdef".
inline std::shared_ptr<named_torrent> stand_in_torrent()
{
    auto t = std::make_shared<named_torrent>();
    t->hashes = info_hash_t(stand_in_v1, stand_in_v2);
    t->name = "stand-in";
    return t;
}

} // namespace quillon::test
