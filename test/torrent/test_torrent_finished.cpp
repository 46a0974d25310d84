// A torrent that completes tells its peers it only uploads now, and drops the connections that can
// give it nothing and want nothing from it.
#include <memory>
#include <string>
#include <vector>

#include "support/connection_stub.hpp"
#include "torrent/checking_session.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

struct redundant_case
{
    char const* name;
    bool seed;
    bool upload_only;
    bool have_all;
    bool plugins_allow;
    bool closed;
};

// The torrent of two pieces is completed through add_piece with `connections` attached.
void complete_with(std::vector<test::connection_stub*> const& connections, bool close_redundant)
{
    auto const tor = test::make_v1_torrent({{"a", 2 * 16384}}, 16384);
    test::checking_session s;
    settings_pack p;
    p.set_bool(settings_pack::close_redundant_connections, close_redundant);
    s.apply(p);
    auto const t = s.add(test::payload_params(tor));
    ASSERT_TRUE(s.wait_for([&] { return t->state() == torrent_status::downloading; }));
    s.loop.on_network_thread([&] {
        for (auto* c : connections) t->m_connections.push_back(c);
        for (int i = 0; i < 2; ++i) t->add_piece(piece_index_t(i), tor.piece(i));
    });
    EXPECT_TRUE(s.wait_for([&] { return t->state() == torrent_status::seeding; }));
    s.loop.on_network_thread([&] { t->m_connections.clear(); });
}

TEST(torrent_finished, connections_to_peers_that_want_nothing_are_closed)
{
    redundant_case const cases[] = {
        {"downloader", false, false, false, true, false},
        {"seed", true, false, false, true, true},
        {"upload-only", false, true, false, true, true},
        {"have-all", false, false, true, true, true},
        {"seed kept by a plugin", true, false, false, false, false},
    };
    std::vector<test::connection_stub> stubs(std::size(cases));
    std::vector<test::connection_stub*> connections;
    for (std::size_t i = 0; i < stubs.size(); ++i)
    {
        stubs[i].seed = cases[i].seed;
        stubs[i].upload_only = cases[i].upload_only;
        stubs[i].have_all = cases[i].have_all;
        stubs[i].plugins_allow_disconnect = cases[i].plugins_allow;
        connections.push_back(&stubs[i]);
    }
    complete_with(connections, true);
    for (std::size_t i = 0; i < stubs.size(); ++i)
    {
        SCOPED_TRACE(cases[i].name);
        std::vector<error_code> const expected =
            cases[i].closed ? std::vector<error_code>{errors::make_error_code(errors::torrent_finished)}
                            : std::vector<error_code>{};
        EXPECT_EQ(stubs[i].disconnect_errors, expected);
        EXPECT_EQ(stubs[i].upload_only_sent, std::vector<bool>{true});
    }
}

TEST(torrent_finished, without_close_redundant_connections_every_connection_stays)
{
    test::connection_stub seed;
    seed.seed = true;
    test::connection_stub upload_only;
    upload_only.upload_only = true;
    complete_with({&seed, &upload_only}, false);
    EXPECT_TRUE(seed.disconnect_errors.empty());
    EXPECT_TRUE(upload_only.disconnect_errors.empty());
    // Peers hear upload-only only when redundant connections are being closed.
    EXPECT_TRUE(seed.upload_only_sent.empty());
}

// Pieces of a file set to 0 while they were on their way complete a torrent that had finished
// without them: it seeds, and lets go of its picker once they are written.
TEST(torrent_finished, a_finished_torrent_that_comes_to_have_every_piece_seeds)
{
    auto const tor = test::make_v1_torrent({{"a", 2 * 16384}, {"b", 16384}}, 16384);
    test::checking_session s;
    add_torrent_params p = test::payload_params(tor);
    p.file_priorities = {default_priority, dont_download};
    auto const t = s.add(std::move(p));
    ASSERT_TRUE(s.wait_for([&] { return t->state() == torrent_status::downloading; }));
    s.loop.on_network_thread([&] {
        for (int i = 0; i < 2; ++i) t->add_piece(piece_index_t(i), tor.piece(i));
    });
    ASSERT_TRUE(s.wait_for([&] { return t->state() == torrent_status::finished; }));
    EXPECT_FALSE(s.get([&] { return t->is_seed(); }));

    s.loop.on_network_thread([&] { t->add_piece(piece_index_t(2), tor.piece(2)); });
    ASSERT_TRUE(s.wait_for([&] { return t->state() == torrent_status::seeding; }));
    EXPECT_TRUE(s.wait_for([&] { return !t->has_picker(); }));
    torrent_status st;
    s.loop.on_network_thread([&] { t->status(&st, {}); });
    EXPECT_TRUE(st.is_seeding);
    EXPECT_EQ(st.num_pieces, 3);
}

} // namespace
} // namespace quillon
