// Magnet links read into add-torrent parameters and written back in their canonical order.
#include "quillon/magnet_uri.hpp"

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/metadata_fixtures.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon {
namespace {

using namespace std::string_literals;

// One 20-byte hash in three spellings; the base32 form comes from Python's base64.b32encode.
std::string const v1_hex = "0123456789abcdef0123456789abcdef01234567";
std::string const v1_hex_upper = "0123456789ABCDEF0123456789ABCDEF01234567";
// Thirty-two base32 digits of 5 bits each carry the same 160 bits as the 40 hex digits above.
std::string const v1_base32_lower = "aerukz4jvpg66ajdivtytk6n54asgrlh";
std::string const v2_hex = "00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f";

std::string const btih = "xt=urn:btih:" + v1_hex;
// 1220 is the multihash prefix: function 0x12 (SHA2-256), then length 0x20, so 32 digest bytes, or
// 64 hex digits, must follow.
std::string const btmh = "xt=urn:btmh:1220" + v2_hex;

// The hash is built from a bare pointer, so the literal must supply all 20 bytes itself. Each \x
// escape ends at the next backslash, so neighbouring bytes do not run together.
sha1_hash v1_hash()
{
    return sha1_hash("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67");
}

// Turns each pair of digits into one byte, so a whole hash needs exactly 64 digits. stoi throws on
// a pair such as "zz" that holds no digit, and the cast keeps the bit pattern of values above
// 0x7f.
sha256_hash hash256_from_hex(std::string const& hex)
{
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return sha256_hash(std::span<char const>(bytes));
}

TEST(magnet_uri, refused_links)
{
    struct refused
    {
        std::string uri;
        errors::error_code_enum error;
    };
    // The scheme and the urn namespace are matched by exact case, while parameter names are not
    // (XT is accepted further down). Lengths are tried on both sides of the limit: 39 and 41
    // digits for btih, 31 and 33 bytes after 1220. The prefix 1114 announces another function and
    // a 20-byte digest, so it is refused although 32 bytes follow.
    refused const cases[] = {
        {"magnet:?", errors::missing_info_hash_in_uri},
        {"magnet:?dn=name&tr=http://a/announce", errors::missing_info_hash_in_uri},
        // Another namespace, or the known one in upper case, is skipped.
        {"magnet:?xt=urn:sha1:" + v1_hex, errors::missing_info_hash_in_uri},
        {"magnet:?xt=urn:BTIH:" + v1_hex, errors::missing_info_hash_in_uri},
        {"magnet:?xt=urn:bt", errors::missing_info_hash_in_uri},
        // Without '=' the name runs across the '&' to the next '=': "dn&xt" is no topic.
        {"magnet:?dn&" + btih, errors::missing_info_hash_in_uri},
        {"", errors::unsupported_url_protocol},
        {"magnet:", errors::unsupported_url_protocol},
        {"magnet:" + btih, errors::unsupported_url_protocol},
        {"MAGNET:?" + btih, errors::unsupported_url_protocol},
        {"http://example.com/a.torrent", errors::unsupported_url_protocol},
        {"magnet:?xt=urn:btih:" + v1_hex.substr(1), errors::invalid_info_hash},
        {"magnet:?xt=urn:btih:" + v1_hex + "0", errors::invalid_info_hash},
        {"magnet:?xt=urn:btih:" + v1_hex.substr(0, 39) + "g", errors::invalid_info_hash},
        // 0, 8 and 9 are outside the base32 alphabet.
        {"magnet:?xt=urn:btih:aerukz4jvpg66ajdivtytk6n54asgr08", errors::invalid_info_hash},
        {"magnet:?xt=urn:btih:9erukz4jvpg66ajdivtytk6n54asgrlh", errors::invalid_info_hash},
        {"magnet:?xt=urn:btmh:1114" + v2_hex, errors::invalid_info_hash},
        {"magnet:?xt=urn:btmh:1220" + v2_hex.substr(2), errors::invalid_info_hash},
        {"magnet:?xt=urn:btmh:1220" + v2_hex + "00", errors::invalid_info_hash},
        {"magnet:?xt=urn:btmh:", errors::invalid_info_hash},
        {"magnet:?xt=urn:btih:%zz" + v1_hex, errors::invalid_escaped_string},
        {"magnet:?xt=urn%3", errors::invalid_escaped_string},
        // An error stops at once, before a later good topic.
        {"magnet:?xt=urn:btih:00&" + btih, errors::invalid_info_hash},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.uri);
        // A fresh code for each link keeps one link's error from answering for the next.
        error_code ec;
        parse_magnet_uri(c.uri, ec);
        EXPECT_EQ(ec, make_error_code(c.error));
    }

    error_code ec;
    parse_magnet_uri("magnet:?", ec);
    EXPECT_EQ(ec.message(), "missing info-hash from URI");
    // The code still holds the first error here, so the new message shows that the second call
    // replaced it.
    parse_magnet_uri("MAGNET:?", ec);
    EXPECT_EQ(ec.message(), "unsupported URL protocol");
}

TEST(magnet_uri, throwing_form_carries_the_error)
{
    try
    {
        parse_magnet_uri("magnet:?xt=urn:btmh:1114" + v2_hex);
        // Reached only if the call above returned. The failure is recorded without leaving the
        // test, so the good link below is still tried.
        ADD_FAILURE() << "no exception";
    }
    catch (system_error const& e)
    {
        EXPECT_EQ(e.code(), make_error_code(errors::invalid_info_hash));
    }
    EXPECT_EQ(parse_magnet_uri("magnet:?" + btih).info_hashes.v1, v1_hash());
}

TEST(magnet_uri, info_hash_spellings)
{
    // Six links must give one hash. Upper-case digits, base32, an upper-case parameter name and a
    // numbered name (xt.1) all count as the plain form, and %3A is turned back into ':' before the
    // urn prefix is compared.
    for (std::string const& uri :
         {"magnet:?" + btih, "magnet:?xt=urn:btih:" + v1_hex_upper, "magnet:?xt=urn:btih:" + v1_base32_lower,
          "magnet:?XT=urn:btih:" + v1_hex, "magnet:?xt.1=urn:btih:" + v1_hex, "magnet:?xt=urn%3Abtih%3A" + v1_hex})
    {
        SCOPED_TRACE(uri);
        error_code ec;
        auto const p = parse_magnet_uri(uri, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(p.info_hashes.v1, v1_hash());
        EXPECT_FALSE(p.info_hashes.has_v2());
        // With no v2 hash present, the single-hash field is the v1 hash itself.
        EXPECT_EQ(p.info_hash, v1_hash());
    }
}

TEST(magnet_uri, later_topics_and_both_halves)
{
    error_code ec;
    // Two good btih topics: the first would give twenty 0xff bytes, but the later one replaces it.
    auto const twice = parse_magnet_uri("magnet:?xt=urn:btih:" + std::string(40, 'f') + "&" + btih, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(twice.info_hashes.v1, v1_hash());

    // The v2 topic comes first here, and the v1 topic after it must add its half without wiping
    // the other.
    auto const hybrid = parse_magnet_uri("magnet:?" + btmh + "&" + btih, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(hybrid.info_hashes.v1, v1_hash());
    EXPECT_EQ(hybrid.info_hashes.v2, hash256_from_hex(v2_hex));
    // The single-hash field takes the first 20 bytes of the v2 hash.
    EXPECT_EQ(hybrid.info_hash, sha1_hash(hybrid.info_hashes.v2.data()));
}

TEST(magnet_uri, failing_topic_leaves_the_earlier_hash_whole)
{
    // The second topic's digits go bad only at the end, after 31 good bytes.
    std::string const broken_v2 = std::string(62, '1') + "zz";
    error_code ec;
    // Decoding straight into the stored hash would leave 31 bytes of 0x11 over the first topic's
    // value before "zz" is met. The parameters are returned even on error, so that damage would be
    // visible to the caller.
    auto const v2 = parse_magnet_uri("magnet:?" + btmh + "&xt=urn:btmh:1220" + broken_v2, ec);
    EXPECT_EQ(ec, make_error_code(errors::invalid_info_hash));
    EXPECT_EQ(v2.info_hashes.v2, hash256_from_hex(v2_hex));

    // The same for v1: 38 good digits make 19 bytes, and only the twentieth is bad.
    std::string const broken_v1 = std::string(38, '1') + "zz";
    auto const v1 = parse_magnet_uri("magnet:?" + btih + "&xt=urn:btih:" + broken_v1, ec);
    EXPECT_EQ(ec, make_error_code(errors::invalid_info_hash));
    EXPECT_EQ(v1.info_hashes.v1, v1_hash());
}

TEST(magnet_uri, display_name_trackers_seeds_and_peers)
{
    error_code ec;
    // Outside the topics, a bad value is dropped without an error. In the name both '+' and %20
    // become spaces. "not a tracker", the tracker and seed with %zz, and the peer "nonsense"
    // vanish, leaving two trackers, one seed and two peers. The unknown parameter is ignored.
    auto const p = parse_magnet_uri("magnet:?" + btih
                                        + "&DN=a+b%20c"
                                          "&tr=http%3A%2F%2Fa%2Fannounce&tr.2=not%20a%20tracker&tr.1=udp://b:80"
                                          "&tr=http://c/%zz&ws=http%3A%2F%2Fseed%2Ff&ws=bad%zz"
                                          "&x.pe=10.0.0.1:6881&x.pe=[::1]:7000&x.pe=nonsense&unknown=1",
                                    ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(p.name, "a b c");
    EXPECT_EQ(p.trackers, (std::vector<std::string>{"http://a/announce", "udp://b:80"}));
    EXPECT_EQ(p.tracker_tiers, (std::vector<std::int32_t>{0, 1}));
    EXPECT_FALSE(p.flags & torrent_flags::i2p);
    EXPECT_EQ(p.url_seeds, std::vector<std::string>{"http://seed/f"});
    ASSERT_EQ(p.peers.size(), 2u);
    EXPECT_EQ(print_endpoint(p.peers[0]), "10.0.0.1:6881");
    EXPECT_EQ(print_endpoint(p.peers[1]), "[::1]:7000");

    // A bad escape in the name keeps what came before it.
    EXPECT_EQ(parse_magnet_uri("magnet:?" + btih + "&dn=ok%zz", ec).name, "ok");
    // One tracker whose host ends in .i2p is enough to set the flag.
    EXPECT_TRUE(parse_magnet_uri("magnet:?" + btih + "&tr=http://tracker.i2p/a", ec).flags & torrent_flags::i2p);
}

TEST(magnet_uri, fills_given_parameters_without_clearing_them)
{
    add_torrent_params p;
    p.name = "kept";
    p.save_path = "/downloads";
    p.trackers = {"http://old/announce"};
    // Starts with an error set, so the check after the call proves that a successful parse clears
    // it.
    error_code ec = make_error_code(errors::invalid_info_hash);
    parse_magnet_uri("magnet:?" + btih + "&tr=http://new/announce", p, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(p.name, "kept");
    EXPECT_EQ(p.save_path, "/downloads");
    EXPECT_EQ(p.trackers, (std::vector<std::string>{"http://old/announce", "http://new/announce"}));
    // The older tracker had no tier and gets 0; the link's own count from 0.
    EXPECT_EQ(p.tracker_tiers, (std::vector<std::int32_t>{0, 0}));
}

TEST(magnet_uri, file_selection)
{
    struct selection
    {
        std::string value;
        bool flag;
        std::vector<int> priorities;
    };
    // A range selects both ends, and the list stops at the highest selected index with 0 in the
    // gaps: "0,2,4-6" gives seven entries. Reversed, half-open or too large ranges are skipped,
    // yet the flag is still set, as it is for an empty value. A character outside digits, commas
    // and dashes voids the whole value, and '%' is one of them, since this value is not unescaped.
    selection const cases[] = {
        {"0,2,4-6", true, {4, 0, 4, 0, 4, 4, 4}},
        {"5-3,-3,3-,10001", true, {}},
        {"", true, {}},
        {"1,a", false, {}},
        {"%31", false, {}},
        {"2,,0-1", true, {4, 4, 4}},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.value);
        error_code ec;
        auto const p = parse_magnet_uri("magnet:?" + btih + "&so=" + c.value, ec);
        ASSERT_FALSE(ec);
        EXPECT_EQ(bool(p.flags & torrent_flags::default_dont_download), c.flag);
        std::vector<int> got;
        // The cast takes the number out of the priority type so that plain ints can be compared
        // with the table.
        for (auto const priority : p.file_priorities) got.push_back(static_cast<std::uint8_t>(priority));
        EXPECT_EQ(got, c.priorities);
    }

    // 10000 is the last index a link may select.
    error_code ec;
    // Index 10000 needs 10001 entries; the case "10001" above lies just past the limit and selects
    // nothing.
    auto const last = parse_magnet_uri("magnet:?" + btih + "&so=10000", ec);
    ASSERT_EQ(last.file_priorities.size(), 10001u);
    EXPECT_EQ(last.file_priorities.back(), default_priority);
    EXPECT_EQ(last.file_priorities.front(), dont_download);
}

TEST(magnet_uri, dht_nodes)
{
    error_code ec;
    // Ports 1 to 65534 are taken, 0 and 65535 are not. Digits are read up to the first other
    // character, so "77x" gives 77, while a missing or negative port drops the node. The host is
    // unescaped (%2D becomes '-'), and a broken escape in it drops the node too. None of this sets
    // the error code.
    auto const p = parse_magnet_uri("magnet:?" + btih
                                        + "&dht=router.example:6881&dht=[::1]:65534&dht=a:1"
                                          "&dht=zero:0&dht=high:65535&dht=noport&dht=neg:-5&dht=trail:77x"
                                          "&dht=bad%zz:6881&dht=cut%2:6881&dht=esc%2Daped:6881",
                                    ec);
    ASSERT_FALSE(ec);
    std::vector<std::pair<std::string, std::int32_t>> const expected = {
        {"router.example", 6881}, {"[::1]", 65534}, {"a", 1}, {"trail", 77}, {"esc-aped", 6881}};
    EXPECT_EQ(p.dht_nodes, expected);
}

TEST(magnet_uri, written_topics)
{
    add_torrent_params p;
    // With no hash to name the torrent, the result is an empty string, not a bare "magnet:?".
    EXPECT_EQ(make_magnet_uri(p), "");

    p.info_hashes.v1 = v1_hash();
    EXPECT_EQ(make_magnet_uri(p), "magnet:?" + btih);
    p.info_hashes.v2 = hash256_from_hex(v2_hex);
    EXPECT_EQ(make_magnet_uri(p), "magnet:?" + btih + "&" + btmh);
    // An all-zero v1 hash counts as absent, so its topic disappears and only the v2 one is
    // written.
    p.info_hashes.v1 = sha1_hash();
    EXPECT_EQ(make_magnet_uri(p), "magnet:?" + btmh);

    // Without hashes of its own, the metadata's, then the single-hash field.
    add_torrent_params fallback;
    fallback.info_hash = sha1_hash(std::string(20, '\xff').data());
    EXPECT_EQ(make_magnet_uri(fallback), "magnet:?xt=urn:btih:" + std::string(40, 'f'));
    // The single-hash field is still set, so this shows that the metadata's hash wins over it.
    fallback.ti = std::make_shared<torrent_info>(info_hash_t(hash256_from_hex(v2_hex)));
    EXPECT_EQ(make_magnet_uri(fallback), "magnet:?" + btmh);
}

TEST(magnet_uri, written_file_selection)
{
    struct written
    {
        std::vector<std::uint8_t> priorities;
        std::string tail;
    };
    // Any priority other than 0 counts as selected, so 7, 1, 2 and 4 are written alike and the
    // levels are lost. Neighbouring indices join into a range: {7, 0, 1, 2, 0, 0, 4} gives 0, 2-3
    // and 6. When no file is deselected the parameter is left out; when all are, it stays with an
    // empty value, which the parser reads as "download nothing by default".
    written const cases[] = {
        {{4, 4, 0, 4}, "&so=0-1,3"},
        {{0, 0, 0}, "&so="},
        {{0, 4}, "&so=1"},
        {{7, 0, 1, 2, 0, 0, 4}, "&so=0,2-3,6"},
        {{4, 4}, ""},
        {{}, ""},
    };
    for (auto const& c : cases)
    {
        add_torrent_params p;
        p.info_hashes.v1 = v1_hash();
        for (auto const priority : c.priorities) p.file_priorities.emplace_back(priority);
        EXPECT_EQ(make_magnet_uri(p), "magnet:?" + btih + c.tail);
    }
}

TEST(magnet_uri, parse_then_write_gives_the_canonical_order)
{
    std::string const shuffled = "magnet:?so=0,2&x.pe=10.0.0.1:6881&dht=[::1]:6881&ws=http://seed/a%20b"
                                 "&tr=udp://t:80&dn=my+name&"
                                 + btmh + "&tr=http://u/announce&" + btih + "&x.pe=[::2]:7";
    error_code ec;
    auto const p = parse_magnet_uri(shuffled, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The '+' of the name comes back as %20, and escapes use lower-case hex digits. A DHT node's
    // host is escaped but the colon before its port is not; peers and the file selection are
    // written bare.
    std::string const canonical = "magnet:?" + btih + "&" + btmh
                                  + "&dn=my%20name&tr=udp%3a%2f%2ft%3a80&tr=http%3a%2f%2fu%2fannounce"
                                    "&ws=http%3a%2f%2fseed%2fa%20b&dht=%5b%3a%3a1%5d:6881"
                                    "&x.pe=10.0.0.1:6881&x.pe=[::2]:7&so=0,2";
    EXPECT_EQ(make_magnet_uri(p), canonical);

    // The written link reads back to the same fields, the IPv6 node's host included.
    auto const again = parse_magnet_uri(canonical, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(again.dht_nodes, p.dht_nodes);
    EXPECT_EQ(again.dht_nodes.at(0).first, "[::1]");
    // Writing the re-read link again gives the same text, so the canonical form is stable.
    EXPECT_EQ(make_magnet_uri(again), canonical);
}

TEST(magnet_uri, written_from_metadata)
{
    using namespace test;
    // A 5-byte file fits in one 16384-byte piece, so "pieces" holds a single 20-byte hash.
    std::string const info = dict({{"length", num(5)},
                                   {"name", str("my file")},
                                   {"piece length", num(16384)},
                                   {"pieces", str(std::string(20, 'p'))}});
    error_code ec;
    auto ti = parse(info, ec);
    ASSERT_TRUE(ti) << ec.message();
    ti->add_url_seed("http://seed/");
    // The v1 hash is the SHA-1 of the bencoded info dictionary, so it can be computed here
    // directly from the same bytes.
    EXPECT_EQ(make_magnet_uri(*ti),
              "magnet:?xt=urn:btih:" + hex(openssl_sha1(info)) + "&dn=my%20file&ws=http%3a%2f%2fseed%2f");
}

} // namespace
} // namespace quillon
