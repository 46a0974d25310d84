// A BitTorrent connection speaking message stream encryption on 127.0.0.1 to a scripted peer that
// does its own arithmetic (OpenSSL big numbers and SHA-1, a plain RC4), in both directions, with
// the policies deciding plaintext, RC4 or a refusal.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "quillon/hex.hpp"
#include "support/mse_reference.hpp"

namespace quillon::test {
namespace {

std::string const their_private(20, '\x22');

std::string u16(std::uint16_t v) { return {char(v >> 8), char(v)}; }

std::uint32_t read_u32(std::string const& s, std::size_t at)
{
    auto const* p = reinterpret_cast<unsigned char const*>(s.data() + at);
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::size_t read_u16(std::string const& s, std::size_t at)
{
    auto const* p = reinterpret_cast<unsigned char const*>(s.data() + at);
    return std::size_t(p[0]) << 8 | p[1];
}

// The scripted far end of one encrypted connection: it reads through the padding by searching, as
// the protocol requires, and keeps one RC4 state per direction once the keys are known.
struct mse_peer
{
    raw_peer& peer;
    sha1_hash info_hash;
    std::string buffered;
    std::string secret;
    std::optional<reference_rc4> to_them;
    std::optional<reference_rc4> from_them;

    // Reads until `needle` appears within the first `limit` bytes of what is unread; returns the
    // bytes before it and drops them and the needle. Nothing when it never came.
    std::optional<std::string> read_through(std::string const& needle, std::size_t limit)
    {
        for (int i = 0; i < 700; ++i)
        {
            std::size_t const at = buffered.find(needle);
            if (at != std::string::npos && at + needle.size() <= limit)
            {
                std::string before = buffered.substr(0, at);
                buffered.erase(0, at + needle.size());
                return before;
            }
            if (buffered.size() >= limit) return std::nullopt;
            std::string const more = peer.read(1);
            if (more.empty()) return std::nullopt;
            buffered += more;
        }
        return std::nullopt;
    }

    std::string take(std::size_t n)
    {
        if (buffered.size() < n) buffered += peer.read(n - buffered.size());
        std::string out = buffered.substr(0, n);
        buffered.erase(0, out.size());
        return out;
    }

    std::string decrypted(std::size_t n) { return from_them->apply(take(n)); }

    // The engine's key: the first 96 bytes it sent.
    void keys_from(std::string const& their_key, bool we_are_outgoing)
    {
        secret = shared_secret(their_key, their_private);
        std::string const skey = bytes_of(info_hash);
        std::string const key_a = sha1_of("keyA" + secret + skey);
        std::string const key_b = sha1_of("keyB" + secret + skey);
        to_them.emplace(we_are_outgoing ? key_a : key_b);
        from_them.emplace(we_are_outgoing ? key_b : key_a);
    }
};

struct encryption_fixture : bt_fixture
{
    void policies(int out, int in, int level = settings_pack::pe_both, bool prefer_rc4 = false)
    {
        settings_pack p;
        p.set_int(settings_pack::out_enc_policy, out);
        p.set_int(settings_pack::in_enc_policy, in);
        p.set_int(settings_pack::allowed_enc_level, level);
        p.set_bool(settings_pack::prefer_rc4, prefer_rc4);
        apply(p);
    }
};

// The position of the first alert whose text contains `text`; logs.size() when none does.
std::size_t first_log(std::vector<peer_fixture::seen_alert> const& logs, std::string const& text)
{
    return std::size_t(
        std::find_if(logs.begin(), logs.end(), [&](auto const& a) { return a.message.find(text) != std::string::npos; })
        - logs.begin());
}

// The texts no alert of `logs` contains.
std::vector<std::string> missing_logs(std::vector<peer_fixture::seen_alert> const& logs,
                                      std::vector<std::string> const& texts)
{
    std::vector<std::string> missing;
    for (std::string const& text : texts)
        if (first_log(logs, text) == logs.size()) missing.push_back(text);
    return missing;
}

// How a crypto_provide or crypto_select field is logged.
std::string logged_methods(std::uint32_t field)
{
    return std::string("[") + (field & 1 ? " plaintext" : "") + (field & 2 ? " rc4" : "") + " ]";
}

// The engine connects; the scripted peer answers with its key and a choice of method, then both
// sides exchange messages in the chosen form.
struct outgoing_case
{
    std::uint32_t crypto_select;
    int allowed_level;
    bool rc4;
    char const* close_text;
};

TEST(bt_peer_connection_encryption, outgoing_handshake_speaks_the_wire_format)
{
    outgoing_case const cases[] = {
        {2, settings_pack::pe_both, true, nullptr},
        {1, settings_pack::pe_both, false, nullptr},
        // A peer that selects both is not taken at its word: the stream stays plain.
        {3, settings_pack::pe_both, false, nullptr},
        {2, settings_pack::pe_plaintext, false, "peer selected unsupported encryption mode"},
    };
    for (outgoing_case const& k : cases)
    {
        SCOPED_TRACE(k.crypto_select);
        encryption_fixture f;
        f.policies(settings_pack::pe_forced, settings_pack::pe_enabled, k.allowed_level);
        raw_peer peer;
        auto c = f.connect_to(peer);
        mse_peer m{peer, f.info_hash(), {}, {}, {}, {}};

        std::string const their_key = m.take(96);
        ASSERT_EQ(their_key.size(), 96u);
        m.keys_from(their_key, false);
        peer.write(public_key(their_private) + "padB");

        // PadA is skipped by searching for the sync hash.
        ASSERT_TRUE(m.read_through(sha1_of("req1" + m.secret), 512 + 20));
        EXPECT_EQ(m.take(20), xor_of(sha1_of("req2" + bytes_of(f.info_hash())), sha1_of("req3" + m.secret)));
        std::string const vc_field = m.decrypted(14);
        EXPECT_EQ(vc_field.substr(0, 8), std::string(8, '\0'));
        EXPECT_EQ(read_u32(vc_field, 8), std::uint32_t(k.allowed_level));
        std::size_t const pad_c = read_u16(vc_field, 12);
        ASSERT_LE(pad_c, 512u);
        m.decrypted(pad_c);
        EXPECT_EQ(read_u16(m.decrypted(2), 0), 68u);
        std::string const ia = m.decrypted(68);
        EXPECT_EQ(ia.substr(0, 20), "\x13"
                                    "BitTorrent protocol");
        EXPECT_EQ(ia.substr(28, 20), bytes_of(f.info_hash()));
        EXPECT_EQ(ia.substr(48, 20), bytes_of(f.our_id));

        // The reply and our handshake in one write: the handshake must be decrypted exactly once.
        std::string const reply = m.to_them->apply(std::string(8, '\0') + u32(k.crypto_select) + u16(3) + "pad");
        std::string const handshake = handshake_from_them(f.info_hash());
        peer.write(reply + (k.rc4 ? m.to_them->apply(handshake) : handshake));
        if (k.close_text != nullptr)
        {
            EXPECT_TRUE(f.closed_with(c, k.close_text));
            continue;
        }

        // The extension handshake and HAVE_NONE come in the chosen form.
        auto const next_message = [&] {
            std::string const length = k.rc4 ? m.decrypted(4) : m.take(4);
            std::size_t const n = read_u32(length, 0);
            return k.rc4 ? m.decrypted(n) : m.take(n);
        };
        std::string const ext = next_message();
        ASSERT_GE(ext.size(), 3u);
        EXPECT_EQ(ext.substr(0, 3), std::string("\x14\0d", 3));
        EXPECT_EQ(next_message(), "\x0f");
        std::string const interested = message("\x02");
        peer.write(k.rc4 ? m.to_them->apply(interested) : interested);
        EXPECT_TRUE(f.wait_for([&] { return c->is_peer_interested(); }));
        EXPECT_TRUE(f.wait_for([&] {
            peer_info p;
            c->get_specific_peer_info(p);
            return bool(p.flags & (k.rc4 ? peer_info::rc4_encrypted : peer_info::plaintext_encrypted));
        }));
        // Each step of the handshake is in the peer log; PadB was "padB".
        std::vector<std::string> steps = {"initiating encrypted handshake",
                                          "pad size: ",
                                          "sent DH key",
                                          "received DH key",
                                          "writing synchash",
                                          "computed RC4 keys",
                                          "plaintext rc4",
                                          "sync point (verification constant) found at offset 4",
                                          "crypto select : " + logged_methods(k.crypto_select)};
        // The stream after the handshake, decrypted as it is read; what came with the reply is
        // decrypted at the handshake's end, and only an RC4 stream says so.
        if (k.rc4) steps.push_back("decrypted block s = ");
        std::vector<peer_fixture::seen_alert> const logs = f.pop_alerts();
        EXPECT_EQ(missing_logs(logs, steps), std::vector<std::string>());
        EXPECT_EQ(first_log(logs, "decrypted remaining ") < logs.size(), k.rc4);
        // Our handshake is written once their key came, inside the sync.
        EXPECT_LT(first_log(logs, "received DH key"), first_log(logs, "sent peer_id: "));
        EXPECT_LT(first_log(logs, "writing synchash"), first_log(logs, "sent peer_id: "));
        f.loop.on_network_thread([&] {
            c->disconnect(errors::make_error_code(errors::self_connection), operation_t::bittorrent,
                          disconnect_severity::normal);
        });
    }
}

struct incoming_case
{
    std::uint32_t crypto_provide;
    int allowed_level;
    bool prefer_rc4;
    // The method the engine selects, or 0 with the close text.
    std::uint32_t selected;
    char const* close_text;
};

TEST(bt_peer_connection_encryption, incoming_handshake_selects_by_policy)
{
    incoming_case const cases[] = {
        {3, settings_pack::pe_both, false, 1, nullptr},
        {3, settings_pack::pe_both, true, 2, nullptr},
        {2, settings_pack::pe_both, false, 2, nullptr},
        {1, settings_pack::pe_both, true, 1, nullptr},
        {3, settings_pack::pe_rc4, false, 2, nullptr},
        {2, settings_pack::pe_plaintext, false, 0, "unsupported encryption mode"},
    };
    for (incoming_case const& k : cases)
    {
        SCOPED_TRACE(testing::Message() << k.crypto_provide << " " << k.allowed_level << " " << k.prefer_rc4);
        encryption_fixture f;
        f.policies(settings_pack::pe_disabled, settings_pack::pe_enabled, k.allowed_level, k.prefer_rc4);
        raw_peer peer;
        auto c = f.accept_from(peer);
        mse_peer m{peer, f.info_hash(), {}, {}, {}, {}};

        peer.write(public_key(their_private) + std::string(40, 'p'));
        std::string const their_key = m.take(96);
        ASSERT_EQ(their_key.size(), 96u);
        m.keys_from(their_key, true);

        std::string const skey = bytes_of(f.info_hash());
        std::string const sync = sha1_of("req1" + m.secret) + xor_of(sha1_of("req2" + skey), sha1_of("req3" + m.secret))
                                 + m.to_them->apply(std::string(8, '\0') + u32(k.crypto_provide) + u16(2) + "pc"
                                                    + u16(68) + handshake_from_them(f.info_hash()));
        peer.write(sync);
        if (k.close_text != nullptr)
        {
            EXPECT_TRUE(f.closed_with(c, k.close_text));
            continue;
        }

        // VC as their keystream encrypted it marks the end of PadB.
        std::string const vc = m.from_them->apply(std::string(8, '\0'));
        ASSERT_TRUE(m.read_through(vc, 512 + 8));
        std::string const field = m.decrypted(6);
        EXPECT_EQ(read_u32(field, 0), k.selected);
        m.decrypted(read_u16(field, 4));

        bool const rc4 = k.selected == 2;
        std::string const hs = rc4 ? m.decrypted(68) : m.take(68);
        EXPECT_EQ(hs.substr(0, 20), "\x13"
                                    "BitTorrent protocol");
        EXPECT_EQ(hs.substr(28, 20), skey);
        std::string const interested = message("\x02");
        peer.write(rc4 ? m.to_them->apply(interested) : interested);
        EXPECT_TRUE(f.wait_for([&] { return c->is_peer_interested(); }));

        // Each step of the handshake is in the peer log; PadA was 40 bytes. Only the sync hash is
        // logged, never the secret it comes from.
        std::vector<std::string> steps = {"pad size: ",
                                          "sent DH key",
                                          "received DH key",
                                          "looking for synchash " + to_hex(sha1_of("req1" + m.secret)),
                                          "sync point (hash) found at offset 40",
                                          "computed RC4 keys",
                                          "stream key found, torrent located",
                                          "verification constant found",
                                          "crypto provide : " + logged_methods(k.crypto_provide),
                                          std::string(" crypto select: ") + (rc4 ? "rc4" : "plaintext"),
                                          "len(IA) : 68",
                                          "decrypted ia : 68 bytes",
                                          to_hex(m.secret),
                                          to_hex(m.secret.substr(0, 20))};
        if (rc4) steps.push_back("decrypted block s = ");
        std::vector<peer_fixture::seen_alert> const logs = f.pop_alerts();
        EXPECT_EQ(missing_logs(logs, steps),
                  (std::vector<std::string>{to_hex(m.secret), to_hex(m.secret.substr(0, 20))}));
        // The stream began with the initial payload, decrypted as such.
        EXPECT_EQ(first_log(logs, "decrypted remaining "), logs.size());
        f.loop.on_network_thread([&] {
            c->disconnect(errors::make_error_code(errors::self_connection), operation_t::bittorrent,
                          disconnect_severity::normal);
        });
    }
}

TEST(bt_peer_connection_encryption, incoming_refusals)
{
    struct refusal
    {
        int in_policy;
        bool encrypted;
        std::string first_bytes;
        char const* close_text;
    };
    std::string const key_one = std::string(95, '\0') + '\x01';
    refusal const cases[] = {
        {settings_pack::pe_forced, false, {}, "incoming regular connections disabled"},
        {settings_pack::pe_disabled, true, {}, "incoming encrypted connections disabled"},
        {settings_pack::pe_enabled, true, key_one, "invalid encryption handshake"},
        {settings_pack::pe_enabled, true, public_key(their_private), "invalid info-hash"},
    };
    for (refusal const& k : cases)
    {
        SCOPED_TRACE(k.close_text);
        encryption_fixture f;
        f.policies(settings_pack::pe_disabled, k.in_policy);
        raw_peer peer;
        auto c = f.accept_from(peer);
        if (!k.encrypted)
        {
            peer.write(handshake_from_them(f.info_hash()));
        }
        else
        {
            std::string const key = k.first_bytes.empty() ? public_key(their_private) : k.first_bytes;
            peer.write(key);
            if (k.close_text == std::string("invalid info-hash"))
            {
                // A sync for a torrent the session does not serve.
                std::string const secret = shared_secret(peer.read(96), their_private);
                peer.write(sha1_of("req1" + secret)
                           + xor_of(sha1_of("req2" + std::string(20, 'x')), sha1_of("req3" + secret))
                           + std::string(8 + 6 + 2 + 68, '\0'));
            }
        }
        EXPECT_TRUE(f.closed_with(c, k.close_text));
    }
}

// With encryption enabled the first attempt speaks plainly and the next one encrypts, and so on.
TEST(bt_peer_connection_encryption, enabled_policy_alternates_between_attempts)
{
    encryption_fixture f;
    f.policies(settings_pack::pe_enabled, settings_pack::pe_enabled);
    std::string const plain_start = "\x13"
                                    "BitTorrent protocol";
    raw_peer peer;
    for (bool const expect_plain : {true, false, true})
    {
        // The same peer-list entry each time.
        auto c = f.connect_to(peer);
        std::string const first = peer.read(20);
        EXPECT_EQ(first == plain_start, expect_plain);
        f.loop.on_network_thread([&] {
            c->disconnect(errors::make_error_code(errors::timed_out), operation_t::bittorrent,
                          disconnect_severity::normal);
        });
        EXPECT_TRUE(f.wait_for([&] { return c->is_disconnecting(); }));
        peer.socket.close();
    }
}

} // namespace
} // namespace quillon::test
