"""Interpreter exit while daemon threads are inside the module's calls: each call loops in a daemon
thread of an interpreter of its own, which must exit 0 when its script ends."""
import tempfile
import textwrap
import unittest

from session_fixture import check_scripts

PRELUDE = textwrap.dedent("""
    import os, sys, tempfile, threading, time
    import quillon
    import torrent_fixtures as tf
    from session_fixture import quiet_settings, wait_until

    folder = tempfile.mkdtemp(dir=sys.argv[1])
    ses = quillon.session(quiet_settings(alert_mask=0x7fffffff))
    with open(os.path.join(folder, "hashed.bin"), "wb") as f:
        f.write(tf.content(64 * tf.PIECE))
    creator = quillon.create_torrent(quillon.list_files(os.path.join(folder, "hashed.bin")), tf.PIECE)

    def torrent_params(number):
        params = quillon.load_torrent_buffer(tf.v1_single(name=f"t{number}.bin").data)
        params.save_path = folder
        return params

    h = ses.add_torrent(torrent_params(0))
""")

# Each runs in a loop until the interpreter ends; a call that fails is tried again.
CALLS = {
    "wait_for_alert": "ses.wait_for_alert(20); ses.post_session_stats()",
    "pop_alerts": "ses.pop_alerts(); ses.post_session_stats()",
    "status": "h.status()",
    "get_torrent_status with a predicate": "ses.get_torrent_status(lambda st: True)",
    "add_torrent and remove_torrent": "ses.remove_torrent(ses.add_torrent(torrent_params(1)))",
    "set_piece_hashes": "quillon.set_piece_hashes(creator, folder)",
    "set_piece_hashes with a progress callable": "quillon.set_piece_hashes(creator, folder, lambda piece: None)",
}

LOOP = """
started = threading.Event()
def loop():
    started.set()
    while True:
        try:
            {call}
        except RuntimeError:
            pass
threading.Thread(target=loop, daemon=True).start()
started.wait(10)
time.sleep(0.3)
print("done")
"""

# The notify callable runs on a thread of the session's own, also at exit.
NOTIFY = """
started = threading.Event()
def notified():
    started.set()
    ses.post_session_stats()
ses.set_alert_notify(notified)
ses.post_session_stats()
started.wait(10)
time.sleep(0.3)
print("done")
"""


class daemon_threads_at_exit(unittest.TestCase):
    def test_the_interpreter_exits_cleanly(self):
        with tempfile.TemporaryDirectory() as folder:
            scripts = {name: PRELUDE + LOOP.format(call=call) for name, call in CALLS.items()}
            scripts["the notify callable"] = PRELUDE + NOTIFY
            check_scripts(self, scripts, args=(folder,))


if __name__ == "__main__":
    unittest.main()
