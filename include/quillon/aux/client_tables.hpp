// The tables that name clients from their peer ids.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quillon::aux {

// A client code (one or two characters) and its name; sorted by code, one-letter codes before the
// two-letter codes that begin with the same letter.
struct client_code
{
    std::string_view code;
    std::string_view name;
};
std::span<client_code const> client_codes() noexcept;

// A peer id holding these bytes at this offset names this client; tried in table order.
struct client_signature
{
    std::size_t offset;
    std::string_view bytes;
    std::string_view name;
};
std::span<client_signature const> client_signatures() noexcept;

} // namespace quillon::aux
