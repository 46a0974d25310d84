// Resume dictionaries read into add_torrent_params: refusals, every kind of key, and where a failure
// stops the reader.
#include "quillon/read_resume_data.hpp"

#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "quillon/bdecode.hpp"
#include "resume_fixtures.hpp"
#include "torrent_file_fixtures.hpp"

namespace quillon {
namespace {

using namespace quillon::test;
using namespace std::string_literals;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using boost::asio::ip::tcp;

// Hands back the record even when ec is set, so that tests can check what was filled in before or
// after a failure.
add_torrent_params read(std::string const& buffer, error_code& ec, decode_limits const& limits = {})
{
    return read_resume_data(std::span<char const>(buffer), ec, limits);
}

// The changes are laid over a valid base dictionary. Values are already bencoded, and an empty
// string removes the key: {"info-hash", ""} gives a dictionary without a hash. EXPECT is used
// because a fatal ASSERT can't stand in a function that returns a value.
add_torrent_params read_ok(fields const& changes)
{
    error_code ec;
    add_torrent_params ret = read(resume_dict(changes), ec);
    EXPECT_FALSE(ec) << ec.message();
    return ret;
}

// The other limits keep their defaults, so a failure in these tests comes from the piece count.
decode_limits with_piece_limit(std::int32_t pieces)
{
    decode_limits limits;
    limits.max_pieces = pieces;
    return limits;
}

TEST(read_resume_data, refusals_leave_a_default_record)
{
    struct refusal
    {
        char const* what;
        std::string buffer;
        error_code error;
    };
    // A valid hash value when it stands alone; the "hash as list" row wraps it to show that the
    // type counts as well as the bytes.
    std::string const v1_hash = str(std::string(20, 'i'));
    // Both root rows are well-formed bencode, so the refusal comes from the reader and not from
    // the decoder. The 31-byte row also removes the v1 hash, which would be enough by itself. The
    // last two rows fail in decoding, and the decoder's own code must come through unchanged.
    refusal const cases[] = {
        {"root is a list", "le", errors::not_a_dictionary},
        {"root is a string", "3:abc", errors::not_a_dictionary},
        {"no format", resume_dict({{"file-format", ""}}), errors::invalid_file_tag},
        {"other format", resume_dict({{"file-format", str("quillon resume")}}), errors::invalid_file_tag},
        {"format in other case", resume_dict({{"file-format", str("Quillon resume file")}}), errors::invalid_file_tag},
        {"format as integer", resume_dict({{"file-format", num(1)}}), errors::invalid_file_tag},
        {"version 0", resume_dict({{"file-version", num(0)}}), errors::invalid_file_tag},
        {"version 3", resume_dict({{"file-version", num(3)}}), errors::invalid_file_tag},
        {"no hash", resume_dict({{"info-hash", ""}}), errors::missing_info_hash},
        {"19-byte hash", resume_dict({{"info-hash", str(std::string(19, 'i'))}}), errors::missing_info_hash},
        {"31-byte v2 hash", resume_dict({{"info-hash", ""}, {"info-hash2", str(std::string(31, 'j'))}}),
         errors::missing_info_hash},
        {"hash as list", resume_dict({{"info-hash", list({v1_hash})}}), errors::missing_info_hash},
        {"truncated bencode", resume_dict().substr(0, 20), bdecode_errors::unexpected_eof},
        {"no bencode", "x", bdecode_errors::expected_value},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        error_code ec;
        add_torrent_params const p = read(c.buffer, ec);
        EXPECT_EQ(ec, c.error);
        EXPECT_FALSE(p.info_hashes.has_v1());
        EXPECT_TRUE(p.name.empty());
        EXPECT_EQ(p.flags, torrent_flags::default_flags);
        // The overload without an error_code must throw for the same input that sets ec above.
        EXPECT_THROW(read_resume_data(std::span<char const>(c.buffer)), system_error);
    }
}

TEST(read_resume_data, format_checks_come_after_the_allocation)
{
    for (auto const& [change, error] : {std::pair{fields{{"file-version", num(3)}}, errors::invalid_file_tag},
                                        std::pair{fields{{"info-hash", ""}}, errors::missing_info_hash}})
    {
        // Each change makes the dictionary fail a check, while the two keys added here are valid
        // and show how far the reader got.
        fields all = change;
        all["allocation"] = str("full");
        all["name"] = str("n");
        error_code ec;
        add_torrent_params const p = read(resume_dict(all), ec);
        EXPECT_EQ(ec, error);
        // The storage mode is taken before the version and hash checks and the name after them, so
        // a refused dictionary can still return a changed storage mode.
        EXPECT_EQ(p.storage_mode, storage_mode_allocate);
        EXPECT_TRUE(p.name.empty());
    }
}

TEST(read_resume_data, accepted_versions_and_hashes)
{
    // No "file-version" reads as 1; one of the wrong type counts as absent.
    for (std::string const& version : {""s, num(1), num(2), str("7")})
    {
        // The string "7" would be refused as a version if it were converted to a number. Since it
        // counts as absent, the dictionary is read as version 1.
        SCOPED_TRACE(version);
        add_torrent_params const p = read_ok({{"file-version", version}});
        EXPECT_EQ(bytes_of(p.info_hashes.v1), std::string(20, 'i'));
        EXPECT_FALSE(p.info_hashes.has_v2());
        EXPECT_EQ(p.info_hash, p.info_hashes.v1);
    }

    std::string const v2(32, 'j');
    // A v1 hash of the wrong length is skipped and isn't an error as long as the v2 hash is good.
    add_torrent_params const p = read_ok({{"info-hash", str(std::string(19, 'i'))}, {"info-hash2", str(v2)}});
    EXPECT_FALSE(p.info_hashes.has_v1());
    EXPECT_EQ(bytes_of(p.info_hashes.v2), v2);
    // With no v1 hash, info_hash holds the first 20 of the v2 hash's 32 bytes.
    EXPECT_EQ(bytes_of(p.info_hash), v2.substr(0, 20));
}

TEST(read_resume_data, missing_flag_keys_keep_the_defaults)
{
    add_torrent_params const p = read_ok({});
    EXPECT_TRUE(p.flags & torrent_flags::apply_ip_filter);
    EXPECT_TRUE(p.flags & torrent_flags::paused);
    EXPECT_TRUE(p.flags & torrent_flags::auto_managed);
    EXPECT_FALSE(p.flags & torrent_flags::seed_mode);
    // A read that reaches the end clears this flag; one that stops early leaves it set, as the
    // tests on oversized bitfields show.
    EXPECT_FALSE(p.flags & torrent_flags::need_save_resume);
    EXPECT_EQ(p.flags, torrent_flags::default_flags & ~torrent_flags::need_save_resume);
    EXPECT_EQ(p.storage_mode, storage_mode_sparse);
    EXPECT_EQ(p.num_complete, -1);
    EXPECT_EQ(p.upload_limit, -1);
    EXPECT_EQ(p.total_uploaded, 0);
}

TEST(read_resume_data, flags_integers_and_strings)
{
    // Some values are chosen for their edges: 5 shows that a flag needs a nonzero integer and not
    // exactly 1, and the string in "auto_managed" has the wrong type, so that flag keeps its
    // default. The priority string needs the s suffix because it starts with a zero byte, which
    // would end a plain literal.
    add_torrent_params const p = read_ok({
        {"allocation", str("allocate")},
        {"paused", num(0)},
        {"seed_mode", num(5)},
        {"disable_v1_hashes", num(1)},
        {"auto_managed", str("1")},
        {"total_uploaded", num(1LL << 40)},
        {"active_time", num((1LL << 32) + 5)},
        {"num_incomplete", num(-7)},
        {"upload_rate_limit", num(1000)},
        {"download_rate_limit", num(2000)},
        {"max_connections", num(50)},
        {"added_time", num(1700000000)},
        {"name", str("the name")},
        {"comment", str("c")},
        {"created by", str("me")},
        {"creation date", num(1600000000)},
        {"save_path", str("/data")},
        {"part_file_dir", str("/parts")},
        {"root_certificate", str("PEM")},
        {"url", str("magnet:?x")},
        {"mapped_files", list({str(""), str("b/new"), num(5), str("d")})},
        {"url-list", list({str("http://s/"), str(""), num(3)})},
        {"piece_priority", str("\x00\x09\x03\xff"s)},
    });
    EXPECT_EQ(p.storage_mode, storage_mode_allocate);
    EXPECT_FALSE(p.flags & torrent_flags::paused);
    EXPECT_TRUE(p.flags & torrent_flags::seed_mode);
    EXPECT_TRUE(p.flags & torrent_flags::disable_v1_hashes);
    EXPECT_TRUE(p.flags & torrent_flags::auto_managed);
    EXPECT_EQ(p.total_uploaded, 1LL << 40);
    // active_time keeps the low 32 bits, so 2^32 + 5 reads as 5, while total_uploaded above holds
    // 2^40 whole.
    EXPECT_EQ(p.active_time, 5);
    EXPECT_EQ(p.num_incomplete, -7);
    EXPECT_EQ(p.upload_limit, 1000);
    EXPECT_EQ(p.download_limit, 2000);
    EXPECT_EQ(p.max_connections, 50);
    EXPECT_EQ(p.added_time, 1700000000);
    EXPECT_EQ(p.name, "the name");
    EXPECT_EQ(p.comment, "c");
    EXPECT_EQ(p.created_by, "me");
    EXPECT_EQ(p.creation_date, 1600000000);
    EXPECT_EQ(p.save_path, "/data");
    EXPECT_EQ(p.part_file_dir, "/parts");
    EXPECT_EQ(p.root_certificate, "PEM");
    EXPECT_EQ(p.url, "magnet:?x");
    // The key is the position in the list. The empty string at 0 and the integer at 2 add no entry
    // but still count, so the names land at 1 and 3.
    EXPECT_EQ(p.renamed_files,
              (std::map<file_index_t, std::string>{{file_index_t(1), "b/new"}, {file_index_t(3), "d"}}));
    // Unlike in "mapped_files", position means nothing here: the empty string and the integer are
    // simply dropped.
    EXPECT_EQ(p.url_seeds, std::vector<std::string>{"http://s/"});
    EXPECT_TRUE(p.flags & torrent_flags::override_web_seeds);
    EXPECT_FALSE(p.flags & torrent_flags::override_trackers);
    // One byte per piece, capped at 7: 0, 9, 3 and 255 become 0, 7, 3 and 7.
    EXPECT_EQ(p.piece_priorities, (std::vector<download_priority_t>{download_priority_t(0), download_priority_t(7),
                                                                    download_priority_t(3), download_priority_t(7)}));

    for (char const* mode : {"full", "allocate"})
        EXPECT_EQ(read_ok({{"allocation", str(mode)}}).storage_mode, storage_mode_allocate);
    // An unknown mode falls back to sparse and isn't an error.
    EXPECT_EQ(read_ok({{"allocation", str("compact")}}).storage_mode, storage_mode_sparse);
}

TEST(read_resume_data, tracker_tiers_count_only_lists)
{
    add_torrent_params const p =
        read_ok({{"trackers",
                  list({list({str("udp://a/"), str("http://b/")}), str("x"), list({}), list({str("http://c/")})})}});
    EXPECT_EQ(p.trackers, (std::vector<std::string>{"udp://a/", "http://b/", "http://c/"}));
    EXPECT_EQ(p.tracker_tiers, (std::vector<std::int32_t>{0, 0, 2}));
    EXPECT_TRUE(p.flags & torrent_flags::override_trackers);
    EXPECT_FALSE(p.flags & torrent_flags::i2p);

    // Being present is enough to raise the override flags, even with an empty list, so a torrent
    // saved without trackers differs from one that has no such key.
    add_torrent_params const empty = read_ok({{"trackers", list({})}, {"url-list", list({})}});
    EXPECT_TRUE(empty.trackers.empty());
    EXPECT_TRUE(empty.flags & torrent_flags::override_trackers);
    EXPECT_TRUE(empty.flags & torrent_flags::override_web_seeds);

    // A non-string URL is kept as an empty one; an I2P tracker marks the torrent, even over "i2p" 0.
    add_torrent_params const i2p =
        read_ok({{"i2p", num(0)}, {"trackers", list({list({num(1), str("http://tracker.i2p/a")})})}});
    EXPECT_EQ(i2p.trackers, (std::vector<std::string>{"", "http://tracker.i2p/a"}));
    EXPECT_TRUE(i2p.flags & torrent_flags::i2p);
}

TEST(read_resume_data, file_priorities_are_clamped_and_zero_ends_seed_mode)
{
    add_torrent_params const p = read_ok({{"seed_mode", num(1)}, {"file_priority", list({num(9), num(0), str("x")})}});
    // 9 is capped to 7, 0 stays and ends seed mode, and an element that isn't an integer reads as
    // 4.
    EXPECT_EQ(p.file_priorities, (std::vector<download_priority_t>{download_priority_t(7), download_priority_t(0),
                                                                   download_priority_t(4)}));
    EXPECT_FALSE(p.flags & torrent_flags::seed_mode);

    // The low byte counts: 258 is 2, -1 is 255 and so 7, 256 is 0.
    add_torrent_params const q = read_ok({{"seed_mode", num(1)}, {"file_priority", list({num(258), num(-1)})}});
    EXPECT_EQ(q.file_priorities, (std::vector<download_priority_t>{download_priority_t(2), download_priority_t(7)}));
    EXPECT_TRUE(q.flags & torrent_flags::seed_mode);
    EXPECT_FALSE(read_ok({{"seed_mode", num(1)}, {"file_priority", list({num(256)})}}).flags
                 & torrent_flags::seed_mode);
}

TEST(read_resume_data, pieces_by_version)
{
    // Version 1 has one byte per piece: bit 0 means the piece is there and bit 1 that it is
    // verified. Bytes 1, 3, 0 give 110 and 010.
    add_torrent_params const v1 = read_ok({{"pieces", str("\x01\x03\x00"s)}});
    EXPECT_EQ(bits_of(v1.have_pieces), "110");
    EXPECT_EQ(bits_of(v1.verified_pieces), "010");

    add_torrent_params const unverified = read_ok({{"pieces", str("\x01\x01\x00"s)}});
    EXPECT_EQ(bits_of(unverified.have_pieces), "110");
    // When no byte has bit 1 set the field stays empty; it isn't filled with zeros.
    EXPECT_TRUE(unverified.verified_pieces.empty());

    // "verified" replaces what the version-1 bytes said.
    add_torrent_params const replaced = read_ok({{"pieces", str("\x03\x03"s)}, {"verified", str("\x40"s)}});
    // "verified" is packed even in version 1, so 0x40 gives eight bits although "pieces" names two
    // pieces.
    EXPECT_EQ(bits_of(replaced.verified_pieces), "01000000");

    // Version 2 packs eight pieces to a byte, highest bit first: 0xa0 0x01 is 10100000 00000001.
    // The size is therefore a multiple of 8, whatever the real piece count.
    add_torrent_params const v2 = read_ok({{"file-version", num(2)}, {"pieces", str("\xa0\x01"s)}});
    EXPECT_EQ(bits_of(v2.have_pieces), "1010000000000001");
    EXPECT_TRUE(v2.verified_pieces.empty());
}

TEST(read_resume_data, compact_endpoints_drop_partial_records)
{
    // An IPv4 record is 4 address bytes and 2 port bytes, high byte first: 0x1a 0xe1 is 6881.
    // "peers" holds two records and a stray X. "peers6" has 17 bytes, one short of its 18-byte
    // record, and so adds nothing.
    add_torrent_params const p = read_ok({
        {"peers", str("\x01\x02\x03\x04\x1a\xe1\x0a\x00\x00\x01\x00\x50X"s)},
        {"peers6", str(std::string(17, '\x01'))},
        {"banned_peers", str("\x7f\x00\x00\x01\x00\x01"s)},
        {"banned_peers6", str(std::string(15, '\0') + "\x01\x12\x34"s)},
    });
    EXPECT_EQ(p.peers,
              (std::vector<tcp::endpoint>{{make_address_v4("1.2.3.4"), 6881}, {make_address_v4("10.0.0.1"), 80}}));
    // Both banned keys feed one vector, with the IPv4 entries first.
    EXPECT_EQ(p.banned_peers,
              (std::vector<tcp::endpoint>{{make_address_v4("127.0.0.1"), 1}, {make_address_v6("::1"), 0x1234}}));

    // The literal is split because a hex escape takes every hex digit that follows: joined,
    // \x50abc would be a single escape. The 21 bytes make one 18-byte record with 3 bytes left
    // over.
    add_torrent_params const v6 = read_ok({{"peers6", str(std::string(15, '\0')
                                                          + "\x01\x00\x50"
                                                            "abc"s)}});
    EXPECT_EQ(v6.peers, (std::vector<tcp::endpoint>{{make_address_v6("::1"), 80}}));
}

TEST(read_resume_data, unfinished_pieces)
{
    // The middle four are skipped: a negative piece, no piece, an empty bitmask and a string. The
    // first and last both name piece 3.
    std::string const unfinished = list({
        dict({{"piece", num(3)}, {"bitmask", str("\xff"s)}}),
        dict({{"piece", num(-1)}, {"bitmask", str("\xff"s)}}),
        dict({{"bitmask", str("\xff"s)}}),
        dict({{"piece", num(4)}, {"bitmask", str("")}}),
        str("not a dictionary"),
        dict({{"piece", num(3)}, {"bitmask", str("\x80\x01"s)}}),
    });
    add_torrent_params const p = read_ok({{"unfinished", unfinished}});
    ASSERT_EQ(p.unfinished_pieces.size(), 1u);
    // The later entry for the same piece replaces the earlier one; the 0xff mask is gone and not
    // merged.
    EXPECT_EQ(bits_of(p.unfinished_pieces.at(piece_index_t(3))), "1000000000000001");
}

TEST(read_resume_data, file_trees)
{
    std::string const two_nodes = std::string(32, 'a') + std::string(32, 'b');
    // "hashes" is a run of 32-byte nodes. The third entry has 33 bytes, which isn't a whole number
    // of nodes, and the good fourth entry shows whether reading went on past it.
    std::string const trees = list({
        dict({{"hashes", str(two_nodes)}, {"verified", str("\x80"s)}}),
        dict({{"hashes", str("")}, {"mask", str("\x01\x02"s)}}),
        dict({{"hashes", str(std::string(33, 'c'))}}),
        dict({{"hashes", str(two_nodes)}}),
    });
    add_torrent_params const v2 = read_ok({{"file-version", num(2)}, {"trees", trees}});
    // The 33-byte entry ends the walk.
    ASSERT_EQ(v2.file_trees.size(), 2u);
    ASSERT_EQ(v2.file_trees[0].size(), 2u);
    EXPECT_EQ(bytes_of(v2.file_trees[0][1]), std::string(32, 'b'));
    // No bytes is a whole number of nodes, so an empty "hashes" still makes an entry for its file.
    EXPECT_TRUE(v2.file_trees[1].empty());
    ASSERT_EQ(v2.file_verified_leaves.size(), 2u);
    // The three vectors stay the same length: a missing "verified" or "mask" adds an empty
    // bitfield, so one file index fits all of them.
    ASSERT_EQ(v2.file_tree_masks.size(), 2u);
    EXPECT_EQ(bits_of(v2.file_verified_leaves[0]), "10000000");
    EXPECT_TRUE(v2.file_tree_masks[0].empty());
    EXPECT_TRUE(v2.file_verified_leaves[1].empty());
    EXPECT_EQ(bits_of(v2.file_tree_masks[1]), "0000000100000010");

    // Version 1 keeps one character per bit.
    add_torrent_params const v1 =
        read_ok({{"trees", list({dict({{"hashes", str(two_nodes)}, {"verified", str("1x1")}, {"mask", str("01")}})})}});
    ASSERT_EQ(v1.file_trees.size(), 1u);
    // Only the character 1 sets a bit, so "1x1" reads as 101. The size is exact too: "01" gives
    // two bits, with no padding to a byte.
    EXPECT_EQ(bits_of(v1.file_verified_leaves[0]), "101");
    EXPECT_EQ(bits_of(v1.file_tree_masks[0]), "01");

    // A non-dictionary element ends the walk too.
    EXPECT_TRUE(read_ok({{"trees", list({str("x"), dict({{"hashes", str(two_nodes)}})})}}).file_trees.empty());
}

TEST(read_resume_data, oversized_bitfields_stop_the_reader)
{
    // 8 pieces allow one byte; two fail, and nothing after the bitfield is read.
    fields const tail = {{"file-version", num(2)},
                         {"trackers", list({list({str("http://t/")})})},
                         {"piece_priority", str("\x01")},
                         {"peers", str("\x01\x02\x03\x04\x00\x01"s)}};
    struct oversized
    {
        char const* what;
        fields changes;
    };
    // With a limit of 8, two bytes are 16 pieces and too many. A tree bitfield may have 16 bits,
    // so that row needs three bytes to fail.
    oversized const cases[] = {
        {"pieces", {{"pieces", str("\xff\xff")}}},
        {"verified", {{"verified", str("\xff\xff")}}},
        // Tree bitfields may hold twice the pieces.
        {"tree mask", {{"trees", list({dict({{"hashes", str("")}, {"mask", str("\xff\xff\xff")}})})}}},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.what);
        fields all = tail;
        // A map insert doesn't overwrite. That is harmless here because no row repeats a key of
        // the tail.
        all.insert(c.changes.begin(), c.changes.end());
        error_code ec;
        add_torrent_params const p = read(resume_dict(all), ec, with_piece_limit(8));
        EXPECT_EQ(ec, errors::too_many_pieces_in_torrent);
        // In the "pieces" row the refused bitfield is dropped whole and not cut down to the limit.
        EXPECT_TRUE(p.have_pieces.empty());
        // The tail holds a valid peer, so an empty list proves that the reader stopped before it.
        EXPECT_TRUE(p.peers.empty());
        EXPECT_TRUE(p.flags & torrent_flags::need_save_resume);
        // The span views a temporary string, which lives until the end of the full expression and
        // so through the call.
        EXPECT_THROW(read_resume_data(std::span<char const>(resume_dict(all)), with_piece_limit(8)), system_error);
    }

    // Within the limits the same fields read whole.
    fields all = tail;
    // Both fields sit exactly on their limits: 8 pieces in one byte and 16 tree bits in two.
    all["pieces"] = str("\xff");
    all["trees"] = list({dict({{"hashes", str("")}, {"mask", str("\xff\xff")}})});
    error_code ec;
    add_torrent_params const p = read(resume_dict(all), ec, with_piece_limit(8));
    EXPECT_FALSE(ec);
    EXPECT_EQ(p.have_pieces.size(), 8);
    EXPECT_EQ(p.peers.size(), 1u);
    EXPECT_EQ(p.trackers.size(), 1u);
}

TEST(read_resume_data, embedded_metadata)
{
    // The hash comes from OpenSSL and not from the code under test. It must match the bytes of
    // "info", or the metadata is rejected.
    std::string const v1_hash = openssl_sha1(v1_info);
    add_torrent_params const p = read_ok({{"info-hash", str(v1_hash)},
                                          {"info", v1_info},
                                          {"comment", str("from resume")},
                                          {"created by", str("me")},
                                          {"creation date", num(1234)}});
    // ASSERT, because the lines below dereference the pointer.
    ASSERT_TRUE(p.ti);
    EXPECT_EQ(bytes_of(p.ti->info_hashes().v1), v1_hash);
    EXPECT_EQ(p.ti->name(), "a.txt");
    // These three keys lie outside the "info" dictionary, so the reader has to pass them on to the
    // torrent info it builds.
    EXPECT_EQ(p.ti->comment(), "from resume");
    EXPECT_EQ(p.ti->creator(), "me");
    EXPECT_EQ(p.ti->creation_date(), 1234);

    // Only the v2 hash given, and it matches.
    add_torrent_params const by_v2 =
        read_ok({{"info-hash", ""}, {"info-hash2", str(openssl_sha256(v1_info))}, {"info", v1_info}});
    EXPECT_TRUE(by_v2.ti);
}

TEST(read_resume_data, a_mismatching_info_keeps_reading_until_a_packed_bitfield)
{
    // "info-hash" is left at the base dictionary's value, which isn't the hash of v1_info.
    fields const changes = {{"info", v1_info},
                            {"trackers", list({list({str("http://t/")})})},
                            {"file_priority", list({num(1)})},
                            {"peers", str("\x01\x02\x03\x04\x00\x01"s)}};
    error_code ec;
    add_torrent_params const p = read(resume_dict(changes), ec);
    EXPECT_EQ(ec, errors::mismatching_info_hash);
    EXPECT_FALSE(p.ti);
    // The metadata is dropped but the rest is still read, so the caller gets an error together
    // with a filled record.
    EXPECT_EQ(p.trackers.size(), 1u);
    EXPECT_EQ(p.file_priorities.size(), 1u);
    EXPECT_EQ(p.peers.size(), 1u);
    // The cleared flag shows that the reader reached the end in spite of the error.
    EXPECT_FALSE(p.flags & torrent_flags::need_save_resume);

    // A packed bitfield is read, then the standing error ends the walk.
    fields with_pieces = changes;
    // Version 2 is needed for "pieces" to be packed; the version-1 form has one byte per piece.
    with_pieces["file-version"] = num(2);
    with_pieces["pieces"] = str("\x80");
    add_torrent_params const q = read(resume_dict(with_pieces), ec);
    EXPECT_EQ(ec, errors::mismatching_info_hash);
    // The bitfield itself is kept. The error left by the mismatch is noticed after it, so the
    // peers are missing and need_save_resume stays set.
    EXPECT_EQ(bits_of(q.have_pieces), "10000000");
    EXPECT_TRUE(q.peers.empty());
    EXPECT_TRUE(q.flags & torrent_flags::need_save_resume);

    // Metadata that hashes right but does not parse gives the parser's error.
    std::string const bad_info = dict({{"length", num(100)}, {"name", str("a")}, {"piece length", num(16384)}});
    // The hash is taken from the broken dictionary itself, so the comparison passes and the parser
    // is what fails, on the absent "pieces".
    add_torrent_params const r =
        read(resume_dict({{"info-hash", str(openssl_sha1(bad_info))}, {"info", bad_info}}), ec);
    EXPECT_EQ(ec, errors::torrent_missing_pieces);
    EXPECT_FALSE(r.ti);

    // The metadata obeys the piece limit.
    std::string const two_pieces = dict({{"length", num(20000)},
                                         {"name", str("a")},
                                         {"piece length", num(16384)},
                                         {"pieces", str(std::string(40, 'h'))}});
    // 20000 bytes in pieces of 16384 make two pieces, matching the 40 bytes of hashes, so the
    // metadata is valid apart from the limit of 1.
    read(resume_dict({{"info-hash", str(openssl_sha1(two_pieces))}, {"info", two_pieces}}), ec, with_piece_limit(1));
    EXPECT_EQ(ec, errors::too_many_pieces_in_torrent);
}

TEST(read_resume_data, node_form_and_decode_limits)
{
    std::string const buffer = resume_dict({{"name", str("n")}});
    error_code ec = errors::timed_out;
    bdecode_node const root = bdecode(buffer, ec);
    ASSERT_FALSE(ec);
    // ec is set to an unrelated error beforehand to prove that a successful read clears it.
    ec = errors::timed_out;
    EXPECT_EQ(read_resume_data(root, ec).name, "n");
    EXPECT_FALSE(ec);

    decode_limits shallow;
    // The root dictionary holds a list within a list, which is deeper than 1, so decoding fails
    // before any key is read.
    shallow.max_decode_depth = 1;
    read(resume_dict({{"trackers", list({list({})})}}), ec, shallow);
    EXPECT_EQ(ec, bdecode_errors::depth_exceeded);

    try
    {
        read_resume_data(std::span<char const>(resume_dict({{"file-version", num(3)}})));
        // Reached only if nothing was thrown.
        FAIL();
    }
    catch (system_error const& e)
    {
        // The exception carries the same code that the other overload would put in ec.
        EXPECT_EQ(e.code(), errors::invalid_file_tag);
    }
}

} // namespace
} // namespace quillon
