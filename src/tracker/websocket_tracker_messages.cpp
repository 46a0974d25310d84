// The WebSocket tracker's JSON: 20-byte values travel as Latin-1 characters, one per byte.
#include "quillon/aux/websocket_tracker_messages.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "quillon/tracker_event.hpp"
#include "quillon/utf8.hpp"

namespace quillon::aux {

namespace json = boost::json;

namespace {

// An SDP larger than this is no offer or answer anyone makes.
constexpr std::size_t max_sdp_size = 65536;
constexpr std::size_t id_size = 20;

// Bytes from 0x80 up take two bytes each in the UTF-8 that JSON needs, so the string can be longer
// than `bytes`: 0xE9 is sent as C3 A9.
json::string bytes_as_characters(std::string_view bytes) { return json::string(latin1_to_utf8(bytes)); }

// The explicit length keeps zero bytes inside the hash; as a C string it would end at the first
// one.
json::string bytes_as_characters(sha1_hash const& h) { return bytes_as_characters({h.data(), h.size()}); }

json::string bytes_as_characters(std::array<char, 20> const& id) { return bytes_as_characters({id.data(), id.size()}); }

// Throws std::invalid_argument for a character above U+00FF.
std::string characters_as_bytes(json::value const& v)
{
    json::string const& s = v.as_string();
    // Sizes are only meaningful after this step: twenty characters may be up to forty bytes of
    // UTF-8, but decode to exactly twenty.
    return utf8_latin1({s.data(), s.size()});
}

// Nested under "offer" or "answer" in outgoing messages. read_signal takes the same shape apart,
// but reads only "sdp" and does not look at "type".
json::object sdp_object(char const* type, std::string const& sdp)
{
    json::object o;
    o["type"] = type;
    o["sdp"] = sdp;
    return o;
}

// The failure text of a parse, thrown past the JSON library's own errors.
struct parse_failure
{
    // Reaches the caller unchanged as the string result. The struct has no std::exception base, so
    // it needs the catch clause that names it.
    std::string text;
};

// offer_id, peer_id and sdp of a relayed offer or answer; `kind` is "offer" or "answer".
template <typename Record>
Record read_signal(json::object& message, json::value& signal, char const* kind)
{
    json::object& o = signal.as_object();
    // A missing member reads as null, which fails as a value of the wrong kind.
    json::string const& sdp = o["sdp"].as_string();
    // Exactly 65536 bytes still pass. An oversized offer reads "offer SDP too large".
    if (sdp.size() > max_sdp_size) throw parse_failure{std::string(kind) + " SDP too large"};
    // A missing id is inserted as null, which may move the members `signal` and `sdp` refer to.
    // That does no harm, because as_string() then throws before either is used again.
    std::string const offer_id = characters_as_bytes(message["offer_id"]);
    std::string const peer_id = characters_as_bytes(message["peer_id"]);
    if (offer_id.size() != id_size) throw parse_failure{"invalid offer_id size " + std::to_string(offer_id.size())};
    // Both sizes must be checked before the copies below: std::copy has no bound of its own, and
    // sha1_hash is given a pointer without a length.
    if (peer_id.size() != id_size) throw parse_failure{"invalid peer_id size " + std::to_string(peer_id.size())};
    Record r;
    std::copy(offer_id.begin(), offer_id.end(), r.offer_id.begin());
    r.peer_id = sha1_hash(peer_id.data());
    r.sdp.assign(sdp.data(), sdp.size());
    return r;
}

// The low 32 bits, as the tracker's counts are kept.
std::int32_t low_32_bits(json::value const& v) { return static_cast<std::int32_t>(std::uint32_t(v.as_int64())); }

std::int32_t int_member(json::object const& o, char const* name, std::int32_t fallback)
{
    // Only an absent member gets the fallback. One that is present but no signed integer, such as
    // "5" or 5.0, throws and fails the whole message.
    json::value const* v = o.if_contains(name);
    return v != nullptr ? low_32_bits(*v) : fallback;
}

websocket_tracker_response read_message(std::string_view text)
{
    // Malformed text throws here, and a document that is not an object throws on the next line;
    // both end in parse_websocket_tracker_response.
    json::value doc = json::parse(text);
    json::object& o = doc.as_object();

    websocket_tracker_response r;
    json::value const* info_hash = o.if_contains("info_hash");
    if (info_hash == nullptr) throw parse_failure{"no info hash in message"};
    std::string const ih = characters_as_bytes(*info_hash);
    if (ih.size() != id_size) throw parse_failure{"invalid info hash size " + std::to_string(ih.size())};
    r.info_hash = sha1_hash(ih.data());

    // Offer and answer are independent, and a message may carry both or neither. A bad one throws,
    // so no partly filled response is returned.
    if (json::value* offer = o.if_contains("offer")) r.offer = read_signal<rtc_offer>(o, *offer, "offer");
    if (json::value* answer = o.if_contains("answer")) r.answer = read_signal<rtc_answer>(o, *answer, "answer");

    // "interval" decides whether there is an announce response at all; without it the counts are
    // ignored and `resp` stays empty.
    if (json::value const* interval = o.if_contains("interval"))
    {
        tracker_response& resp = r.resp.emplace();
        // Values beyond 32 bits wrap: 4294967297 becomes 1, and 4294967295 becomes -1, the same
        // value as a missing count.
        resp.interval = low_32_bits(*interval);
        resp.min_interval = int_member(o, "min_interval", 60);
        resp.complete = int_member(o, "complete", -1);
        resp.incomplete = int_member(o, "incomplete", -1);
        resp.downloaded = int_member(o, "downloaded", -1);
    }

    // A failure reason that is not a string is skipped, unlike the other members, whose wrong
    // kinds throw.
    json::value const* failure = o.if_contains("failure reason");
    if (failure != nullptr && failure->is_string())
        r.failure_reason.emplace(failure->get_string().data(), failure->get_string().size());
    return r;
}

} // namespace

std::string websocket_announce_message(tracker_request const& req)
{
    json::object o;
    o["action"] = "announce";
    o["info_hash"] = bytes_as_characters(req.info_hash);
    o["uploaded"] = req.uploaded;
    o["downloaded"] = req.downloaded;
    o["left"] = req.left;
    o["corrupt"] = req.corrupt;
    o["numwant"] = std::int64_t(req.num_want);
    // Eight hex digits and the terminator: 0x1A2B gives "00001A2B".
    char key[9];
    std::snprintf(key, sizeof(key), "%08X", unsigned(req.key));
    o["key"] = key;
    if (req.event != event_t::none) o["event"] = tracker_event_name(req.event);
    o["peer_id"] = bytes_as_characters(req.pid);
    // "offers" is sent even when there are none, as an empty array.
    json::array offers;
    offers.reserve(req.offers.size());
    for (rtc_offer const& offer : req.offers)
    {
        json::object entry;
        entry["offer_id"] = bytes_as_characters(offer.offer_id);
        entry["offer"] = sdp_object("offer", offer.sdp);
        offers.push_back(std::move(entry));
    }
    o["offers"] = std::move(offers);
    return json::serialize(o);
}

std::string websocket_answer_message(tracker_answer const& a)
{
    json::object o;
    o["action"] = "announce";
    o["info_hash"] = bytes_as_characters(a.info_hash);
    o["offer_id"] = bytes_as_characters(a.answer.offer_id);
    // The answer's peer_id names the other side, the peer being answered; our own id goes out as
    // "peer_id". In a received message "peer_id" is the other side's.
    o["to_peer_id"] = bytes_as_characters(a.answer.peer_id);
    o["peer_id"] = bytes_as_characters(a.pid);
    o["answer"] = sdp_object("answer", a.answer.sdp);
    return json::serialize(o);
}

std::variant<websocket_tracker_response, std::string> parse_websocket_tracker_response(std::string_view text,
                                                                                       error_code& ec)
{
    // `ec` is written only here, so a successful parse leaves it as the caller passed it.
    auto failed = [&ec](std::string message) {
        ec = errors::invalid_tracker_response;
        return message;
    };
    // The order of the handlers matters: system_error derives from std::exception, so the general
    // clause has to come last. That one also takes the std::invalid_argument of
    // characters_as_bytes.
    try
    {
        return read_message(text);
    }
    catch (parse_failure const& e)
    {
        return failed(e.text);
    }
    catch (boost::system::system_error const& e)
    {
        // The JSON library's own message, without the source location what() adds.
        return failed(e.code().message());
    }
    catch (std::exception const& e)
    {
        return failed(e.what());
    }
}

} // namespace quillon::aux
