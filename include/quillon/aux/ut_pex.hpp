// Peer exchange: once a minute a torrent builds one message listing the peers connected since the
// last one and those gone; each connection's plugin sends its peer the full list first, then that
// message, and adds the peers its peer lists to the torrent's peer list.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/aux/pex_diff.hpp"
#include "quillon/aux/pex_peer_exchange.hpp"
#include "quillon/extensions.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class bt_peer_connection;
class torrent;

struct pex_peer
{
    tcp_endpoint endpoint;
    std::uint8_t flags = 0;
};

// A peer's ut_pex message as far as it is used: added peers of the families whose flag list has
// one byte per entry, every dropped peer, and the counts the log reports.
struct pex_message
{
    std::vector<pex_peer> added;
    std::vector<tcp_endpoint> dropped;
    int num_added = 0;
    int num_dropped = 0;
};

// Empty when the payload is not a bencoded dictionary.
std::optional<pex_message> parse_pex_message(std::span<char const> payload);

// A connection a pex message may list: the endpoint it is listed with (its remote endpoint, with
// an incoming peer's listen port) and its flags.
struct pex_candidate
{
    tcp_endpoint listed_as;
    std::uint8_t flags = 0;
};

// The six lists of a ut_pex message, every key always present; a message names at most 100
// added peers.
struct pex_lists
{
    using candidate = pex_candidate;
    using key_type = tcp_endpoint;
    static constexpr int max_added = 100;
    static tcp_endpoint const& key_of(pex_candidate const& c) noexcept { return c.listed_as; }

    void add(pex_candidate const& c);
    void drop(tcp_endpoint const& ep);
    std::vector<char> encode() const;

    std::string added, added_f, added6, added6_f, dropped, dropped6;
};

using pex_diff = basic_pex_diff<pex_lists>;

// The endpoints one peer introduced, sorted, so the torrent can find who introduced an endpoint.
class ut_pex_peer_store
{
public:
    virtual ~ut_pex_peer_store() = default;
    bool was_introduced_by(tcp_endpoint const& ep) const;

protected:
    std::vector<std::array<char, 6>> m_introduced_v4;
    std::vector<std::array<char, 18>> m_introduced_v6;
};

class ut_pex_plugin final : public torrent_plugin, public std::enable_shared_from_this<ut_pex_plugin>
{
public:
    explicit ut_pex_plugin(std::weak_ptr<torrent> t) : m_torrent(std::move(t)) {}

    std::shared_ptr<peer_plugin> new_connection(peer_connection_handle const& pc) override;
    void tick() override;

    std::vector<char> const& diff_message() const noexcept { return m_diff.message(); }
    int entries_in_message() const noexcept { return m_diff.entries(); }

private:
    std::weak_ptr<torrent> m_torrent;
    pex_diff m_diff;
};

class ut_pex_peer_plugin final : public ut_pex_peer_store, public peer_plugin
{
public:
    ut_pex_peer_plugin(std::shared_ptr<ut_pex_plugin> plugin, bt_peer_connection& connection)
        : m_plugin(std::move(plugin)), m_connection(connection)
    {}

    std::string_view type() const override { return "ut_pex"; }
    void add_handshake(entry& handshake) override;
    bool on_extension_handshake(bdecode_node const& handshake) override;
    bool on_extended(int length, int msg, std::span<char const> body) override;
    void tick() override;

private:
    void send_full_list(torrent& t);
    void send_diff_message(torrent& t);

    std::shared_ptr<ut_pex_plugin> m_plugin;
    bt_peer_connection& m_connection;
    pex_peer_exchange m_exchange{"ut_pex"};
};

} // namespace quillon::aux
