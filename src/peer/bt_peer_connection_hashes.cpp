// The v2 hash exchange of a BitTorrent connection: asking for the hashes the torrent's hash picker
// wants (two requests at most in flight), answering the peer's requests from our trees, and taking
// the peer's replies and refusals.
#include <algorithm>
#include <array>
#include <vector>

#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/hash_messages.hpp"
#include "quillon/aux/peer_log_directions.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"

namespace quillon::aux {

namespace {

// Requests sent and not yet answered, per connection.
constexpr std::size_t max_outstanding_hash_requests = 2;
// Larger HASHES messages are built on the heap.
constexpr int stack_message_limit = 4096;

bool serves_v2(torrent const& t) { return t.valid_metadata() && t.info_hashes().has_v2(); }

} // namespace

// The flag is kept in the torrent_peer, so without one the answer is false. On encrypted incoming
// connections find_encrypted_torrent sets it when the peer's hash matched our v2 info-hash and
// clears it when the v1 hash matched.
bool bt_peer_connection::reached_as_v2() const { return m_peer_info != nullptr && m_peer_info->pex_flag_0x80; }

// Sends at most one request per call. Replies and refusals that match a request call it again once
// their slot is free, which keeps the exchange going. A picked count of 0 means there is nothing
// to ask this peer for.
void bt_peer_connection::maybe_send_hash_request()
{
    if (m_disconnecting || m_asks_after_the_others || m_hash_requests.size() >= max_outstanding_hash_requests
        || !reached_as_v2())
        return;
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t || !serves_v2(*t)) return;
    hash_request const request = t->pick_hashes(m_have_pieces);
    if (request.count > 0) write_hash_request(request);
}

void bt_peer_connection::log_hash_message(peer_log_alert::direction_t direction, quillon::peer_log_event event,
                                          hash_request const& r)
{
    if (should_log(direction))
        peer_log(direction, event, "file: %d base: %d idx: %d cnt: %d proofs: %d", static_cast<int>(r.file), r.base,
                 r.index, r.count, r.proof_layers);
}

// The request is remembered as sent, because take_hash_request accepts a reply or refusal only if
// it matches an entry in m_hash_requests.
void bt_peer_connection::write_hash_request(hash_request const& request)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    std::array<char, hash_message_head_size> m;
    write_hash_message(m, bt_message_id::hash_request, t->torrent_file().layout().root(request.file), request);
    m_hash_requests.push_back(request);
    log_hash_message(outgoing_message, peer_log_event::HASH_REQUEST, request);
    append_message(m, counters::num_outgoing_hash_request);
}

void bt_peer_connection::write_hashes(hash_request const& request, std::span<sha256_hash const> hashes)
{
    std::shared_ptr<torrent> const t = m_torrent.lock();
    if (!t) return;
    int const size = hash_message_size(static_cast<int>(hashes.size()));
    std::array<char, stack_message_limit> stack;
    std::vector<char> heap;
    std::span<char> m(stack.data(), std::size_t(size));
    if (size > stack_message_limit)
    {
        // The vector is declared outside this block because m points into it until the message has
        // been appended.
        heap.resize(std::size_t(size));
        m = heap;
    }
    write_hash_message(m, bt_message_id::hashes, t->torrent_file().layout().root(request.file), request, hashes);
    log_hash_message(outgoing_message, peer_log_event::HASHES, request);
    append_message(m, counters::num_outgoing_hashes);
}

// Needs the torrent only to exist, not its file layout, since the root is passed in. The log names
// no file for the same reason.
void bt_peer_connection::write_hash_reject(hash_request const& request, sha256_hash const& root)
{
    if (m_torrent.expired()) return;
    std::array<char, hash_message_head_size> m;
    // The root goes back as the peer sent it: it may name no file of ours.
    write_hash_message(m, bt_message_id::hash_reject, root, request);
    if (should_log(outgoing_message))
        peer_log(outgoing_message, peer_log_event::HASH_REJECT, "base: %d idx: %d cnt: %d proofs: %d", request.base,
                 request.index, request.count, request.proof_layers);
    append_message(m, counters::num_outgoing_hash_reject);
}

bool bt_peer_connection::on_hash_message_start(std::uint8_t id, int packet_size)
{
    return accept_hash_message(static_cast<bt_message_id>(id), packet_size);
}

void bt_peer_connection::on_hash_message(std::uint8_t id, std::span<char const> body)
{
    switch (static_cast<bt_message_id>(id))
    {
    case bt_message_id::hash_request: incoming_hash_request(body); break;
    case bt_message_id::hashes: incoming_hashes(body); break;
    case bt_message_id::hash_reject: incoming_hash_reject(body); break;
    default: break;
    }
}

// packet_size counts the id byte and the body, hence the 1 added to the body size. refuse() closes
// the connection and returns false, so in each case the right side of the || runs only when the
// size is wrong.
bool bt_peer_connection::accept_hash_message(bt_message_id id, int packet_size)
{
    auto const refuse = [&](errors::error_code_enum e) {
        disconnect(errors::make_error_code(e), operation_t::bittorrent, disconnect_severity::peer_error);
        return false;
    };
    // Only a peer that reached us under the v2 info-hash speaks of v2 hashes, whatever the length.
    if (!reached_as_v2()) return refuse(errors::invalid_message);
    int const head = hash_message_body_size + 1;
    switch (id)
    {
    case bt_message_id::hash_request: return packet_size == head || refuse(errors::invalid_hash_request);
    case bt_message_id::hash_reject: return packet_size == head || refuse(errors::invalid_hash_reject);
    default:
        // The hashes' count is read from the head.
        return packet_size >= head || refuse(errors::invalid_hashes);
    }
}

// Repeats the check of on_hash_message_start on the body itself, adding back the id byte that body
// lacks. On null the connection has already been told to close, so callers simply return.
std::shared_ptr<torrent> bt_peer_connection::v2_torrent_for_hash_message(bt_message_id id, std::span<char const> body)
{
    if (!accept_hash_message(id, static_cast<int>(body.size()) + 1)) return nullptr;
    std::shared_ptr<torrent> t = m_torrent.lock();
    if (t && serves_v2(*t)) return t;
    disconnect(errors::make_error_code(errors::invalid_message), operation_t::bittorrent,
               disconnect_severity::peer_error);
    return nullptr;
}

// The message carries a root and no file index, so the index is looked up here. Where several
// files share a root it need not be the one we asked about.
hash_message_head bt_peer_connection::read_hash_head(torrent const& t, std::span<char const> body) const
{
    hash_message_head head = read_hash_message_head(body);
    head.request.file = t.torrent_file().layout().file_index_for_root(head.root);
    return head;
}

// On a match, request is replaced by the one we sent, which restores the file we meant: if files 2
// and 5 share a root and we asked for 5, a head resolved to 2 comes out as 5. Without a match
// request stays as it was.
bool bt_peer_connection::take_hash_request(torrent const& t, sha256_hash const& root, hash_request& request)
{
    // By root rather than by file index: files of equal content share a root, and the peer
    // names the file only by it.
    file_storage const& fs = t.torrent_file().layout();
    auto const sent = std::find_if(m_hash_requests.begin(), m_hash_requests.end(), [&](hash_request const& r) {
        return r.base == request.base && r.index == request.index && r.count == request.count
               && r.proof_layers == request.proof_layers && fs.root(r.file) == root;
    });
    if (sent == m_hash_requests.end()) return false;
    request = *sent;
    m_hash_requests.erase(std::remove(m_hash_requests.begin(), m_hash_requests.end(), request), m_hash_requests.end());
    return true;
}

void bt_peer_connection::incoming_hash_request(std::span<char const> body)
{
    std::shared_ptr<torrent> const t = v2_torrent_for_hash_message(bt_message_id::hash_request, body);
    if (!t) return;
    auto const [root, request] = read_hash_head(*t, body);
    log_hash_message(incoming_message, peer_log_event::HASH_REQUEST, request);
    // A request we cannot serve is refused, never punished.
    std::vector<sha256_hash> const hashes = validate_hash_request(request, t->torrent_file().layout())
                                                ? t->hash_for_piece_request(request)
                                                : std::vector<sha256_hash>{};
    // An empty list covers both a request that failed validation and one the torrent has no hashes
    // for.
    if (hashes.empty())
        write_hash_reject(request, root);
    else
        write_hashes(request, hashes);
}

void bt_peer_connection::incoming_hashes(std::span<char const> body)
{
    std::shared_ptr<torrent> const t = v2_torrent_for_hash_message(bt_message_id::hashes, body);
    if (!t) return;
    auto [root, request] = read_hash_head(*t, body);
    auto const invalid = [&] {
        disconnect(errors::make_error_code(errors::invalid_hashes), operation_t::bittorrent,
                   disconnect_severity::peer_error);
    };
    // hash_message_size includes the four-byte length and the id byte, which body does not, hence
    // the 5. The exact match guarantees 32 bytes for each hash the loop below copies.
    if (!validate_hash_request(request, t->torrent_file().layout())
        || body.size() != std::size_t(hash_message_size(hash_reply_size(request)) - 5))
        return invalid();
    // A reply to nothing we asked is dropped.
    if (!take_hash_request(*t, root, request)) return;

    std::size_t const n = std::size_t(hash_reply_size(request));
    std::vector<sha256_hash> hashes(n);
    for (std::size_t i = 0; i < n; ++i)
        std::copy_n(body.data() + hash_message_body_size + 32 * i, 32, hashes[i].data());
    log_hash_message(incoming_message, peer_log_event::HASHES, request);
    // The request has already left m_hash_requests, so its slot is free for the next one whether
    // or not the torrent accepts the hashes.
    if (!t->add_received_hashes(request, hashes)) return invalid();
    maybe_send_hash_request();
}

void bt_peer_connection::incoming_hash_reject(std::span<char const> body)
{
    std::shared_ptr<torrent> const t = v2_torrent_for_hash_message(bt_message_id::hash_reject, body);
    if (!t) return;
    auto [root, request] = read_hash_head(*t, body);
    log_hash_message(incoming_message, peer_log_event::HASH_REJECT, request);
    // A refusal of something we did not ask for ends here, before it can reach the torrent's
    // picker.
    if (!take_hash_request(*t, root, request)) return;
    // The others may have what this peer refused: they ask first.
    m_asks_after_the_others = true;
    // While the flag is set, maybe_send_hash_request returns at once on this connection, so a call
    // coming back from the torrent cannot ask this peer again. It must be cleared before the call
    // below, which would otherwise do nothing.
    t->hashes_rejected(request);
    m_asks_after_the_others = false;
    maybe_send_hash_request();
}

} // namespace quillon::aux
