import hashlib
import os
import shutil
import tempfile
import threading
import unittest
import warnings

import outside_programs
import quillon


class folder_fixture(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.parent = self.tmp.name
        root = os.path.join(self.parent, "t")
        os.makedirs(os.path.join(root, "sub"))
        with open(os.path.join(root, "a"), "wb") as f:
            f.write(bytes(range(256)) * 300)
        with open(os.path.join(root, "sub", "b"), "wb") as f:
            f.write(b"x" * 20000)
        self.root = root

    def tearDown(self):
        self.tmp.cleanup()


class test_constants(unittest.TestCase):
    def test_flag_values(self):
        self.assertEqual(quillon.create_torrent.v2_only, 32)
        self.assertEqual(quillon.create_torrent.v1_only, 64)
        self.assertEqual(quillon.create_torrent_flags_t.optimize, 1)
        self.assertFalse(hasattr(quillon.create_torrent_flags_t, "v1_only"))
        self.assertFalse(hasattr(quillon.create_torrent, "optimize"))

    def test_file_entry(self):
        e = quillon.create_file_entry("f", 10)
        self.assertEqual((e.filename, e.size, e.flags, e.mtime, e.symlink), ("f", 10, 0, 0, ""))
        e = quillon.create_file_entry("f", 10, flags=4, mtime=7)
        self.assertEqual((e.flags, e.mtime), (4, 7))


class test_creator(folder_fixture):
    def make(self, flags=0):
        return quillon.create_torrent(quillon.list_files(self.root), 16384, flags)

    def test_checks(self):
        ct = self.make(quillon.create_torrent.v1_only)
        with self.assertRaises(RuntimeError):
            ct.generate()
        with self.assertRaisesRegex(IndexError, "invalid piece index"):
            ct.set_hash(ct.num_pieces(), b"x" * 20)
        with self.assertRaisesRegex(IndexError, "invalid piece index"):
            ct.piece_size(-1)
        with self.assertRaisesRegex(ValueError, "short hash length"):
            ct.set_hash(0, b"x" * 19)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ct.set_hash(0, b"y" * 21)
        self.assertIn("long hash length. this will work, but is deprecated", [str(w.message) for w in caught])
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(DeprecationWarning):
                ct.set_file_hash(-1, b"x" * 20)
            with self.assertRaises(DeprecationWarning):
                quillon.create_torrent(quillon.file_storage())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with self.assertRaisesRegex(IndexError, "file index out of range"):
                ct.set_file_hash(-1, b"x" * 20)

    def test_files_are_a_list(self):
        entries = quillon.list_files(self.root)
        made = quillon.create_torrent(list(entries), 16384).files()
        self.assertEqual(made.file_path(0), os.path.join("t", "a"))
        for files in (tuple(entries), (e for e in entries), iter(entries), 5, None, "t/a"):
            with self.subTest(files=type(files).__name__):
                with self.assertRaises(TypeError) as cm:
                    quillon.create_torrent(files, 16384)
                self.assertEqual(type(cm.exception).__name__, "ArgumentError")
                self.assertIn("did not match C++ signature", str(cm.exception))
                self.assertIn("create_torrent", str(cm.exception))
        # A list with another element is not converted, and no creator is made.
        with self.assertRaises(TypeError) as cm:
            quillon.create_torrent([entries[0], "t/other"], 16384)
        self.assertNotEqual(type(cm.exception).__name__, "ArgumentError")

    def test_its_file_list_refuses_changes(self):
        ct = self.make()
        fs = ct.files()
        shape = lambda fs: (fs.num_files(), fs.name(), fs.piece_length(), fs.num_pieces(), fs.file_path(0))
        before = shape(fs)
        changes = [
            lambda fs: fs.set_num_pieces(10**6),
            lambda fs: fs.set_piece_length(0),
            lambda fs: fs.add_file("t/extra", 1),
            lambda fs: fs.set_name("other"),
            lambda fs: fs.rename_file(0, "t/x"),
        ]
        for i, change in enumerate(changes):
            with self.subTest(change=i):
                with self.assertRaises(TypeError) as cm:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        change(fs)
                self.assertEqual(str(cm.exception),
                                 "this file_storage belongs to a create_torrent and cannot be changed")
        self.assertEqual(shape(ct.files()), before)
        self.assertEqual((before[1], before[2]), ("t", 16384))

    def test_hash_and_generate(self):
        for flags in (0, quillon.create_torrent.v1_only, quillon.create_torrent.v2_only):
            ct = self.make(flags)
            ct.add_tracker("http://tracker.invalid/announce")
            seen = []
            quillon.set_piece_hashes(ct, self.parent, seen.append)
            self.assertEqual(seen, list(range(ct.num_pieces())))
            buf = ct.generate_buf()
            self.assertIsInstance(buf, bytes)
            self.assertEqual(quillon.bencode(ct.generate()), buf)
            ti = quillon.torrent_info(quillon.bdecode(buf))
            self.assertEqual(ti.num_pieces(), ct.num_pieces())
            if flags != quillon.create_torrent.v2_only:
                generated = ct.generate()
                info = quillon.bencode(generated[b"info"] if b"info" in generated else generated["info"])
                self.assertEqual(ti.info_hashes().v1.to_bytes(), hashlib.sha1(info).digest())

    def test_hashing_ends_with_another_thread_running(self):
        ct = self.make()
        ticks = []
        stop = threading.Event()

        def ticker():
            while not stop.is_set() and len(ticks) < 100000:
                ticks.append(1)
                stop.wait(0.0001)

        t = threading.Thread(target=ticker)
        t.start()
        seen = []
        try:
            quillon.set_piece_hashes(ct, self.parent, lambda p: seen.append(len(ticks)))
        finally:
            stop.set()
            t.join()
        self.assertEqual(len(seen), ct.num_pieces())

    def test_raising_callback_propagates_and_leaves_no_thread(self):
        ct = self.make()
        before = threading.active_count()

        class stop_here(Exception):
            pass

        def cb(piece):
            raise stop_here()

        with self.assertRaises(stop_here):
            quillon.set_piece_hashes(ct, self.parent, cb)
        self.assertEqual(threading.active_count(), before)

    def test_missing_folder_raises(self):
        ct = self.make()
        with self.assertRaises(RuntimeError):
            quillon.set_piece_hashes(ct, os.path.join(self.parent, "gone"))

    def test_list_files_predicate(self):
        self.assertEqual(quillon.list_files(self.root, lambda p: False), [])
        names = [e.filename for e in quillon.list_files(self.root, lambda p: not p.endswith("sub"))]
        self.assertEqual(names, ["t/a"])

        def boom(p):
            raise KeyError(p)

        with self.assertRaises(KeyError):
            quillon.list_files(self.root, boom)


ARIA2_OFFLINE = ["--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                 "--bt-exclude-tracker=*", "--console-log-level=warn", "--summary-interval=0"]


class test_independent_tools(folder_fixture):
    """Debian 12's transmission-show 3.00 and aria2 1.36 predate v2 metadata: they read v1 files only."""

    def write_v1(self):
        ct = quillon.create_torrent(quillon.list_files(self.root), 16384, quillon.create_torrent.v1_only)
        quillon.set_piece_hashes(ct, self.parent)
        path = os.path.join(self.parent, "v1.torrent")
        with open(path, "wb") as f:
            f.write(ct.generate_buf())
        return ct, path, str(quillon.torrent_info(path).info_hashes().v1)

    @unittest.skipUnless(shutil.which("transmission-show"), "transmission-show is not installed (setup.sh installs transmission-cli)")
    def test_transmission_show_reads_v1(self):
        ct, path, info_hash = self.write_v1()
        out = outside_programs.run(["transmission-show", path], capture_output=True, text=True, timeout=60).stdout
        self.assertIn("Hash: " + info_hash, out)
        self.assertIn("Piece Count: %d" % ct.num_pieces(), out)
        self.assertIn("t/a (", out)
        self.assertIn("t/sub/b (", out)

    @unittest.skipUnless(shutil.which("aria2c"), "aria2c is not installed (setup.sh installs aria2)")
    def test_aria2_reads_and_verifies_v1(self):
        ct, path, info_hash = self.write_v1()
        out = outside_programs.run(["aria2c", "-S", path], capture_output=True, text=True, timeout=60).stdout
        self.assertIn("Info Hash: " + info_hash, out)
        self.assertIn("The Number of Pieces: %d" % ct.num_pieces(), out)

        def check():
            return outside_programs.run(["aria2c", "-V", "--hash-check-only=true", "--dir=" + self.parent] + ARIA2_OFFLINE
                                        + [path], capture_output=True, text=True, timeout=120, cwd=self.parent).returncode

        self.assertEqual(check(), 0)
        with open(os.path.join(self.root, "a"), "r+b") as f:
            f.seek(30000)
            f.write(b"\xff\xfe")
        self.assertNotEqual(check(), 0)


if __name__ == "__main__":
    unittest.main()
