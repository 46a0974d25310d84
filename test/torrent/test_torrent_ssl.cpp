// An SSL torrent's TLS context: made from the root certificate, filled with our certificate, key
// and DH parameters from files or buffers, and required of every peer that attaches.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/list_files.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/session.hpp"
#include "quillon/storage_alerts.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_status.hpp"
#include "support/alert_helpers.hpp"
#include "support/scripted_http_server.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"
#include "support/test_certificates.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_peers.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// A torrent the test may mark as an SSL torrent without its metadata saying so.
struct ssl_torrent : aux::torrent
{
    using aux::torrent::m_ssl_torrent;
    using aux::torrent::torrent;
};

// The one root that the certificates in these tests are issued under. It is made on first use and
// kept for the whole run, because a certificate issued in one helper must chain to the same root
// that a torrent was given in another.
test::test_certificate const& ca()
{
    static test::test_certificate const c("quillon test CA", nullptr);
    return c;
}

// Gives each test a fresh torrent built on the network thread. Its metadata names no root
// certificate, so a test that needs an SSL torrent sets the flag and calls init_ssl itself.
struct ssl_torrent_fixture : ::testing::Test
{
    test::network_loop loop;
    std::shared_ptr<ssl_torrent> t;

    void SetUp() override
    {
        loop.on_network_thread([&] {
            // Named "T".
            t = std::make_shared<ssl_torrent>(
                *loop.impl, false, test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}}))));
        });
    }

    // Takes the alerts out as it returns them. Tests that loop over rows call it once per row, so
    // one row's failures do not show up in the next.
    std::vector<torrent_error_alert const*> errors() { return loop.popped<torrent_error_alert>(); }
};

TEST_F(ssl_torrent_fixture, a_root_certificate_makes_the_context_and_asks_for_ours)
{
    boost::asio::ssl::context* first = nullptr;
    loop.on_network_thread([&] {
        t->init_ssl(ca().pem().certificate);
        first = t->ssl_ctx();
    });
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(loop.popped<torrent_need_cert_alert>().size(), 1u);
    EXPECT_FALSE(t->is_paused());

    // Again: a new context, and the host is asked again.
    loop.on_network_thread([&] { t->init_ssl(ca().pem().certificate); });
    // Only checked for null: the first context may be freed by now and the new one may sit at the
    // same address, so comparing the two pointers would prove nothing.
    EXPECT_NE(t->ssl_ctx(), nullptr);
    EXPECT_EQ(loop.popped<torrent_need_cert_alert>().size(), 1u);

    // A bad root keeps the context there was and stops the torrent.
    boost::asio::ssl::context* kept = t->ssl_ctx();
    loop.on_network_thread(
        [&] { t->init_ssl("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"); });
    // The same pointer means that the new root was parsed before the old context was given up.
    EXPECT_EQ(t->ssl_ctx(), kept);
    EXPECT_TRUE(loop.popped<torrent_need_cert_alert>().empty());
    EXPECT_TRUE(t->is_paused());
    EXPECT_TRUE(t->error().failed());
    // The error concerns no file of the torrent, so its file index resolves to a label instead of
    // a path.
    EXPECT_EQ(t->resolve_filename(t->error_file()), "SSL Context");
}

// Asks the torrent about a peer's own certificate, issued to `name`, as the TLS layer does once
// the chain leads to the torrent's root.
bool accepts_peer_certificate(aux::torrent& t, char const* name)
{
    std::string const pem = test::test_certificate(name, nullptr, &ca()).pem().certificate;
    // A memory BIO reads from the string without copying it, so the string has to outlive the BIO.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    // No verification is run here. The store context only carries what a verify callback looks at,
    // the current certificate and its depth. It borrows the certificate, and being declared after
    // it, is freed before it.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> store(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    X509_STORE_CTX_set_current_cert(store.get(), cert.get());
    // Depth 0 is the peer's own certificate; the issuers above it have higher depths.
    X509_STORE_CTX_set_error_depth(store.get(), 0);
    boost::asio::ssl::verify_context ctx(store.get());
    // True reports that the chain has already passed, so the result depends on the torrent's own
    // test of the name.
    return t.verify_peer_cert(true, ctx);
}

// Peers know the torrent by its metadata's name, not by the folder the host remapped its files to.
TEST(torrent_ssl, a_peer_certificate_names_the_torrent_after_a_remap)
{
    struct row
    {
        char const* certificate_name;
        bool accepted;
    };
    // The name in the metadata and the star, which stands for any torrent, are accepted; a
    // certificate with some other name is refused even though the same root issued it.
    row const rows[] = {
        {"T", true},
        {"elsewhere", false},
        {"other", false},
        {"*", true},
    };
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::params_for(test::remapped_to_another_root()));
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.certificate_name);
        // Starts as the opposite of what is expected, so a row cannot pass without the call having
        // set it.
        bool accepted = !r.accepted;
        loop.on_network_thread([&] { accepted = accepts_peer_certificate(*t, r.certificate_name); });
        EXPECT_EQ(accepted, r.accepted);
    }
}

// A magnet link given a root certificate is an SSL torrent from its start, before any metadata.
TEST(torrent_ssl, a_magnet_link_with_a_root_certificate_starts_as_an_ssl_torrent)
{
    test::network_loop loop;
    add_torrent_params p = test::magnet_params(info_hash_t(sha1_hash("abcdefghij0123456789")));
    p.root_certificate = ca().pem().certificate;
    auto const t = test::make_torrent(loop, std::move(p));
    loop.on_network_thread([&] { t->start(); });
    // With no metadata yet, the root can only have come from the parameters. Starting the torrent
    // is enough to make the context and to ask the host for a certificate.
    EXPECT_FALSE(t->valid_metadata());
    EXPECT_TRUE(t->is_ssl_torrent());
    EXPECT_NE(t->ssl_ctx(), nullptr);
    EXPECT_EQ(loop.popped<torrent_need_cert_alert>().size(), 1u);
    loop.on_network_thread([&] { t->abort(); });
}

TEST_F(ssl_torrent_fixture, setting_a_certificate_on_a_torrent_without_ssl_fails_once)
{
    test::temp_folder dir;
    loop.on_network_thread([&] {
        // None of these files exists. The error expected is about the kind of torrent and not
        // about a missing file, so that check comes before any path is opened.
        t->set_ssl_cert(dir / "c.pem", dir / "k.pem", dir / "dh.pem", "");
        t->set_ssl_cert_buffer("c", "k", "dh");
    });
    auto const alerts = errors();
    // Two calls were made and one alert is expected. Its file name is empty because no single file
    // is at fault.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->error, errors::make_error_code(errors::not_an_ssl_torrent));
    EXPECT_EQ(alerts[0]->error.message(), "not an SSL torrent");
    EXPECT_STREQ(alerts[0]->filename(), "");
}

// What the torrent's context holds after loading.
struct loaded
{
    bool certificate;
    bool key_matches;
};

loaded what_loaded(boost::asio::ssl::context& ctx)
{
    // The certificate pointer is borrowed from the context and must not be freed. The key check
    // returns 1 only when a key is present and belongs to the loaded certificate, so it is also
    // false when either of them is missing.
    SSL_CTX* c = ctx.native_handle();
    return {SSL_CTX_get0_certificate(c) != nullptr, SSL_CTX_check_private_key(c) == 1};
}

TEST_F(ssl_torrent_fixture, certificate_files_load_even_when_one_of_them_fails)
{
    struct row
    {
        char const* name;
        bool dh_file;
        char const* passphrase;
        bool key_loads;
        std::vector<std::string> failed; // files named by alerts, in order
    };
    test::temp_folder dir;
    std::string const cert = dir / "cert.pem";
    std::string const key = dir / "key.pem";
    std::string const dh = dir / "dh.pem";
    // The key is encrypted with this passphrase, which lets a wrong one fail the key while the
    // certificate, stored in the clear, still loads.
    auto const ours = test::test_certificate("T", "DNS:T", &ca()).pem("secret");
    test::write_file(cert, ours.certificate);
    test::write_file(key, ours.key);
    row const rows[] = {
        {"everything", true, "secret", true, {}},
        {"no DH file", false, "secret", true, {dh}},
        {"wrong passphrase", true, "wrong", false, {key}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // The rows share one folder, so each puts the DH file into the state it needs instead of
        // relying on the row before.
        if (r.dh_file)
            test::write_file(dh, test::dh_params_pem());
        else
            std::filesystem::remove(dh);
        loaded result{};
        loop.on_network_thread([&] {
            t->m_ssl_torrent = true;
            // A new context for every row: a certificate or key loaded by an earlier row would
            // otherwise make a failed load look like a success.
            t->init_ssl(ca().pem().certificate);
            t->set_ssl_cert(cert, key, dh, r.passphrase);
            result = what_loaded(*t->ssl_ctx());
        });
        std::vector<std::string> failed;
        for (auto const* a : errors())
        {
            EXPECT_TRUE(a->error.failed());
            failed.emplace_back(a->filename());
        }
        // Exactly the failing file is named. With the wrong passphrase only the key appears,
        // although the DH file is loaded from the same call.
        EXPECT_EQ(failed, r.failed);
        EXPECT_TRUE(result.certificate);
        EXPECT_EQ(result.key_matches, r.key_loads);
        // A failed load is only reported; unlike a bad root certificate, it does not stop the
        // torrent.
        EXPECT_FALSE(t->is_paused());
    }
}

TEST_F(ssl_torrent_fixture, certificate_buffers_name_what_failed)
{
    auto const ours = test::test_certificate("T", "DNS:T", &ca()).pem();
    std::string const dh = test::dh_params_pem();
    struct row
    {
        char const* name;
        std::string certificate;
        std::string key;
        std::string dh;
        std::vector<std::string> failed;
    };
    // Buffers have no path, so alerts name them by a label in brackets. The last row fails twice
    // to show that a bad key does not keep the parameters from being tried, and that the reports
    // come in loading order.
    row const rows[] = {
        {"everything", ours.certificate, ours.key, dh, {}},
        {"bad certificate", "certificate?", ours.key, dh, {"[certificate]"}},
        {"bad key and parameters", ours.certificate, "key?", "", {"[private key]", "[dh params]"}},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        loaded result{};
        loop.on_network_thread([&] {
            t->m_ssl_torrent = true;
            t->init_ssl(ca().pem().certificate);
            t->set_ssl_cert_buffer(r.certificate, r.key, r.dh);
            result = what_loaded(*t->ssl_ctx());
        });
        std::vector<std::string> failed;
        for (auto const* a : errors()) failed.emplace_back(a->filename());
        EXPECT_EQ(failed, r.failed);
        // The certificate is missing only in the row whose first failure names it. The test for an
        // empty list comes first, because it guards the index.
        EXPECT_EQ(result.certificate, r.failed.empty() || r.failed[0] != "[certificate]");
        // With a bad certificate the key has nothing to match, so this is false although the key
        // itself is good. The shortcut holds for these rows only: one where just the parameters
        // fail would list a failure and still have a matching key.
        EXPECT_EQ(result.key_matches, r.failed.empty());
    }
}

TEST_F(ssl_torrent_fixture, a_peer_attaches_only_over_tls_on_the_torrents_context)
{
    using kinds = peer_class_type_filter;
    // A valid TLS context that belongs to no torrent, for streams that are encrypted but not with
    // the right context.
    boost::asio::ssl::context other(boost::asio::ssl::context::tls);
    struct row
    {
        char const* name;
        kinds::socket_type_t kind;
        bool with_context;
        int stream_context; // 0 none, 1 another, 2 the torrent's
        errors::error_code_enum expected;
        operation_t op;
    };
    // Two rows expect the same certificate error and differ in the operation: a torrent without a
    // context fails at the handshake step, while one that has a context fails on comparing it with
    // the stream's.
    row const rows[] = {
        {"plain TCP", kinds::tcp_socket, true, 0, errors::requires_ssl_connection, operation_t::bittorrent},
        {"plain uTP", kinds::utp_socket, true, 0, errors::requires_ssl_connection, operation_t::bittorrent},
        {"no context of its own", kinds::ssl_tcp_socket, false, 1, errors::invalid_ssl_cert,
         operation_t::ssl_handshake},
        {"another context", kinds::ssl_utp_socket, true, 1, errors::invalid_ssl_cert, operation_t::bittorrent},
        {"the torrent's", kinds::ssl_tcp_socket, true, 2, errors::no_error, operation_t::bittorrent},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        std::shared_ptr<ssl_torrent> s;
        auto c = std::make_shared<test::torrent_connection>(*loop.impl);
        bool attached = false;
        loop.on_network_thread([&] {
            // A torrent for each row, since one that had been given a context could not serve the
            // row that needs none.
            s = std::make_shared<ssl_torrent>(
                *loop.impl, false, test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}}))));
            s->m_ssl_torrent = true;
            if (r.with_context) s->init_ssl(ca().pem().certificate);
            s->set_state(torrent_status::downloading);
            c->kind = r.kind;
            // Has to follow init_ssl, because value 2 dereferences the torrent's context; a row
            // that uses 2 must therefore also set with_context.
            c->tls_context = r.stream_context == 2   ? s->ssl_ctx()->native_handle()
                             : r.stream_context == 1 ? other.native_handle()
                                                     : nullptr;
            c->remote_endpoint = {boost::asio::ip::make_address("10.0.0.1"), 6881};
            c->torrent = s;
            loop.impl->insert_peer(c);
            attached = s->attach_peer(c);
        });
        // Refusal shows twice: attach_peer returns false, and the connection has been closed
        // exactly once with the row's error and operation.
        EXPECT_EQ(attached, r.expected == errors::no_error);
        if (r.expected == errors::no_error)
            EXPECT_TRUE(c->disconnect_errors.empty());
        else
        {
            ASSERT_EQ(c->disconnect_errors.size(), 1u);
            EXPECT_EQ(c->disconnect_errors[0], errors::make_error_code(r.expected));
            EXPECT_EQ(c->disconnect_operations[0], r.op);
        }
        // The rows share one loop, so this one's connection is closed and its torrent released on
        // the network thread before the next row starts.
        loop.on_network_thread([&] {
            loop.impl->close_connection(c.get());
            s.reset();
        });
    }
}

// Pops a session's alerts until `done` holds of those seen so far, for at most `limit`.
template <typename Done>
bool wait_for(session& s, std::vector<alert*>& seen, Done done, std::chrono::seconds limit = std::chrono::seconds(60))
{
    // A steady clock keeps the limit right when the system time is changed.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Waits at most 200 ms at a time, because a condition may look at a torrent's status and
        // come true without any alert. The time left caps it further, so the last wait does not
        // run past the deadline.
        s.wait_for_alert(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(200)));
        // Each pop replaces the batch before it, since the older pointers are no longer valid. A
        // condition therefore sees only the latest batch and is tested after every pop; an alert
        // from an earlier batch cannot be found later.
        std::vector<alert*> batch;
        s.pop_alerts(&batch);
        // The popped alerts live until the next pop: keep what the test reads.
        seen = std::move(batch);
        if (done()) return true;
    }
    return true;
}

template <typename T>
bool any_alert(std::vector<alert*> const& batch)
{
    return !test::alerts_of<T>(batch).empty();
}

// Binary mode keeps the bytes unchanged. A file that cannot be opened reads as an empty string,
// which differs from the original files, as none of those is empty.
std::string file_bytes(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An SSL torrent of random files below dir/"swarm", trusting `root`.
std::shared_ptr<torrent_info> make_ssl_torrent(std::string const& dir, std::string const& root)
{
    std::filesystem::create_directories(dir + "/swarm");
    // The fixed seed gives the same contents on every run and in every row.
    std::mt19937 random(7);
    // The sizes add up to 90001 bytes, which at 16384 bytes a piece makes five full pieces and a
    // last one of 8081 bytes.
    for (auto const& [name, size] : {std::pair{"a", 70000}, std::pair{"b", 20001}})
    {
        std::string content(std::size_t(size), '\0');
        for (char& c : content) c = char(random());
        test::write_file(dir + "/swarm/" + name, content);
    }
    create_torrent ct(list_files(dir + "/swarm"), 16384, create_flags::v1_only);
    // Set before the metadata is generated, so that the root becomes part of it. This is what
    // makes both sessions treat the torrent as an SSL torrent.
    ct.set_root_cert(root);
    error_code ec;
    // Takes the parent folder, because the paths in the torrent already begin with "swarm".
    set_piece_hashes(ct, dir, {}, ec);
    if (ec) throw system_error(ec);
    std::vector<char> const buf = ct.generate_buf();
    return std::make_shared<torrent_info>(std::span<char const>(buf));
}

settings_pack tls_listener()
{
    settings_pack p = test::quiet_settings();
    // Two listeners on the loopback address, one plain and one, marked by the "s", for TLS. Port 0
    // lets the system choose, so tests do not compete for a fixed port; the chosen ones are asked
    // for later.
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0,127.0.0.1:0s");
    return p;
}

// Adds the torrent and, once it asks, gives it a certificate issued to `name` (none when null).
torrent_handle add_with_certificate(session& s, std::shared_ptr<torrent_info> const& ti, std::string const& path,
                                    char const* name)
{
    add_torrent_params p;
    p.ti = ti;
    p.save_path = path;
    torrent_handle const h = s.add_torrent(p);
    std::vector<alert*> seen;
    // The certificate can only be loaded into a context that exists, and the alert tells that it
    // does. A null name waits for the same alert and then leaves it unanswered.
    EXPECT_TRUE(wait_for(s, seen, [&] { return any_alert<torrent_need_cert_alert>(seen); }));
    if (name != nullptr)
    {
        test::pem_pair const ours = test::test_certificate(name, (std::string("DNS:") + name).c_str(), &ca()).pem();
        h.set_ssl_certificate_buffer(ours.certificate, ours.key, test::dh_params_pem());
    }
    return h;
}

TEST(torrent_ssl, an_ssl_torrent_moves_only_between_peers_certified_for_it)
{
    struct row
    {
        char const* name;
        char const* downloader_certificate; // issued to this name; null: none
        bool utp;
        bool completes;
    };
    row const rows[] = {
        {"TCP", "swarm", false, true},
        {"uTP", "swarm", true, true},
        {"a certificate for any torrent", "*", false, true},
        {"a certificate for another torrent", "other", false, false},
        {"no certificate", nullptr, false, false},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        test::temp_folder seed_dir;
        test::temp_folder download_dir;
        auto const ti = make_ssl_torrent(seed_dir.path(), ca().pem().certificate);
        ASSERT_FALSE(ti->ssl_cert().empty());

        session seeder(session_params(tls_listener(), {}));
        torrent_handle const a = add_with_certificate(seeder, ti, seed_dir.path(), "swarm");
        std::vector<alert*> seed_alerts;
        // The seeder has to finish checking its files first, or the downloader could connect to a
        // peer that has nothing to offer yet.
        ASSERT_TRUE(wait_for(seeder, seed_alerts, [&] { return a.status({}).state == torrent_status::seeding; }));
        std::uint16_t const port = seeder.ssl_listen_port();
        ASSERT_NE(port, 0);

        settings_pack dp = tls_listener();
        // Turns off the other transport, so the connection can only be made over the one the row
        // names.
        dp.set_bool(r.utp ? settings_pack::enable_outgoing_tcp : settings_pack::enable_outgoing_utp, false);
        session downloader(session_params(dp, {}));
        // A copy of the metadata, so that the two sessions do not share one object.
        torrent_handle const b = add_with_certificate(downloader, std::make_shared<torrent_info>(*ti),
                                                      download_dir.path(), r.downloader_certificate);
        // Goes straight to the seeder's TLS port, with no tracker or discovery involved.
        b.connect_peer({boost::asio::ip::make_address("127.0.0.1"), port});

        std::vector<alert*> seen;
        if (r.completes)
        {
            ASSERT_TRUE(wait_for(downloader, seen, [&] { return b.status({}).state == torrent_status::seeding; }));
            // A torrent can be seeding while blocks still wait in the disk cache, so the files are
            // compared only after the flush is reported.
            b.flush_cache();
            EXPECT_TRUE(wait_for(downloader, seen, [&] { return any_alert<cache_flushed_alert>(seen); }));
            for (char const* f : {"a", "b"})
                EXPECT_TRUE(file_bytes(download_dir / (std::string("swarm/") + f))
                            == file_bytes(seed_dir / (std::string("swarm/") + f)))
                    << f;
        }
        else
        {
            // The seeder's side of the handshake refuses the certificate, or its absence.
            std::vector<peer_error_alert const*> refused;
            ASSERT_TRUE(wait_for(seeder, seed_alerts, [&] {
                // The operation matters: an error from a later stage would mean that the peer had
                // got through the handshake.
                for (auto const* e : test::alerts_of<peer_error_alert>(seed_alerts))
                    if (e->op == operation_t::ssl_handshake) return true;
                return false;
            }));
            EXPECT_EQ(b.status({}).num_pieces, 0);
        }
    }
}

// The port a tracker request names.
int announced_port(std::string const& request)
{
    // Skips the six characters of "&port="; atoi then stops at the next "&". Without a port the
    // result is -1, which equals no real port.
    auto const at = request.find("&port=");
    return at == std::string::npos ? -1 : std::atoi(request.c_str() + at + 6);
}

// An SSL torrent announces over TLS with its own context: the tracker sees the torrent's certificate
// and the session's SSL port, while a plain torrent's announce carries the session's context (which
// has no certificate) and its plain port. The request holds the context, so a stop announce still
// queued when the torrent is gone goes out with it.
// A TLS server on 127.0.0.1 whose certificate is issued under the torrents' root; it asks every
// client for a certificate.
std::unique_ptr<boost::asio::ssl::context> server_asking_for_certificates(char const* name)
{
    auto tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    auto const certificate = test::test_certificate(name, "IP:127.0.0.1", &ca()).pem();
    tls->use_certificate(boost::asio::buffer(certificate.certificate), boost::asio::ssl::context::pem);
    tls->use_private_key(boost::asio::buffer(certificate.key), boost::asio::ssl::context::pem);
    // Makes the server ask for a client certificate without insisting on one, so a client that has
    // none still gets through and its request can be examined.
    tls->set_verify_mode(boost::asio::ssl::verify_peer);
    // Accepts whatever is presented. The tests judge the recorded certificate themselves, and a
    // refusal here would end the connection before its request was read.
    tls->set_verify_callback([](bool, boost::asio::ssl::verify_context&) { return true; });
    return tls;
}

TEST(torrent_ssl, announces_carry_the_torrents_own_context_for_as_long_as_they_live)
{
    auto const tracker_tls = server_asking_for_certificates("tracker");
    // A bencoded reply with no peers and an interval of 1800 seconds, long enough that no regular
    // announce comes between the start and the stop.
    std::string const body = "d8:intervali1800e5:peers0:e";
    test::scripted_http_server::exchange answer;
    // Closing after each reply gives every announce a connection and handshake of its own, so the
    // certificate recorded with a request is the one sent for that request.
    answer.reply =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    answer.tls = true;
    // The SSL torrent's start and stop, the plain torrent's start and stop.
    test::scripted_http_server tracker({answer, answer, answer, answer}, "127.0.0.1", tracker_tls.get());
    std::string const url = "https://127.0.0.1:" + std::to_string(tracker.port()) + "/announce";

    settings_pack pack = tls_listener();
    // The session's own context would refuse the test's CA.
    pack.set_bool(settings_pack::validate_https_trackers, false);
    test::network_loop loop({}, pack);
    auto const ours = test::test_certificate("our torrent", nullptr, &ca()).pem();
    std::string const dh = test::dh_params_pem();
    std::shared_ptr<ssl_torrent> secure;
    std::shared_ptr<aux::torrent> plain;
    // Different hash bytes make two separate torrents, and the endings added to the URL let the
    // tracker's requests be told apart by path.
    auto const announcing_to = [](char hash_byte, std::string tracker) {
        add_torrent_params p = test::magnet_params(info_hash_t(sha1_hash(std::string(20, hash_byte).data())));
        p.trackers = {std::move(tracker)};
        return p;
    };
    loop.on_network_thread([&] {
        secure = std::make_shared<ssl_torrent>(*loop.impl, false, announcing_to('s', url + ".ssl"));
        secure->m_ssl_torrent = true;
        secure->init_ssl(ca().pem().certificate);
        // The context must hold the certificate before announcing starts, because the first
        // announce already has to present it.
        secure->set_ssl_cert_buffer(ours.certificate, ours.key, dh);
        secure->start_announcing();
        plain = std::make_shared<aux::torrent>(*loop.impl, false, announcing_to('p', url + ".plain"));
        plain->start_announcing();
    });
    int ssl_port = 0;
    int plain_port = 0;
    loop.on_network_thread([&] {
        ssl_port = loop.impl->ssl_listen_port();
        plain_port = loop.impl->listen_port();
    });
    ASSERT_NE(ssl_port, 0);
    // If both listeners had the same port, the port checks below could not tell a right announce
    // from a wrong one.
    ASSERT_NE(ssl_port, plain_port);

    // The request head of the connection whose path and event match; empty while none came.
    auto const received = [&](std::string const& path, char const* event) {
        for (auto const& r : tracker.requests())
            if (r.request.find(path + "?") != std::string::npos
                && r.request.find(std::string("&event=") + event) != std::string::npos)
                return r;
        return test::scripted_http_server::received{};
    };
    auto const wait_for = [&](std::string const& path, char const* event) {
        // Polls up to 500 times at 10 ms, about five seconds. On a timeout the result has an empty
        // request, which the callers assert on before reading anything else.
        for (int i = 0; i < 500 && received(path, event).request.empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return received(path, event);
    };
    auto const secure_start = wait_for("/announce.ssl", "started");
    ASSERT_FALSE(secure_start.request.empty());
    EXPECT_EQ(secure_start.client_certificate, "our torrent");
    EXPECT_EQ(announced_port(secure_start.request), ssl_port);
    auto const plain_start = wait_for("/announce.plain", "started");
    ASSERT_FALSE(plain_start.request.empty());
    // The server asks every client, so an empty name means that the plain torrent's context had no
    // certificate to give.
    EXPECT_EQ(plain_start.client_certificate, "");
    EXPECT_EQ(announced_port(plain_start.request), plain_port);

    // Answered: the torrent has something to stop. It goes before its stop announce connects.
    bool answered = false;
    for (int i = 0; i < 500 && !answered; ++i)
    {
        // The tracker having seen the request is not enough: the flag turns true only once the
        // reply has come back and been handled on the network thread.
        loop.on_network_thread([&] { answered = secure->trackers().first()->verified; });
        if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(answered);
    bool gone = false;
    loop.on_network_thread([&] {
        // The abort, the release and the check share one call, so nothing else can run on the
        // network thread in between. An expired pointer therefore proves that the queued stop
        // announce does not keep the torrent alive.
        std::weak_ptr<aux::torrent> const alive = secure;
        secure->abort();
        secure.reset();
        gone = alive.expired();
    });
    EXPECT_TRUE(gone);
    auto const secure_stop = wait_for("/announce.ssl", "stopped");
    ASSERT_FALSE(secure_stop.request.empty());
    // The torrent was gone before this request connected, so the certificate must come from a
    // context that the request itself kept alive.
    EXPECT_EQ(secure_stop.client_certificate, "our torrent");

    loop.on_network_thread([&] {
        plain->abort();
        plain.reset();
    });
}

// An SSL torrent's https web seed is reached with the torrent's context too: the seed sees its
// certificate.
TEST(torrent_ssl, web_seeds_are_reached_with_the_torrents_own_context)
{
    auto const seed_tls = server_asking_for_certificates("web seed");
    test::scripted_http_server::exchange answer;
    // A refusal is enough: the test needs the handshake and the head of one request, not any data.
    answer.reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    answer.tls = true;
    test::scripted_http_server seed({answer}, "127.0.0.1", seed_tls.get());

    // A real disk, so that the torrent's check ends and it downloads.
    test::network_loop loop(pread_disk_io_constructor);
    auto const ours = test::test_certificate("our torrent", nullptr, &ca()).pem();
    std::shared_ptr<ssl_torrent> t;
    loop.on_network_thread([&] {
        t = std::make_shared<ssl_torrent>(*loop.impl, false,
                                          test::params_for(test::load_torrent(test::v1_torrent_file({{"a", 40000}}))));
        t->m_ssl_torrent = true;
        t->init_ssl(ca().pem().certificate);
        // The certificate is in place before the seed is added and the torrent started, so that
        // the first connection to the seed can present it.
        t->set_ssl_cert_buffer(ours.certificate, ours.key, test::dh_params_pem());
        t->add_url_seed("https://127.0.0.1:" + std::to_string(seed.port()) + "/");
        t->start();
        // Registered, so that the session's tick reaches it.
        loop.impl->insert_torrent(t->info_hashes(), t);
    });
    // A connection is listed as soon as it is accepted; its request head is read only after
    // the handshake that records the certificate.
    auto const first_request = [&] {
        auto const received = seed.requests();
        return received.empty() ? test::scripted_http_server::received{} : received[0];
    };
    // Allows about ten seconds, 1000 waits of 10 ms, since the file check has to end and the
    // session's tick has to come round before the seed is contacted.
    for (int i = 0; i < 1000 && first_request().request.empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(first_request().request.empty());
    EXPECT_EQ(first_request().client_certificate, "our torrent");
    // The torrent is aborted and the test's reference dropped on the network thread, while the
    // loop and the seed server still exist.
    loop.on_network_thread([&] {
        t->abort();
        t.reset();
    });
}

} // namespace
} // namespace quillon
