// What the checking and completion tests share: torrents with metadata run in a session on the
// default disk back end (or on a disk that holds hash jobs until the test answers them), the
// alerts they post kept as text, and bounded waits on the network thread.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "quillon/alert.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/unsupported_disk_io.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/temp_folder.hpp"
#include "torrent/payload_torrents.hpp"
#include "support/session_fixtures.hpp"
#include "support/session_loop.hpp"

namespace quillon::test {

// A torrent whose picker the tests may mark blocks in, as connections would.
struct open_torrent : aux::torrent
{
    using aux::torrent::m_connections;
    using aux::torrent::m_picker;
    using aux::torrent::m_total_uploaded;
    using aux::torrent::torrent;
};

// What the held disk saw and holds; used on the network thread only.
struct holding_disk_state
{
    struct hash_job
    {
        piece_index_t piece;
        disk_job_flags_t flags;
        std::size_t block_hashes;
        hash_handler handler;
        // Where the job's SHA-256 block hashes go.
        std::span<sha256_hash> block_hash_out;
    };
    disk_status_t check_status{};
    // What every write completes with.
    storage_error write_error;
    std::vector<hash_job> hashes;
    std::vector<peer_request> writes;
    std::vector<disk_job_flags_t> write_flags;
    int checks = 0;
    int releases = 0;

    // Answers the oldest held hash job.
    void finish(sha1_hash const& hash, storage_error const& error = {}, std::span<sha256_hash const> block_hashes = {})
    {
        auto job = std::move(hashes.front());
        hashes.erase(hashes.begin());
        std::copy_n(block_hashes.begin(), std::min(block_hashes.size(), job.block_hash_out.size()),
                    job.block_hash_out.begin());
        job.handler(job.piece, hash, error);
    }
};

// A disk that answers file checks with a set status, writes with success, and holds every hash job
// until the test answers it.
class holding_disk final : public aux::unsupported_disk_io
{
public:
    holding_disk(boost::asio::io_context& ios, std::shared_ptr<holding_disk_state> state)
        : aux::unsupported_disk_io(ios), m_ios(ios), m_state(std::move(state))
    {}

    void async_check_files(storage_index_t, add_torrent_params const*, std::vector<std::string>,
                           check_files_handler handler) override
    {
        ++m_state->checks;
        boost::asio::post(m_ios, [h = std::move(handler), s = m_state->check_status] { h(s, storage_error()); });
    }
    void async_hash(storage_index_t, piece_index_t piece, std::span<sha256_hash> block_hashes, disk_job_flags_t flags,
                    hash_handler handler) override
    {
        m_state->hashes.push_back({piece, flags, block_hashes.size(), std::move(handler), block_hashes});
    }
    bool async_write(storage_index_t, peer_request const& r, char const*, std::shared_ptr<disk_observer>,
                     write_handler handler, disk_job_flags_t flags) override
    {
        m_state->writes.push_back(r);
        m_state->write_flags.push_back(flags);
        boost::asio::post(m_ios, [h = std::move(handler), e = m_state->write_error] { h(e); });
        return false;
    }
    void async_release_files(storage_index_t, std::function<void()> handler) override
    {
        ++m_state->releases;
        boost::asio::post(m_ios, std::move(handler));
    }

private:
    boost::asio::io_context& m_ios;
    std::shared_ptr<holding_disk_state> m_state;
};

inline disk_io_constructor_type holding_disk_constructor(std::shared_ptr<holding_disk_state> state)
{
    return [state](boost::asio::io_context& ios, settings_interface const&, aux::counters&) {
        return std::make_unique<holding_disk>(ios, state);
    };
}

// One alert as the tests compare it.
struct alert_record
{
    int type = 0;
    std::string text;
    int piece = -1;
    int file = -1;
    error_code error;
    // The peer id a peer alert names.
    sha1_hash pid;
};

// A session on the network loop, the torrents it runs and the alerts they posted.
class checking_session
{
public:
    explicit checking_session(disk_io_constructor_type disk = pread_disk_io_constructor) : loop(std::move(disk)) {}

    ~checking_session()
    {
        // Handlers of jobs still held keep their torrent alive; drop them first.
        if (held) loop.on_network_thread([&] { held->hashes.clear(); });
        for (auto const& t : torrents) loop.on_network_thread([&] { t->abort(); });
        wait_for([&] { return removed >= int(torrents.size()); });
        // A torrent is destroyed on the network thread, which owns the disk it calls then.
        loop.on_network_thread([&] { torrents.clear(); });
    }
    checking_session(checking_session const&) = delete;
    checking_session& operator=(checking_session const&) = delete;

    // Applies settings on the network thread.
    void apply(settings_pack const& p) { loop.apply_settings(p); }

    // A started torrent saving below the temporary folder unless the params name a save path.
    std::shared_ptr<open_torrent> add(add_torrent_params p)
    {
        if (p.save_path.empty()) p.save_path = dir.path();
        if (!p.info_hashes.has_v1() && !p.info_hashes.has_v2() && p.ti) p.info_hashes = p.ti->info_hashes();
        std::shared_ptr<open_torrent> t;
        loop.on_network_thread([&] {
            t = std::make_shared<open_torrent>(*loop.impl, false, std::move(p));
            t->start();
        });
        torrents.push_back(t);
        return t;
    }

    // Polls `done` on the network thread, collecting alerts meanwhile, for at most 20 seconds.
    template <typename F>
    bool wait_for(F done)
    {
        for (int i = 0; i < 2000; ++i)
        {
            bool ok = false;
            loop.on_network_thread([&] { ok = done(); });
            collect();
            if (ok) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Runs `f` on the network thread and returns its result.
    template <typename F>
    auto get(F f)
    {
        decltype(f()) out{};
        loop.on_network_thread([&] { out = f(); });
        return out;
    }

    // Once everything queued on the network thread so far has run, takes its alerts.
    void settle()
    {
        for (int i = 0; i < 3; ++i) loop.on_network_thread([] {});
        collect();
    }

    template <typename T>
    std::vector<alert_record> of_type() const
    {
        std::vector<alert_record> out;
        for (auto const& r : records)
            if (r.type == T::alert_type) out.push_back(r);
        return out;
    }

    // Torrent log lines (or those of another log, such as the session's) beginning with `prefix`.
    std::vector<std::string> log_lines(std::string const& prefix, int log_type = torrent_log_alert::alert_type) const
    {
        std::vector<std::string> out;
        for (auto const& r : records)
            if (r.type == log_type && r.text.rfind(prefix, 0) == 0) out.push_back(r.text);
        return out;
    }

    void collect()
    {
        std::vector<alert*> alerts;
        loop.impl->alerts().get_all(alerts);
        for (alert* a : alerts)
        {
            alert_record r{a->type(), {}, -1, -1, {}, {}};
            if (auto const* l = dynamic_cast<torrent_log_alert const*>(a))
                r.text = l->log_message();
            else if (auto const* sl = dynamic_cast<log_alert const*>(a))
                r.text = sl->log_message();
            else if (auto const* p = dynamic_cast<piece_finished_alert const*>(a))
                r.piece = static_cast<int>(p->piece_index);
            else if (auto const* h = dynamic_cast<hash_failed_alert const*>(a))
                r.piece = static_cast<int>(h->piece_index);
            else if (auto const* f = dynamic_cast<file_completed_alert const*>(a))
                r.file = static_cast<int>(f->index);
            else if (auto const* e = dynamic_cast<torrent_error_alert const*>(a))
                r.error = e->error;
            else if (auto const* fe = dynamic_cast<file_error_alert const*>(a))
                r.error = fe->error;
            else if (auto const* fr = dynamic_cast<fastresume_rejected_alert const*>(a))
                r.error = fr->error;
            else if (dynamic_cast<torrent_removed_alert const*>(a))
                ++removed;
            else if (dynamic_cast<tracker_alert const*>(a))
                r.text = a->message();
            else if (auto const* pa = dynamic_cast<peer_alert const*>(a))
                r.pid = pa->pid;
            records.push_back(std::move(r));
        }
    }

    temp_folder dir;
    std::shared_ptr<holding_disk_state> held;
    network_loop loop;
    std::vector<std::shared_ptr<open_torrent>> torrents;
    std::vector<alert_record> records;
    int removed = 0;
};

// A session whose disk holds hash jobs.
struct holding_session : checking_session
{
    explicit holding_session(std::shared_ptr<holding_disk_state> s = std::make_shared<holding_disk_state>())
        : checking_session(holding_disk_constructor(s))
    {
        held = std::move(s);
    }
};

inline add_torrent_params payload_params(payload_torrent const& t)
{
    add_torrent_params p;
    p.ti = t.ti;
    p.flags = torrent_flags::update_subscribe;
    return p;
}

} // namespace quillon::test
