// A torrent's WebTorrent peers: its offer answered by a peer connection of the test's, the channel
// that opens carrying the torrent's handshake, and what arrives before any offer.
#include <string>

#include "quillon/aux/rtc.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "rtc/rtc_test_support.hpp"
#include "torrent/checking_session.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Joins a real torrent to real peer connections of the test's own by handing session descriptions
// across in memory, with no tracker between them. The fixture brings a torrent to downloading and
// turns the callback that delivers its offers into a blocking call. One test carries an offer to a
// far connection, returns the answer and reads the handshake from the channel that opens; the
// other hands over signalling that matches no offer. The torrent is reached through the session's
// get, while the connections' callbacks write under the event board that the test waits on.
struct rtc_torrent_fixture
{
    rtc_torrent_fixture()
    {
        settings_pack p;
        p.set_str(settings_pack::webtorrent_stun_server, "");
        s.apply(p);
        t = s.add(test::payload_params(tor));
        EXPECT_TRUE(s.wait_for([&] { return t->state() == torrent_status::downloading; }));
    }

    // The optional tells "no reply yet" from a reply with an empty list. When the wait times out
    // the result is an empty vector, so a caller must check the size before indexing.
    std::vector<aux::rtc_offer> offers(int count)
    {
        std::optional<std::vector<aux::rtc_offer>> made;
        s.get([&] {
            t->generate_rtc_offers(count,
                                   [&](error_code const&, std::vector<aux::rtc_offer> o) { made = std::move(o); });
            return 0;
        });
        EXPECT_TRUE(s.wait_for([&] { return made.has_value(); }));
        return made.value_or(std::vector<aux::rtc_offer>{});
    }

    test::payload_torrent const tor = test::make_v1_torrent({{"a", 40000}}, 16384);
    test::checking_session s;
    std::shared_ptr<test::open_torrent> t;
};

TEST(torrent_rtc, an_answered_offer_becomes_a_peer_connection_over_the_channel)
{
    rtc_torrent_fixture f;
    auto const first = f.offers(1);
    // Made before the first offer is answered, so the answer below also shows that an earlier
    // offer outlives a later batch.
    auto const second = f.offers(2);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(first[0].peer_id, f.s.get([&] { return f.t->peer_id(); }));

    // The far side: a peer connection of the test's that answers the first offer.
    // What the callbacks write outlives the connection, which stops them.
    rtc::test::event_board board;
    std::shared_ptr<rtc::DataChannel> channel;
    std::string received;
    bool gathered = false;
    rtc::PeerConnection far;
    far.onGatheringStateChange([&](rtc::PeerConnection::GatheringState g) {
        board.update([&] { gathered = g == rtc::PeerConnection::GatheringState::Complete; });
    });
    far.onDataChannel([&](std::shared_ptr<rtc::DataChannel> c) {
        // The callback is stored in the channel itself, so it holds the channel weakly; a shared
        // pointer there would be a cycle that keeps the channel alive.
        c->onAvailable([&board, &received, weak = std::weak_ptr(c)] {
            auto const ch = weak.lock();
            if (!ch) return;
            board.update([&] {
                // One notification can stand for several queued messages, so the queue is drained
                // until receive returns nothing.
                while (auto const m = ch->receive())
                {
                    auto const& bytes = std::get<rtc::binary>(*m);
                    received.append(reinterpret_cast<char const*>(bytes.data()), bytes.size());
                }
            });
        });
        // Keeps the channel alive: it closes once its last shared pointer is gone.
        board.update([&] { channel = c; });
    });
    far.setRemoteDescription(rtc::Description(first[0].sdp, "offer"));
    // The answer is sent once and no candidates follow it, so the description is read only after
    // gathering has put them all in.
    ASSERT_TRUE(board.wait_for([&] { return gathered; }));
    aux::rtc_answer const answer{first[0].offer_id, sha1_hash(std::string(20, 'f').c_str()),
                                 std::string(*far.localDescription())};
    f.s.get([&] {
        f.t->on_rtc_answer(answer);
        return 0;
    });

    // The torrent speaks BitTorrent over the channel: its handshake names the info-hash.
    ASSERT_TRUE(board.wait_for([&] { return received.size() >= 68; }));
    sha1_hash const ih = f.tor.ti->info_hashes().v1;
    // The handshake is a length byte, 19 bytes of protocol name and 8 reserved bytes, so the
    // info-hash starts at 28; with its 20 bytes and a 20-byte peer id the whole is 68.
    EXPECT_EQ(received.substr(28, 20), std::string(ih.data(), 20));
    EXPECT_TRUE(f.s.wait_for([&] { return f.t->num_peers() == 1; }));
    EXPECT_TRUE(f.s.get([&] {
        auto const* const c = f.t->m_connections.empty() ? nullptr : f.t->m_connections.front();
        return c != nullptr && c->peer_info_struct() != nullptr && c->peer_info_struct()->is_rtc;
    }));
}

TEST(torrent_rtc, offers_and_answers_before_any_offer_of_ours_are_ignored)
{
    rtc_torrent_fixture f;
    // A real offer from elsewhere: without signalling of its own the torrent never answers it.
    rtc::test::event_board board;
    bool gathered = false;
    rtc::PeerConnection elsewhere;
    elsewhere.onGatheringStateChange([&](rtc::PeerConnection::GatheringState g) {
        board.update([&] { gathered = g == rtc::PeerConnection::GatheringState::Complete; });
    });
    // An offer needs something to negotiate: creating the channel starts the description and the
    // gathering.
    auto const channel = elsewhere.createDataChannel("webtorrent");
    ASSERT_TRUE(board.wait_for([&] { return gathered; }));
    bool answered = false;
    aux::rtc_offer offer{{},
                         sha1_hash(),
                         std::string(*elsewhere.localDescription()),
                         [&](sha1_hash const&, aux::rtc_answer const&) { answered = true; }};
    f.s.get([&] {
        f.t->on_rtc_offer(offer);
        f.t->on_rtc_answer(aux::rtc_answer{{}, sha1_hash(), "v=0"});
        return 0;
    });
    // Both checks below expect nothing to have happened, so the session first gets its chance to
    // react.
    f.s.settle();
    EXPECT_FALSE(f.s.get([&] { return answered; }));
    EXPECT_EQ(f.s.get([&] { return f.t->num_peers(); }), 0);
}

} // namespace
} // namespace quillon
