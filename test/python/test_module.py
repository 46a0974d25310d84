import subprocess
import sys
import threading
import unittest


class import_module(unittest.TestCase):
    def test_imports_under_313(self):
        self.assertEqual(sys.version_info[:2], (3, 13))
        import quillon
        self.assertEqual(quillon.__name__, "quillon")
        self.assertTrue(quillon.__file__.endswith("quillon.cpython-313-x86_64-linux-gnu.so"))

    def test_has_no_doc_string(self):
        import quillon
        self.assertIsNone(quillon.__doc__)

    def test_registered_names_live_in_the_module(self):
        import quillon
        for name in ("bdecode", "bencode", "identify_client", "client_fingerprint",
                     "generate_fingerprint", "generate_fingerprint_bytes", "fingerprint"):
            self.assertIn(name, vars(quillon))
        self.assertEqual(quillon.fingerprint.__module__, "quillon")

    def test_import_starts_no_thread(self):
        # A fresh interpreter, so that no earlier test's threads are counted.
        code = ("import threading, os; before = len(os.listdir('/proc/self/task')); import quillon; "
                "print(before, len(os.listdir('/proc/self/task')), threading.active_count())")
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
        before, after, python_threads = map(int, out.stdout.split())
        self.assertEqual(before, after)
        self.assertEqual(python_threads, 1)

    def test_import_with_warnings_as_errors(self):
        # Each conversion is registered once: a second one would warn and fail this import.
        out = subprocess.run([sys.executable, "-W", "error", "-c", "import quillon"], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)

    def test_second_import_returns_the_same_module(self):
        import importlib
        import quillon
        quillon.marker_of_this_test = 1
        again = importlib.import_module("quillon")
        self.assertIs(again, quillon)
        self.assertEqual(again.marker_of_this_test, 1)


if __name__ == "__main__":
    unittest.main()
