// torrent_info from a whole .torrent (buffer or file), and the lists and layouts its owner changes:
// trackers, renamed files and remapped data.
#include "quillon/torrent_info.hpp"

#include "support/temp_folder.hpp"
#include "torrent_file_fixtures.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace quillon::test;

// Decodes complete torrents from memory or disk with the throwing constructors and compares the
// result with values made by the fixtures. Outer keys fill the trackers, seeds, nodes and
// comments, while the info section gives the hashes and the layout. Later tests change the loaded
// object: trackers stay sorted by tier, and renames or remaps show in files() while orig_files()
// keeps what the metadata said. Until a change or a name collision needs a second layout, both
// accessors return the same object, which the tests check by address.
torrent_info from_buffer(std::string const& torrent, decode_limits const& limits = {})
{
    return torrent_info(std::span<char const>(torrent), limits);
}

// Turns a thrown system_error into its code so that a case fits on one line. A default code, which
// tests as false, means that construction succeeded; an exception of another type is not caught
// and fails the test.
error_code construction_error(std::string const& torrent, decode_limits const& limits = {})
{
    try
    {
        from_buffer(torrent, limits);
    }
    catch (system_error const& e)
    {
        return e.code();
    }
    return {};
}

// Copies the bytes out, because piece_layer() returns only a view. A layer that is absent becomes
// the empty string.
std::string layer_of(torrent_info const& ti, int file)
{
    std::span<char const> const layer = ti.piece_layer(file_index_t(file));
    return {layer.data(), layer.size()};
}

TEST(torrent_info_load, from_a_file_with_the_outer_keys)
{
    temp_folder const folder;
    std::string const info = v1_multi_info();
    write_file(folder / "t.torrent", torrent_file(info, {{"announce-list", list({list({str("udp://a:1")}), list({}),
                                                                                 list({str("http://tracker.i2p/")})})},
                                                         {"comment", str("note")},
                                                         {"created by", str("hand")},
                                                         {"creation date", num(77)},
                                                         {"nodes", list({list({str("n"), num(9)})})},
                                                         {"url-list", str("http://seed")}}));

    torrent_info const ti(folder / "t.torrent");
    EXPECT_EQ(bytes_of(ti.info_hashes().v1), openssl_sha1(info));
    EXPECT_EQ(ti.comment(), "note");
    EXPECT_EQ(ti.creator(), "hand");
    EXPECT_EQ(ti.creation_date(), 77);
    ASSERT_EQ(ti.trackers().size(), 2u);
    EXPECT_EQ(ti.trackers()[0].url, "udp://a:1");
    EXPECT_EQ(ti.trackers()[0].tier, 0);
    EXPECT_EQ(ti.trackers()[1].url, "http://tracker.i2p/");
    // The empty second list adds no tracker but still uses up tier 1, so the third list gets tier
    // 2.
    EXPECT_EQ(ti.trackers()[1].tier, 2);
    EXPECT_EQ(ti.trackers()[1].source, 0);
    // No key says so directly: the ".i2p" host of a tracker is what marks the torrent.
    EXPECT_TRUE(ti.is_i2p());
    ASSERT_EQ(ti.web_seeds().size(), 1u);
    EXPECT_EQ(ti.web_seeds()[0].url, "http://seed/");
    EXPECT_EQ(ti.nodes(), (std::vector<std::pair<std::string, int>>{{"n", 9}}));

    // The same bytes from memory.
    std::string const bytes = read_file(folder / "t.torrent");
    torrent_info const same = from_buffer(bytes);
    EXPECT_EQ(same.info_hashes(), ti.info_hashes());
    EXPECT_EQ(same.trackers().size(), 2u);
}

TEST(torrent_info_load, throws_the_first_error)
{
    temp_folder const folder;
    EXPECT_THROW(torrent_info(folder / "missing.torrent"), system_error);
    // The check above proves only the exception type, so this second attempt reads the code, which
    // must be the system's own error. It would pass silently if nothing were thrown, which the
    // check above rules out.
    try
    {
        torrent_info const ti(folder / "missing.torrent");
    }
    catch (system_error const& e)
    {
        EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
    }

    hybrid_fixture const hybrid;
    // "T/A" collides with "T/a", and its first candidate "T/A.1" folds to the path of the first
    // file. That is one taken candidate: too many for limit 0, but well within the default of 500.
    std::string const colliding =
        torrent_file(dict({{"files", list({dict({{"length", num(1)}, {"path", list({str("a.1")})}}),
                                           dict({{"length", num(1)}, {"path", list({str("a")})}}),
                                           dict({{"length", num(1)}, {"path", list({str("A")})}})})},
                           {"name", str("T")},
                           {"piece length", num(16384)},
                           {"pieces", str(std::string(20, 'c'))}}));
    decode_limits no_duplicates;
    no_duplicates.max_duplicate_filenames = 0;

    // These inputs fail at successive stages: a list instead of a dictionary, a dictionary without
    // "info", and one that ends before it is closed.
    EXPECT_EQ(construction_error("le"), errors::torrent_is_no_dict);
    EXPECT_EQ(construction_error("de"), errors::torrent_missing_info);
    EXPECT_EQ(construction_error("d4:infoi1e"), bdecode_errors::unexpected_eof);
    // Cutting the first 32 bytes removes one SHA-256 hash, so the layer no longer fits its file.
    EXPECT_EQ(construction_error(hybrid.torrent(hybrid.a.layer.substr(32))), errors::torrent_invalid_piece_layer);
    EXPECT_EQ(construction_error(colliding, no_duplicates), errors::too_many_duplicate_filenames);
    EXPECT_FALSE(construction_error(colliding));

    decode_limits shallow;
    // The info dictionary is nested in the outer one, so a limit of 1 cannot hold any torrent.
    shallow.max_decode_depth = 1;
    EXPECT_EQ(construction_error(torrent_file(v1_single_info()), shallow), bdecode_errors::depth_exceeded);
}

TEST(torrent_info_load, magnet_link_file_gives_only_hashes)
{
    std::string const hash(20, '\x11');
    // Only the hash is taken from the link. The "tr" tracker is ignored, and with no info section
    // there is no layout, hence not valid.
    std::string const torrent = dict({{"magnet-uri", str("magnet:?xt=urn:btih:" + hex(hash) + "&tr=http://t/")}});
    torrent_info const ti = from_buffer(torrent);
    EXPECT_EQ(bytes_of(ti.info_hashes().v1), hash);
    EXPECT_FALSE(ti.is_valid());
    EXPECT_TRUE(ti.trackers().empty());
    EXPECT_TRUE(ti.metadata().empty());
}

TEST(torrent_info_load, colliding_names_renamed_in_files_only)
{
    std::string const info = dict({{"files", list({dict({{"length", num(1)}, {"path", list({str("a.txt")})}}),
                                                   dict({{"length", num(1)}, {"path", list({str("a.txt")})}}),
                                                   dict({{"length", num(1)}, {"path", list({str("A.txt")})}})})},
                                   {"name", str("T")},
                                   {"piece length", num(16384)},
                                   {"pieces", str(std::string(20, 'c'))}});
    torrent_info const ti = from_buffer(torrent_file(info));
    EXPECT_EQ(ti.files().file_path(file_index_t(1)), "T/a.1.txt");
    // "A.1.txt" folds to the name just given to the second file, so the third moves on to number 2
    // and keeps its own letter case.
    EXPECT_EQ(ti.files().file_path(file_index_t(2)), "T/A.2.txt");
    EXPECT_EQ(ti.orig_files().file_path(file_index_t(1)), "T/a.txt");
    EXPECT_EQ(ti.orig_files().file_path(file_index_t(2)), "T/A.txt");
}

TEST(torrent_info_load, piece_layers_from_the_trees)
{
    temp_folder const folder;
    hybrid_fixture const hybrid;
    write_file(folder / "hybrid.torrent", hybrid.torrent());
    torrent_info const ti(folder / "hybrid.torrent");
    EXPECT_EQ(layer_of(ti, 0), hybrid.a.layer);
    EXPECT_EQ(layer_of(ti, 1), "");
    // A file that fits in one piece has no entry in "piece layers"; its root is its only piece
    // hash and serves as the layer.
    EXPECT_EQ(layer_of(ti, 2), hybrid.b_root);
    // A hybrid torrent has both hashes, and the short form is the v2 hash cut to 20 bytes.
    EXPECT_EQ(bytes_of(ti.info_hash()), openssl_sha256(hybrid.info()).substr(0, 20));

    v2_fixture const v2;
    torrent_info const pure = from_buffer(v2.torrent());
    EXPECT_EQ(layer_of(pure, 0), v2.big.layer);
    EXPECT_EQ(layer_of(pure, 2), v2.small_root);

    // Without "piece layers" a large file has no layer.
    torrent_info const bare = from_buffer(torrent_file(hybrid.info()));
    EXPECT_EQ(layer_of(bare, 0), "");

    torrent_info copy(ti);
    // Freeing affects this copy alone; the object it was copied from must still find its layers.
    copy.free_piece_layers();
    EXPECT_EQ(layer_of(copy, 0), "");
    EXPECT_EQ(layer_of(ti, 0), hybrid.a.layer);
}

TEST(torrent_info_load, add_tracker)
{
    torrent_info ti = from_buffer(torrent_file(v1_single_info()));
    ti.add_tracker("http://two/", 2);
    ti.add_tracker("udp://zero:1", 0, source_tex);
    ti.add_tracker("wss://one/", 1);
    // A known URL is not added twice and does not move: the entry stays in tier 2 although tier 0
    // is asked for here.
    ti.add_tracker("http://two/", 0);
    // Refused for an unknown scheme, for being empty, or for a blank inside or in front. "HTTPX"
    // shows that the scheme must match as a whole, not just begin like a known one.
    for (char const* rejected : {"ftp://x/", "magnet:?xt", "", "http://a b/", " http://lead/", "HTTPX://x/"})
        ti.add_tracker(rejected, 0);

    ASSERT_EQ(ti.trackers().size(), 3u);
    EXPECT_EQ(ti.trackers()[0].url, "udp://zero:1");
    EXPECT_EQ(ti.trackers()[0].source, source_tex);
    EXPECT_EQ(ti.trackers()[1].url, "wss://one/");
    EXPECT_EQ(ti.trackers()[1].source, source_client);
    EXPECT_EQ(ti.trackers()[2].url, "http://two/");
    EXPECT_EQ(ti.trackers()[2].tier, 2);

    ti.add_tracker("HTTPS://other/", 1);
    ti.add_tracker("ws://last/", 1);
    ASSERT_EQ(ti.trackers().size(), 5u);
    EXPECT_EQ(ti.trackers()[2].url, "HTTPS://other/");
    EXPECT_EQ(ti.trackers()[3].url, "ws://last/");
}

TEST(torrent_info_load, rename_file)
{
    torrent_info ti = from_buffer(torrent_file(v1_multi_info()));
    file_index_t const first(0);
    ti.rename_file(first, "Multi/docs/a.txt");
    // Renaming a file to the path it already has must not create a second layout.
    EXPECT_EQ(&ti.files(), &ti.orig_files());

    ti.rename_file(first, "Multi/renamed.txt");
    EXPECT_EQ(ti.files().file_path(first), "Multi/renamed.txt");
    EXPECT_EQ(ti.orig_files().file_path(first), "Multi/docs/a.txt");
    EXPECT_EQ(ti.files().file_path(file_index_t(1)), "Multi/b.txt");

    // The name the metadata gives is no rename: the file keeps its new name.
    ti.rename_file(first, "Multi/docs/a.txt");
    EXPECT_EQ(ti.files().file_path(first), "Multi/renamed.txt");
    EXPECT_EQ(ti.orig_files().file_path(first), "Multi/docs/a.txt");

    // The copy is taken between two renames: it must keep the first and not see the second.
    torrent_info const copy(ti);
    ti.rename_file(first, "Multi/again.txt");
    EXPECT_EQ(copy.files().file_path(first), "Multi/renamed.txt");
    EXPECT_EQ(ti.files().file_path(first), "Multi/again.txt");
}

// A copy of a layout reads names, file hashes and roots borrowed from the info section: it keeps
// that section alive when the torrent_info is gone.
TEST(torrent_info_load, layout_copies_outlive_the_torrent_info)
{
    std::string const file_hash(20, 'f');
    std::vector<std::string> const files = {
        dict({{"length", num(30000)}, {"path", list({str("docs"), str("a.txt")})}, {"sha1", str(file_hash)}}),
        dict({{"length", num(5000)}, {"path", list({str("b.txt")})}}),
    };
    std::string const info = dict({{"files", list(files)},
                                   {"name", str("Multi")},
                                   {"piece length", num(fixture_piece_length)},
                                   {"pieces", str(std::string(40, 'm'))}});
    // The torrent string is a temporary that dies with this statement, so the object must own its
    // info section by then.
    auto v1 = std::make_unique<torrent_info>(from_buffer(torrent_file(info)));
    file_storage const v1_copy = v1->layout();
    torrent_info remapped = from_buffer(torrent_file(v1_multi_info()));
    // Accepted because the totals agree: 30000 + 5000 is the 35000 bytes of the target torrent.
    // The names and hashes now in use lie in the info section of v1, not in the target's own.
    remapped.remap_files(v1->layout());
    v1.reset();
    EXPECT_EQ(v1_copy.file_path(file_index_t(0)), "Multi/docs/a.txt");
    EXPECT_EQ(bytes_of(v1_copy.hash(file_index_t(0))), file_hash);
    EXPECT_EQ(remapped.files().file_name(file_index_t(1)), "b.txt");
    // Reads through a further copy, so copying must also pass on the hold on that foreign section.
    EXPECT_EQ(bytes_of(torrent_info(remapped).files().hash(file_index_t(0))), file_hash);

    v2_fixture const v2;
    auto v2_ti = std::make_unique<torrent_info>(from_buffer(v2.torrent()));
    file_storage const v2_copy = v2_ti->layout();
    v2_ti.reset();
    EXPECT_EQ(v2_copy.file_name(file_index_t(0)), "big");
    EXPECT_EQ(bytes_of(v2_copy.root(file_index_t(0))), v2.big.root);
}

// The current layout may have more files than the metadata: their renames compare with nothing.
TEST(torrent_info_load, rename_after_remapping_to_more_files)
{
    torrent_info ti = from_buffer(torrent_file(v1_multi_info()));
    file_storage five;
    five.set_piece_length(16384);
    // Five files of 7000 bytes make 35000, the size of the torrent; with another total the remap
    // would be ignored.
    for (int i = 0; i < 5; ++i) five.add_file("Other/f" + std::to_string(i), 7000);
    ti.remap_files(five);
    ASSERT_EQ(ti.files().num_files(), 5);
    ti.rename_file(file_index_t(4), "Other/x");
    EXPECT_EQ(ti.files().file_path(file_index_t(4)), "Other/x");
    EXPECT_EQ(ti.orig_files().num_files(), 2);
}

TEST(torrent_info_load, remap_files)
{
    torrent_info ti = from_buffer(torrent_file(v1_multi_info()));
    // The first file is fixed at 20000 bytes and the second takes the rest, so the total must not
    // be below that. A total of 35001 gives 20000 and 15001.
    auto layout_of_size = [](std::int64_t total) {
        file_storage fs;
        fs.set_piece_length(16384);
        fs.add_file("Other/one", 20000);
        fs.add_file("Other/two", total - 20000);
        return fs;
    };

    // One byte too many: the layout is ignored without an error, and files() is still the original
    // object.
    ti.remap_files(layout_of_size(35001));
    EXPECT_EQ(&ti.files(), &ti.orig_files());

    ti.remap_files(layout_of_size(35000));
    EXPECT_EQ(ti.files().file_path(file_index_t(0)), "Other/one");
    EXPECT_EQ(ti.files().num_files(), 2);
    // The piece hashes still describe the same run of bytes, so a remap may move file borders but
    // must keep the piece length and piece count.
    EXPECT_EQ(ti.files().piece_length(), fixture_piece_length);
    EXPECT_EQ(ti.files().num_pieces(), ti.orig_files().num_pieces());
    EXPECT_EQ(ti.orig_files().file_path(file_index_t(0)), "Multi/docs/a.txt");

    // v2 files are tied to their hash trees.
    v2_fixture const v2;
    torrent_info v2_ti = from_buffer(v2.torrent());
    file_storage same_size;
    same_size.set_piece_length(16384);
    // The total matches on purpose, so that size cannot be the reason for the refusal.
    same_size.add_file("x", v2_ti.total_size());
    v2_ti.remap_files(same_size);
    EXPECT_EQ(&v2_ti.files(), &v2_ti.orig_files());
}

} // namespace
} // namespace quillon
