// Writes seed corpora for the fuzz targets into <folder>/<target>/, made by the tests' own
// fixtures and generators, and the large reproducers of faults once found (small ones live in
// fuzz/regressions/).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/data/gzip_members.hpp"
#include "metadata/hostile_torrents.hpp"
#include "metadata/torrent_file_fixtures.hpp"
#include "net/net_test_support.hpp"
#include "quillon/bencode.hpp"
#include "quillon/hex.hpp"
#include "quillon/kademlia/dht_state.hpp"
#include "quillon/kademlia/item.hpp"
#include "quillon/load_torrent.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/session_params.hpp"
#include "quillon/write_resume_data.hpp"
#include "quillon/aux/session_description.hpp"
#include "quillon/aux/stun_message.hpp"
#include "support/fake_igd.hpp"
#include "support/netlink_dumps.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quillon;
using namespace quillon::test;

// Builds starting inputs by calling the writers and test fixtures that produce real data, and by
// spelling out protocol bytes by hand. main makes one corpus from the folder argument and passes
// it by reference through the generator functions, which share no other state. Whatever they build
// ends in corpus::add, which writes one file per target and name. Several targets take a leading
// control byte or a fixed layout, so a seed has to follow the way its target cuts up its input.
// Names must stay distinct within a target, because a second add under the same name replaces the
// first file.
class corpus
{
public:
    explicit corpus(fs::path root) : m_root(std::move(root)) {}

    // The target folder is made on demand, and one that already exists is no error. Binary mode
    // and an explicit length keep NUL bytes and line ends exactly as given, which matters for the
    // binary protocols.
    void add(std::string const& target, std::string const& name, std::string_view bytes)
    {
        fs::create_directories(m_root / target);
        std::ofstream(m_root / target / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
    // A std::string converts to string_view by itself but a vector<char> does not, so the buffers
    // returned by the write functions come through here.
    void add(std::string const& target, std::string const& name, std::vector<char> const& bytes)
    {
        add(target, name, std::string_view(bytes.data(), bytes.size()));
    }

private:
    // Parent of the target folders; main sets it from the command line.
    fs::path m_root;
};

// Turns one set of torrents into seeds for four targets. The raw bytes serve both the torrent and
// the bdecode target; what loads is then written again as resume data and as a magnet link.
void torrents(corpus& out)
{
    v2_fixture const v2;
    hybrid_fixture const hybrid;
    std::vector<std::pair<std::string, std::string>> const files = {
        {"v1_single", torrent_file(v1_single_info(), {{"announce", str("http://tracker.test/announce")}})},
        {"v1_multi", torrent_file(v1_multi_info(), {{"url-list", str("http://seed.test/")}})},
        {"v2", v2.torrent()},
        {"hybrid", hybrid.torrent()},
        {"colliding_names", colliding_names_torrent(40, false)},
        {"shared_prefix_links", shared_prefix_links_torrent(40, false)},
        {"link_chain", link_chain_torrent(40, false)},
    };
    for (auto const& [name, torrent] : files)
    {
        // The raw seeds are added before loading, so a torrent that load_torrent_buffer rejects
        // still reaches these two targets and loses only the two derived seeds.
        out.add("torrent_file", name, torrent);
        out.add("bdecode", name, torrent);
        // Declared inside the loop, so an error from one torrent can't carry over to the next.
        error_code ec;
        add_torrent_params const params = load_torrent_buffer(torrent, ec);
        if (ec) continue;
        out.add("resume_data", name, write_resume_data_buf(params));
        out.add("magnet_uri", name, make_magnet_uri(params));
    }
}

// A v2 .torrent of one file just over 8 TiB with its 1 MB piece layer: Merkle node counts
// overflowed an int.
void huge_file_torrent(corpus& out)
{
    // One hash stands for the content of the real pieces, so no file data has to exist.
    sha256_hash const piece_hash = block_hashes(1, 3)[0];
    sha256_hash pad{};
    // A piece of 2^28 bytes holds 2^14 blocks of 16 KiB. Fourteen rounds of pairing therefore lift
    // the zero block hash to the height of a piece, giving the hash that pads the layer.
    for (int i = 0; i < 14; ++i) pad = sha256_pair(pad, pad);
    // 2^15 + 1 = 32769 pieces, one more than a power of two, so the padded layer has to double to
    // 2^16 = 65536 entries.
    int const pieces = (1 << 15) + 1;
    std::vector<sha256_hash> layer(1 << 16, pad);
    std::fill_n(layer.begin(), pieces, piece_hash);
    // The root is taken over the padded layer, while the piece layer stored in the torrent lists
    // the real pieces alone.
    std::string const root = bytes_of(reference_tree(layer)[0]);
    std::string hashes;
    // 32769 hashes of 32 bytes make 1048608 bytes.
    for (int i = 0; i < pieces; ++i) hashes += bytes_of(piece_hash);
    // The file size below is 2^43 + 2^28 bytes, which is exactly 2^15 + 1 pieces of this length.
    // Change the piece length, the piece count or the padding rounds and the others must follow.
    std::int64_t const piece_length = std::int64_t{1} << 28;
    std::string const info =
        dict({{"file tree", dict({{"big", v2_file((std::int64_t{1} << 43) + piece_length, root)}})},
              {"meta version", num(2)},
              {"name", str("big")},
              {"piece length", num(piece_length)}});
    out.add("torrent_file", "huge_file_tree", torrent_file(info, {{"piece layers", dict({{root, str(hashes)}})}}));
}

void texts(corpus& out)
{
    // Packs many parameters into one link: name, tracker, web seed, peer, DHT node and file
    // selection. The tracker and the node's brackets are percent-encoded, so unescaping is
    // exercised too.
    out.add("magnet_uri", "hand",
            "magnet:?xt=urn:btih:cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd&dn=name&tr=http%3a%2f%2ft.test%2fa"
            "&ws=http://seed.test/&x.pe=127.0.0.1:6881&dht=%5b%3a%3a1%5d:6881&so=0-2,4");
    // The hash opens with 12 20, the multihash prefix for SHA-256 with a length of 32 bytes.
    out.add("magnet_uri", "btmh",
            "magnet:?xt=urn:btmh:1220cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd");
    // Two URLs with a newline between them: the first has a login, a bracketed IPv6 host, a port,
    // a query and a fragment, the second is relative.
    out.add("parse_url", "http", "http://user:pw@[::1]:8080/path/a%20b?info_hash=x&key=1#frag\n../other?x=1");
    out.add("parse_url", "udp", "udp://tracker.test:6969/announce\nhttps://elsewhere.test/");
    // Mixes valid escapes with %zz, which has no hex digits after the percent sign, and raw bytes
    // above 0x7f.
    out.add("escape_string", "mixed", "a b%20c%zz/%2F?&=+~\xc3\xa9");
    // Six padding characters bring the ten data characters to 16, a multiple of the eight that
    // base32 works in.
    out.add("base32", "text", "MZXW6YTBOI======");
    out.add("base64", "text", "Zm9vYmFy~-AA");
    out.add("hex", "text", "0123456789abcdefABCDEF");
    // Sequences of one to four bytes, then two things UTF-8 forbids: an encoded surrogate (ed a0
    // 80) and the byte ff.
    out.add("utf8", "text", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\x80\xff");
    // The literal is split after \xe2 because a hex escape takes in as many hex digits as follow,
    // and A and B are hex digits. The bytes hold cut sequences, an overlong NUL (c0 80) and a code
    // point past U+10FFFF (f4 90 80 80).
    out.add("utf8", "cut",
            "\xe2"
            "AB\xf0\x9f\x98"
            "x\xc0\x80\xf4\x90\x80\x80\xf0\x9f");
    // Peer IDs are 20 bytes: here an eight-character client prefix and twelve letters of filler.
    out.add("identify_client", "az", "-qB4500-abcdefghijkl");
    out.add("identify_client", "shad0w", "M7-2-2--abcdefghijkl");
    // Stray spaces, a quoted name with a comma inside and a bracketed name with a colon inside:
    // plain splitting at commas or colons would cut these entries wrongly.
    out.add("interface_lists", "list", "0.0.0.0:6881,[::]:6881s, eth0 : 1 l ,\"a,b:2\",[eth:0]:1");
    out.add("xml_parse", "upnp",
            "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
            "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
            "<controlURL>/ctl/IPConn</controlURL></service></serviceList><!-- c --></device></root>");
    // The length 13 is spelled out because the first byte is NUL; without it the string would be
    // empty.
    out.add("merkle_tree", "small", std::string("\x00\x0d\x02\x07\x00\x01\x02\x03\x04\x05\x00\x02\x03", 13));
}

// Seeds the three UPnP targets from the fake gateway that the tests use, with hand-written
// variants beside its answers.
void upnp(corpus& out)
{
    using quillon::test::fake_igd;
    out.add("upnp_ssdp_answer", "answer", fake_igd::ssdp_answer_for("http://10.0.0.1:5000/rootDesc.xml"));
    out.add("upnp_ssdp_answer", "notify",
            "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nLOCATION: http://gw.test/d.xml\r\n\r\n");
    out.add("upnp_description", "igd", fake_igd::description());
    // Wraps the gateway's own description so that a URLBase element comes before it.
    out.add("upnp_description", "url_base",
            "<root><URLBase>http://10.0.0.1:5000/</URLBase>" + fake_igd::description("/ctl") + "</root>");
    // The SOAP seeds put a content type on the first line and the body after the newline.
    out.add("upnp_soap_answer", "fault", "text/xml; charset=\"utf-8\"\n" + fake_igd::soap_fault(718));
    out.add("upnp_soap_answer", "external_ip",
            "text/xml\n<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress><errorCode>-1</errorCode>");
}

void gzip(corpus& out)
{
    namespace data = quillon::test_data;
    // The fixtures are unsigned char arrays, hence the cast. The span carries the size, so zero
    // bytes inside a compressed member don't end it.
    auto const add = [&](char const* name, std::span<unsigned char const> member) {
        out.add("gzip", name, std::string_view(reinterpret_cast<char const*>(member.data()), member.size()));
    };
    add("hello", data::gzip_hello);
    add("body_4097", data::gzip_body_4097);
    add("stored", data::gzip_stored);
    add("named", data::gzip_named);
    add("flushed", data::gzip_flushed);
}

void states(corpus& out)
{
    // Changes one string, one integer and one boolean setting, so the saved form holds a value of
    // each kind.
    settings_pack pack;
    pack.set_str(settings_pack::user_agent, "seed");
    pack.set_int(settings_pack::connections_limit, 50);
    pack.set_bool(settings_pack::enable_dht, false);
    session_params params(pack);
    // IPv4 and IPv6 nodes are kept in separate lists; filling both puts both into the saved state.
    params.dht_state.nodes.emplace_back(boost::asio::ip::make_address("127.0.0.1"), 6881);
    params.dht_state.nodes6.emplace_back(boost::asio::ip::make_address("::1"), 6881);
    std::vector<char> const written = write_session_params_buf(params);
    out.add("session_params", "settings_and_dht", written);
    // Saved session parameters are bencoded, so the same bytes also serve the plain decoder.
    out.add("bdecode", "session_params", written);

    std::vector<char> dht;
    // The dht_state target gets the DHT part alone, taken from the same params as above.
    bencode(dht, dht::save_dht_state(params.dht_state));
    out.add("dht_state", "nodes", dht);
}

// A mutable item signed with BEP 44's example key, laid out as the item target reads it.
void items(corpus& out)
{
    // from_hex fills these arrays through a bare pointer, so the digits must match their sizes: 64
    // digits for the 32-byte public key and 128 for the 64-byte secret one.
    dht::public_key key{};
    dht::secret_key secret{};
    from_hex("77ff84905a91936367c01360803104f92432fcd904a43511876df5cdf3e7e548", key.data());
    from_hex("e06d3183d14159228433ed599221b80bd0a5ce8352e4bdf0262f76786ef1c74db7e7a9fea2c0eb269d61e3b38e450a22e754941a"
             "c78479d6c54e1faf6037881d",
             secret.data());
    std::string const salt = "foobar";
    // The value is signed in its bencoded form, so the length prefix 12 has to match the text.
    std::string const value = "12:Hello World!";
    // The signature covers salt, sequence number and value. The 4 given here must equal seq below,
    // or the item as stored would no longer verify.
    dht::signature const sig = dht::sign_mutable_item(value, salt, 4, key, secret);
    std::string bytes(key.begin(), key.end());
    bytes.append(sig.begin(), sig.end());
    std::uint64_t const seq = 4;
    // Copied straight from memory, so the eight bytes are in the byte order of the machine that
    // makes the seeds.
    bytes.append(reinterpret_cast<char const*>(&seq), sizeof(seq));
    // One byte tells where the salt ends, which limits it to 255 bytes; the value has no length
    // and runs to the end. In total 32 + 64 + 8 + 1 + 6 + 15 = 126 bytes.
    bytes += char(salt.size());
    bytes += salt + value;
    out.add("dht_item", "signed_salted", bytes);
}

// Proxy replies as the proxy tests script them. The SOCKS targets take a first byte choosing the
// flavour (bit 0 SOCKS4 or socks5_pw, bit 1 a user name, bit 2 a host name).
void proxy_replies(corpus& out)
{
    // The bars only set apart the flavour byte and the proxy's replies. Here the proxy picks no
    // authentication, then reports success with an IPv4 address and port 00 50, which is 80.
    out.add("socks_reply", "socks5", hex_bytes("00 | 05 00 | 05 00 00 01 7F 00 00 01 00 50"));
    // Flavour 02 sets a user name, so the proxy can choose method 02 and accept the login with 01
    // 00 before the IPv6 reply.
    out.add("socks_reply", "socks5_login_ipv6",
            hex_bytes("02 | 05 02 | 01 00 | 05 00 00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb"));
    // Address type 03 is a name with its length in front: 05, five letters, then the port.
    out.add("socks_reply", "socks5_domain", hex_bytes("04 | 05 00 | 05 00 00 03 05 61 62 63 64 65 00 50"));
    out.add("socks_reply", "socks4", hex_bytes("01 | 00 5A 00 00 00 00 00 00"));
    // fuzz/sam_reply.cpp takes the first byte modulo 6 as the command and reads the rest as the
    // bridge's lines.
    out.add("sam_reply", "create_session",
            std::string("\x01") + "HELLO REPLY RESULT=OK VERSION=3.1\nSESSION STATUS RESULT=OK DESTINATION=abc\n");
    // A third line follows the two status lines, naming the caller.
    out.add("sam_reply", "accept",
            std::string("\x03") + "HELLO REPLY RESULT=OK\nSTREAM STATUS RESULT=OK\ncaller FROM_PORT=0\n");
    // The quoted message has a space in it, so splitting the line at spaces alone would break it.
    out.add("sam_reply", "connect_refused",
            std::string("\x02") + "HELLO REPLY RESULT=OK\nSTREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"a b\"\n");
    out.add("http_connect_reply", "ok", "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n");
    // Ends its lines with a bare newline where the seed above uses CR LF.
    out.add("http_connect_reply", "refused", "HTTP/1.0 407 Proxy Authentication Required\n\n");
    out.add("socks5_associate_reply", "ipv4", hex_bytes("00 | 05 00 | 05 00 00 01 c0 a8 01 02 1f 90"));
    // 03 sets both bits that fuzz/socks5_associate_reply.cpp reads: proxy type 3 and a user name.
    // The relay is given as a four-letter name with port 1f 90, which is 8080.
    out.add("socks5_associate_reply", "login_domain",
            hex_bytes("03 | 05 02 | 01 00 | 05 00 00 03 04") + "rely" + hex_bytes("1f 90"));
    // Two reserved bytes, fragment number 0 and the address type come before address and port; the
    // payload follows directly.
    out.add("socks5_udp_header", "ipv4", hex_bytes("00 00 00 01 C0 00 02 01 1A E1") + "data");
    out.add("socks5_udp_header", "ipv6",
            hex_bytes("00 00 00 04 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01 01 BB") + "data");
    out.add("socks5_udp_header", "name", hex_bytes("00 00 00 03 03") + "abc" + hex_bytes("00 50") + "data");
}

// Route-socket datagrams as the kernel sends them on an address change.
void route_messages(corpus& out)
{
    // The first field is the total length, little-endian: 0x20 = 32 bytes, made of a 16-byte
    // header, 8 bytes of address data and one 8-byte attribute. Type 0x14 announces a new address.
    out.add("netlink_address_change", "new_ipv4",
            hex_bytes("20 00 00 00 14 00 00 00 00 00 00 00 00 00 00 00 | 02 18 00 00 01 00 00 00 | "
                      "08 00 02 00 0a 09 09 09"));
    // Type 0x15 reports a removed address. The length is 0x18 = 24, as no attribute follows.
    out.add("netlink_address_change", "removed_ipv6",
            hex_bytes("18 00 00 00 15 00 00 00 00 00 00 00 00 00 00 00 | 0a 40 00 00 01 00 00 00"));
}

// Link, address and route dumps; the large one names many links and gives the last one's records,
// which once cost a search through every link for each record.
void route_dumps(corpus& out)
{
    // Interface 2 gets an IPv4 and an IPv6 address and the gateway route; the loopback link gets
    // none.
    out.add("netlink_records", "links_addresses_routes",
            link_message(1, "lo", IFF_UP | IFF_LOOPBACK, IF_OPER_UNKNOWN) + link_message(2, "eth0", IFF_UP, IF_OPER_UP)
                + address_message(2, "192.168.1.5", 24) + address_message(2, "fe80::1", 64)
                + route_message({.gateway = "192.168.1.1", .index = 2}));
    constexpr int links = 4096;
    std::string many;
    for (int i = 1; i <= links; ++i) many += link_message(i, ("veth" + std::to_string(i)).c_str(), IFF_UP, IF_OPER_UP);
    // The address records all name index 4096, the last link. A search from the front would pass
    // 4096 links for each of 4096 records, about 16.8 million steps.
    for (int i = 0; i < links; ++i) many += address_message(links, "10.0.0.1", 8);
    many += route_message({.gateway = "10.0.0.254", .index = links});
    out.add("netlink_records", "many_links", many);
}

// Local-discovery announcements: one as quillon writes it, one with two torrents and a sender's cookie.
void lsd_announcements(corpus& out)
{
    out.add("bt_search", "written",
            "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 6881\r\n"
            "Infohash: 00112233445566778899aabbccddeeff00112233\r\ncookie: 1a2b\r\n\r\n\r\n");
    // Varies what a lenient reader may meet: a lower-case method and header name, extra spaces,
    // and letters after the port number.
    out.add(
        "bt_search", "two_torrents",
        "bt-search * HTTP/1.1\r\nHost: [ff15::efc0:988f]:6771\r\nPort:  6881abc\r\n"
        "Infohash: 00112233445566778899AABBCCDDEEFF00112233\r\ninfohash: 0000000000000000000000000000000000000000\r\n"
        "cookie: 0x7f\r\n\r\n");
}

void tracker_replies(corpus& out)
{
    out.add("http_parser", "length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    // An interim 100 response comes before the real one, and the chunked body has a chunk
    // extension and a trailer header.
    out.add("http_parser", "chunked",
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n");
    // Content-Range bounds are inclusive, so 0-3 is the four bytes of the body. No Content-Length
    // is given.
    out.add("http_parser", "range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-3/10\r\n\r\nabcd");
    out.add("http_parser", "request", "BT-SEARCH * HTTP/1.1\r\nInfohash: aa\r\nInfohash: bb\r\n\r\n");
    // The slice size byte, then the answers to the first two block requests: plain and chunked.
    out.add("web_seed_response", "pipelined",
            "\x07HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-16383/20000\r\nContent-Length: 16384\r\n\r\n"
                + std::string(16384, 'a')
                + "HTTP/1.1 206 Partial\r\nContent-Range: bytes 16384-19999/20000\r\n"
                  "Transfer-Encoding: chunked\r\n\r\ne10\r\n"
                + std::string(3600, 'b') + "\r\n0\r\n\r\n");
    // The string lengths must match the raw bytes: 12 is two IPv4 peers of 4 + 2 bytes, 18 is one
    // IPv6 peer of 16 + 2.
    out.add("tracker_response", "compact",
            "d8:intervali1800e5:peers12:" + hex_bytes("7f 00 00 01 1a e1 0a 00 00 02 00 50")
                + "6:peers618:" + hex_bytes("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 c3 50")
                + "11:external ip4:" + hex_bytes("c0 00 02 01") + "e");
    // The second peer has a one-letter ip and neither port nor peer id.
    out.add("tracker_response", "dictionary",
            "d5:peersld2:ip9:127.0.0.17:peer id20:pppppppppppppppppppp4:porti6881eed2:ip1:aeee");
    out.add("tracker_response", "failure", "d14:failure reason6:denied8:intervali900ee");
    // The info-hash key is twenty zero bytes, built by count because a literal would end at its
    // first NUL.
    out.add("tracker_response", "scrape",
            "d5:filesd20:" + std::string(20, '\0') + "d8:completei5e10:downloadedi50e10:incompletei10eeee");
    // A length byte before each datagram: connect reply, then an announce reply with one peer.
    out.add(
        "udp_tracker_reply", "announce",
        hex_bytes("00 | 10 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 | 1a | 00 00 00 01 00 00 00 00 00 00 07 08"
                  " 00 00 00 03 00 00 00 04 01 02 03 04 00 50"));
    // The lengths 0x10 and 0x14 cover a 16-byte connect reply and a 20-byte scrape reply: action
    // 2, a transaction ID and three counts.
    out.add(
        "udp_tracker_reply", "scrape",
        hex_bytes("01 | 10 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 | 14 | 00 00 00 02 00 00 00 00 00 00 00 05"
                  " 00 00 00 09 00 00 00 07"));
    // 0x0e = 14 bytes: action 3, the transaction ID and the six letters of the message.
    out.add("udp_tracker_reply", "error", hex_bytes("00 | 0e | 00 00 00 03 00 00 00 00") + "denied");
    std::string const ws_ids =
        R"("info_hash":"\u00e9iiiiiiiiiiiiiiiiiii","offer_id":"oooooooooooooooooooo","peer_id":"pppppppppppppppppppp")";
    out.add(
        "websocket_tracker_message", "reply",
        R"({"action":"announce","info_hash":"\u00e9iiiiiiiiiiiiiiiiiii","interval":120,"complete":3,"incomplete":1})");
    out.add("websocket_tracker_message", "offer",
            "{" + ws_ids + R"(,"action":"announce","offer":{"type":"offer","sdp":"v=0\r\n"}})");
    out.add("websocket_tracker_message", "answer", "{" + ws_ids + R"(,"answer":{"type":"answer","sdp":"v=0"}})");
    out.add("websocket_tracker_message", "failure",
            R"({"action":"announce","failure reason":"denied","info_hash":"iiiiiiiiiiiiiiiiiiii"})");
}

// Chunk size, then zeros: a handshake left as it was sent, and one with a stream after it.
void encryption_handshakes(corpus& out)
{
    // Only the chunk size byte, so there is nothing to change in the handshake.
    out.add("mse_handshake", "whole", std::string(1, '\x3f'));
    out.add("mse_handshake", "bytewise_with_stream", std::string(1, '\0') + std::string(700, '\0') + "stream");
}

// Chunk size byte (0x80: behind a genuine handshake), then messages as a peer sends them.
void wire_messages(corpus& out)
{
    // Big-endian, as the peer protocol sends integers: 16384 becomes 00 00 40 00.
    auto const u32 = [](std::uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    // A length counts the ID byte and what follows it, not itself. The request has 13 = 1 + 3 * 4,
    // the block 109 = 1 + 4 + 4 + 100. The leading zero length is a keep-alive, which has no ID.
    std::string const messages = u32(0) + u32(1) + "\x01" + u32(5) + "\x04" + u32(7) + u32(3) + "\x05\xff\xc0" + u32(13)
                                 + "\x06" + u32(1) + u32(0) + u32(16384) + u32(9 + 100) + "\x07" + u32(1) + u32(0)
                                 + std::string(100, 'b') + u32(3) + "\x09\x1a\xe1" + u32(1) + "\x0e" + u32(2)
                                 + "\x14\x00";
    out.add("bt_wire_reader", "messages_whole", std::string(1, '\xff') + messages);
    out.add("bt_wire_reader", "messages_bytewise", std::string(1, '\x80') + messages);
    // Here bit 0x80 is clear and the handshake is part of the seed: 20 bytes of protocol name with
    // its length, then 48 filler bytes, 68 in all. The literal is split because the B after \x13
    // would count as a hex digit.
    out.add("bt_wire_reader", "handshake",
            std::string(1, '\x07')
                + std::string("\x13"
                              "BitTorrent protocol",
                              20)
                + std::string(48, 'h') + messages);
}

// Peer exchange lists as peers send them.
void pex_messages(corpus& out)
{
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes inside the addresses. The flag byte \x01 ends its literal
    // because the 7 after it would be read as part of the escape.
    out.add("pex_message", "added_and_dropped",
            "d5:added6:\x0a\0\0\x01\x1a\xe1"s + "7:added.f1:\x01" + "7:dropped6:\x0a\0\0\x02\x1a\xe2"s + "e");
    // Two whole digests and a trailing byte.
    out.add("i2p_pex_message", "added_and_dropped",
            "d5:added65:" + std::string(65, 'd') + "7:added.f2:" + std::string(2, '\0')
                + "7:dropped32:" + std::string(32, 'x') + "e");
}

// KRPC queries with every key of the fuzz target's table, and without the optional ones.
void krpc_messages(corpus& out)
{
    // Node IDs are 20 bytes; the same filler also serves as target and info-hash in the queries
    // below.
    std::string const id(20, 'i');
    // The 26 bytes under nodes are one compact IPv4 entry: 20 for the ID, 4 for the address, 2 for
    // the port.
    out.add("verify_message", "full",
            "d1:ad2:id20:" + id + "5:nodes26:" + std::string(26, 'n')
                + "1:xd1:ni1e1:s1:ze5:token2:tke1:t2:aa1:vle1:y1:qe");
    out.add("verify_message", "plain", "d1:ad2:id20:" + id + "e1:t2:aa1:y1:qe");

    out.add("dht_node", "ping", "d1:ad2:id20:" + id + "e1:q4:ping1:t2:aa1:y1:qe");
    out.add("dht_node", "find_node", "d1:ad2:id20:" + id + "6:target20:" + id + "e1:q9:find_node1:t2:aa1:y1:qe");
    // The want list asks for both IPv4 and IPv6 nodes.
    out.add("dht_node", "get_peers",
            "d1:ad2:id20:" + id + "9:info_hash20:" + id + "4:wantl2:n42:n6ee1:q9:get_peers1:t2:aa1:y1:qe");
    out.add("dht_node", "announce_peer",
            "d1:ad2:id20:" + id + "12:implied_porti1e9:info_hash20:" + id
                + "4:porti6881e5:token4:abcde1:q13:announce_peer1:t2:aa1:y1:qe");
    // A mutable put: besides the value it has a 32-byte key, a 64-byte signature, a salt, a
    // sequence number and the cas number to compare with. The key and signature are filler, so
    // they don't verify.
    out.add("dht_node", "put",
            "d1:ad2:id20:" + id + "3:casi1e1:k32:" + std::string(32, 'k') + "4:salt1:s3:seqi1e3:sig64:"
                + std::string(64, 's') + "5:token4:abcd1:v5:helloe1:q3:put1:t2:aa1:y1:qe");
    // The size 6 is given because the address contains NUL bytes.
    out.add("dht_node", "reply",
            "d2:ip6:" + std::string("\x0a\x00\x00\x01\x1a\xe1", 6) + "1:rd2:id20:" + id
                + "5:nodes26:" + std::string(26, 'n') + "5:token2:tk6:valuesl6:abcdefee1:t2:aa1:y1:re");
    out.add("dht_node", "error", "d1:eli201e5:Errore1:t2:aa1:y1:ee");
}

} // namespace

void rtc_messages(corpus& out)
{
    // Request and response share this ID, which is how STUN pairs them.
    rtc::stun_transaction_id const id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // Signed with the same password that fuzz/stun_message.cpp gives to stun_integrity_matches.
    auto const request = rtc::stun_writer(rtc::stun_class::request, rtc::stun_binding, id)
                             .username("remote:local")
                             .priority(1853824767)
                             .ice_controlling(42)
                             .use_candidate()
                             .finish("password");
    out.add("stun_message", "binding_request",
            std::string_view(reinterpret_cast<char const*>(request.data()), request.size()));
    // An IPv6 address is XORed with the magic cookie and the transaction ID, where IPv4 needs the
    // cookie alone.
    auto const response = rtc::stun_writer(rtc::stun_class::success, rtc::stun_binding, id)
                              .xor_mapped_address({boost::asio::ip::make_address("::1"), 6881})
                              .finish("password");
    out.add("stun_message", "binding_response",
            std::string_view(reinterpret_cast<char const*>(response.data()), response.size()));

    rtc::session_description offer;
    offer.type = "offer";
    offer.ice_ufrag = "ufrag";
    offer.ice_pwd = "passwordpasswordpassword";
    // The priority follows the ICE formula for a host candidate: 126 * 2^24 + 65535 * 2^8 + (256 -
    // 1) = 2130706431.
    offer.candidates.push_back({"1", 1, 2130706431, {boost::asio::ip::make_address("127.0.0.1"), 40000}, "host", {}});
    out.add("session_description", "offer", rtc::write_sdp(offer));
    // The target tries its input both as a whole description and as a single candidate line, so
    // the candidate is also stored alone.
    out.add("session_description", "candidate", rtc::write_candidate(offer.candidates.front()));
}

int main(int argc, char** argv)
{
    // argc counts the program name, so 2 means exactly one folder.
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: make_seeds <corpus folder>\n");
        return 2;
    }
    // Nothing is cleared first: files already in the folder stay unless a seed has the same target
    // and name.
    corpus out{fs::path(argv[1])};
    torrents(out);
    huge_file_torrent(out);
    texts(out);
    gzip(out);
    upnp(out);
    states(out);
    items(out);
    proxy_replies(out);
    route_messages(out);
    route_dumps(out);
    lsd_announcements(out);
    tracker_replies(out);
    encryption_handshakes(out);
    wire_messages(out);
    pex_messages(out);
    krpc_messages(out);
    rtc_messages(out);
    return 0;
}
