// A torrent of a real session serving files written in a folder of the test, dialled out by the
// torrent itself to scripted raw peers on 127.0.0.1 (so that it counts them among its
// connections), with the wire helpers the seeding scripts use.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include "peer/bt_fixture.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "support/raw_peer.hpp"
#include "torrent/payload_torrents.hpp"

namespace quillon::test {

inline constexpr char id_unchoke = 1;
inline constexpr char id_have = 4;
inline constexpr char id_bitfield = 5;
inline constexpr char id_piece = 7;
inline constexpr char id_have_all = 14;
inline constexpr char id_have_none = 15;
inline constexpr char id_reject = 16;

// The first message with `id`, skipping others (allowed-fast grants, keep-alives excepted); empty
// when none came within 40 messages or a read came back empty.
inline std::string next_message(raw_peer& peer, char id)
{
    for (int i = 0; i < 40; ++i)
    {
        std::string const m = peer.read_message();
        // Nothing within the read's wait, or the connection closed.
        if (m.empty()) return {};
        if (m[0] == id) return m;
    }
    return {};
}

// REQUEST and CANCEL name a block alike.
inline std::string block_message(char id, int piece, int start, int length)
{
    return message(std::string(1, id) + u32(std::uint32_t(piece)) + u32(std::uint32_t(start))
                   + u32(std::uint32_t(length)));
}

inline std::string request_message(int piece, int start, int length) { return block_message(6, piece, start, length); }
inline std::string cancel_message(int piece, int start, int length) { return block_message(8, piece, start, length); }

inline std::string have_message(int piece) { return message("\x04" + u32(std::uint32_t(piece))); }

// Flips the first byte of one piece in a single-file torrent's file.
inline void corrupt_piece(payload_torrent const& tor, std::string const& save_path, int piece)
{
    std::fstream file(tor.path_in(save_path, 0), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(std::streamoff(piece) * tor.piece_length);
    file.put(char(~tor.piece(piece)[0]));
}

struct seeding_torrent
{
    // `prepare` may change the files after they are written and the params before the torrent is
    // added; a torrent whose check finds pieces missing is ready once `expected`. The session
    // stores through `disk`.
    template <typename Prepare>
    seeding_torrent(payload_torrent const& tor, torrent_flags_t flags, Prepare prepare,
                    torrent_status::state_t expected = torrent_status::seeding,
                    disk_io_constructor_type disk = default_disk_io_constructor)
        : payload(tor), f(params(tor, files, flags, prepare), expected, std::move(disk))
    {
        settings_pack p;
        // The raw peers accept over TCP only, all from 127.0.0.1.
        p.set_bool(settings_pack::enable_outgoing_utp, false);
        p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
        f.apply(p);
    }
    seeding_torrent(payload_torrent const& tor, torrent_flags_t flags)
        : seeding_torrent(tor, flags, [](std::string const&, add_torrent_params&) {})
    {}

    template <typename Prepare>
    static add_torrent_params params(payload_torrent const& tor, temp_folder const& dir, torrent_flags_t flags,
                                     Prepare& prepare)
    {
        tor.write_files(dir.path());
        add_torrent_params p;
        p.ti = tor.ti;
        p.save_path = dir.path();
        p.flags = flags;
        prepare(dir.path(), p);
        return p;
    }

    // The torrent dials the peer; the peer answers the handshake under the info-hash it was
    // dialled with. The extension handshake and what follows are left for the script.
    std::shared_ptr<aux::bt_peer_connection> dial(raw_peer& peer)
    {
        std::shared_ptr<aux::bt_peer_connection> c;
        f.loop.on_network_thread([&] {
            aux::torrent_peer* entry = f.t->add_peer(peer.endpoint(), peer_info::tracker, {});
            if (entry == nullptr || !f.t->connect_to_peer(entry)) return;
            auto* bt = dynamic_cast<aux::bt_peer_connection*>(entry->connection);
            if (bt != nullptr) c = std::static_pointer_cast<aux::bt_peer_connection>(bt->shared_from_this());
        });
        EXPECT_TRUE(c);
        EXPECT_TRUE(peer.accept());
        std::string const ours = peer.read(68);
        EXPECT_EQ(ours.size(), 68u);
        if (ours.size() == 68) peer.write(handshake_from_them(sha1_hash(ours.substr(28, 20).data()), 0x05, next_id()));
        return c;
    }

    // Dials, says INTERESTED and waits to be unchoked.
    std::shared_ptr<aux::bt_peer_connection> dial_unchoked(raw_peer& peer)
    {
        auto c = dial(peer);
        peer.write(message("\x02"));
        EXPECT_FALSE(next_message(peer, id_unchoke).empty());
        return c;
    }

    // The block the peer gets for its request, or empty when none came.
    std::string fetch(raw_peer& peer, int piece, int length)
    {
        peer.write(request_message(piece, 0, length));
        std::string const m = next_message(peer, id_piece);
        return m.size() < 9 ? std::string() : m.substr(9);
    }

    std::string expected(int piece, int length) const { return std::string(payload.piece(piece).data(), length); }

    // Each raw peer its own id: two connections with one id are duplicates.
    sha1_hash next_id()
    {
        std::string id = "-XX0001-theirpeerid0";
        id[19] = char('a' + peers++);
        return sha1_hash(id.data());
    }

    payload_torrent const& payload;
    temp_folder files;
    bt_fixture f;
    int peers = 0;
};

} // namespace quillon::test
