// Display names of the socket types.
#include "quillon/socket_type.hpp"

#include "quillon/aux/name_table.hpp"

namespace quillon {

namespace {
// Display names found by position, so their order has to follow socket_type_t.
constexpr char const* socket_type_names[] = {
    "TCP", "Socks5", "HTTP", "uTP", "I2P", "RTC", "SSL/TCP", "SSL/Socks5", "SSL/HTTP", "SSL/uTP",
};
// utp_ssl must be the value of the last name, index 9.
static_assert(std::size(socket_type_names) == std::size_t(socket_type_t::utp_ssl) + 1);
} // namespace

char const* socket_type_name(socket_type_t type) noexcept { return aux::name_at(socket_type_names, type); }

} // namespace quillon
