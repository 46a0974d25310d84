"""What no Python input may make the module do: read past bytes whose __len__ lies, read an argument
that another thread changes while a call runs without the interpreter lock, or let one session act
on another session's torrent."""
import gc
import tempfile
import threading
import unittest
import warnings

import quillon
import torrent_fixtures as tf
from session_fixture import quiet_session, session_case

PAUSED = quillon.torrent_flags.paused


def lying(base, length):
    """A subclass of bytes or bytearray whose __len__ says length, whatever it holds."""
    return type("lying_" + base.__name__, (base,), {"__len__": lambda self: length})


def race(call, change):
    """Runs call() on this thread and change() on another as soon as call lets go of the
    interpreter lock: the other thread waits for the lock from before the call starts."""
    go = threading.Event()

    def changer():
        go.wait(10)
        change()

    thread = threading.Thread(target=changer)
    thread.start()
    go.set()
    try:
        return call()
    finally:
        thread.join(30)


class lengths_of_hash_values(session_case):
    """A dictionary's hash value is measured by the bytes it holds: a subclass claiming another
    length adds what the same plain bytes add."""

    ROWS = [
        # key, base type, bytes held, length claimed
        ("info_hash", bytes, b"ab", 20),
        ("info_hash", bytearray, b"ab", 20),
        ("info_hash", bytes, bytes(range(1, 21)), 2),
        ("info_hashes", bytes, b"ab", 20),
        ("info_hashes", bytes, b"ab", 32),
        ("info_hashes", bytearray, b"ab", 32),
        ("info_hashes", bytes, bytes(range(1, 33)), 20),
        ("info_hashes", bytearray, bytes(range(1, 21)), 32),
    ]

    def added(self, key, value):
        """The hashes of the torrent the dictionary adds, or the type of the error it raises."""
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                h = self.ses.add_torrent({key: value, "save_path": self.folder.name, "flags": PAUSED})
        except Exception as e:
            return type(e)
        hashes = h.info_hashes()
        self.ses.remove_torrent(h)
        return hashes.v1.to_bytes(), hashes.v2.to_bytes()

    def test_rows(self):
        for key, base, held, claimed in self.ROWS:
            with self.subTest(key=key, base=base.__name__, held=len(held), claimed=claimed):
                value = lying(base, claimed)(held)
                self.assertEqual(len(value), claimed)
                self.assertEqual(self.added(key, value), self.added(key, base(held)))


def many_trackers(count=50000):
    return ["http://127.0.0.1:1/announce/%06d/%s" % (i, "t" * 40) for i in range(count)]


class arguments_changed_while_the_lock_is_released(session_case):
    """Another thread changes an argument the moment the call releases the lock; the call works on
    what the argument held when it was made, and nothing reads freed memory."""

    ROUNDS = 3

    def params(self, i):
        p = quillon.load_torrent_buffer(tf.v1_single(name="r%d.bin" % i).data)
        p.save_path = self.folder.name
        p.flags = PAUSED
        p.trackers = many_trackers()
        return p

    def test_add_torrent_while_trackers_are_assigned(self):
        for i in range(self.ROUNDS):
            p = self.params(i)
            h = race(lambda: self.ses.add_torrent(p), lambda: setattr(p, "trackers", ["http://127.0.0.1:1/a"]))
            self.assertTrue(h.is_valid())

    def test_async_add_torrent_while_trackers_are_assigned(self):
        for i in range(self.ROUNDS):
            p = self.params(i)
            race(lambda: self.ses.async_add_torrent(p), lambda: setattr(p, "trackers", ["http://127.0.0.1:1/a"]))
        self.assertEqual(len(self.ses.get_torrents()), self.ROUNDS)

    def many_files(self, i):
        """A torrent_info of 20000 one-byte files, and a list of one file to remap it to."""
        ti = quillon.torrent_info(tf.v1_multi(sizes=(1,) * 20000, name="m%d" % i).data)
        one_file = quillon.file_storage()
        one_file.add_file("m%d/all.bin" % i, 20000)
        return ti, one_file

    def test_add_torrent_while_its_metadata_is_remapped(self):
        for i in range(self.ROUNDS):
            ti, one_file = self.many_files(i)
            p = quillon.add_torrent_params()
            p.ti = ti
            p.save_path = self.folder.name
            p.flags = PAUSED
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                h = race(lambda: self.ses.add_torrent(p), lambda: ti.remap_files(one_file))
            self.assertEqual(h.torrent_file().num_files(), 20000)

    def test_deprecated_add_torrent_while_files_are_remapped(self):
        for i in range(self.ROUNDS):
            ti, one_file = self.many_files(i)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)
                h = race(lambda: self.ses.add_torrent(ti, self.folder.name, paused=True),
                         lambda: ti.remap_files(one_file))
            self.assertEqual(h.torrent_file().num_files(), 20000)

    def test_set_ip_filter_while_rules_are_added(self):
        for _ in range(self.ROUNDS):
            f = quillon.ip_filter()
            for i in range(50000):
                address = "10.%d.%d.1" % (i >> 8, i & 255)
                f.add_rule(address, address, 1)
            race(lambda: self.ses.set_ip_filter(f), lambda: f.add_rule("0.0.0.0", "255.255.255.255", 0))
            self.assertEqual(self.ses.get_ip_filter().access("10.0.0.1"), 1)

    def test_set_proxy_while_its_fields_are_assigned(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            for _ in range(self.ROUNDS):
                ps = self.ses.proxy()
                ps.hostname = "h" * (16 << 20)
                ps.username = "u" * 64
                race(lambda: self.ses.set_proxy(ps), lambda: setattr(ps, "username", "v"))
                self.assertEqual(self.ses.get_settings()["proxy_username"], "u" * 64)


class handles_of_another_session(unittest.TestCase):
    """A session given a handle of another session's torrent knows no such torrent: neither
    session changes."""

    ROWS = [
        ("remove_torrent", lambda a, hb, st: a.remove_torrent(hb)),
        ("remove_torrent with files", lambda a, hb, st: a.remove_torrent(hb, quillon.session.delete_files)),
        ("refresh_torrent_status", lambda a, hb, st: a.refresh_torrent_status([st])[0]),
    ]

    def test_rows(self):
        for name, call in self.ROWS:
            with self.subTest(name):
                folder = tempfile.TemporaryDirectory()
                a = quiet_session()
                b = quiet_session()
                p = quillon.load_torrent_buffer(tf.v1_single().data)
                p.save_path = folder.name
                p.flags = PAUSED
                hb = b.add_torrent(p)
                st = hb.status()
                self.assertNotEqual(st.uploads_limit, 7)
                hb.set_max_uploads(7)
                self.assertEqual(hb.status().uploads_limit, 7)

                refreshed = call(a, hb, st)

                self.assertEqual(a.get_torrents(), [])
                self.assertEqual(b.get_torrents(), [hb])
                if refreshed is not None:
                    self.assertEqual(refreshed.uploads_limit, st.uploads_limit)
                del a, b
                gc.collect()
                folder.cleanup()


if __name__ == "__main__":
    unittest.main()
