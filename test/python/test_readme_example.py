"""The README's first example, run as written against a seeding session on 127.0.0.1: from its
.torrent file and from a magnet link, it downloads every file, prints its progress and stops once the
files are flushed."""
import filecmp
import gc
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import unittest

import quillon
from session_fixture import quiet_settings
from test_session_transfer import ALERTS, FILES, added, make_torrent, wait_for_state

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
EXAMPLE_SECONDS = 120

# Run before the example: its session stays on loopback, and what it adds is told of the seeder.
PRELUDE = textwrap.dedent("""\
    import sys
    import quillon as engine
    from session_fixture import quiet_settings

    class session:
        def __init__(self, settings):
            self._ses = engine.session(quiet_settings(**settings))

        def add_torrent(self, params):
            params.peers = [("127.0.0.1", SEEDER_PORT)]
            return self._ses.add_torrent(params)

        def __getattr__(self, name):
            return getattr(self._ses, name)

    class module:
        session = session

        def __getattr__(self, name):
            return getattr(engine, name)

    sys.modules["quillon"] = module()
    """)


def readme_example():
    with open(README, encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    return blocks[0]


class readme_example_case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.source = os.path.join(self.tmp.name, "a")
        os.makedirs(self.source)
        self.torrent = make_torrent(self.source)
        self.a = quillon.session(quiet_settings(alert_mask=ALERTS))
        self.seed = added(self.a, self.torrent, self.source)
        self.assertTrue(wait_for_state(self.seed, quillon.torrent_status.seeding, 30))

    def tearDown(self):
        del self.seed
        del self.a
        gc.collect()
        self.tmp.cleanup()

    def run_example(self, name, source_line):
        folder = os.path.join(self.tmp.name, name)
        os.makedirs(folder)
        code = readme_example()
        self.assertIn('quillon.load_torrent_file("example.torrent")', code)
        self.assertIn('"downloads"', code)
        code = code.replace('quillon.load_torrent_file("example.torrent")', source_line)
        prelude = PRELUDE.replace("SEEDER_PORT", str(self.a.listen_port()))
        done = subprocess.run([sys.executable, "-c", prelude + code], cwd=folder, capture_output=True, text=True,
                              env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), timeout=EXAMPLE_SECONDS)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^.*: \d+\.\d% from \d+ peers$")
        self.assertRegex(lines[-1], r"^shared: 100\.0% from \d+ peers$")
        # Flushed: every byte is in the files when the example ends.
        for file_name, _ in FILES:
            with self.subTest(file=file_name):
                self.assertTrue(filecmp.cmp(os.path.join(self.source, "shared", file_name),
                                            os.path.join(folder, "downloads", "shared", file_name), shallow=False))

    def test_from_a_torrent_file(self):
        path = os.path.join(self.tmp.name, "example.torrent")
        with open(path, "wb") as f:
            f.write(self.torrent)
        self.run_example("by_file", "quillon.load_torrent_file(%r)" % path)

    def test_from_a_magnet_link(self):
        magnet = quillon.make_magnet_uri(quillon.torrent_info(self.torrent))
        self.run_example("by_magnet", "quillon.parse_magnet_uri(%r)" % magnet)


if __name__ == "__main__":
    unittest.main()
