// The session's torrents: an array that owns them, and two hash indices into it.
#include "quillon/aux/torrent_registry.hpp"

#include <array>

#include "quillon/hasher.hpp"

namespace quillon::aux {

namespace {

// The keys of an info-hash, v1 first; unused entries are all zero.
struct key_set
{
    std::array<sha1_hash, 2> keys;
    int count = 0;
};

// A hash with only v1 or only v2 gives one key, in the first entry; one with both gives two. The
// v2 hash is used in its sha1_hash form, so both kinds share one index.
key_set keys_of(info_hash_t const& ih) noexcept
{
    key_set k;
    if (ih.has_v1()) k.keys[std::size_t(k.count++)] = ih.v1;
    if (ih.has_v2()) k.keys[std::size_t(k.count++)] = ih.get(protocol_version::V2);
    return k;
}

sha1_hash xor_of(sha1_hash const& a, sha1_hash const& b) noexcept
{
    sha1_hash r;
    for (std::size_t i = 0; i < sha1_hash::size(); ++i) r[i] = std::uint8_t(a[i] ^ b[i]);
    return r;
}

} // namespace

// SHA-1 over the four bytes "req2" followed by the key.
sha1_hash obfuscated_hash(sha1_hash const& key)
{
    hasher h("req2", 4);
    h.update({key.data(), key.size()});
    return h.final();
}

// Refuses the torrent if even one of its keys is taken, before anything has changed.
bool torrent_registry::insert(info_hash_t const& ih, std::shared_ptr<torrent> const& t)
{
    key_set const k = keys_of(ih);
    for (int i = 0; i < k.count; ++i)
        if (m_by_key.contains(k.keys[std::size_t(i)])) return false;

    std::array<sha1_hash, 2> obfuscated;
    for (int i = 0; i < k.count; ++i) obfuscated[std::size_t(i)] = obfuscated_hash(k.keys[std::size_t(i)]);

    // None of these keys was there: on a failed allocation, dropping them all undoes the insert.
    try
    {
        // Reserving here means that the push_back after the try block cannot fail for lack of
        // memory once the indices are filled. The slot's position is the size before that
        // push_back.
        m_torrents.reserve(m_torrents.size() + 1);
        m_slots.emplace(t.get(), slot{m_torrents.size(), k.keys, k.count});
        for (int i = 0; i < k.count; ++i)
        {
            m_by_key.emplace(k.keys[std::size_t(i)], t.get());
            m_by_obfuscated_key.emplace(obfuscated[std::size_t(i)], t.get());
        }
    }
    catch (...)
    {
        // Erasing a key that was not yet added does nothing, so the loop fits a failure at any
        // step.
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

// Either key is enough to find the torrent, and all the keys recorded in its slot are removed:
// given only the v1 hash, a torrent with both loses its v2 entries too.
bool torrent_registry::erase(info_hash_t const& ih)
{
    torrent* const found = find(ih);
    if (found == nullptr) return false;

    auto it = m_slots.find(found);
    slot const where = it->second;
    m_slots.erase(it);
    for (int i = 0; i < where.num_keys; ++i)
    {
        m_by_key.erase(where.keys[std::size_t(i)]);
        m_by_obfuscated_key.erase(obfuscated_hash(where.keys[std::size_t(i)]));
    }
    // The last torrent fills the gap to keep the array dense: with four torrents, erasing position
    // 1 moves the one at 3 there and sets its slot to 1. Erasing the last one skips this, as its
    // slot is already gone.
    if (where.position + 1 != m_torrents.size())
    {
        m_torrents[where.position] = std::move(m_torrents.back());
        m_slots.find(m_torrents[where.position].get())->second.position = where.position;
    }
    m_torrents.pop_back();
    return true;
}

torrent* torrent_registry::find(sha1_hash const& key) const noexcept
{
    auto it = m_by_key.find(key);
    return it == m_by_key.end() ? nullptr : it->second;
}

torrent* torrent_registry::find(info_hash_t const& ih) const noexcept
{
    if (ih.has_v1())
        if (torrent* t = find(ih.v1)) return t;
    if (ih.has_v2()) return find(ih.get(protocol_version::V2));
    return nullptr;
}

torrent* torrent_registry::find_obfuscated(sha1_hash const& obfuscated, sha1_hash const& mask) const noexcept
{
    auto it = m_by_obfuscated_key.find(xor_of(obfuscated, mask));
    return it == m_by_obfuscated_key.end() ? nullptr : it->second;
}

void torrent_registry::clear() noexcept
{
    // The indices hold raw pointers, so they are emptied before the array that owns the torrents.
    m_by_key.clear();
    m_by_obfuscated_key.clear();
    m_slots.clear();
    m_torrents.clear();
}

} // namespace quillon::aux
