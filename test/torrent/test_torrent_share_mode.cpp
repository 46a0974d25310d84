// Share mode: a torrent that asks for the rarest piece once its uploads paid for what it has, and
// sheds seeds when they crowd its connections.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/connection_stub.hpp"
#include "torrent/checking_session.hpp"
#include "torrent/torrent_files.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// A share-mode torrent of four 16 KiB pieces with `peers` connections, `seeds` of them seeds.
struct share_mode_torrent
{
    // `metadata` replaces the torrent's own (its files are then not on disk).
    share_mode_torrent(int peers, int seeds, int max_connections = 0xffffff,
                       std::shared_ptr<torrent_info> metadata = nullptr)
        : stubs(std::size_t(peers)), tor(test::make_v1_torrent({{"a", 4 * 16384}}, 16384))
    {
        add_torrent_params p = test::payload_params(tor);
        if (metadata) p.ti = std::move(metadata);
        p.flags |= torrent_flags::share_mode;
        p.max_connections = max_connections;
        t = s.add(p);
        EXPECT_TRUE(s.wait_for([&] { return t->are_files_checked(); }));
        for (int i = 0; i < seeds; ++i) stubs[std::size_t(i)].seed = true;
        s.loop.on_network_thread([&] {
            for (auto& c : stubs) t->m_connections.push_back(&c);
        });
    }
    ~share_mode_torrent()
    {
        s.loop.on_network_thread([&] { t->m_connections.clear(); });
    }

    void rebalance()
    {
        s.loop.on_network_thread([&] { t->rebalance_share_mode(); });
    }

    int closed_seeds() const
    {
        int n = 0;
        for (auto const& c : stubs)
        {
            if (c.disconnect_errors.empty()) continue;
            EXPECT_TRUE(c.seed);
            EXPECT_EQ(c.disconnect_errors.front(), errors::make_error_code(errors::upload_upload_connection));
            ++n;
        }
        return n;
    }

    // The pieces share mode wants (priority above 0).
    std::vector<int> wanted()
    {
        return s.get([&] {
            std::vector<int> out;
            for (int i = 0; i < 4; ++i)
                if (t->piece_priority(piece_index_t(i)) != dont_download) out.push_back(i);
            return out;
        });
    }

    std::vector<test::connection_stub> stubs;
    test::payload_torrent tor;
    test::checking_session s;
    std::shared_ptr<test::open_torrent> t;
};

TEST(torrent_share_mode, seeds_beyond_half_the_peers_are_closed_when_connections_run_short)
{
    struct
    {
        int peers, seeds, max_connections, closed;
    } const cases[] = {
        {30, 20, 0xffffff, 5}, // more than 20 peers: 20 - 30 / 2
        {10, 6, 50, 0},        // 60% seeds, but 20% of the limit and at most 20 peers
        {10, 6, 10, 1},        // 60% seeds at the limit: 6 - 10 / 2
        {10, 5, 10, 0},        // half the peers may be seeds
    };
    for (auto const& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.peers << " peers, " << k.seeds << " seeds, limit " << k.max_connections);
        share_mode_torrent m(k.peers, k.seeds, k.max_connections);
        m.rebalance();
        EXPECT_EQ(m.s.get([&] { return m.closed_seeds(); }), k.closed);
    }
}

TEST(torrent_share_mode, the_rarest_piece_is_wanted_once_uploads_paid_for_the_last)
{
    // Five downloaders that have nothing; pieces 1 and 2 are the rarest.
    share_mode_torrent m(5, 0);
    m.s.loop.on_network_thread([&] {
        m.t->need_picker();
        for (int piece : {0, 0, 1, 2, 3, 3, 3}) m.t->m_picker->add_availability(piece_index_t(piece));
    });
    EXPECT_TRUE(m.wanted().empty());
    m.rebalance();
    std::vector<int> const first = m.wanted();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0] == 1 || first[0] == 2) << first[0];

    // One piece wanted: nothing more until share_mode_target (3) x 16 KiB were uploaded.
    m.s.loop.on_network_thread([&] { m.t->m_total_uploaded = 3 * 16384 - 1; });
    m.rebalance();
    EXPECT_EQ(m.wanted(), first);
    m.s.loop.on_network_thread([&] { m.t->m_total_uploaded = 3 * 16384; });
    m.rebalance();
    EXPECT_EQ(m.wanted(), (std::vector<int>{1, 2}));
}

TEST(torrent_share_mode, nothing_is_wanted_when_too_few_peers_lack_the_rarest_piece)
{
    // Four peers, the rarest piece held by two: fewer than share_mode_target (3) peers lack it.
    share_mode_torrent m(4, 0);
    m.s.loop.on_network_thread([&] {
        m.t->need_picker();
        for (int piece : {0, 0, 1, 1, 2, 2, 3, 3}) m.t->m_picker->add_availability(piece_index_t(piece));
    });
    m.rebalance();
    EXPECT_TRUE(m.wanted().empty());
}

// The target times the piece length times the pieces had or wanted passes 64 bits for a torrent of
// some 5 GB with the target at either end of its range. Wrapped, the most negative target (which
// asks for no upload at all) stopped the torrent before it took the rarest piece, and the largest
// one let it go on past the check.
TEST(torrent_share_mode, the_upload_target_of_a_large_torrent_does_not_wrap)
{
    constexpr int pieces = 300;
    constexpr std::int64_t piece_length = std::int64_t{1} << 24;
    std::string const file = test::dict({{"info", test::dict({{"name", test::str("T")},
                                                              {"piece length", test::num(piece_length)},
                                                              {"length", test::num(pieces * piece_length)},
                                                              {"pieces", test::str(std::string(pieces * 20, 'x'))}})}});
    struct row
    {
        int target;
        bool takes_the_last;
    };
    for (row const r :
         {row{3, false}, row{std::numeric_limits<int>::max(), false}, row{std::numeric_limits<int>::min(), true}})
    {
        SCOPED_TRACE(r.target);
        share_mode_torrent m(5, 0, 0xffffff, test::load_torrent(file));
        settings_pack target;
        target.set_int(settings_pack::share_mode_target, r.target);
        m.s.apply(target);
        piece_index_t const last(pieces - 1);
        m.s.loop.on_network_thread([&] {
            m.t->need_picker();
            // Every piece but the last is wanted; the last, which one peer has, is the rarest left.
            for (piece_index_t i(0); i < last; ++i) m.t->m_picker->set_piece_priority(i, 4);
            m.t->m_picker->add_availability(last);
        });
        m.rebalance();
        EXPECT_EQ(m.s.get([&] { return m.t->m_picker->piece_priority(last); }), r.takes_the_last ? 4 : 0);
    }
}

} // namespace
} // namespace quillon
