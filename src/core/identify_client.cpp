// Naming the client behind a peer id.
#include "quillon/identify_client.hpp"

#include "quillon/aux/client_tables.hpp"
#include "quillon/aux/string_util.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

namespace quillon {

namespace aux {

namespace {

// Turns a 20-byte peer id into a readable client name and version. identify_client() tries fixed
// signatures first, then a few special layouts, then the general styles that client_fingerprint()
// decodes, and last shows the raw bytes. The decoded code is looked up in this table by binary
// search, so rows must stay in the order of code_key(): "A" before "AB", and "A~" after "AZ". The
// tables are constant, and no state is kept between calls.
constexpr client_code client_code_table[] = {
    {"7T", "aTorrent for android"},
    {"A", "ABC"},
    {"AB", "AnyEvent BitTorrent"},
    {"AG", "Ares"},
    {"AR", "Arctic Torrent"},
    {"AT", "Artemis"},
    {"AV", "Avicora"},
    {"AX", "BitPump"},
    {"AZ", "Azureus"},
    {"A~", "Ares"},
    {"BB", "BitBuddy"},
    {"BC", "BitComet"},
    {"BE", "baretorrent"},
    {"BF", "Bitflu"},
    {"BG", "BTG"},
    {"BI", "BiglyBT"},
    {"BL", "BitBlinder"},
    {"BP", "BitTorrent Pro"},
    {"BR", "BitRocket"},
    {"BS", "BTSlave"},
    {"BT", "BitTorrent"},
    {"BU", "BigUp"},
    {"BW", "BitWombat"},
    {"BX", "BittorrentX"},
    {"CD", "Enhanced CTorrent"},
    {"CT", "CTorrent"},
    {"DE", "Deluge"},
    {"DP", "Propagate Data Client"},
    {"EB", "EBit"},
    {"ES", "electric sheep"},
    {"FC", "FileCroc"},
    {"FT", "FoxTorrent"},
    {"FW", "FrostWire"},
    {"FX", "Freebox BitTorrent"},
    {"GS", "GSTorrent"},
    {"HK", "Hekate"},
    {"HL", "Halite"},
    {"HN", "Hydranode"},
    {"IL", "iLivid"},
    {"KC", "Koinonein"},
    {"KG", "KGet"},
    {"KT", "KTorrent"},
    {"LC", "LeechCraft"},
    {"LH", "LH-ABC"},
    {"LK", "Linkage"},
    {"LP", "lphant"},
    {"LR", "LibreTorrent"},
    {"LW", "Limewire"},
    {"M", "Mainline"},
    {"ML", "MLDonkey"},
    {"MO", "Mono Torrent"},
    {"MP", "MooPolice"},
    {"MR", "Miro"},
    {"MT", "Moonlight Torrent"},
    {"NX", "Net Transport"},
    {"O", "Osprey Permaseed"},
    {"OS", "OneSwarm"},
    {"OT", "OmegaTorrent"},
    {"PD", "Pando"},
    {"Q", "BTQueue"},
    {"QD", "QQDownload"},
    {"QT", "Qt 4"},
    {"QZ", "quillon"},
    {"R", "Tribler"},
    {"RT", "Retriever"},
    {"RZ", "RezTorrent"},
    {"S", "Shadow"},
    {"SB", "Swiftbit"},
    {"SD", "Xunlei"},
    {"SK", "spark"},
    {"SN", "ShareNet"},
    {"SS", "SwarmScope"},
    {"ST", "SymTorrent"},
    {"SZ", "Shareaza"},
    {"S~", "Shareaza (beta)"},
    {"T", "BitTornado"},
    {"TB", "Torch"},
    {"TL", "Tribler"},
    {"TN", "Torrent.NET"},
    {"TR", "Transmission"},
    {"TS", "TorrentStorm"},
    {"TT", "TuoTu"},
    {"U", "UPnP"},
    {"UL", "uLeecher"},
    {"UM", "uTorrent Mac"},
    {"UT", "uTorrent"},
    {"VG", "Vagaa"},
    {"WD", "WebTorrent Desktop"},
    {"WT", "BitLet"},
    {"WW", "WebTorrent"},
    {"WY", "FireTorrent"},
    {"XF", "Xfplay"},
    {"XL", "Xunlei"},
    {"XS", "XSwifter"},
    {"XT", "XanTorrent"},
    {"XX", "Xtorrent"},
    {"ZO", "Zona"},
    {"ZT", "ZipTorrent"},
    {"pX", "pHoeniX"},
    {"qB", "qBittorrent"},
    {"qz", "rTorrent"},
    {"st", "SharkTorrent"},
};

// Each row is an offset, the bytes expected there and the name. The first match wins, so a longer
// pattern must come before its own prefix, as "Plus---" does before "Plus".
constexpr client_signature client_signature_table[] = {
    {0, "Deadman Walking-", "Deadman"},
    {5, "Azureus", "Azureus 2.0.3.2"},
    {0, "DansClient", "XanTorrent"},
    {4, "btfans", "SimpleBT"},
    {0, "PRC.P---", "Bittorrent Plus! II"},
    {0, "P87.P---", "Bittorrent Plus!"},
    {0, "S587Plus", "Bittorrent Plus!"},
    {0, "martini", "Martini Man"},
    {0, "Plus---", "Bittorrent Plus"},
    {0, "turbobt", "TurboBT"},
    {0, "a00---0", "Swarmy"},
    {0, "a02---0", "Swarmy"},
    {0, "T00---0", "Teeweety"},
    {0, "BTDWV-", "Deadman Walking"},
    {2, "BS", "BitSpirit"},
    {0, "-SP", "BitSpirit 3.6"},
    {0, "Pando-", "Pando"},
    {0, "LIME", "LimeWire"},
    {0, "btuga", "BTugaXP"},
    {0, "oernu", "BTugaXP"},
    {0, "Mbrst", "Burst!"},
    {0, "PEERAPP", "PeerApp"},
    {0, "Plus", "Plus!"},
    {0, "-Qt-", "Qt"},
    {0, "exbc", "BitComet"},
    {0, "DNA", "BitTorrent DNA"},
    {0, "-G3", "G3 Torrent"},
    {0, "-FG", "FlashGet"},
    {0, "-ML", "MLdonkey"},
    {0, "-MG", "Media Get"},
    {0, "XBT", "XBT"},
    {0, "OP", "Opera"},
    {2, "RS", "Rufus"},
    {0, "AZ2500BT", "BitTyrant"},
    {0, "btpd/", "BitTorrent Protocol Daemon"},
    {0, "TIX", "Tixati"},
    {0, "QVOD", "Qvod"},
};

} // namespace

std::span<client_code const> client_codes() noexcept { return client_code_table; }
std::span<client_signature const> client_signatures() noexcept { return client_signature_table; }

} // namespace aux

namespace {

using peer_id_bytes = std::span<unsigned char const, 20>;

// A view into the hash, valid only as long as the hash itself. Unsigned bytes keep values from
// 0x80 up positive in the comparisons below.
peer_id_bytes peer_id_bytes_of(sha1_hash const& id) noexcept
{
    return peer_id_bytes(reinterpret_cast<unsigned char const*>(id.data()), 20);
}

// The order of the client table: first then second character, each as a signed byte.
std::pair<signed char, signed char> code_key(std::string_view code) noexcept
{
    // A missing second character counts as zero, which puts a one-letter code before the longer
    // codes with the same letter. The code must not be empty.
    return {static_cast<signed char>(code[0]), static_cast<signed char>(code.size() > 1 ? code[1] : '\0')};
}

// '0'-'9' read as digits, anything else as 'A' = 10 onwards.
int decode_version(unsigned char c) noexcept { return aux::is_digit(c) ? c - '0' : c - 55; }

bool holds(peer_id_bytes id, std::size_t offset, std::string_view bytes) noexcept
{
    // The length is checked first, so a pattern that would run past the end of the id never
    // matches.
    return offset + bytes.size() <= id.size() && std::memcmp(id.data() + offset, bytes.data(), bytes.size()) == 0;
}

bool all_zero(std::span<unsigned char const> bytes) noexcept
{
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == 0; });
}

// Reads '-', two code characters, four version characters and '-': "-AZ2060-" gives "AZ" with 2,
// 0, 6 and 0.
std::optional<fingerprint> parse_dash_style(peer_id_bytes id)
{
    if (id[0] != '-' || !aux::is_print(static_cast<char>(id[1])) || id[7] != '-') return std::nullopt;
    // Nothing below '0' is let through, so decode_version() cannot return a negative number.
    if (!std::all_of(id.begin() + 2, id.begin() + 7, [](unsigned char c) { return c >= '0'; })) return std::nullopt;
    char const code[] = {static_cast<char>(id[1]), static_cast<char>(id[2])};
    return fingerprint(std::string_view(code, 2), decode_version(id[3]), decode_version(id[4]), decode_version(id[5]),
                       decode_version(id[6]));
}

// Reads one letter or digit followed by three version bytes, in one of two forms: as characters if
// dashes follow, or as plain numbers. "S587--" and an 'S' followed by the bytes 5, 8, 7 both mean
// 5.8.7.
std::optional<fingerprint> parse_single_letter_style(peer_id_bytes id)
{
    if (!aux::is_letter(static_cast<char>(id[0])) && !aux::is_digit(id[0])) return std::nullopt;
    auto const code = std::string_view(reinterpret_cast<char const*>(id.data()), 1);
    auto const versions = id.subspan<1, 3>();
    if (id[4] == '-' && id[5] == '-')
    {
        if (!std::all_of(versions.begin(), versions.end(), [](unsigned char c) { return c >= '0'; }))
            return std::nullopt;
        return fingerprint(code, decode_version(id[1]), decode_version(id[2]), decode_version(id[3]), 0);
    }
    // In the numeric form a zero at offset 8 is the mark, and version bytes above 127 are refused.
    if (id[8] != 0 || !std::all_of(versions.begin(), versions.end(), [](unsigned char c) { return c <= 0x7f; }))
        return std::nullopt;
    return fingerprint(code, id[1], id[2], id[3], 0);
}

// Reads a character and three numbers of up to three digits joined by dashes: "M4-3-6--" gives 'M'
// with 4, 3 and 6.
std::optional<fingerprint> parse_three_number_style(peer_id_bytes id)
{
    // One byte more than the id, so the text ends in a zero for sscanf.
    std::array<char, 21> text{};
    std::memcpy(text.data(), id.data(), id.size());
    char code = 0;
    int major = 0;
    int minor = 0;
    int revision = 0;
    // sscanf counts conversions only, so the dashes after the third number are not required.
    if (std::sscanf(text.data(), "%1c%3d-%3d-%3d--", &code, &major, &minor, &revision) != 4 || !aux::is_print(code))
        return std::nullopt;
    return fingerprint(std::string_view(&code, 1), major, minor, revision, 0);
}

std::string format_fingerprint(fingerprint const& f)
{
    auto const code = std::string_view(f.name, f.name[1] == '\0' ? 1 : 2);
    auto const table = aux::client_codes();
    // lower_bound gives the first row not below the key, which may be another code or the end,
    // hence the test for equality below. A code that is not in the table serves as the name
    // itself, as in "XY 1.2.0".
    auto const row =
        std::lower_bound(table.begin(), table.end(), code_key(code),
                         [](aux::client_code const& r, auto const& key) { return code_key(r.code) < key; });
    auto const name = std::string(row != table.end() && code_key(row->code) == code_key(code) ? row->name : code);

    char text[200];
    int length = std::snprintf(text, sizeof(text), "%s %d.%d.%d", name.c_str(), f.major_version, f.minor_version,
                               f.revision_version);
    if (length < 0) return {};
    if (f.tag_version != 0 && length >= 1 && length < int(sizeof(text)))
    {
        int const more = std::snprintf(text + length, sizeof(text) - std::size_t(length), ".%d", f.tag_version);
        if (more < 0) return {};
    }
    return text;
}

} // namespace

// The styles are tried in turn and the first that fits wins; an id that fits none gives no value.
std::optional<fingerprint> client_fingerprint(sha1_hash const& peer_id)
{
    auto const id = peer_id_bytes_of(peer_id);
    if (auto f = parse_dash_style(id)) return f;
    if (auto f = parse_single_letter_style(id)) return f;
    return parse_three_number_style(id);
}

std::string identify_client(sha1_hash const& peer_id)
{
    auto const id = peer_id_bytes_of(peer_id);
    // Copies the bytes from first up to, but not including, end.
    auto const text = [&](std::size_t first, std::size_t end) {
        return std::string(reinterpret_cast<char const*>(id.data()) + first, end - first);
    };

    // Must come before the tests on zero_start, which an id of zeros would also pass.
    if (all_zero(id)) return "Unknown";

    // A signature wins over a decoded version: "-ML2720-" is reported as "MLdonkey" with no
    // number.
    for (auto const& row : aux::client_signatures())
        if (holds(id, row.offset, row.bytes)) return std::string(row.name);

    // The three bytes before the closing dash are shown as they are: "-BOWA0C-" gives "Bits on
    // Wheels A0C".
    if (holds(id, 0, "-BOW") && id[7] == '-') return "Bits on Wheels " + text(4, 7);
    if (holds(id, 0, "eX")) return "eXeem ('" + text(2, 14) + "')";

    bool const zero_start = all_zero(id.first<12>());
    if (zero_start && id[12] == 0x97) return "Experimental 3.2.1b2";
    if (zero_start && id[12] == 0) return "Experimental 3.1";

    // Transmission writes its minor version in two digits: -TR2940- is 2.94.0.
    if (holds(id, 0, "-TR") && id[7] == '-' && id[3] >= '0' && id[3] <= '3' && aux::is_digit(id[4])
        && aux::is_digit(id[5]) && (aux::is_digit(id[6]) || (id[6] >= 'A' && id[6] <= 'Z')))
    {
        // Must run before client_fingerprint(), which would read the two minor digits as separate
        // numbers, 2.9.4. A major version above 3 fails the test and is read that way on purpose
        // of the condition: "-TR4050-" gives 4.0.5.
        return format_fingerprint(fingerprint(
            "TR", decode_version(id[3]), 10 * decode_version(id[4]) + decode_version(id[5]), 0, decode_version(id[6])));
    }

    if (auto const f = client_fingerprint(peer_id)) return format_fingerprint(*f);

    // Reached only when byte 12 has neither of the two values tested above.
    if (zero_start) return "Generic";

    std::string unknown = "Unknown [";
    // Bytes that cannot be printed become '.', so the brackets hold exactly 20 characters.
    for (unsigned char const b : id) unknown += aux::is_print(static_cast<char>(b)) ? static_cast<char>(b) : '.';
    unknown += ']';
    return unknown;
}

} // namespace quillon
