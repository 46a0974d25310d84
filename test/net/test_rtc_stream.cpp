// The data-channel stream over a real channel between two loopback peer connections: message
// boundaries, splitting, errors and closing.
#include "quillon/aux/rtc_stream.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "quillon/aux/data_channel_state.hpp"
#include "quillon/aux/rtc.hpp"
#include "quillon/aux/sctp_association.hpp"
#include "rtc/rtc_test_support.hpp"
#include "support/run_until.hpp"

namespace quillon {
namespace {

using aux::rtc_stream;

// Exercises rtc_stream, which reads and writes a message-based data channel as one byte stream.
// The fixture negotiates a loopback peer pair, waits for it to open and wraps the offerer's
// channel in the stream, while the tests play the far end through the raw answered channel. Stream
// handlers run while run_until drives ioc, whereas far-end callbacks report through pair.board, so
// a test drives ioc for its own completions and waits on the board for what the far end saw. Two
// tests do without the fixture: one builds a channel by hand, the other checks the parsing of
// endpoint texts.
struct io_result
{
    error_code ec;
    std::size_t bytes = 0;
};

struct rtc_stream_fixture : ::testing::Test
{
    // A fatal failure here makes GoogleTest skip the test body, so the tests may use stream
    // without checking that it was filled.
    void SetUp() override
    {
        ASSERT_TRUE(pair.negotiate());
        ASSERT_TRUE(pair.wait_open());
        stream.emplace(ioc, aux::rtc_stream_init{pair.offerer, pair.offered});
    }

    // The far end sends; the stream's side has it once its channel reports it all.
    void far_sends(std::vector<rtc::message_variant> const& messages, std::size_t total)
    {
        // total is compared with everything the channel still holds, not with this call's messages
        // alone, so unread bytes from an earlier call would end the wait too soon.
        for (auto const& m : messages) pair.answered->send(m);
        ASSERT_TRUE(test::run_until(ioc, [&] { return pair.offered->availableAmount() >= total; }));
    }

    // Turns an asynchronous read into a blocking one by running ioc until the handler has stored
    // its result. If that wait fails, the caller gets no error and zero bytes, and the failed
    // expectation marks the test.
    io_result read(std::span<char> buffer)
    {
        std::optional<io_result> result;
        stream->async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                [&](error_code const& ec, std::size_t n) {
                                    result = io_result{ec, n};
                                });
        EXPECT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
        return result.value_or(io_result{});
    }

    // Members are destroyed in reverse order, so the stream goes first, then the pair, and ioc
    // last, after what was built on it.
    boost::asio::io_context ioc;
    rtc::test::negotiated_pair pair;
    std::optional<rtc_stream> stream;
};

// Byte i holds the low eight bits of start + i, so a value tells its place: size 10 from start 20
// gives 20 to 29, and past 255 the count wraps to 0.
rtc::binary counting_bytes(std::size_t size, unsigned start)
{
    rtc::binary b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = std::byte((start + i) & 0xff);
    return b;
}

TEST_F(rtc_stream_fixture, reads_messages_as_one_byte_stream)
{
    far_sends({counting_bytes(100, 0)}, 100);
    std::array<char, 60> first{};
    auto const r1 = read(first);
    EXPECT_FALSE(r1.ec);
    EXPECT_EQ(r1.bytes, 60u);
    error_code ec;
    EXPECT_EQ(stream->available(ec), 40u);
    std::array<char, 40> rest{};
    auto const r2 = read(rest);
    EXPECT_EQ(r2.bytes, 40u);
    EXPECT_EQ(std::uint8_t(rest[0]), 60);
    EXPECT_EQ(std::uint8_t(rest[39]), 99);

    // Three messages of 10 through one buffer of 25: two whole and half the third, 5 kept.
    far_sends({counting_bytes(10, 0), counting_bytes(10, 10), counting_bytes(10, 20)}, 30);
    std::array<char, 25> some{};
    EXPECT_EQ(stream->read_some(boost::asio::buffer(some), ec), 25u);
    EXPECT_FALSE(ec);
    // Index 24 falls on the fifth byte of the third message, which starts at 20, so its value is
    // 24; the next read must then begin with 25.
    EXPECT_EQ(std::uint8_t(some[24]), 24);
    EXPECT_EQ(stream->available(ec), 5u);
    std::array<char, 16> last{};
    EXPECT_EQ(stream->read_some(boost::asio::buffer(last), ec), 5u);
    EXPECT_EQ(std::uint8_t(last[0]), 25);
    EXPECT_EQ(stream->read_some(boost::asio::buffer(last), ec), 0u);
    EXPECT_EQ(ec, boost::asio::error::would_block);
}

TEST_F(rtc_stream_fixture, cuts_writes_at_the_channels_largest_message)
{
    std::vector<std::size_t> sizes;
    // The loop empties the channel, so messages that arrived together are each counted. sizes
    // changes inside board.update because the test looks at it inside board.wait_for.
    pair.answered->onAvailable([&] {
        pair.board.update([&] {
            while (auto const m = pair.answered->receive()) sizes.push_back(std::get<rtc::binary>(*m).size());
        });
    });
    std::size_t const max = pair.offered->maxMessageSize();
    // Two full messages and a remainder of 123 bytes, so both the cut at the limit and a shorter
    // last piece are seen.
    std::vector<char> data(max * 2 + 123, 'x');
    std::optional<io_result> result;
    stream->async_write_some(boost::asio::buffer(data), [&](error_code const& ec, std::size_t n) {
        result = io_result{ec, n};
    });
    ASSERT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
    EXPECT_FALSE(result->ec);
    EXPECT_EQ(result->bytes, data.size());
    // The write's completion says nothing about arrival, so what the far end received is awaited
    // separately, through the board.
    ASSERT_TRUE(pair.board.wait_for([&] { return sizes.size() == 3; }));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{max, max, 123}));
}

TEST_F(rtc_stream_fixture, a_write_the_channel_buffers_completes_once_the_buffer_drained)
{
    std::size_t received = 0;
    pair.answered->onAvailable([&] {
        pair.board.update([&] {
            while (auto const m = pair.answered->receive()) received += std::get<rtc::binary>(*m).size();
        });
    });
    // Several times what the association's send buffer takes: the channel keeps the rest.
    std::vector<char> const data(16 * pair.offered->maxMessageSize(), 'x');
    std::optional<io_result> result;
    std::size_t buffered_at_completion = 0;
    // The buffered amount is sampled inside the handler, because a later look could find it
    // drained even if the write had not waited.
    stream->async_write_some(boost::asio::buffer(data), [&](error_code const& ec, std::size_t n) {
        buffered_at_completion = pair.offered->bufferedAmount();
        result = io_result{ec, n};
    });
    // Taken before ioc runs, this shows that the channel really holds bytes back; without it the
    // zero checked at completion would prove nothing.
    EXPECT_GT(pair.offered->bufferedAmount(), 0u);
    ASSERT_TRUE(test::run_until(
        ioc, [&] { return result.has_value(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(result->ec);
    EXPECT_EQ(result->bytes, data.size());
    EXPECT_EQ(buffered_at_completion, 0u);
    EXPECT_TRUE(pair.board.wait_for([&] { return received == data.size(); }, std::chrono::seconds(60)));
    // received goes with this body: the callback goes first, and one already running finishes.
    pair.answered->onAvailable(nullptr);
    EXPECT_TRUE(rtc::test::settle_layer_thread());
}

TEST(rtc_stream, a_send_the_channel_refuses_fails_the_write_with_a_broken_pipe)
{
    // A channel that still reads as open over an association that cannot send (never started, as
    // one whose socket is already gone), as in the moment between a lost association and its
    // channels hearing of it.
    auto const association =
        std::make_shared<rtc::sctp_association>(true, rtc::default_sctp_port, 0, rtc::sctp_association::callbacks{});
    auto const state = std::make_shared<rtc::data_channel_state>("webtorrent");
    state->state = rtc::data_channel_state::phase::open;
    state->stream = 0;
    state->association = association;
    auto const channel = std::make_shared<rtc::DataChannel>(state);
    // Guards the premise: the error must come from the refused send, not from a channel that
    // already counts as closed.
    ASSERT_TRUE(channel->isOpen());

    boost::asio::io_context ioc;
    rtc_stream stream(ioc, aux::rtc_stream_init{std::make_shared<rtc::PeerConnection>(), channel});
    std::vector<char> const data(100, 'x');
    std::optional<io_result> result;
    stream.async_write_some(boost::asio::buffer(data), [&](error_code const& ec, std::size_t n) {
        result = io_result{ec, n};
    });
    ASSERT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
    EXPECT_EQ(result->ec, boost::asio::error::broken_pipe);
    EXPECT_EQ(result->bytes, 0u);
    // The failure leaves no write behind: the next one is tried afresh, not refused as a second.
    result.reset();
    stream.async_write_some(boost::asio::buffer(data), [&](error_code const& ec, std::size_t n) {
        result = io_result{ec, n};
    });
    ASSERT_TRUE(test::run_until(ioc, [&] { return result.has_value(); }));
    EXPECT_EQ(result->ec, boost::asio::error::broken_pipe);
}

TEST_F(rtc_stream_fixture, answers_misuse_and_text_with_errors)
{
    std::array<char, 8> buffer{};
    // A second read while one waits.
    std::optional<io_result> waiting;
    stream->async_read_some(boost::asio::buffer(buffer), [&](error_code const& ec, std::size_t n) {
        waiting = io_result{ec, n};
    });
    std::array<char, 8> other{};
    // The refusal goes to the newcomer alone; the first read stays pending, as the bad_message it
    // gets later shows.
    EXPECT_EQ(read(other).ec, boost::asio::error::operation_not_supported);

    // Text where bytes are expected fails the waiting read.
    pair.answered->send(std::string("hello"));
    ASSERT_TRUE(test::run_until(ioc, [&] { return waiting.has_value(); }));
    EXPECT_EQ(waiting->ec, error_code(boost::system::errc::bad_message, boost::system::generic_category()));

    // A stream with no channel is not connected.
    rtc_stream none(ioc);
    std::optional<io_result> unconnected;
    none.async_write_some(boost::asio::buffer(buffer), [&](error_code const& ec, std::size_t n) {
        unconnected = io_result{ec, n};
    });
    ASSERT_TRUE(test::run_until(ioc, [&] { return unconnected.has_value(); }));
    EXPECT_EQ(unconnected->ec, boost::asio::error::not_connected);
}

TEST_F(rtc_stream_fixture, closing_either_end_fails_the_waiting_read)
{
    std::array<char, 8> buffer{};
    std::optional<io_result> waiting;
    stream->async_read_some(boost::asio::buffer(buffer), [&](error_code const& ec, std::size_t n) {
        waiting = io_result{ec, n};
    });
    pair.answered->close();
    ASSERT_TRUE(test::run_until(ioc, [&] { return waiting.has_value(); }));
    // A close by the far end reaches the waiting read as connection_reset, while a read begun
    // afterwards gets not_connected.
    EXPECT_EQ(waiting->ec, boost::asio::error::connection_reset);
    EXPECT_EQ(read(buffer).ec, boost::asio::error::not_connected);

    rtc::test::negotiated_pair second;
    ASSERT_TRUE(second.negotiate());
    ASSERT_TRUE(second.wait_open());
    rtc_stream ours(ioc, aux::rtc_stream_init{second.offerer, second.offered});
    // Without the reset, the value left from the first half would satisfy the wait below at once.
    waiting.reset();
    ours.async_read_some(boost::asio::buffer(buffer), [&](error_code const& ec, std::size_t n) {
        waiting = io_result{ec, n};
    });
    error_code ec;
    ours.close(ec);
    ASSERT_TRUE(test::run_until(ioc, [&] { return waiting.has_value(); }));
    // A close from this side gives operation_aborted, so a reader can tell its own close from the
    // peer's.
    EXPECT_EQ(waiting->ec, boost::asio::error::operation_aborted);
    EXPECT_FALSE(ours.is_open());
}

TEST_F(rtc_stream_fixture, names_both_ends_of_the_selected_pair)
{
    error_code ec;
    auto const remote = stream->remote_endpoint(ec);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(remote.address().is_loopback());
    EXPECT_EQ(aux::parse_rtc_endpoint(*pair.offerer->remoteAddress(), ec), remote);
    auto const local = stream->local_endpoint(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(aux::parse_rtc_endpoint(*pair.offerer->localAddress(), ec), local);
    // The far end is the answerer's socket, whichever pair the answerer itself sends on.
    EXPECT_EQ(remote.port(), aux::parse_rtc_endpoint(*pair.answerer->localAddress(), ec).port());
}

TEST(rtc_stream, reads_endpoint_texts)
{
    using boost::asio::ip::make_address;
    using boost::asio::ip::tcp;
    struct row
    {
        std::string text;
        tcp::endpoint expected;
        bool fails;
    };
    tcp::endpoint const none(boost::asio::ip::address_v4::any(), 0);
    // The port follows the last colon, which is how fe80::1:6881 splits into fe80::1 and 6881
    // without brackets. A port above 65535 keeps its low 16 bits, so 72417 becomes 72417 - 65536 =
    // 6881, but a number with far too many digits fails, as do a missing port, letters and an
    // unreadable address.
    row const rows[] = {
        {"10.0.0.1:6881", {make_address("10.0.0.1"), 6881}, false},
        {"fe80::1:6881", {make_address("fe80::1"), 6881}, false},
        {"10.0.0.1:72417", {make_address("10.0.0.1"), 72417 % 65536}, false},
        {"10.0.0.1", none, true},
        {"10.0.0.1:", none, true},
        {"10.0.0.1:port", none, true},
        {"10.0.0.1:99999999999999999999999", none, true},
        {"not-an-address:80", none, true},
    };
    for (auto const& r : rows)
    {
        error_code ec;
        EXPECT_EQ(aux::parse_rtc_endpoint(r.text, ec), r.expected) << r.text;
        EXPECT_EQ(bool(ec), r.fails) << r.text;
    }
}

} // namespace
} // namespace quillon
