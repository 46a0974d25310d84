// Tests saving and loading session state: the current and the legacy form, and the DHT settings record.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "support/running_session.hpp"
#include "support/threaded_acceptor.hpp"

namespace quillon {
namespace {

using namespace test;

// The bencoding of a state and the decoded tree that refers into it.
struct decoded
{
    // The entry is bencoded first and decoded from those bytes, so a test reads a saved state back
    // the way a stored one would be.
    explicit decoded(entry const& e) : buffer(bencode_buffer(e)), node(bdecode(buffer)) {}
    // The text is copied into the member buffer because the parameter is gone once the constructor
    // returns, while the tree goes on referring to the bytes.
    explicit decoded(std::string text) : buffer(text.begin(), text.end()), node(bdecode(buffer)) {}

    static std::vector<char> bencode_buffer(entry const& e)
    {
        std::vector<char> out;
        bencode(out, e);
        return out;
    }

    // Has to stay declared before node: members are initialised in declaration order, and node
    // decodes this buffer. Swapped, bdecode would read a vector that does not exist yet.
    std::vector<char> buffer;
    bdecode_node node;
};

// Changes to settings whose defaults differ: a string, integers and a boolean, the proxy login
// among them.
settings_pack changed_settings()
{
    // expect_changed_settings repeats these values, so the two functions have to change together.
    settings_pack p;
    p.set_str(settings_pack::proxy_username, "user");
    p.set_str(settings_pack::proxy_password, "secret");
    p.set_int(settings_pack::active_downloads, 9);
    p.set_int(settings_pack::dht_max_peers_reply, 77);
    p.set_bool(settings_pack::prefer_udp_trackers, false);
    return p;
}

void expect_changed_settings(session& s)
{
    settings_pack const live = s.get_settings();
    EXPECT_EQ(live.get_str(settings_pack::proxy_username), "user");
    EXPECT_EQ(live.get_str(settings_pack::proxy_password), "secret");
    EXPECT_EQ(live.get_int(settings_pack::active_downloads), 9);
    EXPECT_EQ(live.get_int(settings_pack::dht_max_peers_reply), 77);
    EXPECT_FALSE(live.get_bool(settings_pack::prefer_udp_trackers));
    // changed_settings does not touch this setting or the next one. They come from the parameters
    // of the session and must survive a load or a restart.
    EXPECT_FALSE(live.get_bool(settings_pack::enable_dht));
    EXPECT_EQ(live.get_str(settings_pack::listen_interfaces), "127.0.0.1:0");
}

TEST(session_state, flags_zero_save_an_empty_dictionary)
{
    session s(quiet_params());
    entry e;
    s.save_state(e, {});
    EXPECT_EQ(e.type(), entry::dictionary_t);
    EXPECT_TRUE(e.dict().empty());

    // No DHT runs, so there is no DHT state to save.
    s.save_state(e, save_state_flags::save_dht_state);
    EXPECT_TRUE(e.dict().empty());
}

TEST(session_state, save_then_load_restores_the_non_default_settings)
{
    entry saved;
    {
        // The inner scope ends this session before the next one starts, so the saved entry is all
        // that carries the settings over.
        session s(quiet_params());
        s.apply_settings(changed_settings());
        s.save_state(saved, save_state_flags::save_settings | save_state_flags::save_dht_settings);
    }
    EXPECT_EQ(saved["settings"]["proxy_password"].string(), "secret");
    EXPECT_EQ(saved["dht"]["max_peers_reply"].integer(), 77);

    session fresh(quiet_params());
    decoded const d(saved);
    // Without save_dht_settings the "dht" dictionary is not read, as the legacy table below also
    // checks. The 77 expected for dht_max_peers_reply therefore has to come out of "settings".
    fresh.load_state(d.node, save_state_flags::save_settings);
    expect_changed_settings(fresh);
}

TEST(session_state, session_state_starts_a_new_session_with_the_same_settings)
{
    session_params params;
    {
        session s(quiet_params());
        s.apply_settings(changed_settings());
        params = s.session_state();
        // The value was set through the settings pack as dht_max_peers_reply; here it shows up in
        // the separate DHT record as well.
        EXPECT_EQ(params.dht_settings.max_peers_reply, 77);
        // Before any filter was set: the default one, every address allowed.
        EXPECT_EQ(params.ip_filter.access(boost::asio::ip::make_address("10.0.0.1")), 0u);
    }
    params.extensions.clear();
    // The parameters are moved from, so they must not be read after this line.
    session fresh(std::move(params));
    expect_changed_settings(fresh);
}

TEST(session_state, session_state_selects_by_flags)
{
    session s(quiet_params());
    s.apply_settings(changed_settings());
    // With no flags the result holds defaults instead of the live values: active_downloads is
    // absent although the session runs with 9, and max_peers_reply is 100, not 77.
    session_params const none = s.session_state({});
    EXPECT_FALSE(none.settings.has_val(settings_pack::active_downloads));
    EXPECT_EQ(none.dht_settings.max_peers_reply, 100);

    auto blocked = std::make_shared<ip_filter>();
    // The first and last address of the range are the same, so the rule covers this one address.
    blocked->add_rule(boost::asio::ip::make_address("10.0.0.1"), boost::asio::ip::make_address("10.0.0.1"),
                      ip_filter::blocked);
    s.sync_call([&](aux::session_impl& i) { i.set_ip_filter(blocked); });
    session_params const filtered = s.session_state(save_state_flags::save_ip_filter);
    EXPECT_EQ(filtered.ip_filter.access(boost::asio::ip::make_address("10.0.0.1")), ip_filter::blocked);
}

struct legacy_state_case
{
    char const* what;
    char const* state;
    save_state_flags_t flags;
    // An integer or boolean setting. The type bits in the number choose the getter in the loop
    // below, and a string setting would wrongly end up in get_int.
    int setting;
    int expected; // booleans as 0 or 1
};

TEST(session_state, legacy_dictionaries_map_onto_settings)
{
    auto const proxy = save_state_flags::save_proxy;
    auto const settings = save_state_flags::save_settings;
    auto const dht = save_state_flags::save_dht_settings;
    int const downloads = settings_pack::active_downloads;
    // Rows expecting 3 downloads, proxy port 0 or 500 DHT peers show a value left untouched by the
    // load. Out-of-range input is treated in two ways: an encryption level of 9 becomes 3, while a
    // proxy type of 9 is kept as 9.
    legacy_state_case const cases[] = {
        {"encryption whatever the flags",
         "d10:encryptiond14:out_enc_policyi0e10:prefer_rc4i1eee",
         {},
         settings_pack::out_enc_policy,
         0},
        {"encryption boolean", "d10:encryptiond10:prefer_rc4i1eee", {}, settings_pack::prefer_rc4, 1},
        {"encryption repaired", "d10:encryptiond17:allowed_enc_leveli9eee", {}, settings_pack::allowed_enc_level, 3},
        {"proxy with its flag", "d5:proxyd4:typei5e4:porti8080eee", proxy, settings_pack::proxy_port, 8080},
        {"proxy type kept unchecked", "d5:proxyd4:typei9eee", proxy, settings_pack::proxy_type, 9},
        {"proxy without its flag", "d5:proxyd4:porti8080eee", {}, settings_pack::proxy_port, 0},
        {"settings", "d8:settingsd16:active_downloadsi9eee", settings, downloads, 9},
        {"settings under the dht flag", "d8:settingsd16:active_downloadsi9eee", dht, downloads, 9},
        {"settings without a flag", "d8:settingsd16:active_downloadsi9eee", proxy, downloads, 3},
        {"settings of the wrong type", "d8:settingsd16:active_downloads1:9ee", settings, downloads, 3},
        {"dht keys", "d3:dhtd9:max_peersi42eee", dht, settings_pack::dht_max_peers, 42},
        {"dht keys need their flag", "d3:dhtd9:max_peersi42eee", settings, settings_pack::dht_max_peers, 500},
        {"dht boolean", "d3:dhtd9:read_onlyi1eee", dht, settings_pack::dht_read_only, 1},
        {"not a dictionary", "li1ei2ee", save_state_flags_t::all(), downloads, 3},
    };
    for (legacy_state_case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new session for each row, so that a value loaded by one row cannot satisfy the next.
        session s(quiet_params());
        // Naming std::string picks the text constructor, so the state is decoded as written.
        decoded const d{std::string(c.state)};
        // A typing error in a row would leave an empty node, and the rows that expect an untouched
        // value would then pass without testing anything.
        ASSERT_TRUE(d.node);
        s.load_state(d.node, c.flags);
        settings_pack const live = s.get_settings();
        int const value = (c.setting & settings_pack::type_mask) == settings_pack::bool_type_base
                              ? int(live.get_bool(c.setting))
                              : live.get_int(c.setting);
        EXPECT_EQ(value, c.expected);
    }
}

TEST(session_state, a_legacy_proxy_reaches_the_listen_sockets_udp_sockets)
{
    // Alone, and beside saved settings that leave the proxy as the legacy dictionary stored it.
    for (std::string const settings : {"", "8:settingsd16:connection_speedi17ee"})
    {
        SCOPED_TRACE(settings);
        // Takes the association's connection and says nothing.
        threaded_acceptor proxy(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), 1,
                                [](boost::asio::ip::tcp::socket& sock, std::size_t) {
                                    // What arrives is read and dropped until the connection ends.
                                    // No answer is ever sent, so the proxy settings are checked
                                    // without a completed handshake.
                                    char buf[64];
                                    error_code ec;
                                    while (!ec) sock.read_some(boost::asio::buffer(buf), ec);
                                });
        std::string const port = std::to_string(proxy.endpoint().port());
        // Locals are destroyed in reverse order, so the session goes before the acceptor, whose
        // handler reads until its connection ends.
        session s(quiet_params());
        decoded const d{"d5:proxyd4:typei2e8:hostname9:127.0.0.14:porti" + port + "ee" + settings + "e"};
        s.load_state(d.node, save_state_flags::save_proxy | save_state_flags::save_settings);
        auto const proxies = s.sync_call_ret([](aux::session_impl& impl) {
            std::vector<std::pair<int, int>> out;
            for (auto const& ls : impl.listen_sockets())
                out.emplace_back(int(ls->udp->sock.get_proxy_settings().type),
                                 int(ls->udp->sock.get_proxy_settings().port));
            return out;
        });
        // With no listen socket the loop below would check nothing and still pass.
        ASSERT_FALSE(proxies.empty());
        for (auto const& [type, proxy_port] : proxies)
        {
            EXPECT_EQ(type, int(settings_pack::socks5));
            EXPECT_EQ(proxy_port, int(proxy.endpoint().port()));
        }
        // The saved settings were applied.
        EXPECT_EQ(s.get_settings().get_int(settings_pack::connection_speed), settings.empty() ? 30 : 17);
    }
}

TEST(session_state, loading_keeps_the_clients_identity)
{
    session s(quiet_params());
    settings_pack const before = s.get_settings();
    // The third key proves that the dictionary was read: active_downloads changes to 9 while the
    // two identity strings beside it are passed over.
    decoded const d{std::string("d8:settingsd10:user_agent4:evil16:peer_fingerprint4:evil16:active_downloadsi9eee")};
    s.load_state(d.node, save_state_flags::save_settings);
    settings_pack const after = s.get_settings();
    EXPECT_EQ(after.get_str(settings_pack::user_agent), before.get_str(settings_pack::user_agent));
    EXPECT_EQ(after.get_str(settings_pack::peer_fingerprint), before.get_str(settings_pack::peer_fingerprint));
    EXPECT_EQ(after.get_int(settings_pack::active_downloads), 9);
}

TEST(session_state, settings_with_a_dht_state_do_not_start_the_dht)
{
    session s(quiet_params());
    // Alerts from the start of the session are taken out first, so that the log lines searched
    // below belong to the load.
    drain(s);
    decoded const d{std::string("d9:dht stated7:node-id20:aaaaaaaaaaaaaaaaaaaae8:settingsd16:active_downloadsi9eee")};
    s.load_state(d.node, save_state_flags::save_settings | save_state_flags::save_dht_state);
    EXPECT_FALSE(s.is_dht_running());
    // Popped once and kept, because both checks search the same lines. The line that must be
    // present also shows that logging works; without it, the absence of the other would prove
    // nothing.
    std::vector<std::string> const logs = log_lines(pop(s));
    // The settings were applied; the DHT was not restarted.
    EXPECT_NE(std::ranges::find(logs, "applying settings pack, reopen_listen_port=false"), logs.end());
    EXPECT_EQ(std::ranges::find_if(logs, [](std::string const& l) { return l.starts_with("about to stop DHT"); }),
              logs.end());
}

TEST(session_state, dht_settings_record_round_trips_and_clamps_the_upload_rate)
{
    session s(quiet_params());
    dht::dht_settings d;
    d.max_peers_reply = 33;
    d.read_only = true;
    d.upload_rate_limit = std::numeric_limits<int>::max();
    s.set_dht_settings(d);
    dht::dht_settings const back = s.get_dht_settings();
    EXPECT_EQ(back.max_peers_reply, 33);
    EXPECT_TRUE(back.read_only);
    // A third of the largest 32-bit int, rounded down: 2147483647 / 3 = 715827882. Three times the
    // clamped rate, 2147483646, still fits in an int.
    EXPECT_EQ(back.upload_rate_limit, 715827882);
    // The record is stored through the session's settings, so the clamped rate appears there too,
    // not the value passed in.
    EXPECT_EQ(s.get_settings().get_int(settings_pack::dht_upload_rate_limit), 715827882);
}

} // namespace
} // namespace quillon
