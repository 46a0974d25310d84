// The peer list: adding, candidates, weeding, duplicate connections, filters, and random
// sequences checked against a recount of candidates and seeds.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quillon/aux/peer_list.hpp"
#include "quillon/aux/torrent_peer_allocator.hpp"
#include "quillon/ip_filter.hpp"
#include "torrent/fake_peer_connection.hpp"
#include "torrent/endpoint.hpp"

using namespace quillon;
using quillon::aux::peer_list;
using quillon::aux::peer_list_state;
using quillon::aux::tcp_endpoint;
using quillon::test::ep;
using quillon::test::fake_peer_connection;

namespace {

// Ties an entry allocator, the list that draws on it and the state handed to the list's calls into
// one setup for each test. The state carries settings in, such as size and fail-count limits, and
// results out, such as added_new_entry, erased and search_steps, so a test changes or resets it
// between calls. Connections made here point back to the same list and state. The allocator is
// declared before the list because the list is built on it, and members are destroyed in reverse
// order, so the list goes first.
struct list_fixture
{
    aux::torrent_peer_allocator allocator;
    peer_list list{allocator};
    peer_list_state state;

    // Adds without hints and returns the entry, or null when the list refuses it. The default
    // source matters to tests on fail counts, since a sighting from the tracker alone lowers the
    // count.
    aux::torrent_peer* add(char const* addr, int port, peer_source_flags_t source = peer_info::tracker)
    {
        return list.add_peer(ep(addr, port), source, {}, &state);
    }

    // Gives the fake the list and state it needs for a disconnect to reach the list. The entry
    // stores a plain pointer to the connection, so the caller has to keep the returned owner alive
    // while the entry is used.
    std::unique_ptr<fake_peer_connection> connection(tcp_endpoint remote, tcp_endpoint local, bool outgoing)
    {
        auto c = std::make_unique<fake_peer_connection>(remote, local, outgoing);
        c->list = &list;
        c->state = &state;
        return c;
    }

    // The recount the list must agree with.
    void check() const
    {
        int candidates = 0;
        int seeds = 0;
        aux::torrent_peer const* previous = nullptr;
        for (aux::torrent_peer const* e : list)
        {
            // Worked out from the entry's own fields, independently of the running count in the
            // list. The fail count must be strictly below the limit: with a limit of 3, two
            // failures still qualify and three do not. Seeds and upload-only peers drop out once
            // the torrent is finished.
            bool const candidate = e->connection == nullptr && !e->banned && !e->web_seed && e->connectable
                                   && !(state.is_finished && (e->seed || e->upload_only))
                                   && static_cast<int>(e->failcount) < state.max_failcount && !e->is_rtc;
            candidates += candidate ? 1 : 0;
            seeds += e->seed && !e->web_seed ? 1 : 0;
            if (previous != nullptr && !previous->is_i2p && !e->is_i2p)
            {
                // Plain entries are sorted by address. Equal neighbours are allowed, since one
                // address may have several entries with different ports.
                EXPECT_FALSE(e->address() < previous->address());
            }
            if (previous != nullptr)
            {
                // Entries for i2p have no address to sort by and must all come after the plain
                // ones.
                EXPECT_FALSE(previous->is_i2p && !e->is_i2p);
            }
            previous = e;
        }
        EXPECT_EQ(list.num_connect_candidates(), candidates);
        EXPECT_EQ(list.num_seeds(), seeds);
    }
};

} // namespace

TEST(peer_list, refuses_unusable_addresses)
{
    list_fixture f;
    // Covers the unspecified address, ports 0 and 1, and both ends of the IPv6 link-local range
    // fe80::/10.
    for (auto const& e :
         {ep("0.0.0.0", 6881), ep("1.2.3.4", 0), ep("1.2.3.4", 1), ep("fe80::1", 6881), ep("febf:ffff::1", 6881)})
        EXPECT_EQ(f.list.add_peer(e, peer_info::tracker, {}, &f.state), nullptr) << e;
    // The nearest accepted case on both counts: fec0:: is the first address block past link-local,
    // and 2 is the first port past the refused ones.
    EXPECT_NE(f.list.add_peer(ep("fec0::1", 2), peer_info::tracker, {}, &f.state), nullptr);
    EXPECT_EQ(f.list.num_peers(), 1);
}

TEST(peer_list, a_second_sighting_updates_the_entry)
{
    list_fixture f;
    auto* e = f.add("1.2.3.4", 6881, peer_info::dht);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(f.state.added_new_entry);
    // Two failures leave room to see the tracker sighting below take off exactly one.
    e->failcount = 2;
    // With one entry per address, a different port does not make a new peer. The entry takes the
    // new port and the sources are combined.
    auto* again = f.add("1.2.3.4", 7000, peer_info::tracker);
    EXPECT_EQ(again, e);
    EXPECT_FALSE(f.state.added_new_entry);
    EXPECT_EQ(e->port, 7000);
    EXPECT_EQ(e->source, static_cast<std::uint8_t>(peer_info::dht | peer_info::tracker));
    EXPECT_EQ(e->failcount, 1u);
    // Only a sighting from the tracker alone lowers it.
    f.list.add_peer(ep("1.2.3.4", 7000), peer_info::tracker | peer_info::pex, {}, &f.state);
    EXPECT_EQ(e->failcount, 1u);
    EXPECT_EQ(f.list.num_peers(), 1);

    // With several connections per address, ports tell entries apart.
    f.state.allow_multiple_connections_per_ip = true;
    EXPECT_NE(f.add("1.2.3.4", 8000), e);
    EXPECT_EQ(f.list.num_peers(), 2);
    // The setting and the fail count were changed directly, so the candidates are counted afresh
    // before the comparison.
    f.list.recalculate_connect_candidates(&f.state);
    f.check();
}

TEST(peer_list, hints_set_their_flags)
{
    list_fixture f;
    auto* e = f.list.add_peer(ep("1.2.3.4", 6881), peer_info::pex,
                              aux::peer_hints::encryption | aux::peer_hints::seed | aux::peer_hints::holepunch
                                  | aux::peer_hints::v2,
                              &f.state);
    EXPECT_TRUE(e->encryption_hint);
    EXPECT_TRUE(e->maybe_upload_only);
    EXPECT_TRUE(e->supports_holepunch);
    EXPECT_TRUE(e->pex_flag_0x80);
    auto* i2p = f.list.add_i2p_peer("zzz.b32.i2p", peer_info::pex, {}, &f.state);
    ASSERT_NE(i2p, nullptr);
    // An i2p peer is known by its destination, so a second sighting under another source returns
    // the same entry.
    EXPECT_EQ(f.list.add_i2p_peer("zzz.b32.i2p", peer_info::dht, {}, &f.state), i2p);
    // Checks the position as well: the i2p entry goes to the end, behind the plain peer.
    EXPECT_EQ(*(f.list.end() - 1), i2p);
    f.check();
}

TEST(peer_list, a_full_list_refuses_resume_data_peers)
{
    list_fixture f;
    f.state.max_peerlist_size = 5;
    for (int i = 0; i < 5; ++i)
    {
        auto* e = f.add(("10.0.0." + std::to_string(i + 1)).c_str(), 6881);
        // Out of attempts: no longer a candidate, so it may be weeded.
        f.list.set_failcount(e, 3);
    }
    // The failed entries could be weeded here, yet nothing is erased: a peer from resume data is
    // refused without pushing another one out.
    EXPECT_EQ(f.add("10.0.1.1", 6881, peer_info::resume_data), nullptr);
    EXPECT_EQ(f.list.num_peers(), 5);
    EXPECT_TRUE(f.state.erased.empty());
    // Another source makes room by weeding a failed entry.
    EXPECT_NE(f.add("10.0.1.1", 6881, peer_info::dht), nullptr);
    // One entry went and one came, so the size stays at the limit of 5.
    EXPECT_EQ(f.list.num_peers(), 5);
    EXPECT_EQ(f.state.erased.size(), 1u);
}

TEST(peer_list, a_full_list_of_candidates_makes_room_only_for_a_named_peer)
{
    list_fixture f;
    f.state.max_peerlist_size = 5;
    std::vector<std::unique_ptr<fake_peer_connection>> connections;
    for (int i = 0; i < 5; ++i)
    {
        auto* e = f.add(("10.0.0." + std::to_string(i + 1)).c_str(), 6881);
        // Entries 0, 2 and 4 get a connection, while 1 and 3 stay idle candidates. Those two are
        // what make_room can draw on later.
        if (i % 2 == 1) continue;
        // Connected entries stay whatever comes.
        connections.push_back(f.connection(e->ip(), ep("10.0.9.9", 6881), true));
        f.list.set_connection(e, connections.back().get());
    }
    // Fresh candidates that never failed are not weeded for peers from trackers, the DHT or PEX.
    for (auto const source : {peer_info::tracker, peer_info::dht, peer_info::pex})
        EXPECT_EQ(f.add("10.0.1.1", 6881, source), nullptr);
    EXPECT_TRUE(f.state.erased.empty());

    // With this set, an idle candidate that has not failed may be given up for the new peer. The
    // three connected entries must survive, so the one erased entry is 1 or 3.
    f.state.make_room = true;
    auto* named = f.add("10.0.1.1", 6881);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(f.list.num_peers(), 5);
    ASSERT_EQ(f.state.erased.size(), 1u);
    int connected = 0;
    for (aux::torrent_peer const* e : f.list) connected += e->connection != nullptr ? 1 : 0;
    EXPECT_EQ(connected, 3);
    EXPECT_TRUE(f.list.is_connect_candidate(*named));
    f.check();
}

TEST(peer_list, candidates_are_bounded_and_searches_too)
{
    list_fixture f;
    // Zero means no size limit here, so all 1000 peers are accepted.
    f.state.max_peerlist_size = 0;
    for (int i = 0; i < 1000; ++i)
    {
        std::string const addr = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        ASSERT_NE(f.add(addr.c_str(), 6881), nullptr);
    }
    EXPECT_EQ(f.list.num_connect_candidates(), 1000);
    auto* first = f.list.connect_one_peer(100, &f.state);
    ASSERT_NE(first, nullptr);
    // A search stops after 300 entries even though 1000 qualify, which bounds the cost of one call
    // on a large list.
    EXPECT_EQ(f.state.search_steps, 300);
    // Nine more come from the cache without a search.
    f.state.search_steps = 0;
    std::set<aux::torrent_peer*> seen{first};
    for (int i = 0; i < 9; ++i) seen.insert(f.list.connect_one_peer(100, &f.state));
    EXPECT_EQ(seen.size(), 10u);
    EXPECT_EQ(f.state.search_steps, 0);
    // The cache held ten candidates and all have been handed out, so the eleventh call has to
    // search again.
    f.list.connect_one_peer(100, &f.state);
    EXPECT_EQ(f.state.search_steps, 300);
}

TEST(peer_list, the_candidate_cache_keeps_the_ten_best)
{
    list_fixture f;
    // This peer has the lowest address and so stands first in the list. Its one failure must still
    // rank it behind the ten fresh peers.
    auto* worst = f.add("1.0.0.1", 6881);
    f.list.set_failcount(worst, 1);
    for (int i = 0; i < 10; ++i) f.add(("1.0.1." + std::to_string(i + 1)).c_str(), 6881);
    // The failed one did not make the first ten; it comes only with the next search.
    auto c = f.connection(ep("1.0.2.1", 6881), ep("10.0.0.1", 40000), true);
    // One connection serves for all the picked entries, since a non-null pointer is enough to stop
    // them being candidates.
    for (int i = 0; i < 10; ++i)
    {
        auto* e = f.list.connect_one_peer(1000, &f.state);
        EXPECT_NE(e, worst) << i;
        // Connected, as the torrent does with what it picks.
        f.list.set_connection(e, c.get());
    }
    // The first pick examined all 11 entries and the other nine came from the cache, so the total
    // is one search.
    EXPECT_EQ(f.state.search_steps, 11);
    // The ten others now count as connected, leaving this one as the sole candidate for the new
    // search.
    EXPECT_EQ(f.list.connect_one_peer(1000, &f.state), worst);
}

TEST(peer_list, candidates_in_order_of_preference)
{
    list_fixture f;
    // Comes from the tracker like the second pick below, yet is taken last: a failure weighs more
    // than the source.
    auto* failed = f.add("1.0.0.1", 6881);
    auto* dht = f.add("1.0.0.2", 6881, peer_info::dht);
    auto* tracker = f.add("1.0.0.3", 6881, peer_info::tracker);
    // Its source is PEX, yet it is picked before the tracker peer, so a local address outweighs
    // the source too.
    auto* local = f.add("192.168.1.9", 6881, peer_info::pex);
    f.list.set_failcount(failed, 1);
    EXPECT_EQ(f.list.connect_one_peer(1000, &f.state), local);
    EXPECT_EQ(f.list.connect_one_peer(1000, &f.state), tracker);
    EXPECT_EQ(f.list.connect_one_peer(1000, &f.state), dht);
    EXPECT_EQ(f.list.connect_one_peer(1000, &f.state), failed);
}

TEST(peer_list, a_failed_peer_waits_before_the_next_attempt)
{
    list_fixture f;
    f.state.min_reconnect_time = 60;
    auto* e = f.add("1.2.3.4", 6881);
    auto c = f.connection(ep("1.2.3.4", 6881), ep("10.0.0.1", 40000), true);
    c->has_failed = true;
    f.list.set_connection(e, c.get());
    // The link runs both ways: set_connection points the entry at the connection, and this points
    // the connection at its entry. connection_closed is given just the connection and needs this
    // side to find the entry.
    c->set_peer_info(e);
    // A close after a failure raises the fail count from 0 to 1.
    f.list.connection_closed(*c, 1000, &f.state);
    c->has_failed = false;
    f.list.set_connection(e, c.get());
    // A close without a failure leaves the count at 1 and keeps 1000 as the time the wait is
    // measured from.
    f.list.connection_closed(*c, 1000, &f.state);
    EXPECT_EQ(e->failcount, 1u);
    f.list.inc_failcount(e);
    EXPECT_EQ(e->failcount, 2u);
    f.check();
    // The wait is the shortest reconnect time multiplied by the fail count plus one: 60 * (2 + 1)
    // = 180 seconds. At 1179 the peer is still held back, and at 1180 it is due.
    EXPECT_EQ(f.list.connect_one_peer(1000 + 179, &f.state), nullptr);
    EXPECT_EQ(f.list.connect_one_peer(1000 + 180, &f.state), e);
    // The fail-count limit (3) takes it out altogether.
    f.list.inc_failcount(e);
    EXPECT_EQ(f.list.connect_one_peer(5000, &f.state), nullptr);
    f.check();
}

// The wait grows with the fail count however long the shortest wait is set: with the largest one,
// twice it would wrap to a negative wait and let the peer in at once.
TEST(peer_list, a_failed_peer_waits_out_the_largest_reconnect_time)
{
    list_fixture f;
    f.state.min_reconnect_time = std::numeric_limits<int>::max();
    auto* e = f.add("1.2.3.4", 6881);
    e->last_connected = 1000;
    // One failure doubles the wait to 4294967294, which would be -2 in a 32-bit int.
    f.list.inc_failcount(e);
    EXPECT_EQ(f.list.connect_one_peer(65000, &f.state), nullptr);
    f.check();
}

TEST(peer_list, stepping_session_time_floors_at_zero)
{
    list_fixture f;
    auto* a = f.add("1.2.3.4", 6881);
    auto* b = f.add("1.2.3.5", 6881);
    // One value well above the step and one below it: 65001 becomes 50601, while 100 stops at 0
    // instead of going to -14300.
    a->last_connected = 65001;
    a->last_optimistic_unchoke = 20000;
    b->last_connected = 100;
    f.list.step_session_time(14400);
    EXPECT_EQ(a->last_connected, 65001 - 14400);
    EXPECT_EQ(a->last_optimistic_unchoke, 20000 - 14400);
    EXPECT_EQ(b->last_connected, 0);
    EXPECT_EQ(b->last_optimistic_unchoke, 0);
}

TEST(peer_list, incoming_connections_attach_or_are_refused)
{
    list_fixture f;
    // A new peer gets an entry of its own, not connectable.
    auto c = f.connection(ep("1.2.3.4", 50000), ep("10.0.0.1", 6881), false);
    EXPECT_TRUE(f.list.new_connection(*c, 10, &f.state));
    ASSERT_NE(c->entry, nullptr);
    EXPECT_FALSE(c->entry->connectable);
    EXPECT_EQ(c->entry->source, 32u);
    EXPECT_EQ(c->entry->connection, c.get());
    EXPECT_EQ(c->entry->last_connected, 10);

    // Stored transfer goes to a new connection of a known peer.
    auto* known = f.add("5.6.7.8", 6881);
    // Stored in KiB but handed over in bytes, so 3 becomes 3072 and 2 becomes 2048. The entry's
    // figure is then cleared, or the same transfer would be counted again at the next connection.
    known->prev_download_kib = 3;
    known->prev_upload_kib = 2;
    auto k = f.connection(ep("5.6.7.8", 41000), ep("10.0.0.1", 6881), false);
    EXPECT_TRUE(f.list.new_connection(*k, 20, &f.state));
    EXPECT_EQ(k->entry, known);
    EXPECT_EQ(k->downloaded, 3 * 1024);
    EXPECT_EQ(k->uploaded, 2 * 1024);
    EXPECT_EQ(known->prev_download_kib, 0u);
    f.check();

    // Banned.
    auto* banned = f.add("9.9.9.9", 6881);
    f.list.ban_peer(banned);
    auto b = f.connection(ep("9.9.9.9", 41000), ep("10.0.0.1", 6881), false);
    EXPECT_FALSE(f.list.new_connection(*b, 20, &f.state));
    EXPECT_EQ(b->disconnected.message(), "peer banned");
    f.check();

    // A full list whose entries are all connected has no room.
    list_fixture full;
    // The first peer takes the single place, and being connected it cannot be weeded for the
    // second.
    full.state.max_peerlist_size = 1;
    auto first = full.connection(ep("1.1.1.1", 41000), ep("10.0.0.1", 6881), false);
    EXPECT_TRUE(full.list.new_connection(*first, 1, &full.state));
    auto second = full.connection(ep("2.2.2.2", 41000), ep("10.0.0.1", 6881), false);
    EXPECT_FALSE(full.list.new_connection(*second, 1, &full.state));
    EXPECT_EQ(second->disconnected.message(), "too many connections");
}

TEST(peer_list, duplicate_connections)
{
    // The existing connection o to 1.2.3.4; then c arrives. Our listen port 6881.
    struct row
    {
        char const* what;
        bool o_outgoing;
        int o_remote_port;
        bool c_outgoing;
        int c_remote_port;
        bool o_failed;
        // 1: c dropped, 0: o dropped.
        int c_dropped;
        char const* message;
    };
    // The ports compared are the listen ports: ours is the local port of the incoming connection,
    // and the peer's is the remote port of the outgoing one. The side with the lower port keeps
    // its outgoing connection. Both ends can apply this on their own and settle on the same
    // connection. A failed existing connection loses before ports matter: its row differs from the
    // first one just in that flag. In the same direction the newcomer goes.
    row const rows[] = {
        // We listen on 6881, the peer on 7000: we are lower, so our outgoing connection stays.
        {"ours outgoing, lower port", true, 7000, false, 50000, false, 1, "duplicate peer-id"},
        {"ours incoming, lower port", false, 50000, true, 7000, false, 0, "duplicate peer-id"},
        // The peer listens on 5000: its outgoing connection stays.
        {"theirs outgoing, lower port", true, 5000, false, 50000, false, 0, "duplicate peer-id"},
        {"failed existing loses", true, 7000, false, 50000, true, 0, "duplicate peer-id"},
        {"same direction", false, 50000, false, 50001, false, 1, "duplicate peer-id"},
    };
    for (auto const& r : rows)
    {
        list_fixture f;
        // For an incoming o the entry is added beforehand with the listen port 7000, because the
        // connection itself shows just a temporary remote port.
        auto* e = f.add("1.2.3.4", r.o_outgoing ? r.o_remote_port : 7000);
        // An outgoing connection leaves from a temporary local port, here 40000, while an incoming
        // one arrives at our listen port 6881.
        auto o =
            f.connection(ep("1.2.3.4", r.o_remote_port), ep("10.0.0.1", r.o_outgoing ? 40000 : 6881), r.o_outgoing);
        o->has_failed = r.o_failed;
        if (r.o_outgoing)
        {
            f.list.set_connection(e, o.get());
            o->set_peer_info(e);
        }
        else
        {
            // An incoming o can go through new_connection and attach to the known address. An
            // outgoing one starts from an entry, so its two links are set by hand above.
            ASSERT_TRUE(f.list.new_connection(*o, 1, &f.state));
        }
        auto c =
            f.connection(ep("1.2.3.4", r.c_remote_port), ep("10.0.0.1", r.c_outgoing ? 40001 : 6881), r.c_outgoing);
        bool const kept = f.list.new_connection(*c, 2, &f.state);
        // The result tells whether the newcomer c survived.
        EXPECT_EQ(kept, r.c_dropped == 0) << r.what;
        auto const& dropped = r.c_dropped ? c : o;
        auto const& stays = r.c_dropped ? o : c;
        EXPECT_EQ(dropped->disconnected.message(), r.message) << r.what;
        EXPECT_FALSE(stays->disconnected) << r.what;
        EXPECT_EQ(f.list.num_peers(), 1) << r.what;
        // When o loses, the entry must be handed over to c rather than removed or left without a
        // connection.
        EXPECT_EQ((*f.list.begin())->connection, stays.get()) << r.what;
        f.check();
    }
}

TEST(peer_list, equal_ports_toss_a_coin)
{
    std::set<bool> outcomes;
    // Repeats until both outcomes have been seen. With an even toss, 64 rounds showing the same
    // side have a chance of about 1 in 2 to the 63rd, so a failure here points to a fixed choice.
    for (int i = 0; i < 64 && outcomes.size() < 2; ++i)
    {
        list_fixture f;
        auto* e = f.add("1.2.3.4", 6881);
        auto o = f.connection(ep("1.2.3.4", 6881), ep("10.0.0.1", 40000), true);
        f.list.set_connection(e, o.get());
        o->set_peer_info(e);
        // Our listen port and the port we connected to are both 6881, so comparing them cannot
        // decide.
        auto c = f.connection(ep("1.2.3.4", 50000), ep("10.0.0.1", 6881), false);
        bool const kept = f.list.new_connection(*c, 2, &f.state);
        outcomes.insert(kept);
        ASSERT_EQ(c->log.size(), 2u);
        EXPECT_EQ(c->log[1], std::string("DUPLICATE_PEER_RESOLUTION our: 6881 other: 6881 disconnecting: ")
                                 + (kept ? "no" : "yes"));
        // Both connections log the same toss from their own view, so exactly one of the two says
        // yes.
        EXPECT_EQ(o->log.back(), std::string("DUPLICATE_PEER_RESOLUTION our: 6881 other: 6881 disconnecting: ")
                                     + (kept ? "yes" : "no"));
    }
    EXPECT_EQ(outcomes.size(), 2u);
}

TEST(peer_list, a_connection_to_ourselves_is_dropped_on_both_ends)
{
    list_fixture f;
    auto* e = f.add("10.0.0.1", 6881);
    auto o = f.connection(ep("10.0.0.1", 6881), ep("10.0.0.1", 40000), true);
    f.list.set_connection(e, o.get());
    o->set_peer_info(e);
    // These are the two ends of one connection: the remote and local endpoints of c are those of o
    // swapped. Neither end is worth keeping, so both are dropped, unlike in an ordinary duplicate.
    auto c = f.connection(ep("10.0.0.1", 40000), ep("10.0.0.1", 6881), false);
    EXPECT_FALSE(f.list.new_connection(*c, 2, &f.state));
    EXPECT_EQ(c->disconnected.message(), "connected to ourselves");
    EXPECT_EQ(o->disconnected.message(), "connected to ourselves");
    EXPECT_EQ(c->disconnect_severity, disconnect_severity::failure);
    EXPECT_EQ(c->log.front(), "DUPLICATE_PEER this: \"10.0.0.1\" that: \"10.0.0.1\"");
    f.check();
}

TEST(peer_list, filters_close_and_remove)
{
    list_fixture f;
    f.add("1.2.3.4", 6881);
    auto* connected = f.add("1.2.3.5", 6881);
    f.add("5.6.7.8", 80);
    auto c = f.connection(ep("1.2.3.5", 6881), ep("10.0.0.1", 40000), true);
    f.list.set_connection(connected, c.get());
    c->set_peer_info(connected);

    ip_filter filter;
    filter.add_rule(boost::asio::ip::make_address("1.2.3.0"), boost::asio::ip::make_address("1.2.3.255"),
                    ip_filter::blocked);
    std::vector<address> banned;
    f.list.apply_ip_filter(filter, &f.state, banned);
    EXPECT_EQ(f.list.num_peers(), 1);
    EXPECT_EQ(banned, std::vector<address>{boost::asio::ip::make_address("1.2.3.5")});
    EXPECT_EQ(c->disconnected.message(), "banned by IP filter");
    EXPECT_EQ(f.state.erased.size(), 2u);
    f.check();

    port_filter ports;
    // Blocks the remaining entry by its port 80.
    ports.add_rule(1, 1023, port_filter::blocked);
    f.list.apply_port_filter(ports, &f.state, banned);
    EXPECT_EQ(f.list.num_peers(), 0);
    f.check();
}

TEST(peer_list, multiple_connections_per_ip)
{
    list_fixture f;
    f.state.allow_multiple_connections_per_ip = true;
    auto c = f.connection(ep("1.2.3.4", 50000), ep("10.0.0.1", 6881), false);
    ASSERT_TRUE(f.list.new_connection(*c, 1, &f.state));
    // Closing without having told its listen port leaves nothing behind.
    c->disconnect(errors::make_error_code(errors::timed_out), operation_t::bittorrent, {});
    EXPECT_EQ(f.list.num_peers(), 0);

    // Told its listen port: the entry becomes connectable; a duplicate of a connected entry drops it.
    auto d = f.connection(ep("1.2.3.4", 50001), ep("10.0.0.1", 6881), false);
    ASSERT_TRUE(f.list.new_connection(*d, 1, &f.state));
    // The entry was made under the temporary port 50001. Learning the listen port 7000 gives it a
    // port others can connect to.
    EXPECT_TRUE(f.list.update_peer_port(7000, d->entry, peer_info::pex, &f.state));
    EXPECT_TRUE(d->entry->connectable);
    auto g = f.connection(ep("1.2.3.4", 50002), ep("10.0.0.1", 6881), false);
    ASSERT_TRUE(f.list.new_connection(*g, 1, &f.state));
    // Port 7000 at this address already belongs to the connected entry of d. The update fails and
    // closes g, whose own entry goes as well, leaving one peer.
    EXPECT_FALSE(f.list.update_peer_port(7000, g->entry, peer_info::pex, &f.state));
    EXPECT_EQ(g->disconnected.message(), "duplicate peer-id");
    EXPECT_EQ(f.list.num_peers(), 1);
    f.check();
}

// Random adds, connections, closes, flags and filters, with the counts recounted after each step.
TEST(peer_list, random_sequences_agree_with_a_recount)
{
    // A fixed seed makes a failing round repeatable with the same standard library. The
    // distribution's algorithm is left to the implementation, so another library may draw other
    // numbers.
    std::mt19937 rng(1213);
    // Gives 0 to n - 1, so n must be at least 1. Draws from the list or the connections therefore
    // check for empty first.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    for (int round = 0; round < 10; ++round)
    {
        list_fixture f;
        f.state.max_peerlist_size = pick(2) ? 40 : 0;
        f.state.allow_multiple_connections_per_ip = round % 3 == 0;
        std::vector<std::unique_ptr<fake_peer_connection>> connections;
        int now = 1;
        for (int step = 0; step < 1500; ++step)
        {
            now += pick(30);
            if (pick(50) == 0)
            {
                f.state.is_finished = !f.state.is_finished;
                // Whether seeds and upload-only peers are candidates depends on is_finished, so
                // the list has to recount after the flip or check would find a stale number.
                f.list.recalculate_connect_candidates(&f.state);
            }
            f.state.erased.clear();
            // 120 addresses with 3 ports each: few enough for repeated sightings and duplicate
            // connections, yet enough to overrun the limit of 40.
            std::string const addr = "10.0." + std::to_string(pick(4)) + "." + std::to_string(1 + pick(30));
            int const port = 6881 + pick(3);
            auto entry_at = [&]() -> aux::torrent_peer* {
                if (f.list.num_peers() == 0) return nullptr;
                return *(f.list.begin() + pick(f.list.num_peers()));
            };
            switch (pick(10))
            {
            case 0:
            case 1: {
                // Sets a single source bit, one of 1, 2, 4, 8 and 16.
                auto const source = peer_source_flags_t(static_cast<std::uint8_t>(1 << pick(5)));
                f.list.add_peer(ep(addr.c_str(), port), source, aux::peer_hints_t(static_cast<std::uint8_t>(pick(16))),
                                &f.state);
                break;
            }
            case 2:
                if (auto* e = f.list.connect_one_peer(now, &f.state))
                {
                    EXPECT_TRUE(f.list.is_connect_candidate(*e));
                    auto c = f.connection(e->ip(), ep("10.9.9.9", 40000 + pick(1000)), true);
                    f.list.set_connection(e, c.get());
                    c->set_peer_info(e);
                    // Kept at the current step so that a close carries a matching time.
                    c->close_time = now;
                    connections.push_back(std::move(c));
                }
                break;
            case 3: {
                auto c = f.connection(ep(addr.c_str(), 50000 + pick(100)), ep("10.9.9.9", 6881), false);
                c->close_time = now;
                // A refused connection is destroyed at the end of this case, so the list must not
                // be left holding a pointer to it.
                if (f.list.new_connection(*c, now, &f.state)) connections.push_back(std::move(c));
                break;
            }
            case 4:
                if (!connections.empty())
                {
                    auto const k = static_cast<std::size_t>(pick(static_cast<int>(connections.size())));
                    connections[k]->has_failed = pick(2) == 0;
                    connections[k]->close_time = now;
                    connections[k]->disconnect(errors::make_error_code(errors::timed_out), operation_t::bittorrent, {});
                }
                break;
            case 5:
                // Values up to 4 may lie at or beyond the current limit, which takes entries in
                // and out of the candidates.
                if (auto* e = entry_at()) pick(2) ? f.list.inc_failcount(e) : f.list.set_failcount(e, pick(5));
                break;
            case 6:
                if (auto* e = entry_at()) pick(2) ? f.list.set_seed(e, pick(2)) : f.list.set_upload_only(e, pick(2));
                break;
            case 7:
                if (auto* e = entry_at(); e != nullptr && pick(4) == 0) f.list.ban_peer(e);
                break;
            case 8: {
                port_filter ports;
                // The start is drawn from 6881 to 6883 and the end is fixed at 6883, so the range
                // is never reversed and blocks one to three of the ports in use.
                ports.add_rule(static_cast<std::uint16_t>(6881 + pick(3)), 6883, port_filter::blocked);
                std::vector<address> banned;
                if (pick(10) == 0) f.list.apply_port_filter(ports, &f.state, banned);
                break;
            }
            default:
                // A new limit moves entries across the threshold without touching them, so the
                // list must be told to count again.
                f.state.max_failcount = 1 + pick(4);
                f.list.set_max_failcount(&f.state);
                break;
            }
            // Connections whose entry went away are closed already.
            std::erase_if(connections, [](auto const& c) { return c->entry == nullptr; });
            f.check();
            if (f.state.max_peerlist_size != 0)
            {
                EXPECT_LE(f.list.num_peers(), f.state.max_peerlist_size);
            }
            // The links must agree in both directions for the connections that remain.
            for (auto const& c : connections) EXPECT_EQ(c->entry->connection, c.get());
            // EXPECT failures do not stop a test. Leaving at the first bad step names where the
            // list went wrong, before later steps bury it under follow-up failures.
            if (::testing::Test::HasFailure()) FAIL() << "round " << round << " step " << step;
        }
    }
}

TEST(peer_list, webrtc_and_i2p_entries)
{
    list_fixture f;
    auto* rtc = f.list.add_rtc_peer(ep("1.2.3.4", 5000), {}, {}, &f.state);
    ASSERT_NE(rtc, nullptr);
    EXPECT_FALSE(f.list.is_connect_candidate(*rtc));
    // A new port at a known address updates the stored endpoint instead of adding an entry.
    EXPECT_EQ(f.list.add_rtc_peer(ep("1.2.3.4", 5001), {}, {}, &f.state), rtc);
    // The downcast holds because this entry was created by add_rtc_peer. Plain entries are not of
    // this type.
    EXPECT_EQ(static_cast<aux::rtc_peer*>(rtc)->endpoint.port(), 5001);
    // An address known as a plain peer is not a WebRTC one.
    f.add("5.6.7.8", 6881);
    EXPECT_EQ(f.list.add_rtc_peer(ep("5.6.7.8", 1), {}, {}, &f.state), nullptr);
    f.check();

    // Two i2p connections to one destination in opposite directions: the existing one goes.
    auto o = f.connection({}, {}, false);
    o->remote_destination = "bbbb.b32.i2p";
    o->local_destination = "mine.b32.i2p";
    ASSERT_TRUE(f.list.new_connection(*o, 1, &f.state));
    EXPECT_TRUE(o->entry->is_i2p);
    // With no ports to compare, direction settles it: the outgoing newcomer stays and the incoming
    // connection goes.
    auto c = f.connection({}, {}, true);
    c->remote_destination = "bbbb.b32.i2p";
    EXPECT_TRUE(f.list.new_connection(*c, 2, &f.state));
    EXPECT_EQ(o->disconnected.message(), "duplicate peer-id");
    f.check();
    // Our own destination is a connection to ourselves.
    auto self = f.connection({}, {}, false);
    self->remote_destination = "mine.b32.i2p";
    auto* entry = f.list.add_i2p_peer("mine.b32.i2p", peer_info::pex, {}, &f.state);
    auto out = f.connection({}, {}, true);
    out->remote_destination = "mine.b32.i2p";
    // The same destination at both ends marks the connection as one to ourselves, in place of the
    // swapped endpoints used for plain addresses.
    out->local_destination = "mine.b32.i2p";
    f.list.set_connection(entry, out.get());
    out->set_peer_info(entry);
    EXPECT_FALSE(f.list.new_connection(*self, 3, &f.state));
    EXPECT_EQ(self->disconnected.message(), "connected to ourselves");
    EXPECT_EQ(out->disconnected.message(), "connected to ourselves");
}
