// The metadata exchange: a torrent added from its info-hash alone fetches the info dictionary from a
// peer of another session on 127.0.0.1, adopts it and downloads; and scripted peers that test the
// limits a hostile peer meets.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/ut_metadata.hpp"
#include "quillon/extensions/ut_metadata.hpp"
#include "quillon/hex.hpp"
#include "quillon/extensions.hpp"
#include "quillon/session.hpp"
#include "quillon/session_params.hpp"
#include "support/alert_helpers.hpp"
#include "support/extension_session.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"
#include "torrent/payload_torrents.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::extension_session;
using namespace std::string_literals;

// Many files with long names make an info dictionary of several 16 KiB pieces.
std::vector<test::payload_file> many_files(int n)
{
    std::vector<test::payload_file> files;
    for (int i = 0; i < n; ++i)
        files.push_back({"a-file-whose-name-makes-the-info-dictionary-longer-" + std::to_string(i), 97 + i % 13});
    return files;
}

TEST(ut_metadata, a_magnet_torrent_fetches_its_metadata_from_a_peer_and_downloads)
{
    struct row
    {
        char const* name;
        std::vector<test::payload_file> files;
        int metadata_pieces;
    };
    std::vector<row> const rows = {
        {"one metadata piece", {{"a", 40000}, {"b", 30001}}, 1},
        {"several metadata pieces", many_files(500), 3},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto const tor = test::make_v1_torrent(r.files, 16384);
        int const size = tor.ti->metadata_size();
        ASSERT_EQ((size + 16383) / 16384, r.metadata_pieces) << size;

        extension_session seeder;
        tor.write_files(seeder.dir.path());
        add_torrent_params sp;
        sp.ti = tor.ti;
        sp.save_path = seeder.dir.path();
        torrent_handle const seed = seeder.ses.add_torrent(sp);
        ASSERT_TRUE(seeder.wait_for([&] { return seed.status().state == torrent_status::seeding; }));

        extension_session leecher;
        add_torrent_params lp;
        lp.info_hashes = tor.ti->info_hashes();
        lp.save_path = leecher.dir.path();
        lp.peers.emplace_back(boost::asio::ip::make_address("127.0.0.1"), seeder.ses.listen_port());
        torrent_handle const h = leecher.ses.add_torrent(lp);
        ASSERT_TRUE(leecher.wait_for([&] { return leecher.finished > 0; }));

        EXPECT_EQ(leecher.metadata_received, 1);
        EXPECT_EQ(leecher.metadata_failed, 0);
        auto const ti = h.torrent_file();
        ASSERT_TRUE(ti);
        EXPECT_EQ(ti->info_hashes(), tor.ti->info_hashes());
        EXPECT_EQ(ti->num_files(), int(r.files.size()));
        // Written blocks may still sit in the disk cache.
        h.flush_cache();
        ASSERT_TRUE(leecher.wait_for([&] { return leecher.flushed > 0; }));
        for (std::size_t f = 0; f < tor.files.size(); ++f)
            EXPECT_TRUE(test::read_file(tor.path_in(leecher.dir.path(), f)) == tor.file_content(f)) << f;
    }
}

// A scripted peer and a torrent that has only its info-hash (the fixture's ten-piece torrent's),
// with the metadata extension, both past their handshakes. The peer calls ut_metadata 5.
struct scripted_metadata_peer
{
    explicit scripted_metadata_peer(std::string const& their_extensions = "d1:md11:ut_metadatai5eee")
    {
        f.loop.on_network_thread([&] {
            plugin =
                std::static_pointer_cast<aux::ut_metadata_plugin>(create_ut_metadata_plugin(f.t->get_handle(), {}));
            plugin->set_clock([this] { return now; });
            f.t->add_extension(plugin);
        });
        c = f.connect_to(peer);
        peer.read(68);
        peer.write(test::handshake_from_them(f.info_hash()));
        ours = next_extended();
        peer.write(extended(0, their_extensions));
    }

    static std::string extended(char id, std::string const& body) { return test::message("\x14"s + id + body); }

    // The next extended message we sent, without its two header bytes; the id byte is kept in `id`.
    std::string next_extended()
    {
        for (int i = 0; i < 20; ++i)
        {
            std::string const m = peer.read_message();
            if (m.empty()) return {};
            if (m[0] != '\x14') continue;
            id = m[1];
            return m.substr(2);
        }
        return {};
    }

    // On the network thread: the pieces the connection's plugin asked for and has not got.
    std::vector<int> outstanding() const
    {
        for (auto const& e : c->extensions())
            if (e->type() == "ut_metadata")
                return static_cast<aux::ut_metadata_peer_plugin const&>(*e).outstanding_requests();
        return {};
    }

    // Turns the plugin's clock to `at` after the start and lets the connection's plugin tick there.
    std::vector<int> tick_at(std::chrono::seconds at)
    {
        std::vector<int> out;
        f.loop.on_network_thread([&] {
            now = start + at;
            for (auto const& e : c->extensions()) e->tick();
            out = outstanding();
        });
        return out;
    }

    bool has_metadata()
    {
        return f.wait_for([&] { return f.t->valid_metadata(); });
    }

    std::string metadata() const
    {
        auto const b = f.ti->info_section_bytes();
        return {b.data(), b.size()};
    }

    test::bt_fixture f{false};
    time_point const start = clock_type::now();
    // Read and turned on the network thread only.
    time_point now = start;
    std::shared_ptr<aux::ut_metadata_plugin> plugin;
    test::raw_peer peer;
    std::shared_ptr<aux::bt_peer_connection> c;
    std::string ours;
    char id = 0;
};

TEST(ut_metadata, a_scripted_peer_hands_over_the_dictionary)
{
    scripted_metadata_peer s;
    error_code ec;
    bdecode_node const d = bdecode(s.ours, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(d.dict_find_dict("m").dict_find_int_value("ut_metadata"), 2);
    EXPECT_FALSE(d.dict_find("metadata_size"));

    // Without a size from the peer, piece 0 is asked for; the answer brings the size.
    EXPECT_EQ(s.next_extended(), "d8:msg_typei0e5:piecei0ee");
    EXPECT_EQ(s.id, 5);
    std::string const meta = s.metadata();
    s.peer.write(s.extended(2, "d8:msg_typei1e5:piecei0e10:total_sizei" + std::to_string(meta.size()) + "ee" + meta));
    EXPECT_TRUE(s.has_metadata());
    // Now it serves the dictionary itself, with its size.
    s.peer.write(s.extended(2, "d8:msg_typei0e5:piecei0ee"));
    std::string const served = s.next_extended();
    EXPECT_EQ(served, "d8:msg_typei1e5:piecei0e10:total_sizei" + std::to_string(meta.size()) + "ee" + meta);
}

TEST(ut_metadata, requests_it_cannot_serve_are_rejected_and_bad_messages_close)
{
    {
        SCOPED_TRACE("request without metadata");
        scripted_metadata_peer s;
        EXPECT_EQ(s.next_extended(), "d8:msg_typei0e5:piecei0ee");
        s.peer.write(s.extended(2, "d8:msg_typei0e5:piecei0ee"));
        EXPECT_EQ(s.next_extended(), "d8:msg_typei2e5:piecei0ee");
        EXPECT_FALSE(s.c->is_disconnecting());
    }
    struct row
    {
        char const* name;
        std::string payload;
        bool closes;
    };
    std::string const header = "d8:msg_typei1e5:piecei0e10:total_sizei5ee";
    std::vector<row> const rows = {
        {"payload of 17,408 bytes", header + std::string(17408 - header.size(), 'x'), false},
        {"payload of 17,409 bytes", header + std::string(17409 - header.size(), 'x'), true},
        {"not a dictionary", "i5e", true},
        {"keys missing", "d5:piecei0ee", true},
        // Only the low byte of msg_type counts: 258 is a reject.
        {"msg_type 258", "d8:msg_typei258e5:piecei0ee", false},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        scripted_metadata_peer s;
        s.peer.write(s.extended(2, r.payload));
        if (r.closes)
            EXPECT_TRUE(s.f.closed_with(s.c, "invalid metadata message"));
        else
        {
            // The connection is still reading: a later handshake is taken.
            s.peer.write(s.extended(0, "d4:reqqi55ee"));
            EXPECT_TRUE(s.f.wait_for([&] { return s.c->max_out_request_queue() == 55; }));
            EXPECT_FALSE(s.c->is_disconnecting());
        }
    }
}

TEST(ut_metadata, a_dictionary_failing_the_hash_is_asked_for_again)
{
    scripted_metadata_peer s;
    EXPECT_EQ(s.next_extended(), "d8:msg_typei0e5:piecei0ee");
    std::string bad = s.metadata();
    bad[bad.size() / 2] ^= 1;
    s.peer.write(s.extended(2, "d8:msg_typei1e5:piecei0e10:total_sizei" + std::to_string(bad.size()) + "ee" + bad));
    bool refused = false;
    for (int i = 0; i < 500 && !refused; ++i)
    {
        for (auto const& a : s.f.pop_alerts())
            if (a.type == metadata_failed_alert::alert_type && a.error.message() == "mismatching info-hash")
                refused = true;
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_FALSE(s.has_metadata());
    EXPECT_FALSE(s.c->is_disconnecting());
    // The peer sent the whole dictionary, one piece: it waits 20 to 70 seconds and 300 more.
    EXPECT_TRUE(s.tick_at(319s).empty());
    EXPECT_EQ(s.tick_at(370s), std::vector<int>{0});
    EXPECT_EQ(s.next_extended(), "d8:msg_typei0e5:piecei0ee");
}

TEST(ut_metadata, a_reject_holds_a_peer_without_metadata_back_a_minute)
{
    scripted_metadata_peer s;
    EXPECT_EQ(s.next_extended(), "d8:msg_typei0e5:piecei0ee");
    s.peer.write(s.extended(2, "d8:msg_typei2e5:piecei0ee"));
    ASSERT_TRUE(s.f.wait_for([&] { return s.outstanding().empty(); }));
    EXPECT_TRUE(s.tick_at(59s).empty());
    EXPECT_EQ(s.tick_at(60s), std::vector<int>{0});
    EXPECT_EQ(s.next_extended(), "d8:msg_typei0e5:piecei0ee");
}

} // namespace
} // namespace quillon
