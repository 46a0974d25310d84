// The operation that failed, as error alerts and disk errors carry it.
#pragma once

#include <cstdint>

namespace quillon {

// Every operation, in value order; the enumerator's name is also its text.
// clang-format off
#define QUILLON_OPERATIONS(X)                                                                                          \
    X(unknown)                                                                                                         \
    X(bittorrent)                                                                                                      \
    X(iocontrol)                                                                                                       \
    X(getpeername)                                                                                                     \
    X(getname)                                                                                                         \
    X(alloc_recvbuf)                                                                                                   \
    X(alloc_sndbuf)                                                                                                    \
    X(file_write)                                                                                                      \
    X(file_read)                                                                                                       \
    X(file)                                                                                                            \
    X(sock_write)                                                                                                      \
    X(sock_read)                                                                                                       \
    X(sock_open)                                                                                                       \
    X(sock_bind)                                                                                                       \
    X(available)                                                                                                       \
    X(encryption)                                                                                                      \
    X(connect)                                                                                                         \
    X(ssl_handshake)                                                                                                   \
    X(get_interface)                                                                                                   \
    X(sock_listen)                                                                                                     \
    X(sock_bind_to_device)                                                                                             \
    X(sock_accept)                                                                                                     \
    X(parse_address)                                                                                                   \
    X(enum_if)                                                                                                         \
    X(file_stat)                                                                                                       \
    X(file_copy)                                                                                                       \
    X(file_fallocate)                                                                                                  \
    X(file_hard_link)                                                                                                  \
    X(file_remove)                                                                                                     \
    X(file_rename)                                                                                                     \
    X(file_open)                                                                                                       \
    X(mkdir)                                                                                                           \
    X(check_resume)                                                                                                    \
    X(exception)                                                                                                       \
    X(alloc_cache_piece)                                                                                               \
    X(partfile_move)                                                                                                   \
    X(partfile_read)                                                                                                   \
    X(partfile_write)                                                                                                  \
    X(hostname_lookup)                                                                                                 \
    X(symlink)                                                                                                         \
    X(handshake)                                                                                                       \
    X(sock_option)                                                                                                     \
    X(enum_route)                                                                                                      \
    X(file_seek)                                                                                                       \
    X(timer)                                                                                                           \
    X(file_mmap)                                                                                                       \
    X(file_truncate)
// clang-format on

#define QUILLON_OPERATION_ENUMERATOR(name) name,
// Values come from list position alone, counting from 0: `unknown` is 0, `file_write` 7, `connect`
// 16 and `file_truncate`, the last, 46. An entry inserted or removed in the middle therefore
// renumbers those after it, which breaks code that stored or compares the raw numbers; appending
// at the end leaves existing values unchanged. A value-initialised `operation_t` is `unknown`. The
// one-byte underlying type has room for 256 values, and a cast can yield one beyond the last
// entry, such as 47, without undefined behaviour. `operation_name` answers that case with "unknown
// operation", while value 0 is a listed entry whose text is "unknown".
enum class operation_t : std::uint8_t
{
    // The list macro calls the macro it is given once per entry, so `X(unknown) X(bittorrent)`
    // becomes `unknown, bittorrent,`; the comma left after the last entry is legal in an
    // enumerator list. The helper is needed only for this expansion and is undefined right after
    // it, but `QUILLON_OPERATIONS` stays defined, so another expansion, for instance one that
    // turns each name into a string, follows the same entries in the same order. Each list line
    // except the last must end in its backslash, and a `//` comment placed before a backslash
    // would swallow the entries that follow, since lines are joined before comments are removed.
    QUILLON_OPERATIONS(QUILLON_OPERATION_ENUMERATOR)
};
#undef QUILLON_OPERATION_ENUMERATOR

// The operation's name; "unknown operation" for values past the last operation.
char const* operation_name(operation_t op) noexcept;

} // namespace quillon
