// Add-torrent parameters prepared on the caller's thread: the save-path check, the older single
// hash, the metadata copy and the merge of older hosts' resume data.
#include <gtest/gtest.h>

#include <system_error>

#include "quillon/aux/add_torrent_preparation.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/write_resume_data.hpp"
#include "support/metadata_fixtures.hpp"

namespace quillon {
namespace {

using aux::merge_deprecated_resume_data;
using aux::prepare_add_torrent_params;

// Exercises two functions that edit add_torrent_params in place: one prepares the parameters for
// the session, the other folds encoded resume data into them. Each test fills a struct, calls one
// of the two and compares the fields afterwards. For the merge, resume_bytes and callers_params
// give different values to the fields they share, so the result tells which side won. The flags,
// the caller's and those in the resume data, decide the winner.
std::shared_ptr<torrent_info> one_file_torrent()
{
    using namespace test;
    // The keys stand in the sorted order bencoding asks for. The 5 bytes of "hello" fit into one
    // piece of 16384, so pieces is a single SHA-1.
    std::string const info = dict({{"length", num(5)},
                                   {"name", str("a.txt")},
                                   {"piece length", num(16384)},
                                   {"pieces", str(openssl_sha1("hello"))}});
    error_code ec;
    auto ti = parse(info, ec);
    // EXPECT and not ASSERT, because a fatal check can only be used in a function that returns
    // void.
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

TEST(add_torrent_preparation, save_path_hash_and_metadata)
{
    add_torrent_params p;
    p.info_hash = test::filled_hash(7);
    p.url = "magnet:?xt=urn:btih:0707070707070707070707070707070707070707";
    // Caught by hand because the error code is compared, which EXPECT_THROW with a type alone
    // would not do.
    try
    {
        prepare_add_torrent_params(p);
        ADD_FAILURE() << "an empty save path must be refused";
    }
    catch (boost::system::system_error const& e)
    {
        EXPECT_EQ(e.code(), make_error_code(errors::invalid_save_path));
    }
    // Refused before anything else.
    EXPECT_TRUE(p.info_hashes.v1.is_all_zeros());

    // The same struct is used again with only the path filled in, so the refused call must have
    // left the rest usable.
    p.save_path = "/tmp";
    prepare_add_torrent_params(p);
    EXPECT_EQ(p.info_hashes.v1, test::filled_hash(7));
    // Without resume data the magnet link waits for the session.
    EXPECT_FALSE(p.url.empty());

    // Hashes given, or metadata: the older field is not used.
    add_torrent_params given;
    given.save_path = "/tmp";
    given.info_hash = test::filled_hash(7);
    // A single non-zero byte in the v2 hash already counts as hashes given, so info_hash is not
    // copied to v1.
    given.info_hashes.v2[0] = 1;
    prepare_add_torrent_params(given);
    EXPECT_TRUE(given.info_hashes.v1.is_all_zeros());

    add_torrent_params with_ti;
    with_ti.save_path = "/tmp";
    with_ti.info_hash = test::filled_hash(7);
    auto const ti = one_file_torrent();
    with_ti.ti = ti;
    prepare_add_torrent_params(with_ti);
    // The hashes are then found in the metadata alone; v1 stays zero although the older field was
    // set.
    EXPECT_TRUE(with_ti.info_hashes.v1.is_all_zeros());
    ASSERT_TRUE(with_ti.ti);
    // A different object with equal hashes: the parameters hold a copy, so the caller's
    // torrent_info is not shared.
    EXPECT_NE(with_ti.ti.get(), ti.get());
    EXPECT_EQ(with_ti.ti->info_hashes(), ti->info_hashes());
}

// Resume data as older hosts hand it over: two trackers, web seeds, limits and flags.
std::vector<char> resume_bytes(torrent_flags_t flags)
{
    add_torrent_params r;
    r.info_hashes.v1 = test::filled_hash(9);
    r.save_path = "/resumed";
    r.trackers = {"http://r1/announce", "http://r2/announce"};
    r.tracker_tiers = {0, 1};
    r.url_seeds = {"http://seed/"};
    r.max_uploads = 4;
    r.max_connections = 40;
    r.upload_limit = 1000;
    r.download_limit = 2000;
    // callers_params sets no such total, so finding 123 after the merge shows that it came from
    // the resume data.
    r.total_uploaded = 123;
    r.file_priorities = {download_priority_t(1)};
    r.flags = flags;
    return write_resume_data_buf(r);
}

// Holds two trackers but only one tier on purpose, so that the merge has to fill the gap before it
// appends anything.
add_torrent_params callers_params(torrent_flags_t flags)
{
    add_torrent_params p;
    p.save_path = "/mine";
    p.trackers = {"http://m1/announce", "http://m2/announce"};
    p.tracker_tiers = {3};
    p.url_seeds = {"http://mine/"};
    p.max_uploads = 9;
    p.trackerid = "mine";
    p.file_priorities = {download_priority_t(7)};
    p.flags = flags;
    return p;
}

TEST(add_torrent_preparation, resume_data_merge)
{
    // merge_resume_trackers is set on this side only. It is enough to keep the caller's trackers
    // beside the resumed ones in every row, and the flag itself does not show up in the merged
    // flags.
    torrent_flags_t const resumed_flags =
        torrent_flags::seed_mode | torrent_flags::sequential_download | torrent_flags::merge_resume_trackers;
    struct row
    {
        char const* name;
        torrent_flags_t flags;
        char const* save_path;
        std::vector<std::string> url_seeds;
        int max_uploads;
        char const* trackerid;
        int priority;
        torrent_flags_t flags_after;
    };
    // The resume data has neither paused nor auto_managed, so both disappear where it decides and
    // stay where the caller overrides. apply_ip_filter is outside the mask and stays in every row.
    torrent_flags_t const base = torrent_flags::paused | torrent_flags::auto_managed | torrent_flags::apply_ip_filter;
    // override_web_seeds appears in the result of the first two rows, where the resumed seeds
    // replaced the caller's, and not in the third, where the lists were joined. Overriding keeps
    // the caller's limit, tracker id, priorities and flags, but not its web seeds.
    row const rows[] = {
        // The five flags of the mask come from the resume data; the others stay.
        {"resume decides",
         base,
         "/mine",
         {"http://seed/"},
         4,
         "",
         1,
         torrent_flags::apply_ip_filter | torrent_flags::seed_mode | torrent_flags::sequential_download
             | torrent_flags::override_web_seeds},
        {"override",
         base | torrent_flags::override_resume_data,
         "/mine",
         {"http://seed/"},
         9,
         "mine",
         7,
         base | torrent_flags::override_resume_data | torrent_flags::override_web_seeds},
        {"resume save path and merged seeds",
         base | torrent_flags::use_resume_save_path | torrent_flags::merge_resume_http_seeds,
         "/resumed",
         {"http://mine/", "http://seed/"},
         4,
         "",
         1,
         torrent_flags::apply_ip_filter | torrent_flags::use_resume_save_path | torrent_flags::merge_resume_http_seeds
             | torrent_flags::seed_mode | torrent_flags::sequential_download},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        add_torrent_params p = callers_params(r.flags);
        p.resume_data = resume_bytes(resumed_flags);
        merge_deprecated_resume_data(p);
        EXPECT_EQ(p.save_path, r.save_path);
        EXPECT_EQ(p.url_seeds, r.url_seeds);
        EXPECT_EQ(p.max_uploads, r.max_uploads);
        EXPECT_EQ(p.trackerid, r.trackerid);
        ASSERT_EQ(p.file_priorities.size(), 1u);
        // Converted to int so that a failure prints a number and not a character.
        EXPECT_EQ(int(static_cast<std::uint8_t>(p.file_priorities[0])), r.priority);
        EXPECT_EQ(p.flags, r.flags_after);
        // Trackers: the caller's tiers filled up to its trackers, then the resumed ones.
        EXPECT_EQ(p.trackers, (std::vector<std::string>{"http://m1/announce", "http://m2/announce",
                                                        "http://r1/announce", "http://r2/announce"}));
        // {3} is filled up to {3, 0} for the two own trackers, then {0, 1} follows. Without the
        // filling the list would be {3, 0, 1}, and the tier 1 meant for r2 would land on r1.
        EXPECT_EQ(p.tracker_tiers, (std::vector<std::int32_t>{3, 0, 0, 1}));
        EXPECT_EQ(p.total_uploaded, 123);
        EXPECT_TRUE(p.url.empty());
    }
}

TEST(add_torrent_preparation, magnet_parsed_only_after_resume_data_decoded)
{
    std::string const magnet = "MAGNET:?xt=urn:btih:0909090909090909090909090909090909090909&dn=nine";

    // Undecodable resume data changes nothing, the magnet link included.
    add_torrent_params bad = callers_params(torrent_flags_t{});
    bad.url = magnet;
    // A dictionary whose first key announces three characters and has only one, so decoding fails
    // partway.
    bad.resume_data = {'d', '3', ':', 'x'};
    // A copy taken before the call, since the merge works in place and reports the failure in no
    // other way here.
    add_torrent_params const before = bad;
    merge_deprecated_resume_data(bad);
    EXPECT_EQ(bad.url, magnet);
    EXPECT_EQ(bad.max_uploads, before.max_uploads);
    EXPECT_EQ(bad.trackers, before.trackers);
    EXPECT_EQ(bad.flags, before.flags);

    // The resume data's url replaces the caller's and, being a magnet link, is parsed.
    add_torrent_params r;
    r.info_hashes.v1 = test::filled_hash(9);
    r.url = magnet;
    add_torrent_params p;
    p.save_path = "/mine";
    p.url = "http://elsewhere/";
    p.resume_data = write_resume_data_buf(r);
    merge_deprecated_resume_data(p);
    EXPECT_TRUE(p.url.empty());
    EXPECT_EQ(p.info_hashes.v1, test::filled_hash(9));
    // The name stands only in the link's dn field, so it proves the parsing; the hash alone would
    // not, as the resume data carries it too.
    EXPECT_EQ(p.name, "nine");

    // The scheme matches in any letter case, needs its colon, and counts only at the start of the
    // text.
    EXPECT_TRUE(aux::is_magnet_link("MaGnEt:?xt"));
    EXPECT_FALSE(aux::is_magnet_link("magnet"));
    EXPECT_FALSE(aux::is_magnet_link("http://magnet:"));
}

} // namespace
} // namespace quillon
