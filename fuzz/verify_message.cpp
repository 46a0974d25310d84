// Reads arbitrary bytes as a KRPC message and checks it against a table with nested, optional and
// sized keys; a failure must leave a terminated error text, a success only values of the declared types.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "quillon/kademlia/msg.hpp"

namespace {

using quillon::bdecode_node;
using k = quillon::dht::key_desc_t;

constexpr std::array<k, 10> table = {{
    {"y", bdecode_node::string_t, 1, 0},
    {"a", bdecode_node::dict_t, 0, k::parse_children},
    {"id", bdecode_node::string_t, 20, 0},
    {"nodes", bdecode_node::string_t, 26, k::optional | k::size_divisible},
    {"x", bdecode_node::dict_t, 0, k::optional | k::parse_children},
    {"n", bdecode_node::int_t, 0, 0},
    {"s", bdecode_node::string_t, 0, k::last_child},
    {"token", bdecode_node::none_t, 0, k::optional | k::last_child},
    {"t", bdecode_node::string_t, 0, 0},
    {"v", bdecode_node::list_t, 0, k::optional},
}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    quillon::error_code ec;
    bdecode_node const m = quillon::bdecode({reinterpret_cast<char const*>(data), size}, ec);
    if (ec) return 0;
    std::array<bdecode_node, table.size()> ret;
    std::array<char, 200> error;
    error.fill('#');
    if (!quillon::dht::verify_message(m, table, ret, error))
    {
        if (std::memchr(error.data(), '\0', error.size()) == nullptr) std::abort();
        return 0;
    }
    for (std::size_t i = 0; i < table.size(); ++i)
    {
        if (!ret[i]) continue;
        if (table[i].type != bdecode_node::none_t && ret[i].type() != table[i].type) std::abort();
        if (i == 2 && ret[i].string_length() != 20) std::abort();
        if (i == 3 && ret[i].string_length() % 26 != 0) std::abort();
    }
    return 0;
}
