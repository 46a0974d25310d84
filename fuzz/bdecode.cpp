// Decodes arbitrary bytes with the default limits and with tight ones, walks every node, and
// checks that a decoded value encodes to bytes that decode to the same value.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/entry.hpp"

namespace {

// Drops what the accessors return: a crash or a sanitizer report is the only finding. Each dict
// value and list item is walked one level deeper.
void walk(quillon::bdecode_node const& node, int depth)
{
    using quillon::bdecode_node;
    // Bounds this function's own recursion, whatever limits the decoder was given: nodes at depth
    // 200 are still visited, those at 201 are not.
    if (depth > 200) return;
    char message[64];
    node.find_soft_error(message);
    node.data_section();
    node.buffer_offset();
    switch (node.type())
    {
    case bdecode_node::dict_t:
        for (int i = 0; i < node.dict_size(); ++i)
        {
            auto const [key, value] = node.dict_at(i);
            // The key was just read from this dict, so the searches look for a name that is there;
            // the typed ones also meet values of other types.
            node.dict_find(key);
            node.dict_find_string_value(key);
            node.dict_find_int_value(key);
            walk(value, depth + 1);
        }
        break;
    case bdecode_node::list_t:
        for (int i = 0; i < node.list_size(); ++i)
        {
            node.list_string_value_at(i);
            node.list_int_value_at(i);
            walk(node.list_at(i), depth + 1);
        }
        break;
    case bdecode_node::string_t:
        node.string_value();
        node.string_offset();
        break;
    case bdecode_node::int_t: node.int_value(); break;
    default: break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<char const> const input(reinterpret_cast<char const*>(data), size);
    quillon::error_code ec;
    int error_pos = 0;

    quillon::bdecode_node const tight = quillon::bdecode(input, ec, &error_pos, 10, 100);
    // Walked without a look at ec, so the accessors also meet the node a failed decode returns.
    walk(tight, 0);

    quillon::bdecode_node const root = quillon::bdecode(input, ec, &error_pos);
    walk(root, 0);
    quillon::print_entry(root, true, 0);
    if (ec) return 0;

    quillon::entry const value(root);
    std::vector<char> encoded;
    quillon::bencode(encoded, value);
    quillon::bdecode_node const again = quillon::bdecode(encoded, ec);
    // Compared as values, not bytes, since input that isn't canonical may encode differently.
    if (ec || quillon::entry(again) != value) std::abort();
    // A canonical input is its own encoding.
    char message[64];
    // Equal sizes also keep std::equal, which gets no end for its second range, inside the data
    // section.
    if (!root.find_soft_error(message) && root.data_section().size() == encoded.size()
        && !std::equal(encoded.begin(), encoded.end(), root.data_section().begin()))
        std::abort();
    return 0;
}
