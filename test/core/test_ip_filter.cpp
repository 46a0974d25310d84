/*
 * Checks ip_filter and port_filter, which map each address or port to the flags of the latest rule
 * covering it. The early tests pin the exact ranges that export_filter() returns after a few
 * rules: they cover the space without gaps, and neighbours with equal flags are merged. Others
 * cover mixed address families, scope ids, copying and moving. The last two feed seeded random
 * rules to a filter and to a plain array used as a model, then compare the two; the address test
 * also checks the exported ranges for gaps and unmerged neighbours.
 */
#include "quillon/ip_filter.hpp"

#include <boost/asio/ip/bad_address_cast.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using quillon::address_range;
using quillon::ip_filter;
using quillon::port_filter;

namespace {

using v4_range = address_range<address_v4>;
using v6_range = address_range<address_v6>;

v4_range v4(char const* first, char const* last, std::uint32_t flags)
{
    return {make_address_v4(first), make_address_v4(last), flags};
}

v6_range v6(char const* first, char const* last, std::uint32_t flags)
{
    return {make_address_v6(first), make_address_v6(last), flags};
}

// What export_filter() returns for a family that no rule has changed: one range with flags 0, not
// an empty list.
std::vector<v4_range> const whole_v4 = {v4("0.0.0.0", "255.255.255.255", 0)};
std::vector<v6_range> const whole_v6 = {v6("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0)};

// Parses each end on its own, so one helper serves both families and can also build the mixed
// pairs that must throw.
void add(ip_filter& f, char const* first, char const* last, std::uint32_t flags)
{
    f.add_rule(make_address(first), make_address(last), flags);
}

} // namespace

TEST(ip_filter, new_filter_allows_everything)
{
    ip_filter const f;
    EXPECT_TRUE(f.empty());
    auto const [ranges4, ranges6] = f.export_filter();
    EXPECT_EQ(ranges4, whole_v4);
    EXPECT_EQ(ranges6, whole_v6);
    EXPECT_EQ(f.access(make_address("1.2.3.4")), 0u);
    EXPECT_EQ(f.access(make_address("::1")), 0u);
}

TEST(ip_filter, single_address_rule_splits_the_space)
{
    ip_filter f;
    add(f, "1.2.3.4", "1.2.3.4", ip_filter::blocked);
    EXPECT_FALSE(f.empty());
    EXPECT_EQ(f.export_filter().first, (std::vector<v4_range>{v4("0.0.0.0", "1.2.3.3", 0), v4("1.2.3.4", "1.2.3.4", 1),
                                                              v4("1.2.3.5", "255.255.255.255", 0)}));
    EXPECT_EQ(f.export_filter().second, whole_v6);
    EXPECT_EQ(f.access(make_address("1.2.3.4")), 1u);
    EXPECT_EQ(f.access(make_address("1.2.3.3")), 0u);
    EXPECT_EQ(f.access(make_address("1.2.3.5")), 0u);
}

TEST(ip_filter, neighbouring_rules_with_equal_flags_merge)
{
    ip_filter f;
    add(f, "1.2.3.4", "1.2.3.4", 1);
    add(f, "1.2.3.5", "1.2.3.10", 1);
    EXPECT_EQ(f.export_filter().first, (std::vector<v4_range>{v4("0.0.0.0", "1.2.3.3", 0), v4("1.2.3.4", "1.2.3.10", 1),
                                                              v4("1.2.3.11", "255.255.255.255", 0)}));
    // From the other side too.
    add(f, "1.2.3.0", "1.2.3.3", 1);
    EXPECT_EQ(f.export_filter().first,
              (std::vector<v4_range>{v4("0.0.0.0", "1.2.2.255", 0), v4("1.2.3.0", "1.2.3.10", 1),
                                     v4("1.2.3.11", "255.255.255.255", 0)}));
}

// The later rule wins where the two overlap. The blocked range keeps its flags on both sides, so
// five ranges result.
TEST(ip_filter, allowing_inside_a_blocked_range_splits_it)
{
    ip_filter f;
    add(f, "10.0.0.0", "10.255.255.255", 1);
    add(f, "10.1.0.0", "10.1.255.255", 0);
    EXPECT_EQ(f.export_filter().first,
              (std::vector<v4_range>{v4("0.0.0.0", "9.255.255.255", 0), v4("10.0.0.0", "10.0.255.255", 1),
                                     v4("10.1.0.0", "10.1.255.255", 0), v4("10.2.0.0", "10.255.255.255", 1),
                                     v4("11.0.0.0", "255.255.255.255", 0)}));
}

TEST(ip_filter, rules_that_change_nothing_leave_the_filter_empty)
{
    ip_filter f;
    add(f, "1.0.0.0", "2.0.0.0", 0);
    add(f, "::1", "::2", 0);
    // A rule whose first address lies after its last is ignored.
    add(f, "1.2.3.5", "1.2.3.4", 1);
    add(f, "::2", "::1", 1);
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(f.export_filter().first, whole_v4);
    EXPECT_EQ(f.export_filter().second, whole_v6);

    add(f, "1.2.3.4", "1.2.3.9", 1);
    // Setting the flags back to 0 merges the three ranges into one again. empty() therefore
    // reflects the present ranges and not whether rules were ever added.
    add(f, "1.2.3.4", "1.2.3.9", 0);
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(f.export_filter().first, whole_v4);
}

TEST(ip_filter, rule_over_the_whole_space_leaves_one_range)
{
    ip_filter f;
    add(f, "1.2.3.4", "1.2.3.9", 1);
    add(f, "5.0.0.0", "6.0.0.0", 2);
    // The wide rule must remove the borders left by the two earlier ones. It reaches IPv4 alone,
    // so IPv6 needs a rule of its own below.
    add(f, "0.0.0.0", "255.255.255.255", 4);
    EXPECT_EQ(f.export_filter().first, (std::vector<v4_range>{v4("0.0.0.0", "255.255.255.255", 4)}));
    add(f, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 4);
    EXPECT_EQ(f.export_filter().second,
              (std::vector<v6_range>{v6("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 4)}));
}

// The lowest address has no predecessor and the highest no successor. A rule touching either end
// must not wrap round and create a border at the other end.
TEST(ip_filter, rules_at_both_ends_of_the_space)
{
    ip_filter f;
    add(f, "255.255.255.255", "255.255.255.255", 1);
    add(f, "0.0.0.0", "0.0.0.0", 1);
    EXPECT_EQ(f.export_filter().first,
              (std::vector<v4_range>{v4("0.0.0.0", "0.0.0.0", 1), v4("0.0.0.1", "255.255.255.254", 0),
                                     v4("255.255.255.255", "255.255.255.255", 1)}));
    add(f, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1);
    EXPECT_EQ(f.export_filter().second, (std::vector<v6_range>{v6("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 0),
                                                               v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
                                                                  "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1)}));
    // Borrows and carries cross byte boundaries.
    add(f, "1::", "1:0:0:1::", 1);
    // The address before 1:: borrows through 14 zero bytes, which all become ff. Index 1 holds the
    // blocked range itself, so the range after it is at index 2.
    EXPECT_EQ(f.export_filter().second[0], v6("::", "0:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0));
    EXPECT_EQ(f.export_filter().second[2], v6("1:0:0:1::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 0));
}

// Both orders are tried, IPv4 first and IPv6 first. Comparing the exports shows that the throw
// comes before either family's ranges are changed.
TEST(ip_filter, mixed_families_throw_and_leave_the_filter_untouched)
{
    ip_filter f;
    add(f, "1.2.3.4", "1.2.3.4", 1);
    auto const before = f.export_filter();
    EXPECT_THROW(add(f, "1.0.0.0", "::1", 1), boost::asio::ip::bad_address_cast);
    EXPECT_THROW(add(f, "::", "1.0.0.0", 1), boost::asio::ip::bad_address_cast);
    EXPECT_EQ(f.export_filter(), before);
}

// Flags are stored as a full 32-bit value. The top bit must survive too, so they cannot be
// narrowed or reduced to a blocked bit.
TEST(ip_filter, other_flag_bits_are_kept)
{
    ip_filter f;
    add(f, "1.2.3.4", "1.2.3.4", 6);
    add(f, "2001:db8::", "2001:db8::ffff", 0x80000000u);
    EXPECT_EQ(f.access(make_address("1.2.3.4")), 6u);
    EXPECT_EQ(f.access(make_address("2001:db8::10")), 0x80000000u);
}

TEST(ip_filter, v4_mapped_addresses_follow_the_v6_rules)
{
    ip_filter f;
    add(f, "1.2.3.4", "1.2.3.4", 1);
    // The IPv4 rule has no effect on the mapped form, which is an IPv6 address. A caller that
    // wants both blocked has to add two rules, as the next line does with different flags.
    EXPECT_EQ(f.access(make_address("::ffff:1.2.3.4")), 0u);
    add(f, "::ffff:1.2.3.4", "::ffff:1.2.3.4", 2);
    EXPECT_EQ(f.access(make_address("::ffff:1.2.3.4")), 2u);
    EXPECT_EQ(f.access(make_address("1.2.3.4")), 1u);
}

// Asio includes the scope id when it compares IPv6 addresses. Were it kept in the borders, a rule
// for fe80::1%1 would not match fe80::1 or fe80::1%2.
TEST(ip_filter, scope_id_plays_no_part)
{
    ip_filter f;
    add(f, "fe80::1%1", "fe80::1%1", 1);
    EXPECT_EQ(f.access(make_address("fe80::1")), 1u);
    EXPECT_EQ(f.access(make_address("fe80::1%2")), 1u);
    EXPECT_EQ(f.export_filter().second[1], v6("fe80::1", "fe80::1", 1));
    EXPECT_EQ(f.export_filter().second[1].first.scope_id(), 0u);
}

TEST(ip_filter, copies_are_deep_and_moves_empty_the_source)
{
    ip_filter original;
    add(original, "1.2.3.4", "1.2.3.4", 1);
    ip_filter copy = original;
    // Changing the copy must not reach the original, and the copy must still hold the rule it was
    // made with.
    add(copy, "5.6.7.8", "5.6.7.8", 1);
    EXPECT_EQ(original.access(make_address("5.6.7.8")), 0u);
    EXPECT_EQ(copy.access(make_address("1.2.3.4")), 1u);

    ip_filter moved = std::move(copy);
    EXPECT_EQ(moved.access(make_address("5.6.7.8")), 1u);
    // The source keeps no range at all, yet answers safely until it is assigned to.
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(copy.export_filter().first.empty());
    EXPECT_TRUE(copy.export_filter().second.empty());
    EXPECT_EQ(copy.access(make_address("1.2.3.4")), 0u);
    // Assigning a filter gives the moved-from object a full set of ranges again, after which
    // lookups work as usual.
    copy = original;
    EXPECT_EQ(copy.access(make_address("1.2.3.4")), 1u);

    ip_filter target;
    target = std::move(moved);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(target.access(make_address("5.6.7.8")), 1u);

    ip_filter& self = target;
    // self refers to target, so this is a self-assignment, and the rules must survive it.
    target = self;
    EXPECT_EQ(target.access(make_address("5.6.7.8")), 1u);
}

TEST(port_filter, rules_at_the_ends_and_outside_the_contract)
{
    port_filter f;
    EXPECT_EQ(f.access(0), 0u);
    EXPECT_EQ(f.access(65535), 0u);
    f.add_rule(65535, 65535, port_filter::blocked);
    f.add_rule(0, 1023, port_filter::blocked);
    // A reversed rule is ignored, so port 8 keeps the 1 from the rule before and does not become
    // 6.
    f.add_rule(9, 8, 6);
    EXPECT_EQ(f.access(0), 1u);
    EXPECT_EQ(f.access(1023), 1u);
    EXPECT_EQ(f.access(1024), 0u);
    EXPECT_EQ(f.access(8), 1u);
    EXPECT_EQ(f.access(65534), 0u);
    EXPECT_EQ(f.access(65535), 1u);
}

namespace {

// Each range starts right after the previous one and neighbours differ in flags.
template <typename Address, typename Next>
void expect_partition(std::vector<address_range<Address>> const& ranges, Address const& max, Next next)
{
    // ASSERT returns from this helper when the list is empty, before front() and back() are called
    // on it.
    ASSERT_FALSE(ranges.empty());
    EXPECT_TRUE(ranges.front().first.is_unspecified());
    EXPECT_EQ(ranges.back().last, max);
    for (std::size_t i = 0; i < ranges.size(); ++i)
    {
        EXPECT_LE(ranges[i].first, ranges[i].last);
        if (i == 0) continue;
        // next is applied to the end of each range but the final one, so in a correct list it
        // never has to step past the highest address.
        EXPECT_EQ(ranges[i].first, next(ranges[i - 1].last));
        EXPECT_NE(ranges[i].flags, ranges[i - 1].flags);
    }
}

// Random rules, mostly narrow so that many ranges build up, with few distinct flags so that
// neighbours often merge.
struct random_rules
{
    // The fixed seed and the % operator give the same rules on each run and platform, because the
    // standard fixes the output of mt19937 but not that of its distributions.
    std::mt19937 rng{20261213};

    std::uint32_t flags() { return std::array<std::uint32_t, 4>{0, 1, 2, 6}[rng() % 4]; }

    // A range [first, last] within [0, size); sometimes reversed, which must change nothing.
    std::pair<std::uint32_t, std::uint32_t> range(std::uint32_t size)
    {
        std::uint32_t const first = rng() % size;
        std::uint32_t const span = rng() % 8 == 0 ? rng() % size : rng() % 16;
        // Clamps the end to the space: with size 512, first 505 and span 12, last is 511 and not
        // 517.
        std::uint32_t const last = std::min(size - 1, first + span);
        // One is added so that the pair is truly reversed. For first = last = 10, swapping alone
        // would give the valid rule 10 to 10, while {11, 10} is out of order. Ranges that end at
        // the top of the space stay as they are, since last + 1 would fall outside it.
        if (rng() % 16 == 0 && last + 1 < size) return {last + 1, first};
        return {first, last};
    }
};

} // namespace

TEST(port_filter, random_rules_match_a_model_of_every_port)
{
    random_rules rules;
    port_filter f;
    std::vector<std::uint32_t> model(65536, 0);
    for (int round = 0; round < 200; ++round)
    {
        auto const [first, last] = rules.range(65536);
        std::uint32_t const flags = rules.flags();
        f.add_rule(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(last), flags);
        // The loop does not run for a reversed range, just as the filter must ignore it. p is 32
        // bits wide because a 16-bit counter could never pass a last of 65535.
        for (std::uint32_t p = first; p <= last; ++p) model[p] = flags;

        // Checks the whole port space after each rule, so a failure names the round that broke it.
        // ASSERT stops at the first mismatch, where EXPECT could print thousands.
        for (std::uint32_t p = 0; p < 65536; ++p)
            ASSERT_EQ(f.access(static_cast<std::uint16_t>(p)), model[p]) << "port " << p << " round " << round;
    }
}

TEST(ip_filter, random_rules_export_gap_free_partitions)
{
    // Rules fall into a window of 512 addresses per family, or now and then cover everything.
    random_rules rules;
    ip_filter f;
    std::uint32_t const base4 = make_address_v4("10.0.0.0").to_uint();
    auto const v6_at = [](std::uint32_t offset) {
        // The bytes not listed are zero, and the offset goes into the last two. Offset 300, or
        // 0x012c, gives 2001:db8::12c.
        address_v6::bytes_type b{0x20, 0x01, 0x0d, 0xb8};
        b[14] = static_cast<unsigned char>(offset >> 8);
        b[15] = static_cast<unsigned char>(offset);
        return address_v6(b);
    };
    std::vector<std::uint32_t> model4(512, 0), model6(512, 0);
    for (int round = 0; round < 300; ++round)
    {
        // Rounds alternate between the families, so rules for one are mixed with rules for the
        // other and must not disturb it.
        bool const v6_rule = round % 2 == 1;
        auto& model = v6_rule ? model6 : model4;
        std::uint32_t const flags = rules.flags();
        if (rules.rng() % 50 == 0)
        {
            if (v6_rule)
                add(f, "::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", flags);
            else
                add(f, "0.0.0.0", "255.255.255.255", flags);
            // The model holds just the 512-address window, so a rule over the whole space sets
            // each of its entries.
            std::fill(model.begin(), model.end(), flags);
            continue;
        }
        auto const [first, last] = rules.range(512);
        if (v6_rule)
            f.add_rule(v6_at(first), v6_at(last), flags);
        else
            f.add_rule(address_v4(base4 + first), address_v4(base4 + last), flags);
        for (std::uint32_t i = first; i <= last; ++i) model[i] = flags;
    }

    auto const [ranges4, ranges6] = f.export_filter();
    // Makes sure that many ranges are left; with one or two, the partition check below would prove
    // little.
    EXPECT_GT(ranges4.size(), 10u);
    EXPECT_GT(ranges6.size(), 10u);
    expect_partition(ranges4, address_v4(0xffffffff), [](address_v4 const& a) { return address_v4(a.to_uint() + 1); });
    expect_partition(ranges6, make_address_v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), [](address_v6 a) {
        auto b = a.to_bytes();
        // Adds one with carry, starting at the last byte and moving on while a byte wraps to zero.
        // An address ending in 00ff becomes one ending in 0100.
        for (auto i = b.rbegin(); i != b.rend() && ++*i == 0; ++i)
        {}
        return address_v6(b);
    });
    for (std::uint32_t i = 0; i < 512; ++i)
    {
        // The comparison runs once, after the final round, and shows that lookups agree with the
        // rules inside the window. The partition check above covers the space outside it.
        EXPECT_EQ(f.access(address_v4(base4 + i)), model4[i]) << i;
        EXPECT_EQ(f.access(v6_at(i)), model6[i]) << i;
    }
}
