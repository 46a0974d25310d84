// A session downloads torrents from a loopback HTTP server through its web seeds alone: single- and
// multi-file URLs end with files equal to the originals; error statuses reach the host; redirects
// are followed, wrong bytes cost the seed what they must, and a body cut short is taken up again.
#include "quillon/aux/web_peer_connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/list_files.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/progress_alerts.hpp"
#include "quillon/session.hpp"
#include "quillon/session_error_alerts.hpp"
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

// The torrent of `path` (a file or a folder) below `dir`.
std::shared_ptr<torrent_info> torrent_of(std::string const& dir, std::string const& path, int piece_size = 16384)
{
    create_torrent ct(list_files(dir + "/" + path), piece_size, create_flags::v1_only);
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
                                                          | alert_category::status | alert_category::storage
                                                          | alert_category::file_progress | alert_category::ip_block)));
    return p;
}

// A seed that lost its connection is tried again after a second instead of thirty.
settings_pack quick_retry_settings()
{
    settings_pack p = web_seed_settings();
    p.set_int(settings_pack::urlseed_wait_retry, 1);
    return p;
}

// Random files below a folder to serve; the torrent is made of them before a test changes any.
struct served_files
{
    explicit served_files(std::vector<std::pair<std::string, std::size_t>> const& files)
    {
        unsigned seed = 1;
        for (auto const& [name, size] : files)
        {
            std::filesystem::create_directories(std::filesystem::path(folder / name).parent_path());
            test::write_file(folder / name, random_bytes_of(size, seed++));
        }
    }

    test::temp_folder folder;
};

struct download
{
    // `url` may be empty when the metadata names the web seeds.
    download(std::shared_ptr<torrent_info> const& ti, std::string const& url, std::string const& save_path,
             settings_pack const& settings = web_seed_settings(), ip_filter filter = {})
        : ses(make_params(settings, std::move(filter)))
    {
        add_torrent_params p;
        p.ti = std::make_shared<torrent_info>(*ti);
        p.save_path = save_path;
        if (!url.empty()) p.url_seeds = {url};
        handle = ses.add_torrent(p);
    }

    static session_params make_params(settings_pack const& settings, ip_filter filter)
    {
        session_params params(settings, {});
        params.ip_filter = std::move(filter);
        return params;
    }

    // Pops alerts until `done` holds, for at most 60 s.
    template <typename Done>
    bool wait_until(Done done)
    {
        auto const deadline = std::chrono::steady_clock::now() + 60s;
        while (!done())
        {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            pop_alerts();
        }
        return true;
    }

    // Pops alerts for a while, to see what else comes.
    void keep_popping_for(std::chrono::milliseconds how_long)
    {
        auto const until = std::chrono::steady_clock::now() + how_long;
        while (std::chrono::steady_clock::now() < until) pop_alerts();
    }

    void pop_alerts()
    {
        ses.wait_for_alert(200ms);
        std::vector<alert*> alerts;
        ses.pop_alerts(&alerts);
        finished += int(test::alerts_of<torrent_finished_alert>(alerts).size());
        hash_failures += int(test::alerts_of<hash_failed_alert>(alerts).size());
        caches_flushed += int(test::alerts_of<cache_flushed_alert>(alerts).size());
        bans += int(test::alerts_of<peer_ban_alert>(alerts).size());
        for (auto const* a : test::alerts_of<peer_blocked_alert>(alerts)) blocked.push_back(a->endpoint);
        for (auto const* a : test::alerts_of<file_completed_alert>(alerts)) completed_files.push_back(a->index);
        for (auto const* a : test::alerts_of<url_seed_alert>(alerts)) url_messages.push_back(a->error_message());
    }

    session ses;
    torrent_handle handle;
    int finished = 0;
    int hash_failures = 0;
    int caches_flushed = 0;
    int bans = 0;
    std::vector<aux::tcp_endpoint> blocked;
    std::vector<file_index_t> completed_files;
    std::vector<std::string> url_messages;

    // Finishes and writes out what it downloaded.
    void finish()
    {
        ASSERT_TRUE(wait_until([&] { return finished > 0; }));
        EXPECT_EQ(hash_failures, 0);
        handle.flush_cache();
        ASSERT_TRUE(wait_until([&] { return caches_flushed > 0; }));
    }
};

// The first byte a request's Range asks for, or -1.
long long range_start(std::string const& head)
{
    std::size_t const at = head.find("\r\nRange: bytes=");
    return at == std::string::npos ? -1 : std::stoll(head.substr(at + 15));
}

// How many bytes a request's Range asks for.
long long range_length(std::string const& head)
{
    std::size_t const dash = head.find('-', head.find("\r\nRange: bytes="));
    return std::stoll(head.substr(dash + 1)) - range_start(head) + 1;
}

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
        served_files const files(r.files);
        test::temp_folder const& served = files.folder;
        test::temp_folder downloaded;
        auto const ti = torrent_of(served.path(), r.torrent_path);
        test::range_http_server server(served.path());

        download d(ti, server.url(r.url_path), downloaded.path());
        d.finish();
        // Runs of blocks go out as one range, not one request per block.
        std::vector<std::string> const heads = server.requests();
        EXPECT_TRUE(std::any_of(heads.begin(), heads.end(), [](auto const& h) { return range_length(h) > 16384; }));
        EXPECT_TRUE(d.url_messages.empty());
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
        // urlseed_wait_retry; 0 leaves the default.
        int wait_retry = 0;
    };
    // The largest delays, from the setting or from the server, stop at the clock's end: wrapped,
    // they made the seed be dialled again at once.
    constexpr int most = std::numeric_limits<int>::max();
    row const rows[] = {
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "404 Not Found"},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 120\r\nContent-Length: 0\r\n\r\n",
         "503 Service Unavailable"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "404 Not Found", most},
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 2147483647\r\nContent-Length: 0\r\n\r\n",
         "503 Service Unavailable"},
        // The server's second is outlasted by the failure's own wait.
        {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n", "503 Service Unavailable",
         most},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(std::string(r.message) + ", urlseed_wait_retry " + std::to_string(r.wait_retry) + ": " + r.reply);
        test::temp_folder served;
        test::temp_folder downloaded;
        test::write_file(served / "f.bin", random_bytes_of(50000, 7));
        auto const ti = torrent_of(served.path(), "f.bin");
        test::range_http_server server(served.path());
        server.set_reply("/f.bin", r.reply);

        settings_pack settings = web_seed_settings();
        if (r.wait_retry != 0) settings.set_int(settings_pack::urlseed_wait_retry, r.wait_retry);
        download d(ti, server.url("/f.bin"), downloaded.path(), settings);
        ASSERT_TRUE(d.wait_until([&] { return !d.url_messages.empty(); }));
        EXPECT_EQ(d.url_messages.front(), r.message);
        // Nothing more is asked for while the seed waits out its retry delay (past a server's one
        // second too).
        std::this_thread::sleep_for(r.wait_retry != 0 ? 2500ms : 1500ms);
        EXPECT_EQ(server.connections(), 1);
        EXPECT_EQ(d.finished, 0);
    }
}

// A host's receive buffer limit below a web seed's message (a block and room for a header): a
// response header that never ends is held whole, inside the buffer's storage.
TEST(web_peer_connection, a_header_that_never_ends_stays_inside_a_buffer_limited_below_the_message)
{
    test::temp_folder served;
    test::temp_folder downloaded;
    test::write_file(served / "f.bin", random_bytes_of(50000, 7));
    auto const ti = torrent_of(served.path(), "f.bin");
    test::range_http_server server(served.path());
    std::string const header = "HTTP/1.1 200 OK\r\nX-Endless: " + std::string(60000, 'h');
    server.set_reply("/f.bin", header);

    settings_pack p = web_seed_settings();
    p.set_int(settings_pack::max_peer_recv_buffer_size, 16384);
    download d(ti, server.url("/f.bin"), downloaded.path(), p);
    // Once more than the limit is held, the buffer grows past its limit to hold it, never below.
    auto const held_past_the_limit = [&] {
        std::vector<peer_info> peers;
        d.handle.get_peer_info(peers);
        bool past = false;
        for (peer_info const& peer : peers)
        {
            EXPECT_LE(peer.used_receive_buffer, peer.receive_buffer_size);
            past = past || peer.used_receive_buffer > 16384;
        }
        return past;
    };
    ASSERT_TRUE(d.wait_until(held_past_the_limit));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(held_past_the_limit());
    EXPECT_EQ(d.finished, 0);
}

TEST(web_peer_connection, a_redirect_is_followed_and_credentials_stay_with_their_origin)
{
    struct row
    {
        char const* name;
        std::vector<std::pair<std::string, std::size_t>> files;
        char const* torrent_path;
        char const* url_path;
        // The path that is redirected, and where to: on the same server or, with `other_origin`,
        // on another one.
        char const* redirected;
        char const* target;
        bool other_origin;
    };
    row const rows[] = {
        {"one file to the same origin", {{"f.bin", 100000}}, "f.bin", "/f.bin", "/f.bin", "/moved/f.bin", false},
        {"one file to another origin", {{"f.bin", 100000}}, "f.bin", "/f.bin", "/f.bin", "/f.bin", true},
        {"one file of several to the same origin",
         {{"set/a", 49152}, {"set/b", 32768}},
         "set",
         "/",
         "/set/a",
         "/moved/set/a",
         false},
    };
    std::string const credentials = "\r\nAuthorization: Basic c2VjcmV0\r\n";
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        served_files const files(r.files);
        test::temp_folder const& served = files.folder;
        for (auto const& [name, size] : r.files)
        {
            std::filesystem::create_directories(std::filesystem::path(served / ("moved/" + name)).parent_path());
            std::filesystem::copy_file(served / name, served / ("moved/" + name));
        }
        test::temp_folder downloaded;
        test::range_http_server origin(served.path());
        test::range_http_server other(served.path());
        std::string const location = r.other_origin ? other.url(r.target) : std::string(r.target);
        origin.set_reply(r.redirected, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
        auto const ti = torrent_of(served.path(), r.torrent_path);
        ti->add_url_seed(origin.url(r.url_path), "Basic c2VjcmV0");

        download d(ti, "", downloaded.path(), quick_retry_settings());
        d.finish();
        for (auto const& [name, size] : r.files)
            EXPECT_TRUE(file_bytes(downloaded / name) == file_bytes(served / name)) << name;
        std::vector<std::string> redirected;
        for (std::string const& head : (r.other_origin ? other : origin).requests())
            if (head.starts_with("GET " + std::string(r.target) + " ")) redirected.push_back(head);
        ASSERT_FALSE(redirected.empty());
        for (std::string const& head : redirected)
            EXPECT_EQ(head.find(credentials) != std::string::npos, !r.other_origin) << head;
    }
}

TEST(web_peer_connection, wrong_bytes_cost_the_seed_their_file_or_get_it_banned)
{
    struct row
    {
        char const* name;
        std::vector<std::pair<std::string, std::size_t>> files;
        char const* torrent_path;
        char const* url_path;
        std::vector<std::string> wrong;
        // With a file left on the seed: the file that still completes; else the seed is banned.
        std::optional<file_index_t> completes;
    };
    row const rows[] = {
        {"the only file", {{"f.bin", 65536}}, "f.bin", "/f.bin", {"f.bin"}, std::nullopt},
        {"one file of two", {{"set/a", 49152}, {"set/b", 32768}}, "set", "/", {"set/a"}, file_index_t(1)},
        {"both files of two", {{"set/a", 49152}, {"set/b", 32768}}, "set", "/", {"set/a", "set/b"}, std::nullopt},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        served_files const files(r.files);
        test::temp_folder const& served = files.folder;
        auto const ti = torrent_of(served.path(), r.torrent_path);
        // The server holds another version of these files than the torrent.
        for (std::string const& name : r.wrong)
            test::write_file(served / name, random_bytes_of(std::filesystem::file_size(served / name), 99));
        test::temp_folder downloaded;
        test::range_http_server server(served.path());

        download d(ti, server.url(r.url_path), downloaded.path(), quick_retry_settings());
        if (r.completes)
        {
            // The seed no longer offers the wrong file but still serves the other one.
            file_index_t const file = *r.completes;
            ASSERT_TRUE(d.wait_until([&] {
                return d.hash_failures > 0 && std::count(d.completed_files.begin(), d.completed_files.end(), file) > 0;
            }));
        }
        else
        {
            ASSERT_TRUE(d.wait_until([&] { return d.bans > 0 && d.hash_failures > 0; }));
        }
        EXPECT_EQ(d.finished, 0);
    }
}

TEST(web_peer_connection, a_file_dropped_after_a_hash_failure_stays_dropped_and_the_seed_unbanned)
{
    // The server holds another version of a, one piece long; b is right. Whether the seed's
    // connection is still open or already closed when a's piece fails, a is never asked for again,
    // and with b left the seed is not banned.
    struct row
    {
        char const* name;
        bool closed;
    };
    row const rows[] = {{"the connection still open", false}, {"the connection closed by then", true}};
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        served_files const files({{"set/a", 16384}, {"set/b", 32768}});
        test::temp_folder const& served = files.folder;
        auto const ti = torrent_of(served.path(), "set");
        test::write_file(served / "set/a", random_bytes_of(16384, 99));
        test::temp_folder downloaded;
        test::range_http_server server(served.path());
        // Bytes that are no response, in the same write as a's piece: the connection closes in the
        // read that completes the piece, before the piece is judged.
        if (r.closed) server.follow_first_response("/set/a", "junk\r\n\r\n");

        download d(ti, server.url("/"), downloaded.path(), quick_retry_settings());
        ASSERT_TRUE(d.wait_until([&] {
            return d.hash_failures > 0
                   && std::count(d.completed_files.begin(), d.completed_files.end(), file_index_t(1)) > 0;
        }));
        // A new connection starts from what the seed offers.
        int const before = server.connections();
        d.handle.pause();
        d.handle.resume();
        ASSERT_TRUE(d.wait_until([&] { return server.connections() > before; }));
        d.keep_popping_for(1500ms);

        EXPECT_EQ(d.bans, 0);
        EXPECT_EQ(d.hash_failures, 1);
        int asked_for_a = 0;
        for (std::string const& head : server.requests())
            if (head.starts_with("GET /set/a ")) ++asked_for_a;
        EXPECT_EQ(asked_for_a, 1);
    }
}

TEST(web_peer_connection, a_body_cut_short_is_taken_up_by_the_next_connection)
{
    using cut_kind = test::range_http_server::cut_kind;
    for (cut_kind const kind : {cut_kind::close, cut_kind::reset})
    {
        SCOPED_TRACE(kind == cut_kind::close ? "closed" : "reset");
        served_files const files({{"f.bin", 300000}});
        test::temp_folder const& served = files.folder;
        test::temp_folder downloaded;
        auto const ti = torrent_of(served.path(), "f.bin", 65536);
        test::range_http_server server(served.path());
        // A block and a part of the next arrive before the connection ends.
        server.cut_first_response(20000, kind);

        download d(ti, server.url("/f.bin"), downloaded.path(), quick_retry_settings());
        d.finish();
        EXPECT_TRUE(file_bytes(downloaded / "f.bin") == file_bytes(served / "f.bin"));
        ASSERT_GE(server.connections(), 2);
        // After a close every byte that came was read: the next connection asks for the rest of the
        // broken block only.
        if (kind == cut_kind::close)
        {
            EXPECT_EQ(range_start(server.requests(2).front()), range_start(server.requests(1).front()) + 20000);
        }
    }
}

TEST(web_peer_connection, through_an_http_proxy_its_name_is_resolved_and_filtered_first)
{
    served_files const files({{"f.bin", 100000}});
    test::temp_folder const& served = files.folder;
    auto const ti = torrent_of(served.path(), "f.bin");
    test::range_http_server proxy(served.path());
    settings_pack settings = quick_retry_settings();
    settings.set_int(settings_pack::proxy_type, settings_pack::http);
    settings.set_str(settings_pack::proxy_hostname, "127.0.0.1");
    settings.set_int(settings_pack::proxy_port, proxy.port());
    // Nothing listens at the seed's own address: everything goes through the proxy.
    std::string const url = "http://127.0.0.2:1/f.bin";
    {
        SCOPED_TRACE("the proxy is reached");
        test::temp_folder downloaded;
        download d(ti, url, downloaded.path(), settings);
        d.finish();
        EXPECT_TRUE(file_bytes(downloaded / "f.bin") == file_bytes(served / "f.bin"));
        EXPECT_TRUE(proxy.requests().front().starts_with("GET " + url + " HTTP/1.1\r\n"));
    }
    {
        SCOPED_TRACE("the proxy's address is filtered");
        test::temp_folder downloaded;
        ip_filter filter;
        boost::asio::ip::address const proxy_address = boost::asio::ip::make_address("127.0.0.1");
        filter.add_rule(proxy_address, proxy_address, ip_filter::blocked);
        int const served_before = int(proxy.requests().size());
        download d(ti, url, downloaded.path(), settings, filter);
        ASSERT_TRUE(d.wait_until([&] { return !d.blocked.empty(); }));
        EXPECT_EQ(d.blocked.front(), aux::tcp_endpoint(boost::asio::ip::make_address("127.0.0.1"), proxy.port()));
        d.keep_popping_for(1500ms);
        EXPECT_EQ(int(proxy.requests().size()), served_before);
    }
}

TEST(web_peer_connection, a_changed_reporting_choice_reaches_the_connected_seed)
{
    struct row
    {
        bool reported_first;
        bool reported_then;
        // The torrent's downloaded payload after the first piece, and at the end.
        std::int64_t counted_first;
        std::int64_t counted_at_end;
    };
    row const rows[] = {{true, false, 16384, 16384}, {false, true, 0, 16384}};
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.reported_first);
        // A file per piece, so that each piece is a request of its own.
        served_files const files({{"two/a.bin", 16384}, {"two/b.bin", 16384}});
        test::temp_folder downloaded;
        auto const ti = torrent_of(files.folder.path(), "two");
        test::range_http_server server(files.folder.path());
        server.hold_after(1);

        settings_pack p = web_seed_settings();
        p.set_bool(settings_pack::report_web_seed_downloads, r.reported_first);
        download d(ti, server.url("/"), downloaded.path(), p);
        ASSERT_TRUE(d.wait_until([&] { return d.handle.status().total_done >= 16384; }));

        // The same connection takes the second piece under the new choice.
        settings_pack change;
        change.set_bool(settings_pack::report_web_seed_downloads, r.reported_then);
        d.ses.apply_settings(change);
        EXPECT_EQ(d.handle.status().total_payload_download, r.counted_first);
        server.release_held();
        d.finish();
        EXPECT_EQ(d.handle.status().total_payload_download, r.counted_at_end);
        EXPECT_EQ(server.connections(), 1);
    }
}

// Metadata reaching a connection's torrent (here by hand: a web seed is dialled only once the files
// are checked) makes a BitTorrent connection log it and reconsider itself; a web seed connection
// does nothing.
TEST(web_peer_connection, metadata_arriving_leaves_a_web_seed_connection_as_it_is)
{
    test::bt_fixture f;
    std::shared_ptr<aux::web_peer_connection> c;
    f.loop.on_network_thread([&] {
        aux::web_seed_t* const seed = f.t->add_web_seed("http://127.0.0.1:1/ten");
        ASSERT_NE(seed, nullptr);
        aux::peer_connection_args args{&f.ses(),
                                       &f.ses().settings(),
                                       &f.ses().stats_counters(),
                                       &f.ses().disk_thread(),
                                       &f.loop.ios,
                                       f.t,
                                       aux::polymorphic_socket(boost::asio::ip::tcp::socket(f.loop.ios)),
                                       test::loopback(1),
                                       &seed->peer_info,
                                       f.our_id};
        c = std::make_shared<aux::web_peer_connection>(std::move(args), *seed);
    });
    f.pop_alerts();
    f.loop.on_network_thread([&] { c->resize_have_bitfield(); });
    for (auto const& a : f.pop_alerts())
        EXPECT_FALSE(a.type == peer_log_alert::alert_type && a.event == peer_log_event::ON_METADATA) << a.message;
    EXPECT_FALSE(c->is_disconnecting());
    f.loop.on_network_thread([&] { c.reset(); });
}

} // namespace
} // namespace quillon
