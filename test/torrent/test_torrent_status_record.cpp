// The torrent status record: defaults, the state and flag values, equality by torrent, copy and move.
#include "quillon/torrent_status.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <string_view>

#include "quillon/file_storage.hpp"

using namespace quillon;

namespace {

// Handles compare by owner: one that owns no torrent tells handles apart as well.
std::shared_ptr<aux::torrent> distinct_owner()
{
    // The aliasing constructor shares ownership of the int but stores a null pointer. Each call
    // makes a new int and so a new owner, while get() stays null: the result can be compared by
    // owner but must not be dereferenced.
    return std::shared_ptr<aux::torrent>(std::make_shared<int>(), nullptr);
}

} // namespace

TEST(torrent_status, defaults)
{
    torrent_status const st;
    EXPECT_EQ(st.state, torrent_status::checking_resume_data);
    // Pins the number as well as the name, so that reordering the states shows up here.
    EXPECT_EQ(st.state, 7);
    EXPECT_EQ(st.num_complete, -1);
    EXPECT_EQ(st.num_incomplete, -1);
    EXPECT_EQ(st.upload_limit, -1);
    EXPECT_EQ(st.download_limit, -1);
    EXPECT_EQ(st.error_file, file_index_t(-1));
    EXPECT_EQ(st.storage_mode, storage_mode_sparse);
    EXPECT_FALSE(st.handle.is_valid());
    EXPECT_FALSE(st.errc);
    EXPECT_TRUE(st.torrent_file.expired());
    EXPECT_EQ(st.pieces.size(), 0);
    EXPECT_EQ(st.verified_pieces.size(), 0);
    EXPECT_EQ(st.total_done, 0);
    EXPECT_EQ(st.queue_position, queue_position_t(0));
    EXPECT_EQ(st.distributed_copies, 0.f);
    EXPECT_EQ(st.flags, torrent_flags_t());
    EXPECT_EQ(st.need_save_resume_data, resume_data_flags_t());
    // One check for the whole group: a single flag that starts out true fails it.
    EXPECT_FALSE(st.paused || st.auto_managed || st.has_metadata || st.is_seeding || st.stop_when_ready);
    EXPECT_TRUE(st.info_hash.is_all_zeros());
    EXPECT_FALSE(st.info_hashes.has_v1() || st.info_hashes.has_v2());
}

// Expands the state list with a macro that turns each entry into a string, so the array has one
// name per state in list order. Eight names with the first state at 0 and the last at 7 leave no
// gap in the numbering.
TEST(torrent_status, states_count_from_zero)
{
    std::string_view const names[] = {
#define QUILLON_STATE_NAME(name) #name,
        QUILLON_TORRENT_STATES(QUILLON_STATE_NAME)
#undef QUILLON_STATE_NAME
    };
    EXPECT_EQ(std::size(names), 8u);
    EXPECT_EQ(names[0], "queued_for_checking");
    EXPECT_EQ(torrent_status::queued_for_checking, 0);
    EXPECT_EQ(torrent_status::downloading, 3);
    EXPECT_EQ(torrent_status::seeding, 5);
    EXPECT_EQ(torrent_status::checking_resume_data, 7);
}

// Each flag must have exactly one bit set, and no two may share it. The fixed values below also
// pin some flags to their places, so that reordering the list cannot quietly renumber them.
TEST(torrent_status, status_flags_are_distinct_bits)
{
    std::set<std::uint32_t> seen;
// insert() reports false in `second` when the value is already there, which catches a duplicate.
// The braces around `value` make a constant too large for 32 bits a compile error instead of
// cutting it off.
#define QUILLON_CHECK_FLAG(name, value)                                                                                \
    EXPECT_EQ(std::popcount(std::uint32_t{value}), 1) << #name;                                                        \
    EXPECT_TRUE(seen.insert(value).second) << #name;
    QUILLON_STATUS_FLAGS(QUILLON_CHECK_FLAG)
#undef QUILLON_CHECK_FLAG
    EXPECT_EQ(static_cast<std::uint32_t>(torrent_status::query_distributed_copies), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(torrent_status::query_pieces), 8u);
    EXPECT_EQ(static_cast<std::uint32_t>(torrent_status::query_verified_pieces), 16u);
    EXPECT_EQ(static_cast<std::uint32_t>(torrent_status::query_renamed_files), 256u);
}

// Equality looks at the handle and nothing else: `b` differs from `a` in name, state, peers and
// error and is still equal, until its handle gets another owner. Two default records are equal as
// well, since neither handle has an owner.
TEST(torrent_status, equal_by_torrent_alone)
{
    auto t = distinct_owner();
    auto other = distinct_owner();
    torrent_status a;
    a.handle = torrent_handle(t);
    torrent_status b;
    b.handle = torrent_handle(t);
    b.name = "different";
    b.state = torrent_status::seeding;
    b.num_peers = 12;
    b.errc = make_error_code(errors::invalid_torrent_handle);
    EXPECT_EQ(a, b);

    b.handle = torrent_handle(other);
    EXPECT_NE(a, b);
    EXPECT_NE(a, torrent_status());
    EXPECT_EQ(torrent_status(), torrent_status());
}

TEST(torrent_status, copy_keeps_references_move_empties_owned_members)
{
    auto t = distinct_owner();
    // Renames are recorded against a file index, so the same storage is needed both to make the
    // rename and to export the names.
    file_storage fs;
    fs.add_file("T/a", 1);
    fs.add_file("T/b", 1);

    torrent_status src;
    src.handle = torrent_handle(t);
    src.name = "name";
    src.save_path = "/save";
    src.error = "error text";
    src.current_tracker = "http://t/announce";
    src.pieces.resize(10, true);
    src.verified_pieces.resize(10, false);
    src.renamed_files.rename_file(fs, file_index_t(1), "T/c");
    src.num_peers = 3;

    // Copied before the move, so that it can stand in for the old contents once `src` has been
    // emptied.
    torrent_status const copy = src;
    EXPECT_EQ(copy.handle, src.handle);
    EXPECT_EQ(copy.name, "name");
    EXPECT_EQ(copy.pieces.size(), 10);
    EXPECT_TRUE(copy.pieces.all_set());
    EXPECT_EQ(copy.renamed_files.export_filenames(fs), src.renamed_files.export_filenames(fs));

    // The move takes the strings, bitfields and renames over; plain values such as num_peers must
    // arrive too.
    torrent_status const moved = std::move(src);
    EXPECT_EQ(moved.handle, copy.handle);
    EXPECT_EQ(moved.name, "name");
    EXPECT_EQ(moved.num_peers, 3);
    EXPECT_EQ(moved.renamed_files.export_filenames(fs).size(), 1u);
    // The source keeps nothing it owned.
    EXPECT_TRUE(src.name.empty() && src.save_path.empty() && src.error.empty() && src.current_tracker.empty());
    // The bitfields must come out empty in size, not merely with their bits cleared. The standard
    // leaves a moved-from string unspecified, so an empty source is a rule of this record that
    // these checks hold it to.
    EXPECT_EQ(src.pieces.size(), 0);
    EXPECT_EQ(src.verified_pieces.size(), 0);
    EXPECT_TRUE(src.renamed_files.export_filenames(fs).empty());
}
