// The process secret behind marked DHT node ids.
#include "quillon/aux/secret_id.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "quillon/aux/random.hpp"
#include "quillon/hasher.hpp"

namespace quillon::aux {

namespace {

// 0 until drawn; never written anywhere, so ids of earlier processes fail.
std::atomic<std::uint32_t> id_secret{0};

std::uint32_t secret()
{
    std::uint32_t s = id_secret.load();
    if (s != 0) return s;
    std::uint32_t const drawn = random(0xfffffffe) + 1;
    // Two threads drawing at once agree on the first one stored.
    return id_secret.compare_exchange_strong(s, drawn) ? drawn : s;
}

sha1_hash mark_of(std::uint32_t s, char const* value)
{
    hasher h;
    h.update(reinterpret_cast<char const*>(&s), 4);
    h.update(value, 4);
    return h.final();
}

} // namespace

void make_id_secret(sha1_hash& id)
{
    std::uint32_t const s = secret();
    std::uint32_t const value = random(0xffffffff);
    std::memcpy(id.data() + 12, &value, 4);
    std::memcpy(id.data() + 16, mark_of(s, id.data() + 12).data(), 4);
}

bool verify_secret_id(sha1_hash const& id)
{
    std::uint32_t const s = id_secret.load();
    if (s == 0) return false;
    return std::memcmp(mark_of(s, id.data() + 12).data(), id.data() + 16, 4) == 0;
}

} // namespace quillon::aux
