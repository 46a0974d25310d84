"""Every integer setting at -2^31, -1, 0 and 2^31 - 1 in turn, on two sessions moving a torrent over
loopback and on a session made with them: no value makes the engine overflow (the sanitizer lane ends
the process at the first report), hang, or stop answering."""
import json
import subprocess
import sys
import unittest

import quillon

# Its low byte at -1 and 2^31 - 1 names a proxy, which is not there, for every peer connection: the
# torrent would have no loopback connection left.
LEFT_OUT = {"proxy_type"}
VALUES = (-2**31, -1, 0, 2**31 - 1)
CHILD_SECONDS = 180

# Runs in a fresh interpreter: a sanitizer report ends it, and a hang is its time-out, not the test
# run's.
#
# Each round starts a download from the seed at the defaults and sets every setting to the round's
# value while blocks are in flight. A session made with the value downloads from the seed too, and
# checks a second torrent, which the auto-manager runs. Meanwhile tick_interval is -1, so that the
# once-a-second work runs on every tick; it takes the value last, since at 2^31 - 1 the tick stops.
# Every torrent and session is asked for its status, the new session shuts down, and the defaults
# come back before the first download is removed.
#
# A uTP connection closed with utp_min_timeout at 2^31 - 1 may wait a minute for its last
# acknowledgement, and a shutdown with it, so none is closed under the value: the seed's own upload
# limit, which no setting changes, keeps every download from ending, the new session's connection is
# TCP, and peer exchange is off, so that no session dials a peer the test did not name.
CHILD = r"""
import json, os, sys, tempfile, time, warnings
import quillon
import torrent_fixtures as tf
from session_fixture import quiet_settings

names, values = json.loads(sys.argv[1])
# The session's own status call is deprecated.
warnings.simplefilter("ignore", DeprecationWarning)
SIZES = (300000, 5000, 300000)
HALF_ROUND = 0.6
SEED_PACE = 200000

folder = tempfile.TemporaryDirectory()
t = tf.v1_multi(sizes=SIZES)
files = os.path.join(folder.name, "a", "multi", "dir")
os.makedirs(files)
for i, size in enumerate(SIZES):
    with open(os.path.join(files, "f%d.bin" % i), "wb") as f:
        f.write(tf.content(size, i))
# A torrent with no peer, whose file is there to check, left to the auto-manager.
single = tf.v1_single()
os.makedirs(os.path.join(folder.name, "c"))
with open(os.path.join(folder.name, "c", "one.bin"), "wb") as f:
    f.write(tf.content(1000))

def params(torrent, save_path):
    p = quillon.load_torrent_buffer(torrent.data)
    p.save_path = save_path
    p.flags |= quillon.torrent_flags.disable_pex
    return p

def added(ses, save_path):
    p = params(t, save_path)
    p.flags = p.flags & ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
    return ses.add_torrent(p)

def until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.01)
    return predicate()

def pump(sessions, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for s in sessions:
            s.wait_for_alert(10)
            for alert in s.pop_alerts():
                alert.message()

defaults = {n: v for n, v in quillon.default_settings().items() if n in names}
a = quillon.session(quiet_settings())
b = quillon.session(quiet_settings())
seed = added(a, os.path.join(folder.name, "a"))
seed.set_upload_limit(SEED_PACE)
assert until(lambda: seed.status().is_seeding, 30), "the seed did not check its files"

for value in values:
    h = added(b, os.path.join(folder.name, "b%d" % value))
    h.connect_peer(("127.0.0.1", a.listen_port()))
    assert until(lambda: h.status().total_wanted_done > 0, 30), "no block arrived"
    extremes = dict({n: value for n in names}, tick_interval=-1)
    for s in (a, b):
        s.apply_settings(extremes)
    made = quillon.session(quiet_settings(enable_outgoing_utp=False, **extremes))
    m = added(made, os.path.join(folder.name, "m%d" % value))
    m.connect_peer(("127.0.0.1", a.listen_port()))
    c = made.add_torrent(params(single, os.path.join(folder.name, "c")))
    pump((a, b, made), HALF_ROUND)
    for s in (a, b, made):
        s.apply_settings({"tick_interval": value})
    pump((a, b, made), HALF_ROUND)
    for handle in (seed, h, m, c):
        handle.status()
    for s in (a, b, made):
        s.status()
        s.post_session_stats()
    pump((a, b, made), 0.1)
    del m, c, made
    for s in (a, b):
        s.apply_settings(defaults)
    b.remove_torrent(h, quillon.session.delete_files)

del seed, h, a, b
folder.cleanup()
print("done")
"""


class integer_settings_at_their_extremes(unittest.TestCase):

    def test_two_sessions_moving_a_torrent(self):
        # The engine's own table: a setting added later is covered too.
        names = sorted(n for n, v in quillon.default_settings().items() if type(v) is int and n not in LEFT_OUT)
        self.assertIn("tick_interval", names)
        try:
            child = subprocess.run([sys.executable, "-c", CHILD, json.dumps([names, VALUES])], capture_output=True,
                                   text=True, timeout=CHILD_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("a session hung")
        self.assertEqual((child.returncode, child.stdout), (0, "done\n"), child.stderr)


if __name__ == "__main__":
    unittest.main()
