// A stand-in torrent for alert tests: info-hashes and a name of the test's choosing.
#pragma once

#include "quillon/alert_string_arena.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/info_hash.hpp"

#include <cstdint>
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

} // namespace quillon::test
