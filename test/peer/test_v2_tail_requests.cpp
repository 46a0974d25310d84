// A v2 torrent of several files, whose pieces end where their file ends, moving between a torrent
// of a real session and a raw peer: our requests stop at a file's end, as a strict client wants,
// while a request of the peer's that runs on into the pad after a file is served as zeros there.
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer/seeding_peer.hpp"
#include "quillon/aux/big_endian.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/storage_alerts.hpp"
#include "support/session_transfer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::message;
using test::u32;

// Pieces of two blocks: "a" ends 7232 bytes into its second piece, "b" is shorter than a block,
// "c" ends 3616 bytes into the second block of its second piece.
std::vector<test::creator_file> const files{{"a", 40000}, {"b", 5000}, {"c", 32768 + 20000}};
int const piece_length = 32768;

// The files and their v2-only torrent, made by the engine's creator.
struct v2_files
{
    test::temp_folder dir;
    std::shared_ptr<torrent_info> ti =
        test::make_shared_folder_torrent(dir.path(), files, piece_length, create_flags::v2_only, 3);

    // A request a strict client serves: within one block, and within the piece as its file cuts it.
    bool fits(peer_request const& r) const
    {
        return r.piece >= piece_index_t(0) && r.piece < piece_index_t(ti->num_pieces()) && r.start >= 0 && r.length > 0
               && r.length <= 16384 && r.start + r.length <= ti->layout().piece_size_v2(r.piece);
    }

    // The bytes of a request, read from the files below `save_path`; a pad reads as zeros.
    std::string read(peer_request const& r, std::string const& save_path) const
    {
        file_storage const& fs = ti->layout();
        std::string out;
        for (file_slice const& s : fs.map_block(r.piece, r.start, r.length))
            out += fs.pad_file_at(s.file_index) ? std::string(std::size_t(s.size), '\0')
                                                : test::read_file(fs.file_path(s.file_index, save_path))
                                                      .substr(std::size_t(s.offset), std::size_t(s.size));
        return out;
    }
};

peer_request request_in(std::string const& m)
{
    char const* p = m.data();
    return {piece_index_t(aux::read_i32(p + 1)), aux::read_i32(p + 5), aux::read_i32(p + 9)};
}

std::string block_reply(char id, peer_request const& r, std::string const& bytes = {})
{
    return message(std::string(1, id) + u32(std::uint32_t(static_cast<int>(r.piece))) + u32(std::uint32_t(r.start))
                   + (id == test::id_piece ? bytes : u32(std::uint32_t(r.length))));
}

// The torrent dials the peer, which answers under the info-hash it was dialled with; past our
// extension handshake and the pieces we announce.
std::shared_ptr<aux::bt_peer_connection> dial(test::bt_fixture& f, test::raw_peer& peer)
{
    settings_pack p;
    p.set_bool(settings_pack::enable_outgoing_utp, false);
    f.apply(p);
    std::shared_ptr<aux::bt_peer_connection> c;
    f.loop.on_network_thread([&] {
        aux::torrent_peer* entry = f.t->add_peer(peer.endpoint(), peer_info::tracker, {});
        if (entry == nullptr || !f.t->connect_to_peer(entry)) return;
        c = std::dynamic_pointer_cast<aux::bt_peer_connection>(entry->connection->shared_connection());
    });
    EXPECT_TRUE(c);
    EXPECT_TRUE(peer.accept());
    std::string const ours = peer.read(68);
    EXPECT_EQ(ours.size(), 68u);
    if (ours.size() != 68) return c;
    peer.write(test::handshake_from_them(sha1_hash(ours.substr(28, 20).data())));
    peer.read_message();
    peer.read_message();
    return c;
}

TEST(v2_tail_requests, a_torrent_downloads_every_file_asking_only_for_what_each_piece_holds)
{
    v2_files source;
    test::bt_fixture f(true, source.ti);
    test::raw_peer peer;
    auto const c = dial(f, peer);
    ASSERT_TRUE(c);
    peer.write(message("\x0e") + message("\x01"));

    // Each block is asked for once; a refused request is asked for again, so the bound is generous.
    std::vector<std::string> refused;
    auto const complete = [&] {
        bool seed = false;
        f.loop.on_network_thread([&] { seed = f.t->is_seed(); });
        return seed;
    };
    for (int i = 0; i < 200 && !complete(); ++i)
    {
        std::string const m = peer.read_message();
        if (m.empty()) break;
        if (m[0] != '\x06' || m.size() != 13) continue;
        peer_request const r = request_in(m);
        if (!source.fits(r))
        {
            refused.push_back(std::to_string(static_cast<int>(r.piece)) + "/" + std::to_string(r.start) + "+"
                              + std::to_string(r.length));
            peer.write(block_reply(test::id_reject, r));
            continue;
        }
        peer.write(block_reply(test::id_piece, r, source.read(r, source.dir.path())));
    }
    ASSERT_TRUE(complete());
    EXPECT_EQ(refused, std::vector<std::string>{});
    // The files are compared once every block has reached them.
    f.loop.on_network_thread([&] { f.t->flush_cache(); });
    bool flushed = false;
    for (int i = 0; i < 50 && !flushed; ++i)
    {
        for (auto const& a : f.pop_alerts()) flushed |= a.type == cache_flushed_alert::alert_type;
        if (!flushed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(flushed);
    for (file_index_t i{0}; i < file_index_t(source.ti->num_files()); ++i)
    {
        if (source.ti->layout().pad_file_at(i)) continue;
        EXPECT_TRUE(test::read_file(source.ti->layout().file_path(i, f.folder.path()))
                    == test::read_file(source.ti->layout().file_path(i, source.dir.path())))
            << static_cast<int>(i);
    }
}

TEST(v2_tail_requests, a_seed_serves_a_block_into_the_pad_after_a_file_and_refuses_one_past_its_piece)
{
    struct row
    {
        char const* name;
        peer_request r;
        bool served;
    } const rows[] = {
        {"the end of a", {piece_index_t(1), 0, 7232}, true},
        {"all of b", {piece_index_t(2), 0, 5000}, true},
        {"the end of c", {piece_index_t(4), 16384, 3616}, true},
        {"a full block running into the pad after a", {piece_index_t(1), 0, 16384}, true},
        {"a block all in the pad after a", {piece_index_t(1), 16384, 16384}, true},
        {"a block all in the pad after b", {piece_index_t(2), 16384, 16384}, true},
        // The last file is padded to a whole piece as well.
        {"a full block running into the pad after c", {piece_index_t(4), 16384, 16384}, true},
        {"a block running past the end of the last piece", {piece_index_t(4), 24576, 16384}, false},
        {"a block past the last piece", {piece_index_t(5), 0, 16384}, false},
    };
    struct back_end
    {
        char const* name;
        disk_io_constructor_type make;
    };
    // Each back end reads the pad as zeros without a file behind it.
    for (back_end const& b : {back_end{"pread", pread_disk_io_constructor}, back_end{"mmap", mmap_disk_io_constructor},
                              back_end{"portable", posix_disk_io_constructor}})
    {
        SCOPED_TRACE(b.name);
        v2_files source;
        add_torrent_params params;
        params.ti = source.ti;
        params.save_path = source.dir.path();
        test::bt_fixture f(params, torrent_status::seeding, b.make);
        test::raw_peer peer;
        auto const c = dial(f, peer);
        ASSERT_TRUE(c);
        peer.write(message("\x02"));
        ASSERT_FALSE(test::next_message(peer, test::id_unchoke).empty());
        for (row const& r : rows)
        {
            SCOPED_TRACE(r.name);
            peer.write(test::request_message(static_cast<int>(r.r.piece), r.r.start, r.r.length));
            std::string answer;
            for (int i = 0; i < 10 && answer.empty(); ++i)
            {
                std::string const m = peer.read_message();
                if (m.empty()) break;
                if (m[0] == test::id_piece || m[0] == test::id_reject) answer = m;
            }
            ASSERT_FALSE(answer.empty());
            EXPECT_EQ(answer[0], r.served ? test::id_piece : test::id_reject);
            if (r.served)
            {
                EXPECT_TRUE(answer.substr(9) == source.read(r.r, source.dir.path()));
            }
        }
        EXPECT_FALSE(c->is_disconnecting());
    }
}

} // namespace
} // namespace quillon
