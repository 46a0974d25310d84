// The torrent's web seeds: what adding and removing them marks for the resume data, which ones
// the host sees, and how a URL, a lookup or an address refuses one, with the alerts and log lines
// in their order.
#include <chrono>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/settings_packs.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_probe.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using test::torrent_probe;

// What the torrent posted, in order: its log lines as "log: ...", url_seed_alerts as
// "url_seed: <error>" and peer_blocked_alerts as "blocked: <reason>".
struct posted
{
    test::network_loop& loop;
    std::vector<std::string> lines;

    void collect()
    {
        std::vector<alert*> alerts;
        loop.impl->alerts().get_all(alerts);
        for (alert const* a : alerts)
        {
            if (auto const* l = dynamic_cast<torrent_log_alert const*>(a))
                lines.push_back(std::string("log: ") + l->log_message());
            else if (auto const* u = dynamic_cast<url_seed_alert const*>(a))
                lines.push_back("url_seed: " + u->error.message());
            else if (auto const* b = dynamic_cast<peer_blocked_alert const*>(a))
                lines.push_back("blocked: " + std::to_string(int(b->reason)));
        }
    }

    // Polls for a line equal to `line`, for at most five seconds.
    bool wait_for(std::string const& line)
    {
        for (int i = 0; i < 250; ++i)
        {
            collect();
            if (index_of(line) >= 0) return true;
            loop.impl->alerts().wait_for_alert(std::chrono::milliseconds(20));
        }
        return false;
    }

    int index_of(std::string const& line) const
    {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return int(i);
        return -1;
    }
};

std::shared_ptr<torrent_probe> checked_torrent(test::network_loop& loop)
{
    auto const t = test::make_probe(loop, test::one_file_params());
    loop.on_network_thread([&] { t->m_files_checked = true; });
    return t;
}

TEST(torrent_web_seeds, adding_and_removing_marks_the_metadata_for_the_resume_data)
{
    std::string const url = "http://seed.example/a";
    struct row
    {
        char const* name;
        std::function<void(torrent_probe&)> before;
        std::function<void(torrent_probe&)> change;
        std::uint8_t marked;
    };
    auto const add = [&](aux::web_seed_flag_t flags) {
        return [&, flags](torrent_probe& t) { t.add_web_seed(url, {}, {}, flags); };
    };
    auto const nothing = [](torrent_probe&) {};
    row const rows[] = {
        {"added", nothing, add({}), aux::resume_metadata_changed},
        {"added for this run only", nothing, add(aux::web_seed_flags::ephemeral), 0},
        {"made permanent", add(aux::web_seed_flags::ephemeral), add({}), aux::resume_metadata_changed},
        {"added again", add({}), add({}), 0},
        {"removed", add({}), [&](torrent_probe& t) { t.remove_web_seed_by_url(url); }, aux::resume_metadata_changed},
        {"removed for this run only", add(aux::web_seed_flags::ephemeral),
         [&](torrent_probe& t) { t.remove_web_seed_by_url(url); }, 0},
    };
    test::network_loop loop;
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto const t = test::make_probe(loop, test::one_file_params());
        loop.on_network_thread([&] {
            r.before(*t);
            t->m_need_save_resume_data = 0;
            r.change(*t);
        });
        EXPECT_EQ(t->need_save_resume_data(), r.marked);
    }
}

TEST(torrent_web_seeds, the_host_sees_the_seeds_neither_removed_nor_banned)
{
    test::network_loop loop;
    auto const t = test::make_probe(loop, test::one_file_params());
    loop.on_network_thread([&] {
        t->add_web_seed("http://a.example/");
        t->add_web_seed("http://b.example/")->peer_info.banned = true;
        // A seed whose name is being looked up is removed once the lookup ends.
        aux::web_seed_t* const resolving = t->add_web_seed("http://c.example/");
        resolving->resolving = true;
        t->remove_web_seed_by_url("http://c.example/");
        resolving->resolving = false;
        EXPECT_EQ(t->web_seeds(), std::set<std::string>{"http://a.example/"});
    });
}

// A URL refused before any lookup: removed when it does not parse or names no host, disabled when
// its protocol is not served.
TEST(torrent_web_seeds, urls_refused_before_any_lookup)
{
    struct row
    {
        char const* url;
        std::vector<std::string> posted;
        bool kept;
    };
    row const rows[] = {
        {"seed.example/a",
         {"log: failed to parse web seed url: unsupported URL protocol", "url_seed: unsupported URL protocol"},
         false},
        {"http://:80/a", {"log: failed to parse web seed url: invalid hostname", "url_seed: invalid hostname"}, false},
        {"ftp://seed.example/a", {"url_seed: unsupported URL protocol"}, true},
        {"http://seed.example:0/a", {"url_seed: invalid port"}, false},
    };
    test::network_loop loop;
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.url);
        auto const t = checked_torrent(loop);
        posted p{loop, {}};
        p.collect();
        p.lines.clear();
        loop.on_network_thread([&] {
            t->add_web_seed(r.url);
            t->maybe_connect_web_seeds();
        });
        p.collect();
        std::vector<std::string> refusals;
        for (auto const& line : p.lines)
            if (line.rfind("url_seed: ", 0) == 0 || line.rfind("log: failed to parse", 0) == 0)
                refusals.push_back(line);
        EXPECT_EQ(refusals, r.posted);
        EXPECT_EQ(t->web_seeds().count(r.url), r.kept ? 1u : 0u);
    }
}

// With SSRF mitigation, a seed on our own network whose URL carries a query is refused: the seed's
// own alert first, then the blocked address.
TEST(torrent_web_seeds, a_local_seed_with_a_query_is_refused_seed_alert_first)
{
    test::network_loop loop;
    auto const t = checked_torrent(loop);
    posted p{loop, {}};
    loop.on_network_thread([&] {
        t->add_web_seed("http://127.0.0.1:8080/a?x=1");
        t->maybe_connect_web_seeds();
    });
    ASSERT_TRUE(p.wait_for("blocked: " + std::to_string(int(peer_blocked_alert::ssrf_mitigation))));
    int const seed_alert = p.index_of("url_seed: blocked by SSRF mitigation");
    ASSERT_GE(seed_alert, 0);
    EXPECT_LT(seed_alert, p.index_of("blocked: " + std::to_string(int(peer_blocked_alert::ssrf_mitigation))));
    EXPECT_GE(p.index_of("log: *** SSRF MITIGATION BLOCKED WEB SEED: http://127.0.0.1:8080/a?x=1"), 0);
    // Disabled, not removed.
    EXPECT_EQ(t->web_seeds().size(), 1u);
}

// IDNA names refused once a lookup ended: the settings changed while the proxy's name was looked up.
TEST(torrent_web_seeds, an_idna_name_refused_after_the_lookup_is_logged)
{
    settings_pack s = test::quiet_settings();
    s.set_int(settings_pack::proxy_type, settings_pack::http);
    s.set_str(settings_pack::proxy_hostname, "127.0.0.1");
    s.set_int(settings_pack::proxy_port, 8080);
    s.set_bool(settings_pack::proxy_peer_connections, true);
    s.set_bool(settings_pack::proxy_hostnames, true);
    s.set_bool(settings_pack::allow_idna, true);
    test::network_loop loop({}, s);
    auto const t = checked_torrent(loop);
    posted p{loop, {}};
    std::string const url = "http://xn--80ak6aa92e.example/a";
    loop.on_network_thread([&] {
        t->add_web_seed(url);
        t->maybe_connect_web_seeds();
        settings_pack refuse;
        refuse.set_bool(settings_pack::allow_idna, false);
        loop.impl->apply_settings_pack(std::make_shared<settings_pack>(refuse));
    });
    ASSERT_TRUE(p.wait_for("url_seed: blocked by IDNA ban"));
    EXPECT_GE(p.index_of("log: IDNA disallowed in web seeds: " + url), 0);
}

// A failed lookup waits web_seed_name_lookup_retry before the next; the largest stops at the
// clock's end, where the sum wrapped into the past and the name was looked up again at once.
TEST(torrent_web_seeds, a_failed_lookup_waits_its_retry_delay_without_wrapping)
{
    for (int const retry : {1800, std::numeric_limits<int>::max()})
    {
        settings_pack s = test::quiet_settings();
        s.set_int(settings_pack::web_seed_name_lookup_retry, retry);
        test::network_loop loop({}, s);
        auto const t = checked_torrent(loop);
        // No name server answers inside the test's network namespace.
        std::string const url = "http://web-seed.invalid/a";
        time_point32 const before = aux::steady_clock_now();
        loop.on_network_thread([&] {
            t->add_web_seed(url);
            t->maybe_connect_web_seeds();
        });
        time_point32 retry_at{};
        for (int i = 0; i < 500 && retry_at == time_point32{}; ++i)
        {
            loop.on_network_thread([&] { retry_at = t->m_web_seeds.front().retry; });
            if (retry_at == time_point32{}) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        time_point32 const after = aux::steady_clock_now();
        ASSERT_NE(retry_at, time_point32{}) << "the lookup did not fail";
        EXPECT_EQ(retry_at, std::clamp(retry_at, aux::saturating_add(before, retry), aux::saturating_add(after, retry)))
            << retry;
    }
}

// A torrent plugin that throws when offered a connection.
struct throwing_plugin final : torrent_plugin
{
    std::shared_ptr<peer_plugin> new_connection(peer_connection_handle const&) override
    {
        throw std::runtime_error("no web seeds here");
    }
};

// What a lookup's completion throws goes to the torrent's exception handler.
TEST(torrent_web_seeds, what_a_lookup_completion_throws_is_the_torrents_exception)
{
    test::network_loop loop;
    auto const t = checked_torrent(loop);
    posted p{loop, {}};
    loop.on_network_thread([&] {
        t->add_extension(std::make_shared<throwing_plugin>());
        t->add_web_seed("http://127.0.0.1:8080/a");
        t->maybe_connect_web_seeds();
    });
    ASSERT_TRUE(p.wait_for("log: torrent exception: no web seeds here"));
    EXPECT_EQ(t->error_file(), aux::error_file_exception);
    EXPECT_FALSE(t->is_paused());
}

} // namespace
} // namespace quillon
