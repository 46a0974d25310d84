// Smart ban: the blocks of a failed piece are read back and remembered with their senders; a
// sender whose block differs from what it sent before, or from the piece's data once it passes,
// is banned.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quillon/address.hpp"
#include "quillon/aux/peer_entry_holder.hpp"
#include "quillon/extensions.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/piece_block.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

struct torrent_peer;

// What smart ban needs of its torrent, so that the bookkeeping runs against a fake in tests.
class smart_ban_torrent
{
public:
    // Runs later with the block's bytes; never when the read fails.
    using read_handler = std::function<void(std::span<char const> block)>;

    virtual ~smart_ban_torrent() = default;
    virtual bool is_aborted() const = 0;
    virtual bool is_finished() const = 0;
    // One peer-list entry (or null) per block of the piece.
    virtual std::vector<torrent_peer*> downloaders(piece_index_t piece) const = 0;
    virtual int piece_size(piece_index_t piece) const = 0;
    virtual void read(peer_request const& r, read_handler handler) = 0;
    // The peer-list entries with this address.
    virtual std::vector<torrent_peer*> find_peers(address const& a) const = 0;
    // Bans the entry and closes its connection, if any, with "peer banned".
    virtual void ban(torrent_peer& entry) = 0;
    // The client name of the entry's connection, "-" without one.
    virtual std::string client_name(torrent_peer const& entry) const = 0;
    virtual bool should_log() const = 0;
    virtual void log(char const* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

class smart_ban_plugin final : public torrent_plugin,
                               public peer_entry_holder,
                               public std::enable_shared_from_this<smart_ban_plugin>
{
public:
    explicit smart_ban_plugin(std::unique_ptr<smart_ban_torrent> torrent) : m_torrent(std::move(torrent)) {}

    void on_piece_pass(piece_index_t piece) override;
    void on_piece_failed(piece_index_t piece) override;
    void erase_peer_entries(std::span<torrent_peer* const> erased) override;
    void forget_all_peer_entries() override { m_block_hashes.clear(); }

private:
    struct block_entry
    {
        torrent_peer* peer = nullptr;
        sha1_hash digest;
    };

    void record_block_digest(piece_block block, torrent_peer const* sender, address const& from,
                             std::span<char const> data);
    void check_block_digest(piece_block block, block_entry const& entry, address const& from,
                            std::span<char const> data);
    // Each block of the piece with its byte range, while bytes remain.
    template <typename Visit>
    void for_each_block(piece_index_t piece, int num_blocks, Visit&& visit) const;

    std::unique_ptr<smart_ban_torrent> m_torrent;
    std::map<piece_block, block_entry> m_block_hashes;
};

} // namespace quillon::aux
