"""Two sessions announce to bittorrent-tracker (version 9, Node.js, from npm), bound to 127.0.0.1 and
speaking WebSocket only: each sees the swarm's counts, the leech downloads over a WebRTC data channel
negotiated through the tracker, a scrape is refused without a word to the tracker, and a closed
session's WebSocket leaving lowers the counts."""
import gc
import os
import select
import shutil
import subprocess
import tempfile
import time
import unittest

import outside_programs
import quillon
from session_fixture import quiet_settings
from torrent_fixtures import content, v1_single


def tracker_package():
    """Where ./setup.sh installs bittorrent-tracker, when it is there."""
    cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    path = os.path.join(cache, "quillon", "bittorrent-tracker", "node_modules", "bittorrent-tracker")
    return path if os.path.isfile(os.path.join(path, "package.json")) else None


NODE = shutil.which("node")
PACKAGE = tracker_package()

# WebSocket only, on 127.0.0.1 and a port of the system's choosing, which it prints.
SERVER = r"""
const { Server } = require(process.argv[1])
const server = new Server({ udp: false, http: false, ws: true, stats: false })
server.on('error', e => { console.error('error: ' + e.message); process.exit(1) })
server.on('warning', e => console.error('warning: ' + e.message))
server.on('listening', () => console.log('PORT ' + server.ws.address().port))
server.listen(0, '127.0.0.1')
"""

SIZE = 1000


def counts(handle):
    st = handle.status()
    return st.num_complete, st.num_incomplete


def wait_for_alert(ses, kind, seconds=30):
    """The first alert of the kind the session posts within the time, or None."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ses.wait_for_alert(200)
        for a in ses.pop_alerts():
            if isinstance(a, kind):
                return a
    return None


def wait_for_counts(handle, *expected, seconds=30):
    """Waits until the handle's counts are one of the expected pairs."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if counts(handle) in expected:
            return True
        time.sleep(0.05)
    return False


@unittest.skipUnless(NODE, "node is not installed (./setup.sh installs Debian's nodejs)")
@unittest.skipUnless(PACKAGE, "bittorrent-tracker is not installed (./setup.sh installs it from npm)")
class websocket_tracker_interop(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.tracker = outside_programs.start([NODE, "-e", SERVER, PACKAGE], stdout=subprocess.PIPE,
                                              stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.tracker.stdout], [], [], 30)
        line = self.tracker.stdout.readline() if ready else ""
        if not line.startswith("PORT "):
            self.stop_tracker()
            self.fail("bittorrent-tracker did not start: %r" % line)
        self.url = "ws://127.0.0.1:%d" % int(line.split()[1])
        self.sessions = []

    def stop_tracker(self):
        self.tracker.terminate()
        try:
            self.tracker.wait(10)
        except subprocess.TimeoutExpired:
            self.tracker.kill()
            self.tracker.wait()
        self.tracker.stdout.close()

    def tearDown(self):
        self.sessions.clear()
        gc.collect()
        self.stop_tracker()
        self.tmp.cleanup()

    def add(self, torrent, folder, with_data):
        path = os.path.join(self.tmp.name, folder)
        os.makedirs(path)
        if with_data:
            with open(os.path.join(path, "one.bin"), "wb") as f:
                f.write(content(SIZE))
        ses = quillon.session(quiet_settings())
        self.sessions.append(ses)
        params = quillon.load_torrent_buffer(torrent.data)
        params.save_path = path
        params.flags = params.flags & ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
        return ses.add_torrent(params)

    def reannounce(self, handle):
        handle.force_reannounce(0, 0, quillon.reannounce_flags_t.ignore_min_interval)

    def test_two_sessions_see_the_swarm(self):
        torrent = v1_single(SIZE, announce=self.url)
        seed = self.add(torrent, "seed", True)
        self.assertTrue(wait_for_counts(seed, (1, 0)), counts(seed))

        leech = self.add(torrent, "leech", False)
        self.assertTrue(wait_for_counts(leech, (1, 1)), counts(leech))
        # The leech may have finished and said so before the seed asks again: both counts show it.
        self.reannounce(seed)
        self.assertTrue(wait_for_counts(seed, (1, 1), (2, 0)), counts(seed))

        # The leech downloads from the seed over WebRTC, the offers relayed by the tracker, and says
        # so: both are seeds.
        self.assertTrue(wait_for_counts(leech, (2, 0)), counts(leech))

        # A scrape would reach this tracker as an announce of a second seed: it is refused with
        # "torrent aborted" and nothing is sent, so the counts stay true.
        seed_session = self.sessions[0]
        seed_session.pop_alerts()
        seed.scrape_tracker()
        refused = wait_for_alert(seed_session, quillon.scrape_failed_alert)
        self.assertIsNotNone(refused)
        self.assertEqual((refused.error.value(), refused.error.category().name()), (46, "quillon"))

        # No stop announce goes to a WebSocket tracker: the leech's session closes, its WebSocket
        # with it, and the tracker forgets it.
        del leech
        self.sessions.pop()
        gc.collect()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and counts(seed) != (1, 0):
            self.reannounce(seed)
            wait_for_counts(seed, (1, 0), seconds=1)
        self.assertEqual(counts(seed), (1, 0))
        self.assertIsNone(self.tracker.poll(), "the tracker ended")


if __name__ == "__main__":
    unittest.main()
