// Loading .torrent files into add-torrent parameters: the four layouts from real files, the
// outer keys, size limits, and default parameters on every error.
#include "quillon/load_torrent.hpp"

#include "file_paths.hpp"
#include "support/temp_folder.hpp"
#include "torrent_file_fixtures.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/write_resume_data.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillon {
namespace {

using namespace quillon::test;

// The span covers the string's full length, so zero bytes inside the hashes do not cut it short.
// The string has to live until the call returns.
add_torrent_params load(std::string const& torrent, error_code& ec, decode_limits const& limits = {})
{
    return load_torrent_buffer(std::span<char const>(torrent), ec, limits);
}

// Uses EXPECT because an ASSERT can only be used in a function returning void. After a failure the
// caller still gets the parameters and carries on.
add_torrent_params load_ok(std::string const& torrent)
{
    error_code ec;
    add_torrent_params params = load(torrent, ec);
    EXPECT_FALSE(ec) << ec.message();
    return params;
}

// Nothing a failed load might have half filled.
void expect_default(add_torrent_params const& params)
{
    // Supplies the default flags to compare with, so this check keeps working if the defaults
    // change.
    add_torrent_params const fresh;
    EXPECT_EQ(params.ti, nullptr);
    EXPECT_TRUE(params.trackers.empty());
    EXPECT_TRUE(params.tracker_tiers.empty());
    EXPECT_TRUE(params.url_seeds.empty());
    EXPECT_TRUE(params.dht_nodes.empty());
    EXPECT_TRUE(params.file_trees.empty());
    EXPECT_TRUE(params.comment.empty());
    EXPECT_EQ(params.creation_date, 0);
    EXPECT_EQ(params.info_hashes, info_hash_t());
    EXPECT_EQ(params.flags, fresh.flags);
}

TEST(load_torrent, v1_files_from_disk)
{
    temp_folder const folder;
    std::string const single = v1_single_info();
    std::string const multi = v1_multi_info();
    write_file(folder / "single.torrent", torrent_file(single));
    write_file(folder / "multi.torrent", torrent_file(multi));

    error_code ec;
    add_torrent_params const a = load_torrent_file(folder / "single.torrent", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_NE(a.ti, nullptr);
    // The v1 hash is taken over the info dictionary's bytes alone, without the outer keys, so the
    // fixture's info string is enough to compute the expected value.
    EXPECT_EQ(bytes_of(a.info_hashes.v1), openssl_sha1(single));
    EXPECT_FALSE(a.info_hashes.has_v2());
    EXPECT_EQ(a.ti->info_hashes(), a.info_hashes);
    EXPECT_EQ(paths_of(a.ti->files()), std::vector<std::string>{"single.bin"});
    EXPECT_EQ(a.ti->num_pieces(), 2);

    // The overload without an error_code. It would throw here if the load failed.
    add_torrent_params const b = load_torrent_file(folder / "multi.torrent");
    EXPECT_EQ(bytes_of(b.info_hashes.v1), openssl_sha1(multi));
    EXPECT_EQ(paths_of(b.ti->files()), (std::vector<std::string>{"Multi/docs/a.txt", "Multi/b.txt"}));
    EXPECT_EQ(b.ti->total_size(), 35000);
}

TEST(load_torrent, v2_and_hybrid_piece_layers_become_file_trees)
{
    temp_folder const folder;
    v2_fixture const v2;
    hybrid_fixture const hybrid;
    write_file(folder / "v2.torrent", v2.torrent());
    write_file(folder / "hybrid.torrent", hybrid.torrent());

    add_torrent_params const p2 = load_torrent_file(folder / "v2.torrent");
    EXPECT_FALSE(p2.info_hashes.has_v1());
    EXPECT_EQ(bytes_of(p2.info_hashes.v2), openssl_sha256(v2.info()));
    EXPECT_EQ(paths_of(p2.ti->files()),
              (std::vector<std::string>{"V2/big", "V2/.pad/16384", "V2/small", "V2/.pad/32668"}));
    // One entry per file, with pad files counted: index 0 is V2/big and index 2 is V2/small. Code
    // that indexes file_trees has to use the same file numbering as files().
    ASSERT_EQ(p2.file_trees.size(), 4u);
    EXPECT_FALSE(p2.file_trees[0].empty());
    EXPECT_TRUE(p2.file_trees[2].empty());

    add_torrent_params const ph = load_torrent_file(folder / "hybrid.torrent");
    // A hybrid has one info dictionary and two identities: SHA-1 and SHA-256 are computed over the
    // same bytes.
    EXPECT_EQ(bytes_of(ph.info_hashes.v1), openssl_sha1(hybrid.info()));
    EXPECT_EQ(bytes_of(ph.info_hashes.v2), openssl_sha256(hybrid.info()));
    EXPECT_EQ(ph.ti->num_pieces(), 4);
    // The three vectors run in parallel and are indexed by file, so they need the same length.
    ASSERT_EQ(ph.file_trees.size(), 3u);
    ASSERT_EQ(ph.file_tree_masks.size(), 3u);
    ASSERT_EQ(ph.file_verified_leaves.size(), 3u);

    // The stored nodes are the ones the mask marks, and they hold the layer handed in.
    std::vector<sha256_hash> const& nodes = ph.file_trees[0];
    bitfield const& mask = ph.file_tree_masks[0];
    int marked = 0;
    for (int i = 0; i < mask.size(); ++i) marked += mask.get_bit(i) ? 1 : 0;
    // The tree is stored compactly: nodes holds one hash for each set bit of the mask, not one for
    // each position in the tree.
    EXPECT_EQ(std::size_t(marked), nodes.size());
    std::string stored;
    for (sha256_hash const& h : nodes) stored += bytes_of(h);
    // The layer is searched for as one run of bytes, so its hashes have to be stored next to each
    // other and in their original order.
    EXPECT_NE(stored.find(hybrid.a.layer), std::string::npos);
    EXPECT_TRUE(ph.file_trees[1].empty());
    EXPECT_TRUE(ph.file_trees[2].empty());

    // Without "piece layers" the trees stay empty, and that is no error.
    add_torrent_params const bare = load_ok(torrent_file(hybrid.info()));
    EXPECT_TRUE(bare.file_trees.empty());
    EXPECT_NE(bare.ti, nullptr);
}

TEST(load_torrent, hybrid_written_back_loads_the_same)
{
    temp_folder const folder;
    hybrid_fixture const hybrid;
    write_file(folder / "hybrid.torrent", hybrid.torrent());
    add_torrent_params const first = load_torrent_file(folder / "hybrid.torrent");

    // The parameters hold trees and not the "piece layers" key, so writing has to produce the
    // layers again from file_trees and their masks.
    std::vector<char> const written = write_torrent_file_buf(first);
    write_file(folder / "again.torrent", std::string_view(written.data(), written.size()));
    add_torrent_params const again = load_torrent_file(folder / "again.torrent");
    EXPECT_EQ(again.info_hashes, first.info_hashes);
    // The info dictionary has to be written back byte for byte. Any change in it would alter this
    // hash and make it a different torrent.
    EXPECT_EQ(bytes_of(again.info_hashes.v2), openssl_sha256(hybrid.info()));
    EXPECT_EQ(again.file_trees, first.file_trees);

    // Reads the written file through torrent_info instead of the parameters, which shows the layer
    // itself is in the file and equals the one first handed in.
    torrent_info const ti(folder / "again.torrent");
    std::span<char const> const layer = ti.piece_layer(file_index_t(0));
    EXPECT_EQ(std::string(layer.data(), layer.size()), hybrid.a.layer);
}

TEST(load_torrent, bad_piece_layers_fail)
{
    hybrid_fixture const hybrid;
    // A well-formed 32-byte key that matches no file in the torrent.
    std::string const other_root = openssl_sha256("not a file");
    struct row
    {
        char const* what;
        std::string torrent;
    };
    // Each row breaks one rule. Dropping the first 32 bytes leaves whole hashes but one too few,
    // while the 'x' bytes have the right length and do not hash up to the file's root. A file that
    // fits in one piece may have no entry at all, even though the value given for it is its own
    // root.
    std::vector<row> const rows = {
        {"one hash short", hybrid.torrent(hybrid.a.layer.substr(32))},
        {"wrong hashes", hybrid.torrent(std::string(hybrid.a.layer.size(), 'x'))},
        {"length not a multiple of 32", hybrid.torrent(hybrid.a.layer + "x")},
        {"unknown root", torrent_file(hybrid.info(), {{"piece layers", dict({{other_root, str(hybrid.a.layer)}})}})},
        {"root of a file within one piece",
         torrent_file(hybrid.info(), {{"piece layers", dict({{hybrid.b_root, str(hybrid.b_root)}})}})},
        {"value not a string", torrent_file(hybrid.info(), {{"piece layers", dict({{hybrid.a.root, num(1)}})}})},
    };
    // A bad layer fails the entire load. Nothing of the valid info dictionary is handed back, in
    // contrast to a torrent whose layers are simply absent.
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.what);
        error_code ec;
        add_torrent_params const params = load(r.torrent, ec);
        EXPECT_EQ(ec, errors::torrent_invalid_piece_layer);
        expect_default(params);
    }
}

TEST(load_torrent, errors_give_default_parameters)
{
    // Names collide without regard to case, and a clash is resolved by inserting a number before
    // the extension. "A" clashes with "a", and its first replacement "A.1" clashes again with
    // "a.1", so one attempt is not enough.
    std::string const colliding = dict({{"files", list({dict({{"length", num(1)}, {"path", list({str("a.1")})}}),
                                                        dict({{"length", num(1)}, {"path", list({str("a")})}}),
                                                        dict({{"length", num(1)}, {"path", list({str("A")})}})})},
                                        {"name", str("T")},
                                        {"piece length", num(16384)},
                                        {"pieces", str(std::string(20, 'c'))}});
    decode_limits no_duplicates;
    // Leaves no allowance for the second clash, so the load has to give up with an error.
    no_duplicates.max_duplicate_filenames = 0;

    struct row
    {
        char const* what;
        std::string torrent;
        error_code expected;
        // Defaulted so that rows which do not depend on a limit can leave it out.
        decode_limits limits = {};
    };
    // The rows fail at successive stages: the type of the root, the info key, the bencoding, the
    // content of info, the magnet link and the file names. The last one also carries a tracker and
    // a web seed, which would show up in the result if a failed load returned what it had
    // gathered.
    std::vector<row> const rows = {
        {"root is a list", "le", errors::torrent_is_no_dict},
        {"no info", dict({{"announce", str("http://a/")}}), errors::torrent_missing_info},
        {"info is a string", dict({{"announce", str("http://a/")}, {"info", str("x")}}), errors::torrent_missing_info},
        {"broken bencoding", "d4:info", bdecode_errors::unexpected_eof},
        {"broken info", torrent_file(dict({{"name", str("x")}})), errors::torrent_missing_piece_length},
        {"bad magnet link", dict({{"magnet-uri", str("magnet:?dn=x")}}), errors::missing_info_hash_in_uri},
        {"names beyond resolving",
         torrent_file(colliding, {{"announce", str("http://t/")}, {"url-list", str("http://s")}}),
         errors::too_many_duplicate_filenames, no_duplicates},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.what);
        error_code ec;
        add_torrent_params const params = load(r.torrent, ec, r.limits);
        EXPECT_EQ(ec, r.expected);
        expect_default(params);
        // The same input through the throwing overload, so the two forms have to agree on what
        // counts as an error.
        EXPECT_THROW(load_torrent_buffer(std::span<char const>(r.torrent), r.limits), system_error);
    }
}

TEST(load_torrent, throwing_forms_carry_the_error)
{
    temp_folder const folder;
    // Caught by hand because EXPECT_THROW checks the type alone, and the code inside the exception
    // matters here. FAIL covers the case where nothing is thrown.
    try
    {
        load_torrent_file(folder / "missing.torrent");
        FAIL() << "no exception";
    }
    catch (system_error const& e)
    {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
    }

    error_code ec;
    add_torrent_params const params = load_torrent_file(folder / "missing.torrent", ec);
    EXPECT_EQ(ec, boost::system::errc::no_such_file_or_directory);
    expect_default(params);

    // An empty list is valid bencoding, so the decoder accepts it and the error has to come from
    // the loader.
    bdecode_node const list = bdecode(std::string_view("le"));
    try
    {
        load_torrent_parsed(list);
        FAIL() << "no exception";
    }
    catch (system_error const& e)
    {
        EXPECT_EQ(e.code(), errors::torrent_is_no_dict);
    }
}

TEST(load_torrent, file_size_limit)
{
    // A real torrent padded with a comment to exactly the limit loads; one byte more does not.
    std::string const info = v1_single_info();
    // Built to be measured and not loaded: the comment key is there but its value is missing
    // altogether, so the size counts everything except the value.
    std::string const frame = torrent_file(info, {{"comment", ""}});
    // The value adds its text and a prefix of seven digits and a colon, which is where 8 comes
    // from. This holds while the text's length has seven digits; the assertion on the total size
    // catches it if the fixture grows too much.
    std::size_t const text = 10000000 - frame.size() - 8; // the "9999xxx:" length prefix
    std::string const exact = torrent_file(info, {{"comment", str(std::string(text, 'c'))}});
    ASSERT_EQ(exact.size(), 10000000u);

    temp_folder const folder;
    write_file(folder / "exact.torrent", exact);
    error_code ec;
    add_torrent_params const params = load_torrent_file(folder / "exact.torrent", ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(params.comment.size(), text);

    constexpr std::int64_t gib = std::int64_t(1) << 30;
    for (std::int64_t const size : {std::int64_t(10000001), 3 * gib, 5 * gib})
    {
        SCOPED_TRACE(size);
        std::string const path = folder / "large.torrent";
        // Written afresh in each round, since the previous round has stretched the file to its own
        // size.
        write_file(path, exact);
        // Extends the file with zero bytes. The sizes beyond 32 bits check that the limit is
        // applied to the full 64-bit size.
        std::filesystem::resize_file(path, std::uintmax_t(size));
        expect_default(load_torrent_file(path, ec));
        EXPECT_EQ(ec, errors::metadata_too_large);
        EXPECT_EQ(ec.message(), "metadata too large");
    }

    // A buffer in memory is bounded by the decode limits alone.
    std::string const larger = torrent_file(info, {{"comment", str(std::string(text + 1, 'c'))}});
    ASSERT_EQ(larger.size(), 10000001u);
    // ec still holds metadata_too_large from the loop, so the check below also shows that a
    // successful load clears it.
    EXPECT_EQ(load(larger, ec).comment.size(), text + 1);
    EXPECT_FALSE(ec);
}

TEST(load_torrent, announce_list_shapes)
{
    struct row
    {
        char const* what;
        fields outer;
        // Parallel to tiers: tiers[i] is the tier of trackers[i].
        std::vector<std::string> trackers;
        std::vector<std::int32_t> tiers;
    };
    std::vector<row> const rows = {
        {"tiers follow the list index; blanks dropped; other schemes left out",
         {{"announce-list", list({list({str("udp://a")}), str("x"), list({str(" http://b"), str("ftp://c")})})},
          {"announce", str("http://ignored/")}},
         {"udp://a", "http://b"},
         {0, 2}},
        {"only invalid URLs: announce is read",
         {{"announce-list", list({list({str("ftp://x")}), list({num(3)})})}, {"announce", str("\t https://one/")}},
         {"https://one/"},
         {0}},
        {"non-string elements read as empty",
         {{"announce-list", list({list({num(1), str("ws://w/")})})}},
         {"ws://w/"},
         {0}},
        {"announce-list of another type",
         {{"announce-list", str("http://x/")}, {"announce", str("wss://y/")}},
         {"wss://y/"},
         {0}},
        {"announce alone", {{"announce", str("udp://t:80")}}, {"udp://t:80"}, {0}},
        {"invalid announce", {{"announce", str("magnet:?x")}}, {}, {}},
        {"none", {}, {}, {}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.what);
        // Unusable trackers are no error: load_ok expects success even in the rows that end up
        // with no tracker.
        add_torrent_params const params = load_ok(torrent_file(v1_single_info(), r.outer));
        EXPECT_EQ(params.trackers, r.trackers);
        EXPECT_EQ(params.tracker_tiers, r.tiers);
        EXPECT_FALSE(params.flags & torrent_flags::i2p);
    }
}

TEST(load_torrent, i2p_tracker_sets_the_flag)
{
    add_torrent_params const params = load_ok(torrent_file(
        v1_single_info(), {{"announce-list", list({list({str("http://tracker.i2p/a"), str("http://b/")})})}}));
    // One I2P host among the trackers marks the whole torrent, and the ordinary tracker beside it
    // is kept.
    EXPECT_TRUE(params.flags & torrent_flags::i2p);
    EXPECT_EQ(params.trackers.size(), 2u);
}

TEST(load_torrent, web_seeds)
{
    // Five elements leave two seeds: the empty string, the number and the repeated URL are
    // dropped, and the space is escaped as %20.
    std::string const seeds = list({str("http://s/d"), str(""), num(4), str("http://s/d"), str("http://t/a b")});
    add_torrent_params const single = load_ok(torrent_file(v1_single_info(), {{"url-list", seeds}}));
    EXPECT_EQ(single.url_seeds, (std::vector<std::string>{"http://s/d", "http://t/a%20b"}));

    // A multi-file torrent's seed is a directory.
    add_torrent_params const multi = load_ok(torrent_file(v1_multi_info(), {{"url-list", seeds}}));
    EXPECT_EQ(multi.url_seeds, (std::vector<std::string>{"http://s/d/", "http://t/a%20b/"}));
    // "url-list" may also be a single string, and a URL that already ends in a slash does not get
    // a second one.
    EXPECT_EQ(load_ok(torrent_file(v1_multi_info(), {{"url-list", str("http://s/")}})).url_seeds,
              std::vector<std::string>{"http://s/"});

    EXPECT_TRUE(load_ok(torrent_file(v1_single_info(), {{"url-list", str("")}})).url_seeds.empty());
    // The "httpseeds" key is not taken over, so http_seeds stays empty even for a well-formed
    // list.
    EXPECT_TRUE(load_ok(torrent_file(v1_single_info(), {{"httpseeds", list({str("http://h/")})}})).http_seeds.empty());
}

TEST(load_torrent, descriptive_keys)
{
    // The comment literal is split because a hex escape takes as many hex digits as follow:
    // written in one piece, "\xffb" would be read as a single oversized escape.
    add_torrent_params const params = load_ok(torrent_file(v1_single_info(), {{"comment", str("a\xff"
                                                                                              "b")},
                                                                              {"comment.utf-8", str("")},
                                                                              {"created by", str("maker")},
                                                                              {"created by.utf-8", str("m\xc3\xa4ker")},
                                                                              {"creation date", num(1234567)}}));
    // The empty "comment.utf-8" does not replace "comment", and the byte 0xff, which cannot occur
    // in UTF-8, becomes an underscore. For "created by" the UTF-8 variant has text and wins.
    EXPECT_EQ(params.comment, "a_b");
    EXPECT_EQ(params.created_by, "m\xc3\xa4ker");
    EXPECT_EQ(params.creation_date, 1234567);
    EXPECT_EQ(params.ti->creation_date(), 1234567);
    // They travel in the parameters; the torrent_info's own stay empty.
    EXPECT_TRUE(params.ti->comment().empty());

    add_torrent_params const negative = load_ok(torrent_file(v1_single_info(), {{"creation date", num(-5)}}));
    // A negative date is read as 0, the same value as when the key is absent, and does not fail
    // the load.
    EXPECT_EQ(negative.creation_date, 0);
    EXPECT_EQ(negative.ti->creation_date(), 0);
}

TEST(load_torrent, nodes_similar_and_collections)
{
    std::string const similar(20, 'S');
    add_torrent_params const params = load_ok(torrent_file(
        v1_single_info(), {{"nodes", list({list({str("router"), num(6881)}), list({str("x")}), list({num(1), num(2)}),
                                           str("s"), list({str("10.0.0.1"), num(7), str("extra")})})},
                           {"similar", list({str(similar), str("short"), num(5)})},
                           {"collections", list({str("c"), num(5), str("")})}}));
    // A node needs a string followed by a number. Elements of another shape are skipped without an
    // error, and anything after the first two items is ignored, as with "extra".
    EXPECT_EQ(params.dht_nodes, (std::vector<std::pair<std::string, std::int32_t>>{{"router", 6881}, {"10.0.0.1", 7}}));
    // An entry has to be exactly a 20-byte hash; the five bytes of "short" and the number are
    // dropped.
    EXPECT_EQ(params.ti->similar_torrents(), std::vector<sha1_hash>{sha1_hash(similar.data())});
    // Unlike a web seed, an empty collection name is kept. Just the element that is not a string
    // is left out.
    EXPECT_EQ(params.ti->collections(), (std::vector<std::string>{"c", ""}));
}

TEST(load_torrent, magnet_link_file)
{
    std::string const hash(20, '\x5a');
    std::string const uri = "magnet:?xt=urn:btih:" + hex(hash) + "&tr=udp%3A%2F%2Ft%3A1";
    // With a magnet link, the parameters come from the link alone. The comment next to it is not
    // read, and ti stays null because there is no info dictionary.
    add_torrent_params const params = load_ok(dict({{"magnet-uri", str(uri)}, {"comment", str("unread")}}));
    EXPECT_EQ(params.ti, nullptr);
    EXPECT_EQ(bytes_of(params.info_hashes.v1), hash);
    EXPECT_EQ(params.trackers, std::vector<std::string>{"udp://t:1"});
    EXPECT_TRUE(params.comment.empty());

    // "info" wins over "magnet-uri".
    add_torrent_params const both = load_ok(torrent_file(v1_single_info(), {{"magnet-uri", str(uri)}}));
    EXPECT_NE(both.ti, nullptr);
    EXPECT_EQ(bytes_of(both.info_hashes.v1), openssl_sha1(v1_single_info()));
}

TEST(load_torrent, colliding_names_are_renamed)
{
    std::string const info = dict({{"files", list({dict({{"length", num(1)}, {"path", list({str("a.txt")})}}),
                                                   dict({{"length", num(1)}, {"path", list({str("A.TXT")})}})})},
                                   {"name", str("T")},
                                   {"piece length", num(16384)},
                                   {"pieces", str(std::string(20, 'c'))}});
    add_torrent_params const params = load_ok(torrent_file(info));
    // The first file keeps its name and the later one is changed, with the number placed before
    // the extension.
    EXPECT_EQ(paths_of(params.ti->files()), (std::vector<std::string>{"T/a.txt", "T/A.1.TXT"}));
    // The names from the info dictionary stay available in orig_files(), so renaming is confined
    // to files().
    EXPECT_EQ(paths_of(params.ti->orig_files()), (std::vector<std::string>{"T/a.txt", "T/A.TXT"}));
}

TEST(load_torrent, kept_data_outlives_the_buffer)
{
    // Held by pointer so the test can destroy the buffer while the parameters live on.
    auto buffer = std::make_unique<std::string>(
        torrent_file(v1_multi_info(), {{"announce", str("http://t/")}, {"comment", str("c")}}));
    error_code ec;
    add_torrent_params params;
    {
        // The node refers to the buffer, so it is confined to this inner scope and gone before the
        // bytes are overwritten.
        bdecode_node const root = bdecode(std::span<char const>(*buffer), ec);
        params = load_torrent_parsed(root, ec);
    }
    // Overwriting first makes a leftover reference show up as wrong text, even if the freed memory
    // would still hold its old content.
    std::fill(buffer->begin(), buffer->end(), 'X');
    buffer.reset();
    ASSERT_FALSE(ec);
    EXPECT_EQ(paths_of(params.ti->files()), (std::vector<std::string>{"Multi/docs/a.txt", "Multi/b.txt"}));
    EXPECT_EQ(params.trackers, std::vector<std::string>{"http://t/"});
    EXPECT_EQ(params.comment, "c");
}

// A v2 .torrent of one file just over 8 TiB in 256 MiB pieces (a tree of 2^30 leaves), with its
// 1 MB piece layer.
struct huge_file_torrent
{
    // Builds the torrent from hashes alone; no file data of that size ever exists. One hash stands
    // for each of the pieces, and the root is computed over the padded layer.
    huge_file_torrent()
    {
        sha256_hash const piece_hash = block_hashes(1, 3)[0];
        sha256_hash pad{};
        // A 256 MiB piece has 2^14 blocks of 16 KiB, so hashing an all-zero leaf with itself 14
        // times gives the hash of a piece made up entirely of padding.
        for (int i = 0; i < 14; ++i) pad = sha256_pair(pad, pad);
        // The layer must be a power of two wide: 32769 pieces round up to 65536, and the positions
        // past the last piece hold the padding hash.
        std::vector<sha256_hash> layer(1 << 16, pad);
        std::fill_n(layer.begin(), pieces, piece_hash);
        root = bytes_of(reference_tree(layer)[0]);
        std::string hashes;
        // The torrent carries hashes for real pieces and not for padding: 32769 times 32 bytes is
        // 1048608 bytes.
        for (int i = 0; i < pieces; ++i) hashes += bytes_of(piece_hash);
        info = dict({{"file tree", dict({{"big", v2_file(length, root)}})},
                     {"meta version", num(2)},
                     {"name", str("big")},
                     {"piece length", num(piece_length)}});
        torrent = torrent_file(info, {{"piece layers", dict({{root, str(hashes)}})}});
    }

    static constexpr std::int64_t piece_length = std::int64_t{1} << 28;
    // 2^43 bytes make exactly 2^15 pieces. The one extra piece doubles the width of the tree to
    // 2^16 pieces of 2^14 blocks, which gives the 2^30 leaves.
    static constexpr std::int64_t length = (std::int64_t{1} << 43) + piece_length;
    static constexpr int pieces = (1 << 15) + 1;
    std::string root;
    std::string info;
    std::string torrent;
};

TEST(load_torrent, trees_of_files_over_8_tib_load_in_their_error_code_form)
{
    huge_file_torrent const f;
    error_code ec;
    add_torrent_params params;
    // The form taking an error_code has to report through it, so an exception escaping on a tree
    // of this size counts as a failure.
    EXPECT_NO_THROW(params = load(f.torrent, ec));
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(params.file_trees.size(), 1u);
    // Just the 32769 hashes handed in are kept, although the full tree has over two billion nodes.
    EXPECT_EQ(params.file_trees[0].size(), std::size_t(f.pieces));
    // The mask spans the whole tree: 2^31 - 1 nodes.
    EXPECT_EQ(params.file_tree_masks[0].size(), 0x7fffffff);
    EXPECT_EQ(params.file_tree_masks[0].count(), f.pieces);
}

} // namespace
} // namespace quillon
