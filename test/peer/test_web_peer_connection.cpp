// A session downloads torrents from a loopback HTTP server through its web seeds alone: single- and
// multi-file URLs end with files equal to the originals; error statuses reach the host.
#include "quillon/aux/web_peer_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillon/create_torrent.hpp"
#include "quillon/list_files.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/session.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "support/alert_helpers.hpp"
#include "support/range_http_server.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

std::string file_bytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string random_bytes_of(std::size_t n, unsigned seed)
{
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = char(random());
    return out;
}

// The torrent of `path` (a file or a folder) below `dir`, in pieces of 16 KiB.
std::shared_ptr<torrent_info> torrent_of(std::string const& dir, std::string const& path)
{
    create_torrent ct(list_files(dir + "/" + path), 16384, create_flags::v1_only);
    error_code ec;
    set_piece_hashes(ct, dir, {}, ec);
    if (ec) throw system_error(ec);
    std::vector<char> const buf = ct.generate_buf();
    return std::make_shared<torrent_info>(std::span<char const>(buf));
}

// Transfer and status alerts only: log lines would crowd out what is counted.
settings_pack web_seed_settings()
{
    settings_pack p = test::loopback_settings();
    p.set_int(settings_pack::alert_mask,
              static_cast<int>(static_cast<std::uint32_t>(alert_category::error | alert_category::peer
                                                          | alert_category::status | alert_category::storage)));
    return p;
}

struct download
{
    download(std::shared_ptr<torrent_info> const& ti, std::string const& url, std::string const& save_path)
        : ses(session_params(web_seed_settings(), {}))
    {
        add_torrent_params p;
        p.ti = std::make_shared<torrent_info>(*ti);
        p.save_path = save_path;
        p.url_seeds = {url};
        handle = ses.add_torrent(p);
    }

    // Pops alerts until `done` holds, for at most 60 s.
    template <typename Done>
    bool wait_until(Done done)
    {
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            ses.wait_for_alert(200ms);
            std::vector<alert*> alerts;
            ses.pop_alerts(&alerts);
            finished += int(test::alerts_of<torrent_finished_alert>(alerts).size());
            hash_failures += int(test::alerts_of<hash_failed_alert>(alerts).size());
            caches_flushed += int(test::alerts_of<cache_flushed_alert>(alerts).size());
            for (auto const* a : test::alerts_of<url_seed_alert>(alerts)) url_messages.push_back(a->error_message());
        }
        return true;
    }

    session ses;
    torrent_handle handle;
    int finished = 0;
    int hash_failures = 0;
    int caches_flushed = 0;
    std::vector<std::string> url_messages;
};

TEST(web_peer_connection, torrents_download_from_a_web_seed_alone)
{
    struct row
    {
        char const* name;
        std::vector<std::pair<std::string, std::size_t>> files;
        // The torrent's path below the served folder, and the web seed's path on the server.
        char const* torrent_path;
        char const* url_path;
    };
    row const rows[] = {
        {"single file named by the URL", {{"one file.bin", 200000}}, "one file.bin", "/one%20file.bin"},
        {"single file below a folder URL", {{"one file.bin", 70000}}, "one file.bin", "/"},
        {"several files below a folder URL", {{"set/a", 100000}, {"set/b", 30000}, {"set/c", 33841}}, "set", "/"},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        test::temp_folder served;
        test::temp_folder downloaded;
        unsigned seed = 1;
        for (auto const& [name, size] : r.files)
        {
            std::filesystem::create_directories(std::filesystem::path(served / name).parent_path());
            test::write_file(served / name, random_bytes_of(size, seed++));
        }
        auto const ti = torrent_of(served.path(), r.torrent_path);
        test::range_http_server server(served.path());

        download d(ti, server.url(r.url_path), downloaded.path());
        ASSERT_TRUE(d.wait_until([&] { return d.finished > 0; })) << server.requests().size() << " requests";
        EXPECT_EQ(d.hash_failures, 0);
        EXPECT_TRUE(d.url_messages.empty());
        d.handle.flush_cache();
        ASSERT_TRUE(d.wait_until([&] { return d.caches_flushed > 0; }));
        for (auto const& [name, size] : r.files)
            EXPECT_TRUE(file_bytes(downloaded / name) == file_bytes(served / name)) << name;
        // The first request introduced us and asked to keep the connection.
        std::string const first = server.requests().front();
        EXPECT_NE(first.find("\r\nUser-Agent: quillon/"), std::string::npos);
        EXPECT_NE(first.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    }
}

TEST(web_peer_connection, an_error_status_reaches_the_host_and_the_seed_waits)
{
    struct row
    {
        char const* reply;
        char const* message;
    };
    row const rows[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "404 Not Found"},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n",
         "503 Service Unavailable"},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.message);
        test::temp_folder served;
        test::temp_folder downloaded;
        test::write_file(served / "f.bin", random_bytes_of(50000, 7));
        auto const ti = torrent_of(served.path(), "f.bin");
        test::range_http_server server(served.path());
        server.set_reply("/f.bin", r.reply);

        download d(ti, server.url("/f.bin"), downloaded.path());
        ASSERT_TRUE(d.wait_until([&] { return !d.url_messages.empty(); }));
        EXPECT_EQ(d.url_messages.front(), r.message);
        // Nothing more is asked for while the seed waits out its retry delay.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(server.connections(), 1);
        EXPECT_EQ(d.finished, 0);
    }
}

} // namespace
} // namespace quillon
