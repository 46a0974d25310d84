// Peer classes: the rate limits and unchoke rules shared by groups of connections, and their pool.
#pragma once

#include <array>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "quillon/aux/bandwidth_channel.hpp"
#include "quillon/peer_class.hpp"

namespace quillon::aux {

struct peer_class
{
    explicit peer_class(std::string l) : label(std::move(l)) {}

    // Limits: negative is unlimited (0), 1-9 become 10, at most 2147483646; priorities 1-255.
    void set_info(peer_class_info const& info);
    peer_class_info get_info() const;

    // 0 upload, 1 download.
    std::array<bandwidth_channel, 2> channel;
    bool ignore_unchoke_slots = false;
    // Percent of a connection this class's connections count for against the connection limit.
    int connection_limit_factor = 100;
    std::string label;
    std::array<int, 2> priority{1, 1};
    int references = 1;
};

// Classes by id. A class lives while it is referenced; freed ids are handed out again, the most
// recently freed first.
class peer_class_pool
{
public:
    // The new class holds one reference.
    peer_class_t new_peer_class(std::string label);

    // Unknown ids are ignored.
    void incref(peer_class_t id);
    void decref(peer_class_t id);

    // Null for an id that names no live class.
    peer_class* at(peer_class_t id);
    peer_class const* at(peer_class_t id) const;

private:
    // A deque, so that classes stay in place while the pool grows.
    std::deque<std::optional<peer_class>> m_classes;
    std::vector<peer_class_t> m_free_list;
};

} // namespace quillon::aux
