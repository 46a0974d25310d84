// BEP 44 items: targets, the signed bytes and their signature checks.
#include "quillon/kademlia/item.hpp"

#include "quillon/aux/ed25519.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/hasher.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace quillon::dht {

namespace {

// Appends what fits of bytes at out[written], moving written along.
void append_cut(std::span<char, canonical_length> out, int& written, std::string_view bytes)
{
    // written never passes canonical_length, so the subtraction cannot wrap; once the buffer is
    // full, n is 0 and later calls change nothing.
    std::size_t const room = out.size() - std::size_t(written);
    std::size_t const n = std::min(room, bytes.size());
    std::copy_n(bytes.data(), n, out.data() + written);
    written += int(n);
}

std::string_view decimal(char (&buffer)[24], std::int64_t n)
{
    // 24 characters hold any 64-bit integer, since the longest takes 20 with its sign, so to_chars
    // cannot run out of room. The returned view points into buffer and holds only until the next
    // number is written there.
    auto const end = std::to_chars(buffer, buffer + sizeof(buffer), n).ptr;
    return {buffer, std::size_t(end - buffer)};
}

unsigned char const* as_bytes(char const* p) { return reinterpret_cast<unsigned char const*>(p); }

signature item_sign_ed25519(std::span<char const> message, public_key const& key, secret_key const& secret)
{
    signature sig;
    aux::ed25519_sign(reinterpret_cast<unsigned char*>(sig.data()), as_bytes(message.data()), message.size(),
                      as_bytes(key.data()), as_bytes(secret.data()));
    return sig;
}

bool item_verify_ed25519(signature const& sig, std::span<char const> message, public_key const& key)
{
    return aux::ed25519_verify(as_bytes(sig.data()), as_bytes(message.data()), message.size(), as_bytes(key.data()))
           == 1;
}

} // namespace

item::item(public_key const& key, std::span<char const> salt)
    : m_salt(salt.begin(), salt.end()), m_pk(key), m_mutable(true)
{}

// Only the value and the flag change: a key, salt, sequence number or signature from before stays
// in its member.
void item::assign(bdecode_node const& value)
{
    m_value = value;
    m_mutable = false;
}

void item::assign(entry value)
{
    m_value = std::move(value);
    m_mutable = false;
}

// Takes the parts as given, without checking the signature; the overload for a bdecode_node does
// check it.
void item::assign(entry value, std::span<char const> salt, sequence_number seq, public_key const& key,
                  signature const& sig)
{
    m_value = std::move(value);
    m_salt.assign(salt.begin(), salt.end());
    m_seq = seq;
    m_pk = key;
    m_sig = sig;
    m_mutable = true;
}

bool item::assign(bdecode_node const& value, std::span<char const> salt, sequence_number seq, public_key const& key,
                  signature const& sig)
{
    // Checked before any member changes, so a false return leaves the item as it was. The
    // signature covers the value's bencoded bytes, hence data_section().
    if (!verify_mutable_item(value.data_section(), salt, seq, key, sig)) return false;
    m_pk = key;
    m_sig = sig;
    m_salt.assign(salt.begin(), salt.end());
    m_seq = seq;
    m_mutable = true;
    m_value = value;
    return true;
}

node_id item_target_id(std::span<char const> value) { return hasher(value).final(); }

// A mutable item's target hashes the key, then the salt. Value and sequence number stay out, so
// the target survives updates, while different salts give one key many targets.
node_id item_target_id(std::span<char const> salt, public_key const& key)
{
    hasher h(key);
    if (!salt.empty()) h.update(salt);
    return h.final();
}

// Builds the bytes that signing and verifying share and returns their count. Salt "ab", sequence
// number 7 and value i5e give 4:salt2:ab3:seqi7e1:vi5e, 24 bytes. Changing the layout would make
// existing signatures fail.
int canonical_string(std::span<char const> value, sequence_number seq, std::span<char const> salt,
                     std::span<char, canonical_length> out)
{
    int written = 0;
    char number[24];
    // An empty salt drops the whole salt part, not just its bytes, so the string then begins with
    // 3:seqi.
    if (!salt.empty())
    {
        append_cut(out, written, "4:salt");
        append_cut(out, written, decimal(number, std::int64_t(salt.size())));
        append_cut(out, written, ":");
        append_cut(out, written, std::string_view(salt.data(), salt.size()));
    }
    append_cut(out, written, "3:seqi");
    append_cut(out, written, decimal(number, seq));
    append_cut(out, written, "e1:v");
    append_cut(out, written, std::string_view(value.data(), value.size()));
    return written;
}

signature sign_mutable_item(std::span<char const> value, std::span<char const> salt, sequence_number seq,
                            public_key const& key, secret_key const& secret)
{
    std::array<char, canonical_length> buffer;
    int const size = canonical_string(value, seq, salt, buffer);
    return item_sign_ed25519(std::span<char const>(buffer.data(), std::size_t(size)), key, secret);
}

bool verify_mutable_item(std::span<char const> value, std::span<char const> salt, sequence_number seq,
                         public_key const& key, signature const& sig)
{
    // An oversized salt fails here, before any bytes are built or the signature is looked at.
    if (salt.size() > max_salt_size) return false;
    std::array<char, canonical_length> buffer;
    int const size = canonical_string(value, seq, salt, buffer);
    return item_verify_ed25519(sig, std::span<char const>(buffer.data(), std::size_t(size)), key);
}

} // namespace quillon::dht
