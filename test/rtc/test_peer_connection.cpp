// Two peer connections on loopback: negotiation, a "webtorrent" channel both ways, refusals and
// closing.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/stun_message.hpp"

#include "rtc/rtc_test_support.hpp"

namespace quillon::rtc {
namespace {

using test::negotiated_pair;

// Connects two in-process peers by offer and answer, then checks what each side sees: messages,
// addresses, state changes, close notices and refusals. Where both ends are needed, a
// negotiated_pair is built, negotiated and, if the link should come up, waited on until its
// channel is open. Callbacks write plain locals inside board.update and the test thread reads them
// in the predicate of board.wait_for, so those locals are declared before the connection that may
// call back. Payloads come from one seeded byte pattern, so both ends can be compared without
// keeping the data apart.
binary bytes_of(std::size_t size, unsigned seed)
{
    binary data(size);
    // 31 is odd, so the pattern passes through all 256 byte values before it repeats, and a long
    // payload that lost or gained a few bytes compares unequal. With seed 1 it starts 1, 32, 63.
    for (std::size_t i = 0; i < size; ++i) data[i] = std::byte((i * 31 + seed) & 0xff);
    return data;
}

// Searches from the end because an IPv6 address has colons of its own: "::1:40000" gives "40000".
// A text without a colon comes back whole, since npos + 1 wraps to 0.
std::string port_text(std::string const& address) { return address.substr(address.rfind(':') + 1); }

// The description with its candidates on 127.0.0.1 and ::1 alone, in that order.
std::string loopback_candidates(std::string const& sdp, std::string type)
{
    auto description = parse_sdp(sdp, std::move(type));
    std::vector<ice_candidate> kept;
    // The addresses drive the outer loop, so the result follows this list whatever the order in
    // the incoming text. An address without a candidate is simply left out.
    for (char const* address : {"127.0.0.1", "::1"})
        for (auto const& candidate : description.candidates)
            if (candidate.address.address() == boost::asio::ip::make_address(address)) kept.push_back(candidate);
    description.candidates = std::move(kept);
    return write_sdp(description);
}

// The steps build on each other: descriptions and addresses are read once both sides are
// connected, the first direction is drained to empty before the reply goes back, and the oversized
// send comes last.
TEST(peer_connection, opens_a_channel_and_moves_messages_both_ways)
{
    // What the callbacks write outlives the pair, which stops them.
    std::size_t arrivals = 0;
    bool offered_got = false;
    negotiated_pair pair;
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.wait_open());
    // The states come in through callbacks, so they are waited for in their own right instead of
    // being inferred from the open channel.
    EXPECT_TRUE(pair.board.wait_for([&] {
        return pair.offerer_state == PeerConnection::State::Connected
               && pair.answerer_state == PeerConnection::State::Connected;
    }));

    auto const offer = std::string(*pair.offerer->localDescription());
    // actpass leaves the DTLS role to the answerer, which takes active below and so starts the
    // handshake.
    EXPECT_NE(offer.find("a=setup:actpass"), std::string::npos);
    EXPECT_NE(offer.find(" 127.0.0.1 "), std::string::npos) << offer;
    EXPECT_NE(std::string(*pair.answerer->localDescription()).find("a=setup:active"), std::string::npos);
    EXPECT_EQ(pair.answered->label(), "webtorrent");
    EXPECT_TRUE(pair.answered->isOpen());
    EXPECT_EQ(pair.offered->maxMessageSize(), local_max_message_size);
    // The port check that follows dereferences both values, so an empty one has to end the test
    // here.
    ASSERT_TRUE(pair.offerer->remoteAddress());
    ASSERT_TRUE(pair.answerer->localAddress());
    // Each side names the other's socket; the pairs they send on may differ.
    EXPECT_EQ(port_text(*pair.offerer->remoteAddress()), port_text(*pair.answerer->localAddress()));
    EXPECT_EQ(port_text(*pair.answerer->remoteAddress()), port_text(*pair.offerer->localAddress()));

    // Must be in place before the first send, since arrivals is compared with the number of
    // messages sent.
    pair.answered->onAvailable([&] { pair.board.update([&] { ++arrivals; }); });
    // The sizes cover the edges: a message of exactly the permitted maximum, and an empty one that
    // must still arrive as a message of its own.
    std::vector<message_variant> const sent = {bytes_of(100, 1), std::string("text"),
                                               bytes_of(local_max_message_size, 2), binary{}};
    for (auto const& message : sent) pair.offered->send(message);
    // Payload bytes only: 100 + 4 for "text" + 262144, and nothing for the empty message, which
    // makes 262248.
    std::size_t const total = 100 + 4 + local_max_message_size;
    // One notice per message, the empty one included.
    ASSERT_TRUE(pair.board.wait_for([&] { return arrivals == sent.size(); }));
    EXPECT_EQ(pair.answered->availableAmount(), total);
    for (auto const& message : sent)
    {
        auto const received = pair.answered->receive();
        ASSERT_TRUE(received);
        // Comparing variants compares the alternative too, so text that came back as binary would
        // fail even with the same bytes.
        EXPECT_EQ(*received, message);
    }
    EXPECT_FALSE(pair.answered->receive());
    EXPECT_EQ(pair.answered->availableAmount(), 0u);

    pair.offered->onAvailable([&] { pair.board.update([&] { offered_got = true; }); });
    pair.answered->send(bytes_of(5, 3));
    ASSERT_TRUE(pair.board.wait_for([&] { return offered_got; }));
    // An empty optional is unequal to any message, so this needs no separate check that something
    // was received.
    EXPECT_EQ(pair.offered->receive(), message_variant(bytes_of(5, 3)));

    // One byte more than the largest message that went through above, 262145 against 262144, is
    // refused by an exception and not by a false return.
    EXPECT_THROW(pair.offered->send(bytes_of(local_max_message_size + 1, 0)), std::invalid_argument);
}

TEST(peer_connection, each_side_names_the_pair_it_sends_on)
{
    // The offerer checks 127.0.0.1, then ::1, nominating both, and keeps the first that answers;
    // the answerer moves to the pair nominated last.
    negotiated_pair pair;
    // The first function rewrites the answer and the second the offer. SDP text does not say which
    // of the two it is, so each lambda has to name the type for parsing.
    ASSERT_TRUE(pair.negotiate([](std::string sdp) { return loopback_candidates(sdp, "answer"); },
                               [](std::string sdp) { return loopback_candidates(sdp, "offer"); }));
    ASSERT_TRUE(pair.wait_open());
    auto const port_of = [](PeerConnection const& connection) {
        return std::to_string(connection.localDescription()->parsed().candidates.at(0).address.port());
    };
    std::string const offerer_port = port_of(*pair.offerer);
    std::string const answerer_port = port_of(*pair.answerer);
    EXPECT_EQ(pair.offerer->remoteAddress(), "127.0.0.1:" + answerer_port);
    EXPECT_EQ(pair.offerer->localAddress(), "127.0.0.1:" + offerer_port);
    // The address is written without brackets, so with port 40000 the expected text is
    // "::1:40000".
    EXPECT_EQ(pair.answerer->remoteAddress(), "::1:" + offerer_port);
    EXPECT_EQ(pair.answerer->localAddress(), "::1:" + answerer_port);
}

TEST(peer_connection, a_sender_faster_than_the_link_buffers_and_hears_when_it_drained)
{
    bool low = false;
    std::size_t received = 0;
    negotiated_pair pair;
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(pair.wait_open());
    // Set before the sending starts, so that the drain cannot finish before anyone listens for it.
    pair.offered->onBufferedAmountLow([&] { pair.board.update([&] { low = true; }); });
    // Each notice empties the whole queue, so a later notice may find nothing left and add nothing
    // to the total.
    pair.answered->onAvailable([&] {
        pair.board.update([&] {
            while (auto const message = pair.answered->receive()) received += std::get<binary>(*message).size();
        });
    });
    // Far more than the association's send buffer holds: some messages must wait in the channel.
    bool buffered = false;
    // 64 messages of 262144 bytes are 16777216 bytes in all.
    std::size_t const count = 64;
    // A false return from send means the message was buffered. The call stands left of the || so
    // that it runs in every round; with the operands swapped, the first buffered message would
    // stop all further sends and the byte total would never be reached.
    for (std::size_t i = 0; i < count; ++i)
        buffered = !pair.offered->send(bytes_of(local_max_message_size, 7)) || buffered;
    EXPECT_TRUE(buffered);
    // Both conditions are needed: low speaks of the sender's buffer alone, while the byte total
    // shows that the data reached the far end.
    ASSERT_TRUE(pair.board.wait_for([&] { return low && received == count * local_max_message_size; }));
    EXPECT_EQ(pair.offered->bufferedAmount(), 0u);
}

TEST(peer_connection, refuses_a_peer_whose_certificate_does_not_match_its_fingerprint)
{
    negotiated_pair pair;
    // Only the answer is altered, so it is the offerer that expects a certificate the answerer
    // does not have. Negotiation itself still succeeds, as the text stays well formed.
    ASSERT_TRUE(pair.negotiate([](std::string sdp) {
        // The search text is 22 characters long, so at is the index of the first hex digit.
        auto const at = sdp.find("a=fingerprint:sha-256 ") + 22;
        // Always yields a different valid digit: "A3" becomes "03" and "03" becomes "13". The
        // fingerprint still parses and the mismatch shows only when the certificate is compared.
        sdp[at] = sdp[at] == '0' ? '1' : '0';
        return sdp;
    }));
    EXPECT_TRUE(pair.board.wait_for([&] { return pair.offerer_state == PeerConnection::State::Failed; }));
    EXPECT_FALSE(pair.offered_open);
    EXPECT_FALSE(pair.offered->isOpen());
}

TEST(peer_connection, closing_a_channel_or_a_connection_closes_the_far_end)
{
    // Each round negotiates a pair of its own, because a closed one cannot serve the second case.
    for (bool const whole_connection : {false, true})
    {
        bool far_closed = false;
        negotiated_pair pair;
        ASSERT_TRUE(pair.negotiate());
        ASSERT_TRUE(pair.wait_open());
        pair.answered->onClosed([&] { pair.board.update([&] { far_closed = true; }); });
        if (whole_connection)
            pair.offerer->close();
        else
            pair.offered->close();
        // Waits for the near channel as well as the far notice, since neither end's closing
        // implies that the other has finished.
        EXPECT_TRUE(pair.board.wait_for([&] { return far_closed && pair.offered->isClosed(); })) << whole_connection;
        EXPECT_TRUE(pair.answered->isClosed());
        // A closed channel throws runtime_error, unlike an oversized message, which throws
        // invalid_argument.
        EXPECT_THROW(pair.answered->send(bytes_of(1, 0)), std::runtime_error);
    }
}

TEST(peer_connection, offers_the_reflexive_address_a_stun_server_reports)
{
    // A STUN server on loopback that answers every Binding request with its source, on a thread
    // of its own that stops once the socket is closed, or after a bounded time.
    boost::asio::io_context ioc;
    // Port 0 lets the system pick a free port, which is read back below for the server's
    // configuration text.
    boost::asio::ip::udp::socket server(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::array<std::uint8_t, 1500> buffer;
    boost::asio::ip::udp::endpoint from;
    // A std::function so that the handler can start the next receive by name. Everything is
    // captured by reference, and buffer and from are shared by all receives, which works because
    // the next one starts only after the reply is sent.
    std::function<void()> answer = [&] {
        server.async_receive_from(
            boost::asio::buffer(buffer), from, [&](boost::system::error_code const& ec, std::size_t size) {
                // Closing the socket completes the pending receive with an error. Returning
                // without a new receive leaves the context out of work, and the thread ends.
                if (ec) return;
                if (auto const request = parse_stun({buffer.data(), size}))
                {
                    auto const response = stun_writer(stun_class::success, stun_binding, request->transaction_id)
                                              .xor_mapped_address(from)
                                              .finish({});
                    boost::system::error_code send_error;
                    server.send_to(boost::asio::buffer(response), from, 0, send_error);
                }
                answer();
            });
    };
    // The first receive has to be pending before the thread starts, or run_for would find no work
    // and return at once.
    answer();
    std::thread responder([&] { ioc.run_for(std::chrono::seconds(60)); });

    test::event_board board;
    bool gathered = false;
    Configuration config;
    config.iceServers.emplace_back("stun:127.0.0.1:" + std::to_string(server.local_endpoint().port()));
    PeerConnection connection(config);
    connection.onGatheringStateChange([&](PeerConnection::GatheringState s) {
        board.update([&] { gathered = s == PeerConnection::GatheringState::Complete; });
    });
    auto const channel = connection.createDataChannel("webtorrent");
    // The result is kept and asserted only after the join: a failed ASSERT returns from the test,
    // and destroying a thread that is still joinable terminates the process.
    bool const done = board.wait_for([&] { return gathered; });
    // Posted so that the close runs on the thread that uses the socket, which must not be touched
    // from two threads at once.
    boost::asio::post(ioc, [&] {
        boost::system::error_code ec;
        server.close(ec);
    });
    responder.join();
    ASSERT_TRUE(done);
    auto const offer = connection.localDescription()->parsed();
    auto const reflexive =
        std::find_if(offer.candidates.begin(), offer.candidates.end(), [](auto const& c) { return c.type == "srflx"; });
    ASSERT_NE(reflexive, offer.candidates.end());
    // Client and server share the loopback, so the reported address equals a host one; the
    // candidate still has to be offered, and is found by its type.
    EXPECT_EQ(reflexive->address.address(), boost::asio::ip::make_address("127.0.0.1"));
}

TEST(peer_connection, reads_ice_server_texts)
{
    struct row
    {
        std::string text;
        std::string host;
        std::uint16_t port;
    };
    // The "stun:" prefix is optional, a missing port becomes 3478, and the brackets around an IPv6
    // address are not part of the host name.
    row const good[] = {
        {"stun.example.org:19302", "stun.example.org", 19302},
        {"stun:127.0.0.1:3479", "127.0.0.1", 3479},
        {"stun:stun.example.org", "stun.example.org", 3478},
        {"[::1]:5000", "::1", 5000},
    };
    for (auto const& r : good)
    {
        IceServer const server(r.text);
        EXPECT_EQ(server.hostname, r.host) << r.text;
        EXPECT_EQ(server.port, r.port) << r.text;
    }
    // The braces matter in the check: IceServer(bad) as a statement would declare a variable named
    // bad instead of converting the text. Among the refusals, 70000 exceeds a 16-bit port and
    // "a:b:c" has more than one colon without brackets.
    for (std::string const bad : {"", "stun:", ":3478", "host:port", "host:70000", "turn:host:3478", "a:b:c"})
        EXPECT_THROW(IceServer{bad}, std::invalid_argument) << bad;
}

TEST(peer_connection, refuses_descriptions_out_of_turn)
{
    PeerConnection fresh;
    negotiated_pair pair;
    ASSERT_TRUE(pair.negotiate());
    auto const answer = *pair.answerer->localDescription();
    auto const offer = *pair.offerer->localDescription();
    // fresh has made no offer, so there is nothing for an answer to complete.
    EXPECT_THROW(fresh.setRemoteDescription(answer), std::invalid_argument);
    // The offerer took its answer during negotiate; a second one is refused even though it comes
    // from the same peer.
    EXPECT_THROW(pair.offerer->setRemoteDescription(answer), std::invalid_argument);
    EXPECT_THROW(pair.offerer->setRemoteDescription(offer), std::invalid_argument);
    EXPECT_THROW(Description("v=0\r\nnot sdp", "offer"), std::invalid_argument);
}

TEST(peer_connection, callbacks_of_a_dropped_connection_never_run)
{
    // The layer's thread is held up while the owner drops its connection and channel, so that
    // everything they started runs after they are gone.
    test::layer_thread_hold hold;
    ASSERT_TRUE(hold.holding());
    // Atomic because a stray callback would write it from the layer's thread, without the board's
    // lock.
    std::atomic<bool> called{false};
    {
        auto connection = std::make_shared<PeerConnection>();
        connection->onGatheringStateChange([&](PeerConnection::GatheringState) { called = true; });
        connection->onStateChange([&](PeerConnection::State) { called = true; });
        auto channel = connection->createDataChannel("webtorrent");
        channel->onClosed([&] { called = true; });
        channel.reset();
        connection.reset();
    }
    hold.release();

    // A connection made after it runs on the same thread: once it gathered, the first is done.
    test::event_board board;
    bool gathered = false;
    PeerConnection later;
    later.onGatheringStateChange([&](PeerConnection::GatheringState s) {
        board.update([&] { gathered = s == PeerConnection::GatheringState::Complete; });
    });
    auto const channel = later.createDataChannel("webtorrent");
    ASSERT_TRUE(board.wait_for([&] { return gathered; }));
    // Has to wait until later has gathered: before that, false could just mean that the queued
    // work had not run yet.
    EXPECT_FALSE(called);
}

} // namespace
} // namespace quillon::rtc
