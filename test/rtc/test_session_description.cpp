// Data-channel SDP: what we write reads back, and browser-shaped descriptions read as expected.
#include "quillon/aux/session_description.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace quillon::rtc {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Moves data-channel descriptions between struct and text and checks both directions. The sample
// offer is written and parsed back field by field, and the same text, damaged in one place at a
// time, supplies most of the refusals. The browser-shaped answer covers forms the writer does not
// produce, such as bare LF line ends and a second media section. The sample leaves mid and
// sctp_port at their defaults, so the round trip checks those too. The type is handed to the
// parser separately, since SDP text does not hold it.
session_description sample_offer()
{
    session_description offer;
    offer.type = "offer";
    // Both credentials contain characters beyond letters and digits, + here and / as well in the
    // password, which must come through the text unchanged.
    offer.ice_ufrag = "Ab3+";
    offer.ice_pwd = "abcdefghijklmnopqrstuv/+";
    // Gives 32 different bytes from 0 to 31 * 7 = 217, so a swapped pair is noticed. The first
    // two, 0 and 7, need a leading zero in hex.
    for (std::size_t i = 0; i < offer.fingerprint.size(); ++i) offer.fingerprint[i] = std::uint8_t(i * 7);
    offer.setup = dtls_setup::actpass;
    offer.max_message_size = local_max_message_size;
    // Host candidates leave the related address empty and the srflx one below fills it, so the
    // comparison after reading covers both cases.
    offer.candidates.push_back({"1", 1, 2130706431, udp::endpoint(make_address("127.0.0.1"), 40000), "host", {}});
    offer.candidates.push_back({"2", 1, 2130706430, udp::endpoint(make_address("::1"), 40000), "host", {}});
    offer.candidates.push_back({"3", 1, 1694498815, udp::endpoint(make_address("203.0.113.9"), 5555), "srflx",
                                udp::endpoint(make_address("127.0.0.1"), 40000)});
    return offer;
}

TEST(session_description, reads_back_what_it_writes)
{
    auto const offer = sample_offer();
    std::string const sdp = write_sdp(offer);
    // The searches include the line end, so a longer value cannot pass: "a=sctp-port:5000" alone
    // would also match port 50001.
    EXPECT_NE(sdp.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=group:BUNDLE 0\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=setup:actpass\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=sctp-port:5000\r\n"), std::string::npos);
    // A literal number rather than the constant, so that a change of local_max_message_size shows
    // up here as a change of the text sent to peers.
    EXPECT_NE(sdp.find("a=max-message-size:262144\r\n"), std::string::npos);
    EXPECT_NE(sdp.find("a=candidate:2 1 udp 2130706430 ::1 40000 typ host\r\n"), std::string::npos);

    auto const read = parse_sdp(sdp, "offer");
    EXPECT_EQ(read.type, "offer");
    EXPECT_EQ(read.ice_ufrag, offer.ice_ufrag);
    EXPECT_EQ(read.ice_pwd, offer.ice_pwd);
    EXPECT_EQ(read.fingerprint, offer.fingerprint);
    EXPECT_EQ(read.setup, dtls_setup::actpass);
    EXPECT_EQ(read.mid, "0");
    EXPECT_EQ(read.sctp_port, 5000);
    EXPECT_EQ(read.max_message_size, local_max_message_size);
    // Fatal on a mismatch, because the loop indexes both lists with one counter.
    ASSERT_EQ(read.candidates.size(), offer.candidates.size());
    for (std::size_t i = 0; i < read.candidates.size(); ++i)
    {
        EXPECT_EQ(read.candidates[i].address, offer.candidates[i].address);
        EXPECT_EQ(read.candidates[i].priority, offer.candidates[i].priority);
        EXPECT_EQ(read.candidates[i].type, offer.candidates[i].type);
        EXPECT_EQ(read.candidates[i].related, offer.candidates[i].related);
    }
}

// Shaped like a browser's answer after gathering: session-level fingerprint, audio before the
// data channel, an mDNS candidate, extensions after the candidate type, bare LF line ends.
constexpr char const* browser_answer =
    "v=0\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=fingerprint:sha-256 "
    "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1a:1b:1c:1d:1e:1f\n"
    "a=group:BUNDLE 1\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
    "a=mid:0\n"
    "a=sctp-port:1\n"
    "m=application 50000 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 192.0.2.7\n"
    "a=candidate:842163049 1 udp 1677729535 192.0.2.7 50000 typ srflx raddr 10.0.0.2 rport 50000 generation 0\n"
    "a=candidate:1 1 udp 2122260223 f3a1b2c4-1111-2222-3333-444455556666.local 50001 typ host generation 0\n"
    "a=candidate:2 1 tcp 1518280447 10.0.0.2 9 typ host tcptype active\n"
    "a=candidate:3 2 udp 2122260222 10.0.0.2 50002 typ host\n"
    "a=ice-ufrag:Wq8x\n"
    "a=ice-pwd:0123456789abcdefghijklmn\n"
    "a=ice-options:trickle\n"
    "a=setup:active\n"
    "a=mid:1\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:1073741823\n";

TEST(session_description, reads_a_browser_answer)
{
    auto const answer = parse_sdp(browser_answer, "answer");
    EXPECT_EQ(answer.ice_ufrag, "Wq8x");
    EXPECT_EQ(answer.ice_pwd, "0123456789abcdefghijklmn");
    // The fingerprint stands before the first media section and mixes 0A with 1a, so this reads a
    // session-level value in either letter case.
    EXPECT_EQ(answer.fingerprint[0], 0);
    EXPECT_EQ(answer.fingerprint[31], 0x1f);
    EXPECT_EQ(answer.setup, dtls_setup::active);
    // The audio section before it carries mid 0 and sctp-port 1; reading those here would mean
    // that attributes leaked from one section into another.
    EXPECT_EQ(answer.mid, "1");
    EXPECT_EQ(answer.sctp_port, 5000);
    // Larger than local_max_message_size, and still reported as the peer stated it, without being
    // cut down.
    EXPECT_EQ(answer.max_message_size, 1073741823u);
    // Only the UDP candidate of component 1 with an address survives.
    ASSERT_EQ(answer.candidates.size(), 1u);
    EXPECT_EQ(answer.candidates[0].address, udp::endpoint(make_address("192.0.2.7"), 50000));
    EXPECT_EQ(answer.candidates[0].type, "srflx");
    // The raddr and rport pair becomes the related address, and the "generation 0" after it is
    // passed over.
    EXPECT_EQ(answer.candidates[0].related, udp::endpoint(make_address("10.0.0.2"), 50000));
}

TEST(session_description, refuses_what_cannot_carry_a_data_channel)
{
    std::string const good = write_sdp(sample_offer());
    // Cuts from the start of the match through its line end, adding 2 for the CRLF: "v=0" is found
    // at 0 with its CRLF at 3, so 5 characters go. A line that is not there makes erase throw, so
    // a misspelt row cannot pass unnoticed.
    auto without = [&good](std::string_view line_start) {
        std::string sdp = good;
        auto const at = sdp.find(line_start);
        sdp.erase(at, sdp.find("\r\n", at) + 2 - at);
        return sdp;
    };
    // Swaps the first match only. As with without, a text that is not found throws out_of_range.
    auto replaced = [&good](std::string_view from, std::string_view to) {
        std::string sdp = good;
        sdp.replace(sdp.find(from), from.size(), to);
        return sdp;
    };
    // Apart from the first two, each row breaks a single thing in a text that otherwise parses.
    // The webrtc-datachannel row also opens an audio section right after the m= line, so the
    // attributes that follow belong to the audio. Port 70000 does not fit 16 bits.
    std::string const bad[] = {
        "",
        "hello",
        without("v=0"),
        without("m=application"),
        without("a=ice-ufrag"),
        without("a=ice-pwd"),
        without("a=fingerprint"),
        replaced("sha-256", "sha-1"),
        replaced("webrtc-datachannel", "x\r\nm=audio 9 RTP/AVP 0"),
        replaced("a=setup:actpass", "a=setup:sometimes"),
        replaced("a=sctp-port:5000", "a=sctp-port:70000"),
    };
    for (auto const& sdp : bad) EXPECT_THROW(parse_sdp(sdp, "offer"), std::invalid_argument) << sdp;
    // The text is the undamaged one, so the refusal can only come from the type.
    EXPECT_THROW(parse_sdp(good, "pranswer"), std::invalid_argument);
}

TEST(session_description, reads_candidate_lines)
{
    // Accepts the "a=" prefix and an upper-case UDP, while writing gives neither back.
    auto const host = parse_candidate("a=candidate:0 1 UDP 2122252543 fe80::1 6881 typ host");
    ASSERT_TRUE(host);
    EXPECT_EQ(host->address, udp::endpoint(make_address("fe80::1"), 6881));
    EXPECT_EQ(write_candidate(*host), "candidate:0 1 udp 2122252543 fe80::1 6881 typ host");
    // In order: a port above 65535, no typ, a priority that is not a number, and no "candidate:"
    // prefix. They give an empty result, where parse_sdp throws.
    for (std::string_view bad : {"candidate:0 1 udp 1 10.0.0.1 99999 typ host", "candidate:0 1 udp 1 10.0.0.1 1",
                                 "candidate:0 1 udp x 10.0.0.1 1 typ host", "0 1 udp 1 10.0.0.1 1 typ host"})
        EXPECT_FALSE(parse_candidate(bad)) << bad;
}

} // namespace
} // namespace quillon::rtc
