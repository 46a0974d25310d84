"""Sizes, counts, indices and texts from Python that the engine cannot take as they are: each is
refused with a Python error or kept within what the engine works with, nothing grows to the size a
value names, and no session call hangs after any setting."""
import gc
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
import warnings

import quillon
import torrent_fixtures as tf
from session_fixture import pop_until, quiet_session, wait_until

MOST = 2**63 - 1
LEAST = -2**63
PAUSED = quillon.torrent_flags.paused
# A file index of 2^31 - 1 grew a priority list, or a list of renamed files, to 2 GiB.
HIGHEST_INDEX = 2**31 - 1


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return call()


class byte_ranges(unittest.TestCase):
    """map_block and map_file on three files of 20000, 12000 and 8768 bytes in 16 KiB pieces: a
    range reaching before the torrent or whose sums pass 64 bits names no byte; one starting before
    a piece or a file but inside the torrent names the bytes it covers."""

    ROWS = [
        # method, arguments, the result as tuples
        ("map_block", (0, 0, LEAST), []),
        ("map_block", (0, 0, -1), []),
        ("map_block", (0, 0, 0), []),
        ("map_block", (0, -1, 10), []),
        ("map_block", (1, -10, 20), [(0, 16374, 20)]),
        ("map_block", (2, -12778, 20), [(0, 19990, 10), (1, 0, 10)]),
        ("map_block", (1, LEAST, MOST), []),
        ("map_block", (1, MOST, 1), []),
        ("map_block", (0, 2**48, 10), []),
        ("map_block", (2, MOST - 5, MOST), []),
        ("map_file", (2, MOST, 1), (3, 0, 0)),
        ("map_file", (2, LEAST, 1), (3, 0, 0)),
        ("map_file", (1, -100, 50), (1, 3516, 50)),
        ("map_file", (2, 0, -1), (1, 15616, -1)),
        ("map_file", (-1, 0, 1), (3, 0, 0)),
        ("map_file", (-2**31, 0, 1), (3, 0, 0)),
    ]

    def test_rows(self):
        ti = quillon.torrent_info(tf.v1_multi().data)
        for method, args, expected in self.ROWS:
            with self.subTest(method=method, args=args):
                call = getattr(ti, method)
                if method == "map_block":
                    self.assertEqual([(s.file_index, s.offset, s.size) for s in call(*args)], expected)
                else:
                    r = call(*args)
                    self.assertEqual((r.piece, r.start, r.length), expected)


class piece_lengths(unittest.TestCase):
    """A file list given a negative piece length names no piece for a file, rather than one before
    the first."""

    def test_piece_of_a_file(self):
        fs = quillon.file_storage()
        fs.add_file("d/a", 40000)
        fs.add_file("d/b", 100)
        fs.set_piece_length(-16384)
        with self.assertRaises(ValueError) as caught:
            fs.piece_index_at_file(1)
        self.assertEqual(str(caught.exception), "piece length is negative")


class torrent_sizes(unittest.TestCase):
    """A creator whose total cannot be counted in pieces, or whose pad files pass the largest
    total, is refused instead of making a torrent of no pieces and no hashes."""

    ROWS = [
        # files as (path, size), piece size, flags, the error's message
        ([("a", MOST)], 0, 0, "too many pieces in torrent"),
        ([("a", 2**62)], 0, 0, "too many pieces in torrent"),
        ([("a", 2**31 * 16384)], 16384, 0, "too many pieces in torrent"),
        ([("d/a", MOST - 100), ("d/b", 5)], 16384, 0, "File too large"),
    ]

    def test_rows(self):
        for files, piece_size, flags, message in self.ROWS:
            with self.subTest(files=files):
                entries = [quillon.create_file_entry(path, size) for path, size in files]
                with self.assertRaises(RuntimeError) as caught:
                    quillon.create_torrent(entries, piece_size, flags)
                self.assertEqual(str(caught.exception), message)

    def test_the_most_pieces_an_index_holds_still_fit(self):
        ct = quillon.create_torrent([quillon.create_file_entry("a", (2**31 - 1) * 16384)], 16384,
                                    quillon.create_torrent.v1_only)
        self.assertEqual(ct.num_pieces(), 2**31 - 1)


class file_indices(unittest.TestCase):
    """File indices no metadata can have are not grown to: priorities set before the metadata and
    renamed files written to resume data."""

    def test_priority_of_a_file_before_the_metadata(self):
        folder = tempfile.TemporaryDirectory()
        ses = quiet_session()
        try:
            p = quillon.parse_magnet_uri("magnet:?xt=urn:btih:" + "ab" * 20)
            p.save_path = folder.name
            p.flags = PAUSED
            h = ses.add_torrent(p)
            h.file_priority(HIGHEST_INDEX, 4)
            self.assertEqual(h.get_file_priorities(), [])
            h.file_priority(2, 6)
            self.assertEqual(h.get_file_priorities(), [4, 4, 6])
        finally:
            del ses
            gc.collect()
            folder.cleanup()

    def test_renamed_files_in_resume_data(self):
        rows = [
            # renamed indices, the "mapped_files" written
            ({HIGHEST_INDEX: "z"}, []),
            ({1: "y", HIGHEST_INDEX: "z"}, [b"", b"y"]),
        ]
        for renamed, mapped in rows:
            with self.subTest(renamed=renamed):
                p = quillon.add_torrent_params()
                p.renamed_files = renamed
                written = quillon.bdecode(quillon.write_resume_data_buf(p))
                self.assertEqual(written[b"mapped_files"], mapped)


# Runs in a fresh interpreter for each test: a setting that hangs the network thread hangs every
# later call and the session's end, and a runaway loop is capped in memory unless the sanitizer
# runtime is preloaded (which reserves its own address space).
CHILD = r"""
import json, os, resource, sys
if "asan" not in os.environ.get("LD_PRELOAD", ""):
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    cap = 4 << 30 if hard == resource.RLIM_INFINITY else min(hard, 4 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))
from session_fixture import quiet_session
results = []
for name, value in json.loads(sys.argv[1]):
    made = quiet_session(**{name: value})
    applied = quiet_session()
    applied.apply_settings({name: value})
    results.append([made.get_settings()[name], applied.get_settings()[name]])
print(json.dumps(results))
"""
CHILD_SECONDS = 120


class settings_that_size_loops(unittest.TestCase):
    """Integer settings that size a loop or an allocation keep no value below what it can work with,
    whether a session is made with them or they are applied later."""

    ROWS = [
        # setting, value given, value kept
        ("file_pool_size", -1, 0),
        ("file_pool_size", -2**31, 0),
        ("max_http_recv_buffer_size", -1, 0),
    ]

    def test_rows(self):
        given = [[name, value] for name, value, _ in self.ROWS]
        try:
            child = subprocess.run([sys.executable, "-c", CHILD, json.dumps(given)], capture_output=True, text=True,
                                   timeout=CHILD_SECONDS)
        except subprocess.TimeoutExpired:
            self.fail("a session call hung")
        self.assertEqual(child.returncode, 0, child.stderr)
        kept = json.loads(child.stdout)
        for (name, value, expected), (made, applied) in zip(self.ROWS, kept):
            with self.subTest(name=name, value=value):
                self.assertEqual((made, applied), (expected, expected))

    def test_a_session_made_without_disk_threads_checks_its_files(self):
        folder = tempfile.TemporaryDirectory()
        t = tf.v1_single()
        with open(os.path.join(folder.name, "one.bin"), "wb") as f:
            f.write(tf.content(1000))
        ses = quiet_session(aio_threads=-1)
        try:
            p = quillon.load_torrent_buffer(t.data)
            p.save_path = folder.name
            h = ses.add_torrent(p)
            self.assertTrue(wait_until(lambda: h.status().is_seeding, 30))
        finally:
            del ses
            gc.collect()
            folder.cleanup()

    def test_a_long_tracker_reply_leaves_the_session_running(self):
        # The reply arrives in one piece, larger than the first read buffer, which a negative limit
        # grew to the largest size there is.
        body = b"d8:intervali1800e5:peers9000:" + bytes(9000) + b"e"
        reply = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)
        server = socket.create_server(("127.0.0.1", 0))
        server.settimeout(30)

        def answer_once():
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with conn:
                conn.settimeout(30)
                conn.recv(65536)
                conn.sendall(reply)

        thread = threading.Thread(target=answer_once)
        thread.start()
        folder = tempfile.TemporaryDirectory()
        ses = quiet_session(max_http_recv_buffer_size=-1, alert_mask=quillon.alert_category.error)
        try:
            p = quillon.load_torrent_buffer(tf.v1_single().data)
            p.save_path = folder.name
            p.trackers = ["http://127.0.0.1:%d/announce" % server.getsockname()[1]]
            ses.add_torrent(p)
            pop_until(ses, lambda m: "File too large" in m, 30)
            self.assertEqual(ses.get_settings()["max_http_recv_buffer_size"], 0)
        finally:
            thread.join(60)
            server.close()
            del ses
            gc.collect()
            folder.cleanup()


INT_MOST = 2**31 - 1
INT_LEAST = -2**31


class port_ranges(unittest.TestCase):
    """The deprecated range methods write a range's width into an int: one that passes the int range
    stops at its end, and every other keeps its width. listen_on refuses a first port no socket can
    have, where the session would listen nowhere."""

    OUTGOING = [
        # first, last, (outgoing_port, num_outgoing_ports) kept
        (6000, 6010, (6000, 10)),
        (10, 5, (10, -5)),
        (1, INT_LEAST, (1, INT_LEAST)),
        (INT_MOST, INT_LEAST, (INT_MOST, INT_LEAST)),
        (INT_LEAST, 0, (INT_LEAST, INT_MOST)),
        (INT_LEAST, INT_MOST, (INT_LEAST, INT_MOST)),
        (0, INT_MOST, (0, INT_MOST)),
    ]
    LISTEN = [
        # first, last, (listen_interfaces, max_retry_port_bind) kept, or None when refused
        (6881, 6891, ("127.0.0.1:6881", 10)),
        (1, INT_LEAST, ("127.0.0.1:1", INT_LEAST)),
        (65535, INT_MOST, ("127.0.0.1:65535", INT_MOST - 65535)),
        (INT_LEAST, 0, None),
        (65536, 65536, None),
        (-1, 100, None),
    ]

    def test_outgoing_ports(self):
        ses = quiet_session()
        for first, last, expected in self.OUTGOING:
            with self.subTest(first=first, last=last):
                quietly(lambda: ses.outgoing_ports(first, last))
                settings = ses.get_settings()
                self.assertEqual((settings["outgoing_port"], settings["num_outgoing_ports"]), expected)

    def test_listen_on(self):
        ses = quiet_session()
        for first, last, expected in self.LISTEN:
            with self.subTest(first=first, last=last):
                quietly(lambda: ses.listen_on(0, 0, "127.0.0.1"))
                if expected is None:
                    with self.assertRaisesRegex(RuntimeError, "^invalid port$"):
                        quietly(lambda: ses.listen_on(first, last, "127.0.0.1"))
                    expected = ("127.0.0.1:0", 0)
                else:
                    quietly(lambda: ses.listen_on(first, last, "127.0.0.1"))
                settings = ses.get_settings()
                self.assertEqual((settings["listen_interfaces"], settings["max_retry_port_bind"]), expected)


class alert_queue_limits(unittest.TestCase):
    """set_alert_queue_size_limit takes any 64-bit number and keeps it within the int range, so a
    huge queue asked for is the largest there is rather than one that refuses every alert."""

    ROWS = [
        # given, kept, alerts pass
        (1000, 1000, True),
        (INT_MOST, INT_MOST, True),
        (2**31, INT_MOST, True),
        (MOST, INT_MOST, True),
        (-1, -1, False),
        (INT_LEAST - 1, INT_LEAST, False),
        (LEAST, INT_LEAST, False),
    ]

    def test_rows(self):
        ses = quiet_session()
        for given, kept, passes in self.ROWS:
            with self.subTest(given=given):
                quietly(lambda: ses.set_alert_queue_size_limit(given))
                ses.pop_alerts()
                ses.post_session_stats()
                arrived = ses.wait_for_alert(2000 if passes else 200)
                self.assertEqual(quietly(lambda: ses.set_alert_queue_size_limit(1000)), kept)
                self.assertEqual(arrived, passes)


def lying(base, length):
    """A subclass of base whose __len__ says length, whatever it holds."""
    return type("lying_" + base.__name__, (base,), {"__len__": lambda self: length})


class lying_lengths(unittest.TestCase):
    """A list or tuple whose __len__ claims far more than it holds is read up to what it holds and
    fails there, instead of having room made for what it claims."""

    CLAIM = 2**50
    NODE = ("127.0.0.1", quillon.sha1_hash(b"n" * 20))

    def test_rows(self):
        rows = [
            ("bencoded list", lambda: quillon.bencode(lying(list, self.CLAIM)([1, 2]))),
            ("bencoded tuple", lambda: quillon.bencode(lying(tuple, self.CLAIM)((1, 2)))),
            ("node ids", lambda: setattr(quillon.dht_state(), "nids", lying(list, self.CLAIM)([self.NODE]))),
        ]
        for what, call in rows:
            with self.subTest(what=what):
                self.assertRaises(IndexError, call)
