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
    # A session that posts no alert: waiting for one waits for its whole time.
    calm = quillon.session(quiet_settings(alert_mask=0))

    # Python code the module runs with the interpreter lock held, inside its own frames.
    def accept(path):
        return sum(range(100)) >= 0

    class entry_dict(dict):
        def items(self):
            return [(k, entry_dict(v) if type(v) is dict else v) for k, v in super().items() if sum(range(3000)) >= 0]

    # Calls the module, which releases the lock, then runs long enough to give the lock up to an
    # exit function.
    def slow_after_waiting(*args):
        calm.wait_for_alert(200)
        sum(range(10 ** 7))
        return True

    # Its items() does so from under the converter's frames.
    class waiting_dict(dict):
        def items(self):
            slow_after_waiting()
            return list(super().items())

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

# Eight threads call into the module over and over, some running a predicate, others cheap calls:
# those let in while the exit waits for the predicates must not keep it waiting.
HAMMERING = """
started = threading.Barrier(9, timeout=10)
def hammer(call):
    started.wait()
    while True:
        try:
            call()
        except RuntimeError:
            pass
for call in [h.status, quillon.sha1_hash, ses.post_session_stats, lambda: quillon.list_files(folder, accept)] * 2:
    threading.Thread(target=hammer, args=(call,), daemon=True).start()
"""

# Python code that calls the module while the exit begins, and goes on running Python after it,
# while an exit function registered before the import lets it run: until CPython ends it.
BACK_FROM_RELEASING = {
    "a notify callable": """
started = threading.Event()
def notified():
    started.set()
    ses.pop_alerts()
    slow_after_waiting()
    ses.post_session_stats()
ses.set_alert_notify(notified)
ses.post_session_stats()
""",
    "a path predicate": LOOP.format(call="quillon.list_files(folder, slow_after_waiting)"),
    "a dict subclass's items()": LOOP.format(call="quillon.bencode(waiting_dict(metadata))"),
}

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

# Threads that wait, at exit, for what another thread inside the module will do. Each script prints
# "done" as it ends; what the exit functions it registered before the import print follows.
ENDING = """
time.sleep(0.3)
print("done", flush=True)
"""

# A session's notify callable waits inside another session's call that released the lock, when the
# exit begins; then the session is dropped on the exiting thread.
INSIDE_OTHER_SESSION = """
import functools
other = quillon.session(quiet_settings())
time.sleep(0.3)
ses.pop_alerts()
other.pop_alerts()
ses.set_alert_notify(functools.partial(other.wait_for_alert, 2000))
ses.post_session_stats()
"""

DROP_AT_EXIT = """
import atexit, os
def drop_sessions():
    global ses, other
    del ses, other
    os.write(1, b"dropped\\n")
atexit.register(drop_sessions)
"""

# A worker thread answers what a callback asks, through the module, a while after it is asked; the
# callback waits for it.
WORKER = """
import queue
work, answers = queue.Queue(), queue.Queue()
def answer():
    while True:
        work.get()
        time.sleep(0.005)
        answers.put(h.status().progress)
threading.Thread(target=answer, daemon=True).start()
def ask(*args):
    work.put(1)
    return answers.get() is not None
def keep_calling(call):
    def loop():
        while True:
            try:
                call()
            except RuntimeError:
                pass
    threading.Thread(target=loop, daemon=True).start()
"""

NOTIFY_ASKS = """
def notified():
    ses.pop_alerts()
    ask()
ses.set_alert_notify(notified)
keep_calling(ses.post_session_stats)
"""

PREDICATE_ASKS = """
keep_calling(lambda: quillon.list_files(folder, ask))
"""

# A lock of the application's that a daemon thread holds across calls of the module, and that an
# exit function registered before the import takes.
SAVER = """
import atexit, os, threading
saving = threading.Lock()
def save():
    with saving:
        os.write(1, b"saved\\n")
atexit.register(save)
"""

HOLDS_THE_SAVER_LOCK = """
def hold():
    while True:
        try:
            with saving:
                h.status()
                calm.wait_for_alert(50)
        except RuntimeError:
            pass
threading.Thread(target=hold, daemon=True).start()
"""

# logging configured before the import: its shutdown runs after the module's exit handler, and takes
# the lock of each handler, which a daemon thread holds while it formats a value read from the module.
LOGGING = """
import logging, os
class marking_handler(logging.StreamHandler):
    def close(self):
        super().close()
        os.write(1, b"logging shut down\\n")
logging.basicConfig(level=logging.INFO, handlers=[marking_handler(open(os.devnull, "w"))])
logging.raiseExceptions = False
"""

LOGS_PROGRESS = """
class progress:
    def __str__(self):
        calm.wait_for_alert(50)
        return str(h.status().progress)
log = logging.getLogger("progress")
def log_progress():
    while True:
        log.info("progress %s", progress())
threading.Thread(target=log_progress, daemon=True).start()
"""

# {name: (script, what it prints)}
WAITING_AT_EXIT = {
    "a notify callable inside another session's wait, its session dropped at the end":
        (PRELUDE + INSIDE_OTHER_SESSION + ENDING, "done\n"),
    "a notify callable inside another session's wait, its session dropped by an exit function":
        (DROP_AT_EXIT + PRELUDE + INSIDE_OTHER_SESSION + ENDING, "done\ndropped\n"),
    "a notify callable waiting for a worker's call": (PRELUDE + WORKER + NOTIFY_ASKS + ENDING, "done\n"),
    "a path predicate waiting for a worker's call": (PRELUDE + WORKER + PREDICATE_ASKS + ENDING, "done\n"),
    "an exit function taking a lock held across calls": (SAVER + PRELUDE + HOLDS_THE_SAVER_LOCK + ENDING,
                                                         "done\nsaved\n"),
    "logging's shutdown while a daemon thread logs a value of the module":
        (LOGGING + PRELUDE + LOGS_PROGRESS + ENDING, "done\nlogging shut down\n"),
}


class daemon_threads_at_exit(unittest.TestCase):
    def test_the_interpreter_exits_cleanly(self):
        with tempfile.TemporaryDirectory() as folder:
            scripts = {name: PRELUDE + LOOP.format(call=call) + AT_WORK for name, call in CALLS.items()}
            scripts["the notify callable"] = PRELUDE + NOTIFY + AT_WORK
            scripts["eight threads hammering"] = PRELUDE + HAMMERING + AT_WORK
            for name, script in BACK_FROM_RELEASING.items():
                scripts[f"{name} coming back from releasing the lock once the exit has begun"] = (
                    SLEEP_AT_EXIT + PRELUDE + script + AT_WORK)
            scripts["a session dropped once the exit has begun"] = SLEEP_AT_EXIT + PRELUDE + DROPPED + AT_WORK
            check_scripts(self, scripts, args=(folder,))

    def test_exit_functions_registered_before_the_import_use_the_module(self):
        with tempfile.TemporaryDirectory() as folder:
            script = EXIT_FUNCTIONS + PRELUDE + POPPERS
            returncode, out, err = run_scripts({"poppers": script}, args=(folder,))["poppers"]
            self.assertEqual(returncode, 0, err)
            self.assertEqual(out.splitlines(), ["done", "popped by atexit", "popped by finalize"])

    def test_exit_functions_and_callbacks_get_what_they_wait_for(self):
        with tempfile.TemporaryDirectory() as folder:
            results = run_scripts({name: script for name, (script, _) in WAITING_AT_EXIT.items()}, args=(folder,))
            for name, (returncode, out, err) in results.items():
                with self.subTest(name):
                    self.assertEqual(returncode, 0, err)
                    self.assertEqual(out, WAITING_AT_EXIT[name][1])


if __name__ == "__main__":
    unittest.main()
