// What a BitTorrent connection tells a scripted peer on 127.0.0.1 about our pieces beyond the
// bitfield: HAVE for the pieces we complete, and suggestions taken from the pieces the torrent read
// for uploads; and what it asks a peer that chokes it but grants pieces allowed while choked.
#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "quillon/aux/big_endian.hpp"

#include "peer/seeding_peer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

constexpr char id_suggest = 13;

TEST(bt_peer_connection_messages, an_unchoked_peer_is_suggested_the_two_newest_pieces_read)
{
    auto const tor = test::make_v1_torrent({{"a", 13 * 16384}}, 16384);
    test::seeding_torrent s(tor, {});
    settings_pack p;
    p.set_int(settings_pack::suggest_mode, settings_pack::suggest_read_cache);
    s.f.apply(p);

    // Pieces read for one peer, none of them more available than the average: the torrent's
    // suggestions become 5, 9, 12.
    test::raw_peer reader;
    s.dial_unchoked(reader);
    for (int piece : {5, 9, 12}) EXPECT_EQ(s.fetch(reader, piece, 16384), s.expected(piece, 16384)) << piece;
    EXPECT_TRUE(s.f.wait_for([&] { return s.f.t->suggest_pieces().size() == 3; }));

    // Another peer that lacks them is unchoked after two suggestions, in the torrent's order.
    test::raw_peer peer;
    s.dial(peer);
    peer.write(test::message("\x02"));
    std::vector<std::string> suggestions;
    for (int i = 0; i < 20; ++i)
    {
        std::string const m = peer.read_message();
        if (m.empty() || m[0] == test::id_unchoke) break;
        if (m[0] == id_suggest) suggestions.push_back(m);
    }
    EXPECT_EQ(suggestions, (std::vector<std::string>{"\x0d" + test::u32(9), "\x0d" + test::u32(12)}));
}

TEST(bt_peer_connection_messages, a_completed_piece_the_peer_has_is_announced_only_with_redundant_haves_on)
{
    struct row
    {
        bool redundant;
        std::vector<std::string> haves;
    };
    // HAVE: 00000005 04 <index>.
    std::string const have_0 = "\x04" + test::u32(0);
    std::string const have_9 = "\x04" + test::u32(9);
    for (row const& r : {row{true, {have_0, have_9}}, row{false, {have_9}}})
    {
        SCOPED_TRACE(r.redundant);
        test::bt_fixture f;
        settings_pack p;
        p.set_bool(settings_pack::send_redundant_have, r.redundant);
        // The fixture's piece hashes are made up.
        p.set_bool(settings_pack::disable_hash_checks, true);
        f.apply(p);
        test::raw_peer peer;
        auto const c = f.dialled_by_torrent(peer);
        // The peer has pieces 0 to 8 of 10.
        peer.write(test::message("\x05\xff\x80"));
        ASSERT_TRUE(f.wait_for([&] { return c->has_piece(piece_index_t(0)); }));

        // We complete piece 0, which the peer has, and piece 9, which it lacks.
        std::string const bytes(16384, 'x');
        f.loop.on_network_thread([&] {
            for (piece_index_t const piece : {piece_index_t(0), piece_index_t(9)})
                f.t->add_piece(piece, std::span<char const>(bytes.data(), std::size_t(f.ti->piece_size(piece))));
        });
        ASSERT_TRUE(f.wait_for([&] { return f.t->have_piece(piece_index_t(0)) && f.t->have_piece(piece_index_t(9)); }));
        // An UNCHOKE (00000001 01) written after both marks the end of what was announced.
        f.loop.on_network_thread([&] { c->write_unchoke(); });
        std::vector<std::string> haves;
        for (int i = 0; i < 40; ++i)
        {
            std::string const m = peer.read_message();
            if (m.empty() || m[0] == test::id_unchoke) break;
            if (m[0] == test::id_have) haves.push_back(m);
        }
        std::sort(haves.begin(), haves.end());
        EXPECT_EQ(haves, r.haves);
    }
}

// The grants of a peer that has every piece and never unchokes us, answered with the pieces' bytes;
// what it was asked for is checked after.
struct choking_granter
{
    test::payload_torrent const tor = test::make_v1_torrent({{"a", 12 * 16384}}, 16384);
    test::bt_fixture f{test::in_own_folder(tor.ti), torrent_status::downloading};
    test::raw_peer peer;
    std::shared_ptr<aux::bt_peer_connection> c = f.dialled_by_torrent(peer);
    std::set<int> asked;

    static std::string grants(std::vector<int> const& pieces)
    {
        std::string out;
        for (int piece : pieces) out += test::message("\x11" + test::u32(std::uint32_t(piece)));
        return out;
    }

    bool have(int piece)
    {
        bool had = false;
        f.loop.on_network_thread([&] { had = f.t->have_piece(piece_index_t(piece)); });
        return had;
    }

    // Reads until an INTERESTED came (the peer answers nothing else while waiting for it).
    bool read_interested()
    {
        for (int i = 0; i < 10; ++i)
        {
            std::string const m = peer.read_message();
            if (m.empty()) return false;
            if (m[0] == 2) return true;
        }
        return false;
    }

    // Serves every REQUEST until each of `wanted` was served (pieces of one block: one request
    // each), at most 100 messages each within 5 s; then waits for those pieces to pass.
    void serve(std::vector<int> const& wanted)
    {
        std::set<int> served;
        auto const all_served = [&] {
            return std::all_of(wanted.begin(), wanted.end(), [&](int p) { return served.count(p) > 0; });
        };
        for (int i = 0; i < 100 && !all_served(); ++i)
        {
            std::string const m = peer.read_message();
            if (m.empty()) break;
            if (m[0] != 6 || m.size() != 13) continue;
            int const piece = aux::read_i32(m.data() + 1);
            int const start = aux::read_i32(m.data() + 5);
            int const length = aux::read_i32(m.data() + 9);
            asked.insert(piece);
            if (piece < 0 || piece >= tor.num_pieces() || start < 0 || length <= 0
                || start + length > int(tor.piece(piece).size()))
                continue;
            peer.write(test::message("\x07" + test::u32(std::uint32_t(piece)) + test::u32(std::uint32_t(start))
                                     + std::string(tor.piece(piece).data() + start, std::size_t(length))));
            served.insert(piece);
        }
        // The predicate runs on the network thread.
        EXPECT_TRUE(f.wait_for([&] {
            return std::all_of(wanted.begin(), wanted.end(), [&](int p) { return f.t->have_piece(piece_index_t(p)); });
        }));
    }
};

TEST(bt_peer_connection_messages, a_choking_peer_is_asked_for_each_wanted_piece_it_allows_while_choked)
{
    std::vector<int> const granted{1, 3, 5, 7, 10};
    struct row
    {
        char const* name;
        std::function<void(choking_granter&)> script;
        // Set to priority 0 before anything is granted.
        int unwanted;
    };
    auto const grant_after_interested = [&](choking_granter& g) {
        g.peer.write(test::message("\x0e"));
        EXPECT_TRUE(g.read_interested());
        g.peer.write(choking_granter::grants(granted));
    };
    row const rows[] = {
        {"granted before HAVE_ALL",
         [&](choking_granter& g) {
             g.peer.write(choking_granter::grants(granted) + test::message("\x0e"));
             EXPECT_TRUE(g.read_interested());
         },
         -1},
        {"granted right after HAVE_ALL, before our INTERESTED",
         [&](choking_granter& g) {
             g.peer.write(test::message("\x0e") + choking_granter::grants(granted));
             EXPECT_TRUE(g.read_interested());
         },
         -1},
        {"granted after our INTERESTED", grant_after_interested, -1},
        {"granted a while after our INTERESTED",
         [&](choking_granter& g) {
             g.peer.write(test::message("\x0e"));
             EXPECT_TRUE(g.read_interested());
             // Past the connection's next second tick.
             std::this_thread::sleep_for(std::chrono::milliseconds(1500));
             g.peer.write(choking_granter::grants(granted));
         },
         -1},
        {"a granted piece set to 0", grant_after_interested, 5},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        choking_granter g;
        ASSERT_TRUE(g.c);
        if (r.unwanted >= 0)
            g.f.loop.on_network_thread(
                [&] { g.f.t->set_piece_priority(piece_index_t(r.unwanted), download_priority_t(0)); });
        r.script(g);
        std::vector<int> wanted;
        std::copy_if(granted.begin(), granted.end(), std::back_inserter(wanted),
                     [&](int p) { return p != r.unwanted; });
        g.serve(wanted);
        for (int piece : wanted) EXPECT_TRUE(g.have(piece)) << piece;
        EXPECT_EQ(g.asked, std::set<int>(wanted.begin(), wanted.end()));
        EXPECT_FALSE(g.c->is_disconnecting());
    }
}

} // namespace
} // namespace quillon
