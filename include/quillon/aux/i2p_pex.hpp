// I2P peer exchange: the peer exchange of I2P torrents, over I2P streams, with each peer named by
// the SHA-256 digest of its destination. Once a minute the torrent builds one message of the
// peers connected since the last one and those gone; each connection's plugin sends its peer the
// full list first, then that message, and has the torrent look up the peers its peer lists.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillon/aux/pex_diff.hpp"
#include "quillon/aux/pex_peer_exchange.hpp"
#include "quillon/extensions.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon {
class peer_connection_interface;
}

namespace quillon::aux {

class bt_peer_connection;
class torrent;

// A peer's i2p_pex message as far as it is used: the whole 32-byte entries of "added", and the
// number of those of "dropped" for the log.
struct i2p_pex_message
{
    std::vector<sha256_hash> added;
    int num_dropped = 0;
};

// Empty when the payload is not a bencoded dictionary.
std::optional<i2p_pex_message> parse_i2p_pex_message(std::span<char const> payload);

// The three lists of an i2p_pex message, every key always present; a message names at most 50
// added peers, each with the flag byte 0.
struct i2p_pex_lists
{
    using candidate = sha256_hash;
    using key_type = sha256_hash;
    static constexpr int max_added = 50;
    static sha256_hash const& key_of(sha256_hash const& digest) noexcept { return digest; }

    void add(sha256_hash const& digest);
    void drop(sha256_hash const& digest);
    std::vector<char> encode() const;

    std::string added, added_f, dropped;
};

using i2p_pex_diff = basic_pex_diff<i2p_pex_lists>;

// What a connection is listed under: the digest of its peer-list entry's destination. Empty for a
// connection that is not over I2P, has no entry, or whose destination is not I2P base64.
std::optional<sha256_hash> i2p_pex_digest(peer_connection_interface const& c);

class i2p_pex_plugin final : public torrent_plugin, public std::enable_shared_from_this<i2p_pex_plugin>
{
public:
    explicit i2p_pex_plugin(std::weak_ptr<torrent> t) : m_torrent(std::move(t)) {}

    std::shared_ptr<peer_plugin> new_connection(peer_connection_handle const& pc) override;
    void tick() override;

    std::vector<char> const& diff_message() const noexcept { return m_diff.message(); }
    int entries_in_message() const noexcept { return m_diff.entries(); }

private:
    std::weak_ptr<torrent> m_torrent;
    i2p_pex_diff m_diff;
};

class i2p_pex_peer_plugin final : public peer_plugin
{
public:
    i2p_pex_peer_plugin(std::shared_ptr<i2p_pex_plugin> plugin, bt_peer_connection& connection)
        : m_plugin(std::move(plugin)), m_connection(connection)
    {}

    std::string_view type() const override { return "i2p_pex"; }
    void add_handshake(entry& handshake) override;
    bool on_extension_handshake(bdecode_node const& handshake) override;
    bool on_extended(int length, int msg, std::span<char const> body) override;
    void tick() override;

private:
    void send_full_list(torrent& t);
    void send_diff_message(torrent& t);

    std::shared_ptr<i2p_pex_plugin> m_plugin;
    bt_peer_connection& m_connection;
    pex_peer_exchange m_exchange{"i2p_pex"};
};

} // namespace quillon::aux
