// Scripted raw peers on 127.0.0.1 that a torrent of a real session downloads from: seeds it dials
// and that unchoke at once, the blocks they are asked for, and the wire messages of those blocks.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "peer/bt_fixture.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "support/raw_peer.hpp"

#include <gtest/gtest.h>

namespace quillon::test {

// Two blocks, by default in one piece so that a single peer can have every block requested; with a
// piece length of one block, two pieces.
inline std::shared_ptr<torrent_info> two_block_torrent(int piece_length = 2 * 16384)
{
    std::string const info = dict({{"length", num(2 * 16384)},
                                   {"name", str("two")},
                                   {"piece length", num(piece_length)},
                                   {"pieces", str(std::string(std::size_t(2 * 16384 / piece_length) * 20, 'h'))}});
    error_code ec;
    std::shared_ptr<torrent_info> ti = parse(info, ec);
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

// The torrent dials the scripted peer as it dials the peers it finds, so the connection is one of
// the torrent's own; the peer announces its pieces (everything, unless told) and unchokes at once.
inline std::shared_ptr<aux::bt_peer_connection> unchoking_seed(bt_fixture& f, raw_peer& peer, sha1_hash const& pid,
                                                               std::string const& pieces = message("\x0e"))
{
    auto c = f.dialled_by_torrent(peer, pid);
    peer.write(pieces + message("\x01"));
    return c;
}

// Several scripted peers from 127.0.0.1, over TCP only; made-up piece hashes go unchecked.
inline void allow_peers_on_one_address(bt_fixture& f, bool check_hashes = false)
{
    settings_pack p;
    p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
    p.set_bool(settings_pack::enable_outgoing_utp, false);
    p.set_bool(settings_pack::disable_hash_checks, !check_hashes);
    f.apply(p);
}

// The first block the connection asks for.
inline piece_block first_request(bt_fixture& f, std::shared_ptr<aux::bt_peer_connection> const& c)
{
    piece_block asked{};
    EXPECT_TRUE(f.wait_for([&] {
        if (c->download_queue().empty()) return false;
        asked = c->download_queue().front().block;
        return true;
    }));
    return asked;
}

inline std::string piece_message(piece_block b, std::string const& bytes)
{
    return message("\x07" + u32(std::uint32_t(static_cast<int>(b.piece_index)))
                   + u32(std::uint32_t(b.block_index * 16384)) + bytes);
}

inline std::string piece_message(piece_block b, int length)
{
    return piece_message(b, std::string(std::size_t(length), 'x'));
}

// REQUEST (06), CANCEL (08) or REJECT (10) of a block (of 16 KiB unless told), without its length
// prefix.
inline std::string block_message_body(char id, piece_block b, int length = 16384)
{
    return id + u32(std::uint32_t(static_cast<int>(b.piece_index))) + u32(std::uint32_t(b.block_index * 16384))
           + u32(std::uint32_t(length));
}

// Reads the peer's messages until `body` arrives: at most 10 messages, each within 5 seconds.
inline bool read_until(raw_peer& peer, std::string const& body)
{
    for (int i = 0; i < 10; ++i)
    {
        std::string const m = peer.read_message();
        if (m == body) return true;
        if (m.empty()) return false;
    }
    return false;
}

// The length of a block of the default ten-piece torrent, whose last piece is 1000 bytes.
inline int block_length(piece_block b) { return static_cast<int>(b.piece_index) == 9 ? 1000 : 16384; }

// Two blocks (of the torrent given, one piece by default): the first peer is asked for both;
// nothing is left unrequested, so the second peer, in end game, is asked for one of them as well
// (`busy`).
struct two_peers_in_end_game
{
    bt_fixture f;
    raw_peer first;
    raw_peer second;
    std::shared_ptr<aux::bt_peer_connection> a;
    std::shared_ptr<aux::bt_peer_connection> b;
    piece_block busy{};

    explicit two_peers_in_end_game(std::shared_ptr<torrent_info> ti = two_block_torrent()) : f(true, std::move(ti))
    {
        allow_peers_on_one_address(f);
        a = unchoking_seed(f, first, their_id);
        EXPECT_TRUE(f.wait_for([&] { return a->download_queue().size() == 2; }));
        b = unchoking_seed(f, second, sha1_hash(std::string("-XX0001-secondpeer01").data()));
        busy = first_request(f, b);
    }
};

} // namespace quillon::test
