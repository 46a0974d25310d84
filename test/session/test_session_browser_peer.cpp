// A headless Chromium as a WebTorrent peer of a session: a page of the test's, with nothing but the
// browser's own WebSocket and RTCPeerConnection, offers a "webtorrent" data channel through the
// loopback WebSocket tracker, speaks BitTorrent over it to the seeding session, fetches one piece,
// checks its SHA-1 and posts what it found to the test's loopback HTTP server.
#include <gtest/gtest.h>

#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "quillon/hex.hpp"
#include "quillon/session.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/torrent_status.hpp"
#include "support/child_program.hpp"
#include "support/session_transfer.hpp"
#include "support/settings_packs.hpp"
#include "support/temp_folder.hpp"
#include "support/threaded_acceptor.hpp"
#include "support/websocket_tracker.hpp"

namespace quillon {
namespace {

namespace http = boost::beast::http;

// The page, its settings in place of CONFIG: it offers one channel, reads the peer protocol off it
// as a stream, requests every block of one piece once unchoked (again after a choke) and hashes it.
constexpr char const* browser_peer_page = R"(<!doctype html>
<meta charset="utf-8">
<title>webtorrent peer</title>
<script>
const config = CONFIG;
const bytesOfHex = hex => Uint8Array.from(hex.match(/../g), b => parseInt(b, 16));
const hexOf = bytes => Array.from(bytes, b => b.toString(16).padStart(2, '0')).join('');
// Trackers carry 20-byte values as one character per byte.
const characters = bytes => String.fromCharCode(...bytes);
const randomBytes = n => crypto.getRandomValues(new Uint8Array(n));
const u32 = v => [v >>> 24, (v >>> 16) & 255, (v >>> 8) & 255, v & 255];
const message = (id, ...fields) => new Uint8Array([...u32(1 + 4 * fields.length), id, ...fields.flatMap(u32)]);
const blockSize = 16384;

// Bytes as they come off the channel, taken n at a time.
function reader(channel) {
  let buffer = new Uint8Array(0), wake = null, closed = false;
  channel.addEventListener('message', e => {
    const more = new Uint8Array(e.data);
    const joined = new Uint8Array(buffer.length + more.length);
    joined.set(buffer);
    joined.set(more, buffer.length);
    buffer = joined;
    if (wake) wake();
  });
  channel.addEventListener('close', () => { closed = true; if (wake) wake(); });
  return async n => {
    while (buffer.length < n) {
      if (closed) throw new Error('the channel closed');
      await new Promise(resolve => wake = resolve);
      wake = null;
    }
    const taken = buffer.slice(0, n);
    buffer = buffer.slice(n);
    return taken;
  };
}

async function fetchPiece() {
  const pc = new RTCPeerConnection();
  const channel = pc.createDataChannel('webtorrent');
  channel.binaryType = 'arraybuffer';
  const opened = new Promise((resolve, reject) => {
    channel.addEventListener('open', resolve);
    channel.addEventListener('close', () => reject(new Error('the channel closed before it opened')));
  });
  const read = reader(channel);
  // No trickling: the offer holds every candidate.
  const gathered = new Promise(resolve => pc.addEventListener('icegatheringstatechange', () => {
    if (pc.iceGatheringState === 'complete') resolve();
  }));
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') await gathered;

  const infoHash = bytesOfHex(config.infoHash), peerId = randomBytes(20), offerId = randomBytes(20);
  const answered = new Promise((resolve, reject) => {
    const ws = new WebSocket(config.tracker);
    ws.onerror = () => reject(new Error('the tracker is unreachable'));
    ws.onopen = () => ws.send(JSON.stringify({
      action: 'announce', info_hash: characters(infoHash), peer_id: characters(peerId), uploaded: 0,
      downloaded: 0, left: config.length, event: 'started', numwant: 1,
      offers: [{offer_id: characters(offerId), offer: {type: 'offer', sdp: pc.localDescription.sdp}}]}));
    ws.onmessage = e => {
      const m = JSON.parse(e.data);
      if (m.answer && m.offer_id === characters(offerId)) resolve(m.answer);
    };
  });
  await pc.setRemoteDescription(await answered);
  await opened;

  channel.send(new Uint8Array([19, ...new TextEncoder().encode('BitTorrent protocol'), 0, 0, 0, 0, 0, 0, 0, 0,
                               ...infoHash, ...peerId]));
  const handshake = await read(68);
  if (hexOf(handshake.slice(28, 48)) !== config.infoHash) throw new Error('a handshake for another torrent');

  const piece = new Uint8Array(config.pieceLength);
  const missing = new Set();
  for (let begin = 0; begin < piece.length; begin += blockSize) missing.add(begin);
  let interested = false;
  while (missing.size > 0) {
    const length = new DataView((await read(4)).buffer).getUint32(0);
    if (length === 0) continue;
    const body = await read(length);
    const id = body[0];
    // bitfield, have, have all
    if ((id === 5 || id === 4 || id === 14) && !interested) {
      channel.send(message(2));
      interested = true;
    } else if (id === 1) {
      for (const begin of missing)
        channel.send(message(6, config.piece, begin, Math.min(blockSize, piece.length - begin)));
    } else if (id === 7) {
      const view = new DataView(body.buffer);
      const index = view.getUint32(1), begin = view.getUint32(5);
      if (index === config.piece && missing.delete(begin)) piece.set(body.subarray(9), begin);
    }
  }
  const digest = hexOf(new Uint8Array(await crypto.subtle.digest('SHA-1', piece)));
  return (digest === config.sha1 ? 'verified ' : 'wrong SHA-1 ') + digest;
}

fetchPiece().then(result => result, e => 'failed: ' + e.message)
  .then(result => fetch('/result', {method: 'POST', body: result}));
</script>
)";

// Serves the page at "/" and keeps the first text posted to "/result".
class page_server
{
public:
    // Port 0 lets the system choose a free port, which url() reads back. The handler uses this
    // object from the acceptor's threads, so the page and the members it locks have to be
    // constructed before the acceptor.
    explicit page_server(std::string page)
        : m_page(std::move(page)),
          m_acceptor({boost::asio::ip::make_address("127.0.0.1"), 0}, test::threaded_acceptor::unlimited,
                     [this](boost::asio::ip::tcp::socket& s, std::size_t) { serve(s); })
    {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_acceptor.endpoint().port()) + "/"; }

    // The result once posted, waiting up to `limit` or until `gave_up` holds (checked each second).
    template <typename GaveUp>
    std::optional<std::string> wait_for_result(std::chrono::seconds limit, GaveUp gave_up)
    {
        // A steady clock keeps the limit right when the system time is changed during the wait.
        auto const deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock l(m_mutex);
        // The lock is held while the conditions are checked and released inside wait_for, which is
        // when serve can store a result. A post wakes the wait at once; the one-second limit is
        // there for gave_up, which notifies nobody. The last wait may run past the deadline by up
        // to a second.
        while (!m_result && std::chrono::steady_clock::now() < deadline && !gave_up())
            m_posted.wait_for(l, std::chrono::seconds(1));
        // Copied while the lock is still held. It is empty if the time ran out or gave_up held
        // before anything was posted.
        return m_result;
    }

private:
    // Answers requests on one connection until the client closes it, an error occurs or the client
    // asks not to keep it open. The browser may open several connections, so this can run on more
    // than one thread at a time.
    void serve(boost::asio::ip::tcp::socket& s)
    {
        // Kept across the loop because a read may take in bytes of the next request, which would
        // be lost with a new buffer for each pass.
        boost::beast::flat_buffer buffer;
        for (;;)
        {
            http::request<http::string_body> request;
            boost::system::error_code ec;
            http::read(s, buffer, request, ec);
            // A client closing the connection between requests also arrives here as an error and
            // is the normal end.
            if (ec) return;
            http::response<http::string_body> response(http::status::ok, request.version());
            if (request.method() == http::verb::get && request.target() == "/")
            {
                response.set(http::field::content_type, "text/html; charset=utf-8");
                response.body() = m_page;
            }
            else if (request.method() == http::verb::post && request.target() == "/result")
            {
                // The lock covers only this branch, so it is released before the response is
                // written and a slow client cannot hold up wait_for_result.
                std::lock_guard l(m_mutex);
                // A later post is answered with 200 like the first but does not change the result.
                if (!m_result) m_result = request.body();
                m_posted.notify_all();
            }
            else
                response.result(http::status::not_found);
            response.keep_alive(request.keep_alive());
            // Sets the content length from the body, so it has to come after the body is filled
            // in. Without it the browser could not tell where a response ends on a connection that
            // stays open.
            response.prepare_payload();
            http::write(s, response, ec);
            if (ec || !request.keep_alive()) return;
        }
    }

    // Never changed after construction, so the serving threads read it without the mutex.
    std::string const m_page;
    // Guards m_result, which the serving threads write and the test's thread reads.
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::optional<std::string> m_result;
    // Last: its threads stop before the members they use go.
    test::threaded_acceptor m_acceptor;
};

// The browser makes requests of its own in the background: it runs only where loopback is the one
// interface, as in the namespace every test program runs in.
bool loopback_is_the_only_interface()
{
    // The list is allocated by the system and has to be given back with if_freenameindex. On
    // failure the answer is false, so the test is skipped rather than run on unknown interfaces.
    struct if_nameindex* const interfaces = ::if_nameindex();
    if (interfaces == nullptr) return false;
    bool only_loopback = true;
    // The array has no count; an entry with index 0 and a null name ends it, so the index is
    // checked before the name is read.
    for (struct if_nameindex const* i = interfaces; i->if_index != 0; ++i)
        only_loopback = only_loopback && std::string(i->if_name) == "lo";
    ::if_freenameindex(interfaces);
    return only_loopback;
}

// 82920 bytes: at the test's piece length of 16384 that is five full pieces and a sixth of 1000
// bytes.
std::vector<test::creator_file> const browser_payload{{"shared.bin", 5 * 16384 + 1000}};

// The tracker carries only the offer and the answer; the piece itself goes over the data channel
// between the page and the seeder. The page's verdict comes back as text through the page server,
// and the test compares it with the hash from the torrent.
TEST(session_browser_peer, a_chromium_page_fetches_a_piece_over_webrtc_and_checks_its_sha1)
{
    auto const chromium = test::find_program("chromium");
    if (!chromium) GTEST_SKIP() << "chromium is not installed (./setup.sh installs Debian's package)";
    if (!loopback_is_the_only_interface())
        GTEST_SKIP() << "the browser runs only where loopback is the one interface: run this test through ctest";

    test::websocket_tracker tracker;
    test::temp_folder seed_dir;
    test::temp_folder browser_dir;
    auto const ti = test::make_shared_folder_torrent(seed_dir.path(), browser_payload, 16384, create_flags::v1_only, 3);
    sha1_hash const info_hash = ti->info_hashes().v1;
    // A full piece in the middle of the file. It is as long as one block, so the page has a single
    // request to make, at offset 0.
    piece_index_t const piece{2};
    sha1_hash const piece_hash = ti->hash_for_piece(piece);

    session seeder(session_params(test::quiet_settings_without_logs(), {}));
    test::transfer_log seed_log;
    torrent_handle const h = seeder.add_torrent(test::tracked_torrent(ti, seed_dir.path(), tracker.url()));
    // The page announces its offer once and does not repeat it, so the seeder has to be known to
    // the tracker before the browser starts. Otherwise there would be nobody to pass the offer to.
    ASSERT_TRUE(test::wait_until(seeder, seed_log, [&] {
        return test::state_of(h) == torrent_status::seeding && tracker.peers(info_hash) == 1;
    }));

    // Becomes a JavaScript object literal. Nothing is escaped, which works because the strings
    // hold only a URL and hex digits. The page compares both hashes as text with lowercase hex of
    // its own making, so to_hex has to give lowercase too.
    std::string const config =
        "{tracker: '" + tracker.url() + "', infoHash: '" + to_hex({info_hash.data(), info_hash.size()}) + "', length: "
        + std::to_string(ti->total_size()) + ", piece: " + std::to_string(int(piece)) + ", pieceLength: "
        + std::to_string(ti->piece_size(piece)) + ", sha1: '" + to_hex({piece_hash.data(), piece_hash.size()}) + "'}";
    std::string page = browser_peer_page;
    // The search is case-sensitive, so it passes over the variable name config and finds the
    // placeholder after it; 6 is the placeholder's length.
    page.replace(page.find("CONFIG"), 6, config);
    // Has to be listening before the browser is started, as its address, with the port the system
    // chose, is the last argument on the command line.
    page_server server(page);

    // Its profile, cache, home and temporary files in the test's folder; the flags let it use
    // loopback addresses in candidates, as they are, and run as root.
    std::string const home = browser_dir.path();
    // Programs expect the folder named by TMPDIR to exist already, so it is made before the
    // browser starts.
    std::filesystem::create_directories(home + "/tmp");
    // env sets the variables given as NAME=value and then runs the first argument that is not one,
    // the browser's path. The assignments therefore have to stay in front of it and the browser's
    // own flags behind it.
    test::child_program browser({"/usr/bin/env", "HOME=" + home, "TMPDIR=" + home + "/tmp",
                                 "XDG_CONFIG_HOME=" + home + "/config", "XDG_CACHE_HOME=" + home + "/cache", *chromium,
                                 "--headless", "--no-sandbox", "--allow-loopback-in-peer-connection",
                                 "--disable-features=WebRtcHideLocalIpsWithMdns",
                                 "--user-data-dir=" + home + "/profile", "--no-first-run", "--no-default-browser-check",
                                 "--disable-gpu", server.url()},
                                home + "/chromium.log");
    // A browser that exits early, for instance because it cannot start, ends the wait within about
    // a second instead of after all 90.
    auto const result = server.wait_for_result(std::chrono::seconds(90), [&] { return browser.exited().has_value(); });
    // Comes before the assertions, since a failing ASSERT leaves the function at once.
    browser.stop();
    ASSERT_TRUE(result.has_value()) << "the page posted nothing; the browser said:\n" << browser.log();
    // The page also posts its failures, as "failed: " with the reason or "wrong SHA-1 " with the
    // digest it found, so a mismatch here shows how far it got.
    EXPECT_EQ(*result, "verified " + to_hex({piece_hash.data(), piece_hash.size()})) << browser.log();
    // The page makes one offer and the seeder is the only other peer, so a single answer passes
    // through the tracker.
    EXPECT_EQ(tracker.answers_relayed(), 1);
}

} // namespace
} // namespace quillon
