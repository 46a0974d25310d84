// Every torrent of a session, findable by info-hash and by the obfuscated hash encrypted
// handshakes name it by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

#include "quillon/info_hash.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

class torrent;

// SHA-1("req2" + key): what an encrypted handshake names a torrent by.
sha1_hash obfuscated_hash(sha1_hash const& key);

class torrent_registry
{
public:
    // Keys: the v1 hash and the first 20 bytes of the v2 hash, each when not all zero. False, and
    // nothing changed, when either key already names a torrent.
    bool insert(info_hash_t const& ih, std::shared_ptr<torrent> const& t);
    // Drops the torrent a key of `ih` names, with every key it was inserted under, so that no key
    // outlives its torrent; the array's last torrent takes its slot. False when no key named one.
    bool erase(info_hash_t const& ih);

    // The v1 key first, then the v2 key; null when neither names a torrent.
    torrent* find(info_hash_t const& ih) const noexcept;
    torrent* find(sha1_hash const& key) const noexcept;
    // `obfuscated` XOR `mask`, looked up among the obfuscated keys.
    torrent* find_obfuscated(sha1_hash const& obfuscated, sha1_hash const& mask) const noexcept;

    // Insertion order until the first removal.
    std::vector<std::shared_ptr<torrent>> const& torrents() const noexcept { return m_torrents; }
    std::size_t size() const noexcept { return m_torrents.size(); }
    bool empty() const noexcept { return m_torrents.empty(); }
    auto begin() const noexcept { return m_torrents.begin(); }
    auto end() const noexcept { return m_torrents.end(); }
    void clear() noexcept;

private:
    // Info-hashes are uniformly random, so their first word spreads well.
    struct key_hash
    {
        std::size_t operator()(sha1_hash const& h) const noexcept
        {
            std::size_t word;
            static_assert(sizeof(word) <= sha1_hash::size());
            std::memcpy(&word, h.data(), sizeof(word));
            return word;
        }
    };
    using index = std::unordered_map<sha1_hash, torrent*, key_hash>;

    // Where a torrent sits in m_torrents, so that removal needs no search, and its keys.
    struct slot
    {
        std::size_t position;
        std::array<sha1_hash, 2> keys;
        int num_keys;
    };

    std::vector<std::shared_ptr<torrent>> m_torrents;
    std::unordered_map<torrent const*, slot> m_slots;
    index m_by_key;
    index m_by_obfuscated_key;
};

} // namespace quillon::aux
