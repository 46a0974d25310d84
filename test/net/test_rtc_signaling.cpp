// Two signalling objects on loopback: offers answered through the records a tracker would relay,
// channels handed over, batches, limits, duplicates, timeouts and the log lines.
#include "quillon/aux/rtc_signaling.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "quillon/aux/rtc.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/settings_pack.hpp"
#include "rtc/rtc_test_support.hpp"
#include "support/run_until.hpp"

namespace quillon {
namespace {

using aux::rtc_answer;
using aux::rtc_offer;
using aux::rtc_signaling;

// Stands in for the torrent that owns a signalling: it supplies the peer id and settings and
// records log lines and opened streams for the tests to inspect. It must outlive the signalling,
// which keeps a pointer to it.
struct fake_torrent final : aux::rtc_signaling_owner
{
    explicit fake_torrent(char id)
    {
        // A peer id is 20 bytes, here the same character throughout, so two torrents differ by
        // their letter.
        own_id = sha1_hash(std::string(20, id).c_str());
        config.set_str(settings_pack::webtorrent_stun_server, "");
    }

    sha1_hash const& peer_id() const noexcept override { return own_id; }
    aux::session_settings const& settings() const override { return config; }
    // The log lines are what many tests wait for or check, so logging has to be on.
    bool should_log() const override { return true; }
    void debug_log(char const* fmt, ...) const noexcept override
    {
        char line[512];
        va_list args;
        va_start(args, fmt);
        // Lines longer than 511 characters are cut, which keeps the terminator inside the buffer.
        std::vsnprintf(line, sizeof(line), fmt, args);
        va_end(args);
        lines.emplace_back(line);
    }
    // Compares whole lines; a line that ends in a varying reason needs a prefix search instead.
    bool logged(std::string const& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

    sha1_hash own_id;
    aux::session_settings config;
    // Mutable because debug_log is const in the interface it overrides.
    mutable std::vector<std::string> lines;
    std::vector<aux::rtc_stream_init> streams;
};

// While it lives no descriptor can be opened: the soft limit is the lowest free descriptor.
class no_descriptor_left
{
public:
    // open returns the lowest unused descriptor, and the soft limit is one more than the highest
    // number allowed. With 0 to 6 in use, open gives 7, and a limit of 7 leaves no number free.
    // Descriptors already open keep working.
    no_descriptor_left()
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        int const lowest_free = ::open("/dev/null", O_RDONLY);
        ::close(lowest_free);
        // Copying the saved limits leaves the hard limit as it was, so the destructor may raise
        // the soft one again.
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~no_descriptor_left() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
    // A copy would restore the limit a second time, perhaps while another instance still needs it
    // lowered.
    no_descriptor_left(no_descriptor_left const&) = delete;
    no_descriptor_left& operator=(no_descriptor_left const&) = delete;

private:
    rlimit m_saved{};
};

// Held by a signalling's stream handler, it tells which thread destroyed the signalling.
struct destruction_witness
{
    explicit destruction_witness(std::atomic<std::thread::id>& destroyed_on) : thread(destroyed_on) {}
    // Runs when the last shared_ptr to the witness goes. A test must therefore keep none of its
    // own, or the recorded thread would not be that of the signalling's destruction.
    ~destruction_witness() { thread = std::this_thread::get_id(); }
    destruction_witness(destruction_witness const&) = delete;
    destruction_witness& operator=(destruction_witness const&) = delete;

    // Belongs to the test and must outlive the signalling. It is atomic because the destructor
    // could run on the layer's thread while the test polls the value.
    std::atomic<std::thread::id>& thread;
};

struct signaling_fixture : ::testing::Test
{
    std::shared_ptr<rtc_signaling> make(fake_torrent& t) { return make(t, ioc); }
    // The owner's context may differ from the fixture's, so that a test can let one side stand
    // still while the other runs.
    std::shared_ptr<rtc_signaling> make(fake_torrent& t, boost::asio::io_context& owner_context,
                                        std::shared_ptr<destruction_witness> witness = nullptr)
    {
        // The stream handler holds the torrent by reference and the witness by value, tying the
        // witness's life to that of the handler.
        return std::make_shared<rtc_signaling>(owner_context, &t,
                                               [&t, witness](aux::rtc_stream_init init) { t.streams.push_back(init); });
    }

    // Local offers of `from`, relayed as a tracker would, their answers routed back.
    std::vector<rtc_offer> offers_of(rtc_signaling& from, int count)
    {
        // An optional tells "not called yet" from "called with no offers".
        std::optional<std::vector<rtc_offer>> offers;
        from.generate_offers(count, [&](error_code const& ec, std::vector<rtc_offer> o) {
            EXPECT_FALSE(ec);
            offers = std::move(o);
        });
        // Only the fixture's context is run here, so this helper does not suit a signalling made
        // on another one.
        EXPECT_TRUE(test::run_until(ioc, [&] { return offers.has_value(); }));
        // On a timeout the result is an empty vector, so callers that index into it check its size
        // first.
        return offers.value_or(std::vector<rtc_offer>{});
    }
    void relay(std::vector<rtc_offer> offers, rtc_signaling& to)
    {
        for (auto& offer : offers)
        {
            // Set on this function's own copy of the offers, leaving the caller's untouched. The
            // answers gather in the fixture, so a test that loops has to clear them between
            // rounds.
            offer.answer_callback = [this](sha1_hash const&, rtc_answer const& answer) { answers.push_back(answer); };
            to.process_offer(offer);
        }
    }

    boost::asio::io_context ioc;
    std::vector<rtc_answer> answers;
};

TEST_F(signaling_fixture, an_offer_answered_opens_a_channel_on_both_sides)
{
    fake_torrent a('a'), b('b');
    auto const sa = make(a);
    auto const sb = make(b);
    EXPECT_TRUE(a.logged("*** RTC signaling created"));
    auto const offers = offers_of(*sa, 1);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].peer_id, a.own_id);
    EXPECT_NE(offers[0].sdp.find("webrtc-datachannel"), std::string::npos);

    relay(offers, *sb);
    ASSERT_TRUE(test::run_until(ioc, [&] { return answers.size() == 1; }));
    // The offer id is what ties an answer to its negotiation, and process_answer finds the offer
    // by it.
    EXPECT_EQ(answers[0].offer_id, offers[0].offer_id);
    EXPECT_TRUE(b.logged("*** RTC signaling generated answer"));
    sa->process_answer(answers[0]);
    ASSERT_TRUE(test::run_until(ioc, [&] { return a.streams.size() == 1 && b.streams.size() == 1; }));
    EXPECT_TRUE(a.logged("*** RTC data channel open"));
    EXPECT_TRUE(a.streams[0].data_channel->isOpen());
    // The answering side did not name this channel; it learns the label from the side that made
    // the offer.
    EXPECT_EQ(b.streams[0].data_channel->label(), "webtorrent");

    // The negotiation is over: a second answer finds no offer.
    sa->process_answer(answers[0]);
    EXPECT_TRUE(a.logged("*** RTC signaling ignored answer for unknown offer"));
}

TEST_F(signaling_fixture, batches_take_offers_in_order_and_zero_is_answered_at_once)
{
    fake_torrent a('a');
    auto const sa = make(a);
    bool empty_called = false;
    sa->generate_offers(0, [&](error_code const& ec, std::vector<rtc_offer> o) { empty_called = !ec && o.empty(); });
    // Nothing has run the context yet, so an empty batch is answered inside the call.
    EXPECT_TRUE(empty_called);

    std::vector<std::size_t> delivered;
    sa->generate_offers(2, [&](error_code const&, std::vector<rtc_offer> o) { delivered.push_back(o.size()); });
    sa->generate_offers(1, [&](error_code const&, std::vector<rtc_offer> o) { delivered.push_back(o.size()); });
    ASSERT_TRUE(test::run_until(ioc, [&] { return delivered.size() == 2; }));
    // The batches are served first come, first served: the first gets its two offers before the
    // second gets its one.
    EXPECT_EQ(delivered, (std::vector<std::size_t>{2, 1}));
    EXPECT_TRUE(a.logged("*** RTC signaling generating 2 offers"));
}

TEST_F(signaling_fixture, remote_offers_are_limited_and_duplicates_ignored)
{
    fake_torrent a('a'), b('b');
    auto const sa = make(a);
    auto const sb = make(b);
    // One slot only: the first offer takes it and the later ones meet the full limit.
    b.config.set_int(settings_pack::max_webtorrent_offers, 1);
    auto const offers = offers_of(*sa, 2);
    ASSERT_EQ(offers.size(), 2u);
    relay({offers[0]}, *sb);
    relay({offers[0]}, *sb);
    // The limit is already reached here, so this line also shows that duplicates are recognised
    // before the limit is checked.
    EXPECT_TRUE(b.logged("*** RTC signaling ignored duplicate offer"));
    relay({offers[1]}, *sb);
    EXPECT_TRUE(b.logged("*** RTC signaling rejected offer: connection limit reached"));

    // A broken offer is refused with its reason.
    b.config.set_int(settings_pack::max_webtorrent_offers, 5);
    // Keeps the id of the offer rejected above. That rejection must not have recorded the id, or
    // this would be ignored as a duplicate before its description is read.
    rtc_offer broken = offers[1];
    broken.sdp = "v=0\r\n";
    sb->process_offer(broken);
    // The text after the prefix is the layer's own reason, so it is not compared.
    EXPECT_TRUE(std::any_of(b.lines.begin(), b.lines.end(),
                            [](auto const& l) { return l.starts_with("*** Failed to set remote RTC offer: "); }));

    b.config.set_int(settings_pack::max_webtorrent_offers, -3);
    auto const more = offers_of(*sa, 1);
    // The same rejection was logged earlier in this test and would otherwise satisfy the check
    // below. A negative limit leaves no room for any offer.
    b.lines.clear();
    relay(more, *sb);
    EXPECT_TRUE(b.logged("*** RTC signaling rejected offer: connection limit reached"));
}

TEST_F(signaling_fixture, an_unanswered_offer_times_out_and_close_detaches)
{
    fake_torrent a('a');
    a.config.set_int(settings_pack::webtorrent_connection_timeout, 0); // at least a second
    auto const sa = make(a);
    auto const offers = offers_of(*sa, 1);
    ASSERT_EQ(offers.size(), 1u);
    // No answer is ever given, so the timeout alone ends the negotiation, and no stream is handed
    // over.
    ASSERT_TRUE(test::run_until(ioc, [&] { return a.logged("*** RTC negotiation failed"); }));
    EXPECT_TRUE(a.streams.empty());

    // An answer for an offer already given up; then close, after which nothing is logged.
    sa->process_answer(rtc_answer{offers[0].offer_id, sha1_hash(), "v=0"});
    EXPECT_TRUE(a.logged("*** RTC signaling ignored answer for unknown offer"));
    sa->close();
    // Drops what was logged so far, so that the final check sees only lines written after close().
    a.lines.clear();
    sa->process_answer(rtc_answer{offers[0].offer_id, sha1_hash(), "v=0"});
    bool aborted = false;
    sa->generate_offers(1, [&](error_code const& ec, std::vector<rtc_offer>) {
        aborted = ec == boost::asio::error::operation_aborted;
    });
    // A closed signalling refuses a new batch inside the call, without the context running.
    EXPECT_TRUE(aborted);
    EXPECT_TRUE(a.lines.empty());
}

TEST_F(signaling_fixture, a_stun_server_text_the_layer_cannot_read_leaves_host_candidates)
{
    // A foreign scheme, a URL form with slashes, a port that is no number and a missing host. None
    // may stop the negotiation: over loopback the host candidates are enough to open the channel.
    for (char const* text : {"turn:relay.test:3478", "stun://relay.test", "relay.test:port", ":3478"})
    {
        SCOPED_TRACE(text);
        fake_torrent a('a'), b('b');
        a.config.set_str(settings_pack::webtorrent_stun_server, text);
        auto const sa = make(a);
        auto const sb = make(b);
        auto const offers = offers_of(*sa, 1);
        ASSERT_EQ(offers.size(), 1u);
        relay(offers, *sb);
        ASSERT_TRUE(test::run_until(ioc, [&] { return answers.size() == 1; }));
        sa->process_answer(answers[0]);
        ASSERT_TRUE(test::run_until(ioc, [&] { return a.streams.size() == 1 && b.streams.size() == 1; }));
        // The fixture's vector outlives the round. A leftover answer would satisfy the next
        // round's wait at once and be handed to a signalling that never made that offer.
        answers.clear();
    }
}

TEST_F(signaling_fixture, once_closed_it_answers_no_relayed_offer)
{
    fake_torrent a('a'), b('b');
    auto const sa = make(a);
    auto const sb = make(b);
    auto const offers = offers_of(*sa, 1);
    sb->close();
    // The line logged when b's signalling was created is already there and would defeat the check
    // for silence.
    b.lines.clear();
    relay(offers, *sb);
    EXPECT_TRUE(b.lines.empty());
    // Lets anything the closed signalling might have queued run before its absence is checked.
    ioc.poll();
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(b.streams.empty());
}

TEST_F(signaling_fixture, a_local_offer_that_fails_undescribed_ends_its_connection_then_its_batch)
{
    fake_torrent a('a');
    auto const sa = make(a);
    // A first offer starts the layer's thread, which needs descriptors of its own.
    ASSERT_EQ(offers_of(*sa, 1).size(), 1u);
    // Leaves only the failing offer's lines, since their order is compared below.
    a.lines.clear();

    std::optional<error_code> outcome;
    {
        // The layer cannot open the offer's socket: the connection fails before it gathered.
        no_descriptor_left const exhausted;
        sa->generate_offers(1, [&](error_code const& ec, std::vector<rtc_offer> o) {
            EXPECT_TRUE(o.empty());
            outcome = ec;
        });
        // The wait stays inside the block because the descriptor limit is restored at its end,
        // after which the offer could succeed.
        ASSERT_TRUE(test::run_until(ioc, [&] { return outcome.has_value(); }));
    }
    EXPECT_EQ(outcome, error_code(boost::asio::error::connection_refused));
    // Gives the position of the first matching line, so comparing two of them compares their order
    // in the log: the connection must fail before its batch is completed.
    auto const at = [&](std::string const& line) { return std::find(a.lines.begin(), a.lines.end(), line); };
    ASSERT_NE(at("*** RTC negotiation failed"), a.lines.end());
    EXPECT_LT(at("*** RTC negotiation failed"), at("*** RTC signaling generated offer"));
    EXPECT_TRUE(a.streams.empty());
}

TEST_F(signaling_fixture, an_offer_reported_after_its_connection_went_still_completes_its_batch)
{
    // The layer reports the offer (failed before it gathered, or gathered) while the owner's thread,
    // this one, runs nothing; it then closes, letting the connection go, before it runs the report.
    struct row
    {
        char const* name;
        bool fails_undescribed;
    };
    for (row const r : {row{"failed before it gathered", true}, row{"gathered", false}})
    {
        SCOPED_TRACE(r.name);
        fake_torrent a('a');
        auto const sa = make(a);
        // A first offer starts the layer's thread, which needs descriptors of its own.
        ASSERT_EQ(offers_of(*sa, 1).size(), 1u);

        std::optional<error_code> outcome;
        std::vector<rtc_offer> offers;
        auto const collect = [&](error_code const& ec, std::vector<rtc_offer> o) {
            outcome = ec;
            offers = std::move(o);
        };
        {
            // An optional lets one block serve both rows: the limit is lowered only for the
            // failing one, and lifted again when the block ends.
            std::optional<no_descriptor_left> exhausted;
            if (r.fails_undescribed) exhausted.emplace();
            sa->generate_offers(1, collect);
            // Waits for the layer's thread while the owner's context stands still, so the report
            // is already queued when close() comes. It has to happen inside the block, while
            // descriptors are still exhausted.
            ASSERT_TRUE(rtc::test::settle_layer_thread());
        }
        // Unlike a batch requested after close(), which is aborted, one started before it still
        // gets its real outcome.
        sa->close();

        EXPECT_TRUE(test::run_until(ioc, [&] { return outcome.has_value(); }));
        if (r.fails_undescribed)
        {
            EXPECT_EQ(outcome, error_code(boost::asio::error::connection_refused));
            EXPECT_TRUE(offers.empty());
        }
        else
        {
            EXPECT_EQ(outcome, error_code());
            ASSERT_EQ(offers.size(), 1u);
            // A candidate line shows that the offer is the gathered one, complete although its
            // connection is gone.
            EXPECT_NE(offers[0].sdp.find("a=candidate"), std::string::npos);
        }
    }
}

TEST_F(signaling_fixture, a_second_answer_to_a_local_offer_is_refused)
{
    fake_torrent a('a'), b('b');
    auto const sa = make(a);
    auto const sb = make(b);
    auto const offers = offers_of(*sa, 1);
    relay(offers, *sb);
    ASSERT_TRUE(test::run_until(ioc, [&] { return answers.size() == 1; }));
    sa->process_answer(answers[0]);
    // The context has not run since the first answer, so the negotiation is still open. That is
    // why the line is "already got an answer" and not the one for an unknown offer.
    sa->process_answer(answers[0]);
    EXPECT_TRUE(a.logged("*** Local RTC offer already got an answer"));
    // The refused second answer must not disturb the first: the channel still opens.
    ASSERT_TRUE(test::run_until(ioc, [&] { return a.streams.size() == 1; }));
}

TEST_F(signaling_fixture, an_answer_from_the_wrong_certificate_fails_the_negotiation)
{
    fake_torrent a('a'), b('b');
    auto const sa = make(a);
    auto const sb = make(b);
    relay(offers_of(*sa, 1), *sb);
    ASSERT_TRUE(test::run_until(ioc, [&] { return answers.size() == 1; }));
    auto forged = answers[0];
    // 22 is the length of the searched text, its trailing space included, so the index lands on
    // the first hex digit of the fingerprint.
    auto const at = forged.sdp.find("a=fingerprint:sha-256 ") + 22;
    // Swaps in a different digit that is still hex, so the answer parses and the mismatch shows
    // only when the certificate is compared during the handshake.
    forged.sdp[at] = forged.sdp[at] == '0' ? '1' : '0';
    sa->process_answer(forged);
    ASSERT_TRUE(test::run_until(ioc, [&] { return a.logged("*** RTC negotiation failed"); }));
    EXPECT_TRUE(a.streams.empty());
}

TEST_F(signaling_fixture, an_owner_that_lets_go_mid_negotiation_is_the_one_that_destroys_it)
{
    // The WebRTC layer's thread still has the negotiation's work to do, or has done it and left
    // its notices waiting for the owner's thread, when the owner closes and drops the signalling.
    for (bool const layer_held : {true, false})
    {
        SCOPED_TRACE(layer_held ? "layer held" : "notices waiting");
        fake_torrent a('a'), b('b');
        // Starts as the id of no thread, which the wait below takes as "not destroyed yet".
        // Declared before the context, it is still alive if the context's own teardown releases
        // the last reference.
        std::atomic<std::thread::id> destroyed_on;
        boost::asio::io_context owner_context;
        // Not const, because the test drops it below. The witness is passed as a temporary,
        // leaving the stream handler as its only holder.
        auto sa = make(a, owner_context, std::make_shared<destruction_witness>(destroyed_on));
        auto const sb = make(b);
        // a's offer, made on its own context, relayed to b and answered.
        std::optional<std::vector<rtc_offer>> offers;
        sa->generate_offers(1, [&](error_code const&, std::vector<rtc_offer> o) { offers = std::move(o); });
        // The owner's context is run for the offer and then left alone until the end, so whatever
        // a is told in between stays queued.
        ASSERT_TRUE(test::run_until(owner_context, [&] { return offers.has_value(); }));
        relay(*offers, *sb);
        ASSERT_TRUE(test::run_until(ioc, [&] { return answers.size() == 1; }));

        std::optional<rtc::test::layer_thread_hold> hold;
        if (layer_held)
        {
            // With the layer's thread held, the answer's work cannot finish before the owner has
            // closed and let go.
            hold.emplace();
            ASSERT_TRUE(hold->holding());
            sa->process_answer(answers[0]);
        }
        else
        {
            // b's side opens while a's context stands still: a's notices wait there.
            sa->process_answer(answers[0]);
            ASSERT_TRUE(test::run_until(ioc, [&] { return b.streams.size() == 1; }));
            // Makes sure the layer is done, so that only the notices waiting for the owner's
            // context are left.
            ASSERT_TRUE(rtc::test::settle_layer_thread());
        }
        sa->close();
        a.lines.clear();
        // Drops the test's reference. Work still pending may hold others, and which thread
        // releases the last one is what this test checks.
        sa.reset();
        // Only now may the held thread go on, after the owner has let go. In the other round there
        // is no hold and this does nothing.
        hold.reset();
        ASSERT_TRUE(rtc::test::settle_layer_thread());
        ASSERT_TRUE(test::run_until(owner_context, [&] { return destroyed_on.load() != std::thread::id(); }));
        // This thread is the one running the owner's context, so a destruction on the layer's
        // thread would show a different id.
        EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id());
        EXPECT_TRUE(a.streams.empty());
        EXPECT_TRUE(a.lines.empty());
        answers.clear();
    }
}

} // namespace
} // namespace quillon
