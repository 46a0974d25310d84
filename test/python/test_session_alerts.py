"""Popping, waiting for and being told of session alerts; alert objects after their batch is gone."""
import os
import socket
import subprocess
import sys
import textwrap
import threading
import time
import unittest
import weakref

import quillon
from session_fixture import SESSION_LOG, check_cases, drain, logging_session, pop_until, quiet_session, wait_until


def new_generation(ses):
    """Starts a new alert generation: applying settings logs one line."""
    ses.apply_settings({})


class pop_alerts(unittest.TestCase):
    def test_nothing_pending_gives_an_empty_list(self):
        ses = quiet_session(alert_mask=0)
        self.assertEqual(ses.pop_alerts(), [])

    def test_alerts_come_oldest_first_as_alert_objects(self):
        ses = logging_session()
        messages = drain(ses)
        self.assertEqual(messages[0], "start session")
        self.assertLess(messages.index("start session"), messages.index(" done starting session"))

    def test_alert_methods(self):
        ses = logging_session()
        self.assertTrue(ses.wait_for_alert(10000))
        first = ses.pop_alerts()[0]
        self.assertIsInstance(first, quillon.alert)
        self.assertEqual(first.what(), "log")
        self.assertEqual(first.message(), "start session")
        self.assertEqual(str(first), "start session")
        self.assertEqual(first.category(), SESSION_LOG)
        self.assertEqual(first.timestamp().year, time.localtime().tm_year)

    def test_alert_class_has_no_constructor(self):
        with self.assertRaises(RuntimeError):
            quillon.alert()


class alert_validity(unittest.TestCase):
    def test_kept_alert_raises_after_the_next_pop(self):
        ses = logging_session()
        self.assertTrue(ses.wait_for_alert(10000))
        kept = ses.pop_alerts()[0]
        self.assertEqual(kept.message(), "start session")
        ses.pop_alerts()
        for use in (kept.message, kept.what, kept.category, kept.timestamp, lambda: str(kept)):
            with self.assertRaisesRegex(RuntimeError, "^alert is no longer valid$"):
                use()

    def test_kept_alert_raises_after_the_session_ends(self):
        ses = logging_session()
        self.assertTrue(ses.wait_for_alert(10000))
        kept = ses.pop_alerts()[0]
        del ses
        with self.assertRaisesRegex(RuntimeError, "^alert is no longer valid$"):
            kept.message()


class wait_for_alert(unittest.TestCase):
    def test_zero_and_negative_waits_return_at_once(self):
        ses = quiet_session(alert_mask=0)
        for wait in (0, -1, -100000):
            start = time.monotonic()
            self.assertFalse(ses.wait_for_alert(wait))
            self.assertLess(time.monotonic() - start, 1.0)

    def test_pending_alert_is_reported_and_kept(self):
        ses = logging_session()
        self.assertTrue(ses.wait_for_alert(10000))
        self.assertTrue(ses.wait_for_alert(0))
        self.assertNotEqual(ses.pop_alerts(), [])

    def test_wait_past_32_bit_nanoseconds_waits_its_full_length(self):
        ses = quiet_session(alert_mask=0)
        start = time.monotonic()
        self.assertFalse(ses.wait_for_alert(2148))
        self.assertGreaterEqual(time.monotonic() - start, 2.1)

    def test_other_python_threads_run_while_it_waits(self):
        ses = quiet_session(alert_mask=0)
        steps = []

        def step():
            # Five short steps, each needing the interpreter lock.
            for _ in range(5):
                steps.append(time.monotonic())
                time.sleep(0.01)

        start = time.monotonic()
        stepper = threading.Thread(target=step)
        stepper.start()
        self.assertFalse(ses.wait_for_alert(2000))
        end = time.monotonic()
        stepper.join(10)
        self.assertEqual(len(steps), 5)
        # All taken during the wait, which held no lock.
        self.assertLess(steps[-1], end)
        self.assertGreater(steps[0], start)


class set_alert_notify(unittest.TestCase):
    def test_called_on_a_thread_of_its_own_once_per_generation(self):
        ses = logging_session()
        calls = []
        ses.set_alert_notify(lambda: calls.append(threading.get_ident()))
        drain(ses)
        self.assertTrue(wait_until(lambda: len(calls) >= 1))
        before = len(calls)
        new_generation(ses)
        self.assertTrue(wait_until(lambda: len(calls) == before + 1))
        self.assertNotEqual(calls[-1], threading.get_ident())

    def test_exceptions_are_swallowed_and_later_generations_notify_again(self):
        ses = logging_session()
        calls = []

        def failing():
            calls.append(1)
            raise ValueError("from the callback")

        ses.set_alert_notify(failing)
        drain(ses)
        for _ in range(3):
            before = len(calls)
            new_generation(ses)
            self.assertTrue(wait_until(lambda: len(calls) > before))
            self.assertTrue(any("applying settings pack" in m for m in pop_until(ses, lambda m: "applying" in m)))

    def test_replacing_the_callable_releases_the_old_one(self):
        class callback:
            def __call__(self):
                pass

        ses = quiet_session(alert_mask=0)
        first = callback()
        ref = weakref.ref(first)
        ses.set_alert_notify(first)
        del first
        self.assertIsNotNone(ref())
        ses.set_alert_notify(lambda: None)
        self.assertIsNone(ref())


class set_alert_fd(unittest.TestCase):
    def read_all(self, fileno):
        """Everything readable now, after the notifier had time to write more than it should."""
        time.sleep(0.2)
        os.set_blocking(fileno, False)
        data = b""
        try:
            while chunk := os.read(fileno, 100):
                data += chunk
        except BlockingIOError:
            pass
        return data

    @staticmethod
    def pop_generations(ses, quiet_ms=300, rounds=50):
        """Pops until quiet; returns how many generations were popped after the first."""
        popped = 0
        for _ in range(rounds):
            if not ses.wait_for_alert(quiet_ms):
                return max(popped - 1, 0)
            ses.pop_alerts()
            popped += 1
        raise AssertionError("alerts kept coming")

    def check_one_byte_per_generation(self, write_fd, read_fd):
        ses = logging_session()
        drain(ses)
        # Alerts already pending notify at once.
        new_generation(ses)
        self.assertTrue(ses.wait_for_alert(10000))
        ses.set_alert_fd(write_fd)
        self.assertEqual(self.read_all(read_fd), b"\0")
        # A log line can land after a pop and open a generation of its own: that one has its byte.
        later = self.pop_generations(ses)
        self.assertEqual(self.read_all(read_fd), b"\0" * later)
        for _ in range(2):
            new_generation(ses)
            self.assertTrue(ses.wait_for_alert(10000))
            later = self.pop_generations(ses)
            self.assertEqual(self.read_all(read_fd), b"\0" * (1 + later))

    def test_socket(self):
        ours, theirs = socket.socketpair()
        with ours, theirs:
            self.check_one_byte_per_generation(ours.fileno(), theirs.fileno())

    def test_pipe(self):
        read_fd, write_fd = os.pipe()
        try:
            self.check_one_byte_per_generation(write_fd, read_fd)
        finally:
            os.close(read_fd)
            os.close(write_fd)

    def test_closed_peer_raises_no_sigpipe(self):
        ours, theirs = socket.socketpair()
        with ours:
            theirs.close()
            ses = logging_session()
            ses.set_alert_fd(ours.fileno())
            drain(ses)
            new_generation(ses)
            pop_until(ses, lambda m: "applying settings pack" in m)

    def test_values_that_are_no_descriptor_are_harmless(self):
        ses = logging_session()
        for fd in (-1, 2**32 + 1, 2**40):
            ses.set_alert_fd(fd)
            new_generation(ses)
            pop_until(ses, lambda m: "applying settings pack" in m)


# Each case runs in its own interpreter: a deadlock there ends by the timeout, not by hanging the suite.
DEADLOCK_PRELUDE = textwrap.dedent("""
    import threading, time
    import quillon
    from session_fixture import drain, logging_session
    ses = logging_session()
    drain(ses)
    main = threading.get_ident()
    running = threading.Event()
    def slow():
        if threading.get_ident() == main:
            raise SystemExit("the callback ran on the host's thread")
        running.set()
        # Busy, holding the interpreter lock most of the time.
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            pass
""")

DEADLOCK_CASES = {
    "drop the session during the callback": """
        ses.set_alert_notify(slow)
        ses.apply_settings({})
        if not running.wait(10):
            raise SystemExit("the callback did not run")
        del ses
    """,
    "replace the callback during the callback": """
        ses.set_alert_notify(slow)
        ses.apply_settings({})
        if not running.wait(10):
            raise SystemExit("the callback did not run")
        ses.set_alert_notify(lambda: None)
        ses.set_alert_fd(-1)
    """,
    "exit with a live session and callback": """
        ses.set_alert_notify(slow)
        ses.apply_settings({})
        if not running.wait(10):
            raise SystemExit("the callback did not run")
    """,
    "install, while alerts are pending, a callback that waits for the network thread": """
        ses.apply_settings({})
        if not ses.wait_for_alert(10000):
            raise SystemExit("no alert was pending")
        waited = threading.Event()
        def waits():
            # Called for the pending alerts: its settings log a line, then it waits for the network
            # thread to answer.
            if not waited.is_set():
                ses.apply_settings({})
                ses.get_settings()
                waited.set()
        ses.set_alert_notify(waits)
        if not waited.wait(10):
            raise SystemExit("the callback was not called")
    """,
    "pop in a callback while another thread pops": """
        taken = {}
        def other_pop():
            taken["other"] = [a.message() for a in ses.pop_alerts()]
        other = threading.Thread(target=other_pop)
        popped_here = threading.Event()
        def pops():
            if threading.get_ident() != main and not popped_here.is_set():
                other.start()
                # Time for the other pop to take the pop lock first.
                time.sleep(0.5)
                taken["callback"] = [a.message() for a in ses.pop_alerts()]
                popped_here.set()
        ses.set_alert_notify(pops)
        ses.apply_settings({})
        if not popped_here.wait(30):
            raise SystemExit("the callback's pop did not end")
        other.join(30)
        if other.is_alive():
            raise SystemExit("the other pop did not end")
        # Nothing is lost: what the callback left, the other pop took.
        popped = taken["other"] + taken["callback"]
        if not any("applying settings pack" in m for m in popped):
            raise SystemExit(f"the settings line was lost: {popped}")
    """,
}


class teardown(unittest.TestCase):
    def test_no_deadlock_with_a_running_callback(self):
        check_cases(self, DEADLOCK_PRELUDE, DEADLOCK_CASES)


# Notify callables that call the engine back. Each ran inside the engine operation that posted the
# alert (and crashed it) while the engine called it on its own thread; each case runs in its own
# interpreter, which must print "done" and exit 0.
CALLS_BACK_PRELUDE = textwrap.dedent("""
    import gc, tempfile, threading, time, weakref
    import quillon
    import torrent_fixtures as tf
    from session_fixture import drain, quiet_settings, wait_until

    folder = tempfile.TemporaryDirectory()

    def torrent_params(number, pieces=1):
        params = quillon.load_torrent_buffer(tf.v1_single(pieces * tf.PIECE, name=f"t{number}.bin").data)
        params.save_path = folder.name
        params.flags &= ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
        return params

    def downloading(count=1, pieces=1):
        \"\"\"A session logging everything, with torrents that have none of their pieces; nothing pending.\"\"\"
        ses = quillon.session(quiet_settings(alert_mask=0x7fffffff))
        handles = [ses.add_torrent(torrent_params(i, pieces)) for i in range(count)]
        if not wait_until(lambda: all(h.status().state == quillon.torrent_status.downloading for h in handles)):
            raise SystemExit("the torrents did not start")
        drain(ses)
        return ses, handles

    # The threads the sessions are freed on, filled as each is freed.
    class freed_on_threads(list):
        def __init__(self, sessions):
            super().__init__()
            self.watches = [weakref.ref(s, lambda _: self.append(threading.get_ident())) for s in sessions]

    def check_freed_on_notify_threads(freed_on, count):
        if not wait_until(lambda: len(freed_on) == count, timeout=20):
            raise SystemExit(f"{count - len(freed_on)} of {count} sessions not freed")
        if threading.get_ident() in freed_on:
            raise SystemExit("a session was freed on the main thread")
""")

CALLS_BACK_CASES = {
    "deadlines set while clear_piece_deadlines walks them": """
        ses, (h,) = downloading(pieces=38)
        for i in range(0, 38, 2):
            h.set_piece_deadline(i, 10000, quillon.torrent_handle.alert_when_available)
        called = threading.Event()
        def nf():
            ses.pop_alerts()
            for i in range(1, 38, 2):
                h.set_piece_deadline(i, 10000, quillon.torrent_handle.alert_when_available)
            called.set()
        ses.set_alert_notify(nf)
        h.clear_piece_deadlines()
        if not called.wait(10):
            raise SystemExit("the callable was not called")
        h.status()
    """,
    "torrents removed while pause walks them": """
        ses, handles = downloading(count=8)
        def nf():
            for a in ses.pop_alerts():
                torrents = ses.get_torrents()
                if a.what() == "torrent_log" and torrents:
                    ses.remove_torrent(torrents[0])
        ses.set_alert_notify(nf)
        ses.pause()
        ses.resume()
        if not wait_until(lambda: ses.get_torrents() == []):
            raise SystemExit("the torrents were not removed")
    """,
    "a piece added to the torrent of a torrent_removed_alert": """
        ses, (h,) = downloading(pieces=2)
        removed = threading.Event()
        def nf():
            for a in ses.pop_alerts():
                if isinstance(a, quillon.torrent_removed_alert):
                    try:
                        a.handle.add_piece(0, bytes(tf.PIECE), 0)
                    finally:
                        removed.set()
        ses.set_alert_notify(nf)
        ses.remove_torrent(h)
        if not removed.wait(10):
            raise SystemExit("no torrent_removed_alert")
        ses.get_torrents()
    """,
    "a torrent added for each alert": """
        ses, _ = downloading(count=0)
        params = [torrent_params(i) for i in range(40)]
        depth, deepest = [0], [0]
        def nf():
            depth[0] += 1
            deepest[0] = max(deepest[0], depth[0])
            try:
                ses.pop_alerts()
                if params:
                    ses.add_torrent(params.pop())
            finally:
                depth[0] -= 1
        ses.set_alert_notify(nf)
        ses.post_session_stats()
        if not wait_until(lambda: not params, timeout=60):
            raise SystemExit(f"{len(params)} torrents not added")
        if deepest[0] != 1:
            raise SystemExit(f"the callable was called from inside itself, {deepest[0]} deep")
    """,
    # The main thread lets go of its references before the callable drops the last one: a drop
    # on the main thread would test nothing of the notify thread's teardown.
    "the session's last reference dropped by the callable": """
        ses, _ = downloading(count=0)
        holder = [ses]
        del ses
        freed_on = freed_on_threads(holder)
        released = threading.Event()
        def nf():
            released.wait(10)
            holder.clear()
        holder[0].set_alert_notify(nf)
        holder[0].post_session_stats()
        released.set()
        check_freed_on_notify_threads(freed_on, 1)
    """,
    "the session's last reference dropped by gc.collect() in the callable": """
        ses, _ = downloading(count=0)
        gc.disable()
        cycle = {"session": ses}
        cycle["self"] = cycle
        freed_on = freed_on_threads([ses])
        released = threading.Event()
        def nf():
            released.wait(10)
            gc.collect()
        ses.set_alert_notify(nf)
        ses.post_session_stats()
        del ses, cycle
        released.set()
        check_freed_on_notify_threads(freed_on, 1)
    """,
    # Each teardown runs on the other session's notify thread while that one is in its callable.
    "two sessions whose callables drop each other at once": """
        holder = {"a": downloading(count=0)[0], "b": downloading(count=0)[0]}
        freed_on = freed_on_threads(holder.values())
        released = threading.Event()
        both_in = threading.Barrier(2, timeout=10)
        def dropping(other):
            def nf():
                if other not in holder:
                    return
                released.wait(10)
                both_in.wait()
                holder.pop(other)
            return nf
        holder["a"].set_alert_notify(dropping("b"))
        holder["b"].set_alert_notify(dropping("a"))
        holder["a"].post_session_stats()
        holder["b"].post_session_stats()
        released.set()
        check_freed_on_notify_threads(freed_on, 2)
    """,
}


class notify_calls_back(unittest.TestCase):
    def test_the_callable_may_call_the_engine(self):
        check_cases(self, CALLS_BACK_PRELUDE, CALLS_BACK_CASES)


class threads(unittest.TestCase):
    def test_threads_pop_wait_and_read_at_once(self):
        # The shapes run in their own process (alert_threads.py): a crash or a hang ends only it.
        here = os.path.dirname(os.path.abspath(__file__))
        result = subprocess.run([sys.executable, "alert_threads.py", "1.5", "3"], capture_output=True, text=True,
                                timeout=120, cwd=here)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], "ok", result.stdout)


if __name__ == "__main__":
    unittest.main()
