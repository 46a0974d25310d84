// Reading and writing the SDP of a data-channel connection.
#include "quillon/aux/session_description.hpp"

#include <charconv>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "quillon/aux/random.hpp"

namespace quillon::rtc {

namespace {

// Splits at spaces only, so tabs stay inside words, and runs of spaces yield no empty words: "  a
// b " gives "a" and "b". The words are views into the caller's text and must not outlive it.
std::vector<std::string_view> split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    while (!text.empty())
    {
        auto const start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        auto const end = std::min(text.find(' '), text.size());
        words.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return words;
}

// Accepts the text only if all of it is a number that fits the type. For a 16-bit unsigned type,
// "80x", "70000" and an empty text all give nullopt.
template <typename Number>
std::optional<Number> read_number(std::string_view text)
{
    Number value{};
    auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The address must be an IP literal, since make_address does no name lookup; a host name gives
// nullopt, as does a port above 65535.
std::optional<boost::asio::ip::udp::endpoint> read_endpoint(std::string_view address, std::string_view port)
{
    boost::system::error_code ec;
    auto const ip = boost::asio::ip::make_address(std::string(address), ec);
    auto const number = read_number<std::uint16_t>(port);
    if (ec || !number) return std::nullopt;
    return boost::asio::ip::udp::endpoint(ip, *number);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "sha-256 AB:CD:..." into the 32 bytes; other hash functions are not understood.
std::optional<sha256_fingerprint> read_fingerprint(std::string_view value)
{
    auto const words = split_words(value);
    if (words.size() != 2 || (words[0] != "sha-256" && words[0] != "SHA-256")) return std::nullopt;
    std::string_view hex = words[1];
    sha256_fingerprint fingerprint;
    // 32 bytes take 32 digit pairs and 31 colons, 95 characters. This check keeps the fixed
    // offsets in the loop inside the text.
    if (hex.size() != fingerprint.size() * 3 - 1) return std::nullopt;
    for (std::size_t i = 0; i < fingerprint.size(); ++i)
    {
        int const high = hex_digit(hex[i * 3]);
        int const low = hex_digit(hex[i * 3 + 1]);
        // The last pair has no colon after it, and testing i first avoids reading one character
        // past the end.
        if (high < 0 || low < 0 || (i + 1 < fingerprint.size() && hex[i * 3 + 2] != ':')) return std::nullopt;
        fingerprint[i] = std::uint8_t(high * 16 + low);
    }
    return fingerprint;
}

// Changes text only when the prefix matches, so a caller may ignore the result for an optional
// prefix or test it for a required one.
bool starts_with_removed(std::string_view& text, std::string_view prefix)
{
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

} // namespace

// Takes the line with or without "a=". Nullopt covers both malformed and non-UDP candidates, and
// parse_sdp drops those without failing the description.
std::optional<ice_candidate> parse_candidate(std::string_view text)
{
    starts_with_removed(text, "a=");
    if (!starts_with_removed(text, "candidate:")) return std::nullopt;
    auto const words = split_words(text);
    // The fixed fields are foundation, component, transport, priority, address, port, the word
    // "typ" and the type, so the shortest accepted line has 8 words.
    if (words.size() < 8 || words[6] != "typ") return std::nullopt;
    if (words[2] != "udp" && words[2] != "UDP") return std::nullopt;

    ice_candidate candidate;
    candidate.foundation = std::string(words[0]);
    auto const component = read_number<std::uint32_t>(words[1]);
    auto const priority = read_number<std::uint32_t>(words[3]);
    auto const address = read_endpoint(words[4], words[5]);
    if (!component || !priority || !address) return std::nullopt;
    candidate.component = *component;
    candidate.priority = *priority;
    candidate.address = *address;
    candidate.type = std::string(words[7]);
    // Further attributes are name and value pairs, hence the step of two. With "generation 0" in
    // front, raddr is found at word 10 instead of 8. The bound keeps words[i + 3] in range.
    for (std::size_t i = 8; i + 3 < words.size(); i += 2)
    {
        if (words[i] == "raddr" && words[i + 2] == "rport")
        {
            candidate.related = read_endpoint(words[i + 1], words[i + 3]);
            break;
        }
    }
    return candidate;
}

// Leaves out "a=", which write_sdp adds. parse_candidate can read the text back; it stores no
// extension attributes other than raddr and rport, so no others are written.
std::string write_candidate(ice_candidate const& candidate)
{
    std::string text = "candidate:" + candidate.foundation + " " + std::to_string(candidate.component) + " udp "
                       + std::to_string(candidate.priority) + " " + candidate.address.address().to_string() + " "
                       + std::to_string(candidate.address.port()) + " typ " + candidate.type;
    if (candidate.related)
    {
        text += " raddr " + candidate.related->address().to_string() + " rport "
                + std::to_string(candidate.related->port());
    }
    return text;
}

// Attributes before the first m= line act as defaults that the data-channel section may overwrite,
// since both levels write the same fields. That is why missing credentials or a missing
// fingerprint throw only after the whole text is read.
session_description parse_sdp(std::string_view sdp, std::string type)
{
    if (type != "offer" && type != "answer") throw std::invalid_argument("unsupported description type: " + type);
    session_description description;
    description.type = std::move(type);

    enum class section
    {
        session,
        application,
        other
    } where = section::session;
    bool seen_version = false;
    bool seen_application = false;
    std::optional<sha256_fingerprint> fingerprint;
    while (!sdp.empty())
    {
        auto const end = std::min(sdp.find('\n'), sdp.size());
        std::string_view line = sdp.substr(0, end);
        // The last line may lack a newline; end + 1 would then pass the end of the text, so it is
        // clamped.
        sdp.remove_prefix(std::min(end + 1, sdp.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!seen_version)
        {
            if (line != "v=0") throw std::invalid_argument("SDP does not start with v=0");
            seen_version = true;
            continue;
        }
        if (starts_with_removed(line, "m="))
        {
            auto const words = split_words(line);
            bool const data_channel = words.size() >= 3 && words[0] == "application"
                                      && (words[2] == "UDP/DTLS/SCTP" || words[2] == "DTLS/SCTP");
            // The first data-channel section is the one; every other section is skipped.
            where = data_channel && !seen_application ? section::application : section::other;
            // Updated after the section is chosen; the other way round, the first data-channel
            // section would count as already seen and be skipped.
            seen_application = seen_application || data_channel;
            continue;
        }
        // A match strips "a=" from line, so the code below sees the bare attribute, such as
        // "mid:0".
        if (where == section::other || !starts_with_removed(line, "a=")) continue;

        // An attribute without a colon is all name: substr(0, npos) keeps the whole line, and the
        // value is empty.
        auto const colon = line.find(':');
        std::string_view const name = line.substr(0, colon);
        std::string_view const value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (name == "ice-ufrag")
            description.ice_ufrag = std::string(value);
        else if (name == "ice-pwd")
            description.ice_pwd = std::string(value);
        else if (name == "fingerprint")
        {
            // A fingerprint with another hash is passed over and does not erase one already read;
            // the last readable one wins.
            if (auto const read = read_fingerprint(value)) fingerprint = read;
        }
        else if (name == "setup")
        {
            // A missing setup line is accepted and leaves the field's initial value; an unknown
            // role throws.
            if (value == "active")
                description.setup = dtls_setup::active;
            else if (value == "passive")
                description.setup = dtls_setup::passive;
            else if (value == "actpass")
                description.setup = dtls_setup::actpass;
            else
                throw std::invalid_argument("bad DTLS setup in SDP");
        }
        else if (where == section::application)
        {
            if (name == "mid")
                description.mid = std::string(value);
            else if (name == "sctp-port")
            {
                auto const port = read_number<std::uint16_t>(value);
                if (!port) throw std::invalid_argument("bad sctp-port in SDP");
                description.sctp_port = *port;
            }
            else if (name == "max-message-size")
            {
                auto const size = read_number<std::size_t>(value);
                if (!size) throw std::invalid_argument("bad max-message-size in SDP");
                description.max_message_size = *size;
            }
            else if (name == "candidate")
            {
                // Here line still begins with "candidate:", which parse_candidate requires.
                // Component 1 alone is kept. Unreadable candidates are skipped, while a bad
                // sctp-port rejects the whole description.
                if (auto candidate = parse_candidate(line); candidate && candidate->component == 1)
                    description.candidates.push_back(std::move(*candidate));
            }
        }
    }
    if (!seen_version) throw std::invalid_argument("empty SDP");
    if (!seen_application) throw std::invalid_argument("SDP has no data-channel section");
    if (description.ice_ufrag.empty() || description.ice_pwd.empty())
        throw std::invalid_argument("SDP has no ICE credentials");
    if (!fingerprint) throw std::invalid_argument("SDP has no SHA-256 fingerprint");
    description.fingerprint = *fingerprint;
    return description;
}

// Gives 95 characters of upper-case hex for 32 bytes, the form read_fingerprint accepts after
// "sha-256 ". The byte 0xAB becomes "AB" through its high and low four bits.
std::string fingerprint_text(sha256_fingerprint const& fingerprint)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(fingerprint.size() * 3);
    for (auto const byte : fingerprint)
    {
        if (!text.empty()) text += ':';
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

// The order matters to parse_sdp: v=0 must come first, and mid, sctp-port, max-message-size and
// the candidates count only after the m= line.
std::string write_sdp(session_description const& description)
{
    // Indexed by the numeric value of dtls_setup, so the names must follow the order of its
    // enumerators.
    static constexpr std::string_view setup_names[] = {"actpass", "active", "passive"};
    std::string sdp;
    sdp.reserve(1024);
    auto line = [&sdp](std::string_view a, std::string_view b = {}) {
        sdp += a;
        sdp += b;
        sdp += "\r\n";
    };
    line("v=0");
    line("o=- ", std::to_string(aux::random(0x7fffffff)) + " 0 IN IP4 127.0.0.1");
    line("s=-");
    line("t=0 0");
    line("a=group:BUNDLE ", description.mid);
    // The port here and the c= address below are placeholders; with ICE the usable addresses come
    // from the candidate lines.
    line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
    line("c=IN IP4 0.0.0.0");
    line("a=mid:", description.mid);
    line("a=ice-ufrag:", description.ice_ufrag);
    line("a=ice-pwd:", description.ice_pwd);
    line("a=fingerprint:sha-256 ", fingerprint_text(description.fingerprint));
    line("a=setup:", setup_names[std::size_t(description.setup)]);
    line("a=sctp-port:", std::to_string(description.sctp_port));
    line("a=max-message-size:", std::to_string(description.max_message_size));
    for (auto const& candidate : description.candidates) line("a=", write_candidate(candidate));
    line("a=end-of-candidates");
    return sdp;
}

} // namespace quillon::rtc
