// The metadata exchange extension: a torrent plugin that assembles the info dictionary from the
// pieces its peers send (and serves it once known), and one peer plugin per connection speaking
// the ut_metadata messages.
#pragma once

#include <climits>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "quillon/extensions.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class bt_peer_connection;
class torrent;
class ut_metadata_peer_plugin;

// Pieces of the info dictionary on the wire.
inline constexpr int metadata_piece_size = 16 * 1024;
// Sizes a peer's handshake may announce; "total_size" may go up to max_metadata_size.
inline constexpr int max_handshake_metadata_size = 4 * 1024 * 1024;
// A data message carries one piece and its dictionary.
inline constexpr int max_metadata_message_size = metadata_piece_size + 1024;
// Answers wait while the send buffer holds more than this, at most max_deferred_requests of them.
inline constexpr int metadata_send_buffer_limit = 0x27fff;
inline constexpr std::size_t max_deferred_requests = 1024;

class ut_metadata_plugin final : public torrent_plugin, public std::enable_shared_from_this<ut_metadata_plugin>
{
public:
    explicit ut_metadata_plugin(std::weak_ptr<torrent> t) : m_torrent(std::move(t)) {}

    std::shared_ptr<peer_plugin> new_connection(peer_connection_handle const& pc) override;

    // The dictionary's size: being assembled, else the torrent's, else 0.
    int metadata_size() const;
    // Bytes of one piece; empty when the piece is out of range or unknown.
    std::span<char const> metadata_piece(int piece) const;
    // A peer's handshake announced the size: the buffer is sized for it.
    void set_size_from_handshake(int size);
    // The piece to ask a peer for, or -1; `has_metadata` is whether the peer claims it.
    int pick_piece_to_request(bool has_metadata, time_point now);
    // True when the dictionary is complete and the torrent adopted it.
    bool store_metadata_piece(std::shared_ptr<ut_metadata_peer_plugin> const& source, std::span<char const> bytes,
                              int piece, int total_size, time_point now);

    // The clock the exchange's waits are measured by: the steady clock, or one a test turns.
    time_point now() const { return m_clock(); }
    void set_clock(std::function<time_point()> clock) { m_clock = std::move(clock); }

private:
    struct piece_state
    {
        // INT_MAX: received.
        int request_count = 0;
        time_point last_requested = time_point::min();
        std::weak_ptr<ut_metadata_peer_plugin> source;
    };
    static constexpr int received = INT_MAX;

    void resize(int size);

    std::weak_ptr<torrent> m_torrent;
    std::function<time_point()> m_clock = [] { return clock_type::now(); };
    std::vector<char> m_metadata;
    std::vector<piece_state> m_pieces;
};

class ut_metadata_peer_plugin final : public peer_plugin, public std::enable_shared_from_this<ut_metadata_peer_plugin>
{
public:
    ut_metadata_peer_plugin(std::shared_ptr<ut_metadata_plugin> plugin, bt_peer_connection& connection)
        : m_plugin(std::move(plugin)), m_connection(connection)
    {}

    std::string_view type() const override { return "ut_metadata"; }
    void add_handshake(entry& handshake) override;
    bool on_extension_handshake(bdecode_node const& handshake) override;
    bool on_extended(int length, int msg, std::span<char const> body) override;
    void tick() override;

    // The torrent plugin holds a peer back after it delivered metadata that failed its hash.
    void hold_back_until(time_point t) noexcept { m_next_request_allowed = t; }
    bool disconnecting() const;
    bt_peer_connection& connection() const noexcept { return m_connection; }
    std::vector<int> const& outstanding_requests() const noexcept { return m_outstanding_requests; }

private:
    void request_next_piece();
    void send_metadata_message(int type, int piece);

    std::shared_ptr<ut_metadata_plugin> m_plugin;
    bt_peer_connection& m_connection;
    int m_peer_message_id = 0;
    time_point m_next_request_allowed = time_point::min();
    std::vector<int> m_outstanding_requests;
    std::vector<int> m_deferred_requests;
};

} // namespace quillon::aux
