// A torrent whose inner state a test may read and set, made on the network thread as the session
// makes one, and hand-made metadata with pad files.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/disk_interface.hpp"
#include "quillon/torrent_alerts.hpp"

#include "quillon/aux/torrent.hpp"
#include "torrent/torrent_files.hpp"
#include "support/session_loop.hpp"

namespace quillon::test {

struct torrent_probe : aux::torrent
{
    using aux::torrent::m_abort;
    using aux::torrent::m_announce_to_dht;
    using aux::torrent::m_announce_to_lsd;
    using aux::torrent::m_connect_boost_counter;
    using aux::torrent::m_enable_dht;
    using aux::torrent::m_enable_lsd;
    using aux::torrent::m_files_checked;
    using aux::torrent::m_have_all;
    using aux::torrent::m_i2p;
    using aux::torrent::m_need_save_resume_data;
    using aux::torrent::m_num_checked_pieces;
    using aux::torrent::m_paused;
    using aux::torrent::m_peer_list;
    using aux::torrent::m_picker;
    using aux::torrent::m_piece_time;
    using aux::torrent::m_progress_ppm;
    using aux::torrent::m_session_paused;
    using aux::torrent::m_ssl_torrent;
    using aux::torrent::m_stat;
    using aux::torrent::m_state;
    using aux::torrent::m_time_critical_pieces;
    using aux::torrent::m_total_downloaded;
    using aux::torrent::m_total_failed_bytes;
    using aux::torrent::m_total_redundant_bytes;
    using aux::torrent::m_total_uploaded;
    using aux::torrent::m_web_seeds;
    using aux::torrent::torrent;

    // The picker, made if needed.
    aux::piece_picker& picker()
    {
        need_picker();
        return *m_picker;
    }
};

// Waits up to five seconds for `count` alerts of type T, handing each to `take` while it is valid;
// returns how many came. Alerts of other types are dropped.
template <typename T, typename F>
int wait_for_alerts(network_loop& loop, int count, F take)
{
    int seen = 0;
    auto const give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen < count && std::chrono::steady_clock::now() < give_up)
    {
        loop.impl->alerts().wait_for_alert(std::chrono::milliseconds(20));
        for (auto const* a : loop.popped<T>())
        {
            take(*a);
            ++seen;
        }
    }
    return seen;
}

// A session whose disk is the default back end.
struct disk_loop : network_loop
{
    disk_loop() : network_loop(default_disk_io_constructor) {}
    // A session's abort leaves its disk threads to finish alone; the disk must not outlive them.
    ~disk_loop()
    {
        on_network_thread([this] { impl->disk_thread().abort(true); });
    }
};

// Aborts a torrent that has storage and waits until the disk let go of it: the storage holds the
// torrent, so a torrent left with storage would be destroyed with the disk.
inline void abort_and_wait(network_loop& loop, aux::torrent& t)
{
    loop.on_network_thread([&] { t.abort(); });
    wait_for_alerts<torrent_removed_alert>(loop, 1, [](torrent_removed_alert const&) {});
}

// Writes `size` bytes of `fill` to save/T/name, the place of a file of the torrent "T".
inline void write_file(std::string const& save, std::string const& name, std::int64_t size, char fill = '\0')
{
    std::filesystem::create_directories(save + "/T");
    std::ofstream out(save + "/T/" + name, std::ios::binary);
    out << std::string(std::size_t(size), fill);
}

inline std::shared_ptr<torrent_probe> make_probe(network_loop& loop, add_torrent_params p)
{
    std::shared_ptr<torrent_probe> t;
    loop.on_network_thread([&] { t = std::make_shared<torrent_probe>(*loop.impl, false, std::move(p)); });
    return t;
}

// A multi-file v1 torrent named "T" whose files marked `pad` carry the pad attribute.
struct padded_file
{
    std::string path;
    std::int64_t size;
    bool pad = false;
};

inline std::string v1_padded_torrent_file(std::vector<padded_file> const& files)
{
    std::vector<std::string> entries;
    std::int64_t total = 0;
    for (auto const& f : files)
    {
        fields entry{{"length", num(f.size)}, {"path", list({str(f.path)})}};
        if (f.pad) entry["attr"] = str("p");
        entries.push_back(dict(entry));
        total += f.size;
    }
    fields const info{{"name", str("T")},
                      {"piece length", num(piece_length)},
                      {"files", list(entries)},
                      {"pieces", str(v1_pieces(total))}};
    return dict({{"info", dict(info)}});
}

} // namespace quillon::test
