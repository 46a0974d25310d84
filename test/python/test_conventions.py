import os
import subprocess
import sys
import textwrap
import threading
import unittest
import warnings

import quillon
import quillon_test as qt
from session_fixture import wait_until


class allow_threading(unittest.TestCase):
    def test_lock_released_for_the_call_only(self):
        self.assertTrue(qt.gil_held())
        self.assertFalse(qt.gil_held_released())
        self.assertTrue(qt.gil_held())

    def test_another_python_thread_runs_meanwhile(self):
        setter = threading.Timer(0.05, qt.set_flag)
        setter.start()
        try:
            self.assertTrue(qt.wait_for_flag())
        finally:
            setter.join()

    def test_conversion_error_skips_the_call(self):
        before = qt.call_count()
        with self.assertRaises(TypeError):
            qt.add_one_released("x")
        self.assertEqual(qt.call_count(), before)
        self.assertEqual(qt.add_one_released(1), 2)

    def test_exceptions_are_translated_with_the_lock_held(self):
        # None: the binding runtime's own text.
        cases = [
            (qt.out_of_range_released, IndexError, "index past the end"),
            (qt.invalid_argument_released, ValueError, "bad value"),
            (qt.engine_error_released, RuntimeError, "invalid torrent handle used"),
            (qt.bad_alloc_released, MemoryError, None),
            (qt.bad_numeric_cast_released, OverflowError, "bad numeric conversion: positive overflow"),
            (qt.runtime_error_released, RuntimeError, "engine trouble"),
            (qt.unknown_released, RuntimeError, None),
        ]
        for fn, error, message in cases:
            with self.subTest(fn=fn.__name__):
                with self.assertRaises(error) as cm:
                    fn()
                self.assertIs(type(cm.exception), error)
                if message is not None:
                    self.assertEqual(str(cm.exception), message)
                self.assertTrue(qt.gil_held())


class deprecated_fun(unittest.TestCase):
    def test_warns_with_the_name(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertEqual(qt.old_call(1), 2)
        self.assertEqual([str(w.message) for w in caught], ["old_call() is deprecated"])
        self.assertIs(caught[0].category, DeprecationWarning)
        self.assertEqual(caught[0].filename, __file__)

    def test_as_error_the_engine_is_not_called(self):
        before = qt.call_count()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(DeprecationWarning) as cm:
                qt.old_call(1)
            with self.assertRaises(DeprecationWarning):
                qt.old_wait()
        self.assertEqual(str(cm.exception), "old_call() is deprecated")
        self.assertEqual(qt.call_count(), before)

    def test_an_argument_that_fails_conversion_ends_the_call_before_the_warning(self):
        fs = quillon.file_storage()
        fs.add_file("d/a", 5)
        for call in (lambda: qt.old_call(2 ** 70), lambda: fs.at(2 ** 70), lambda: fs.rename_file(2 ** 70, "x")):
            for action in ("always", "error"):
                with self.subTest(action=action):
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter(action)
                        with self.assertRaises(OverflowError):
                            call()
                    self.assertEqual(caught, [])

    def test_waiting_form_warns_then_releases(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertFalse(qt.old_wait())
        self.assertEqual([str(w.message) for w in caught], ["old_wait() is deprecated"])
        self.assertTrue(qt.gil_held())


class member_functions(unittest.TestCase):
    def test_wrapped_members(self):
        obj = qt.engine_object()
        self.assertEqual(obj.add(5), 15)
        self.assertTrue(obj.unlocked())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertEqual(obj.old_add(1), 11)
            self.assertTrue(obj.old_unlocked())
        self.assertEqual([str(w.message) for w in caught], ["old_add() is deprecated", "old_unlocked() is deprecated"])
        with self.assertRaises(TypeError):
            qt.engine_object.add(None, 1)


class notify_callback(unittest.TestCase):
    def test_called_on_a_thread_of_its_own(self):
        calls = []
        callback = lambda: calls.append(threading.get_ident())
        refs = sys.getrefcount(callback)
        notify = qt.notify_callback(callback)
        notify.notify_from_thread(3)
        self.assertTrue(wait_until(lambda: len(calls) >= 1))
        self.assertNotEqual(calls[0], threading.get_ident())
        notify.close()
        # Notifications that came while it ran are one more call at most.
        self.assertLessEqual(len(calls), 2)
        self.assertEqual(sys.getrefcount(callback), refs)

    def test_raising_callable_is_ignored_and_called_again(self):
        calls = []

        def callback():
            calls.append(1)
            raise ValueError("ignored")
        notify = qt.notify_callback(callback)
        try:
            for expected in (1, 2):
                notify.notify_from_thread(1)
                self.assertTrue(wait_until(lambda: len(calls) == expected))
        finally:
            notify.close()

    def test_a_notification_while_the_callable_runs_calls_it_again(self):
        calls = []
        running = threading.Event()
        go_on = threading.Event()

        def callback():
            calls.append(1)
            running.set()
            go_on.wait(10)
        notify = qt.notify_callback(callback)
        try:
            notify.notify_from_thread(1)
            self.assertTrue(running.wait(10))
            notify.notify_from_thread(1)
            go_on.set()
            self.assertTrue(wait_until(lambda: len(calls) == 2))
        finally:
            go_on.set()
            notify.close()


# Each runs in a loop in a daemon thread while the interpreter exits, which releases the lock once
# it is finalising (to write out what was printed, for one).
EXIT_CASES = {
    "the lock taken back after a call": "qt.gil_held_released()",
    "the lock taken for a callable": "qt.call_released(lambda: None)",
}


class interpreter_exit(unittest.TestCase):
    def test_a_daemon_thread_taking_the_lock_back_parks(self):
        for name, call in EXIT_CASES.items():
            with self.subTest(name):
                script = textwrap.dedent(f"""
                    import threading, time
                    import quillon_test as qt
                    def loop():
                        while True:
                            {call}
                    threading.Thread(target=loop, daemon=True).start()
                    time.sleep(0.2)
                    print("done")
                """)
                out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                                     env=os.environ)
                self.assertEqual(out.returncode, 0, out.stderr)
                self.assertEqual(out.stdout, "done\n")

    def test_a_notification_while_exiting_calls_nothing(self):
        script = textwrap.dedent("""
            import time
            import quillon_test

            def callback():
                print("called", flush=True)

            class at_teardown:
                def __del__(self, sleep=time.sleep):
                    notify = quillon_test.notify_callback(callback)
                    notify.notify_from_thread(1)
                    # Time for its thread to wake.
                    sleep(0.2)
                    notify.close()
                    print("closed", flush=True)

            keeper = at_teardown()
        """)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                             env=os.environ)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout, "closed\n")


if __name__ == "__main__":
    unittest.main()
