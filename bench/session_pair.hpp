// Two sessions on loopback moving one torrent whose files lie in a RAM-backed folder: the payload,
// the settings a transfer bench starts from, and one timed download.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "quillon/alert.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/list_files.hpp"
#include "quillon/session.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_flags.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "ratio_timer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon::bench {

// RAM-backed where the system has it, so that neither side waits for a disk.
inline std::filesystem::path ram_folder()
{
    return std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
}

struct payload_size
{
    std::size_t bytes;
    std::string label;
};

// `full_mib`, a quarter of it on a loaded machine, or as the variable `forcing` says; the label
// tells which.
inline payload_size choose_size(char const* forcing, std::size_t full_mib)
{
    if (char const* forced = std::getenv(forcing))
    {
        std::size_t const mib = std::strtoull(forced, nullptr, 10);
        return {mib << 20, std::to_string(mib) + " MiB (" + forcing + ")"};
    }
    double load = 0;
    getloadavg(&load, 1);
    double const cores = std::max(1u, std::thread::hardware_concurrency());
    std::string const full = std::to_string(full_mib) + " MiB";
    if (load > cores / 2)
        return {(full_mib / 4) << 20, std::to_string(full_mib / 4) + " MiB instead of " + full + ": load "
                                          + std::to_string(int(load)) + " on " + std::to_string(int(cores)) + " cores"};
    return {full_mib << 20, full};
}

// Random bytes in one file and its torrent.
struct transfer_payload
{
    test::temp_folder seed_dir{ram_folder()};
    std::vector<char> bytes;
    std::shared_ptr<torrent_info> ti;

    explicit transfer_payload(std::size_t size, create_flags_t flags = {}) : bytes(size)
    {
        std::mt19937_64 random(42);
        for (std::size_t i = 0; i + 8 <= size; i += 8)
        {
            std::uint64_t const word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        std::filesystem::create_directories(seed_dir / "shared");
        test::write_file(seed_dir / "shared/payload", std::string_view(bytes.data(), bytes.size()));
        create_torrent ct(list_files(seed_dir / "shared"), 0, flags);
        error_code ec;
        set_piece_hashes(ct, seed_dir.path(), {}, ec);
        if (ec) throw system_error(ec);
        std::vector<char> const buf = ct.generate_buf();
        ti = std::make_shared<torrent_info>(std::span<char const>(buf));
    }
};

// Loopback over TCP, alerts only of what the bench waits for (a piece alert per piece would fill
// the queue).
inline settings_pack transfer_settings()
{
    settings_pack p = test::loopback_settings();
    p.set_bool(settings_pack::enable_outgoing_utp, false);
    p.set_int(settings_pack::alert_mask,
              static_cast<int>(static_cast<std::uint32_t>(alert_category::status | alert_category::error)));
    return p;
}

// In the state and started: the auto-manager starts a new torrent on its next run.
inline void wait_until_running_in(session& s, torrent_handle const& h, torrent_status::state_t state)
{
    using namespace std::chrono_literals;
    auto const deadline = bench_clock::now() + 600s;
    for (;;)
    {
        torrent_status const st = h.status({});
        if (st.state == state && !(st.flags & torrent_flags::paused)) return;
        if (bench_clock::now() > deadline) throw std::runtime_error("torrent never reached its state");
        s.wait_for_alert(100ms);
        std::vector<alert*> ignored;
        s.pop_alerts(&ignored);
    }
}

// A seeding session of the payload.
struct seeding_session
{
    session ses;
    torrent_handle torrent;

    seeding_session(transfer_payload const& p, settings_pack const& settings, torrent_flags_t flags = {})
        : ses(session_params(settings, {}))
    {
        add_torrent_params params;
        params.ti = p.ti;
        params.save_path = p.seed_dir.path();
        params.flags |= flags;
        torrent = ses.add_torrent(params);
        wait_until_running_in(ses, torrent, torrent_status::seeding);
    }
};

// From handing a new downloading session its source (`add_source` on its torrent) to its
// torrent_finished_alert, on which `finished` runs, before the session is torn down.
template <typename AddSource, typename Finished = void (*)()>
bench_clock::duration download_from(
    transfer_payload const& p, settings_pack const& settings, AddSource add_source, Finished finished = [] {})
{
    using namespace std::chrono_literals;
    test::temp_folder download_dir(ram_folder());
    session downloader(session_params(settings, {}));
    add_torrent_params params;
    params.ti = std::make_shared<torrent_info>(*p.ti);
    params.save_path = download_dir.path();
    torrent_handle const h = downloader.add_torrent(params);
    wait_until_running_in(downloader, h, torrent_status::downloading);

    auto const start = bench_clock::now();
    add_source(h);
    auto const deadline = start + 600s;
    for (bool done = false; !done;)
    {
        if (bench_clock::now() > deadline) throw std::runtime_error("the download never finished");
        downloader.wait_for_alert(100ms);
        std::vector<alert*> alerts;
        downloader.pop_alerts(&alerts);
        for (alert* a : alerts) done = done || a->type() == torrent_finished_alert::alert_type;
    }
    auto const took = bench_clock::now() - start;
    finished();
    return took;
}

// From handing a new downloading session the seeder's address to its torrent_finished_alert.
inline bench_clock::duration download_once(transfer_payload const& p, session& seeder, settings_pack const& settings)
{
    return download_from(p, settings, [&seeder](torrent_handle const& h) {
        h.connect_peer({boost::asio::ip::make_address("127.0.0.1"), seeder.listen_port()});
    });
}

} // namespace quillon::bench
