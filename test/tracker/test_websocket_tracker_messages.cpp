/*
 * Checks the JSON text written for WebSocket tracker announces and answers, and what is read back
 * from received texts. Binary ids are built from one repeated letter, so an expected text shows
 * which field a value came from. The writing tests compare whole strings, so member order and
 * spacing count as well as values. The reading tests work on a two-way result: index 0 holds the
 * parsed record, index 1 an error text that comes with an error code. Ids travel as one character
 * per byte, which is why bytes above 0x7f get their own cases.
 */
#include "quillon/aux/websocket_tracker_messages.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <boost/json/parse.hpp>

namespace {

using namespace quillon;
using namespace quillon::aux;

std::string twenty(char c) { return std::string(20, c); }

// Only the pointer is passed on, so the string's length is lost here; give it 20 bytes, as the
// callers below do.
sha1_hash hash_of(std::string const& bytes) { return sha1_hash(bytes.data()); }

// Copies exactly 20 bytes without checking the size: a shorter string would be read past its end,
// a longer one is cut.
std::array<char, 20> id_of(std::string const& bytes)
{
    std::array<char, 20> id{};
    std::copy_n(bytes.begin(), 20, id.begin());
    return id;
}

// The JSON library's own messages: for a value taken as another kind, and for a text that fails to parse.
template <typename Access>
std::string json_message(Access access)
{
    try
    {
        // A default-constructed value is null, so asking it for a string, an object or an integer
        // throws, and the text of that exception is the result.
        boost::json::value v;
        access(v);
    }
    catch (std::exception const& e)
    {
        return e.what();
    }
    return "no error";
}
// Taking these texts from the library at start-up keeps the expectations right when its wording
// changes between releases.
std::string const not_a_string = json_message([](boost::json::value& v) { v.as_string(); });
std::string const not_an_object = json_message([](boost::json::value& v) { v.as_object(); });
std::string const not_an_int64 = json_message([](boost::json::value& v) { v.as_int64(); });

// Parses with the overload that reports through ec instead of throwing. The parsed value is
// dropped, as only the message is wanted.
std::string json_parse_message(std::string const& text)
{
    boost::system::error_code ec;
    boost::json::parse(text, ec);
    return ec.message();
}

} // namespace

TEST(websocket_tracker_messages, announce_texts)
{
    tracker_request plain;
    plain.info_hash = hash_of("\xe9" + std::string(18, 'a') + "\x01");
    plain.pid = hash_of(twenty('p'));
    plain.uploaded = 1;
    plain.downloaded = 2;
    // Larger than 4294967295, so a count cut to 32 bits on the way to the text would show.
    plain.left = 5000000000;
    plain.corrupt = 4;
    plain.num_want = 10;
    // Written as eight upper-case hex digits with leading zeros: 0x1a2b becomes 00001A2B.
    plain.key = 0x1a2b;

    tracker_request started = plain;
    started.info_hash = hash_of(twenty('i'));
    started.event = event_t::started;
    started.key = 0;
    started.num_want = 2;
    // The offer's own peer id is not part of the expected text; only the offer id and the SDP are.
    // The CR and LF must be written as escapes.
    started.offers.push_back({id_of(twenty('o')), hash_of(twenty('p')), "v=0\r\no=- 1", {}});
    // Covers the highest byte value, 0xff, which becomes c3 bf, and quotes inside an SDP, which
    // must be escaped.
    started.offers.push_back({id_of("\xff" + std::string(19, 'q')), hash_of(twenty('p')), "\"sdp\"", {}});

    tracker_request stopped = started;
    stopped.event = event_t::stopped;
    stopped.num_want = 0;
    stopped.key = 0xFFFFFFFF;
    // The copy still carries the two offers of the started request. Without them the text must
    // keep an empty offers array rather than drop the member.
    stopped.offers.clear();

    struct row
    {
        char const* name;
        // A reference, so the request must outlive the table; the three named locals above do, a
        // temporary written in the table would not.
        tracker_request const& req;
        std::string json;
    };
    std::string const ps = "\"peer_id\":\"" + twenty('p') + "\"";
    // The UTF-8 bytes stand in ordinary literals between the raw ones, because a raw literal would
    // keep \xc3 as four characters.
    std::vector<row> const rows = {
        {"no event, bytes above 0x7f as two UTF-8 bytes, control bytes escaped", plain,
         R"({"action":"announce","info_hash":")"
         "\xc3\xa9"
             + std::string(18, 'a')
             + R"(\u0001","uploaded":1,"downloaded":2,"left":5000000000,"corrupt":4,"numwant":10,"key":"00001A2B",)"
             + ps + R"(,"offers":[]})"},
        {"started with two offers", started,
         R"({"action":"announce","info_hash":")" + twenty('i')
             + R"(","uploaded":1,"downloaded":2,"left":5000000000,"corrupt":4,"numwant":2,"key":"00000000","event":"started",)"
             + ps + R"(,"offers":[{"offer_id":")" + twenty('o')
             + R"(","offer":{"type":"offer","sdp":"v=0\r\no=- 1"}},{"offer_id":")"
               "\xc3\xbf"
             + std::string(19, 'q') + R"(","offer":{"type":"offer","sdp":"\"sdp\""}}]})"},
        {"stopped, no offers", stopped,
         R"({"action":"announce","info_hash":")" + twenty('i')
             + R"(","uploaded":1,"downloaded":2,"left":5000000000,"corrupt":4,"numwant":0,"key":"FFFFFFFF","event":"stopped",)"
             + ps + R"(,"offers":[]})"},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(websocket_announce_message(r.req), r.json);
    }
}

TEST(websocket_tracker_messages, answer_text)
{
    // Different letters for the two peers catch a swap: the local id 'l' must land in peer_id, and
    // the id 'r' held in the answer in to_peer_id.
    tracker_answer a;
    a.info_hash = hash_of("\xe9" + std::string(19, 'i'));
    a.pid = hash_of(twenty('l'));
    a.answer = {id_of(twenty('o')), hash_of(twenty('r')), "v=0"};
    EXPECT_EQ(websocket_answer_message(a), R"({"action":"announce","info_hash":")"
                                           "\xc3\xa9"
                                               + std::string(19, 'i') + R"(","offer_id":")" + twenty('o')
                                               + R"(","to_peer_id":")" + twenty('r') + R"(","peer_id":")" + twenty('l')
                                               + R"(","answer":{"type":"answer","sdp":"v=0"}})");
}

TEST(websocket_tracker_messages, received_texts)
{
    std::string const ih = R"("info_hash":")" + twenty('i') + "\"";
    std::string const ids = R"("offer_id":")" + twenty('o') + R"(","peer_id":")" + twenty('r') + "\"";
    // Builds a message whose SDP is exactly n bytes long, to test both sides of the limit: 65536
    // passes, 65537 is refused. The type "x" is accepted too, so the parser does not rely on that
    // member.
    auto offer_with_sdp = [&](char const* kind, std::size_t n) {
        return "{" + ih + "," + ids + ",\"" + kind + R"(":{"type":"x","sdp":")" + std::string(n, 's') + "\"}}";
    };

    // Either an error text, or what the record holds.
    struct row
    {
        char const* name;
        std::string text;
        // Empty means the text must parse; the three flags below are looked at only then.
        std::string error;
        bool resp = false;
        bool offer = false;
        bool answer = false;
    };
    // Several rows fix which check decides. With both ids of a wrong size, offer_id is reported
    // first. A peer_id of the wrong kind does no harm when there is no offer or answer. The value
    // 18446744073709551615 fits an unsigned 64-bit integer but not a signed one, so it is refused
    // like a fraction. Only interval makes a reply, so min_interval alone leaves resp empty. The
    // 40 nested arrays exceed the JSON parser's default depth limit of 32.
    std::vector<row> const rows = {
        {"only the info hash", "{" + ih + "}", ""},
        {"other members ignored", "{" + ih + R"(,"action":"announce","peer_id":1,"to_peer_id":[],"offers":{}})", ""},
        {"no info hash", R"({"interval":1})", "no info hash in message"},
        {"short info hash", R"({"info_hash":")" + std::string(19, 'i') + "\"}", "invalid info hash size 19"},
        {"info hash beyond Latin-1", R"({"info_hash":"\u0100)" + std::string(19, 'i') + "\"}",
         "code point out of latin1 range: 256"},
        {"info hash not a string", R"({"info_hash":20})", not_a_string},
        {"an array", "[{" + ih + "}]", not_an_object},
        {"text after the object", "{" + ih + "} x", json_parse_message("{" + ih + "} x")},
        {"not JSON", "{" + ih, json_parse_message("{" + ih)},
        {"invalid UTF-8", "{" + ih + ",\"x\":\"\xff\"}", json_parse_message("{" + ih + ",\"x\":\"\xff\"}")},
        {"nested too deep", "{" + ih + ",\"x\":" + std::string(40, '[') + std::string(40, ']') + "}",
         json_parse_message("{\"x\":" + std::string(40, '[') + std::string(40, ']') + "}")},
        {"offer SDP of the largest size", offer_with_sdp("offer", 65536), "", false, true},
        {"offer SDP too large", offer_with_sdp("offer", 65537), "offer SDP too large"},
        {"answer SDP of the largest size", offer_with_sdp("answer", 65536), "", false, false, true},
        {"answer SDP too large", offer_with_sdp("answer", 65537), "answer SDP too large"},
        {"offer without offer_id", "{" + ih + R"(,"peer_id":")" + twenty('r') + R"(","offer":{"sdp":"x"}})",
         not_a_string},
        {"offer without sdp", "{" + ih + "," + ids + R"(,"offer":{"type":"offer"}})", not_a_string},
        {"offer not an object", "{" + ih + "," + ids + R"(,"offer":"x"})", not_an_object},
        {"long offer_id before a short peer_id",
         "{" + ih + R"(,"offer_id":")" + std::string(21, 'o') + R"(","peer_id":"pppppppp","offer":{"sdp":"x"}})",
         "invalid offer_id size 21"},
        {"short peer_id",
         "{" + ih + R"(,"offer_id":")" + twenty('o') + R"(","peer_id":"pppppppp","offer":{"sdp":"x"}})",
         "invalid peer_id size 8"},
        {"fractional interval", "{" + ih + R"(,"interval":1.5})", not_an_int64},
        {"count past 64 bits", "{" + ih + R"(,"interval":1,"complete":18446744073709551615})", not_an_int64},
        {"min_interval alone is no reply", "{" + ih + R"(,"min_interval":5})", ""},
        {"offer, answer and interval together",
         "{" + ih + "," + ids + R"(,"offer":{"sdp":"a"},"answer":{"sdp":"b"},"interval":120})", "", true, true, true},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // Fresh for each row, so an error left by one refused text cannot leak into the next row's
        // check.
        error_code ec;
        auto const result = parse_websocket_tracker_response(r.text, ec);
        if (!r.error.empty())
        {
            // Must be an ASSERT: std::get on the alternative not held throws. It also ends the
            // whole test, so later rows are not tried.
            ASSERT_EQ(result.index(), 1u);
            EXPECT_EQ(std::get<1>(result), r.error);
            // Refused texts share one code, whether the JSON or its content is at fault; only the
            // message tells them apart.
            EXPECT_EQ(ec, errors::invalid_tracker_response);
            continue;
        }
        // The streamed error text is evaluated only when the assertion fails, which is when index
        // 1 is held.
        ASSERT_EQ(result.index(), 0u) << std::get<1>(result);
        EXPECT_FALSE(ec);
        auto const& m = std::get<0>(result);
        EXPECT_EQ(m.info_hash, hash_of(twenty('i')));
        EXPECT_EQ(m.resp.has_value(), r.resp);
        EXPECT_EQ(m.offer.has_value(), r.offer);
        EXPECT_EQ(m.answer.has_value(), r.answer);
        if (m.offer)
        {
            EXPECT_EQ(m.offer->offer_id, id_of(twenty('o')));
            EXPECT_EQ(m.offer->peer_id, hash_of(twenty('r')));
            EXPECT_FALSE(m.offer->answer_callback);
        }
        if (m.answer)
        {
            EXPECT_EQ(m.answer->offer_id, id_of(twenty('o')));
            EXPECT_EQ(m.answer->peer_id, hash_of(twenty('r')));
        }
    }
}

TEST(websocket_tracker_messages, received_values)
{
    // Starts with an unrelated error on purpose. The calls below share it and the last check
    // expects it unchanged, so a parse that cleared it on success would be noticed.
    error_code ec = errors::timed_out_inactivity;

    // Latin-1 characters become bytes, escaped or written as UTF-8.
    std::string const e9 = "\xe9" + std::string(19, 'i');
    // The first form holds the six characters of a JSON escape, the second the two UTF-8 bytes;
    // both must give the single byte 0xe9.
    for (std::string const& written : {R"(\u00e9)" + std::string(19, 'i'), "\xc3\xa9" + std::string(19, 'i')})
    {
        auto const r = parse_websocket_tracker_response(R"({"info_hash":")" + written + "\"}", ec);
        ASSERT_EQ(r.index(), 0u);
        EXPECT_EQ(std::get<0>(r).info_hash, hash_of(e9));
    }

    // Defaults, and counts cut to their low 32 bits.
    std::string const ih = R"("info_hash":")" + twenty('i') + "\"";
    auto const defaults = parse_websocket_tracker_response("{" + ih + R"(,"interval":120})", ec);
    ASSERT_EQ(defaults.index(), 0u);
    // Refers into the result above, which therefore has to stay a named variable. With only
    // interval given, min_interval falls back to 60 and the absent counts to -1.
    tracker_response const& d = *std::get<0>(defaults).resp;
    EXPECT_EQ(d.interval, 120);
    EXPECT_EQ(d.min_interval, 60);
    EXPECT_EQ(d.complete, -1);
    EXPECT_EQ(d.incomplete, -1);
    EXPECT_EQ(d.downloaded, -1);
    EXPECT_EQ(d.downloaders, -1);
    EXPECT_TRUE(d.peers.empty());

    // 4294967297 is 2^32 + 1, so its low 32 bits leave 1. The -2 shows that negative counts are
    // not replaced by the default.
    auto const counts = parse_websocket_tracker_response(
        "{" + ih + R"(,"interval":4294967297,"min_interval":30,"complete":4,"incomplete":-2,"downloaded":7})", ec);
    ASSERT_EQ(counts.index(), 0u);
    tracker_response const& c = *std::get<0>(counts).resp;
    EXPECT_EQ(c.interval, 1);
    EXPECT_EQ(c.min_interval, 30);
    EXPECT_EQ(c.complete, 4);
    EXPECT_EQ(c.incomplete, -2);
    EXPECT_EQ(c.downloaded, 7);

    // SDP text comes unchanged; a refusal keeps the tracker's text.
    auto const offer = parse_websocket_tracker_response(
        "{" + ih + R"(,"offer_id":")" + twenty('o') + R"(","peer_id":")" + twenty('r')
            + R"(","offer":{"type":"offer","sdp":"v=0\r\n\u00e9"},"failure reason":"no thanks"})",
        ec);
    ASSERT_EQ(offer.index(), 0u);
    EXPECT_EQ(std::get<0>(offer).offer->sdp, "v=0\r\n\xc3\xa9");
    // A failure reason does not turn the result into an error; it arrives in the record, here
    // beside an offer.
    EXPECT_EQ(std::get<0>(offer).failure_reason, "no thanks");
    EXPECT_EQ(ec, errors::timed_out_inactivity) << "success leaves the error code alone";
}
