// Both sides of the encryption handshake driven against each other in memory, and the outgoing
// side against a scripted peer that checks every byte from the protocol's own formulas.
#include "quillon/aux/mse_handshake.hpp"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/mse_reference.hpp"

namespace quillon::aux {
namespace {

using quillon::test::public_key;
using quillon::test::reference_rc4;
using quillon::test::sha1_of;
using quillon::test::shared_secret;
using quillon::test::xor_of;

// Twenty characters, the size of a SHA-1 digest: sha1_hash below reads exactly that many bytes
// from data().
std::string const info_hash_bytes = "0123456789abcdefghij";
sha1_hash const info_hash(info_hash_bytes.data());
// 68 bytes: the length byte 0x13 (19) and the name, 8 reserved bytes, the 20-byte info-hash and a
// 20-byte peer id. That is the longest initial payload the incoming side accepts; the failures
// test adds one byte to cross the limit.
std::string const bt_handshake = "\x13"
                                 "BitTorrent protocol"
                                 + std::string(8, '\0') + info_hash_bytes + "-QL0000-peer-id-0001";

// The incoming side never sees the info-hash itself, only SHA-1("req2" + hash). The lookup
// therefore hashes the one torrent it serves in the same way and compares; on a match it returns
// the plain hash, which becomes the stream key.
mse_torrent_lookup lookup_of(sha1_hash const& served)
{
    return [served](sha1_hash const& req2) -> std::optional<sha1_hash> {
        if (std::string(req2.data(), 20) != sha1_of("req2" + std::string(served.data(), 20))) return std::nullopt;
        return served;
    };
}

mse_initial_payload payload_of(std::string bytes)
{
    return [bytes = std::move(bytes)] { return bytes; };
}

// One step of the exchange: the message a side sent, which the test may change before delivery.
using tamper_fn = std::function<void(std::string&)>;

// Holds both ends of one handshake and carries the bytes between them by hand, so a test decides
// how they are split and what is changed on the way. With the default lookup the incoming side
// serves the very torrent the outgoing side asks for.
struct mse_exchange
{
    mse_handshake out;
    mse_handshake in;

    mse_exchange(mse_options const& out_options, mse_options const& in_options, std::string const& ia = bt_handshake,
                 mse_torrent_lookup lookup = lookup_of(info_hash))
        : out(mse_handshake::outgoing(out_options, info_hash, payload_of(ia))),
          in(mse_handshake::incoming(in_options, std::move(lookup)))
    {}

    // Delivers the four messages of the handshake (key A, key B, sync, reply), each in chunks of
    // `chunk` bytes (0: whole), with optional tampering, and `extra` after the reply.
    void run(std::size_t chunk = 0, std::array<tamper_fn, 4> const& tamper = {}, std::string const& extra = {})
    {
        // Even steps go from out to in, odd steps back. The order matters: each side can produce
        // its next message only after it was fed the previous one. A failure doesn't stop the
        // loop, so a failed side may still be fed.
        for (int step = 0; step < 4; ++step)
        {
            mse_handshake& from = step % 2 == 0 ? out : in;
            mse_handshake& to = step % 2 == 0 ? in : out;
            std::string message = from.take_send();
            // Runs after take_send, so the sender's own state already counts the untouched message
            // as sent. Slots a test leaves out are empty functions and are skipped.
            if (tamper[std::size_t(step)]) tamper[std::size_t(step)](message);
            if (step == 3) message += extra;
            deliver(to, message, chunk);
        }
    }

    // The last chunk may be shorter: "interested" (10 bytes) in chunks of 7 is fed as 7 and then 3
    // bytes. An empty message is not fed at all.
    static void deliver(mse_handshake& to, std::string const& bytes, std::size_t chunk)
    {
        if (chunk == 0) chunk = std::max<std::size_t>(bytes.size(), 1);
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            to.feed(std::span<char const>(bytes).subspan(at, std::min(chunk, bytes.size() - at)));
    }
};

// Sends application bytes the way the connection will after the handshake.
std::string seal(mse_handshake const& side, std::string bytes)
{
    // RC4 is a stream cipher with a running position, so each call moves the sender's key stream
    // on. Messages must be sealed once each and delivered in the same order, or the other side
    // decrypts garbage.
    if (side.rc4_encrypted()) side.cipher()->encrypt(std::span<char>(bytes));
    return bytes;
}

// Levels are bit masks: 1 plaintext, 2 RC4, 3 both. The methods in common decide, and prefer_rc4
// counts only when both are shared: 3 and 3 follow the preference, 1 and 3 leave plaintext even
// with it set, 2 and 1 share nothing and are refused.
TEST(mse_handshake, method_selection)
{
    enum outcome
    {
        plain,
        rc4,
        refused_by_incoming,
        refused_by_outgoing
    };
    struct row
    {
        std::uint32_t out_level;
        std::uint32_t in_level;
        bool prefer_rc4;
        outcome expected;
    };
    row const rows[] = {
        {3, 3, false, plain},
        {3, 3, true, rc4},
        {2, 3, false, rc4},
        {1, 3, true, plain},
        {3, 2, false, rc4},
        {3, 1, true, plain},
        {2, 1, false, refused_by_incoming},
        {1, 2, true, refused_by_incoming},
    };
    for (auto const& r : rows)
    {
        // Whole messages, single bytes, and 7-byte pieces that cut across the fields: the outcome
        // may not depend on how the stream is split.
        for (std::size_t chunk : {0u, 1u, 7u})
        {
            SCOPED_TRACE(testing::Message()
                         << r.out_level << " " << r.in_level << " " << r.prefer_rc4 << " chunk " << chunk);
            mse_exchange x({r.out_level, false}, {r.in_level, r.prefer_rc4});
            x.run(chunk);
            if (r.expected == refused_by_incoming)
            {
                EXPECT_EQ(x.in.state(), mse_handshake::state_t::failed);
                EXPECT_EQ(x.in.failure().error, errors::make_error_code(errors::unsupported_encryption_mode));
                EXPECT_EQ(x.in.failure().severity, disconnect_severity::failure);
                continue;
            }
            // Asserted, not expected: the code below uses the cipher that a finished RC4 handshake
            // provides.
            ASSERT_TRUE(x.out.done());
            ASSERT_TRUE(x.in.done());
            bool const want_rc4 = r.expected == rc4;
            EXPECT_EQ(x.out.rc4_encrypted(), want_rc4);
            EXPECT_EQ(x.in.rc4_encrypted(), want_rc4);
            EXPECT_EQ(x.out.cipher() != nullptr, want_rc4);
            // The incoming side was not given this hash; it can only have come from its lookup.
            EXPECT_EQ(x.in.stream_key(), info_hash);
            // The initial payload arrives decrypted, whichever method follows.
            EXPECT_EQ(x.in.take_received(), bt_handshake);

            std::string const to_in = seal(x.out, "interested");
            if (want_rc4)
            {
                EXPECT_NE(to_in, "interested");
            }
            mse_exchange::deliver(x.in, to_in, chunk);
            EXPECT_EQ(x.in.take_received(), "interested");
            mse_exchange::deliver(x.out, seal(x.in, "unchoke"), chunk);
            EXPECT_EQ(x.out.take_received(), "unchoke");
        }
    }
}

TEST(mse_handshake, bytes_after_the_handshake_in_the_same_read_are_decrypted_once)
{
    for (bool prefer_rc4 : {false, true})
    {
        // Both sides allow both methods, so prefer_rc4 alone picks the one that follows. The last
        // tamper function seals "bitfield" after the reply was taken, which puts it right behind
        // the reply in the key stream.
        mse_exchange x({3, false}, {3, prefer_rc4});
        // The incoming side may send right after its reply; here both reach the other side in one read.
        x.run(0, {nullptr, nullptr, nullptr, [&](std::string& reply) { reply += seal(x.in, "bitfield"); }});
        ASSERT_TRUE(x.out.done());
        EXPECT_EQ(x.out.take_received(), "bitfield");
        EXPECT_EQ(x.out.rc4_encrypted(), prefer_rc4);
        // Only a stream that goes on in RC4 had bytes to decrypt after the last pad.
        EXPECT_EQ(x.out.decrypted_remaining(), prefer_rc4 ? std::optional<int>(8) : std::nullopt);
        // The incoming side's stream began with the initial payload, decrypted as such.
        EXPECT_EQ(x.in.decrypted_remaining(), std::nullopt);
    }
}

// One way to break the exchange and the error expected for it. The position in tamper is the
// message changed: key A, key B, sync, reply. outgoing_fails names the side that must notice.
struct failure_case
{
    char const* name;
    mse_options out_options;
    std::string initial_payload;
    std::array<tamper_fn, 4> tamper;
    bool outgoing_fails;
    errors::error_code_enum error;
    operation_t operation;
    disconnect_severity_t severity;
};

// Replaces a side's pad by n bytes that cannot hold a sync point.
tamper_fn pad_of(std::size_t n)
{
    // The first 96 bytes are the public key and stay intact, so both sides still agree on the
    // secret and only the search for the sync point is affected.
    return [n](std::string& key_message) { key_message = key_message.substr(0, 96) + std::string(n, '\x01'); };
}

tamper_fn flip(std::size_t offset, char bits)
{
    // XOR passes through RC4 unchanged: a bit flipped in the ciphertext flips the same bit of the
    // decrypted text. A test can thus alter an encrypted field without the key.
    return [=](std::string& m) { m[offset] = char(m[offset] ^ bits); };
}

TEST(mse_handshake, failures)
{
    using namespace errors;
    auto const peer_error = disconnect_severity::peer_error;
    auto const failure = disconnect_severity::failure;
    auto const enc = operation_t::encryption;
    mse_options const both{3, false};
    mse_options const plain_only{1, false};
    // Offsets count from the start of the message. In the reply, byte 11 is the low byte of
    // crypto_select, so 1 ^ 3 gives 2, which plain_only did not offer. Byte 12 is the high byte of
    // the PadD length: a valid length of at most 512 has bit 0x04 clear there, and setting it adds
    // 1024.
    failure_case const cases[] = {
        {"remote key 1",
         both,
         bt_handshake,
         {[](std::string& m) { m = std::string(95, '\0') + '\x01'; }},
         false,
         invalid_encrypt_handshake,
         enc,
         peer_error},
        {"PadA of 513", both, bt_handshake, {pad_of(513)}, false, sync_hash_not_found, enc, failure},
        {"PadB of 513", both, bt_handshake, {nullptr, pad_of(513)}, true, invalid_encryption_constant, enc, peer_error},
        // The sync: two hashes, then E(VC ...): flip a bit of VC or of the wire hash.
        {"VC not zero",
         both,
         bt_handshake,
         {nullptr, nullptr, flip(43, 0x10)},
         false,
         invalid_encryption_constant,
         enc,
         peer_error},
        {"unknown info-hash",
         both,
         bt_handshake,
         {nullptr, nullptr, flip(25, 0x01)},
         false,
         invalid_info_hash,
         operation_t::bittorrent,
         failure},
        // The reply is E(VC, crypto_select, len(PadD), PadD): plaintext (1) becomes RC4 (2).
        {"select outside ours",
         plain_only,
         bt_handshake,
         {nullptr, nullptr, nullptr, flip(11, 0x03)},
         true,
         unsupported_encryption_mode_selected,
         enc,
         peer_error},
        {"PadD above 512",
         both,
         bt_handshake,
         {nullptr, nullptr, nullptr, flip(12, 0x04)},
         true,
         invalid_pad_size,
         enc,
         peer_error},
        {"len(IA) above 68", both, bt_handshake + "x", {}, false, invalid_encrypt_handshake, enc, peer_error},
    };
    for (auto const& c : cases)
    {
        for (std::size_t chunk : {0u, 1u})
        {
            SCOPED_TRACE(testing::Message() << c.name << " chunk " << chunk);
            // The incoming side allows both methods in all cases; only the outgoing options vary.
            mse_exchange x(c.out_options, both, c.initial_payload);
            x.run(chunk, c.tamper);
            mse_handshake& failed = c.outgoing_fails ? x.out : x.in;
            ASSERT_EQ(failed.state(), mse_handshake::state_t::failed);
            EXPECT_EQ(failed.failure().error, make_error_code(c.error));
            EXPECT_EQ(failed.failure().operation, c.operation);
            EXPECT_EQ(failed.failure().severity, c.severity);
            // A failed handshake hands out no bytes, not even an initial payload that had arrived.
            EXPECT_TRUE(failed.take_received().empty());
        }
    }
}

// The counterpart of the two 513 rows above: 512 bytes of pad is the last length that works, in
// both directions.
TEST(mse_handshake, sync_points_after_the_longest_pads_are_found)
{
    for (std::size_t chunk : {0u, 1u})
    {
        mse_exchange x({3, true}, {3, true});
        x.run(chunk, {pad_of(512), pad_of(512)});
        EXPECT_TRUE(x.out.done());
        EXPECT_TRUE(x.in.done());
        EXPECT_EQ(x.in.take_received(), bt_handshake);
    }
}

TEST(mse_handshake, key_derivation_matches_reference)
{
    std::string const secret(96, '\x42');
    auto const keys = derive_rc4_keys(secret, info_hash);
    std::string const key_a = sha1_of("keyA" + secret + info_hash_bytes);
    std::string const key_b = sha1_of("keyB" + secret + info_hash_bytes);
    EXPECT_EQ(std::string(keys.key_a.data(), 20), key_a);
    EXPECT_EQ(std::string(keys.key_b.data(), 20), key_b);

    // The outgoing side sends with keyA and receives with keyB; the incoming side the reverse.
    std::string const zeros(40, '\0');
    // Encrypting zeros yields the bare key stream, so comparing the results compares the keys and
    // the position in the stream at once.
    auto const outgoing = init_pe_rc4_handler(secret, info_hash, true);
    auto const incoming = init_pe_rc4_handler(secret, info_hash, false);
    std::string a = zeros, b = zeros, c = zeros, d = zeros;
    outgoing->encrypt(std::span<char>(a));
    outgoing->decrypt(std::span<char>(b));
    incoming->encrypt(std::span<char>(c));
    incoming->decrypt(std::span<char>(d));
    EXPECT_EQ(a, reference_rc4(key_a).apply(zeros));
    EXPECT_EQ(b, reference_rc4(key_b).apply(zeros));
    // What one side encrypts with, the other decrypts with.
    EXPECT_EQ(c, b);
    EXPECT_EQ(d, a);
}

// The outgoing side against a peer written from the protocol: big numbers and RC4 of its own.
TEST(mse_handshake, outgoing_side_speaks_the_wire_format)
{
    std::string const our_private(20, '\x11');
    std::string const peer_private(20, '\x22');
    // A fixed private key makes the outgoing public key predictable, so it can be compared with
    // the reference computation.
    auto keys = std::make_unique<dh_key_exchange>(std::span<char const, 20>(our_private.data(), 20));
    int made = 0;
    mse_handshake out = mse_handshake::outgoing(
        {3, false}, info_hash,
        [&] {
            ++made;
            return bt_handshake;
        },
        {}, std::move(keys));

    std::string const ya_pad = out.take_send();
    ASSERT_GE(ya_pad.size(), 96u);
    ASSERT_LE(ya_pad.size(), 96u + 512u);
    std::string const ya = ya_pad.substr(0, 96);
    EXPECT_EQ(ya, public_key(our_private));

    // Our BitTorrent handshake is made once the other side's key is whole.
    std::string const yb = public_key(peer_private);
    // One byte short of the 96-byte key: nothing may be made yet. The next feed brings the last
    // byte and 17 bytes of pad, which the outgoing side must later skip to find the reply.
    out.feed(yb.substr(0, 95));
    EXPECT_EQ(made, 0);
    out.feed(yb.substr(95) + std::string(17, '\x07'));
    EXPECT_EQ(made, 1);
    std::string const sync = out.take_send();

    std::string const secret = shared_secret(ya, peer_private);
    // Two hashes take 40 bytes. The fixed encrypted fields take 16: VC 8, crypto_provide 4,
    // len(PadC) 2, len(IA) 2. The initial payload takes 68, and PadC can only add to that.
    ASSERT_GE(sync.size(), 40u + 16u + 68u);
    EXPECT_EQ(sync.substr(0, 20), sha1_of("req1" + secret));
    EXPECT_EQ(sync.substr(20, 20), xor_of(sha1_of("req2" + info_hash_bytes), sha1_of("req3" + secret)));

    // The hashes travel in the clear, so the key stream starts at byte 40.
    reference_rc4 from_out(sha1_of("keyA" + secret + info_hash_bytes));
    std::string const plain = from_out.apply(sync.substr(40));
    EXPECT_EQ(plain.substr(0, 8), std::string(8, '\0'));
    EXPECT_EQ(plain.substr(8, 4), std::string("\0\0\0\x03", 4));
    // Big-endian length; the casts keep bytes from 0x80 up from turning negative. For example 0x01
    // 0x2c is 256 + 44 = 300, and plain must then be 16 + 300 + 68 = 384 bytes long.
    std::size_t const pad_c =
        std::size_t(static_cast<unsigned char>(plain[12])) << 8 | static_cast<unsigned char>(plain[13]);
    ASSERT_LE(pad_c, 512u);
    ASSERT_EQ(plain.size(), 16u + pad_c + 68u);
    EXPECT_EQ(plain.substr(14 + pad_c, 2), std::string("\0\x44", 2));
    EXPECT_EQ(plain.substr(16 + pad_c), bt_handshake);

    // Reply: VC, crypto_select RC4, a 3-byte PadD; then the first message, all under keyB.
    reference_rc4 to_out(sha1_of("keyB" + secret + info_hash_bytes));
    std::string const reply = to_out.apply(std::string(8, '\0') + std::string("\0\0\0\x02\0\x03", 6) + "pad");
    // The same to_out object goes on from the reply, since the key stream does not restart after
    // the handshake.
    std::string const message = to_out.apply(std::string("\0\0\0\x01\x02", 5));
    out.feed(reply + message);
    ASSERT_TRUE(out.done());
    EXPECT_TRUE(out.rc4_encrypted());
    EXPECT_EQ(out.take_received(), std::string("\0\0\0\x01\x02", 5));

    std::string sent = "have";
    out.cipher()->encrypt(std::span<char>(sent));
    // The sync already used sync.size() - 40 bytes of the keyA stream. A fresh reference cipher
    // runs over as many zeros first to reach the same position, then decrypts "have".
    EXPECT_EQ(reference_rc4(sha1_of("keyA" + secret + info_hash_bytes))
                  .apply(std::string(sync.size() - 40, '\0') + sent)
                  .substr(sync.size() - 40),
              "have");
}

TEST(mse_handshake, outgoing_side_with_both_selected_stays_plain)
{
    std::string const peer_private(20, '\x33');
    mse_handshake out = mse_handshake::outgoing({3, false}, info_hash, payload_of(bt_handshake));
    std::string const ya = out.take_send().substr(0, 96);
    out.feed(public_key(peer_private));
    std::string const secret = shared_secret(ya, peer_private);
    reference_rc4 to_out(sha1_of("keyB" + secret + info_hash_bytes));
    // The peer selects 3, both methods at once, with an empty PadD. The 14 reply bytes are
    // encrypted, while "plain" is appended unencrypted and must come out unchanged.
    out.feed(to_out.apply(std::string(8, '\0') + std::string("\0\0\0\x03\0\0", 6)) + "plain");
    ASSERT_TRUE(out.done());
    EXPECT_FALSE(out.rc4_encrypted());
    EXPECT_EQ(out.take_received(), "plain");
}

} // namespace
} // namespace quillon::aux
