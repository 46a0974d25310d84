// Every torrent of a session, findable by info-hash and by the obfuscated hash encrypted
// handshakes name it by.
#pragma once

#include <algorithm>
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
        if (ih.has_v1())
            if (Torrent* t = find(ih.v1)) return t;
        if (ih.has_v2()) return find(ih.get(protocol_version::V2));
        return nullptr;
    }
    Torrent* find(sha1_hash const& key) const noexcept { return lookup(m_by_key, key); }
    // `obfuscated` XOR `mask`, looked up among the obfuscated keys.
    Torrent* find_obfuscated(sha1_hash const& obfuscated, sha1_hash const& mask) const noexcept
    {
        sha1_hash key;
        for (std::size_t i = 0; i < sha1_hash::size(); ++i) key[i] = std::uint8_t(obfuscated[i] ^ mask[i]);
        return lookup(m_by_obfuscated_key, key);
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
        m_slots.clear();
        m_torrents.clear();
    }

private:
    // 20-byte keys to torrents, open addressing with linear probing in one array, so that a
    // lookup touches one or two cache lines. Keys are info-hashes or digests, uniformly random,
    // so their first word is hash enough. A null value marks a free entry.
    class index
    {
    public:
        Torrent* find(sha1_hash const& key) const noexcept
        {
            if (m_entries.empty()) return nullptr;
            for (std::size_t i = home(key);; i = next(i))
            {
                entry const& e = m_entries[i];
                if (e.value == nullptr) return nullptr;
                if (e.key == key) return e.value;
            }
        }
        bool contains(sha1_hash const& key) const noexcept { return find(key) != nullptr; }
        // The key must not be there yet.
        void emplace(sha1_hash const& key, Torrent* value)
        {
            if ((m_size + 1) * 2 > m_entries.size()) grow();
            place(key, value);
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
        struct entry
        {
            sha1_hash key;
            Torrent* value = nullptr;
        };
        std::size_t home(sha1_hash const& key) const noexcept
        {
            std::size_t word;
            static_assert(sizeof(word) <= sha1_hash::size());
            std::memcpy(&word, key.data(), sizeof(word));
            return word & (m_entries.size() - 1);
        }
        std::size_t next(std::size_t i) const noexcept { return (i + 1) & (m_entries.size() - 1); }
        void place(sha1_hash const& key, Torrent* value) noexcept
        {
            std::size_t i = home(key);
            while (m_entries[i].value != nullptr) i = next(i);
            m_entries[i] = entry{key, value};
        }
        void grow()
        {
            std::vector<entry> old(std::max<std::size_t>(16, m_entries.size() * 2));
            old.swap(m_entries);
            for (entry const& e : old)
                if (e.value != nullptr) place(e.key, e.value);
        }

        std::vector<entry> m_entries;
        std::size_t m_size = 0;
    };

    static Torrent* lookup(index const& i, sha1_hash const& key) noexcept { return i.find(key); }

    // Where a torrent sits in m_torrents, so that removal needs no search, and its keys.
    struct slot
    {
        std::size_t position;
        registry_keys keys;
    };

    std::vector<std::shared_ptr<Torrent>> m_torrents;
    std::unordered_map<Torrent const*, slot> m_slots;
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

    // None of these keys was there: on a failed allocation, dropping them all undoes the insert.
    try
    {
        m_torrents.reserve(m_torrents.size() + 1);
        m_slots.emplace(t.get(), slot{m_torrents.size(), k});
        for (int i = 0; i < k.count; ++i)
        {
            m_by_key.emplace(k.keys[std::size_t(i)], t.get());
            m_by_obfuscated_key.emplace(obfuscated[std::size_t(i)], t.get());
        }
    }
    catch (...)
    {
        for (int i = 0; i < k.count; ++i)
        {
            m_by_key.erase(k.keys[std::size_t(i)]);
            m_by_obfuscated_key.erase(obfuscated[std::size_t(i)]);
        }
        m_slots.erase(t.get());
        throw;
    }
    m_torrents.push_back(t);
    return true;
}

template <typename Torrent>
bool basic_torrent_registry<Torrent>::erase(info_hash_t const& ih)
{
    Torrent* const found = find(ih);
    if (found == nullptr) return false;

    auto it = m_slots.find(found);
    slot const where = it->second;
    m_slots.erase(it);
    for (int i = 0; i < where.keys.count; ++i)
    {
        m_by_key.erase(where.keys.keys[std::size_t(i)]);
        m_by_obfuscated_key.erase(obfuscated_hash(where.keys.keys[std::size_t(i)]));
    }
    if (where.position + 1 != m_torrents.size())
    {
        m_torrents[where.position] = std::move(m_torrents.back());
        m_slots.find(m_torrents[where.position].get())->second.position = where.position;
    }
    m_torrents.pop_back();
    return true;
}

using torrent_registry = basic_torrent_registry<torrent>;

} // namespace quillon::aux
