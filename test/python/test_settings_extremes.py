"""Every integer setting at -2^31, -1, 0 and 2^31 - 1 in turn, on two sessions running every subsystem
that reads settings on loopback (the DHT, local discovery, HTTP and UDP trackers, a web seed, a share-mode
torrent, uTP losing packets) and on a session made with them: no value makes the engine overflow (the
sanitizer lane ends the process at the first report), hang, or stop answering, and under each value
blocks move and announces go out."""
import json
import unittest

import quillon
from session_fixture import run_scripts

VALUES = (-2**31, -1, 0, 2**31 - 1)
CHILD_SECONDS = 240

NOT_POSITIVE = (-2**31, -1, 0)
# Settings that, at some of the values, end or refuse the test's own connections, or keep back what a
# round checks. At those values they take the value only once the round's checks under every other
# setting are done, and then the round asks only that the engine stays sound and answers.
HELD_BACK = {
    # Every connection ends on its next tick, or while it is being made.
    "peer_timeout": NOT_POSITIVE, "handshake_timeout": NOT_POSITIVE, "inactivity_timeout": NOT_POSITIVE,
    "peer_connect_timeout": NOT_POSITIVE,
    # Every connection is refused.
    "connections_limit": NOT_POSITIVE,
    # The low byte names a proxy, which is not there, for every connection.
    "proxy_type": (-1, 2**31 - 1),
    # The seed reads no block to send: its send buffer's watermark is at most 0.
    "send_buffer_watermark": NOT_POSITIVE, "send_buffer_low_watermark": NOT_POSITIVE,
    # The seed rejects every request.
    "max_allowed_in_request_queue": (-2**31, -1),
    # The first packet the relay loses ends the uTP connection.
    "utp_num_resends": NOT_POSITIVE,
    # A packet times out before its acknowledgement can come back over loopback, again and again, and
    # the uTP connection stalls; or one the relay loses twice waits 24 days for its time-out.
    "utp_min_timeout": VALUES,
    # No announce leaves for a tracker.
    "max_concurrent_http_announces": NOT_POSITIVE,
    # The DHT sends nothing, or takes nothing from the other node.
    "dht_upload_rate_limit": NOT_POSITIVE, "dht_block_ratelimit": NOT_POSITIVE,
    # A DHT announce every millisecond spends the DHT's upload limit on lookups before one announces.
    "dht_announce_interval": NOT_POSITIVE,
    # The seed's DHT node holds no torrent, or no peer of one, and gives no write token for a torrent
    # or a peer it does not hold: no announce can reach it but one that landed before the value.
    "dht_max_torrents": NOT_POSITIVE, "dht_max_peers": NOT_POSITIVE,
}
# Alerts are how the test reads the session's counters: these two take the round's value like every
# other setting and get their defaults back first, just before the counters are read.
ALERTS = ("alert_mask", "alert_queue_size")

# Runs in a fresh interpreter: a sanitizer report ends it, and a hang is its time-out, not the test
# run's.
#
# Each round starts two sessions that run every subsystem on 127.0.0.1: each is the other's DHT
# bootstrap node, local discovery runs on loopback, and the test serves an HTTP tracker, a UDP tracker
# and a web seed, and relays uTP between them losing chosen datagrams. The seed's torrents and each of
# the web seed's replies are paced, so that no download ends before the round's value.
#
# Downloads start at the defaults: one from the seed, the trackers and the web seed, one over the lossy
# uTP relay. Once blocks arrive, every setting but those held back takes the round's value while blocks
# are in flight, and a session is made with the values. Under the value the downloader adds a torrent
# that only the DHT and local discovery can find, announces again past the trackers' min interval,
# and asks its share-mode torrent for pieces. Meanwhile tick_interval is -1, so that the once-a-second
# work runs on every tick. The round checks that blocks moved on both downloads and that both
# trackers heard announces; then, with the alert settings back at their defaults, that the seed's
# counters show a DHT announce, a local one and uTP losses. Then the held-back settings and
# tick_interval take the value (at 2^31 - 1 the tick stops), every torrent and session is asked for
# its status, and the sessions shut down at the defaults.
#
# A uTP connection closed with utp_min_timeout at 2^31 - 1 may wait a minute for its last
# acknowledgement, and a shutdown with it, so the new session's connection is TCP, and peer exchange
# is off, so that no session dials a peer the test did not name or find.
CHILD = r"""
import collections, hashlib, json, os, select, socket, struct, sys, tempfile, threading, time, urllib.parse, warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
import quillon
import torrent_fixtures as tf
from session_fixture import quiet_settings

names, held_back, alert_settings, values = json.loads(sys.argv[1])
# The session's own status call is deprecated.
warnings.simplefilter("ignore", DeprecationWarning)
SEED_PACE = 80000
LOSSY_PACE = 40000
WEB_SEED_PACE = 30000
ROUND_SECONDS = 30

folder = tempfile.TemporaryDirectory()
stopping = threading.Event()


def until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        for s in sessions:
            for a in s.pop_alerts():
                if getattr(a, "torrent_name", None) == "lossy":
                    lossy_log.append("%.2f s: %s" % (time.monotonic() - round_began, a.message()))
        time.sleep(0.01)
    return predicate()


# What the downloader logged about the lossy download lately, for a start that stalls.
lossy_log = collections.deque(maxlen=60)
round_began = time.monotonic()


class heard:
    # What the test's servers were sent, counted by kind.
    lock = threading.Lock()
    counts = {}

    @classmethod
    def add(cls, kind):
        with cls.lock:
            cls.counts[kind] = cls.counts.get(kind, 0) + 1

    @classmethod
    def get(cls, kind):
        with cls.lock:
            return cls.counts.get(kind, 0)


class swarm:
    # Who announced each info-hash, as compact IPv4 peers.
    lock = threading.Lock()
    peers = {}

    @classmethod
    def announce(cls, info_hash, port):
        me = socket.inet_aton("127.0.0.1") + struct.pack(">H", port)
        with cls.lock:
            known = cls.peers.setdefault(info_hash, [])
            others = b"".join(p for p in known if p != me)
            if me not in known:
                known.append(me)
        return others


class http_handler(BaseHTTPRequestHandler):
    # The HTTP tracker at /announce, and a web seed of the seed's folder, paced, for everything else.
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        try:
            url = urllib.parse.urlsplit(self.path)
            if url.path == "/announce":
                self.announce(urllib.parse.parse_qs(url.query, encoding="latin-1"))
            else:
                self.seed(urllib.parse.unquote(url.path))
        except (BrokenPipeError, ConnectionResetError):
            pass

    def announce(self, query):
        heard.add("http")
        info_hash = query["info_hash"][0].encode("latin-1")
        peers = swarm.announce(info_hash, int(query["port"][0]))
        self.reply(200, tf.bencode({"interval": 1800, "peers": peers}))

    def seed(self, path):
        heard.add("web seed")
        name = os.path.normpath(os.path.join(seed_root, path.lstrip("/")))
        if not name.startswith(seed_root) or not os.path.isfile(name):
            self.reply(404, b"")
            return
        size = os.path.getsize(name)
        first, last = 0, size - 1
        if "Range" in self.headers:
            a, b = self.headers["Range"].split("=")[1].split("-")
            first, last = int(a), min(int(b), size - 1)
        self.send_response(206)
        self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        # Each reply is paced on its own and ends with its round or its client: at some values the
        # downloader drops its web seed and dials it again hundreds of times a second, and replies
        # that waited their turn kept a thread and a socket each, enough to run the process out of
        # files.
        paced = pace(WEB_SEED_PACE)
        this_round = rounds_started.get()
        with open(name, "rb") as f:
            f.seek(first)
            left = last - first + 1
            while left > 0 and rounds_started.get() == this_round and not self.client_gone():
                chunk = f.read(min(left, 4096))
                paced.wait(len(chunk))
                self.wfile.write(chunk)
                left -= len(chunk)

    def client_gone(self):
        # A client that closed reads as the end of its stream; one that sent more is still there.
        # Polled, not selected: the socket's number may be past what select takes.
        waiting = select.poll()
        waiting.register(self.connection, select.POLLIN)
        if not waiting.poll(0):
            return False
        try:
            return self.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True


class counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.value = 0

    def get(self):
        with self.lock:
            return self.value

    def add(self):
        with self.lock:
            self.value += 1


class pace:
    # Bytes at most at a rate, for the one thread that waits.
    def __init__(self, rate):
        self.rate = rate
        self.free_at = time.monotonic()

    def wait(self, size):
        self.free_at = max(self.free_at, time.monotonic()) + size / self.rate
        time.sleep(max(0.0, self.free_at - time.monotonic()))


def serve_udp_tracker(sock):
    # Connect, announce and scrape as UDP trackers answer them.
    while not stopping.is_set():
        if not select.select([sock], [], [], 0.05)[0]:
            continue
        data, sender = sock.recvfrom(2048)
        if len(data) < 16:
            continue
        action, transaction = struct.unpack(">II", data[8:16])
        if action == 0:
            sock.sendto(struct.pack(">IIQ", 0, transaction, 0x1122334455667788), sender)
        elif action == 1 and len(data) >= 98:
            heard.add("udp")
            peers = swarm.announce(data[16:36], struct.unpack(">H", data[96:98])[0])
            sock.sendto(struct.pack(">IIIII", 1, transaction, 1800, 0, 1) + peers, sender)
        elif action == 2:
            sock.sendto(struct.pack(">II", 2, transaction) + bytes(12 * ((len(data) - 16) // 20)), sender)


def relay_utp(front, back):
    # Datagrams written to front go on to the seed from back, and the seed's go back to the peer that
    # dialled last; on the way back, the first sending of every eighth data packet and the first two
    # of every sixty-fourth are lost.
    peer = None
    sendings = {}
    while not stopping.is_set():
        for sock in select.select([front, back], [], [], 0.05)[0]:
            try:
                data, sender = sock.recvfrom(70000)
            except OSError:
                # The last round's seed is gone, or this one's port was closed for a moment.
                continue
            if sock is front:
                # The downloader is whoever dialled last: a datagram the last round's downloader
                # sends while it closes must not take the seed's answers away from this one's.
                if len(data) >= 20 and data[0] >> 4 == 4:
                    heard.add("syn")
                    peer = sender
                    sendings.clear()
                send_once_more(back.send, data)
                continue
            if peer is None:
                continue
            if len(data) >= 20 and data[0] >> 4 == 0:
                seq = struct.unpack(">H", data[16:18])[0]
                sent = sendings[seq] = sendings.get(seq, 0) + 1
                if (seq % 8 == 0 and sent == 1) or (seq % 64 == 0 and sent == 2):
                    heard.add("lost")
                    continue
            send_once_more(front.sendto, data, peer)


def send_once_more(send, *args):
    # A send that reports the refusal a datagram to the last round's seed earned is tried again: the
    # relay loses only the datagrams it chose, never the downloader's SYN.
    for attempt in range(2):
        try:
            send(*args)
            return
        except OSError:
            pass


def udp_socket(host="127.0.0.1"):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((host, 0))
    return sock


def torrent(name, sizes, seed, private=False, **extra):
    # A torrent of files under name/, written below folder/a for the seed.
    data = b"".join(tf.content(s, seed + i) for i, s in enumerate(sizes))
    files = [{"length": s, "path": ["f%d.bin" % i]} for i, s in enumerate(sizes)]
    info = {"name": name, "piece length": tf.PIECE, "pieces": tf.v1_pieces(data), "files": files}
    if private:
        info["private"] = 1
    os.makedirs(os.path.join(seed_root, name), exist_ok=True)
    for i, s in enumerate(sizes):
        with open(os.path.join(seed_root, name, "f%d.bin" % i), "wb") as f:
            f.write(tf.content(s, seed + i))
    return tf.torrent(dict({"info": info}, **extra))


def params(t, save_path, *flags):
    p = quillon.load_torrent_buffer(t.data)
    p.save_path = save_path
    p.flags = p.flags & ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
    p.flags |= quillon.torrent_flags.disable_pex
    for flag in flags:
        p.flags |= flag
    return p


def stats(ses):
    # The session's counters, read through the alert the call posts.
    ses.post_session_stats()
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        ses.wait_for_alert(100)
        for a in ses.pop_alerts():
            if isinstance(a, quillon.session_stats_alert):
                return a.values
    raise AssertionError("no session stats arrived")


# What the seed's counters show each round: the DHT and local discovery carried the downloader's
# announces, and uTP lost packets. An announce_port outside the port range goes out as it is, and
# the node refuses it: it was heard all the same.
CARRIED = {("dht.dht_announce_peer_in", "dht.dht_invalid_announce"): "the seed's DHT node heard no announce",
           ("net.on_lsd_peer_counter",): "the seed heard no local announce",
           ("utp.utp_packet_loss", "utp.utp_timeout"): "the seed's uTP noticed no lost packet"}


def wanted_done(*handles):
    return [h.status().total_wanted_done for h in handles]


# At the defaults the downloader logs its connections and torrents, so that a start that stalls
# shows what the lossy download did.
STALL_LOG = int(quillon.alert_category.error | quillon.alert_category.connect | quillon.alert_category.peer_log
                | quillon.alert_category.torrent_log)


def stalled(value, h, lossy_download):
    st = lossy_download.status()
    peers = [(p.ip, p.failcount, p.flags) for p in lossy_download.get_peer_info()]
    return "\n".join(["before %d: blocks %s; the test's servers heard %s; %d files open" % (
        value, wanted_done(h, lossy_download), heard.counts, len(os.listdir("/proc/self/fd"))),
        "lossy: %s, %d peers %s, %d listed, %d candidates" % (st.state, st.num_peers, peers, st.list_peers,
                                                              st.connect_candidates), *lossy_log])


seed_root = os.path.join(folder.name, "a")
front, back = udp_socket(), udp_socket()
rounds_started = counter()
web = ThreadingHTTPServer(("127.0.0.1", 0), http_handler)
web.daemon_threads = True
# Another host than the HTTP tracker's, which the UDP tracker would stand in for.
udp_tracker = udp_socket("127.0.0.2")
http_url = "http://127.0.0.1:%d" % web.server_address[1]
trackers = [[http_url + "/announce"], ["udp://127.0.0.2:%d/announce" % udp_tracker.getsockname()[1]]]
# The second web seed refuses every connection: the downloader waits urlseed_wait_retry to try again.
refused = socket.socket()
refused.bind(("127.0.0.1", 0))
web_seeds = [http_url + "/", "http://127.0.0.1:%d/" % refused.getsockname()[1]]
public = torrent("public", (1000000, 5000, 1000000), 0, **{"announce-list": trackers, "url-list": web_seeds})
lossy = torrent("lossy", (600000,), 3, private=True)
# Found by the DHT and local discovery alone, one for each round.
found = {v: torrent("found%d" % i, (200000,), 10 + i) for i, v in enumerate(values)}
# 1100 pieces of 4 MiB that nobody has: wanted in share mode, it sizes its target against them.
share_info = {"name": "share", "piece length": 1 << 22, "length": 1100 << 22, "pieces": bytes(20 * 1100)}
share = tf.torrent({"info": share_info})
single = tf.v1_single()
os.makedirs(os.path.join(folder.name, "c"))
with open(os.path.join(folder.name, "c", "one.bin"), "wb") as f:
    f.write(tf.content(1000))

# Daemons, so that a failed check ends the script.
servers = [threading.Thread(target=web.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True),
           threading.Thread(target=serve_udp_tracker, args=(udp_tracker,), daemon=True),
           threading.Thread(target=relay_utp, args=(front, back), daemon=True)]
for server in servers:
    server.start()

# Two nodes on one address ask each other far more than the limits for the whole internet allow, and
# local discovery announces every second.
LOOPBACK_DHT = dict(dht_block_ratelimit=100000, dht_upload_rate_limit=1000000, local_service_announce_interval=1)
every_subsystem = quiet_settings(enable_dht=True, enable_lsd=True, announce_to_all_tiers=True, dht_restrict_routing_ips=False,
                                 dht_restrict_search_ips=False, **LOOPBACK_DHT)
defaults = {n: v for n, v in quillon.default_settings().items() if type(v) is int}
defaults.update(LOOPBACK_DHT)
sessions = []


def start_sessions():
    # The seed and the downloader, each the other's DHT bootstrap node, the seed checking its files.
    a = quillon.session(every_subsystem)
    # A dial to the relay that fails falls back to TCP, which the relay has none of: at the default
    # limit of three failures the peer would be given up while the test still asks for it.
    b = quillon.session(dict(every_subsystem, max_failcount=100, alert_mask=STALL_LOG))
    sessions[:] = [a, b]
    a.apply_settings({"dht_bootstrap_nodes": "127.0.0.1:%d" % b.listen_port()})
    b.apply_settings({"dht_bootstrap_nodes": "127.0.0.1:%d" % a.listen_port()})
    seeds = [a.add_torrent(params(t, seed_root)) for t in [public, lossy, *found.values()]]
    for s in seeds:
        s.set_upload_limit(SEED_PACE)
    seeds[1].set_upload_limit(LOSSY_PACE)
    a.add_torrent(params(share, os.path.join(folder.name, "a-share")))
    shared = b.add_torrent(params(share, os.path.join(folder.name, "b-share"), quillon.torrent_flags.share_mode))
    shared.connect_peer(("127.0.0.1", a.listen_port()))
    assert until(lambda: all(s.status().is_seeding for s in seeds), 60), "the seed did not check its files"
    return a, b, seeds, shared


# A round's sessions and handles are its locals, gone when it returns: a session the module held on
# to lived into the next round, where the seed's DHT node learned of it, and a lookup that asked it
# waited for its time-out before announcing.
def play(round_number, value):
    # The last round's sessions are gone: so are their announces, and the web seed ended their replies.
    with swarm.lock:
        swarm.peers.clear()
    global round_began
    round_began = time.monotonic()
    lossy_log.clear()
    a, b, seeds, shared = start_sessions()
    where = os.path.join(folder.name, "b%d" % round_number)
    h = b.add_torrent(params(public, where))
    h.connect_peer(("127.0.0.1", a.listen_port()))
    lossy_download = b.add_torrent(params(lossy, where))
    back.connect(("127.0.0.1", a.listen_port()))
    lossy_download.connect_peer(front.getsockname())

    def started():
        # A uTP connect that failed is made again until the peer is connected.
        if lossy_download.status().num_peers == 0:
            lossy_download.connect_peer(front.getsockname())
        return all(n > 0 for n in wanted_done(h, lossy_download))

    assert until(started, 60), stalled(value, h, lossy_download)
    before = stats(a)
    done = wanted_done(h, lossy_download)
    told = {kind: heard.get(kind) for kind in ("http", "udp", "lost")}

    extremes = {n: value for n in names if value not in held_back.get(n, ())}
    apply_to_all(dict(extremes, tick_interval=-1))
    made = quillon.session(quiet_settings(enable_outgoing_utp=False, **dict(extremes, tick_interval=-1)))
    m = made.add_torrent(params(public, os.path.join(folder.name, "m%d" % round_number)))
    m.connect_peer(("127.0.0.1", a.listen_port()))
    c = made.add_torrent(params(single, os.path.join(folder.name, "c")))
    discovered = b.add_torrent(params(found[value], where))
    # Past the trackers' min interval from the announce at the round's start.
    h.force_reannounce(0, quillon.reannounce_flags_t.ignore_min_interval)
    h.force_dht_announce()
    shared.prioritize_files([1 + round_number % 7])
    moved = lambda: all(n > d for n, d in zip(wanted_done(h, lossy_download), done))
    announced = lambda: all(heard.get(kind) > told[kind] for kind in told)
    sessions.append(made)
    assert until(lambda: moved() and announced(), ROUND_SECONDS), (
        "at %d: blocks %s after %s; %s heard, %s before" % (value, wanted_done(h, lossy_download), done, heard.counts,
                                                             told))
    apply_to_all({n: defaults[n] for n in alert_settings})
    def missing():
        now = stats(a)
        return [why for counted, why in CARRIED.items() if sum(now[n] - before[n] for n in counted) <= 0]

    assert until(lambda: not missing(), ROUND_SECONDS), "at %d: %s" % (value, ", ".join(missing()))

    others = {n: value for n in names if value in held_back.get(n, ()) or n == "tick_interval"}
    apply_to_all(others)
    until(lambda: False, 0.3)
    for handle in (*seeds, h, lossy_download, m, c, discovered, shared):
        handle.status()
    for s in sessions:
        s.status()
        s.post_session_stats()
    sessions.remove(made)
    del m, c, made
    apply_to_all(defaults)
    for handle in (h, lossy_download, discovered):
        b.remove_torrent(handle, quillon.session.delete_files)
    sessions.clear()


def apply_to_all(settings):
    for s in sessions:
        s.apply_settings(settings)


for round_number, value in enumerate(values):
    play(round_number, value)
    rounds_started.add()

stopping.set()
web.shutdown()
for server in servers:
    server.join()
folder.cleanup()
print("done")
"""


class integer_settings_at_their_extremes(unittest.TestCase):

    def test_every_subsystem_under_each_value(self):
        # The engine's own table: a setting added later is covered too.
        names = sorted(n for n, v in quillon.default_settings().items() if type(v) is int)
        self.assertIn("tick_interval", names)
        self.assertLessEqual(set(HELD_BACK) | set(ALERTS), set(names))
        [(returncode, out, err)] = run_scripts({"child": CHILD}, [json.dumps([names, HELD_BACK, ALERTS, VALUES])],
                                               CHILD_SECONDS).values()
        self.assertIsNotNone(returncode, "a session hung: " + err)
        self.assertEqual((returncode, out), (0, "done\n"), err)


if __name__ == "__main__":
    unittest.main()
