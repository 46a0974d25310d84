// A BitTorrent connection of a real session's torrent facing a raw socket on 127.0.0.1 that the
// test scripts, with the wire helpers the scripts are written with.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "peer/peer_fixture.hpp"
#include "peer/wire_bytes.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/hex.hpp"
#include "support/metadata_fixtures.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace quillon::test {

// A v1 torrent of ten 16 KiB pieces, the last one 1000 bytes.
inline std::shared_ptr<torrent_info> ten_piece_torrent()
{
    std::string const info = dict({{"length", num(9 * 16384 + 1000)},
                                   {"name", str("ten")},
                                   {"piece length", num(16384)},
                                   {"pieces", str(std::string(200, 'h'))}});
    error_code ec;
    std::shared_ptr<torrent_info> ti = parse(info, ec);
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

inline sha1_hash const their_id(std::string("-XX0001-theirpeerid1").data());

inline std::string handshake_from_them(sha1_hash const& ih, char reserved7 = 0x05, sha1_hash const& pid = their_id)
{
    return std::string("\x13") + "BitTorrent protocol" + std::string("\0\0\0\0\0\x10\0", 7) + reserved7
           + std::string(ih.data(), 20) + std::string(pid.data(), 20);
}

// The torrent's parameters, saving in the fixture's own temporary folder: what a test writes must
// not be found there by another test or run.
inline add_torrent_params in_own_folder(std::shared_ptr<torrent_info> ti)
{
    add_torrent_params p = magnet_params();
    p.ti = std::move(ti);
    p.save_path.clear();
    return p;
}

struct bt_fixture : peer_fixture
{
    temp_folder folder;
    std::shared_ptr<torrent_info> ti;
    std::shared_ptr<aux::torrent> t;
    sha1_hash const our_id = sha1_hash(std::string("-QZ2120-ourpeerid123").data());

    // Without metadata the torrent has only the info-hash, as when added from a magnet link.
    explicit bt_fixture(bool with_metadata = true, std::shared_ptr<torrent_info> torrent = ten_piece_torrent())
        : peer_fixture(default_disk_io_constructor), ti(std::move(torrent))
    {
        add_torrent_params params = magnet_params(ti->info_hashes());
        params.save_path = folder.path();
        if (with_metadata) params.ti = ti;
        // The empty folder checks at once: nothing to hash, the torrent downloads.
        start(std::move(params), with_metadata ? torrent_status::downloading : torrent_status::downloading_metadata);
    }

    // The torrent of `params` (with metadata), saving in the fixture's folder unless they name a
    // save path, once it reached `expected`; the session stores through `disk`.
    bt_fixture(add_torrent_params params, torrent_status::state_t expected,
               disk_io_constructor_type disk = default_disk_io_constructor)
        : peer_fixture(std::move(disk)), ti(params.ti)
    {
        params.info_hashes = ti->info_hashes();
        start(std::move(params), expected);
    }

    ~bt_fixture()
    {
        // The storage belongs to the disk thread pool: it is stopped while the network thread runs,
        // and the torrent goes on that thread.
        loop.on_network_thread([&] { t->abort(); });
        EXPECT_TRUE(wait_for([&] { return !t->has_storage(); }));
        loop.on_network_thread([&] { t.reset(); });
    }

    std::shared_ptr<aux::bt_peer_connection> make_bt(aux::polymorphic_socket s, tcp::endpoint remote,
                                                     std::weak_ptr<aux::torrent> tor, aux::torrent_peer* entry)
    {
        aux::peer_connection_args args{&ses(),
                                       &ses().settings(),
                                       &ses().stats_counters(),
                                       &ses().disk_thread(),
                                       &loop.ios,
                                       std::move(tor),
                                       std::move(s),
                                       remote,
                                       entry,
                                       our_id};
        return std::make_shared<aux::bt_peer_connection>(std::move(args));
    }

    std::shared_ptr<aux::bt_peer_connection> connect_to(raw_peer& peer)
    {
        std::shared_ptr<aux::bt_peer_connection> c;
        loop.on_network_thread([&] {
            aux::torrent_peer* entry = t->add_peer(peer.endpoint(), peer_info::tracker, {});
            c = make_bt(aux::polymorphic_socket(tcp::socket(loop.ios)), peer.endpoint(), t, entry);
            if (entry != nullptr) entry->connection = c.get();
            // As the torrent does for the connections it makes.
            t->add_peer_extensions(*c);
            ses().insert_peer(c);
            c->start();
        });
        EXPECT_TRUE(peer.accept());
        return c;
    }

    std::shared_ptr<aux::bt_peer_connection> accept_from(raw_peer& peer)
    {
        tcp::acceptor acceptor(loop.ios, loopback());
        peer.socket.connect(acceptor.local_endpoint());
        tcp::socket s = acceptor.accept();
        std::shared_ptr<aux::bt_peer_connection> c;
        loop.on_network_thread([&] {
            tcp::endpoint const remote = s.remote_endpoint();
            c = make_bt(aux::polymorphic_socket(std::move(s)), remote, {}, nullptr);
            ses().insert_peer(c);
            c->start();
        });
        return c;
    }

    // A connection we made, past both handshakes and what follows ours.
    std::shared_ptr<aux::bt_peer_connection> connected_to(raw_peer& peer)
    {
        auto c = connect_to(peer);
        peer.read(68);
        peer.write(handshake_from_them(info_hash()));
        expect_extension_handshake_and_have_none(peer);
        return c;
    }

    // The torrent dials the peer as it dials the peers it finds, so the connection is one of the
    // torrent's own; past both handshakes and the two messages after ours (extension handshake and
    // HAVE_NONE for a torrent that has nothing).
    std::shared_ptr<aux::bt_peer_connection> dialled_by_torrent(raw_peer& peer, sha1_hash const& pid = their_id)
    {
        auto c = handshaken_by_torrent(peer, pid);
        peer.read_message();
        peer.read_message();
        return c;
    }

    // As `dialled_by_torrent`, up to both handshakes only: a torrent without metadata sends no
    // HAVE_NONE. Outgoing uTP goes off: the peer accepts TCP only.
    std::shared_ptr<aux::bt_peer_connection> handshaken_by_torrent(raw_peer& peer, sha1_hash const& pid)
    {
        settings_pack p;
        p.set_bool(settings_pack::enable_outgoing_utp, false);
        apply(p);
        std::shared_ptr<aux::bt_peer_connection> c;
        loop.on_network_thread([&] {
            aux::torrent_peer* const entry = t->add_peer(peer.endpoint(), peer_info::tracker, {});
            if (entry != nullptr && t->connect_to_peer(entry))
                c = std::dynamic_pointer_cast<aux::bt_peer_connection>(entry->connection->shared_connection());
        });
        EXPECT_TRUE(c);
        EXPECT_TRUE(peer.accept());
        peer.read(68);
        peer.write(handshake_from_them(info_hash(), 0x05, pid));
        return c;
    }

    // A connection the peer made to us under `ih`, past both handshakes and what follows ours.
    std::shared_ptr<aux::bt_peer_connection> accepted_from(raw_peer& peer, sha1_hash const& ih,
                                                           sha1_hash const& pid = their_id)
    {
        auto c = accept_from(peer);
        peer.write(handshake_from_them(ih, 0x05, pid));
        EXPECT_EQ(peer.read(68).size(), 68u);
        expect_extension_handshake_and_have_none(peer);
        return c;
    }

    // The peer set the extension and fast bits, and the torrent has nothing: our extension
    // handshake, then HAVE_NONE.
    static void expect_extension_handshake_and_have_none(raw_peer& peer)
    {
        EXPECT_EQ(hex(peer.read_message().substr(0, 1)), "14");
        EXPECT_EQ(hex(peer.read_message()), "0f");
    }

    sha1_hash info_hash() const { return ti->info_hashes().v1; }

    bool closed_with(std::shared_ptr<aux::bt_peer_connection> const& c, char const* text)
    {
        if (!wait_for([&] { return c->is_disconnecting(); })) return false;
        for (seen_alert const& a : pop_alerts())
            if (a.error && a.error.message() == text) return true;
        return false;
    }

private:
    void start(add_torrent_params params, torrent_status::state_t expected)
    {
        settings_pack p;
        p.set_int(settings_pack::out_enc_policy, settings_pack::pe_disabled);
        apply(p);
        if (params.save_path.empty()) params.save_path = folder.path();
        t = add_torrent(params.info_hashes, std::move(params));
        EXPECT_TRUE(wait_for([&] { return t->state() == expected; }));
    }
};

} // namespace quillon::test
