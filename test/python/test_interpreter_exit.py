"""Interpreter exit while daemon threads are inside the module's calls: each call loops in a daemon
thread of an interpreter of its own, which must exit 0 when its script ends."""
import tempfile
import textwrap
import unittest

from session_fixture import check_scripts, run_scripts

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

    # Python code the module runs with the interpreter lock held, inside its own frames.
    def accept(path):
        return sum(range(100)) >= 0

    class entry_dict(dict):
        def items(self):
            return [(k, entry_dict(v) if type(v) is dict else v) for k, v in super().items() if sum(range(3000)) >= 0]

    metadata = quillon.bdecode(tf.v1_single(name="dict.bin").data)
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
    "list_files with a predicate": "quillon.list_files(folder, accept)",
    "add_files with a predicate": "quillon.add_files(quillon.file_storage(), folder, accept)",
    "bencode of a dict subclass": "quillon.bencode(entry_dict(metadata))",
    "torrent_info of a dict subclass": "quillon.torrent_info(entry_dict(metadata))",
    "prioritize_pieces with a generator": "h.prioritize_pieces(4 for _ in range(200) if sum(range(1000)) >= 0)",
}

# Every script ends so: its thread is at work, and the interpreter exits while it runs.
AT_WORK = """
started.wait(10)
time.sleep(0.3)
print("done")
"""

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
"""

# The notify callable runs on a thread of the session's own, also at exit. It pops, so that the
# stats it posts start a new batch and call it again: it runs over and over until the exit.
NOTIFY = """
started = threading.Event()
def notified():
    started.set()
    ses.pop_alerts()
    ses.post_session_stats()
ses.set_alert_notify(notified)
ses.post_session_stats()
"""


# A session dropped on a daemon thread once the door has shut, while an exit function registered
# before the import lets other threads run: its teardown would drop the notify callable, whose
# __del__ would run inside the module's frames while the interpreter ends.
SLEEP_AT_EXIT = """
import atexit, time
atexit.register(time.sleep, 0.2)
"""

DROPPED = """
class costly_to_drop:
    def __call__(self):
        pass
    def __del__(self):
        sum(range(3 * 10 ** 7))

doomed = [quillon.session(quiet_settings())]
doomed[0].set_alert_notify(costly_to_drop())
started = threading.Event()
def drop_once_refused():
    started.set()
    while True:
        try:
            quillon.sha1_hash()
        except RuntimeError:
            doomed.clear()
            return
threading.Thread(target=drop_once_refused, daemon=True).start()
"""

# Exit functions registered before the module was imported run after its own: each pops on the
# exiting thread while daemon threads pop, which may be parked for good by then, or refused.
EXIT_FUNCTIONS = """
import atexit, os, weakref

def pop_at_exit(who):
    ses.pop_alerts()
    ses.post_session_stats()
    os.write(1, f"popped by {who}\\n".encode())

class anchor:
    pass
kept = anchor()
weakref.finalize(kept, pop_at_exit, "finalize")
atexit.register(pop_at_exit, "atexit")
"""

POPPERS = """
started = threading.Barrier(3, timeout=10)
def pop():
    started.wait()
    while True:
        try:
            ses.pop_alerts()
            ses.post_session_stats()
        except RuntimeError:
            pass
for _ in range(2):
    threading.Thread(target=pop, daemon=True).start()
started.wait()
time.sleep(0.3)
print("done")
"""


class daemon_threads_at_exit(unittest.TestCase):
    def test_the_interpreter_exits_cleanly(self):
        with tempfile.TemporaryDirectory() as folder:
            scripts = {name: PRELUDE + LOOP.format(call=call) + AT_WORK for name, call in CALLS.items()}
            scripts["the notify callable"] = PRELUDE + NOTIFY + AT_WORK
            scripts["a session dropped once the exit has begun"] = SLEEP_AT_EXIT + PRELUDE + DROPPED + AT_WORK
            check_scripts(self, scripts, args=(folder,))

    def test_exit_functions_registered_before_the_import_use_the_module(self):
        with tempfile.TemporaryDirectory() as folder:
            script = EXIT_FUNCTIONS + PRELUDE + POPPERS
            returncode, out, err = run_scripts({"poppers": script}, args=(folder,))["poppers"]
            self.assertEqual(returncode, 0, err)
            self.assertEqual(out.splitlines(), ["done", "popped by atexit", "popped by finalize"])


if __name__ == "__main__":
    unittest.main()
