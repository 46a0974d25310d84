// Reading and writing magnet links.
#include "quillon/magnet_uri.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "quillon/aux/magnet_uri.hpp"
#include "quillon/aux/string_util.hpp"
#include "quillon/base32.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/escape_string.hpp"
#include "quillon/hex.hpp"
#include "quillon/parse_url.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon {
namespace {

// The prefix and both namespaces are matched with their case, unlike the parameter names.
constexpr std::string_view magnet_prefix = "magnet:?";
constexpr std::string_view btih_namespace = "urn:btih:";
constexpr std::string_view btmh_namespace = "urn:btmh:";
// The multihash code of SHA-256 (0x12) and its digest length (0x20).
constexpr std::string_view sha256_multihash = "1220";
// Bounds the priority list a link can make us allocate.
constexpr int max_selected_file = 10000;

// "tr.1" and "xt.2" are numbered forms of "tr" and "xt"; "x.pe" is a name of its own.
std::string_view parameter_name(std::string_view name)
{
    // For "tr.1" the suffix is "1" and the result "tr"; for "x.pe" the suffix is not all digits,
    // so the whole name stays. A name without a dot has an empty suffix, which also counts as
    // numbered and gives the name itself.
    auto const [base, suffix] = aux::split_string(name, '.');
    bool const numbered = std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
    return numbered ? base : name;
}

// 40 hex digits or 32 base32 characters.
std::optional<sha1_hash> decode_btih(std::string_view digits)
{
    sha1_hash hash;
    // Two digits for each of the 20 bytes. The length alone picks the encoding, and the check
    // keeps from_hex within the hash.
    if (digits.size() == 2 * sha1_hash::size())
    {
        if (!from_hex(digits, hash.data())) return std::nullopt;
        return hash;
    }
    if (digits.size() == 32)
    {
        std::string const bytes = base32decode(digits);
        // 32 characters of 5 bits make 160 bits, the 20 bytes of a SHA-1. Any other decoded size
        // is refused here, which also keeps the copy below within both buffers.
        if (bytes.size() != sha1_hash::size()) return std::nullopt;
        std::memcpy(hash.data(), bytes.data(), bytes.size());
        return hash;
    }
    return std::nullopt;
}

// "1220" and 64 hex digits.
std::optional<sha256_hash> decode_btmh(std::string_view multihash)
{
    if (!multihash.starts_with(sha256_multihash)) return std::nullopt;
    multihash.remove_prefix(sha256_multihash.size());
    sha256_hash hash;
    // The length is tested first, so from_hex never gets more digits than the 32 bytes of the hash
    // can take.
    if (multihash.size() != 2 * sha256_hash::size() || !from_hex(multihash, hash.data())) return std::nullopt;
    return hash;
}

// True when the value was a btih or btmh topic and is stored. Each hash is decoded apart from
// `hashes` and stored only whole, so a broken topic never leaves a half-written hash behind.
bool read_exact_topic(std::string_view raw, info_hash_t& hashes, error_code& ec)
{
    // Declared outside the branch because `value` may point into it until the function ends.
    // Without a '%' the topic is read straight from the link, with no copy.
    std::string unescaped;
    std::string_view value = raw;
    if (raw.find('%') != std::string_view::npos)
    {
        unescaped = unescape_string(raw, ec);
        if (ec) return false;
        value = unescaped;
    }

    if (value.starts_with(btih_namespace))
    {
        auto const hash = decode_btih(value.substr(btih_namespace.size()));
        if (!hash)
        {
            ec = errors::invalid_info_hash;
            return false;
        }
        // A second btih topic replaces the first. v1 and v2 are stored separately, so a link may
        // carry one of each.
        hashes.v1 = *hash;
        return true;
    }
    if (value.starts_with(btmh_namespace))
    {
        auto const hash = decode_btmh(value.substr(btmh_namespace.size()));
        if (!hash)
        {
            ec = errors::invalid_info_hash;
            return false;
        }
        hashes.v2 = *hash;
        return true;
    }
    // A topic of another kind returns false with `ec` clear, which lets the caller go on to the
    // next parameter.
    return false;
}

// A tracker that fails to unescape or to validate is skipped without failing the link, and takes
// no tier: with the second of three refused, the others get tiers 0 and 1.
void read_tracker(std::string_view raw, add_torrent_params& params, std::int32_t& tier)
{
    // Trackers added before the link may have come without tiers.
    params.tracker_tiers.resize(params.trackers.size(), 0);

    error_code ec;
    std::string url = unescape_string(raw, ec);
    if (ec || !validate_tracker_url(url)) return;
    if (!(params.flags & torrent_flags::i2p) && is_i2p_url(url)) params.flags |= torrent_flags::i2p;
    params.trackers.push_back(std::move(url));
    // Pushed together with the URL, so that the two lists stay equal in length and an index means
    // the same tracker in both.
    params.tracker_tiers.push_back(tier++);
}

// One item of "so": an index or an inclusive range "first-last".
std::optional<std::pair<int, int>> parse_file_range(std::string_view item)
{
    // "3" gives {3, 3} and "2-5" gives {2, 5}; "-5", "5-" and "5-2" give nothing.
    std::optional<std::int32_t> first;
    std::optional<std::int32_t> last;
    auto const dash = item.find('-');
    if (dash == std::string_view::npos)
    {
        first = last = aux::parse_int(item);
    }
    else
    {
        if (dash == 0 || dash == item.size() - 1) return std::nullopt;
        first = aux::parse_int(item.substr(0, dash));
        last = aux::parse_int(item.substr(dash + 1));
    }
    // With the last index at most 10000, the priority list grows to no more than 10001 entries.
    if (!first || !last || *first < 0 || *first > *last || *last > max_selected_file) return std::nullopt;
    return std::pair{*first, *last};
}

void read_file_selection(std::string_view value, add_torrent_params& params)
{
    // One foreign character drops the whole parameter, before the flag below is set.
    if (value.find_first_not_of("0123456789,-") != std::string_view::npos) return;
    // Covers the files beyond the end of the priority list, whose number a link does not tell.
    params.flags |= torrent_flags::default_dont_download;

    auto& priorities = params.file_priorities;
    while (!value.empty())
    {
        auto const [item, rest] = aux::split_string(value, ',');
        value = rest;
        auto const range = parse_file_range(item);
        // A malformed item is passed over; the rest of the list still counts.
        if (!range) continue;
        auto const [first, last] = *range;
        // Growth fills the gaps with dont_download. "0,3-4" on an empty list grows it to 1 entry,
        // then to 5, with 0, 3 and 4 wanted and 1 and 2 not. Entries already there are kept unless
        // a range covers them.
        if (priorities.size() <= static_cast<std::size_t>(last)) priorities.resize(last + 1, dont_download);
        std::fill(priorities.begin() + first, priorities.begin() + last + 1, default_priority);
    }
}

void read_dht_node(std::string_view value, add_torrent_params& params)
{
    // The last colon is the one before the port, so the colons of an IPv6 host stay with the host:
    // "[::1]:6881" splits into "[::1]" and 6881.
    auto const colon = value.rfind(':');
    if (colon == std::string_view::npos) return;
    auto const port = aux::parse_int(value.substr(colon + 1));
    // Ports 0 and 65535 are never a node's.
    if (!port || *port < 1 || *port > 65534) return;
    // The writer escapes the host (the brackets of an IPv6 literal among others), so it is
    // unescaped here for a link of ours to read back as it was written.
    error_code ec;
    std::string host = unescape_string(value.substr(0, colon), ec);
    if (ec) return;
    params.dht_nodes.emplace_back(std::move(host), *port);
}

// `key` brings its own '&' and '=' and goes in as it is; only the value is escaped.
void append_key_value(std::string& uri, std::string_view key, std::string_view value)
{
    uri += key;
    uri += escape_string(value);
}

// "&so=" and the runs of wanted files, as "3" or "0-2"; written only when a file is unwanted.
void append_file_selection(std::string& uri, std::vector<download_priority_t> const& priorities)
{
    // An empty list also ends here, as no file in it is unwanted.
    if (std::find(priorities.begin(), priorities.end(), dont_download) == priorities.end()) return;
    // When every file is unwanted the value stays empty. Read back, that still sets
    // default_dont_download and selects nothing.
    uri += "&so=";
    char const* separator = "";
    std::size_t const count = priorities.size();
    for (std::size_t first = 0; first < count; ++first)
    {
        // Wanted, wanted, unwanted, wanted gives "0-1,3". Priority levels are not written, so a
        // wanted file reads back with default_priority.
        if (priorities[first] == dont_download) continue;
        std::size_t last = first;
        while (last + 1 < count && priorities[last + 1] != dont_download) ++last;
        uri += separator;
        uri += std::to_string(first);
        if (last > first)
        {
            uri += '-';
            uri += std::to_string(last);
        }
        separator = ",";
        // Continues from the end of the run; without this, each file inside it would start a range
        // of its own.
        first = last;
    }
}

} // namespace

// Adds to what `params` already holds. Only a wrong prefix, a broken topic or the lack of a known
// topic fails the link; other bad parameters are skipped, and unknown names ignored. After a
// failure `params` may keep what was read up to then.
void parse_magnet_uri(std::string_view uri, add_torrent_params& params, error_code& ec)
{
    ec.clear();
    // Case matters: "MAGNET:?" is refused.
    if (!uri.starts_with(magnet_prefix))
    {
        ec = errors::unsupported_url_protocol;
        return;
    }

    std::string_view remainder = uri.substr(magnet_prefix.size());
    bool topic_seen = false;
    // Held back until the link is accepted, so a refused link leaves the name in `params` alone.
    // The last "dn" wins.
    std::string display_name;
    std::int32_t tier = 0;

    while (!remainder.empty())
    {
        // A parameter without '=' takes the text up to the next '=' as its name, across a '&'.
        auto const [raw_name, tail] = aux::split_string(remainder, '=');
        // The value runs to the next '&', so an '=' inside it belongs to it: "tr=a=b&dn=c" gives
        // "tr" the value "a=b".
        auto const [value, rest] = aux::split_string(tail, '&');
        remainder = rest;
        std::string_view const name = parameter_name(raw_name);

        if (aux::string_equal_no_case(name, "dn"))
        {
            // A bad escape keeps what was decoded before it.
            error_code ignored;
            display_name = unescape_string(value, ignored);
        }
        else if (aux::string_equal_no_case(name, "tr"))
        {
            read_tracker(value, params, tier);
        }
        else if (aux::string_equal_no_case(name, "ws"))
        {
            error_code escape_error;
            std::string seed = unescape_string(value, escape_error);
            if (!escape_error) params.url_seeds.push_back(std::move(seed));
        }
        else if (aux::string_equal_no_case(name, "xt"))
        {
            if (read_exact_topic(value, params.info_hashes, ec)) topic_seen = true;
            // Set only by a broken topic, which ends the parse even if an earlier topic was good.
            if (ec) return;
        }
        else if (aux::string_equal_no_case(name, "so"))
        {
            read_file_selection(value, params);
        }
        else if (aux::string_equal_no_case(name, "x.pe"))
        {
            error_code endpoint_error;
            // The endpoint is parsed as it stands, without unescaping, which matches how
            // make_magnet_uri writes it.
            auto const peer = parse_endpoint(value, endpoint_error);
            if (!endpoint_error) params.peers.push_back(peer);
        }
        else if (aux::string_equal_no_case(name, "dht"))
        {
            read_dht_node(value, params);
        }
    }

    if (!topic_seen)
    {
        ec = errors::missing_info_hash_in_uri;
        return;
    }
    // Chosen after the loop, when both hashes are known, so the order of the topics in the link
    // does not matter.
    params.info_hash = params.info_hashes.get_best();
    if (!display_name.empty()) params.name = std::move(display_name);
}

add_torrent_params parse_magnet_uri(std::string_view uri, error_code& ec)
{
    add_torrent_params params;
    // The result is returned on failure too and may be partly filled, so callers must look at `ec`
    // first.
    parse_magnet_uri(uri, params, ec);
    return params;
}

add_torrent_params parse_magnet_uri(std::string_view uri)
{
    error_code ec;
    add_torrent_params params = parse_magnet_uri(uri, ec);
    if (ec) throw system_error(ec);
    return params;
}

// With neither hash set this returns the bare prefix; make_magnet_uri checks for that case before
// calling.
std::string aux::magnet_uri_for_hashes(info_hash_t const& hashes)
{
    std::string uri(magnet_prefix);
    if (hashes.has_v1())
    {
        uri += "xt=urn:btih:";
        uri += to_hex({hashes.v1.data(), hashes.v1.size()});
    }
    if (hashes.has_v2())
    {
        // The prefix already ends in '?', so only a second topic needs a separator.
        if (hashes.has_v1()) uri += '&';
        uri += "xt=urn:btmh:";
        // The code and length that decode_btmh expects before the 64 digits.
        uri += sha256_multihash;
        uri += to_hex({hashes.v2.data(), hashes.v2.size()});
    }
    return uri;
}

std::string make_magnet_uri(add_torrent_params const& params)
{
    info_hash_t hashes = params.info_hashes;
    // The hashes come from the first source that has one: `info_hashes`, then the torrent, then
    // the single `info_hash`. Without any, the result is an empty string.
    if (!hashes.has_v1() && !hashes.has_v2() && params.ti) hashes = params.ti->info_hashes();
    if (!hashes.has_v1() && !hashes.has_v2()) hashes = info_hash_t(params.info_hash);
    if (!hashes.has_v1() && !hashes.has_v2()) return {};

    std::string uri = aux::magnet_uri_for_hashes(hashes);
    if (!params.name.empty()) append_key_value(uri, "&dn=", params.name);
    // Tiers are not written. The reader numbers trackers by their order, so those that shared a
    // tier come back in separate ones.
    for (auto const& tracker : params.trackers) append_key_value(uri, "&tr=", tracker);
    for (auto const& seed : params.url_seeds) append_key_value(uri, "&ws=", seed);
    for (auto const& [host, port] : params.dht_nodes)
    {
        append_key_value(uri, "&dht=", host);
        // Added after the escaped host, because the reader looks for a plain colon before it
        // unescapes.
        uri += ':';
        uri += std::to_string(port);
    }
    for (auto const& peer : params.peers)
    {
        uri += "&x.pe=";
        uri += print_endpoint(peer);
    }
    append_file_selection(uri, params.file_priorities);
    return uri;
}

// Fills in just the hashes, name, trackers and web seeds, so the link has no nodes, peers or file
// selection.
std::string make_magnet_uri(torrent_info const& ti)
{
    add_torrent_params params;
    params.info_hashes = ti.info_hashes();
    params.name = ti.orig_files().name();
    for (auto const& tracker : ti.trackers()) params.trackers.push_back(tracker.url);
    for (auto const& seed : ti.web_seeds()) params.url_seeds.push_back(seed.url);
    return make_magnet_uri(params);
}

} // namespace quillon
