// Local discovery between two sessions on a veth pair, in a network namespace the test makes: each
// finds the other by LSD alone, and the torrent moves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "quillon/session.hpp"
#include "support/network_namespace.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"

namespace quillon {
namespace {

std::vector<test::creator_file> const lsd_payload = {{"a.bin", 300'000}};

settings_pack lsd_settings(char const* address)
{
    settings_pack p = test::quiet_settings_without_logs();
    p.set_bool(settings_pack::enable_lsd, true);
    p.set_str(settings_pack::listen_interfaces, std::string(address) + ":0");
    // A torrent is announced every two seconds instead of every five minutes.
    p.set_int(settings_pack::local_service_announce_interval, 2);
    return p;
}

std::string find_each_other(std::shared_ptr<torrent_info const> const& ti, std::string const& seed_dir,
                            std::string const& download_dir, uid_t uid, gid_t gid)
{
    if (!test::become_namespace_root(uid, gid)) return "no root in the namespace";
    if (!test::set_link_up("lo") || !test::add_link("lsdq0", "veth", "lsdq1")) return "no veth pair";
    if (!test::set_link_up("lsdq0") || !test::set_link_up("lsdq1")
        || !test::change_address("lsdq0", "10.79.0.1", 24, true)
        || !test::change_address("lsdq1", "10.79.0.2", 24, true))
        return "setting up the links failed";

    session seeder(session_params(lsd_settings("10.79.0.1"), {}));
    test::transfer_log seed_log;
    if (!test::seed_torrent(seeder, seed_log, std::make_shared<torrent_info>(*ti), seed_dir))
        return "the seeder never seeded";

    session downloader(session_params(lsd_settings("10.79.0.2"), {}));
    add_torrent_params params;
    params.ti = std::make_shared<torrent_info>(*ti);
    params.save_path = download_dir;
    torrent_handle const h = downloader.add_torrent(params);
    test::transfer_log log;
    if (!test::wait_until(
            downloader, log, [&] { return log.torrents_finished > 0 || !log.errors.empty(); },
            std::chrono::seconds(20)))
        return "never finished: " + std::to_string(log.finished_pieces.size()) + " pieces";
    if (!log.errors.empty()) return log.errors.front();
    // Nothing but local discovery named the peers to each other.
    std::vector<alert*> alerts;
    seeder.pop_alerts(&alerts);
    if (test::alerts_of<lsd_peer_alert>(alerts).empty()) return "the seeder never heard the downloader";
    return "";
}

TEST(session_lsd, two_sessions_find_each_other_and_move_a_torrent)
{
    test::temp_folder seed_dir;
    test::temp_folder download_dir;
    auto const ti = test::make_shared_folder_torrent(seed_dir.path(), lsd_payload, 16384, create_flags::v1_only, 7);
    uid_t const uid = ::getuid();
    gid_t const gid = ::getgid();
    std::optional<std::string> const result = test::run_in_network_namespace(
        [&] { return find_each_other(ti, seed_dir.path(), download_dir.path(), uid, gid); });
    if (!result) GTEST_SKIP() << "no user and network namespaces here";
    EXPECT_EQ(*result, "");
}

} // namespace
} // namespace quillon
