// Decodes arbitrary bytes as the body of a ut_metadata and of a ut_holepunch message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quillon/aux/extension_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<char const> const bytes(reinterpret_cast<char const*>(data), size);
    char const* error = nullptr;
    if (auto const m = quillon::aux::parse_metadata_message(bytes, error))
    {
        // The data lies within the payload, after the dictionary.
        if (m->data.data() < bytes.data() || m->data.data() + m->data.size() != bytes.data() + bytes.size())
            std::abort();
        if (m->type < 0 || m->type > 255) std::abort();
    }
    else if (error == nullptr)
        std::abort();
    if (auto const h = quillon::aux::parse_holepunch_message(bytes))
        if (h->type < 0 || h->type > 255) std::abort();
    return 0;
}
