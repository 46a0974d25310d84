// A seeding torrent whose file was cut short after its check serves a scripted peer on 127.0.0.1:
// each block it cannot read is answered with DONT_HAVE and REJECT and reported as a file error,
// and only an unbroken run of more than 100 failed reads closes the connection.
#include <filesystem>
#include <string>
#include <vector>

#include "peer/seeding_peer.hpp"
#include "support/alert_helpers.hpp"
#include "support/settings_packs.hpp"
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

// A single-file torrent of four 16 KiB pieces, seeding; its file then loses all but piece 0.
struct cut_short_seed
{
    test::payload_torrent tor = test::make_v1_torrent({{"a", 4 * 16384}}, 16384);
    test::seeding_torrent s{tor, {}};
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

    // What is still on disk is served as before, its read time going into the session's average.
    EXPECT_EQ(k.s.f.counter(aux::counters::request_latency), 0);
    EXPECT_EQ(k.s.fetch(k.peer, 0, 16384), k.s.expected(0, 16384));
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
