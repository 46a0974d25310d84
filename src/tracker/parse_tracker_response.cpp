// Decoding an HTTP tracker's reply: intervals, failure and warning texts, scrape counts, and the
// compact, dictionary, IPv6 and I2P peer lists.
#include "quillon/aux/parse_tracker_response.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "quillon/aux/saturating.hpp"
#include "quillon/bdecode.hpp"

namespace quillon::aux {

namespace {

// Turns the bencoded body of an HTTP reply into one tracker_response record.
// parse_tracker_response decodes the body, takes the intervals and texts from the root, then
// either reads the counts of one torrent for a scrape or collects counts, peers and the external
// address for an announce. Peer strings go through read_compact, and peer lists through
// extract_peer_info. The first error that counts is left in ec and ends the parse, while the
// record keeps what was read before it, so a caller has to look at ec first.
constexpr std::size_t compact_ipv4_size = 6;
constexpr std::size_t compact_ipv6_size = 18;
constexpr std::size_t i2p_destination_size = 32;

// A bencoded count as the reply record keeps it; values beyond 32 bits are held at the limit
// instead of wrapping into nonsense.
std::int32_t clamp32(std::int64_t v) noexcept { return aux::saturate_cast<std::int32_t>(v); }

// A missing key, or a value that is no integer, gives the fallback; a value that is present is
// clamped, so 5000000000 is kept as 2147483647.
std::int32_t int_or(bdecode_node const& dict, std::string_view key, std::int32_t fallback)
{
    bdecode_node const n = dict.dict_find_int(key);
    return n ? clamp32(n.int_value()) : fallback;
}

std::uint16_t read_port(char const* p) noexcept
{
    // The casts to unsigned come before the shift and the OR: a plain char of 0xE1 may be negative
    // and would set the high bits. The bytes 0x1A 0xE1 give 0x1AE1, port 6881.
    return static_cast<std::uint16_t>((std::uint8_t(p[0]) << 8) | std::uint8_t(p[1]));
}

// Reads entries of the compact form (address bytes, then a big-endian port) one by one, so that a
// vector is filled in one pass without first being zeroed.
template <typename Entry>
struct compact_entry_iterator
{
    // Taken from the entry's own array, so one iterator serves both families: 4 + 2 bytes for IPv4
    // and 16 + 2 for IPv6.
    static constexpr std::size_t address_size = std::tuple_size_v<decltype(Entry::ip)>;
    static constexpr std::size_t entry_size = address_size + 2;

    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = Entry const*;
    using reference = Entry;

    // Builds the entry by value from unaligned bytes, which is why reference is Entry itself. It
    // must not be called at the end position.
    Entry operator*() const noexcept
    {
        Entry e;
        std::memcpy(e.ip.data(), p, address_size);
        e.port = read_port(p + address_size);
        return e;
    }
    compact_entry_iterator& operator++() noexcept
    {
        p += entry_size;
        return *this;
    }
    compact_entry_iterator operator++(int) noexcept
    {
        auto const old = *this;
        p += entry_size;
        return old;
    }
    friend bool operator==(compact_entry_iterator const&, compact_entry_iterator const&) = default;

    char const* p;
};

// Appends all entries or none: 12 bytes of IPv4 give two peers, 13 bytes return false with out
// untouched, and an empty text succeeds with no peers.
template <typename Entry>
bool read_compact(std::string_view text, std::vector<Entry>& out)
{
    using iterator = compact_entry_iterator<Entry>;
    if (text.size() % iterator::entry_size != 0) return false;
    // Both iterators have to be a whole number of entries apart, or the walk would step over the
    // end; the check above ensures it. As they are forward iterators, the vector can measure the
    // range and allocate once.
    out.insert(out.end(), iterator{text.data()}, iterator{text.data() + text.size()});
    return true;
}

// Ties the named sizes to the entry types, so that a changed address array stops the build instead
// of shifting each entry.
static_assert(compact_ipv4_size == std::tuple_size_v<decltype(ipv4_peer_entry::ip)> + 2);
static_assert(compact_ipv6_size == std::tuple_size_v<decltype(ipv6_peer_entry::ip)> + 2);

} // namespace

// Reads one dictionary of the non-compact peer list. On false, ret may be half filled (the host
// name is stored before the port is checked), so the caller has to drop it.
bool extract_peer_info(bdecode_node const& info, peer_entry& ret, error_code& ec)
{
    if (info.type() != bdecode_node::dict_t)
    {
        ec = errors::invalid_peer_dict;
        return false;
    }
    bdecode_node const pid = info.dict_find_string("peer id");
    // The peer id is optional: one that is absent or of the wrong length clears the field and is
    // no error.
    if (pid && pid.string_value().size() == sha1_hash::size())
        ret.pid.assign(pid.string_value());
    else
        ret.pid.clear();

    bdecode_node const ip = info.dict_find_string("ip");
    if (!ip)
    {
        ec = errors::invalid_tracker_response;
        return false;
    }
    ret.hostname = ip.string_value();

    bdecode_node const port = info.dict_find_int("port");
    // The unsigned cast lets one comparison refuse both ends: -1 becomes a huge number, well above
    // 65535.
    if (!port || static_cast<std::uint64_t>(port.int_value()) > 65535)
    {
        ec = errors::invalid_tracker_response;
        return false;
    }
    ret.port = static_cast<std::uint16_t>(port.int_value());
    return true;
}

struct tracker_response parse_tracker_response(std::span<char const> body, error_code& ec,
                                               tracker_request_flags_t flags, sha1_hash const& info_hash)
{
    struct tracker_response resp;

    bdecode_node const root = bdecode(body, ec, nullptr, 100, 2000000);
    if (ec) return resp;
    if (root.type() != bdecode_node::dict_t)
    {
        ec = errors::invalid_tracker_response;
        return resp;
    }

    // Read ahead of the failure check, so a reply that carries a failure reason still brings its
    // intervals and tracker id.
    resp.interval = int_or(root, "interval", 1800);
    resp.min_interval = int_or(root, "min interval", 30);
    if (bdecode_node const id = root.dict_find_string("tracker id")) resp.trackerid = id.string_value();

    if (bdecode_node const failure = root.dict_find_string("failure reason"))
    {
        resp.failure_reason = failure.string_value();
        ec = errors::tracker_failure;
        return resp;
    }
    if (bdecode_node const warning = root.dict_find_string("warning message"))
        resp.warning_message = warning.string_value();

    if (flags & tracker_request::scrape)
    {
        bdecode_node const files = root.dict_find_dict("files");
        if (!files)
        {
            ec = errors::invalid_files_entry;
            return resp;
        }
        // The key is the raw bytes of the info-hash, not hex, so counts for other torrents in the
        // same reply are passed over.
        bdecode_node const counts = files.dict_find_dict(std::string_view(info_hash.data(), info_hash.size()));
        if (!counts)
        {
            ec = errors::invalid_hash_entry;
            return resp;
        }
        // -1 marks a count the tracker did not send, which keeps it apart from a real 0.
        resp.complete = int_or(counts, "complete", -1);
        resp.incomplete = int_or(counts, "incomplete", -1);
        resp.downloaded = int_or(counts, "downloaded", -1);
        resp.downloaders = int_or(counts, "downloaders", -1);
        return resp;
    }

    resp.complete = int_or(root, "complete", -1);
    resp.incomplete = int_or(root, "incomplete", -1);
    resp.downloaded = int_or(root, "downloaded", -1);

    // Either form is taken whatever was asked for. A value that is neither string nor list adds no
    // peers and raises no error.
    bdecode_node const peers = root.dict_find("peers");
    if (peers.type() == bdecode_node::string_t)
    {
        std::string_view const text = peers.string_value();
        if (flags & tracker_request::i2p)
        {
            // I2P entries are bare 32-byte destinations without a port, so 64 bytes are two peers.
            if (text.size() % i2p_destination_size != 0)
            {
                ec = errors::invalid_peers_entry;
                return resp;
            }
            resp.i2p_peers.resize(text.size() / i2p_destination_size);
            for (std::size_t i = 0; i < resp.i2p_peers.size(); ++i)
                std::memcpy(resp.i2p_peers[i].data(), text.data() + i * i2p_destination_size, i2p_destination_size);
        }
        else if (!read_compact(text, resp.peers4))
        {
            ec = errors::invalid_peers_entry;
            return resp;
        }
    }
    else if (peers.type() == bdecode_node::list_t)
    {
        int const count = peers.list_size();
        resp.peers.reserve(static_cast<std::size_t>(count));
        // Kept apart from ec, so that a bad entry does not fail a reply that also has good ones.
        // It holds the error of the latest bad entry, and an empty list leaves it unset.
        error_code entry_error;
        for (int i = 0; i < count; ++i)
        {
            peer_entry p;
            if (extract_peer_info(peers.list_at(i), p, entry_error)) resp.peers.push_back(std::move(p));
        }
        // Bad entries are skipped while at least one good one came.
        if (resp.peers.empty() && entry_error)
        {
            ec = entry_error;
            return resp;
        }
    }

    // Independent of "peers": a reply may fill both lists, and a bad length here fails the parse
    // although the other peers are already stored.
    if (bdecode_node const peers6 = root.dict_find_string("peers6"))
    {
        if (!read_compact(peers6.string_value(), resp.peers6))
        {
            ec = errors::invalid_peers_entry;
            return resp;
        }
    }

    if (bdecode_node const ip = root.dict_find_string("external ip"))
    {
        std::string_view const text = ip.string_value();
        // The length alone tells the family, 4 bytes or 16; other lengths are ignored and
        // external_ip stays as it was.
        if (text.size() == 4)
        {
            address_v4::bytes_type b;
            std::memcpy(b.data(), text.data(), 4);
            resp.external_ip = address_v4(b);
        }
        else if (text.size() == 16)
        {
            address_v6::bytes_type b;
            std::memcpy(b.data(), text.data(), 16);
            resp.external_ip = address_v6(b);
        }
    }
    return resp;
}

} // namespace quillon::aux
