"""What Python may hold of the engine: lists it sees through views refuse every change on every path
that takes a list, a list or copy outlives what it borrows, and the metadata a session holds reaches
Python read-only. Each case is a reproduction of a fault that read freed or foreign memory (shown
by the sanitizer build) or gave a wrong value."""
import gc
import os
import tempfile
import threading
import unittest
import warnings

import quillon as qn
import torrent_fixtures as tf
from session_fixture import quiet_settings, wait_until

SIZES = (20000, 12000, 8768)
TOTAL = sum(SIZES)
REMAPPED = (("other/g0.bin", 30000), ("other/g1.bin", 10768))


def quiet(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn()


def meta(**extra):
    """Three files under multi/dir, 16 KiB pieces, each file with its own SHA-1."""
    t = tf.v1_multi(SIZES, **extra)
    for i, f in enumerate(t.root["info"]["files"]):
        f["sha1"] = bytes([i + 1]) * 20
    return tf.torrent(t.root)


def other_meta():
    """Another torrent of the same total size, whose layout another is remapped onto."""
    data = b"".join(tf.content(s, i) for i, s in enumerate(SIZES))
    files = [{"length": size, "path": path.split("/")[1:], "sha1": bytes([0x40 + i]) * 20}
             for i, (path, size) in enumerate(REMAPPED)]
    info = {"name": "other", "piece length": tf.PIECE, "pieces": tf.v1_pieces(data), "files": files}
    return tf.torrent({"info": info})


def remapped_meta():
    """meta() remapped onto other_meta()'s layout, whose torrent_info is gone."""
    a = qn.torrent_info(meta().data)
    b = qn.torrent_info(other_meta().data)
    quiet(lambda: a.remap_files(b.layout()))
    del b
    gc.collect()
    return a


def refused(test, fn, owner, what="file_storage"):
    with test.assertRaises(TypeError) as cm:
        quiet(fn)
    test.assertEqual(str(cm.exception), "this %s belongs to a %s and cannot be changed" % (what, owner))


class views_refuse_every_path(unittest.TestCase):
    """The deprecated create_torrent constructor rewrites the list it is given."""

    def test_create_torrent_from_a_view(self):
        creator = qn.create_torrent([qn.create_file_entry("t/a", 40000)], 16384)
        ti = qn.torrent_info(meta().data)
        quiet(lambda: ti.rename_file(1, "multi/dir/renamed.bin"))
        views = [
            ("layout", "torrent_info", ti.layout),
            ("files", "torrent_info", lambda: quiet(ti.files)),
            ("orig_files", "torrent_info", lambda: quiet(ti.orig_files)),
            ("create_torrent.files", "create_torrent", creator.files),
        ]
        for name, owner, view in views:
            for flags in (0, qn.create_torrent.v1_only):
                with self.subTest(view=name, flags=flags):
                    fs = view()
                    refused(self, lambda: qn.create_torrent(fs, 16384, flags), owner)
        self.assertEqual((ti.num_pieces(), ti.num_files(), quiet(ti.files).num_files()), (3, 3, 3))
        self.assertEqual(ti.hash_for_piece(2), meta().root["info"]["pieces"][40:60])
        self.assertEqual((creator.files().num_files(), creator.num_pieces()), (1, 3))

    def test_create_torrent_from_a_plain_list(self):
        fs = qn.file_storage()
        fs.add_file("t/a", 40000)
        ct = quiet(lambda: qn.create_torrent(fs, 16384, qn.create_torrent.v1_only))
        self.assertEqual((ct.num_pieces(), fs.num_files()), (3, 1))


class lists_keep_what_they_borrow(unittest.TestCase):
    def test_renamed_list_outlives_its_torrent_info(self):
        ti = qn.torrent_info(meta().data)
        quiet(lambda: ti.rename_file(0, "r.bin"))
        view = quiet(ti.files)
        del ti
        gc.collect()
        self.assertEqual([view.file_path(i) for i in range(3)], ["r.bin", "multi/dir/f1.bin", "multi/dir/f2.bin"])
        self.assertEqual(view.hash(1).to_bytes(), b"\x02" * 20)

    def test_remapped_copy_outlives_the_list_it_copied(self):
        names = [path for path, _ in REMAPPED]
        hashes = [bytes([0x40 + i]) * 20 for i in range(len(REMAPPED))]

        reads = [
            ("file_path", lambda a: [quiet(a.files).file_path(i) for i in range(2)], names),
            ("hash", lambda a: [quiet(a.files).hash(i).to_bytes() for i in range(2)], hashes),
            ("copy", lambda a: [quiet(qn.torrent_info(a).files).file_path(i) for i in range(2)], names),
            ("create_torrent", lambda a: [quiet(lambda: qn.create_torrent(a)).files().file_path(i) for i in range(2)],
             names),
        ]
        for name, read, expected in reads:
            with self.subTest(read=name):
                self.assertEqual(read(remapped_meta()), expected)

    def test_rename_after_remapping_to_more_files(self):
        ti = qn.torrent_info(meta().data)
        ten = qn.file_storage()
        for i in range(10):
            ten.add_file("whole/f%d" % i, TOTAL // 10 + (TOTAL % 10 if i == 9 else 0))
        quiet(lambda: ti.remap_files(ten))
        quiet(lambda: ti.rename_file(9, "whole/x"))
        self.assertEqual(quiet(ti.files).file_path(9), "whole/x")
        self.assertEqual(ti.layout().num_files(), 3)

    def test_iterator_stops_at_a_shrunk_end(self):
        # The creator drops the pad files it is given and pads the list its own way: 7 files become 2.
        fs = qn.file_storage()
        fs.set_piece_length(16384)
        for i in range(6):
            fs.add_file("t/.pad/%d" % i, 100, qn.file_storage.flag_pad_file)
        fs.add_file("t/a", 100)
        it = quiet(lambda: iter(fs))
        first = next(it)
        quiet(lambda: qn.create_torrent(fs))
        rest = list(it)
        self.assertEqual((first.path, fs.num_files()), ("t/.pad/0", 2))
        self.assertEqual([e.path for e in rest], [fs.file_path(1)])


class hashing_a_creator(unittest.TestCase):
    """set_piece_hashes hashes a copy of the creator; the progress callback, and other threads while
    it releases the interpreter lock, change the creator itself, and the hashes are stored at the end."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        root = os.path.join(self.folder.name, "t")
        os.makedirs(root)
        for i, size in enumerate(SIZES):
            with open(os.path.join(root, "f%d" % i), "wb") as f:
                f.write(tf.content(size, i))
        self.data = b"".join(tf.content(s, i) for i, s in enumerate(SIZES))
        self.ct = qn.create_torrent(qn.list_files(root), 16384, qn.create_torrent.v1_only)

    def test_callback_changes_meet_no_hashing(self):
        ct = self.ct

        def progress(piece):
            ct.set_hash(0, b"\0" * 20)
            ct.add_tracker("http://t%d.example/announce" % piece)

        qn.set_piece_hashes(ct, self.folder.name, progress)
        info = ct.generate()[b"info"]
        self.assertEqual(info[b"pieces"], tf.v1_pieces(self.data))
        self.assertEqual(sum(len(tier) for tier in ct.generate()[b"announce-list"]), 3)

    def test_another_thread_changes_the_creator_meanwhile(self):
        ct = self.ct
        reported = threading.Event()
        changed = threading.Event()

        def change():
            reported.wait(30)
            ct.set_hash(0, b"\1" * 20)
            ct.set_comment("changed")
            changed.set()

        def progress(piece):
            if piece == 0:
                reported.set()
                changed.wait(30)

        t = threading.Thread(target=change)
        t.start()
        qn.set_piece_hashes(ct, self.folder.name, progress)
        t.join()
        generated = ct.generate()
        self.assertEqual(generated[b"info"][b"pieces"], tf.v1_pieces(self.data))
        self.assertEqual(generated[b"comment"], b"changed")


def seeding_params(folder, ti, files):
    """Add parameters for ti seeding from folder, where files (path, data) are written."""
    for path, data in files:
        full = os.path.join(folder, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    params = qn.add_torrent_params()
    params.ti = ti
    params.save_path = folder
    params.flags = params.flags & ~(qn.torrent_flags.paused | qn.torrent_flags.auto_managed)
    return params


class session_metadata(unittest.TestCase):
    """A torrent's metadata the session reads on its network thread."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.ses = qn.session(quiet_settings(alert_mask=0x7fffffff))

    def tearDown(self):
        del self.ses
        gc.collect()
        self.folder.cleanup()

    def seed(self, ti, files):
        h = self.ses.add_torrent(seeding_params(self.folder.name, ti, files))
        self.assertTrue(wait_until(lambda: h.status().state == qn.torrent_status.seeding))
        return h

    def test_remapped_copy_seeds_on_the_network_thread(self):
        data = b"".join(tf.content(s, i) for i, s in enumerate(SIZES))
        files = [("other/g0.bin", data[:30000]), ("other/g1.bin", data[30000:])]
        h = self.seed(remapped_meta(), files)
        self.assertEqual(h.status().pieces, [True] * 3)

    def test_handed_out_read_only(self):
        files = [("multi/dir/f%d.bin" % i, tf.content(s, i)) for i, s in enumerate(SIZES)]
        h = self.seed(qn.torrent_info(meta().data), files)
        h.save_resume_data(qn.save_resume_flags_t.save_info_dict)
        alerts = {}
        deadline = 100
        while len(alerts) < 2 and deadline:
            deadline -= 1
            self.ses.wait_for_alert(100)
            for a in self.ses.pop_alerts():
                if isinstance(a, (qn.add_torrent_alert, qn.save_resume_data_alert)):
                    alerts[type(a).__name__] = a.params.ti
        self.assertEqual(sorted(alerts), ["add_torrent_alert", "save_resume_data_alert"])
        sources = [("torrent_file", h.torrent_file()), ("get_torrent_info", quiet(h.get_torrent_info)),
                   ("status", h.status().torrent_file)] + sorted(alerts.items())
        ten = qn.file_storage()
        for i in range(10):
            ten.add_file("whole/f%d" % i, TOTAL // 10 + (TOTAL % 10 if i == 9 else 0))
        changes = [
            lambda ti: ti.remap_files(ten),
            lambda ti: ti.rename_file(0, "multi/x"),
            lambda ti: ti.add_tracker("http://t.example/announce"),
            lambda ti: ti.add_url_seed("http://seed.example/"),
            lambda ti: ti.set_web_seeds([]),
            lambda ti: ti.set_merkle_tree([]),
            lambda ti: ti.add_node("h", 1),
        ]
        for name, ti in sources:
            for i, change in enumerate(changes):
                with self.subTest(source=name, change=i):
                    refused(self, lambda: change(ti), "session", "torrent_info")
            with self.subTest(source=name, change="create_torrent"):
                refused(self, lambda: qn.create_torrent(ti.layout(), 16384, qn.create_torrent.v1_only),
                        "torrent_info")
        live = h.torrent_file()
        self.assertEqual((live.num_files(), live.num_pieces(), quiet(live.web_seeds)), (3, 3, []))
        self.assertEqual(h.file_progress(), list(SIZES))
        copy = qn.torrent_info(live)
        copy.add_url_seed("http://seed.example/")
        self.assertEqual(len(quiet(copy.web_seeds)), 1)


if __name__ == "__main__":
    unittest.main()
