// Requests a torrent does not serve to a scripted peer on 127.0.0.1. Invalid ones are answered with
// REJECT and reported; only for a peer whose simulated INTERESTED a plugin took, every tenth while
// we choke the peer chokes it again, and past 300 closes the connection. A seed whose file was cut short after its check answers each block it cannot read
// with DONT_HAVE and REJECT and reports a file error; only an unbroken run of more than 100 failed
// reads closes the connection.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peer/end_mark.hpp"

#include "peer/seeding_peer.hpp"
#include "support/alert_helpers.hpp"
#include "support/faulty_disk.hpp"
#include "support/settings_packs.hpp"
#include "quillon/extensions.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/storage_alerts.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// The extension id the peer gives qz_donthave in its extension handshake.
constexpr char their_dont_have_id = 3;

std::string dont_have_message(int piece)
{
    return std::string("\x14") + their_dont_have_id + test::u32(std::uint32_t(piece));
}

// What the peer got in answer to its requests.
struct answers
{
    int dont_haves = 0;
    int rejects = 0;
    int pieces = 0;
};

// Reads until `count` requests were answered with a PIECE or a REJECT, or nothing more came; the
// DONT_HAVE and REJECT of a failed read must name what was asked.
answers read_answers(test::raw_peer& peer, int count, int failing_piece)
{
    answers a;
    for (int i = 0; i < 4 * count + 40 && a.rejects + a.pieces < count; ++i)
    {
        std::string const m = peer.read_message();
        if (m.empty()) break;
        if (m[0] == '\x14' && m.size() == 6)
        {
            EXPECT_EQ(m, dont_have_message(failing_piece));
            ++a.dont_haves;
        }
        if (m[0] == test::id_reject)
        {
            EXPECT_EQ(m.substr(0, 5), test::id_reject + test::u32(std::uint32_t(failing_piece)));
            ++a.rejects;
        }
        if (m[0] == test::id_piece) ++a.pieces;
    }
    return a;
}

// A single-file torrent of four 16 KiB pieces, seeding; its file then loses all but piece 0. Its
// disk holds the reads the test asks it to.
struct cut_short_seed
{
    test::payload_torrent tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
    std::shared_ptr<test::disk_faults> faults = std::make_shared<test::disk_faults>();
    test::seeding_torrent s{tor,
                            {},
                            [](std::string const&, add_torrent_params&) {},
                            torrent_status::seeding,
                            test::faulty_disk_constructor(faults)};
    test::raw_peer peer;
    std::shared_ptr<aux::bt_peer_connection> c;

    cut_short_seed()
    {
        s.f.apply(test::quiet_settings_without_logs());
        std::filesystem::resize_file(tor.path_in(s.files.path(), 0), 16384);
        c = s.dial(peer);
        // The peer takes DONT_HAVE messages.
        peer.write(test::message(std::string("\x14\0", 2) + "d1:md11:qz_donthavei3eee"));
        peer.write(test::message("\x02"));
        EXPECT_FALSE(test::next_message(peer, test::id_unchoke).empty());
    }

    // Asks for `count` one-byte ranges of piece 2, which is no longer on disk.
    void ask_for_missing_bytes(int count)
    {
        std::string requests;
        for (int i = 0; i < count; ++i) requests += test::request_message(2, i, 1);
        peer.write(requests);
    }
};

// What the session reported, in order: peer log lines from their direction mark on, and each
// invalid request as "invalid_request <piece> <start> <length> <have> <interested> <withheld>".
std::vector<std::string> reports(test::bt_fixture& f)
{
    std::vector<std::string> out;
    f.loop.on_network_thread([&] {
        std::vector<alert*> all;
        f.ses().alerts().get_all(all);
        for (alert* a : all)
        {
            if (auto const* l = dynamic_cast<peer_log_alert const*>(a)) out.push_back(test::peer_log_line(*l));
            if (auto const* r = dynamic_cast<invalid_request_alert const*>(a))
                out.push_back("invalid_request " + std::to_string(int(r->request.piece)) + " "
                              + std::to_string(r->request.start) + " " + std::to_string(r->request.length) + " "
                              + std::to_string(r->we_have_piece) + " " + std::to_string(r->peer_is_interested) + " "
                              + std::to_string(r->withheld_by_super_seeding));
        }
    });
    return out;
}

bool reported(std::vector<std::string> const& lines, std::string const& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// REJECT_REQUEST as read back (id and body).
std::string reject(int piece, int start, int length)
{
    return test::id_reject + test::u32(std::uint32_t(piece)) + test::u32(std::uint32_t(start))
           + test::u32(std::uint32_t(length));
}

TEST(serving_failures, invalid_requests_are_rejected_and_reported)
{
    // Four 16 KiB pieces and one of 1000 bytes; piece 2 fails its check, so we lack it.
    test::payload_torrent const tor = test::make_v1_torrent({{"a", 4 * 16384 + 1000}}, 16384);
    test::seeding_torrent s(
        tor, {}, [&](std::string const& path, add_torrent_params&) { test::corrupt_piece(tor, path, 2); },
        torrent_status::downloading);
    test::raw_peer peer;
    auto const c = s.dial(peer);
    ASSERT_TRUE(c);

    // A request before INTERESTED counts as interest: the peer is unchoked and served, and told of.
    peer.write(test::request_message(0, 0, 16384));
    EXPECT_FALSE(test::next_message(peer, test::id_unchoke).empty());
    std::string const block = test::next_message(peer, test::id_piece);
    EXPECT_EQ(block.substr(std::min<std::size_t>(9, block.size())), s.expected(0, 16384));
    std::vector<std::string> lines = reports(s.f);
    std::vector<std::string> const not_interested{
        "*** INVALID_REQUEST [ peer is not interested  t: 16384 n: 5 block_limit: 16384 ]",
        "*** INTERESTED [ artificial incoming INTERESTED message ]", "invalid_request 0 0 16384 1 0 0"};
    EXPECT_NE(std::search(lines.begin(), lines.end(), not_interested.begin(), not_interested.end()), lines.end());

    struct row
    {
        char const* name;
        int piece, start, length;
        bool have;
    };
    for (row const& r : {
             row{"empty", 0, 0, 0, true},
             row{"longer than a block", 0, 0, 16385, true},
             row{"past the end of the short last piece", 4, 500, 501, true},
             row{"index past the last piece", 5, 0, 16384, false},
             row{"negative index", -1, 0, 16384, false},
             row{"a piece we lack", 2, 0, 16384, false},
         })
    {
        SCOPED_TRACE(r.name);
        peer.write(test::request_message(r.piece, r.start, r.length));
        EXPECT_EQ(test::next_message(peer, test::id_reject), reject(r.piece, r.start, r.length));
        EXPECT_TRUE(reported(reports(s.f), "invalid_request " + std::to_string(r.piece) + " " + std::to_string(r.start)
                                               + " " + std::to_string(r.length) + " " + (r.have ? "1" : "0") + " 1 0"));
    }
}

// Gives each connection a peer plugin that takes every INTERESTED, also the one a request stands for.
struct interest_taking_plugin final : torrent_plugin
{
    struct peer final : peer_plugin
    {
        bool on_interested() override { return true; }
    };
    std::shared_ptr<peer_plugin> new_connection(peer_connection_handle const&) override
    {
        return std::make_shared<peer>();
    }
};

// 310 empty requests from a peer that unchoked us while we choke it. An interested one gets a
// REJECT for each and nothing more. One whose simulated INTERESTED a plugin took is choked again
// after every tenth (only logged: nothing goes out while we choke it), and the 310th closes it.
TEST(serving_failures, invalid_requests_while_choking_close_only_a_peer_whose_interest_a_plugin_took)
{
    struct row
    {
        char const* name;
        bool plugin_takes_interested;
    };
    for (row const& r : {row{"an interested peer", false}, row{"a plugin takes the simulated INTERESTED", true}})
    {
        SCOPED_TRACE(r.name);
        test::payload_torrent const tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
        test::seeding_torrent s(tor, {});
        // No slot to unchoke the peer in once we choked it.
        settings_pack no_slots;
        no_slots.set_int(settings_pack::unchoke_slots_limit, 0);
        s.f.apply(no_slots);
        if (r.plugin_takes_interested)
            s.f.loop.on_network_thread([&] { s.f.t->add_extension(std::make_shared<interest_taking_plugin>()); });
        test::raw_peer peer;
        auto const c = s.dial(peer);
        ASSERT_TRUE(c);
        // INTERESTED, unless the plugin is to take it; then UNCHOKE.
        peer.write((r.plugin_takes_interested ? std::string() : test::message("\x02")) + test::message("\x01"));
        ASSERT_TRUE(s.f.wait_for([&] { return !c->has_peer_choked(); }));
        EXPECT_EQ(c->is_peer_interested(), !r.plugin_takes_interested);
        // A seed unchokes a peer on 127.0.0.1 at once, slots or not; a CHOKE (00000001 00) ends that.
        s.f.loop.on_network_thread([&] { c->choke_this_peer(); });
        EXPECT_EQ(test::next_message(peer, 0), std::string(1, '\0'));
        reports(s.f);

        std::string answers;
        std::string expected;
        for (int batch = 1; batch <= 31; ++batch)
        {
            bool const closing = r.plugin_takes_interested && batch == 31;
            // A closing connection drops what it has not sent yet: the 310th goes alone.
            int const answered = closing ? 9 : 10;
            std::string requests;
            for (int i = 0; i < answered; ++i) requests += test::request_message(0, 0, 0);
            peer.write(requests);
            for (int i = 0; i < answered; ++i) EXPECT_EQ(test::next_message(peer, test::id_reject), reject(0, 0, 0));
            if (closing)
            {
                peer.write(test::request_message(0, 0, 0));
                ASSERT_TRUE(s.f.wait_for([&] { return c->is_disconnecting(); }));
            }
            else
            {
                // Nothing else went out, the CHOKE included: we choke the peer already.
                s.f.loop.on_network_thread([&] { test::write_end_mark(*c); });
                EXPECT_TRUE(test::messages_until_end_mark(peer).empty());
                EXPECT_FALSE(c->is_disconnecting());
            }
            for (std::string const& l : reports(s.f))
            {
                if (l.rfind("==> REJECT [ ", 0) == 0) answers += 'r';
                if (l == "==> CHOKE [  ]") answers += 'c';
                if (l == "*** PEER_ERROR [ op: 1 too many piece requests while choked ]") answers += 'x';
            }
            expected += "rrrrrrrrrr";
            if (r.plugin_takes_interested) expected += batch < 31 ? "c" : "x";
        }
        EXPECT_EQ(answers, expected);
    }
}

TEST(serving_failures, an_unreadable_block_is_taken_back_and_reported_and_the_peer_stays)
{
    cut_short_seed k;
    k.ask_for_missing_bytes(1);
    answers const a = read_answers(k.peer, 1, 2);
    EXPECT_EQ(a.dont_haves, 1);
    EXPECT_EQ(a.rejects, 1);

    std::vector<std::string> reported;
    ASSERT_TRUE(k.s.f.wait_for([&] {
        std::vector<alert*> all;
        k.s.f.ses().alerts().get_all(all);
        for (file_error_alert const* e : test::alerts_of<file_error_alert>(all))
        {
            EXPECT_EQ(e->error, errors::make_error_code(errors::file_too_short));
            EXPECT_EQ(e->op, operation_t::file_read);
            EXPECT_TRUE(e->handle.is_valid());
            reported.emplace_back(e->filename());
        }
        return !reported.empty();
    }));
    EXPECT_EQ(reported, std::vector<std::string>{k.tor.path_in(k.s.files.path(), 0)});

    // What is still on disk is served as before, its read time going into the session's average. A
    // read under 20 us adds nothing to the average (5 % of it rounds down to 0), so this one is held
    // for a few milliseconds.
    EXPECT_EQ(k.s.f.counter(aux::counters::request_latency), 0);
    k.s.f.loop.on_network_thread([&] { k.faults->held_reads = {piece_index_t(0)}; });
    k.peer.write(test::request_message(0, 0, 16384));
    std::size_t held = 0;
    for (int i = 0; i < 500 && held == 0; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        k.s.f.loop.on_network_thread([&] { held = k.faults->held_completions.size(); });
    }
    ASSERT_EQ(held, 1u);
    k.s.f.loop.on_network_thread([&] { k.faults->release_held(); });
    std::string const piece = test::next_message(k.peer, test::id_piece);
    ASSERT_GE(piece.size(), 9u);
    EXPECT_EQ(piece.substr(9), k.s.expected(0, 16384));
    EXPECT_GT(k.s.f.counter(aux::counters::request_latency), 0);
    EXPECT_FALSE(k.c->is_disconnecting());
}

TEST(serving_failures, only_more_than_100_failed_reads_in_a_row_close_the_connection)
{
    cut_short_seed k;
    // 60 failures, a good read that ends the run, 100 failures: never more than 100 in a row.
    k.ask_for_missing_bytes(60);
    answers a = read_answers(k.peer, 60, 2);
    EXPECT_EQ(a.dont_haves, 60);
    EXPECT_EQ(a.rejects, 60);
    EXPECT_EQ(k.s.fetch(k.peer, 0, 16384), k.s.expected(0, 16384));
    k.ask_for_missing_bytes(100);
    a = read_answers(k.peer, 100, 2);
    EXPECT_EQ(a.dont_haves, 100);
    EXPECT_EQ(a.rejects, 100);
    EXPECT_EQ(a.pieces, 0);
    EXPECT_FALSE(k.c->is_disconnecting());

    // The 101st in a row.
    k.ask_for_missing_bytes(1);
    ASSERT_TRUE(k.s.f.wait_for([&] { return k.c->is_disconnecting(); }));
    bool closed_for_the_read = false;
    for (auto const& seen : k.s.f.pop_alerts())
        if (seen.type == peer_disconnected_alert::alert_type && seen.op == operation_t::file_read
            && seen.error == errors::make_error_code(errors::file_too_short))
            closed_for_the_read = true;
    EXPECT_TRUE(closed_for_the_read);
}

} // namespace
} // namespace quillon
