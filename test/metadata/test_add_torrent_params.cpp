// The add-torrent record: its defaults, its flags, and what copies and moves do with its members.
#include "quillon/add_torrent_params.hpp"

#include <gtest/gtest.h>

#include "quillon/torrent_info.hpp"

namespace quillon {
namespace {

TEST(add_torrent_params, defaults)
{
    add_torrent_params const p;
    EXPECT_EQ(p.version, 20102);
    // In binary 0x560B8 has bits 3, 4, 5, 7, 13, 14, 16 and 18 set, the eight flags that flag_bits
    // joins into default_flags. Pinning the number as well catches a renumbering that the symbolic
    // comparison would miss.
    EXPECT_EQ(static_cast<std::uint64_t>(p.flags), 0x560B8u);
    EXPECT_EQ(p.storage_mode, storage_mode_sparse);
    EXPECT_EQ(static_cast<int>(p.storage_mode), 1);
    EXPECT_EQ(p.ti, nullptr);
    EXPECT_FALSE(p.user_data);

    // These fields use -1 because 0 is a value they could really hold, while the times and totals
    // checked next start at 0.
    for (std::int32_t value : {p.max_uploads, p.max_connections, p.upload_limit, p.download_limit, p.num_complete,
                               p.num_incomplete, p.num_downloaded})
        EXPECT_EQ(value, -1);
    // A range-for over a braced list needs a single element type, so the three durations are
    // converted to 64 bits to match the rest.
    for (std::int64_t value : {std::int64_t{p.active_time}, std::int64_t{p.finished_time}, std::int64_t{p.seeding_time},
                               p.total_uploaded, p.total_downloaded, p.added_time, p.completed_time,
                               p.last_seen_complete, p.last_download, p.last_upload, p.creation_date})
        EXPECT_EQ(value, 0);
    for (std::string const* text : {&p.name, &p.save_path, &p.part_file_dir, &p.trackerid, &p.comment, &p.created_by,
                                    &p.url, &p.root_certificate})
        EXPECT_TRUE(text->empty());
    EXPECT_TRUE(p.info_hash.is_all_zeros());
    EXPECT_FALSE(p.info_hashes.has_v1());
    EXPECT_FALSE(p.info_hashes.has_v2());
    EXPECT_FALSE(p.resume_error);
}

TEST(add_torrent_params, flag_bits)
{
    using namespace torrent_flags;
    // The order of this array is what is tested: an entry's position is the bit number it must
    // have. A new flag goes at the end, and the count after the loop changes with it.
    torrent_flags_t const bits[] = {seed_mode,
                                    upload_mode,
                                    share_mode,
                                    apply_ip_filter,
                                    paused,
                                    auto_managed,
                                    duplicate_is_error,
                                    update_subscribe,
                                    super_seeding,
                                    sequential_download,
                                    stop_when_ready,
                                    override_trackers,
                                    override_web_seeds,
                                    need_save_resume,
                                    pinned,
                                    override_resume_data,
                                    merge_resume_trackers,
                                    use_resume_save_path,
                                    merge_resume_http_seeds,
                                    disable_dht,
                                    disable_lsd,
                                    disable_pex,
                                    no_verify_files,
                                    default_dont_download,
                                    i2p,
                                    disable_v1_hashes};
    // Bit n for the n-th flag, 26 of them.
    std::uint64_t expected = 1;
    for (torrent_flags_t bit : bits)
    {
        EXPECT_EQ(static_cast<std::uint64_t>(bit), expected);
        expected <<= 1;
    }
    // One shift per entry turns 1 into 1 << 26, so an entry dropped from or added to the array
    // fails here even when the bits before it match.
    EXPECT_EQ(expected, std::uint64_t{1} << 26);

    EXPECT_EQ(default_flags, apply_ip_filter | paused | auto_managed | update_subscribe | need_save_resume | pinned
                                 | merge_resume_trackers | merge_resume_http_seeds);
}

TEST(add_torrent_params, contains_resume_data_needs_have_bits_or_seed_mode)
{
    add_torrent_params p;
    EXPECT_FALSE(contains_resume_data(p));

    p.flags |= torrent_flags::seed_mode;
    EXPECT_TRUE(contains_resume_data(p));

    // Clearing the flag leaves the have bits as the sole reason for the next answer.
    p.flags &= ~torrent_flags::seed_mode;
    // Even a bitfield of unset bits is state to check against.
    p.have_pieces.resize(3);
    EXPECT_TRUE(contains_resume_data(p));
}

// Gives a value to members of many kinds (shared pointer, string, vectors, bitfield, maps,
// callbacks), so that the copy and move tests below can tell a member that was carried over from
// one left at its default.
add_torrent_params filled_params()
{
    add_torrent_params p;
    p.ti = std::make_shared<torrent_info>(info_hash_t(sha1_hash("abcdefghijklmnopqrst")));
    p.name = "name";
    p.trackers = {"http://a/announce", "udp://b:80"};
    p.tracker_tiers = {0, 1};
    p.have_pieces.resize(10, true);
    p.unfinished_pieces[piece_index_t(3)] = bitfield(5, true);
    p.renamed_files[file_index_t(1)] = "x/y";
    p.file_priorities = {dont_download, top_priority};
    p.extension_factories.emplace_back([](torrent_handle const&, client_data_t) { return nullptr; });
    p.resume_data = {'d', 'e'};
    return p;
}

TEST(add_torrent_params, copy_shares_metadata_and_copies_the_rest)
{
    add_torrent_params const original = filled_params();
    add_torrent_params copy = original;
    EXPECT_EQ(copy.ti, original.ti);
    // Two owners: the original and the copy. The check has to come before `assigned` exists, since
    // that record becomes a third owner.
    EXPECT_EQ(original.ti.use_count(), 2);
    EXPECT_EQ(copy.trackers, original.trackers);
    EXPECT_EQ(copy.have_pieces.size(), 10);
    EXPECT_TRUE(copy.have_pieces.all_set());
    // Equal contents at different addresses show that the bits were duplicated, so changing the
    // copy's pieces cannot reach the original.
    EXPECT_NE(copy.have_pieces.data(), original.have_pieces.data());
    EXPECT_EQ(copy.unfinished_pieces.at(piece_index_t(3)).size(), 5);
    EXPECT_EQ(copy.extension_factories.size(), 1u);

    // Copy assignment is separate from copy construction, so it gets its own target and looks at
    // members not compared above.
    add_torrent_params assigned;
    assigned = original;
    EXPECT_EQ(assigned.ti, original.ti);
    EXPECT_EQ(assigned.renamed_files, original.renamed_files);
    EXPECT_EQ(assigned.file_priorities, original.file_priorities);
}

TEST(add_torrent_params, move_takes_everything_and_leaves_the_source_empty)
{

    add_torrent_params source = filled_params();
    // A raw pointer adds no owner. Holding a shared_ptr here instead would make the use count
    // below 2 and hide whether the move kept a reference behind.
    torrent_info const* metadata = source.ti.get();
    add_torrent_params moved(std::move(source));
    EXPECT_EQ(moved.ti.get(), metadata);
    EXPECT_EQ(moved.ti.use_count(), 1);
    EXPECT_EQ(moved.name, "name");
    EXPECT_EQ(moved.have_pieces.size(), 10);

    // Reading the source after the move is the point here. A moved-from shared_ptr is null by the
    // standard, but a moved-from string is only promised to be valid, so the empty name is a
    // stricter rule that this test sets for the record.
    EXPECT_EQ(source.ti, nullptr);
    EXPECT_TRUE(source.name.empty());
    EXPECT_TRUE(source.trackers.empty());
    EXPECT_TRUE(source.have_pieces.empty());
    EXPECT_TRUE(source.unfinished_pieces.empty());
    EXPECT_TRUE(source.extension_factories.empty());

    add_torrent_params assigned;
    // Move assignment takes from `moved`, which still holds everything, and the two members
    // checked as emptied are ones the construction half did not look at.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.ti.get(), metadata);
    EXPECT_TRUE(moved.renamed_files.empty());
    EXPECT_TRUE(moved.resume_data.empty());
}

} // namespace
} // namespace quillon
