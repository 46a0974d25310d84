// Every torrent of a session, findable by info-hash and by the obfuscated hash encrypted
// handshakes name it by.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "quillon/aux/obfuscated_hash.hpp"
#include "quillon/aux/reserve_room.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

class torrent;

// The keys of an info-hash, v1 first: the v1 hash and the first 20 bytes of the v2 hash, each
// when not all zero.
struct registry_keys
{
    explicit registry_keys(info_hash_t const& ih) noexcept
    {
        if (ih.has_v1()) keys[std::size_t(count++)] = ih.v1;
        if (ih.has_v2()) keys[std::size_t(count++)] = ih.get(protocol_version::V2);
    }
    std::array<sha1_hash, 2> keys;
    int count = 0;
};

// The registry owns its torrents in an array and finds them through two hash indices; it asks
// nothing of the torrent type.
template <typename Torrent>
class basic_torrent_registry
{
public:
    // False, and nothing changed, when either key already names a torrent.
    bool insert(info_hash_t const& ih, std::shared_ptr<Torrent> const& t);
    // Drops the torrent a key of `ih` names, with every key it was inserted under, so that no key
    // outlives its torrent; the array's last torrent takes its slot. False when no key named one.
    bool erase(info_hash_t const& ih);

    // The v1 key first, then the v2 key; null when neither names a torrent.
    Torrent* find(info_hash_t const& ih) const noexcept
    {
        entry const* e = find_entry(ih);
        return e == nullptr ? nullptr : e->value;
    }
    Torrent* find(sha1_hash const& key) const noexcept
    {
        entry const* e = m_by_key.find(key);
        return e == nullptr ? nullptr : e->value;
    }
    // `obfuscated` XOR `mask`, looked up among the obfuscated keys.
    Torrent* find_obfuscated(sha1_hash const& obfuscated, sha1_hash const& mask) const noexcept
    {
        sha1_hash key;
        for (std::size_t i = 0; i < sha1_hash::size(); ++i) key[i] = std::uint8_t(obfuscated[i] ^ mask[i]);
        entry const* e = m_by_obfuscated_key.find(key);
        return e == nullptr ? nullptr : e->value;
    }

    // Insertion order until the first removal.
    std::vector<std::shared_ptr<Torrent>> const& torrents() const noexcept { return m_torrents; }
    std::size_t size() const noexcept { return m_torrents.size(); }
    bool empty() const noexcept { return m_torrents.empty(); }
    auto begin() const noexcept { return m_torrents.begin(); }
    auto end() const noexcept { return m_torrents.end(); }
    void clear() noexcept
    {
        m_by_key.clear();
        m_by_obfuscated_key.clear();
        m_keys.clear();
        m_torrents.clear();
    }

private:
    // A torrent under one of its keys, with its place in m_torrents (kept current in the key
    // index only), so that removal needs no other lookup.
    struct entry
    {
        sha1_hash key;
        std::uint32_t position = 0;
        Torrent* value = nullptr;
    };

    // 20-byte keys to torrents, open addressing with linear probing in one array, so that a
    // lookup touches one or two cache lines. Keys are info-hashes or digests, uniformly random,
    // so their first word is hash enough. A null value marks a free entry.
    class index
    {
    public:
        entry const* find(sha1_hash const& key) const noexcept { return const_cast<index*>(this)->find(key); }
        entry* find(sha1_hash const& key) noexcept
        {
            if (m_entries.empty()) return nullptr;
            for (std::size_t i = home(key);; i = next(i))
            {
                entry& e = m_entries[i];
                if (e.value == nullptr) return nullptr;
                if (e.key == key) return &e;
            }
        }
        bool contains(sha1_hash const& key) const noexcept { return find(key) != nullptr; }
        // Room for n more entries, so that the emplaces after it cannot fail.
        void reserve(int n)
        {
            std::size_t const want = (m_size + std::size_t(n)) * 2;
            if (want <= m_entries.size()) return;
            std::size_t capacity = std::max<std::size_t>(16, m_entries.size());
            while (capacity < want) capacity *= 2;
            std::vector<entry> old(capacity);
            old.swap(m_entries);
            for (entry const& e : old)
                if (e.value != nullptr) place(e);
        }
        // The key must not be there yet, and reserve must have made room.
        void emplace(entry const& e) noexcept
        {
            place(e);
            ++m_size;
        }
        void erase(sha1_hash const& key) noexcept
        {
            if (m_entries.empty()) return;
            std::size_t hole = home(key);
            for (;; hole = next(hole))
            {
                if (m_entries[hole].value == nullptr) return;
                if (m_entries[hole].key == key) break;
            }
            m_entries[hole].value = nullptr;
            --m_size;
            // Shift back the entries of the run behind the hole that may no longer reach theirs.
            for (std::size_t j = next(hole); m_entries[j].value != nullptr; j = next(j))
            {
                std::size_t const want = home(m_entries[j].key);
                bool const reachable = hole <= j ? (want > hole && want <= j) : (want > hole || want <= j);
                if (reachable) continue;
                m_entries[hole] = m_entries[j];
                m_entries[j].value = nullptr;
                hole = j;
            }
        }
        void clear() noexcept
        {
            m_entries.clear();
            m_size = 0;
        }

    private:
        std::size_t home(sha1_hash const& key) const noexcept
        {
            std::size_t word;
            static_assert(sizeof(word) <= sha1_hash::size());
            std::memcpy(&word, key.data(), sizeof(word));
            return word & (m_entries.size() - 1);
        }
        std::size_t next(std::size_t i) const noexcept { return (i + 1) & (m_entries.size() - 1); }
        void place(entry const& e) noexcept
        {
            std::size_t i = home(e.key);
            while (m_entries[i].value != nullptr) i = next(i);
            m_entries[i] = e;
        }
        std::vector<entry> m_entries;
        std::size_t m_size = 0;
    };

    entry* find_entry(info_hash_t const& ih) const noexcept
    {
        auto& keys = const_cast<index&>(m_by_key);
        if (ih.has_v1())
            if (entry* e = keys.find(ih.v1)) return e;
        if (ih.has_v2()) return keys.find(ih.get(protocol_version::V2));
        return nullptr;
    }

    // Both in the same order: a torrent and the keys it was inserted under.
    std::vector<std::shared_ptr<Torrent>> m_torrents;
    std::vector<registry_keys> m_keys;
    index m_by_key;
    index m_by_obfuscated_key;
};

template <typename Torrent>
bool basic_torrent_registry<Torrent>::insert(info_hash_t const& ih, std::shared_ptr<Torrent> const& t)
{
    registry_keys const k(ih);
    for (int i = 0; i < k.count; ++i)
        if (m_by_key.contains(k.keys[std::size_t(i)])) return false;

    std::array<sha1_hash, 2> obfuscated;
    for (int i = 0; i < k.count; ++i) obfuscated[std::size_t(i)] = obfuscated_hash(k.keys[std::size_t(i)]);

    // Everything that can fail first; nothing after it throws.
    reserve_room(m_torrents, m_torrents.size() + 1);
    reserve_room(m_keys, m_keys.size() + 1);
    m_by_key.reserve(k.count);
    m_by_obfuscated_key.reserve(k.count);
    for (int i = 0; i < k.count; ++i)
    {
        m_by_key.emplace({k.keys[std::size_t(i)], std::uint32_t(m_torrents.size()), t.get()});
        m_by_obfuscated_key.emplace({obfuscated[std::size_t(i)], 0, t.get()});
    }
    m_torrents.push_back(t);
    m_keys.push_back(k);
    return true;
}

template <typename Torrent>
bool basic_torrent_registry<Torrent>::erase(info_hash_t const& ih)
{
    entry const* found = find_entry(ih);
    if (found == nullptr) return false;

    std::size_t const position = found->position;
    registry_keys const keys = m_keys[position];
    for (int i = 0; i < keys.count; ++i)
    {
        m_by_key.erase(keys.keys[std::size_t(i)]);
        m_by_obfuscated_key.erase(obfuscated_hash(keys.keys[std::size_t(i)]));
    }
    std::size_t const last = m_torrents.size() - 1;
    if (position != last)
    {
        m_torrents[position] = std::move(m_torrents[last]);
        m_keys[position] = m_keys[last];
        registry_keys const& moved = m_keys[position];
        for (int i = 0; i < moved.count; ++i)
            m_by_key.find(moved.keys[std::size_t(i)])->position = std::uint32_t(position);
    }
    m_torrents.pop_back();
    m_keys.pop_back();
    return true;
}

using torrent_registry = basic_torrent_registry<torrent>;

} // namespace quillon::aux
