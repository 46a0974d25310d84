// Two sessions on 127.0.0.1 moving a torrent made with the engine's own creator: the files, the
// alerts a transfer test counts, the waits on them and what a finished download must show.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quillon/add_torrent_params.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/list_files.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/session.hpp"
#include "quillon/socket_type.hpp"
#include "quillon/stats_alerts.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/alert_helpers.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace quillon::test {

struct creator_file
{
    std::string name;
    std::size_t size;
};

// Writes random files below `dir`/shared and makes their torrent with the engine's creator.
inline std::shared_ptr<torrent_info> make_shared_folder_torrent(std::string const& dir,
                                                                std::vector<creator_file> const& files, int piece_size,
                                                                create_flags_t flags, unsigned seed)
{
    std::filesystem::create_directories(dir + "/shared");
    std::mt19937 random(seed);
    for (auto const& f : files)
    {
        std::string content(f.size, '\0');
        for (char& c : content) c = char(random());
        write_file(dir + "/shared/" + f.name, content);
    }
    create_torrent ct(list_files(dir + "/shared"), piece_size, flags);
    error_code ec;
    set_piece_hashes(ct, dir, {}, ec);
    if (ec) throw system_error(ec);
    std::vector<char> const buf = ct.generate_buf();
    return std::make_shared<torrent_info>(std::span<char const>(buf));
}

// A session's alerts as a transfer test counts them, popped while waiting.
struct transfer_log
{
    std::vector<int> finished_pieces;
    int torrents_finished = 0;
    int hash_failures = 0;
    int caches_flushed = 0;
    int metadata_received = 0;
    int dropped = 0;
    std::vector<std::string> errors;
    std::vector<socket_type_t> accepted;
    // Sees every popped batch too, for the alerts a test counts beyond these.
    std::function<void(std::vector<alert*> const&)> also;

    void pop(session& s)
    {
        std::vector<alert*> alerts;
        s.pop_alerts(&alerts);
        if (also) also(alerts);
        for (auto const* a : alerts_of<piece_finished_alert>(alerts)) finished_pieces.push_back(int(a->piece_index));
        torrents_finished += int(alerts_of<torrent_finished_alert>(alerts).size());
        hash_failures += int(alerts_of<hash_failed_alert>(alerts).size());
        caches_flushed += int(alerts_of<cache_flushed_alert>(alerts).size());
        metadata_received += int(alerts_of<metadata_received_alert>(alerts).size());
        dropped += int(alerts_of<alerts_dropped_alert>(alerts).size());
        for (auto const* a : alerts_of<torrent_error_alert>(alerts)) errors.push_back(a->message());
        for (auto const* a : alerts_of<incoming_connection_alert>(alerts)) accepted.push_back(a->socket_type);
    }
};

// Pops alerts until `done` holds, for at most `limit`.
template <typename Done>
bool wait_until(session& s, transfer_log& log, Done done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        s.wait_for_alert(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(200)));
        log.pop(s);
    }
    return true;
}

inline torrent_status::state_t state_of(torrent_handle const& h) { return h.status({}).state; }

// Adds the torrent over the files below `save_path` and waits until it seeds.
inline bool seed_torrent(session& s, transfer_log& log, std::shared_ptr<torrent_info> ti, std::string const& save_path)
{
    add_torrent_params params;
    params.ti = std::move(ti);
    params.save_path = save_path;
    torrent_handle const h = s.add_torrent(params);
    return wait_until(s, log, [&] { return state_of(h) == torrent_status::seeding; });
}

// Adds a copy of the torrent, to be downloaded into `save_path`.
inline torrent_handle add_download(session& s, torrent_info const& ti, std::string const& save_path)
{
    add_torrent_params p;
    p.ti = std::make_shared<torrent_info>(ti);
    p.save_path = save_path;
    return s.add_torrent(p);
}

// A copy of the torrent over the files below `save_path`, announced to `tracker` only.
inline add_torrent_params tracked_torrent(std::shared_ptr<torrent_info> const& ti, std::string const& save_path,
                                          std::string const& tracker)
{
    add_torrent_params p;
    p.ti = std::make_shared<torrent_info>(*ti);
    p.save_path = save_path;
    p.trackers = {tracker};
    return p;
}

// Waits for the download to finish without a torrent error, to seed, and to flush its cache.
inline testing::AssertionResult finish_download(session& s, transfer_log& log, torrent_handle const& h)
{
    if (!wait_until(s, log, [&] { return log.torrents_finished > 0 || !log.errors.empty(); }))
        return testing::AssertionFailure() << "never finished; pieces finished: " << log.finished_pieces.size();
    if (!log.errors.empty()) return testing::AssertionFailure() << log.errors.front();
    if (!wait_until(s, log, [&] { return state_of(h) == torrent_status::seeding; }))
        return testing::AssertionFailure() << "never seeding";
    h.flush_cache();
    if (!wait_until(s, log, [&] { return log.caches_flushed > 0; }))
        return testing::AssertionFailure() << "cache never flushed";
    return testing::AssertionSuccess();
}

// The files below "shared" are the seeder's.
inline void expect_same_files(std::vector<creator_file> const& files, temp_folder const& seed_dir,
                              temp_folder const& download_dir)
{
    for (auto const& f : files)
    {
        // Compared as a whole: a failure would print every byte.
        EXPECT_TRUE(read_file(download_dir / ("shared/" + f.name)) == read_file(seed_dir / ("shared/" + f.name)))
            << f.name;
    }
}

// Every piece passed once with its alert, none failed, no alert was dropped, and the files below
// "shared" are the seeder's.
inline void expect_downloaded(transfer_log log, int num_pieces, std::vector<creator_file> const& files,
                              temp_folder const& seed_dir, temp_folder const& download_dir)
{
    std::vector<int> every(std::size_t(num_pieces), 0);
    std::iota(every.begin(), every.end(), 0);
    std::sort(log.finished_pieces.begin(), log.finished_pieces.end());
    EXPECT_EQ(log.finished_pieces, every);
    EXPECT_EQ(log.hash_failures, 0);
    EXPECT_EQ(log.dropped, 0);
    expect_same_files(files, seed_dir, download_dir);
}

} // namespace quillon::test
