// Resume data and .torrent files written from add_torrent_params: keys and when they appear, tier
// lists, round trips through the reader, and piece layers checked against OpenSSL-built trees.
#include "quillon/write_resume_data.hpp"

#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "quillon/aux/merkle_tree.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/load_torrent.hpp"
#include "quillon/read_resume_data.hpp"
#include "reference_merkle.hpp"
#include "resume_fixtures.hpp"
#include "torrent_file_fixtures.hpp"

namespace quillon {
namespace {

using namespace quillon::test;
using namespace std::string_literals;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using boost::asio::ip::tcp;

// A decoded writer output that keeps its buffer alive.
struct decoded
{
    // The bytes move into the member before decoding, and root is decoded from that member rather
    // than from the emptied parameter. Both checks are non-fatal, so a test goes on after
    // malformed output and reports its own mismatches too.
    explicit decoded(std::vector<char> bytes) : buffer(std::move(bytes))
    {
        error_code ec;
        root = bdecode(buffer, ec);
        EXPECT_FALSE(ec) << ec.message();
        char soft_error[100];
        // Input can decode and still carry a soft error, so a clean error code alone would not
        // prove that the writer's encoding is well formed.
        EXPECT_FALSE(root.find_soft_error(soft_error)) << soft_error;
    }

    // Gives the payload of a string, without its length prefix; value() below gives an item's raw
    // encoding.
    std::string text(std::string_view key) const { return std::string(root.dict_find_string_value(key)); }
    bool has(std::string_view key) const { return static_cast<bool>(root.dict_find(key)); }
    // Returns the item exactly as it is encoded, type markers included, so a test can tell an
    // empty list "le" from an empty string "0:" and compare integers as "i-1e". The result is a
    // copy and outlives a temporary decoded object.
    std::string value(std::string_view key) const
    {
        auto const bytes = root.dict_find(key).data_section();
        return std::string(bytes.begin(), bytes.end());
    }

    // Declared ahead of root, so it is destroyed after it.
    std::vector<char> buffer;
    bdecode_node root;
};

// A read error is recorded without stopping the test, and the caller still gets whatever the
// reader returned.
add_torrent_params read_back(std::vector<char> const& buffer)
{
    error_code ec;
    add_torrent_params ret = read_resume_data(std::span<char const>(buffer), ec);
    EXPECT_FALSE(ec) << ec.message();
    return ret;
}

// Joins the half-open range [first, last) into one string of 32 bytes a hash, which is the form a
// "piece layers" value takes: four hashes give 128 bytes.
std::string concat(std::vector<sha256_hash>::const_iterator first, std::vector<sha256_hash>::const_iterator last)
{
    std::string ret;
    for (; first != last; ++first) ret += bytes_of(*first);
    return ret;
}

// The error check is non-fatal, so after a failed parse the callers still run on with the returned
// pointer, and several of them dereference it at once.
std::shared_ptr<torrent_info> load_info(std::string const& info)
{
    error_code ec;
    std::shared_ptr<torrent_info> ti = parse(info, ec);
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

// A hybrid torrent with 32 KiB pieces: "a" of 100,000 bytes (7 blocks, 4 pieces), a v1 pad file,
// and "b" of 100 bytes. Trees and roots come from OpenSSL.
struct padded_hybrid_torrent
{
    padded_hybrid_torrent()
    {
        // 100,000 bytes are 6.1 blocks of 16 KiB, so 7 leaves padded to 8. That makes 15 nodes
        // stored from the root down: the root at 0, its children at 1 and 2, the piece hashes at 3
        // to 6 and the leaves at 7 to 14.
        tree_a = reference_tree(block_hashes(7, 1));
        // A file of one block has a tree of one node, so the block's hash is also the root.
        root_b = block_hashes(1, 2)[0];
        // The pad fills the last piece of "a": 4 * 32768 - 100000 = 31072. "b" then starts on a
        // piece boundary in the v1 layout, as the v2 file tree, which lists no pad, implies.
        std::string const files = list({
            dict({{"length", num(100000)}, {"path", list({str("a")})}}),
            dict({{"attr", str("p")}, {"length", num(31072)}, {"path", list({str(".pad"), str("31072")})}}),
            dict({{"length", num(100)}, {"path", list({str("b")})}}),
        });
        std::string const tree =
            dict({{"a", v2_file(100000, bytes_of(tree_a[0]))}, {"b", v2_file(100, bytes_of(root_b))}});
        // The v1 data is 131072 + 100 bytes, which is five pieces, so "pieces" holds 5 * 20 = 100
        // bytes of hashes.
        info = dict({{"file tree", tree},
                     {"files", files},
                     {"meta version", num(2)},
                     {"name", str("T")},
                     {"piece length", num(32768)},
                     {"pieces", str(std::string(100, 'h'))}});
        params.ti = load_info(info);
        // One entry per file in the order of "files". The pad file has no tree but keeps its empty
        // slot, or the tree of "b" would stand at the wrong index.
        params.file_trees = {tree_a, {}, {root_b}};
    }

    // The four piece hashes of "a", one layer above its eight leaves.
    std::string piece_layer_a() const { return concat(tree_a.begin() + 3, tree_a.begin() + 7); }

    std::vector<sha256_hash> tree_a;
    sha256_hash root_b;
    std::string info;
    add_torrent_params params;
};

// Pins the record written from untouched parameters: which keys appear with which default, and
// which are left out altogether. Reading it back then shows which flags survive.
TEST(write_resume_data, default_record)
{
    decoded const out(write_resume_data_buf(add_torrent_params()));
    EXPECT_EQ(out.text("file-format"), "quillon resume file");
    EXPECT_EQ(out.value("file-version"), "i2e");
    EXPECT_EQ(out.text("quillon-version"), "2.1.2.0");
    EXPECT_EQ(out.text("info-hash"), std::string(20, '\0'));
    EXPECT_EQ(out.text("info-hash2"), std::string(32, '\0'));
    // The tracker and web seed lists are written even when empty, unlike the keys in the loop
    // below.
    EXPECT_EQ(out.value("trackers"), "le");
    EXPECT_EQ(out.value("url-list"), "le");
    EXPECT_EQ(out.text("allocation"), "sparse");
    EXPECT_EQ(out.value("paused"), "i1e");
    EXPECT_EQ(out.value("auto_managed"), "i1e");
    EXPECT_EQ(out.value("apply_ip_filter"), "i1e");
    EXPECT_EQ(out.value("seed_mode"), "i0e");
    EXPECT_EQ(out.value("num_complete"), "i-1e");
    EXPECT_EQ(out.value("upload_rate_limit"), "i-1e");
    EXPECT_EQ(out.value("save_path"), "0:");
    EXPECT_EQ(out.value("root_certificate"), "0:");
    // Each key is streamed into its failure message, as the loop would otherwise not say which one
    // turned up.
    for (char const* key : {"name", "url", "info", "comment", "creation date", "created by", "trees", "unfinished",
                            "pieces", "verified", "mapped_files", "peers", "peers6", "banned_peers", "file_priority",
                            "piece_priority", "need_save_resume", "override_trackers", "trackerid"})
        EXPECT_FALSE(out.has(key)) << key;

    // Only the hashes' lengths are checked, so it reads back.
    add_torrent_params const p = read_back(out.buffer);
    EXPECT_FALSE(p.info_hashes.has_v1());
    // need_save_resume has no key, as the loop above checks, so reading cannot bring it back; the
    // two override flags come back set although they were not set on writing.
    EXPECT_EQ(p.flags, (torrent_flags::default_flags & ~torrent_flags::need_save_resume)
                           | torrent_flags::override_trackers | torrent_flags::override_web_seeds);
}

// The position in the outer list is the tier number, so skipped tiers have to be written as empty
// lists.
TEST(write_resume_data, tier_lists)
{
    struct tiers_case
    {
        std::vector<std::int32_t> tiers;
        std::string expected;
    };
    std::string const a = str("a"), b = str("b"), c = str("c");
    // A tracker without a tier of its own takes the last one given: with {0, 2}, "c" joins "b" in
    // tier 2, and tier 1 stays as an empty list. With no tiers at all, the three share tier 0.
    // Within a tier the trackers keep their order, as {1, 0, 0} shows.
    tiers_case const cases[] = {
        {{0, 2}, list({list({a}), list({}), list({b, c})})},
        {{}, list({list({a, b, c})})},
        {{1, 0, 0}, list({list({b, c}), list({a})})},
        {{2, 2, 2}, list({list({}), list({}), list({a, b, c})})},
    };
    for (auto const& [tiers, expected] : cases)
    {
        add_torrent_params p;
        p.trackers = {"a", "b", "c"};
        p.tracker_tiers = tiers;
        EXPECT_EQ(decoded(write_resume_data_buf(p)).value("trackers"), expected);
    }

    // A negative tier reads as a huge unsigned one and lands in the last tier, 1024.
    add_torrent_params p;
    p.trackers = {"a"};
    p.tracker_tiers = {-1};
    entry const e = write_resume_data(p);
    // Tiers 0 to 1024 make 1025 lists. The check is fatal because the next line indexes the last
    // of them.
    ASSERT_EQ(e.dict().at("trackers").list().size(), 1025u);
    EXPECT_EQ(e.dict().at("trackers").list()[1024].list().size(), 1u);
}

// Covers keys whose presence or padding depends on the content: gaps between renamed files,
// endpoints split by address family, and bitfields with no bit set.
TEST(write_resume_data, presence_rules)
{
    add_torrent_params p;
    // Index 2 needs two empty names ahead of it, because a name's place in the list is its file
    // index.
    p.renamed_files[file_index_t(2)] = "new/path";
    p.peers = {tcp::endpoint(make_address_v6("::1"), 80)};
    p.verified_pieces.resize(10, false);
    p.have_pieces.resize(10, false);
    decoded const out(write_resume_data_buf(p));
    EXPECT_EQ(out.value("mapped_files"), list({str(""), str(""), str("new/path")}));
    EXPECT_EQ(out.text("peers"), "");
    // An IPv6 endpoint is 16 address bytes and a big-endian port: fifteen zeros and a 1 for ::1,
    // then 00 50 for port 80. The s suffix keeps the zero byte inside the literal.
    EXPECT_EQ(out.text("peers6"), std::string(15, '\0') + "\x01\x00\x50"s);
    EXPECT_FALSE(out.has("banned_peers"));
    EXPECT_FALSE(out.has("verified"));
    // An all-clear have_pieces is still written, its 10 bits rounded up to two bytes, whereas an
    // all-clear verified_pieces is dropped.
    EXPECT_EQ(out.text("pieces"), std::string(2, '\0'));

    // Bits count from the top of each byte, so bit 9 is the second bit of the second byte, 0x40.
    // One set bit is enough for the key to appear.
    p.verified_pieces.set_bit(piece_index_t(9));
    EXPECT_EQ(decoded(write_resume_data_buf(p)).text("verified"), "\x00\x40"s);
}

// A renamed index no metadata can have would make the list of names as long as the index.
TEST(write_resume_data, renamed_files_beyond_any_metadata_are_left_out)
{
    struct row
    {
        std::vector<int> renamed;
        std::string mapped;
    };
    // The limit is exclusive: index max_metadata_files is itself left out. A negative index is
    // skipped as well, and neither kind disturbs the valid rename of file 1. With no valid rename
    // left, the key stays as an empty list.
    row const rows[] = {
        {{std::numeric_limits<int>::max()}, list({})},
        {{max_metadata_files}, list({})},
        {{-1, 1, max_metadata_files}, list({str(""), str("r1")})},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(testing::PrintToString(r.renamed));
        add_torrent_params p;
        // The name carries its index, so a name in the wrong slot shows up in the comparison.
        for (int const i : r.renamed) p.renamed_files[file_index_t(i)] = "r" + std::to_string(i);
        EXPECT_EQ(decoded(write_resume_data_buf(p)).value("mapped_files"), r.mapped);
    }
}

// With metadata, "mapped_files" ends where its files do: a rename past them is left out, and one
// past max_metadata_files stays in a torrent that has more files.
TEST(write_resume_data, renamed_files_end_with_the_metadatas_files)
{
    struct row
    {
        int files;
        int renamed;
        std::size_t mapped;
        std::string last;
    };
    // With three files, index 5 is dropped and the list stops after index 1, so its size is 2 and
    // it ends in "first". In the larger torrent the rename is of the last file, so the list runs
    // to the full file count.
    for (row const& r :
         {row{3, 5, 2, "first"}, row{max_metadata_files + 2, max_metadata_files + 1, max_metadata_files + 2, "last"}})
    {
        SCOPED_TRACE(r.files);
        // One byte a file, the metadata's single file laid out again as that many.
        int const pieces = (r.files + fixture_piece_length - 1) / fixture_piece_length;
        add_torrent_params p;
        // The length equals the file count because the layout below gives each file one byte, so
        // both describe the same amount of data. The piece count is rounded up: 3 bytes still need
        // one piece.
        p.ti = load_info(dict({{"length", num(r.files)},
                               {"name", str("many")},
                               {"piece length", num(fixture_piece_length)},
                               {"pieces", str(std::string(std::size_t(pieces) * 20, 'm'))}}));
        file_storage layout;
        layout.reserve(r.files);
        for (int i = 0; i < r.files; ++i) layout.add_file("many/" + std::to_string(i), 1);
        p.ti->remap_files(layout);
        ASSERT_EQ(p.ti->num_files(), r.files);
        p.renamed_files[file_index_t(1)] = "first";
        p.renamed_files[file_index_t(r.renamed)] = "last";

        entry const e = write_resume_data(p);
        entry::list_type const& mapped = e.dict().at("mapped_files").list();
        EXPECT_EQ(mapped.size(), r.mapped);
        // Fatal, since the next line reads element 1.
        ASSERT_GE(mapped.size(), 2u);
        EXPECT_EQ(mapped[1].string(), "first");
        EXPECT_EQ(mapped.back().string(), r.last);
    }
}

// A record a torrent filled without its metadata ends "mapped_files" at that torrent's file count;
// one that names no count ends it where any metadata's files would.
TEST(write_resume_data, renamed_files_end_with_the_torrents_files_without_metadata)
{
    struct row
    {
        int num_files;
        std::string mapped;
    };
    // Files 1 and 5 are renamed in each row. Zero means no count, so both stay; a count of 3 drops
    // index 5; a count of 6 makes index 5 the last valid one.
    row const rows[] = {
        {0, list({str(""), str("r1"), str(""), str(""), str(""), str("r5")})},
        {3, list({str(""), str("r1")})},
        {6, list({str(""), str("r1"), str(""), str(""), str(""), str("r5")})},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.num_files);
        add_torrent_params p;
        p.num_files = r.num_files;
        p.renamed_files[file_index_t(1)] = "r1";
        p.renamed_files[file_index_t(5)] = "r5";
        EXPECT_EQ(decoded(write_resume_data_buf(p)).value("mapped_files"), r.mapped);
        // The count is the writer's only: read back, the record names none.
        EXPECT_EQ(read_back(write_resume_data_buf(p)).num_files, 0);
    }
}

// The two writers differ here: the resume record goes out without "info" and can still be read,
// while a .torrent file cannot do without it and the writer throws.
TEST(write_resume_data, metadata_without_info_section_is_left_out)
{
    // A torrent_info of hashes alone has no info dictionary to copy; an empty value would make
    // the whole file unreadable.
    add_torrent_params p;
    p.info_hashes.v1 = sha1_hash(std::string(20, 'v').data());
    p.ti = std::make_shared<torrent_info>(p.info_hashes);
    decoded const out(write_resume_data_buf(p));
    EXPECT_FALSE(out.has("info"));
    EXPECT_FALSE(read_back(out.buffer).ti);
    EXPECT_THROW(write_torrent_file(p), system_error);
}

// Sets nearly every field to a value unlike its default, writes and reads the record, and compares
// field by field. Where the format does not give back exactly what went in, the expected value is
// spelled out instead of taken from p.
TEST(write_resume_data, round_trip)
{
    add_torrent_params p;
    p.ti = load_info(v1_info);
    // The hashes come from the metadata itself, so the record's hashes agree with the info
    // dictionary stored beside them.
    p.info_hashes = p.ti->info_hashes();
    p.name = "name";
    p.save_path = "/save";
    p.part_file_dir = "/parts";
    p.root_certificate = "PEM";
    p.url = "magnet:?xt";
    p.comment = "comment";
    p.created_by = "creator";
    p.creation_date = 1600000000;
    p.storage_mode = storage_mode_allocate;
    // Paused, auto_managed and apply_ip_filter are on by default and left off here. They must come
    // back off, which shows that a written 0 overrides the reader's default.
    p.flags = torrent_flags::seed_mode | torrent_flags::sequential_download | torrent_flags::i2p
              | torrent_flags::disable_pex | torrent_flags::need_save_resume;
    // Larger than 32 bits can hold, so a narrowed counter would show.
    p.total_uploaded = 1LL << 40;
    p.total_downloaded = 7;
    p.active_time = 100;
    p.finished_time = 50;
    p.seeding_time = 25;
    p.last_seen_complete = 1700000001;
    p.last_download = 1700000002;
    p.last_upload = 1700000003;
    p.added_time = 1700000004;
    p.completed_time = 1700000005;
    p.num_complete = 10;
    p.num_incomplete = 11;
    p.num_downloaded = 12;
    p.upload_limit = 1000;
    p.download_limit = 2000;
    p.max_connections = 30;
    p.max_uploads = 4;
    p.trackers = {"http://a/", "udp://b/", "http://c/"};
    p.tracker_tiers = {0, 2, 2};
    p.url_seeds = {"http://seed/"};
    // The address families are interleaved on purpose, so that the regrouping checked below
    // becomes visible.
    p.peers = {tcp::endpoint(make_address_v4("1.2.3.4"), 6881), tcp::endpoint(make_address_v6("::1"), 80),
               tcp::endpoint(make_address_v4("5.6.7.8"), 1)};
    p.banned_peers = {tcp::endpoint(make_address_v4("9.9.9.9"), 9)};
    // Ten bits do not fill whole bytes, so this field comes back as 16; verified_pieces below has
    // 16 from the start and can be compared directly.
    p.have_pieces.resize(10, false);
    p.have_pieces.set_bit(piece_index_t(0));
    p.have_pieces.set_bit(piece_index_t(9));
    p.verified_pieces.resize(16, false);
    p.verified_pieces.set_bit(piece_index_t(3));
    p.unfinished_pieces[piece_index_t(5)] = bitfield(16, true);
    p.unfinished_pieces[piece_index_t(2)] = bitfield("\x80", 8);
    p.file_priorities = {download_priority_t(1), download_priority_t(7)};
    p.piece_priorities = {download_priority_t(1), download_priority_t(4)};
    p.renamed_files[file_index_t(0)] = "renamed";
    // Two trees, the second empty, against a single entry of verified leaves and an empty first
    // mask: the lists differ in length and have gaps, and the index of each file must still hold.
    p.file_trees = {{sha256_hash(std::string(32, 'x').data())}, {}};
    p.file_verified_leaves = {bitfield(3, true)};
    p.file_tree_masks = {bitfield(), bitfield(9, true)};

    add_torrent_params const r = read_back(write_resume_data_buf(p));
    ASSERT_TRUE(r.ti);
    EXPECT_EQ(r.ti->info_hashes(), p.info_hashes);
    // v1_info has no comment of its own, so this one can have come just from the record.
    EXPECT_EQ(r.ti->comment(), "comment");
    EXPECT_EQ(r.info_hashes, p.info_hashes);
    EXPECT_EQ(r.name, p.name);
    EXPECT_EQ(r.save_path, p.save_path);
    EXPECT_EQ(r.part_file_dir, p.part_file_dir);
    EXPECT_EQ(r.root_certificate, p.root_certificate);
    EXPECT_EQ(r.url, p.url);
    EXPECT_EQ(r.comment, p.comment);
    EXPECT_EQ(r.created_by, p.created_by);
    EXPECT_EQ(r.creation_date, p.creation_date);
    EXPECT_EQ(r.storage_mode, p.storage_mode);
    // need_save_resume comes back clear, the two overrides set; the untouched defaults stay.
    EXPECT_EQ(r.flags, (p.flags & ~torrent_flags::need_save_resume) | torrent_flags::override_trackers
                           | torrent_flags::override_web_seeds | torrent_flags::update_subscribe | torrent_flags::pinned
                           | torrent_flags::merge_resume_trackers | torrent_flags::merge_resume_http_seeds);
    EXPECT_EQ(r.total_uploaded, p.total_uploaded);
    EXPECT_EQ(r.total_downloaded, p.total_downloaded);
    EXPECT_EQ(r.active_time, p.active_time);
    EXPECT_EQ(r.finished_time, p.finished_time);
    EXPECT_EQ(r.seeding_time, p.seeding_time);
    EXPECT_EQ(r.last_seen_complete, p.last_seen_complete);
    EXPECT_EQ(r.last_download, p.last_download);
    EXPECT_EQ(r.last_upload, p.last_upload);
    EXPECT_EQ(r.added_time, p.added_time);
    EXPECT_EQ(r.completed_time, p.completed_time);
    EXPECT_EQ(r.num_complete, p.num_complete);
    EXPECT_EQ(r.num_incomplete, p.num_incomplete);
    EXPECT_EQ(r.num_downloaded, p.num_downloaded);
    EXPECT_EQ(r.upload_limit, p.upload_limit);
    EXPECT_EQ(r.download_limit, p.download_limit);
    EXPECT_EQ(r.max_connections, p.max_connections);
    EXPECT_EQ(r.max_uploads, p.max_uploads);
    EXPECT_EQ(r.trackers, p.trackers);
    // The empty tier 1 keeps tier 2 in its place.
    EXPECT_EQ(r.tracker_tiers, p.tracker_tiers);
    EXPECT_EQ(r.url_seeds, p.url_seeds);
    // IPv4 endpoints come back before IPv6 ones.
    EXPECT_EQ(r.peers, (std::vector<tcp::endpoint>{p.peers[0], p.peers[2], p.peers[1]}));
    EXPECT_EQ(r.banned_peers, p.banned_peers);
    // Bitfields come back whole bytes long.
    EXPECT_EQ(bits_of(r.have_pieces), "1000000001000000");
    EXPECT_EQ(bits_of(r.verified_pieces), bits_of(p.verified_pieces));
    // Fatal, because at() below throws if a piece is missing.
    ASSERT_EQ(r.unfinished_pieces.size(), 2u);
    EXPECT_EQ(bits_of(r.unfinished_pieces.at(piece_index_t(5))), std::string(16, '1'));
    EXPECT_EQ(bits_of(r.unfinished_pieces.at(piece_index_t(2))), "10000000");
    EXPECT_EQ(r.file_priorities, p.file_priorities);
    EXPECT_EQ(r.piece_priorities, p.piece_priorities);
    EXPECT_EQ(r.renamed_files, p.renamed_files);
    EXPECT_EQ(r.file_trees, p.file_trees);
    // One entry was set, but two come back, one for each tree; the added one is empty.
    ASSERT_EQ(r.file_verified_leaves.size(), 2u);
    EXPECT_EQ(bits_of(r.file_verified_leaves[0]), "11100000");
    EXPECT_TRUE(r.file_verified_leaves[1].empty());
    ASSERT_EQ(r.file_tree_masks.size(), 2u);
    EXPECT_TRUE(r.file_tree_masks[0].empty());
    // Nine set bits, padded with zeros to two bytes.
    EXPECT_EQ(bits_of(r.file_tree_masks[1]), "1111111110000000");

    // An all-clear verified bitfield is not written and returns empty.
    p.verified_pieces.clear_bit(piece_index_t(3));
    EXPECT_TRUE(read_back(write_resume_data_buf(p)).verified_pieces.empty());
}

// The record is small and valid to read; the refusal has to come from the writer, before it
// allocates anything in proportion to the file size.
TEST(write_torrent_file, partial_tree_of_a_huge_file_is_refused_without_building_it)
{
    // A few hundred bytes of resume data naming a file over 8 TiB and a partial tree of just its
    // root: loading that flat would take 64 GiB.
    std::string const root(32, '\x11');
    std::int64_t const piece_length = std::int64_t{1} << 28;
    // The file is 2^43 + 2^28 bytes, or 2^29 + 2^14 blocks of 16 KiB. That just passes a power of
    // two, so the tree pads to 2^30 leaves and nearly 2^31 nodes, at 32 bytes each about 64 GiB.
    std::string const info =
        dict({{"file tree", dict({{"big", v2_file((std::int64_t{1} << 43) + piece_length, root)}})},
              {"meta version", num(2)},
              {"name", str("big")},
              {"piece length", num(piece_length)}});
    std::string const resume = resume_dict({{"info-hash", ""},
                                            {"info-hash2", str(openssl_sha256(info))},
                                            {"info", info},
                                            {"trees", list({dict({{"hashes", str(root)}, {"mask", str("1")}})})}});
    error_code ec;
    add_torrent_params const params = read_resume_data(resume, ec);
    // Reading must succeed, or the test would never reach the writer.
    ASSERT_FALSE(ec) << ec.message();
    try
    {
        write_torrent_file(params);
        ADD_FAILURE() << "no error";
    }
    catch (system_error const& e)
    {
        EXPECT_EQ(e.code(), errors::torrent_invalid_piece_layer);
    }
}

// Each case starts from the valid hybrid fixture and spoils one thing, so the error code can be
// traced to that change alone.
TEST(write_torrent_file, refusals)
{
    try
    {
        write_torrent_file(add_torrent_params());
        FAIL();
    }
    catch (system_error const& e)
    {
        EXPECT_EQ(e.code(), errors::torrent_missing_info);
    }

    padded_hybrid_torrent f;
    auto const fails_with = [](add_torrent_params const& p, write_torrent_flags_t flags,
                               errors::error_code_enum error) {
        try
        {
            write_torrent_file_buf(p, flags);
            ADD_FAILURE() << "no error";
        }
        catch (system_error const& e)
        {
            EXPECT_EQ(e.code(), error);
        }
    };

    add_torrent_params no_trees = f.params;
    no_trees.file_trees.clear();
    fails_with(no_trees, {}, errors::torrent_missing_piece_layer);
    // The flag lets an empty tree list through. The "piece layers" key is then left out rather
    // than written empty, and the info dictionary is still copied byte for byte.
    decoded const allowed(write_torrent_file_buf(no_trees, write_flags::allow_missing_piece_layer));
    EXPECT_FALSE(allowed.has("piece layers"));
    EXPECT_EQ(allowed.value("info"), f.info);

    // One tree per file, whatever the flags.
    add_torrent_params short_list = f.params;
    // The tree dropped is that of "b", which fits in one block and needs no piece layer. It is
    // still refused, so the number of trees counts, not just the ones used.
    short_list.file_trees.pop_back();
    fails_with(short_list, write_flags::allow_missing_piece_layer, errors::torrent_missing_piece_layer);

    // A tree of other data, or too few nodes, gives no piece layer for "a".
    add_torrent_params foreign = f.params;
    // The same shape as the right tree but built from other blocks, so its root does not match the
    // one in the metadata.
    foreign.file_trees[0] = reference_tree(block_hashes(7, 99));
    fails_with(foreign, {}, errors::torrent_invalid_piece_layer);
    // Three nodes stop above the piece layer, which starts at node 3 of the fifteen.
    foreign.file_trees[0].resize(3);
    fails_with(foreign, {}, errors::torrent_invalid_piece_layer);

    // Piece layers are for v2 torrents; a v1 torrent needs no trees.
    add_torrent_params v1;
    v1.ti = load_info(v1_info);
    EXPECT_TRUE(decoded(write_torrent_file_buf(v1)).has("info"));
}

// Follows the piece layers from trees to a .torrent file, through the loader, and out to a file
// again.
TEST(write_torrent_file, hybrid_round_trip_keeps_hashes_and_layers)
{
    padded_hybrid_torrent f;
    // The same layer from the whole tree and from a mask naming just the piece layer.
    add_torrent_params sparse = f.params;
    // With a mask, the tree holds just the marked nodes, packed in order: the four hashes here
    // answer to bits 3 to 6 of a 15-bit mask. Bits and hashes must match in number and order.
    sparse.file_trees[0].assign(f.tree_a.begin() + 3, f.tree_a.begin() + 7);
    sparse.file_tree_masks = {bitfield(15)};
    for (int node = 3; node < 7; ++node) sparse.file_tree_masks[0].set_bit(node);

    for (add_torrent_params const* p : {&f.params, &sparse})
    {
        decoded const out(write_torrent_file_buf(*p));
        bdecode_node const layers = out.root.dict_find_dict("piece layers");
        // There is an entry for "a" alone: "b" is no longer than a piece, so its root already
        // covers it.
        ASSERT_EQ(layers.dict_size(), 1);
        EXPECT_EQ(layers.dict_find_string_value(bytes_of(f.tree_a[0])), f.piece_layer_a());

        error_code ec;
        add_torrent_params const loaded = load_torrent_buffer(out.buffer, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(loaded.ti);
        // Both hashes are taken over the original info bytes, so any re-encoding of the dictionary
        // on the way would change them.
        EXPECT_EQ(bytes_of(loaded.ti->info_hashes().v1), openssl_sha1(f.info));
        EXPECT_EQ(bytes_of(loaded.ti->info_hashes().v2), openssl_sha256(f.info));
        // The loader hands the layers over as trees; a torrent_info of the buffer keeps them.
        torrent_info const from_buffer{std::span<char const>(out.buffer)};
        std::span<char const> const layer = from_buffer.piece_layer(file_index_t(0));
        EXPECT_EQ(std::string(layer.begin(), layer.end()), f.piece_layer_a());

        // What the loader made of the layers writes the same file again.
        EXPECT_EQ(write_torrent_file_buf(loaded), out.buffer);
    }
}

TEST(write_torrent_file, small_v2_files_give_an_empty_layer_dictionary)
{
    padded_hybrid_torrent f;
    std::string const info = dict({{"file tree", dict({{"b", v2_file(100, bytes_of(f.root_b))}})},
                                   {"meta version", num(2)},
                                   {"name", str("b")},
                                   {"piece length", num(32768)}});
    add_torrent_params p;
    p.ti = load_info(info);
    // A v2-only layout keeps the pad file after its last file, and that needs a tree entry too.
    ASSERT_EQ(p.ti->orig_files().num_files(), 2);
    // The empty second tree belongs to the pad file.
    p.file_trees = {{f.root_b}, {}};
    // When trees are given but no file is longer than a piece, the key is written as an empty
    // dictionary, unlike the v1 file below, which has no such key.
    EXPECT_EQ(decoded(write_torrent_file_buf(p)).value("piece layers"), "de");
}

// Checks the keys around the info dictionary, first with default flags, then with flags set, then
// with a second tracker.
TEST(write_torrent_file, outer_keys)
{
    add_torrent_params p;
    p.ti = load_info(v1_info);
    // Both places carry a comment, so the check below shows that the record's own one wins.
    p.ti->set_comment("from the metadata");
    p.comment = "from the record";
    p.creation_date = 5;
    p.trackers = {"http://a/"};
    p.url_seeds = {"http://seed/"};
    p.http_seeds = {"http://http-seed/"};
    p.dht_nodes = {{"router", 6881}};

    decoded const plain(write_torrent_file_buf(p));
    EXPECT_EQ(plain.value("info"), v1_info);
    EXPECT_EQ(plain.text("comment"), "from the record");
    EXPECT_EQ(plain.value("creation date"), "i5e");
    EXPECT_FALSE(plain.has("created by"));
    // A single tracker is written as "announce" alone; with two, as further down, "announce-list"
    // replaces it.
    EXPECT_EQ(plain.text("announce"), "http://a/");
    EXPECT_FALSE(plain.has("announce-list"));
    EXPECT_EQ(plain.value("url-list"), list({str("http://seed/")}));
    EXPECT_EQ(plain.value("httpseeds"), list({str("http://http-seed/")}));
    EXPECT_FALSE(plain.has("nodes"));
    EXPECT_FALSE(plain.has("piece layers"));

    // The one flag no_http_seeds drops both kinds of web seed, and DHT nodes are written just when
    // asked for.
    decoded const flagged(write_torrent_file_buf(p, write_flags::no_http_seeds | write_flags::include_dht_nodes));
    EXPECT_FALSE(flagged.has("url-list"));
    EXPECT_FALSE(flagged.has("httpseeds"));
    EXPECT_EQ(flagged.value("nodes"), list({list({str("router"), num(6881)})}));
    // The host passes the flags by number.
    EXPECT_EQ(static_cast<std::uint32_t>(write_flags::allow_missing_piece_layer), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(write_flags::no_http_seeds), 2u);
    EXPECT_EQ(static_cast<std::uint32_t>(write_flags::include_dht_nodes), 4u);

    p.trackers = {"http://a/", "http://b/"};
    decoded const two(write_torrent_file_buf(p));
    EXPECT_FALSE(two.has("announce"));
    // No tiers were given, so both trackers share the first one.
    EXPECT_EQ(two.value("announce-list"), list({list({str("http://a/"), str("http://b/")})}));
}

TEST(write_torrent_file, similar_torrents_inside_the_info_are_not_repeated)
{
    std::string const similar = std::string(20, 's');
    std::string const info = dict({{"collections", list({str("c")})},
                                   {"length", num(100)},
                                   {"name", str("a.txt")},
                                   {"piece length", num(16384)},
                                   {"pieces", str(std::string(20, 'h'))},
                                   {"similar", list({str(similar)})}});
    add_torrent_params p;
    p.ti = load_info(info);
    // These two checks show that the metadata did load both lists; without them, the absence
    // checks below could pass for want of anything to write.
    ASSERT_EQ(p.ti->similar_torrents().size(), 1u);
    ASSERT_EQ(p.ti->collections().size(), 1u);
    decoded const out(write_torrent_file_buf(p));
    // The lookup covers the outer dictionary alone, so the copies within "info" do not count.
    EXPECT_FALSE(out.has("similar"));
    EXPECT_FALSE(out.has("collections"));
}

} // namespace
} // namespace quillon
