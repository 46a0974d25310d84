// The smart-ban extension: remembering who sent each block of a failed piece, and banning the
// sender of a block proven bad.
#include "quillon/aux/smart_ban.hpp"

#include <algorithm>
#include <cstdarg>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/peer_list.hpp"
#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/disk_buffer_holder.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/extensions/smart_ban.hpp"
#include "quillon/hasher.hpp"
#include "quillon/hex.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/storage_error.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon::aux {

namespace {

// Finds the senders of corrupt blocks by comparing digests of the same block over time. When a
// piece fails, each block with a known sender is read back, and its digest is kept in
// m_block_hashes together with that sender. If the piece fails again and the same sender's data
// has changed, that sender is banned; once the piece passes, the blocks are read again and a
// sender whose kept digest differs is banned. Reads finish in handlers that run later, so a sender
// is looked up in the peer list again before it is touched.
std::string hex(sha1_hash const& h) { return to_hex(std::span<char const>(h.data(), h.size())); }

// The torrent smart ban works on; every call copes with the torrent being gone.
class torrent_for_smart_ban final : public smart_ban_torrent
{
public:
    explicit torrent_for_smart_ban(std::weak_ptr<torrent> t) : m_torrent(std::move(t)) {}

    bool is_aborted() const override
    {
        auto const t = m_torrent.lock();
        // A torrent that is gone counts as aborted, so on_piece_failed stops before it asks for
        // anything else.
        return !t || t->is_aborted();
    }

    bool is_finished() const override
    {
        auto const t = m_torrent.lock();
        return t && t->is_finished();
    }

    std::vector<torrent_peer*> downloaders(piece_index_t piece) const override
    {
        auto const t = m_torrent.lock();
        // An empty list gives on_piece_failed a block count of zero, so it reads nothing.
        if (!t || !t->has_picker()) return {};
        return t->picker().get_downloaders(piece);
    }

    int piece_size(piece_index_t piece) const override
    {
        auto const t = m_torrent.lock();
        // Size 0 ends the loop in for_each_block before its first visit.
        return t ? t->hashed_piece_size(piece) : 0;
    }

    // The handler runs only after a successful read. Without a torrent or storage, or on a disk
    // error, it is dropped uncalled, so a block that could not be read is neither recorded nor
    // held against anyone.
    void read(peer_request const& r, read_handler handler) override
    {
        auto const t = m_torrent.lock();
        if (!t || !t->has_storage()) return;
        // No disk flags: the blocks may still be in the cache, which holds what was received.
        t->session().disk_thread().async_read(
            t->storage(), r,
            [h = std::move(handler), length = r.length](disk_buffer_holder buffer, storage_error const& error) {
                if (error.ec || buffer.data() == nullptr) return;
                h(std::span<char const>(buffer.data(), std::size_t(length)));
            });
    }

    std::vector<torrent_peer*> find_peers(address const& a) const override
    {
        auto const t = m_torrent.lock();
        if (!t || t->get_peer_list() == nullptr) return {};
        auto const [first, last] = t->get_peer_list()->find_peers(a);
        return {first, last};
    }

    void ban(torrent_peer& entry) override
    {
        auto const t = m_torrent.lock();
        if (!t) return;
        t->ban_peer(&entry);
        // The sender may have left since it sent the block; the entry is then banned without a
        // connection to close.
        if (entry.connection != nullptr)
            entry.connection->disconnect(errors::make_error_code(errors::peer_banned), operation_t::bittorrent,
                                         disconnect_severity::normal);
    }

    std::string client_name(torrent_peer const& entry) const override
    {
        if (entry.connection == nullptr) return "-";
        peer_info info;
        entry.connection->get_peer_info(info);
        return info.client;
    }

    bool should_log() const override
    {
        auto const t = m_torrent.lock();
        return t && t->should_log();
    }

    void log(char const* format, ...) override
    {
        auto const t = m_torrent.lock();
        if (!t || !t->should_log()) return;
        std::va_list args;
        va_start(args, format);
        // An exception leaving here would skip va_end and, in record_block_digest and
        // check_block_digest, also the ban that follows the log call.
        try
        {
            t->alerts().emplace_alert<torrent_log_alert>(t->alert_origin(), format, args);
        }
        catch (...)
        {
            // Logging never fails the caller.
        }
        va_end(args);
    }

private:
    // Weak, so that a plugin attached to the torrent does not keep it alive; each method locks it
    // for the length of its own call.
    std::weak_ptr<torrent> m_torrent;
};

} // namespace

template <typename Visit>
void smart_ban_plugin::for_each_block(piece_index_t piece, int num_blocks, Visit&& visit) const
{
    // The last block may be short. With 16384-byte blocks, a piece of 40000 bytes is visited as
    // 16384, 16384 and 7232. The size test also stops the walk when num_blocks is larger than the
    // piece allows.
    int const size = m_torrent->piece_size(piece);
    for (int i = 0; i < num_blocks && i * default_block_size < size; ++i)
        visit(i,
              peer_request{piece, i * default_block_size, std::min(default_block_size, size - i * default_block_size)});
}

void smart_ban_plugin::on_piece_failed(piece_index_t piece)
{
    if (m_torrent->is_aborted()) return;
    std::vector<torrent_peer*> const downloaders = m_torrent->downloaders(piece);
    // The position in downloaders is the block index, so its length serves as the number of
    // blocks.
    for_each_block(piece, int(downloaders.size()), [&](int i, peer_request const& r) {
        torrent_peer const* peer = downloaders[std::size_t(i)];
        // Without a known sender there is nobody to hold to account, so the block is not read.
        if (peer == nullptr) return;
        // The entry may be freed before the read completes: it is found again by its address.
        m_torrent->read(r, [self = shared_from_this(), block = piece_block{piece, i}, sender = peer,
                            from = peer->address()](std::span<char const> data) {
            self->record_block_digest(block, sender, from, data);
        });
    });
}

void smart_ban_plugin::record_block_digest(piece_block block, torrent_peer const* sender, address const& from,
                                           std::span<char const> data)
{
    sha1_hash const digest = hasher(data).final();
    // The sender's own entry, not merely the first with its address: peers behind one address
    // answer for their own blocks only.
    std::vector<torrent_peer*> const peers = m_torrent->find_peers(from);
    auto const found = std::find(peers.begin(), peers.end(), sender);
    // The sender has left the peer list, so the pointer may dangle. Up to here it has only been
    // compared, never dereferenced.
    if (found == peers.end()) return;
    torrent_peer* const peer = *found;

    auto const it = m_block_hashes.find(block);
    // The same peer has now sent this block in two failed rounds. Two different digests mean that
    // at least one of its versions was bad, which is proof enough without waiting for the piece to
    // pass.
    if (it != m_block_hashes.end() && it->second.peer == peer)
    {
        // An equal digest proves nothing yet: the block may be good and another one at fault, so
        // the stored entry stays for on_piece_pass to judge.
        if (peer->banned || it->second.digest == digest) return;
        if (m_torrent->should_log())
            m_torrent->log("BANNING PEER [ p: %d | b: %d | c: %s | hash1: %s | hash2: %s | ip: %s ]",
                           static_cast<int>(block.piece_index), block.block_index,
                           m_torrent->client_name(*peer).c_str(), hex(it->second.digest).c_str(), hex(digest).c_str(),
                           print_endpoint(peer->ip()).c_str());
        m_torrent->ban(*peer);
        return;
    }
    // Only the first sender of a block is remembered until the piece passes.
    if (it == m_block_hashes.end()) m_block_hashes.emplace(block, block_entry{peer, digest});
    if (m_torrent->should_log())
        m_torrent->log("STORE BLOCK CRC [ p: %d | b: %d | c: %s | digest: %s | ip: %s ]",
                       static_cast<int>(block.piece_index), block.block_index, m_torrent->client_name(*peer).c_str(),
                       hex(digest).c_str(), print_address(peer->address()).c_str());
}

void smart_ban_plugin::on_piece_pass(piece_index_t piece)
{
    // The search relies on the map being ordered by piece and then by block, so that the entries
    // of one piece lie side by side. If the first entry at or after block 0 belongs to another
    // piece, nothing was recorded for this one.
    auto const first = m_block_hashes.lower_bound(piece_block{piece, 0});
    if (first == m_block_hashes.end() || first->first.piece_index != piece) return;
    if (m_torrent->should_log())
        m_torrent->log("PIECE PASS [ p: %d | block_hash_size: %d ]", static_cast<int>(piece),
                       int(m_block_hashes.size()));

    auto const last = m_block_hashes.lower_bound(piece_block{piece_index_t(static_cast<int>(piece) + 1), 0});
    // The step back from last is valid because the return above guarantees at least one entry for
    // this piece. With blocks 2 and 5 recorded, the highest index gives 6 blocks to visit, and
    // those without an entry are skipped.
    int const num_blocks = std::prev(last)->first.block_index + 1;
    for_each_block(piece, num_blocks, [&](int i, peer_request const& r) {
        auto const it = m_block_hashes.find(piece_block{piece, i});
        if (it == m_block_hashes.end()) return;
        // The handler owns copies of the block and the entry, because the map node is erased right
        // below, while the read may still be running. Taking the address dereferences the peer,
        // which relies on erase_peer_entries having removed the entries of peers that are gone.
        m_torrent->read(r, [self = shared_from_this(), block = it->first, entry = it->second,
                            from = it->second.peer->address()](std::span<char const> data) {
            self->check_block_digest(block, entry, from, data);
        });
        m_block_hashes.erase(it);
    });
    // A finished torrent downloads nothing more that could be compared.
    if (m_torrent->is_finished()) m_block_hashes.clear();
}

void smart_ban_plugin::check_block_digest(piece_block block, block_entry const& entry, address const& from,
                                          std::span<char const> data)
{
    sha1_hash const ok_digest = hasher(data).final();
    // The sender's data equals what passed the hash check, so the earlier failure came from
    // another block.
    if (ok_digest == entry.digest) return;
    // The remembered entry is dereferenced only if it is still in the peer list.
    std::vector<torrent_peer*> const peers = m_torrent->find_peers(from);
    if (std::find(peers.begin(), peers.end(), entry.peer) == peers.end()) return;
    torrent_peer& peer = *entry.peer;
    if (m_torrent->should_log())
        m_torrent->log("BANNING PEER [ p: %d | b: %d | c: %s | ok_digest: %s | bad_digest: %s | ip: %s ]",
                       static_cast<int>(block.piece_index), block.block_index, m_torrent->client_name(peer).c_str(),
                       hex(ok_digest).c_str(), hex(entry.digest).c_str(), print_address(peer.address()).c_str());
    m_torrent->ban(peer);
}

// Drops what is remembered about peers leaving the peer list, so that m_block_hashes holds no
// pointer to a freed entry. Pointers are only compared here, not followed.
void smart_ban_plugin::erase_peer_entries(std::span<torrent_peer* const> erased)
{
    if (erased.empty() || m_block_hashes.empty()) return;
    std::vector<torrent_peer*> sorted(erased.begin(), erased.end());
    // binary_search needs this order. Sorting once makes the pass over the map cost a logarithmic
    // lookup per entry instead of a scan of all erased peers.
    std::sort(sorted.begin(), sorted.end());
    std::erase_if(m_block_hashes,
                  [&](auto const& e) { return std::binary_search(sorted.begin(), sorted.end(), e.second.peer); });
}

} // namespace quillon::aux

namespace quillon {

std::shared_ptr<torrent_plugin> create_smart_ban_plugin(torrent_handle const& th, client_data_t)
{
    std::shared_ptr<aux::torrent> const t = th.lock_torrent();
    // A v2 piece failure names its bad blocks by their hashes already.
    if (!t || t->info_hashes().has_v2()) return nullptr;
    return std::make_shared<aux::smart_ban_plugin>(std::make_unique<aux::torrent_for_smart_ban>(t));
}

} // namespace quillon
