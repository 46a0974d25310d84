// BEP 44 items: the signed bytes, targets, signing and the checks of received mutable items.
#include "quillon/kademlia/item.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/hasher.hpp"
#include "quillon/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace std::string_literals;
using quillon::dht::item;
using quillon::dht::public_key;
using quillon::dht::secret_key;
using quillon::dht::signature;

namespace {

// The decoder gets a bare pointer and no size, so the text must hold exactly two digits for each
// byte of Array, such as 64 digits for the 32-byte public key.
template <typename Array>
Array array_of_hex(std::string_view hex)
{
    Array out{};
    EXPECT_TRUE(quillon::from_hex(hex, out.data()));
    return out;
}

// BEP 44's test key pair.
public_key const bep44_key =
    array_of_hex<public_key>("77ff84905a91936367c01360803104f92432fcd904a43511876df5cdf3e7e548");
secret_key const bep44_secret = array_of_hex<secret_key>(
    "e06d3183d14159228433ed599221b80bd0a5ce8352e4bdf0262f76786ef1c74db7e7a9fea2c0eb269d61e3b38e450a22e754941ac78479d6"
    "c54e1faf6037881d");

// The value must come already bencoded, because its bytes go in as they are after "1:v".
std::string canonical(std::string const& value, std::int64_t seq, std::string const& salt)
{
    std::array<char, quillon::dht::canonical_length> buffer;
    int const size = quillon::dht::canonical_string(value, seq, salt, buffer);
    // The returned count alone marks the end: the buffer has no terminator and holds unset bytes
    // beyond it.
    return std::string(buffer.data(), std::size_t(size));
}

std::string hex_of(std::span<char const> bytes) { return quillon::to_hex(bytes); }

std::string hex_of(quillon::sha1_hash const& h)
{
    return quillon::to_hex({reinterpret_cast<char const*>(h.data()), h.size()});
}

} // namespace

TEST(item, canonical_string_puts_salt_seq_and_value_in_order_and_cuts_at_1200_bytes)
{
    std::string const hello = "12:Hello World!";
    struct row
    {
        std::string value;
        std::int64_t seq;
        std::string salt;
        std::string expected;
    };
    // The last two rows are cut at different places. "3:seqi7e1:v1290:" takes 16 bytes and leaves
    // room for 1184 of the value's 1290. "4:salt1300:" takes 11, so 1189 bytes of salt fill the
    // rest and neither seq nor value gets in.
    row const rows[] = {
        {hello, 4, "foobar", "4:salt6:foobar3:seqi4e1:v12:Hello World!"},
        // No salt prefix at all for an empty salt, not even one of length 0.
        {hello, 4, "", "3:seqi4e1:v12:Hello World!"},
        {hello, -1, "", "3:seqi-1e1:v12:Hello World!"},
        {hello, INT64_MIN, "", "3:seqi-9223372036854775808e1:v12:Hello World!"},
        {"1290:" + std::string(1290, 'x'), 7, "", ("3:seqi7e1:v1290:" + std::string(1290, 'x')).substr(0, 1200)},
        {hello, 1, std::string(1300, 's'), ("4:salt1300:" + std::string(1300, 's')).substr(0, 1200)},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.expected.substr(0, 40));
        std::string const s = canonical(r.value, r.seq, r.salt);
        EXPECT_EQ(s, r.expected);
    }
    // Salt part 14 bytes, seq part 8, "1:v" 3 and the value 15 make 40.
    EXPECT_EQ(canonical(hello, 4, "foobar").size(), 40u);
}

TEST(item, targets_hash_the_value_or_the_key_and_salt)
{
    std::string const hello = "12:Hello World!";
    // This compares with a hash made on the spot. The fixed digest in the next check also catches
    // a change in the hasher, which would alter both sides here alike.
    EXPECT_EQ(quillon::dht::item_target_id(hello), quillon::hasher(hello).final());
    EXPECT_EQ(hex_of(quillon::dht::item_target_id(hello)), "e5f96f6f38320f0f33959cb4d3d656452117aadb");
    EXPECT_EQ(hex_of(quillon::dht::item_target_id(""s, bep44_key)), "4a533d47ec9c7d95b1ad75f576cffc641853b750");
    EXPECT_EQ(hex_of(quillon::dht::item_target_id("foobar"s, bep44_key)), "411eba73b6f087ca51a3795d9c8c938d365e32c1");
}

TEST(item, signs_bep44_examples_and_verifies_only_the_bytes_signed)
{
    std::string const hello = "12:Hello World!";
    struct row
    {
        std::string salt;
        char const* signature;
    };
    row const rows[] = {
        {"",
         "305ac8aeb6c9c151fa120f120ea2cfb923564e11552d06a5d856091e5e853cff1260d3f39e4999684aa92eb73ffd136e6f4f3ecbfd"
         "a0ce53a1608ecd7ae21f01"},
        {"foobar",
         "6834284b6b24c3204eb2fea824d82f88883a3d95e8b4a21b8c0ded553d17d17ddf9a8a7104b1258f30bed3787e6cb896fca7"
         "8c58f8e03b5f18f14951a87d9a08"},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.salt);
        signature const sig = quillon::dht::sign_mutable_item(hello, r.salt, 1, bep44_key, bep44_secret);
        // Ed25519 signatures are deterministic, so the same key and bytes must give exactly this
        // text.
        EXPECT_EQ(hex_of(sig), r.signature);
        EXPECT_TRUE(quillon::dht::verify_mutable_item(hello, r.salt, 1, bep44_key, sig));
        // Each refusal changes a single input: the value's last character, the salt, then seq. For
        // the empty salt, adding "x" brings in the whole salt part of the signed bytes.
        EXPECT_FALSE(quillon::dht::verify_mutable_item("12:Hello World?"s, r.salt, 1, bep44_key, sig));
        EXPECT_FALSE(quillon::dht::verify_mutable_item(hello, r.salt + "x", 1, bep44_key, sig));
        EXPECT_FALSE(quillon::dht::verify_mutable_item(hello, r.salt, 2, bep44_key, sig));
    }

    // A salt of 64 bytes verifies; one of 65 never does, even correctly signed.
    for (std::size_t size : {64, 65})
    {
        std::string const salt(size, 'z');
        // Signing puts no limit on the salt's length, so a refusal of 65 bytes comes from the
        // verifying side.
        signature const sig = quillon::dht::sign_mutable_item(hello, salt, 3, bep44_key, bep44_secret);
        EXPECT_EQ(quillon::dht::verify_mutable_item(hello, salt, 3, bep44_key, sig), size == 64);
    }
}

TEST(item, verified_assign_checks_the_value_as_received_and_leaves_a_refused_item_unchanged)
{
    // The same dictionary, its keys out of order: it decodes, but its bytes differ.
    std::string const received = "d1:bi1e1:ai2ee";
    std::string const canonical_form = "d1:ai2e1:bi1ee";
    std::string const salt = "s";
    quillon::bdecode_node const node = quillon::bdecode(received);
    ASSERT_TRUE(node);

    // This signature is valid for the sorted form only. If assign encoded the decoded value again
    // before checking, it would pass, so the refusal shows that the bytes as received are what
    // counts.
    signature const over_canonical = quillon::dht::sign_mutable_item(canonical_form, salt, 5, bep44_key, bep44_secret);
    item refused(bep44_key, salt);
    EXPECT_FALSE(refused.assign(node, salt, 5, bep44_key, over_canonical));
    EXPECT_TRUE(refused.empty());
    // The item was built with a key and salt but no value, and the refused seq of 5 must not have
    // reached it.
    EXPECT_EQ(refused.seq(), 0);

    item too_long_salt;
    std::string const long_salt(65, 'z');
    // The signature does match these bytes, which leaves the salt's length as the only ground for
    // refusal.
    signature const long_salt_sig = quillon::dht::sign_mutable_item(received, long_salt, 5, bep44_key, bep44_secret);
    EXPECT_FALSE(too_long_salt.assign(node, long_salt, 5, bep44_key, long_salt_sig));
    EXPECT_TRUE(too_long_salt.empty());
    EXPECT_FALSE(too_long_salt.is_mutable());

    signature const over_received = quillon::dht::sign_mutable_item(received, salt, 5, bep44_key, bep44_secret);
    item accepted;
    // The same unsorted dictionary is taken once its own bytes are signed; odd key order is no
    // reason to refuse it.
    ASSERT_TRUE(accepted.assign(node, salt, 5, bep44_key, over_received));
    EXPECT_TRUE(accepted.is_mutable());
    EXPECT_EQ(accepted.seq(), 5);
    EXPECT_EQ(accepted.salt(), salt);
    EXPECT_EQ(accepted.pk(), bep44_key);
    EXPECT_EQ(accepted.sig(), over_received);
    EXPECT_EQ(accepted.value(), quillon::entry(node));

    // An empty salt clears the stored one.
    signature const no_salt_sig = quillon::dht::sign_mutable_item(received, ""s, 6, bep44_key, bep44_secret);
    ASSERT_TRUE(accepted.assign(node, ""s, 6, bep44_key, no_salt_sig));
    EXPECT_EQ(accepted.salt(), "");
}

TEST(item, plain_assignments_set_or_clear_the_mutable_flag)
{
    item i(bep44_key, "salt"s);
    EXPECT_TRUE(i.is_mutable());
    EXPECT_TRUE(i.empty());
    EXPECT_EQ(i.salt(), "salt");
    EXPECT_EQ(i.pk(), bep44_key);

    // Assigning a bare value turns the item immutable although it was built with a key.
    i.assign(quillon::entry("hello"));
    EXPECT_FALSE(i.is_mutable());
    EXPECT_EQ(i.value(), quillon::entry("hello"));

    signature const sig{};
    // Unlike the overload that takes a received node, this one stores what it is given without
    // checking it: the blank signature was never made over this value.
    i.assign(quillon::entry(7), "pepper"s, 9, bep44_key, sig);
    EXPECT_TRUE(i.is_mutable());
    EXPECT_EQ(i.seq(), 9);
    EXPECT_EQ(i.salt(), "pepper");

    std::string const encoded = "4:spam";
    // With no key or signature passed along, even a decoded node gives an immutable item.
    i.assign(quillon::bdecode(encoded));
    EXPECT_FALSE(i.is_mutable());
    EXPECT_EQ(i.value(), quillon::entry("spam"));
}
