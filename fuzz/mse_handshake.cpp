// Feeds the receiving side of the encryption handshake: first the raw input where the other side's
// key and pad would be, then, behind a genuine key exchange, the input xored over a genuine sync
// message, so that mutations reach the decrypted fields. Byte 0 sets the chunk size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "quillon/aux/mse_handshake.hpp"

namespace {

using namespace quillon;
using namespace quillon::aux;

std::string const info_hash_bytes(20, 'i');
sha1_hash const info_hash(info_hash_bytes.data());

mse_handshake incoming_side()
{
    return mse_handshake::incoming({mse_level::both, false}, [](sha1_hash const&) { return info_hash; });
}

void feed(mse_handshake& h, std::string_view bytes, std::size_t chunk)
{
    for (std::size_t at = 0; at < bytes.size() && h.state() != mse_handshake::state_t::failed; at += chunk)
        h.feed(std::span<char const>(bytes.substr(at, chunk)));
}

void check(mse_handshake& h)
{
    if (h.done() && h.rc4_encrypted() && !h.cipher()) std::abort();
    if (h.state() == mse_handshake::state_t::failed && !h.failure().error) std::abort();
    (void)h.take_received();
    (void)h.take_send();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0) return 0;
    std::size_t const chunk = std::size_t(data[0] % 64) + 1;
    std::string_view const input(reinterpret_cast<char const*>(data) + 1, size - 1);

    mse_handshake raw = incoming_side();
    feed(raw, input, chunk);
    check(raw);

    mse_handshake out =
        mse_handshake::outgoing({mse_level::both, false}, info_hash, [] { return std::string(68, 'h'); });
    mse_handshake in = incoming_side();
    in.feed(out.take_send());
    out.feed(in.take_send());
    std::string sync = out.take_send();
    std::size_t const overlap = std::min(sync.size(), input.size());
    for (std::size_t i = 0; i < overlap; ++i) sync[i] = char(sync[i] ^ input[i]);
    sync.append(input.substr(overlap));
    feed(in, sync, chunk);
    check(in);
    return 0;
}
