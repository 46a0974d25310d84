// The peer classes one connection (or torrent) belongs to: at most 15 ids, each referenced.
#pragma once

#include <array>
#include <cstdint>

#include "quillon/peer_class.hpp"

namespace quillon::aux {

class peer_class_pool;

class peer_class_set
{
public:
    static constexpr int max_classes = 15;

    // Adds an id not yet present and takes a reference on it; a full set ignores it.
    void add_class(peer_class_pool& pool, peer_class_t id);
    // Takes the id out, if present (the last id moves into its place), and drops its reference.
    void remove_class(peer_class_pool& pool, peer_class_t id);
    bool has_class(peer_class_t id) const;
    int num_classes() const noexcept { return m_size; }
    peer_class_t class_at(int i) const noexcept { return m_class[i]; }

private:
    std::array<peer_class_t, max_classes> m_class{};
    std::uint8_t m_size = 0;
};

} // namespace quillon::aux
