// torrent_info built from an info dictionary or from hashes: failure without throwing, shared
// info section, identity and the lists a host may change.
#include "support/metadata_fixtures.hpp"
#include "torrent_file_fixtures.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace quillon::test;

// Builds objects straight from a bencoded info dictionary or from bare hashes and checks what they
// answer. Parsing reports failure through an error code and still leaves an object that can be
// queried, with as much filled in as was reached. Lookups outside the known pieces or files give a
// zero hash or an empty view instead of an error. Copies must work after their source is gone, and
// the seeds, nodes and descriptive fields can be changed after parsing.
TEST(torrent_info, decode_limit_defaults)
{
    decode_limits const limits;
    EXPECT_EQ(limits.max_buffer_size, 10000000);
    EXPECT_EQ(limits.max_pieces, 2097152);
    EXPECT_EQ(limits.max_decode_depth, 100);
    EXPECT_EQ(limits.max_decode_tokens, 3000000);
    EXPECT_EQ(limits.max_duplicate_filenames, 500);
    EXPECT_EQ(limits.max_path_depth, 100);
}

TEST(torrent_info, failed_parse_sets_the_error_without_throwing)
{
    error_code ec;
    // An empty list is valid bencoding, so the decoder succeeds and the error below can come only
    // from the torrent_info constructor.
    bdecode_node const list = bdecode(std::string_view("le"), ec);
    ASSERT_FALSE(ec);
    std::unique_ptr<torrent_info> ti;
    EXPECT_NO_THROW(ti = std::make_unique<torrent_info>(list, ec));
    EXPECT_EQ(ec, errors::torrent_info_no_dict);
    EXPECT_FALSE(ti->is_valid());
    EXPECT_EQ(ti->num_files(), 0);

    // A failure after hashing keeps the hashes and the section, but no layout.
    ec.clear();
    // The dictionary is well formed but has no "pieces". Its hash covers exactly these bytes, so
    // the expected value is the SHA-1 of the whole string.
    std::string const bad = dict({{"length", num(100)}, {"name", str("a")}, {"piece length", num(16384)}});
    auto const partial = parse(bad, ec);
    EXPECT_EQ(ec, errors::torrent_missing_pieces);
    EXPECT_FALSE(partial->is_valid());
    EXPECT_EQ(bytes_of(partial->info_hashes().v1), openssl_sha1(bad));
}

TEST(torrent_info, from_hashes_has_no_metadata)
{
    sha256_hash const v2(std::string(32, 'v').data());
    torrent_info const ti(info_hash_t(sha1_hash(std::string(20, 'w').data()), v2));
    EXPECT_FALSE(ti.is_valid());
    EXPECT_TRUE(ti.v1());
    EXPECT_TRUE(ti.v2());
    // With both hashes present, the single-hash accessor answers with the first 20 bytes of the v2
    // hash, not with the v1 hash.
    EXPECT_EQ(ti.info_hash(), sha1_hash(std::string(20, 'v').data()));
    EXPECT_TRUE(ti.metadata().empty());
    EXPECT_EQ(ti.metadata_size(), 0);
}

TEST(torrent_info, hash_for_piece_stays_inside_the_piece_hashes)
{
    // v2 only: no "pieces" string, so every piece answers the all-zero hash.
    std::string const v2_only = "d9:file treed1:xd0:d6:lengthi1638400e11:pieces root32:" + std::string(32, '\x11')
                                + "eee12:meta versioni2e4:name1:x12:piece lengthi16384ee";
    error_code ec;
    auto const v2 = parse(v2_only, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(v2->num_pieces(), 100);
    // 1638400 bytes in pieces of 16384 make 100 pieces, so 99 is the last valid index, while 100
    // and -1 lie just outside on either side.
    for (int const piece : {0, 1, 99, 100, -1})
        EXPECT_TRUE(v2->hash_for_piece(piece_index_t(piece)).is_all_zeros()) << piece;

    auto const v1 = parse(v1_info, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(bytes_of(v1->hash_for_piece(piece_index_t(0))), std::string(20, 'h'));
    // The fixture has a hash for piece 0 only; both neighbours must give zeros rather than read
    // beyond the hash string.
    for (int const piece : {1, -1}) EXPECT_TRUE(v1->hash_for_piece(piece_index_t(piece)).is_all_zeros()) << piece;

    torrent_info const from_hashes(info_hash_t(sha1_hash(std::string(20, 'w').data())));
    EXPECT_TRUE(from_hashes.hash_for_piece(piece_index_t(0)).is_all_zeros());
}

TEST(torrent_info, copies_share_the_info_section)
{
    error_code ec;
    auto original = parse(v1_info, ec);
    ASSERT_FALSE(ec);
    original->add_url_seed("http://seed/");
    torrent_info const copy(*original);
    // The source goes away before any check, so the copy must itself hold on to everything it
    // answers with.
    original.reset();

    std::vector<char> const metadata = copy.metadata();
    EXPECT_EQ(std::string(metadata.begin(), metadata.end()), v1_info);
    EXPECT_EQ(copy.name(), "a.txt");
    EXPECT_EQ(copy.files().file_name(file_index_t(0)), "a.txt");
    EXPECT_EQ(bytes_of(copy.hash_for_piece(piece_index_t(0))), std::string(20, 'h'));
    ASSERT_EQ(copy.web_seeds().size(), 1u);
    EXPECT_EQ(copy.web_seeds()[0].url, "http://seed/");

    // Starting from an object without metadata, the assignment has to bring over the layout as
    // well as the hashes.
    torrent_info moved(info_hash_t{});
    moved = torrent_info(copy);
    EXPECT_EQ(moved.info_hashes(), copy.info_hashes());
    EXPECT_TRUE(moved.is_valid());
}

TEST(torrent_info, host_lists_and_setters)
{
    error_code ec;
    auto ti = parse(v1_info, ec);
    ASSERT_FALSE(ec);

    ti->add_url_seed("http://a/", "user:pass", {{"X-Key", "1"}});
    // The same URL added again makes a second entry: seeds are not merged, and the first keeps its
    // own login and headers.
    ti->add_url_seed("http://a/");
    ASSERT_EQ(ti->web_seeds().size(), 2u);
    EXPECT_EQ(ti->web_seeds()[0].auth, "user:pass");
    EXPECT_EQ(ti->web_seeds()[0].headers, (web_seed_entry::headers_t{{"X-Key", "1"}}));
    EXPECT_EQ(ti->web_seeds()[1].type, web_seed_entry::url_seed);

    // Replaces the whole list, so both earlier entries are gone.
    ti->set_web_seeds({web_seed_entry("http://b/")});
    ASSERT_EQ(ti->web_seeds().size(), 1u);
    EXPECT_EQ(ti->web_seeds()[0].url, "http://b/");

    ti->add_node({"router.example", 6881});
    EXPECT_EQ(ti->nodes(), (std::vector<std::pair<std::string, int>>{{"router.example", 6881}}));

    ti->set_comment("c");
    ti->set_creator("me");
    ti->set_creation_date(1700000000);
    EXPECT_EQ(ti->comment(), "c");
    EXPECT_EQ(ti->creator(), "me");
    EXPECT_EQ(ti->creation_date(), 1700000000);

    EXPECT_FALSE(ti->is_merkle_torrent());
    ti->set_merkle_tree({sha1_hash(std::string(20, 'm').data())});
    // Setting a tree is all that turns an ordinary torrent into a merkle one here.
    EXPECT_TRUE(ti->is_merkle_torrent());
    EXPECT_EQ(ti->merkle_tree().size(), 1u);

    EXPECT_TRUE(ti->trackers().empty());
    EXPECT_FALSE(ti->is_i2p());
}

TEST(torrent_info, piece_layers_are_empty_until_loaded)
{
    std::string const root(32, 'R');
    std::string const info = dict({{"file tree", dict({{"f", v2_file(100, root)}})},
                                   {"meta version", num(2)},
                                   {"name", str("T")},
                                   {"piece length", num(16384)}});
    error_code ec;
    auto ti = parse(info, ec);
    ASSERT_FALSE(ec);
    EXPECT_TRUE(ti->piece_layer(file_index_t(0)).empty());
    // The torrent has one file, so index 7 is out of range and gets the same empty answer as a
    // layer that is not loaded.
    EXPECT_TRUE(ti->piece_layer(file_index_t(7)).empty());
    // Freeing must also work when there is nothing to free.
    ti->free_piece_layers();
    EXPECT_TRUE(ti->piece_layer(file_index_t(0)).empty());
}

} // namespace
} // namespace quillon
