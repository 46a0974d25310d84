// Walks a table of key descriptions over a decoded KRPC message, into child dictionaries too.
#include "quillon/kademlia/msg.hpp"

#include <array>
#include <cassert>
#include <cstdio>

namespace quillon::dht {

namespace {

// Child dictionaries nest at most this deep, the message included.
constexpr std::size_t max_dictionary_depth = 5;

void write_error(std::span<char> error, char const* fmt, char const* name)
{
    if (error.empty()) return;
    std::snprintf(error.data(), error.size(), fmt, name);
}

bool size_fits(key_desc_t const& k, bdecode_node const& value)
{
    if (k.size <= 0 || k.type != bdecode_node::string_t) return true;
    int const length = value.string_length();
    if (k.flags & key_desc_t::size_divisible) return length % k.size == 0;
    return length == k.size;
}

} // namespace

bool verify_message(bdecode_node const& message, std::span<key_desc_t const> desc, std::span<bdecode_node> ret,
                    std::span<char> error)
{
    assert(ret.size() >= desc.size());
    // Whatever path fails, no earlier text is left behind for the caller to send.
    if (!error.empty()) error[0] = '\0';
    for (bdecode_node& r : ret) r.clear();

    if (message.type() != bdecode_node::dict_t)
    {
        write_error(error, "%s", "not a dictionary");
        return false;
    }

    std::array<bdecode_node const*, max_dictionary_depth> stack{};
    std::size_t depth = 0;
    stack[depth] = &message;

    for (std::size_t i = 0; i < desc.size(); ++i)
    {
        key_desc_t const& k = desc[i];
        bdecode_node& value = ret[i];
        value = stack[depth]->dict_find(k.name);
        if (value && k.type != bdecode_node::none_t && value.type() != k.type) value.clear();
        if (!value && !(k.flags & key_desc_t::optional))
        {
            write_error(error, "missing '%s' key", k.name);
            return false;
        }
        if (value && !size_fits(k, value))
        {
            value.clear();
            if (!(k.flags & key_desc_t::optional))
            {
                write_error(error, "invalid value for '%s'", k.name);
                return false;
            }
        }

        if (k.flags & key_desc_t::parse_children)
        {
            if (value)
            {
                // A table nested deeper than the stack is a table fault, like an unbalanced one.
                if (depth + 1 == max_dictionary_depth) return false;
                stack[++depth] = &value;
            }
            else
            {
                // An absent optional child dictionary: its keys are not looked for.
                do ++i;
                while (i < desc.size() && !(desc[i].flags & key_desc_t::last_child));
            }
        }
        else if (k.flags & key_desc_t::last_child)
        {
            if (depth == 0) return false;
            --depth;
        }
    }
    return true;
}

} // namespace quillon::dht
