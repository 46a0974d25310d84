// BEP 44 items: immutable values addressed by their hash, and mutable values signed by their
// owner's key, with the signed bytes, the targets and the signature checks.
#pragma once

#include "quillon/entry.hpp"
#include "quillon/kademlia/node_id.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quillon {

class bdecode_node;

namespace dht {

using public_key = std::array<char, 32>;
// The expanded Ed25519 key: the clamped scalar, then the nonce prefix.
using secret_key = std::array<char, 64>;
using signature = std::array<char, 64>;
using sequence_number = std::int64_t;

// The signed bytes of a mutable item are at most this long; longer parts are cut.
inline constexpr int canonical_length = 1200;

// A salt longer than this never verifies.
inline constexpr std::size_t max_salt_size = 64;

// An immutable item uses only its value; a mutable item all of its fields.
class item
{
public:
    item() = default;
    // An empty mutable item of this owner and salt, waiting for its value.
    item(public_key const& key, std::span<char const> salt);

    // Immutable values.
    void assign(bdecode_node const& value);
    void assign(entry value);
    // A mutable value signed by the caller; nothing is checked.
    void assign(entry value, std::span<char const> salt, sequence_number seq, public_key const& key,
                signature const& sig);
    // A mutable value as received: true, and stored, only when sig signs the value's bytes exactly as
    // they came; otherwise the item is unchanged.
    bool assign(bdecode_node const& value, std::span<char const> salt, sequence_number seq, public_key const& key,
                signature const& sig);

    bool empty() const noexcept { return m_value.type() == entry::undefined_t; }
    bool is_mutable() const noexcept { return m_mutable; }
    entry const& value() const noexcept { return m_value; }
    std::string const& salt() const noexcept { return m_salt; }
    public_key const& pk() const noexcept { return m_pk; }
    signature const& sig() const noexcept { return m_sig; }
    sequence_number seq() const noexcept { return m_seq; }

private:
    entry m_value;
    std::string m_salt;
    public_key m_pk{};
    signature m_sig{};
    sequence_number m_seq = 0;
    bool m_mutable = false;
};

// The target of an immutable item: SHA-1 of its bencoded value.
node_id item_target_id(std::span<char const> value);
// The target of a mutable item: SHA-1 of the key followed by the salt.
node_id item_target_id(std::span<char const> salt, public_key const& key);

// Writes the bytes a mutable item's signature covers into out and returns their number: "4:salt<n>:"
// and the salt when there is one, "3:seqi<seq>e1:v", then the bencoded value, cut at out's end.
int canonical_string(std::span<char const> value, sequence_number seq, std::span<char const> salt,
                     std::span<char, canonical_length> out);

signature sign_mutable_item(std::span<char const> value, std::span<char const> salt, sequence_number seq,
                            public_key const& key, secret_key const& secret);

bool verify_mutable_item(std::span<char const> value, std::span<char const> salt, sequence_number seq,
                         public_key const& key, signature const& sig);

} // namespace dht
} // namespace quillon
