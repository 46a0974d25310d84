// Everything a connection says in answer to one read of a scripted peer on 127.0.0.1 leaves in one
// socket write: the replies of the message handlers and the block requests they asked for alike.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "peer/seeding_peer.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

// The sizes of the socket writes the connection started, in order.
std::vector<int> writes(std::vector<peer_fixture::seen_alert> const& alerts)
{
    std::vector<int> out;
    for (auto const& a : alerts)
    {
        if (a.type != peer_log_alert::alert_type || a.event != peer_log_event::ASYNC_WRITE) continue;
        std::size_t const at = a.message.find("bytes: ");
        if (at != std::string::npos) out.push_back(std::stoi(a.message.substr(at + 7)));
    }
    return out;
}

// The ids of the messages in `bytes`, which hold whole messages.
std::string ids(std::string const& bytes)
{
    std::string out;
    for (std::size_t at = 0; at + 5 <= bytes.size();)
    {
        auto const* p = reinterpret_cast<unsigned char const*>(bytes.data() + at);
        std::size_t const length =
            (std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3];
        out += std::to_string(int(p[4])) + " ";
        at += 4 + length;
    }
    return out;
}

// What the peer reads: whole messages until their ids are `expected`, or 20 came.
std::string read_answer(raw_peer& peer, std::string const& expected)
{
    std::string got;
    for (int i = 0; i < 20 && ids(got) != expected; ++i)
    {
        std::string const length = peer.read(4);
        if (length.size() != 4) break;
        auto const* p = reinterpret_cast<unsigned char const*>(length.data());
        got +=
            length + peer.read((std::size_t(p[0]) << 24) | (std::size_t(p[1]) << 16) | (std::size_t(p[2]) << 8) | p[3]);
    }
    return got;
}

TEST(wire_one_write, what_one_handler_says_leaves_in_one_write)
{
    struct row
    {
        char const* name;
        // Sent and answered before: HAVE_ALL makes us interested (INTERESTED comes back).
        bool peer_has_all;
        std::string read;
        // The ids of the answer, in order, and the sizes of the writes that carried it.
        char const* answer;
        std::vector<int> writes;
    };
    std::vector<row> const rows{
        // Five ALLOWED_FAST grants, UNCHOKE (a slot is free) and REJECT (we have nothing).
        {"interested and a request",
         false,
         message("\x02") + request_message(1, 0, 16384),
         "17 17 17 17 17 1 16 ",
         {5 * 9 + 5 + 17}},
        // The blocks asked for on UNCHOKE go with the reply to INTERESTED (UNCHOKE; a seed is
        // granted no allowed-fast set): up to the first desired queue size of four REQUESTs.
        {"unchoke and interested", true, message("\x01") + message("\x02"), "1 6 6 6 6 ", {5 + 4 * 17}},
        // A seed makes us interested at once: the blocks asked for on UNCHOKE go with INTERESTED.
        {"have-all and unchoke", false, message("\x0e") + message("\x01"), "2 6 6 6 6 ", {5 + 4 * 17}},
        // Interest in pieces 0 to 8 (00000003 05 FF 80) is decided after the read, and asks for its
        // blocks in one later send.
        {"bitfield and unchoke", false, message("\x05\xff\x80") + message("\x01"), "2 6 6 6 6 ", {5, 4 * 17}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        bt_fixture f;
        raw_peer peer;
        auto const c = f.connected_to(peer);
        if (r.peer_has_all)
        {
            peer.write(message("\x0e"));
            EXPECT_EQ(ids(read_answer(peer, "2 ")), "2 ");
        }
        ASSERT_TRUE(f.wait_for([&] { return c->send_buffer().empty(); }));
        f.pop_alerts();

        peer.write(r.read);
        EXPECT_EQ(ids(read_answer(peer, r.answer)), r.answer);
        ASSERT_TRUE(f.wait_for([&] { return c->send_buffer().empty(); }));
        EXPECT_EQ(writes(f.pop_alerts()), r.writes);
    }
}

} // namespace
} // namespace quillon::test
