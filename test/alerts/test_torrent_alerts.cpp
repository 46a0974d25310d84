// The torrent lifecycle and state alerts: class constants, exact messages, values computed at
// construction, records that move in whole, and reading every class back after the queue has grown.
#include "quillon/torrent_alerts.hpp"

#include "alerts/alert_test_support.hpp"
#include "alerts/named_torrent.hpp"
#include "support/metadata_fixtures.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/posted_failure.hpp"
#include "quillon/torrent_info.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillon {
namespace {

using test::base_kind;
using test::describe;

using test::stand_in_torrent;
using test::stand_in_v1;
using test::stand_in_v2;

// Metadata named `name` with one 16 KiB file.
std::shared_ptr<torrent_info> metadata_named(std::string const& name)
{
    error_code ec;
    std::shared_ptr<torrent_info> ti = test::parse(test::dict({{"length", test::num(16384)},
                                                               {"name", test::str(name)},
                                                               {"piece length", test::num(16384)},
                                                               {"pieces", test::str(std::string(20, 'p'))}}),
                                                   ec);
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

using torrent_alerts = test::alert_test<stand_in_torrent>;

TEST_F(torrent_alerts, every_class_reports_its_constants)
{
    namespace c = alert_category;
    test::class_row const rows[] = {
        describe<torrent_added_alert>(3, "torrent_added", c::status, 0, base_kind::torrent, arena, h),
        describe<torrent_removed_alert>(4, "torrent_removed", c::status, 2, base_kind::torrent, arena, h, info_hash_t(),
                                        client_data_t()),
        describe<state_changed_alert>(10, "state_changed", c::status, 1, base_kind::torrent, arena, h,
                                      torrent_status::seeding, torrent_status::finished),
        describe<torrent_finished_alert>(26, "torrent_finished", c::status, 1, base_kind::torrent, arena, h),
        describe<torrent_paused_alert>(39, "torrent_paused", c::status, 1, base_kind::torrent, arena, h),
        describe<torrent_resumed_alert>(40, "torrent_resumed", c::status, 1, base_kind::torrent, arena, h),
        describe<torrent_checked_alert>(41, "torrent_checked", c::status, 1, base_kind::torrent, arena, h),
        describe<metadata_failed_alert>(44, "metadata_failed", c::error, 0, base_kind::torrent, arena, h,
                                        errors::mismatching_info_hash),
        describe<metadata_received_alert>(45, "metadata_received", c::status, 0, base_kind::torrent, arena, h),
        describe<anonymous_mode_alert>(59, "anonymous_mode", c::error, 0, base_kind::torrent, arena, h,
                                       anonymous_mode_alert::tracker_no_anonymous, "http://t"),
        describe<torrent_error_alert>(64, "torrent_error", c::error | c::status, 1, base_kind::torrent, arena, h,
                                      error_code(), "f"),
        describe<torrent_need_cert_alert>(65, "torrent_need_cert", c::status, 2, base_kind::torrent, arena, h),
        describe<add_torrent_alert>(67, "add_torrent", c::status, 2, base_kind::torrent, arena, h, add_torrent_params(),
                                    error_code()),
        describe<state_update_alert>(68, "state_update", c::status, 1, base_kind::alert, arena,
                                     std::vector<torrent_status>()),
        describe<torrent_conflict_alert>(99, "torrent_conflict", c::error, 1, base_kind::torrent, arena, h,
                                         torrent_handle(), nullptr),
    };
    for (auto const& row : rows) test::check_class(row);
}

TEST_F(torrent_alerts, messages)
{
    std::string const long_name(700, 'n');
    error_code const duplicate = errors::duplicate_torrent;

    add_torrent_params from_hash;
    from_hash.info_hashes = info_hash_t(stand_in_v1, stand_in_v2);
    add_torrent_params from_url = from_hash;
    from_url.url = "magnet:?xt=urn:btih:1111111111111111111111111111111111111111";
    add_torrent_params named = from_url;
    named.name = "given name";
    add_torrent_params with_metadata = named;
    with_metadata.ti = metadata_named("metadata name");
    add_torrent_params long_named;
    long_named.name = long_name;

    auto const state_text = [&](torrent_status::state_t s) {
        return state_changed_alert(arena, h, s, torrent_status::downloading).message();
    };

    struct
    {
        std::string actual;
        std::string expected;
    } const cases[] = {
        {torrent_added_alert(arena, h).message(), "abcdef added"},
        // Removed and deleted torrents print their own hashes, not the handle's.
        {torrent_removed_alert(arena, torrent_alert_origin(), info_hash_t(stand_in_v1, stand_in_v2), client_data_t())
             .message(),
         "abcdef removed"},
        {torrent_removed_alert(arena, h, info_hash_t(stand_in_v1), client_data_t()).message(), "111111 removed"},
        {torrent_removed_alert(arena, h, info_hash_t(), client_data_t()).message(), "------ removed"},
        {state_text(torrent_status::queued_for_checking), "abcdef: state changed to: checking (q)"},
        {state_text(torrent_status::checking_files), "abcdef: state changed to: checking"},
        {state_text(torrent_status::downloading_metadata), "abcdef: state changed to: dl metadata"},
        {state_text(torrent_status::downloading), "abcdef: state changed to: downloading"},
        {state_text(torrent_status::finished), "abcdef: state changed to: finished"},
        {state_text(torrent_status::seeding), "abcdef: state changed to: seeding"},
        {state_text(torrent_status::allocating), "abcdef: state changed to: allocating"},
        {state_text(torrent_status::checking_resume_data), "abcdef: state changed to: checking (r)"},
        {state_text(static_cast<torrent_status::state_t>(8)), "abcdef: state changed to: unknown"},
        {torrent_finished_alert(arena, h).message(), "abcdef torrent finished downloading"},
        {torrent_paused_alert(arena, h).message(), "abcdef paused"},
        {torrent_resumed_alert(arena, h).message(), "abcdef resumed"},
        {torrent_checked_alert(arena, h).message(), "abcdef checked"},
        {metadata_failed_alert(arena, h, errors::mismatching_info_hash).message(), "abcdef invalid metadata received"},
        {metadata_received_alert(arena, h).message(), "abcdef metadata successfully received"},
        {anonymous_mode_alert(arena, h, anonymous_mode_alert::tracker_no_anonymous, "http://tracker/announce")
             .message(),
         "abcdef: tracker_no_anonymous: http://tracker/announce"},
        {anonymous_mode_alert(arena, h, anonymous_mode_alert::kind_t(5), "x").message(), "abcdef: unknown: x"},
        {torrent_error_alert(arena, h, duplicate, "ssl certificate").message(),
         "abcdef ERROR: (19 torrent already exists in session) ssl certificate"},
        {torrent_error_alert(arena, h, error_code(), "unknown error").message(), "abcdef ERROR: unknown error"},
        // Over-long: the formatted part is cut to 399 characters.
        {torrent_error_alert(arena, h, test::long_error(), "f").message(),
         "abcdef" + (" ERROR: (7 " + long_text).substr(0, 399)},
        {torrent_need_cert_alert(arena, h).message(), "abcdef needs SSL certificate"},
        {add_torrent_alert(arena, h, with_metadata, error_code()).message(), "added torrent: metadata name"},
        {add_torrent_alert(arena, torrent_alert_origin(), with_metadata, duplicate).message(),
         "failed to add torrent \"metadata name\": [quillon] torrent already exists in session"},
        {add_torrent_alert(arena, h, named, duplicate).message(),
         "failed to add torrent \"given name\": [quillon] torrent already exists in session"},
        {add_torrent_alert(arena, h, from_url, duplicate).message(),
         "failed to add torrent \"" + from_url.url + "\": [quillon] torrent already exists in session"},
        {add_torrent_alert(arena, h, from_hash, duplicate).message(),
         "failed to add torrent \"abcdef0123456789abcdef0123456789abcdef01\": [quillon] torrent already exists "
         "in session"},
        {add_torrent_alert(arena, h, add_torrent_params(), error_code()).message(),
         "added torrent: 0000000000000000000000000000000000000000"},
        // Over-long: cut to 599 characters.
        {add_torrent_alert(arena, h, long_named, duplicate).message(),
         ("failed to add torrent \"" + long_name).substr(0, 599)},
        {state_update_alert(arena, {}).message(), "state updates for 0 torrents"},
        {state_update_alert(arena, std::vector<torrent_status>(2)).message(), "state updates for 2 torrents"},
        {torrent_conflict_alert(arena, h, torrent_handle(), with_metadata.ti).message(),
         "abcdef has a conflict with another torrent"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST_F(torrent_alerts, gone_torrent_prints_dashes)
{
    auto t = stand_in_torrent();
    torrent_alert_origin const h = t->alert_origin();
    torrent_paused_alert const paused(arena, h);
    t.reset();
    EXPECT_EQ(paused.message(), "------ paused");
    EXPECT_EQ(paused.name, "stand-in");
    EXPECT_EQ(torrent_removed_alert(arena, h, info_hash_t(stand_in_v1, stand_in_v2), client_data_t()).message(),
              "abcdef removed");
}

TEST_F(torrent_alerts, values_computed_at_construction)
{
    add_torrent_params hybrid;
    hybrid.info_hashes = info_hash_t(stand_in_v1, stand_in_v2);
    add_torrent_alert const added(arena, h, std::move(hybrid), error_code());
    EXPECT_EQ(added.params.info_hash, info_hash_t(stand_in_v1, stand_in_v2).get_best());
    EXPECT_EQ(added.params.info_hash, test::digest_from_hex("abcdef0123456789abcdef0123456789abcdef01"));

    add_torrent_params v1_only;
    v1_only.info_hashes = info_hash_t(stand_in_v1);
    v1_only.info_hash = test::digest_from_hex("2222222222222222222222222222222222222222");
    EXPECT_EQ(add_torrent_alert(arena, h, std::move(v1_only), error_code()).params.info_hash, stand_in_v1);

    int host_value = 0;
    torrent_removed_alert const removed(arena, h, info_hash_t(stand_in_v1, stand_in_v2), client_data_t(&host_value));
    EXPECT_EQ(removed.info_hash, added.params.info_hash);
    EXPECT_EQ(removed.info_hashes, info_hash_t(stand_in_v1, stand_in_v2));
    EXPECT_EQ(removed.client_data.get<int>(), &host_value);
    EXPECT_EQ(torrent_removed_alert(arena, h, info_hash_t(stand_in_v1), client_data_t()).info_hash, stand_in_v1);

    EXPECT_FALSE(torrent_need_cert_alert(arena, h).error);
    state_changed_alert const changed(arena, h, torrent_status::seeding, torrent_status::finished);
    EXPECT_EQ(changed.state, torrent_status::seeding);
    EXPECT_EQ(changed.prev_state, torrent_status::finished);

    torrent_error_alert const failed(arena, h, errors::timed_out, "tracker.pem");
    EXPECT_STREQ(failed.filename(), "tracker.pem");
    EXPECT_EQ(failed.error, errors::timed_out);
    EXPECT_EQ(failed.name, "stand-in");
}

// Work posted to a torrent that throws: each kind of failure is posted whatever the mask, and a
// system error shows its bare text, without Boost's " [quillon:19]".
TEST(torrent_error_alert, reports_failures_of_posted_work)
{
    aux::alert_manager manager(10, alert_category_t());
    auto const t = stand_in_torrent();
    torrent_alert_origin const h = t->alert_origin();
    auto const fail = [&](auto const& thrown, torrent_alert_origin const& target) {
        try
        {
            throw thrown;
        }
        catch (...)
        {
            aux::post_failure<torrent_error_alert>(manager, std::current_exception(), target);
        }
    };
    fail(system_error(errors::make_error_code(errors::duplicate_torrent)), h);
    fail(std::invalid_argument("bad piece index"), h);
    fail(7, h);
    fail(std::runtime_error("late"), torrent_alert_origin());

    std::vector<alert*> batch;
    manager.get_all(batch);
    ASSERT_EQ(batch.size(), 4u);
    EXPECT_EQ(batch[0]->message(),
              "abcdef ERROR: (19 torrent already exists in session) torrent already exists in session");
    EXPECT_EQ(dynamic_cast<torrent_error_alert const&>(*batch[0]).error, errors::duplicate_torrent);
    EXPECT_EQ(batch[1]->message(), "abcdef ERROR: bad piece index");
    EXPECT_FALSE(dynamic_cast<torrent_error_alert const&>(*batch[1]).error);
    EXPECT_EQ(batch[2]->message(), "abcdef ERROR: unknown error");
    EXPECT_STREQ(dynamic_cast<torrent_error_alert const&>(*batch[2]).filename(), "unknown error");
    EXPECT_EQ(batch[3]->message(), "------ ERROR: late");
}

TEST_F(torrent_alerts, refused_file_name_reads_empty)
{
    alert_string_arena arena(4);
    torrent_error_alert const a(arena, torrent_alert_origin(), error_code(), "a file name");
    EXPECT_STREQ(a.filename(), "");
    EXPECT_EQ(a.message(), "------ ERROR: ");
}

TEST_F(torrent_alerts, records_move_in_whole)
{
    auto const other = stand_in_torrent();

    add_torrent_params params;
    params.trackers = {"http://a/announce", "http://b/announce"};
    params.ti = metadata_named("moved");
    auto const* const trackers = params.trackers.data();
    auto const* const metadata = params.ti.get();
    add_torrent_alert const added(arena, h, std::move(params), error_code());
    EXPECT_EQ(added.params.trackers.data(), trackers);
    EXPECT_EQ(added.params.ti.get(), metadata);
    EXPECT_EQ(added.params.ti.use_count(), 1);

    std::vector<torrent_status> snapshots(3);
    snapshots[1].name = std::string(100, 's');
    auto const* const status = snapshots.data();
    state_update_alert const updates(arena, std::move(snapshots));
    EXPECT_EQ(updates.status.data(), status);
    EXPECT_EQ(updates.status[1].name, std::string(100, 's'));

    auto ti = metadata_named("conflict");
    auto const* const conflicting_metadata = ti.get();
    torrent_conflict_alert const conflict(arena, h, other->handle(), std::move(ti));
    EXPECT_EQ(conflict.metadata.get(), conflicting_metadata);
    EXPECT_EQ(conflict.metadata.use_count(), 1);
    EXPECT_EQ(conflict.conflicting_torrent, other->handle());
}

// Enough alerts of every class to grow the queue many times over; each must read back intact, and
// the moved records keep their storage.
TEST_F(torrent_alerts, survive_relocation_when_the_queue_grows)
{
    constexpr int rounds = 200;
    constexpr int types[] = {3, 4, 10, 26, 39, 40, 41, 44, 45, 59, 64, 65, 67, 68, 99};
    constexpr int per_round = static_cast<int>(std::size(types));
    auto const metadata = metadata_named("conflict");
    std::string const file(300, 'f');

    std::vector<std::string const*> trackers;
    std::vector<torrent_status const*> snapshots;

    test::check_after_queue_growth(
        rounds, per_round,
        [&](aux::alert_manager& manager, int i) {
            manager.emplace_alert<torrent_added_alert>(h);
            manager.emplace_alert<torrent_removed_alert>(h, info_hash_t(stand_in_v1, stand_in_v2), client_data_t());
            manager.emplace_alert<state_changed_alert>(h, torrent_status::state_t(i % 8), torrent_status::downloading);
            manager.emplace_alert<torrent_finished_alert>(h);
            manager.emplace_alert<torrent_paused_alert>(h);
            manager.emplace_alert<torrent_resumed_alert>(h);
            manager.emplace_alert<torrent_checked_alert>(h);
            manager.emplace_alert<metadata_failed_alert>(h, errors::invalid_swarm_metadata);
            manager.emplace_alert<metadata_received_alert>(h);
            manager.emplace_alert<anonymous_mode_alert>(h, anonymous_mode_alert::tracker_no_anonymous, file);
            manager.emplace_alert<torrent_error_alert>(h, test::long_error(i), file + std::to_string(i));
            manager.emplace_alert<torrent_need_cert_alert>(h);
            add_torrent_params params;
            params.name = "torrent " + std::to_string(i);
            params.trackers.assign(3, file);
            trackers.push_back(params.trackers.data());
            manager.emplace_alert<add_torrent_alert>(h, std::move(params), error_code());
            std::vector<torrent_status> status(2);
            status[0].name = file;
            snapshots.push_back(status.data());
            manager.emplace_alert<state_update_alert>(std::move(status));
            manager.emplace_alert<torrent_conflict_alert>(h, h.handle, metadata);
        },
        [&](alert* const* round, int i) {
            for (int k = 0; k < per_round; ++k) EXPECT_EQ(round[k]->type(), types[k]);
            EXPECT_EQ(dynamic_cast<torrent_added_alert const&>(*round[0]).name, "stand-in");
            EXPECT_EQ(round[1]->message(), "abcdef removed");
            EXPECT_EQ(dynamic_cast<state_changed_alert const&>(*round[2]).state, i % 8);
            EXPECT_EQ(dynamic_cast<anonymous_mode_alert const&>(*round[9]).str, file);
            auto const& error = dynamic_cast<torrent_error_alert const&>(*round[10]);
            EXPECT_EQ(error.filename(), file + std::to_string(i));
            EXPECT_EQ(error.error.value(), i);
            auto const& added = dynamic_cast<add_torrent_alert const&>(*round[12]);
            EXPECT_EQ(added.params.trackers.data(), trackers[std::size_t(i)]);
            EXPECT_EQ(added.params.trackers[2], file);
            EXPECT_EQ(added.message(), "added torrent: torrent " + std::to_string(i));
            auto const& updates = dynamic_cast<state_update_alert const&>(*round[13]);
            EXPECT_EQ(updates.status.data(), snapshots[std::size_t(i)]);
            EXPECT_EQ(updates.status[0].name, file);
            EXPECT_EQ(dynamic_cast<torrent_conflict_alert const&>(*round[14]).metadata, metadata);
            test::expect_messages(round, per_round);
        });
}

} // namespace
} // namespace quillon
