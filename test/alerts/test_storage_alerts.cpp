// The storage, file and resume-data alerts: class constants, exact messages, texts and names taken
// at construction, and reading every class back after the queue has grown.
#include "quillon/storage_alerts.hpp"

#include "alerts/alert_test_support.hpp"
#include "alerts/named_torrent.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/write_resume_data.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace quillon {
namespace {

using test::base_kind;
using test::describe;

using test::stand_in_torrent;
using test::stand_in_v1;
using test::stand_in_v2;

// A value without a name, for which the alerts show "unknown operation". It differs from
// operation_t::unknown, which is a named operation and reads "unknown". Should 47 ever get a name,
// this constant has to move up.
auto const past_last_operation = static_cast<operation_t>(47);

using storage_alerts = test::alert_test<stand_in_torrent>;

TEST_F(storage_alerts, every_class_reports_its_constants)
{
    namespace c = alert_category;
    error_code const e = errors::file_too_short;
    // The order of the constructor arguments is not uniform: file_error_alert and
    // save_resume_data_alert take the torrent last, the others right after the arena.
    // file_renamed_alert and storage_moved_alert take the new name or path before the old one.
    test::class_row const rows[] = {
        describe<file_renamed_alert>(7, "file_renamed", c::storage, 2, base_kind::torrent, arena, h, "b", "a",
                                     file_index_t(0)),
        describe<file_rename_failed_alert>(8, "file_rename_failed", c::storage, 2, base_kind::torrent, arena, h,
                                           file_index_t(0), e),
        describe<storage_moved_alert>(33, "storage_moved", c::storage, 2, base_kind::torrent, arena, h, "/b", "/a"),
        describe<storage_moved_failed_alert>(34, "storage_moved_failed", c::storage, 2, base_kind::torrent, arena, h, e,
                                             "", operation_t::unknown),
        describe<torrent_deleted_alert>(35, "torrent_deleted", c::storage, 2, base_kind::torrent, arena, h,
                                        info_hash_t(stand_in_v1)),
        describe<torrent_delete_failed_alert>(36, "torrent_delete_failed", c::error | c::storage, 2, base_kind::torrent,
                                              arena, h, e, info_hash_t(stand_in_v1)),
        describe<save_resume_data_alert>(37, "save_resume_data", c::storage, 2, base_kind::torrent, arena,
                                         add_torrent_params(), h),
        describe<save_resume_data_failed_alert>(38, "save_resume_data_failed", c::error | c::storage, 2,
                                                base_kind::torrent, arena, h, e),
        describe<file_error_alert>(43, "file_error", c::error | c::storage | c::status, 1, base_kind::torrent, arena, e,
                                   "f", operation_t::file_read, h),
        describe<fastresume_rejected_alert>(53, "fastresume_rejected", c::error | c::status, 2, base_kind::torrent,
                                            arena, h, e, "", operation_t::unknown),
        describe<cache_flushed_alert>(58, "cache_flushed", c::storage, 1, base_kind::torrent, arena, h),
        describe<file_prio_alert>(97, "file_prio", c::storage, 0, base_kind::torrent, arena, h),
        describe<oversized_file_alert>(98, "oversized_file", c::storage, 0, base_kind::torrent, arena, h),
    };
    for (auto const& row : rows) test::check_class(row);
}

TEST_F(storage_alerts, messages)
{
    error_code const short_file = errors::file_too_short;
    error_code const removed = errors::torrent_removed;
    // A move requested on a torrent being removed.
    error_code const aborted = boost::asio::error::operation_aborted;
    // With 300 characters the name alone is longer than the 200-byte buffer, so it could not come
    // out whole if it went through it.
    std::string const long_name(300, 'o');

    // The cases hold finished strings, not alerts, so each alert can be a temporary that is gone
    // once the list is built. The two deletion alerts take their prefix from the hashes passed to
    // them, not from the torrent: the v1 hash gives "111111" although h reads "abcdef", a hybrid
    // gives the start of its v2 hash, and empty hashes give "------". An error code of zero is not
    // left out there; its message is printed like any other.
    struct
    {
        std::string actual;
        std::string expected;
    } const cases[] = {
        {file_renamed_alert(arena, h, "dir/new.bin", "dir/old.bin", file_index_t(3)).message(),
         "abcdef: file 3 renamed from \"dir/old.bin\" to \"dir/new.bin\""},
        // Only the part before the names goes through the 200-byte buffer: a long name stays whole.
        {file_renamed_alert(arena, h, "n", long_name, file_index_t(0)).message(),
         "abcdef: file 0 renamed from \"" + long_name + "\" to \"n\""},
        {file_rename_failed_alert(arena, h, file_index_t(12), short_file).message(),
         "abcdef: failed to rename file 12: file too short"},
        {file_rename_failed_alert(arena, h, file_index_t(-1), test::long_error()).message(),
         "abcdef: failed to rename file -1: " + long_text},
        {storage_moved_alert(arena, h, "/new/path", "/old/path").message(),
         "abcdef moved storage from \"/old/path\" to: \"/new/path\""},
        {storage_moved_failed_alert(arena, h, short_file, "/a/b.bin", operation_t::file_rename).message(),
         "abcdef storage move failed. file_rename (/a/b.bin): file too short"},
        {storage_moved_failed_alert(arena, h, aborted, "", operation_t::unknown).message(),
         "abcdef storage move failed. unknown (): " + aborted.message()},
        {storage_moved_failed_alert(arena, h, short_file, "x", past_last_operation).message(),
         "abcdef storage move failed. unknown operation (x): file too short"},
        {torrent_deleted_alert(arena, h, info_hash_t(stand_in_v1)).message(), "111111 deleted"},
        {torrent_deleted_alert(arena, torrent_alert_origin(), info_hash_t(stand_in_v1, stand_in_v2)).message(),
         "abcdef deleted"},
        {torrent_deleted_alert(arena, h, info_hash_t()).message(), "------ deleted"},
        {torrent_delete_failed_alert(arena, h, short_file, info_hash_t(stand_in_v1)).message(),
         "111111 torrent deletion failed: file too short"},
        {torrent_delete_failed_alert(arena, torrent_alert_origin(), error_code(), info_hash_t()).message(),
         "------ torrent deletion failed: " + error_code().message()},
        {save_resume_data_alert(arena, add_torrent_params(), h).message(), "abcdef resume data generated"},
        {save_resume_data_failed_alert(arena, h, removed).message(),
         "abcdef resume data was not generated: torrent removed"},
        {file_error_alert(arena, short_file, "/a/b.bin", operation_t::file_open, h).message(),
         "abcdef file_open (/a/b.bin) error: file too short"},
        {file_error_alert(arena, short_file, "c", past_last_operation, h).message(),
         "abcdef unknown operation (c) error: file too short"},
        // No blank between the operation and the parenthesis.
        {fastresume_rejected_alert(arena, h, short_file, "/a/b.bin", operation_t::file_stat).message(),
         "abcdef fast resume rejected. file_stat(/a/b.bin): file too short"},
        {fastresume_rejected_alert(arena, h, short_file, "", operation_t::unknown).message(),
         "abcdef fast resume rejected. unknown(): file too short"},
        {fastresume_rejected_alert(arena, h, short_file, "", past_last_operation).message(),
         "abcdef fast resume rejected. unknown operation(): file too short"},
        {cache_flushed_alert(arena, h).message(), "abcdef"},
        {file_prio_alert(arena, h).message(), "abcdef file priorities updated"},
        {oversized_file_alert(arena, h).message(), "abcdef has an oversized file"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports all the wrong texts.
    for (auto const& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST_F(storage_alerts, aborted_move_is_asios_operation_aborted)
{
    storage_moved_failed_alert const a(arena, torrent_alert_origin(), boost::asio::error::operation_aborted, "",
                                       operation_t::unknown);
    EXPECT_EQ(a.error, boost::asio::error::operation_aborted);
    // The text is spelled out here, whereas the test above asks the code for its message. It comes
    // from the system's error category, so this line depends on the platform's wording.
    EXPECT_EQ(a.message(), "------ storage move failed. unknown (): Operation canceled");
}

TEST_F(storage_alerts, texts_and_names_taken_at_construction)
{
    error_code const short_file = errors::file_too_short;

    file_renamed_alert const renamed(arena, h, "new.bin", "old.bin", file_index_t(4));
    EXPECT_EQ(renamed.index, file_index_t(4));
    // In this class name is the new file name. Read as a torrent_alert, an alert gives the
    // torrent's name instead, as the file_prio_alert check in the last test shows.
    EXPECT_EQ(renamed.name, "new.bin");
    EXPECT_STREQ(renamed.new_name(), "new.bin");
    EXPECT_STREQ(renamed.old_name(), "old.bin");

    storage_moved_alert const moved(arena, h, "/to", "/from");
    // The path is available twice: as a string member and as a text kept in the arena, which
    // storage_path() returns. Both must agree as long as the arena accepts the text.
    EXPECT_EQ(moved.path, "/to");
    EXPECT_STREQ(moved.storage_path(), "/to");
    EXPECT_STREQ(moved.old_path(), "/from");

    storage_moved_failed_alert const move_failed(arena, h, short_file, "/f", past_last_operation);
    // The operation is already a name when the alert is built, so even a value without a name
    // gives a readable text. STREQ compares the characters, while EXPECT_EQ on two C strings would
    // compare addresses.
    EXPECT_STREQ(move_failed.operation, "unknown operation");
    EXPECT_STREQ(move_failed.file_path(), "/f");
    fastresume_rejected_alert const rejected(arena, h, short_file, "/r", operation_t::check_resume);
    EXPECT_STREQ(rejected.operation, "check_resume");
    EXPECT_STREQ(rejected.file_path(), "/r");
    EXPECT_EQ(rejected.msg, "file too short");
    EXPECT_STREQ(fastresume_rejected_alert(arena, h, short_file, "", past_last_operation).operation,
                 "unknown operation");

    file_error_alert const file_failed(arena, short_file, "/data/x", operation_t::file_write, h);
    EXPECT_EQ(file_failed.file, "/data/x");
    EXPECT_STREQ(file_failed.filename(), "/data/x");
    EXPECT_EQ(file_failed.msg, "file too short");
    // Here the operation is also kept as the enum value, so a caller can test it without comparing
    // names.
    EXPECT_EQ(file_failed.op, operation_t::file_write);

    EXPECT_EQ(save_resume_data_failed_alert(arena, h, errors::torrent_removed).msg, "torrent removed");

    // The best hash: the v2 hash cut to 20 bytes when there is one.
    torrent_delete_failed_alert const delete_failed(arena, h, short_file, info_hash_t(stand_in_v1, stand_in_v2));
    // These 40 digits are the start of the v2 hash and show that it wins over the v1 hash. Nothing
    // is lost by the cut, because info_hashes keeps both hashes in full.
    EXPECT_EQ(delete_failed.info_hash, test::digest_from_hex("abcdef0123456789abcdef0123456789abcdef01"));
    EXPECT_EQ(delete_failed.info_hashes, info_hash_t(stand_in_v1, stand_in_v2));
    EXPECT_EQ(delete_failed.msg, "file too short");
    EXPECT_EQ(torrent_deleted_alert(arena, h, info_hash_t(stand_in_v1)).info_hash, stand_in_v1);
}

TEST(save_resume_data_alert, writes_the_resume_data_once_and_sets_the_best_hash)
{
    alert_string_arena arena;
    auto const t = stand_in_torrent();
    torrent_alert_origin const h = t->alert_origin();

    add_torrent_params hybrid;
    hybrid.info_hashes = info_hash_t(stand_in_v1, stand_in_v2);
    hybrid.name = "saved";
    hybrid.trackers = {"http://a/announce", "http://b/announce"};
    hybrid.save_path = "/downloads";
    // The expected entry has to be written before the move below, which takes the name and the
    // trackers out of hybrid.
    entry const expected = write_resume_data(hybrid);
    // Remembers where the tracker list lives. Finding the same address in the alert shows that the
    // parameters were moved and not copied.
    auto const* const trackers = hybrid.trackers.data();

    save_resume_data_alert const saved(arena, std::move(hybrid), h);
    EXPECT_EQ(saved.params.trackers.data(), trackers);
    EXPECT_EQ(saved.params.name, "saved");
    // The test never sets info_hash itself; the alert fills it in from info_hashes. With both
    // hashes present it is the cut v2 hash, and with v1 alone, as at the end of this test, it is
    // the v1 hash.
    EXPECT_EQ(saved.params.info_hash, test::digest_from_hex("abcdef0123456789abcdef0123456789abcdef01"));
    // Stops the test before the pointer is followed in the next check.
    ASSERT_NE(saved.resume_data, nullptr);
    EXPECT_EQ(*saved.resume_data, expected);
    // The alert is the sole owner of the entry, so no second holder can change it behind the
    // alert's back.
    EXPECT_EQ(saved.resume_data.use_count(), 1);

    add_torrent_params v1_only;
    v1_only.info_hashes = info_hash_t(stand_in_v1);
    EXPECT_EQ(save_resume_data_alert(arena, std::move(v1_only), h).params.info_hash, stand_in_v1);
}

TEST_F(storage_alerts, refused_texts_read_empty)
{
    // Hides the arena of the fixture. This one, built with 4, is too small for any of the texts
    // used below.
    alert_string_arena arena(4);
    error_code const short_file = errors::file_too_short;
    file_renamed_alert const renamed(arena, torrent_alert_origin(), "new name", "old name", file_index_t(1));
    EXPECT_STREQ(renamed.new_name(), "");
    EXPECT_STREQ(renamed.old_name(), "");
    // The string member does not depend on the arena and keeps the whole name. The message is
    // built from the arena texts, which is why the quotes in it stay empty.
    EXPECT_EQ(renamed.name, "new name");
    EXPECT_EQ(renamed.message(), "------: file 1 renamed from \"\" to \"\"");

    file_error_alert const failed(arena, short_file, "a long path", operation_t::file_read, torrent_alert_origin());
    EXPECT_STREQ(failed.filename(), "");
    // As with the renamed file, the member still has the path although filename() reads empty.
    // Code that must not lose the path under a full arena has to read the member.
    EXPECT_EQ(failed.file, "a long path");
}

// Enough alerts of every class to grow the queue many times over; each must read back intact.
TEST_F(storage_alerts, survive_relocation_when_the_queue_grows)
{
    constexpr int rounds = 200;
    // The type numbers in the order in which the first lambda adds the alerts. per_round is
    // derived from this list, giving 13 alerts a round and 2600 in all, so a new class needs an
    // entry here and an emplace call at the same place.
    constexpr int types[] = {7, 8, 33, 34, 35, 36, 37, 38, 43, 53, 58, 97, 98};
    constexpr int per_round = static_cast<int>(std::size(types));
    // At 300 characters the text is too long for the space that a string object usually has inside
    // itself. The strings therefore own heap memory, which a faulty relocation would lose or free
    // twice.
    std::string const path(300, 'p');

    // Where each round's saved tracker list lives, to see that relocation moves it.
    std::vector<std::string const*> trackers;

    test::check_after_queue_growth(
        rounds, per_round,
        [&](aux::alert_manager& manager, int i) {
            // The round number at the end makes each path unique, so an alert that reads back
            // another round's text is caught.
            std::string const file = path + std::to_string(i);
            file_index_t const index(i);
            manager.emplace_alert<file_renamed_alert>(h, file, "old", index);
            // The code's value is the round number, while its message is the same long text in all
            // rounds. That holds for round 0 too, where the value is zero.
            manager.emplace_alert<file_rename_failed_alert>(h, index, test::long_error(i));
            manager.emplace_alert<storage_moved_alert>(h, file, "/old");
            manager.emplace_alert<storage_moved_failed_alert>(h, test::long_error(i), file, operation_t::file_copy);
            manager.emplace_alert<torrent_deleted_alert>(h, info_hash_t(stand_in_v1));
            manager.emplace_alert<torrent_delete_failed_alert>(h, test::long_error(i),
                                                               info_hash_t(stand_in_v1, stand_in_v2));
            add_torrent_params params;
            params.name = file;
            params.trackers.assign(2, path);
            // The address must be taken after assign, which allocates the buffer, and before the
            // move in the next statement, which leaves params without it. Moving the alert when
            // the queue grows must keep this address as well.
            trackers.push_back(params.trackers.data());
            manager.emplace_alert<save_resume_data_alert>(std::move(params), h);
            manager.emplace_alert<save_resume_data_failed_alert>(h, test::long_error(i));
            manager.emplace_alert<file_error_alert>(test::long_error(i), file, operation_t::file_read, h);
            manager.emplace_alert<fastresume_rejected_alert>(h, test::long_error(i), file, operation_t::file_stat);
            manager.emplace_alert<cache_flushed_alert>(h);
            manager.emplace_alert<file_prio_alert>(h);
            manager.emplace_alert<oversized_file_alert>(h);
        },
        [&](alert* const* round, int i) {
            std::string const file = path + std::to_string(i);
            // Checks the order before the casts below rely on it. A misplaced alert is reported
            // here by its number, before a cast throws.
            for (int k = 0; k < per_round; ++k) EXPECT_EQ(round[k]->type(), types[k]);
            auto const& renamed = dynamic_cast<file_renamed_alert const&>(*round[0]);
            EXPECT_EQ(renamed.name, file);
            // new_name() returns a C string, but the other side is a std::string, so the
            // characters are compared.
            EXPECT_EQ(renamed.new_name(), file);
            EXPECT_EQ(renamed.index, file_index_t(i));
            EXPECT_EQ(dynamic_cast<file_rename_failed_alert const&>(*round[1]).error.value(), i);
            EXPECT_EQ(dynamic_cast<storage_moved_alert const&>(*round[2]).storage_path(), file);
            EXPECT_EQ(dynamic_cast<storage_moved_failed_alert const&>(*round[3]).file_path(), file);
            EXPECT_EQ(round[4]->message(), "111111 deleted");
            EXPECT_EQ(dynamic_cast<torrent_delete_failed_alert const&>(*round[5]).msg, long_text);
            auto const& saved = dynamic_cast<save_resume_data_alert const&>(*round[6]);
            // An equal address shows that neither the constructor nor any later relocation copied
            // the tracker list. A copy would still pass the check of the name below.
            EXPECT_EQ(saved.params.trackers.data(), trackers[std::size_t(i)]);
            EXPECT_EQ(saved.params.name, file);
            // Ends the check of this round only, since a failed ASSERT returns from the lambda and
            // not from the test.
            ASSERT_NE(saved.resume_data, nullptr);
            // The entry was written from the parameters during construction, so it must hold the
            // same name as params does after the move.
            EXPECT_EQ(saved.resume_data->find_key("name")->string(), file);
            EXPECT_EQ(dynamic_cast<save_resume_data_failed_alert const&>(*round[7]).msg, long_text);
            auto const& file_failed = dynamic_cast<file_error_alert const&>(*round[8]);
            EXPECT_EQ(file_failed.file, file);
            EXPECT_EQ(file_failed.filename(), file);
            EXPECT_EQ(dynamic_cast<fastresume_rejected_alert const&>(*round[9]).file_path(), file);
            EXPECT_EQ(round[10]->message(), "abcdef");
            // Read through the base class on purpose: this name is the torrent's, and it too must
            // survive the relocation.
            EXPECT_EQ(dynamic_cast<torrent_alert const&>(*round[11]).name, "stand-in");
            test::expect_messages(round, per_round);
        });
}

} // namespace
} // namespace quillon
