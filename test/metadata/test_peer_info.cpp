// The peer snapshot: defaults, flag values, and the endpoint pair or I2P destination it reports.
#include <boost/asio/ip/tcp.hpp>

#include "quillon/peer_info.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <map>
#include <string_view>

using namespace quillon;
using tcp = boost::asio::ip::tcp;

namespace {

// Values must be single bits; a name used twice for one value must be a declared alias.
template <typename Flag>
void expect_single_bits(std::initializer_list<std::pair<std::string_view, Flag>> rows,
                        std::initializer_list<std::string_view> aliases)
{
    // Keyed by value, so a second name for the same bits finds the name that came first.
    std::map<unsigned, std::string_view> first_name;
    for (auto const& [name, flag] : rows)
    {
        // The inner cast leaves the flag type for its underlying integer. The outer one widens
        // that to the map's key type, so flag types of different widths go through the same check.
        auto const v = static_cast<unsigned>(static_cast<typename Flag::underlying_type>(flag));
        EXPECT_EQ(std::popcount(v), 1) << name;
        // emplace leaves an existing entry as it is, so on a repeat `it` still points at the first
        // name and can be printed next to the second.
        auto const [it, fresh] = first_name.emplace(v, name);
        if (!fresh)
        {
            // The name tested is the one that comes later in the table, so swapping two rows of
            // equal value changes which name must be in the alias list.
            EXPECT_NE(std::ranges::find(aliases, name), aliases.end()) << name << " repeats " << it->second;
        }
    }
}

} // namespace

// The value column is dropped and the constant is read from peer_info itself, so the check covers
// what the class defines and not the table's own number.
#define QUILLON_ROW(name, value) {#name, peer_info::name},

TEST(peer_info, flag_tables)
{
    expect_single_bits<peer_flags_t>({QUILLON_PEER_FLAGS(QUILLON_ROW)}, {"outgoing_connection"});
    expect_single_bits<peer_source_flags_t>({QUILLON_PEER_SOURCE_FLAGS(QUILLON_ROW)}, {});
    expect_single_bits<connection_type_t>({QUILLON_CONNECTION_TYPES(QUILLON_ROW)}, {});
    expect_single_bits<bandwidth_state_flags_t>({QUILLON_BANDWIDTH_STATE_FLAGS(QUILLON_ROW)},
                                                {"bw_global", "bw_limit"});

    // The table check would still pass if two flags traded bits, so these lines pin actual
    // numbers.
    EXPECT_EQ(peer_info::outgoing_connection, peer_info::local_connection);
    EXPECT_EQ(static_cast<std::uint32_t>(peer_info::local_connection), 0x20u);
    EXPECT_EQ(static_cast<std::uint32_t>(peer_info::i2p_socket), 0x10000u);
    EXPECT_EQ(static_cast<std::uint32_t>(peer_info::plaintext_encrypted), 0x100000u);
    EXPECT_EQ(static_cast<std::uint8_t>(peer_info::resume_data), 16);
    EXPECT_EQ(static_cast<std::uint8_t>(peer_info::http_seed), 4);
    EXPECT_EQ(peer_info::bw_global, peer_info::bw_limit);
    EXPECT_EQ(static_cast<std::uint8_t>(peer_info::bw_disk), 16);
}

#undef QUILLON_ROW

TEST(peer_info, defaults)
{
    // A const object without an initializer compiles only if the class has a constructor of its
    // own or gives its members defaults.
    peer_info const p;
    EXPECT_TRUE(p.client.empty());
    EXPECT_EQ(p.pieces.size(), 0);
    EXPECT_EQ(p.flags, peer_flags_t());
    EXPECT_EQ(p.source, peer_source_flags_t());
    EXPECT_EQ(p.ip, tcp::endpoint());
    EXPECT_EQ(p.remote_endpoint(), tcp::endpoint());
    EXPECT_EQ(p.local_endpoint(), tcp::endpoint());
    EXPECT_TRUE(p.i2p_destination().is_all_zeros());
    EXPECT_EQ(p.read_state, bandwidth_state_flags_t());
    EXPECT_EQ(p.write_state, bandwidth_state_flags_t());
    // Index 0 is a valid index, so the unset value is -1 for both fields.
    EXPECT_EQ(p.downloading_piece_index, piece_index_t(-1));
    EXPECT_EQ(p.downloading_block_index, -1);
}

TEST(peer_info, tcp_peer_reports_its_endpoints)
{
    tcp::endpoint const remote(boost::asio::ip::make_address("127.0.0.2"), 51413);
    tcp::endpoint const local(boost::asio::ip::make_address("127.0.0.1"), 6881);
    peer_info p;
    // Remote comes first. Both parameters have the same type, so a swap would compile; the
    // differing addresses and ports make it show.
    p.set_endpoints(remote, local);
    EXPECT_EQ(p.remote_endpoint(), remote);
    EXPECT_EQ(p.local_endpoint(), local);
    EXPECT_EQ(p.ip, remote);
    EXPECT_TRUE(p.i2p_destination().is_all_zeros());
}

TEST(peer_info, i2p_peer_reports_no_address)
{
    sha256_hash destination;
    // Setting the first and last of the 32 bytes shows a destination that was cut short or
    // shifted.
    destination[0] = 0x5a;
    destination[31] = 0xa5;
    peer_info p;
    p.set_i2p_destination(destination);
    // The setter raises the flag itself, and the address accessors then answer with an empty
    // endpoint.
    EXPECT_TRUE(p.flags & peer_info::i2p_socket);
    EXPECT_EQ(p.i2p_destination(), destination);
    EXPECT_EQ(p.remote_endpoint(), tcp::endpoint());
    EXPECT_EQ(p.local_endpoint(), tcp::endpoint());

    // The flag decides, whatever the record holds.
    peer_info q;
    // Here the endpoint is stored first and the flag raised by hand, with no destination set. The
    // stored address must not come back as an endpoint or as destination bytes.
    q.set_endpoints(tcp::endpoint(boost::asio::ip::make_address("::1"), 1), tcp::endpoint());
    q.flags |= peer_info::i2p_socket;
    EXPECT_EQ(q.remote_endpoint(), tcp::endpoint());
    EXPECT_TRUE(q.i2p_destination().is_all_zeros());
}

TEST(peer_info, copy_and_move)
{
    peer_info p;
    p.client = "a client name long enough to leave the small buffer";
    p.pieces.resize(100, true);
    p.set_i2p_destination(sha256_hash("0123456789abcdef0123456789abcdef"));

    peer_info const copy = p;
    EXPECT_EQ(copy.client, p.client);
    EXPECT_TRUE(copy.pieces.all_set());
    EXPECT_EQ(copy.i2p_destination(), p.i2p_destination());

    // The copy was taken before this move and serves as the reference, because p's contents can't
    // be relied on from here on.
    peer_info const moved = std::move(p);
    EXPECT_EQ(moved.client, copy.client);
    EXPECT_EQ(moved.pieces.size(), 100);
    EXPECT_EQ(moved.i2p_destination(), copy.i2p_destination());
}
