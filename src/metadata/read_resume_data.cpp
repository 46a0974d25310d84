// Reading resume data: the bencoded dictionary a torrent saved, back into add_torrent_params.
#include "quillon/read_resume_data.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <tuple>

#include "quillon/aux/resume_data_fields.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/hasher.hpp"
#include "quillon/parse_url.hpp"

namespace quillon {

using aux::tcp_endpoint;
namespace {

// Turns a resume buffer into one add_torrent_params. The throwing overload calls the error_code
// one, which decodes the buffer and passes the root node on to read_resume_fields, wrapped in a
// handler for failed allocation. There the order matters: format and version come first, then the
// hashes, then the info dictionary checked against them, then plain fields and flags, and last the
// lists and bitfields, some of which adjust those flags. The helpers share the result and ec. A
// failed field read returns what was filled in so far, while failed decoding or allocation returns
// a default result.
constexpr std::int64_t max_bitfield_bits = std::numeric_limits<std::int32_t>::max();
constexpr download_priority_t max_priority = top_priority;

// A packed bitfield of 8 bits per byte. Fails with too_many_pieces_in_torrent, leaving `out`
// empty, when it holds more bytes than `bit_limit` allows.
bool decode_packed_bitfield(std::string_view bytes, std::int64_t bit_limit, bitfield& out, error_code& ec)
{
    // The comparison is in bytes: a bit_limit of 80 accepts 10 bytes and refuses 11. Capping it at
    // max_bitfield_bits also keeps the multiplication by 8 below within an int.
    if (static_cast<std::int64_t>(bytes.size()) > std::min(bit_limit, max_bitfield_bits) / 8)
    {
        ec = errors::too_many_pieces_in_torrent;
        out = bitfield();
        return false;
    }
    out.assign(bytes.data(), static_cast<int>(bytes.size()) * 8);
    return true;
}

// The old form of a bitfield: one character per bit, '1' meaning set.
bitfield decode_character_bitfield(std::string_view chars)
{
    // The length is one bit per character, whatever the characters are: "1011" gives four bits
    // with 0, 2 and 3 set.
    bitfield ret(static_cast<int>(chars.size()));
    for (std::size_t i = 0; i < chars.size(); ++i)
        if (chars[i] == '1') ret.set_bit(static_cast<int>(i));
    return ret;
}

// Values above top_priority are lowered to it rather than rejected, so an odd byte doesn't fail
// the whole read.
download_priority_t clamp_priority_byte(std::uint8_t value) noexcept
{
    return download_priority_t(std::min(value, static_cast<std::uint8_t>(max_priority)));
}

// Appends each whole 6- or 18-byte record; a trailing partial record is ignored.
template <typename Address>
void append_compact_endpoints(std::string_view bytes, std::vector<tcp_endpoint>& out)
{
    // The 2 is the port that follows the address bytes: 4 + 2 for v4, 16 + 2 for v6.
    constexpr std::size_t record = std::tuple_size_v<typename Address::bytes_type> + 2;
    out.reserve(out.size() + bytes.size() / record);
    // pos never passes the end, so the unsigned subtraction can't wrap. With 14 bytes of v4 data,
    // records are read at 0 and 6, and the last 2 bytes end the loop.
    for (std::size_t pos = 0; bytes.size() - pos >= record; pos += record)
        out.push_back(endpoint_from_bytes<tcp_endpoint, Address>(bytes.data() + pos));
}

// Both families go into the same vector, v4 entries before v6 ones.
void read_endpoints(bdecode_node const& rd, std::string_view v4_key, std::string_view v6_key,
                    std::vector<tcp_endpoint>& out)
{
    append_compact_endpoints<address_v4>(rd.dict_find_string_value(v4_key), out);
    append_compact_endpoints<address_v6>(rd.dict_find_string_value(v6_key), out);
}

// Checks an embedded info dictionary against the hashes read so far and parses it into ti.
void read_metadata(bdecode_node const& info, bdecode_node const& rd, std::int32_t piece_limit, add_torrent_params& ret,
                   error_code& ec)
{
    // The hashes are taken over the info dictionary's own encoded bytes, not over a new encoding
    // of it. ret.info_hashes must be filled before this call, since a hash that isn't present is
    // not compared.
    std::span<char const> const bytes = info.data_section();
    auto const& hashes = ret.info_hashes;
    if ((hashes.has_v1() && hashes.v1 != hasher(bytes).final())
        || (hashes.has_v2() && hashes.v2 != hasher256(bytes).final()))
    {
        ec = errors::mismatching_info_hash;
        return;
    }

    decode_limits limits;
    limits.max_pieces = piece_limit;
    // Parsing reports into its own error_code, so ec is written only when parsing fails.
    error_code parse_error;
    auto ti = std::make_shared<torrent_info>(info, parse_error, limits);
    if (parse_error)
    {
        ec = parse_error;
        return;
    }
    // These three come from the outer resume dictionary, because they are not part of the hashed
    // info dictionary.
    ti->set_creation_date(rd.dict_find_int_value("creation date", 0));
    ti->set_creator(std::string(rd.dict_find_string_value("created by")));
    ti->set_comment(std::string(rd.dict_find_string_value("comment")));
    // Assigned last, so a hash mismatch or a parse error leaves ret.ti unset.
    ret.ti = std::move(ti);
}

// False when a packed bitfield failed (or an earlier error stands) and reading must stop.
bool read_file_trees(bdecode_node const& trees, int version, std::int32_t piece_limit, add_torrent_params& ret,
                     error_code& ec)
{
    auto const count = static_cast<std::size_t>(trees.list_size());
    // The three vectors run in parallel: entry i of each describes the same tree, so they must
    // grow together.
    ret.file_trees.reserve(count);
    ret.file_verified_leaves.reserve(count);
    ret.file_tree_masks.reserve(count);

    // The verified leaves and the mask may describe the whole tree, twice the pieces.
    std::int64_t const bit_limit = 2 * std::int64_t{piece_limit};
    auto const read_bits = [&](bdecode_node const& tree, std::string_view key, std::vector<bitfield>& out) {
        // The entry is added before the key is looked up, so a tree without that key still gets an
        // empty bitfield and the vectors stay aligned.
        bitfield& bits = out.emplace_back();
        bdecode_node const value = tree.dict_find_string(key);
        if (!value) return true;
        if (version == 1)
        {
            bits = decode_character_bitfield(value.string_value());
            return true;
        }
        decode_packed_bitfield(value.string_value(), bit_limit, bits, ec);
        return !ec;
    };

    for (int i = 0; i < static_cast<int>(count); ++i)
    {
        bdecode_node const tree = trees.list_at(i);
        // A malformed tree ends the list instead of failing the read: the trees before it are kept
        // and the function still returns true. Skipping it would shift the later trees to wrong
        // positions.
        if (tree.type() != bdecode_node::dict_t) break;
        bdecode_node const hashes = tree.dict_find_string("hashes");
        if (!hashes || hashes.string_length() % sha256_hash::size() != 0) break;

        auto& nodes = ret.file_trees.emplace_back();
        nodes.reserve(static_cast<std::size_t>(hashes.string_length()) / sha256_hash::size());
        // The length was checked to be a multiple of the hash size, so p lands exactly on end. A
        // string of 64 bytes gives two nodes.
        for (char const *p = hashes.string_ptr(), *end = p + hashes.string_length(); p != end; p += sha256_hash::size())
            nodes.emplace_back(p);

        if (!read_bits(tree, "verified", ret.file_verified_leaves)) return false;
        if (!read_bits(tree, "mask", ret.file_tree_masks)) return false;
    }
    return true;
}

void read_tracker_tiers(bdecode_node const& tiers, add_torrent_params& ret)
{
    // Set even when the list turns out empty, so an empty saved list counts as an override too.
    ret.flags |= torrent_flags::override_trackers;
    // Advances only past entries that are lists, so a skipped entry leaves no gap: a list of two
    // URLs, an integer and a list of one URL give tiers 0, 0 and 1.
    std::int32_t tier = 0;
    for (int i = 0, n = tiers.list_size(); i < n; ++i)
    {
        bdecode_node const urls = tiers.list_at(i);
        if (urls.type() != bdecode_node::list_t) continue;
        for (int j = 0, m = urls.list_size(); j < m; ++j)
        {
            ret.trackers.emplace_back(urls.list_string_value_at(j));
            // trackers and tracker_tiers are parallel, so each URL needs its tier pushed with it.
            ret.tracker_tiers.push_back(tier);
            if (is_i2p_url(ret.trackers.back())) ret.flags |= torrent_flags::i2p;
        }
        ++tier;
    }
}

// Version 1: a byte per piece, 1 meaning have and 2 verified.
void read_piece_bytes(std::string_view bytes, add_torrent_params& ret)
{
    int const pieces = static_cast<int>(bytes.size());
    ret.have_pieces.resize(pieces, false);
    ret.verified_pieces.resize(pieces, false);
    bool any_verified = false;
    for (int i = 0; i < pieces; ++i)
    {
        auto const value = static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
        // The two bits are tested separately, so a byte of 3 marks the piece as both had and
        // verified, and a byte of 2 only as verified.
        if (value & 1) ret.have_pieces.set_bit(piece_index_t(i));
        if (value & 2)
        {
            ret.verified_pieces.set_bit(piece_index_t(i));
            any_verified = true;
        }
    }
    // With nothing verified the bitfield is emptied, rather than left at full length with no bit
    // set.
    if (!any_verified) ret.verified_pieces.resize(0);
}

// False when a bitmask failed (or an earlier error stands) and reading must stop.
bool read_unfinished_pieces(bdecode_node const& unfinished, add_torrent_params& ret, error_code& ec)
{
    for (int i = 0, n = unfinished.list_size(); i < n; ++i)
    {
        bdecode_node const item = unfinished.list_at(i);
        if (item.type() != bdecode_node::dict_t) continue;
        // The default of -1 makes an item without a piece number fail the range check below, so it
        // is skipped.
        piece_index_t const piece(static_cast<std::int32_t>(item.dict_find_int_value("piece", -1)));
        std::string_view const bitmask = item.dict_find_string_value("bitmask");
        if (piece < piece_index_t(0) || bitmask.empty()) continue;
        bitfield blocks;
        // These bits stand for blocks within a piece, so the caller's piece limit doesn't apply,
        // only the general cap.
        decode_packed_bitfield(bitmask, max_bitfield_bits, blocks, ec);
        if (ec) return false;
        // If a piece is listed twice, the later bitmask replaces the earlier one.
        ret.unfinished_pieces[piece] = std::move(blocks);
    }
    return true;
}

add_torrent_params read_resume_fields(bdecode_node const& rd, error_code& ec, std::int32_t const piece_limit)
{
    ec.clear();
    add_torrent_params ret;
    if (rd.type() != bdecode_node::dict_t)
    {
        ec = errors::not_a_dictionary;
        return ret;
    }

    // Read before the format check, so even a result returned with invalid_file_tag carries the
    // storage mode. Without the key the default mode stays, and an unknown mode name means sparse.
    if (bdecode_node const allocation = rd.dict_find_string("allocation"))
    {
        std::string_view const mode = allocation.string_value();
        ret.storage_mode = mode == "allocate" || mode == "full" ? storage_mode_allocate : storage_mode_sparse;
    }

    // A missing version counts as 1. The version later decides how the tree bitfields and the
    // pieces are decoded.
    std::int64_t const version = rd.dict_find_int_value("file-version", 1);
    if (rd.dict_find_string_value("file-format") != aux::resume_file_format || (version != 1 && version != 2))
    {
        ec = errors::invalid_file_tag;
        return ret;
    }

    std::string_view const v1_hash = rd.dict_find_string_value("info-hash");
    std::string_view const v2_hash = rd.dict_find_string_value("info-hash2");
    // A hash of the wrong length is treated as absent, so one good hash is enough to go on.
    bool const has_v1 = v1_hash.size() == sha1_hash::size();
    bool const has_v2 = v2_hash.size() == sha256_hash::size();
    if (!has_v1 && !has_v2)
    {
        ec = errors::missing_info_hash;
        return ret;
    }
    ret.name = rd.dict_find_string_value("name");
    if (has_v1) ret.info_hashes.v1.assign(v1_hash);
    if (has_v2) ret.info_hashes.v2.assign(v2_hash);
    ret.creation_date = rd.dict_find_int_value("creation date", 0);
    ret.created_by = rd.dict_find_string_value("created by");
    ret.comment = rd.dict_find_string_value("comment");

    // Must follow the hash assignments above, which it checks against. A failure sets ec without
    // returning, so reading goes on until a later step that tests ec.
    if (bdecode_node const info = rd.dict_find_dict("info")) read_metadata(info, rd, piece_limit, ret, ec);
    ret.info_hash = ret.info_hashes.get_best();

    if (bdecode_node const trees = rd.dict_find_list("trees"))
    {
        if (!read_file_trees(trees, static_cast<int>(version), piece_limit, ret, ec)) return ret;
    }

    // The member's current value is the fallback, so a missing key keeps the default from
    // add_torrent_params.
    for (auto const& [key, member] : aux::resume_int64_members) ret.*member = rd.dict_find_int_value(key, ret.*member);
    for (auto const& [key, member] : aux::resume_int32_members)
        ret.*member = static_cast<std::int32_t>(rd.dict_find_int_value(key, ret.*member));
    // Three outcomes for each flag: a missing key keeps the default, zero clears it and any other
    // number sets it. This runs before the priorities, trackers and web seeds, whose own changes
    // to ret.flags must win.
    for (auto const& [key, flag] : aux::resume_flags)
    {
        bdecode_node const value = rd.dict_find_int(key);
        if (!value) continue;
        if (value.int_value() != 0)
            ret.flags |= flag;
        else
            ret.flags &= ~flag;
    }

    ret.save_path = rd.dict_find_string_value("save_path");
    ret.part_file_dir = rd.dict_find_string_value("part_file_dir");
    ret.root_certificate = rd.dict_find_string_value("root_certificate");
    ret.url = rd.dict_find_string_value("url");
    if (bdecode_node const mapped = rd.dict_find_list("mapped_files"))
    {
        for (int i = 0, n = mapped.list_size(); i < n; ++i)
        {
            std::string_view const path = mapped.list_string_value_at(i);
            // The position in the list is the file index, so an empty string holds a place without
            // renaming: "" followed by "b" renames file 1 only.
            if (!path.empty()) ret.renamed_files[file_index_t(i)] = path;
        }
    }

    if (bdecode_node const priorities = rd.dict_find_list("file_priority"))
    {
        int const n = priorities.list_size();
        ret.file_priorities.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
        {
            bdecode_node const value = priorities.list_at(i);
            // An entry that isn't an integer gets the default priority instead of being dropped,
            // which would shift the priorities of the files after it.
            auto const low_byte = value.type() == bdecode_node::int_t ? static_cast<std::uint8_t>(value.int_value())
                                                                      : static_cast<std::uint8_t>(default_priority);
            ret.file_priorities.push_back(clamp_priority_byte(low_byte));
            // A torrent with a file that is not to be downloaded can't be assumed complete, so
            // this overrides a seed_mode flag set earlier.
            if (ret.file_priorities.back() == dont_download) ret.flags &= ~torrent_flags::seed_mode;
        }
    }

    if (bdecode_node const tiers = rd.dict_find_list("trackers")) read_tracker_tiers(tiers, ret);

    if (bdecode_node const seeds = rd.dict_find_list("url-list"))
    {
        // As with trackers, the presence of the list sets the flag, even if each URL in it is
        // empty and skipped.
        ret.flags |= torrent_flags::override_web_seeds;
        for (int i = 0, n = seeds.list_size(); i < n; ++i)
        {
            std::string_view const url = seeds.list_string_value_at(i);
            if (!url.empty()) ret.url_seeds.emplace_back(url);
        }
    }

    if (bdecode_node const pieces = rd.dict_find_string("pieces"))
    {
        // Version 1 may fill both have_pieces and verified_pieces from this one string, while
        // version 2 packs only the have bits here.
        if (version == 1)
        {
            read_piece_bytes(pieces.string_value(), ret);
        }
        else
        {
            decode_packed_bitfield(pieces.string_value(), piece_limit, ret.have_pieces, ec);
            if (ec) return ret;
        }
    }

    // Packed in both versions. It comes after "pieces", so when present it replaces any verified
    // bits taken from version 1 piece bytes.
    if (bdecode_node const verified = rd.dict_find_string("verified"))
    {
        decode_packed_bitfield(verified.string_value(), piece_limit, ret.verified_pieces, ec);
        if (ec) return ret;
    }

    if (bdecode_node const priorities = rd.dict_find_string("piece_priority"))
    {
        std::string_view const bytes = priorities.string_value();
        ret.piece_priorities.reserve(bytes.size());
        // One byte per piece, in piece order, each limited to top_priority.
        for (char const c : bytes) ret.piece_priorities.push_back(clamp_priority_byte(static_cast<std::uint8_t>(c)));
    }

    read_endpoints(rd, "peers", "peers6", ret.peers);
    read_endpoints(rd, "banned_peers", "banned_peers6", ret.banned_peers);

    if (bdecode_node const unfinished = rd.dict_find_list("unfinished"))
    {
        if (!read_unfinished_pieces(unfinished, ret, ec)) return ret;
    }

    // Done last, so nothing read above can leave the flag set: what was just loaded is already
    // saved. The early error returns skip this step.
    ret.flags &= ~torrent_flags::need_save_resume;
    return ret;
}

} // namespace

add_torrent_params read_resume_data(bdecode_node const& rd, error_code& ec, std::int32_t const piece_limit)
{
    // Hostile data may ask for more memory than there is: that is a failed read, not a throw.
    try
    {
        return read_resume_fields(rd, ec, piece_limit);
    }
    catch (std::bad_alloc const&)
    {
        // Whatever had been read is lost with the exception, so the caller gets a default result
        // along with the error.
        ec = errors::no_memory;
        return {};
    }
}

add_torrent_params read_resume_data(std::span<char const> buffer, error_code& ec, decode_limits const& limits)
{
    // The depth and token limits bound the decoding itself, while max_pieces bounds the bitfields
    // and the metadata read afterwards.
    bdecode_node const rd = bdecode(buffer, ec, nullptr, limits.max_decode_depth, limits.max_decode_tokens);
    if (ec) return {};
    return read_resume_data(rd, ec, limits.max_pieces);
}

add_torrent_params read_resume_data(std::span<char const> buffer, decode_limits const& limits)
{
    error_code ec;
    add_torrent_params ret = read_resume_data(buffer, ec, limits);
    // Any error becomes an exception here, so callers of this overload never see a partly filled
    // result.
    if (ec) throw system_error(ec);
    return ret;
}

} // namespace quillon
