// Adding torrents: the first failing check names the error, a duplicate is the first torrent
// again, and a new torrent is started, given its plugins, registered and queued.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "quillon/extensions.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/write_resume_data.hpp"
#include "support/metadata_fixtures.hpp"
#include "support/running_session.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

// A single-file v1 torrent, made by hand.
std::shared_ptr<torrent_info> v1_torrent(std::string const& name, int pieces = 2)
{
    using namespace test;
    std::string const info = dict({{"length", num(16384 * pieces)},
                                   {"name", str(name)},
                                   {"piece length", num(16384)},
                                   {"pieces", str(std::string(std::size_t(20 * pieces), 'p'))}});
    std::string const file = dict({{"info", info}});
    return std::make_shared<torrent_info>(std::span<char const>(file));
}

// A v2 torrent whose piece layer ends in an unknown (all-zero) hash: it loads, as the layer adds up
// to the root, but a torrent cannot take a layer cut short at that hash.
std::shared_ptr<torrent_info> v2_torrent_with_a_zero_piece_hash()
{
    using namespace test;
    std::string const layer = openssl_sha256(std::string(16384, 'a')) + std::string(32, '\0');
    std::string const root = openssl_sha256(layer);
    std::string const info = dict({{"file tree", dict({{"f", v2_file(2 * 16384, root)}})},
                                   {"meta version", num(2)},
                                   {"name", str("f")},
                                   {"piece length", num(16384)}});
    std::string const file = dict({{"info", info}, {"piece layers", dict({{root, str(layer)}})}});
    return std::make_shared<torrent_info>(std::span<char const>(file));
}

struct add_outcome
{
    torrent_handle handle;
    error_code ec;
    std::vector<alert*> alerts;
};

// Adds on the network thread, as the host's synchronous call does after its preparation.
add_outcome add(session& s, add_torrent_params p)
{
    test::drain(s);
    add_outcome out;
    out.handle = s.sync_call_ret([&](aux::session_impl& impl) { return impl.add_torrent(std::move(p), out.ec); });
    out.alerts = test::pop(s);
    return out;
}

// A plugin that counts the torrents it was asked about.
struct torrent_counting_plugin final : plugin
{
    std::shared_ptr<torrent_plugin> new_torrent(torrent_handle const&, client_data_t) override
    {
        ++asked;
        return nullptr;
    }
    std::atomic<int> asked{0};
};

TEST(session_add_torrent, the_first_failing_check_names_the_error)
{
    session s(test::quiet_params());
    test::temp_folder dir;
    auto const existing = v1_torrent("existing");
    add_torrent_params first = test::magnet_params();
    first.ti = existing;
    first.save_path = dir.path();
    ASSERT_TRUE(add(s, first).handle.is_valid());

    error_code bad_magnet;
    parse_magnet_uri("magnet:?xt=urn:btih:nothex", bad_magnet);
    ASSERT_TRUE(bad_magnet);

    auto const ti = v1_torrent("a");
    struct row
    {
        char const* what;
        std::function<void(add_torrent_params&)> set;
        error_code expected;
    };
    row const rows[] = {
        {"magnet that does not parse", [](add_torrent_params& p) { p.url = "MAGNET:?xt=urn:btih:nothex"; }, bad_magnet},
        // Every later check would fail too: the magnet link is looked at first.
        {"bad magnet before no metadata",
         [](add_torrent_params& p) {
             p.url = "magnet:?xt=urn:btih:nothex";
             p.ti = std::make_shared<torrent_info>(info_hash_t(test::filled_hash(1)));
         },
         bad_magnet},
        {"ti without metadata",
         [](add_torrent_params& p) { p.ti = std::make_shared<torrent_info>(info_hash_t(test::filled_hash(1))); },
         errors::no_metadata},
        {"v1 hash differing from ti",
         [&](add_torrent_params& p) {
             p.ti = ti;
             p.info_hashes.v1 = test::filled_hash(9);
         },
         errors::mismatching_info_hash},
        {"v2 hash differing from ti while v1 agrees",
         [&](add_torrent_params& p) {
             p.ti = ti;
             p.info_hashes = info_hash_t(ti->info_hashes().v1, test::filled_hash<sha256_hash>(9));
         },
         errors::mismatching_info_hash},
        {"no hash at all", [](add_torrent_params&) {}, errors::missing_info_hash_in_uri},
        {"duplicate with duplicate_is_error",
         [&](add_torrent_params& p) {
             p.ti = existing;
             p.flags |= torrent_flags::duplicate_is_error;
         },
         errors::duplicate_torrent},
        {"duplicate by hash alone with duplicate_is_error",
         [&](add_torrent_params& p) {
             p.info_hashes = existing->info_hashes();
             p.flags |= torrent_flags::duplicate_is_error;
         },
         errors::duplicate_torrent},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.what);
        add_torrent_params p = test::magnet_params({}, "named");
        r.set(p);
        add_outcome const out = add(s, std::move(p));
        EXPECT_EQ(out.ec, r.expected);
        EXPECT_FALSE(out.handle.is_valid());
        EXPECT_TRUE(test::alerts_of<torrent_added_alert>(out.alerts).empty());
        auto const added = test::alerts_of<add_torrent_alert>(out.alerts);
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0]->error, r.expected);
        EXPECT_FALSE(added[0]->handle.is_valid());
        EXPECT_EQ(added[0]->params.name, "named");
    }
    EXPECT_EQ(s.get_torrents().size(), 1u);

    // The synchronous host call throws what the alert reports, after the same alert.
    add_torrent_params dup = test::magnet_params(existing->info_hashes());
    dup.flags |= torrent_flags::duplicate_is_error;
    try
    {
        s.add_torrent(dup);
        ADD_FAILURE() << "a duplicate must throw";
    }
    catch (boost::system::system_error const& e)
    {
        EXPECT_EQ(e.code(), make_error_code(errors::duplicate_torrent));
    }
    error_code ec;
    EXPECT_FALSE(s.add_torrent(dup, ec).is_valid());
    EXPECT_EQ(ec, make_error_code(errors::duplicate_torrent));
}

TEST(session_add_torrent, a_torrent_that_fails_to_be_made_reports_its_error)
{
    session s(test::quiet_params());
    test::temp_folder dir;
    add_torrent_params p = test::magnet_params({}, "named");
    p.ti = v2_torrent_with_a_zero_piece_hash();
    p.save_path = dir.path();
    add_outcome const out = add(s, std::move(p));
    EXPECT_EQ(out.ec, errors::torrent_invalid_piece_layer);
    EXPECT_FALSE(out.handle.is_valid());
    auto const added = test::alerts_of<add_torrent_alert>(out.alerts);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->error, errors::torrent_invalid_piece_layer);
    EXPECT_TRUE(s.get_torrents().empty());
}

TEST(session_add_torrent, a_closing_session_refuses)
{
    session s(test::quiet_params());
    add_torrent_params p = test::magnet_params(info_hash_t(test::filled_hash(3)));
    error_code ec;
    s.sync_call([&](aux::session_impl& impl) {
        impl.abort();
        auto const r = impl.add_torrent_impl(p, ec);
        EXPECT_EQ(r.t, nullptr);
        EXPECT_FALSE(r.is_new);
    });
    EXPECT_EQ(ec, make_error_code(errors::session_is_closing));
}

TEST(session_add_torrent, dht_nodes_are_handed_on_even_when_adding_fails)
{
    session s(test::quiet_params());
    add_torrent_params p = test::magnet_params();
    // The port that does not fit would name another node: dropped.
    p.dht_nodes = {{"127.0.0.1", 6881}, {"127.0.0.2", 70000}};
    EXPECT_EQ(add(s, p).ec, make_error_code(errors::missing_info_hash_in_uri));
    std::vector<boost::asio::ip::udp::endpoint> nodes;
    for (int i = 0; i < 200 && nodes.empty(); ++i)
    {
        std::this_thread::sleep_for(10ms);
        nodes = s.sync_call_ret([](aux::session_impl& impl) { return impl.pending_dht_nodes(); });
    }
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0], boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 6881));
}

TEST(session_add_torrent, a_new_torrent_is_started_registered_and_queued)
{
    auto ext = std::make_shared<torrent_counting_plugin>();
    session_params params = test::quiet_params();
    params.extensions.push_back(ext);
    session s(std::move(params));
    test::temp_folder dir;

    auto const ti = v1_torrent("first");
    add_torrent_params p = test::magnet_params({}, "ignored for a torrent with metadata");
    p.ti = ti;
    p.save_path = dir.path();
    p.trackerid = "tid";
    int factory_calls = 0;
    p.extension_factories.push_back([&factory_calls](torrent_handle const& h, client_data_t) {
        EXPECT_TRUE(h.is_valid());
        ++factory_calls;
        return std::shared_ptr<torrent_plugin>();
    });
    add_outcome const out = add(s, p);
    ASSERT_FALSE(out.ec);
    ASSERT_TRUE(out.handle.is_valid());

    // torrent_added_alert first, then add_torrent_alert with the caller's record.
    std::vector<int> order;
    for (alert* a : out.alerts)
        if (a->type() == torrent_added_alert::alert_type || a->type() == add_torrent_alert::alert_type)
            order.push_back(a->type());
    EXPECT_EQ(order, (std::vector<int>{torrent_added_alert::alert_type, add_torrent_alert::alert_type}));
    auto const added = test::alerts_of<add_torrent_alert>(out.alerts);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0]->handle, out.handle);
    EXPECT_EQ(added[0]->params.ti, ti);
    EXPECT_EQ(added[0]->params.save_path, dir.path());
    EXPECT_EQ(added[0]->params.trackerid, "tid");
    EXPECT_EQ(added[0]->params.info_hashes, ti->info_hashes());
    EXPECT_TRUE(added[0]->params.extension_factories.empty());
    EXPECT_EQ(factory_calls, 1);
    EXPECT_EQ(ext->asked, 1);

    std::shared_ptr<aux::torrent> const t = out.handle.lock_torrent();
    EXPECT_TRUE(t->is_added());
    EXPECT_EQ(t->queue_position(), queue_position_t(0));
    EXPECT_TRUE(t->has_storage());
    EXPECT_EQ(s.find_torrent(ti->info_hashes().v1), out.handle);
    EXPECT_EQ(s.get_torrents(), std::vector<torrent_handle>{out.handle});

    // A magnet link in capitals: parsed, its url cleared, queued behind the first.
    add_torrent_params m = test::magnet_params();
    m.url = "MAGNET:?xt=urn:btih:" + std::string(40, 'a');
    add_outcome const second = add(s, m);
    ASSERT_FALSE(second.ec);
    auto const t2 = second.handle.lock_torrent();
    EXPECT_EQ(t2->info_hashes().v1, test::filled_hash(0xaa));
    ASSERT_NE(t2->stored_params(), nullptr);
    EXPECT_TRUE(t2->stored_params()->url.empty());
    EXPECT_EQ(t2->queue_position(), queue_position_t(1));

    // The same torrent again: the first handle, both alerts again, no second start or plugins.
    add_outcome const again = add(s, p);
    EXPECT_FALSE(again.ec);
    EXPECT_EQ(again.handle, out.handle);
    EXPECT_EQ(test::alerts_of<torrent_added_alert>(again.alerts).size(), 1u);
    auto const again_added = test::alerts_of<add_torrent_alert>(again.alerts);
    ASSERT_EQ(again_added.size(), 1u);
    EXPECT_FALSE(again_added[0]->error);
    EXPECT_EQ(factory_calls, 1);
    // Asked about the first torrent and the magnet link only.
    EXPECT_EQ(ext->asked, 2);
    for (std::string const& line : test::log_lines(again.alerts))
        EXPECT_EQ(line.find("creating torrent"), std::string::npos) << line;
    EXPECT_EQ(s.get_torrents().size(), 2u);
}

TEST(session_add_torrent, the_older_single_hash_names_a_torrent_without_metadata)
{
    session s(test::quiet_params());
    // On the network thread when nothing else names the torrent...
    add_torrent_params p = test::magnet_params();
    p.info_hash = test::filled_hash(5);
    add_outcome const out = add(s, p);
    ASSERT_FALSE(out.ec);
    EXPECT_EQ(out.handle.lock_torrent()->info_hashes(), info_hash_t(test::filled_hash(5)));

    // ...and by the host's call, which fills v1 before anything else.
    add_torrent_params q = test::magnet_params();
    q.info_hash = test::filled_hash(6);
    torrent_handle const h = s.add_torrent(q);
    EXPECT_EQ(h.lock_torrent()->info_hashes(), info_hash_t(test::filled_hash(6)));

    // With ti the older hash is ignored.
    test::temp_folder dir;
    add_torrent_params r = test::magnet_params();
    r.ti = v1_torrent("r");
    r.info_hash = test::filled_hash(7);
    r.save_path = dir.path();
    EXPECT_EQ(s.add_torrent(r).lock_torrent()->info_hashes(), r.ti->info_hashes());
}

TEST(session_add_torrent, async_adds_report_by_alert_with_an_absolute_save_path)
{
    session s(test::quiet_params());
    test::drain(s);
    add_torrent_params p = test::magnet_params(info_hash_t(test::filled_hash(8)));
    p.save_path = "relative/downloads";
    s.async_add_torrent(p);
    // A duplicate of it fails only through the alert.
    p.flags |= torrent_flags::duplicate_is_error;
    s.async_add_torrent(p);
    test::flush(s);
    auto const added = test::alerts_of<add_torrent_alert>(test::pop(s));
    ASSERT_EQ(added.size(), 2u);
    EXPECT_FALSE(added[0]->error);
    EXPECT_TRUE(added[0]->handle.is_valid());
    EXPECT_EQ(added[0]->params.save_path, (std::filesystem::current_path() / "relative/downloads").string());
    EXPECT_EQ(added[1]->error, make_error_code(errors::duplicate_torrent));

    // An empty save path throws before anything is posted.
    p.save_path.clear();
    EXPECT_THROW(s.async_add_torrent(p), boost::system::system_error);
    test::flush(s);
    EXPECT_TRUE(test::alerts_of<add_torrent_alert>(test::pop(s)).empty());
}

// The older resume data is merged after the save path is made absolute, so a save path it gives is
// taken as it is; the synchronous add makes no path absolute at all.
TEST(session_add_torrent, an_older_resume_save_path_is_taken_as_given)
{
    session s(test::quiet_params());
    test::drain(s);
    add_torrent_params resumed = test::magnet_params(info_hash_t(test::filled_hash(3)));
    resumed.save_path = "resumed/relative";

    add_torrent_params p = test::magnet_params(info_hash_t(test::filled_hash(3)));
    p.save_path = "given/relative";
    p.flags |= torrent_flags::use_resume_save_path;
    p.resume_data = write_resume_data_buf(resumed);
    s.async_add_torrent(p);
    test::flush(s);
    auto const added = test::alerts_of<add_torrent_alert>(test::pop(s));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_FALSE(added[0]->error) << added[0]->error.message();
    EXPECT_EQ(added[0]->params.save_path, "resumed/relative");

    // Without the flag the caller's path is the one made absolute.
    p.info_hashes = info_hash_t(test::filled_hash(4));
    p.flags &= ~torrent_flags::use_resume_save_path;
    s.async_add_torrent(p);
    test::flush(s);
    auto const again = test::alerts_of<add_torrent_alert>(test::pop(s));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0]->params.save_path, (std::filesystem::current_path() / "given/relative").string());
}

} // namespace
} // namespace quillon
