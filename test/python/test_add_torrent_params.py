"""add_torrent_params: every attribute, copies and references, the dictionary form, and the resume-data and
.torrent functions."""
import gc
import unittest
import warnings

import quillon
import quillon_test as lt
import torrent_fixtures as tf
from session_fixture import quiet_session

ATTRIBUTES = (
    "version", "ti", "trackers", "tracker_tiers", "dht_nodes", "name", "save_path", "part_file_dir",
    "storage_mode", "file_priorities", "trackerid", "flags", "max_uploads", "max_connections", "upload_limit",
    "download_limit", "total_uploaded", "total_downloaded", "active_time", "finished_time", "seeding_time",
    "added_time", "completed_time", "last_seen_complete", "last_download", "last_upload", "num_complete",
    "num_incomplete", "num_downloaded", "info_hash", "info_hashes", "http_seeds", "url_seeds", "peers",
    "banned_peers", "unfinished_pieces", "have_pieces", "verified_pieces", "piece_priorities", "merkle_tree",
    "renamed_files", "url", "resume_data", "comment", "created_by", "creation_date", "root_certificate")

H1 = quillon.sha1_hash(b"\x11" * 20)

# attribute -> a value to assign, and what a read gives back after it.
ASSIGNED = {
    "version": (7, 7),
    "trackers": (["http://t.example/a"], ["http://t.example/a"]),
    "tracker_tiers": ([0, 2], [0, 2]),
    "dht_nodes": ([("node.example", 6881)], [("node.example", 6881)]),
    "name": ("n", "n"),
    "save_path": ("/save", "/save"),
    "part_file_dir": ("/parts", "/parts"),
    "file_priorities": ([0, 4, 7], [0, 4, 7]),
    "trackerid": ("tid", "tid"),
    "flags": (5, 5),
    "max_uploads": (3, 3),
    "total_uploaded": (1 << 40, 1 << 40),
    "added_time": (1 << 33, 1 << 33),
    "num_complete": (9, 9),
    "http_seeds": (["http://h.example/"], ["http://h.example/"]),
    "url_seeds": (["http://u.example/"], ["http://u.example/"]),
    "peers": ([("127.0.0.1", 6881)], [("127.0.0.1", 6881)]),
    "banned_peers": ([("::1", 1)], [("::1", 1)]),
    "unfinished_pieces": ({3: [True, False, True]}, {3: [True, False, True]}),
    "have_pieces": ([True, False], [True, False]),
    "verified_pieces": ([False, True], [False, True]),
    "piece_priorities": ([1, 2], [1, 2]),
    "merkle_tree": ([H1], [H1]),
    "renamed_files": ({1: "a/b.bin"}, {1: "a/b.bin"}),
    "url": ("magnet:?xt=urn:btih:" + "1" * 40, "magnet:?xt=urn:btih:" + "1" * 40),
    "resume_data": (["d", "e"], ["d", "e"]),
    "comment": ("c", "c"),
    "created_by": ("me", "me"),
    "creation_date": (1 << 35, 1 << 35),
    "root_certificate": ("-----BEGIN", "-----BEGIN"),
}


def class_attributes():
    return [name for name, value in vars(quillon.add_torrent_params).items() if isinstance(value, property)]


class attributes(unittest.TestCase):
    def test_every_attribute_in_order(self):
        self.assertEqual(tuple(class_attributes()), ATTRIBUTES)

    def test_every_attribute_assigns(self):
        for name, (value, expected) in ASSIGNED.items():
            with self.subTest(name=name):
                params = quillon.add_torrent_params()
                setattr(params, name, value)
                self.assertEqual(getattr(params, name), expected)

    def test_list_and_dict_reads_are_copies(self):
        for name, (value, _) in ASSIGNED.items():
            if not isinstance(value, (list, dict)):
                continue
            with self.subTest(name=name):
                params = quillon.add_torrent_params()
                setattr(params, name, value)
                read = getattr(params, name)
                if isinstance(read, list):
                    read.append(read[0])
                else:
                    read.clear()
                self.assertEqual(getattr(params, name), value)

    def test_info_hash_refers_into_the_parameters_and_keeps_them_alive(self):
        params = quillon.add_torrent_params()
        view, hashes = params.info_hash, params.info_hashes
        params.info_hash = H1
        params.info_hashes = quillon.info_hash_t(H1)
        self.assertEqual((view, hashes.v1), (H1, H1))
        view.clear()
        self.assertTrue(params.info_hash.is_all_zeros())
        del params
        gc.collect()
        self.assertEqual(hashes.v1, H1)

    def test_ti_none_and_metadata(self):
        params = quillon.add_torrent_params()
        params.ti = quillon.torrent_info(tf.v1_single().data)
        self.assertEqual(params.ti.name(), "one.bin")
        params.ti = None
        self.assertIsNone(params.ti)


class dictionary_form(unittest.TestCase):
    """add_torrent(dict) on dictionaries that fail before anything reaches the session."""

    def setUp(self):
        self.ses = quiet_session()

    def tearDown(self):
        del self.ses

    def add(self, d):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return self.ses.add_torrent(d)

    def test_unknown_and_bad_keys(self):
        cases = (
            ({"version": 1}, KeyError, "unknown name in torrent params: version"),
            ({b"bogus": 1}, KeyError, "unknown name in torrent params: bogus"),
            ({1: "x"}, TypeError, None),
            ({"save_path": 5}, TypeError, None),
            ({"info_hash": 5}, TypeError, None),
            ({"info_hashes": b"\x01" * 19}, TypeError, None),
            ({"name": "x"}, KeyError, "save_path must be set in add_torrent_params"),
            ({"info_hash": b"\x01" * 19}, KeyError, "save_path must be set in add_torrent_params"),
            ({"ti": None}, KeyError, "save_path must be set in add_torrent_params"),
        )
        for d, error, text in cases:
            with self.subTest(d=d):
                with self.assertRaises(error) as cm:
                    self.add(d)
                if text is not None:
                    self.assertEqual(cm.exception.args[0], text)
        self.assertEqual(self.ses.get_torrents(), [])

    def test_deprecated_keys_warn(self):
        for key, value, text in (("resume_data", b"de", "the resume_data member is deprecated"),
                                 ("http_seeds", [], "the http_seeds member is deprecated"),
                                 ("url", "", "the url member is deprecated")):
            with self.subTest(key=key):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    with self.assertRaises(KeyError):
                        self.ses.add_torrent({key: value})
                self.assertIn(text, [str(w.message) for w in caught])
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaises(DeprecationWarning):
                        self.ses.add_torrent({key: value, "save_path": "."})
        self.assertEqual(self.ses.get_torrents(), [])


class dictionary_fields(unittest.TestCase):
    """What each key sets, read from the converted record (classes of the test-only module)."""

    def convert(self, d):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return lt.dict_to_add_torrent_params(d)

    def test_keys_set_their_fields(self):
        t = tf.v1_single()
        ti = lt.torrent_info(t.data)
        params = self.convert({
            "ti": ti, "save_path": "/save", "name": "nm", "part_file_dir": "/parts",
            "storage_mode": lt.storage_mode_t.storage_mode_allocate, "trackers": ["http://a.example/"],
            "url_seeds": ["http://s.example/"], "http_seeds": ["http://h.example/"], "dht_nodes": [("n.example", 1)],
            "peers": [("127.0.0.1", 2)], "banned_peers": [("127.0.0.2", 3)], "trackerid": "id",
            "renamed_files": {0: "r.bin"}, "file_priorities": [1], "root_certificate": "rc",
            "flags": lt.torrent_flags.paused, "url": "magnet:?", "resume_data": b"de", "info_hash": b"\x05" * 20})
        self.assertEqual((params.save_path, params.name, params.part_file_dir, params.trackerid, params.url),
                         ("/save", "nm", "/parts", "id", "magnet:?"))
        self.assertEqual((params.trackers, params.url_seeds, params.http_seeds),
                         (["http://a.example/"], ["http://s.example/"], ["http://h.example/"]))
        self.assertEqual((params.dht_nodes, params.peers, params.banned_peers),
                         ([("n.example", 1)], [("127.0.0.1", 2)], [("127.0.0.2", 3)]))
        self.assertEqual((params.renamed_files, params.file_priorities, params.root_certificate, params.flags),
                         ({0: "r.bin"}, [1], "rc", lt.torrent_flags.paused))
        self.assertEqual((params.resume_data, params.info_hash.to_bytes()), (["d", "e"], b"\x05" * 20))
        self.assertIs(params.storage_mode, lt.storage_mode_t.storage_mode_allocate)
        # A copy of the metadata, never the caller's object.
        self.assertIsNot(params.ti, ti)
        self.assertEqual(params.ti.info_hashes().v1.to_bytes(), t.v1)

    def test_info_hashes_and_odd_values(self):
        v1, v2 = b"\x01" * 20, b"\x02" * 32
        self.assertEqual(self.convert({"info_hashes": v1}).info_hashes,
                         lt.info_hash_t(lt.sha1_hash(v1)))
        self.assertEqual(self.convert({"info_hashes": v2}).info_hashes,
                         lt.info_hash_t(lt.sha256_hash(v2)))
        both = lt.info_hash_t(lt.sha1_hash(v1), lt.sha256_hash(v2))
        self.assertEqual(self.convert({"info_hashes": both}).info_hashes, both)
        self.assertTrue(self.convert({"info_hash": b"\x01" * 19}).info_hash.is_all_zeros())
        self.assertIsNone(self.convert({"ti": None}).ti)
        self.assertEqual(self.convert({b"name": b"bytes"}).name, "bytes")
        self.assertEqual(self.convert({}).flags, lt.add_torrent_params().flags)

    def test_mappings_that_are_not_dicts(self):
        class items_only:
            def items(self):
                return [("name", "x"), ("trackerid", "y")]

        params = self.convert(items_only())
        self.assertEqual((params.name, params.trackerid), ("x", "y"))


class resume_data(unittest.TestCase):
    def test_round_trip(self):
        params = quillon.load_torrent_buffer(tf.v1_single().data)
        params.save_path = "/save"
        params.trackers = ["http://a.example/"]
        buf = quillon.write_resume_data_buf(params)
        self.assertIsInstance(buf, bytes)
        self.assertEqual(quillon.bencode(quillon.write_resume_data(params)), buf)
        back = quillon.read_resume_data(buf)
        self.assertEqual((back.save_path, back.trackers, back.info_hashes.v1),
                         ("/save", ["http://a.example/"], params.info_hashes.v1))
        limited = quillon.read_resume_data(buf, {"max_pieces": 10, "max_decode_depth": 10})
        self.assertEqual(limited.save_path, "/save")

    def test_errors(self):
        for data in (b"not bencode", b"i1e", b"de"):
            with self.subTest(data=data):
                with self.assertRaises(RuntimeError):
                    quillon.read_resume_data(data)
        with self.assertRaises(RuntimeError):
            quillon.read_resume_data(quillon.write_resume_data_buf(quillon.add_torrent_params()),
                                     {"max_decode_depth": 0})

    def test_torrent_file(self):
        t = tf.v1_single()
        params = quillon.load_torrent_buffer(t.data)
        buf = quillon.write_torrent_file_buf(params)
        self.assertIsInstance(buf, bytes)
        self.assertEqual(quillon.torrent_info(buf).info_hashes().v1.to_bytes(), t.v1)
        self.assertEqual(quillon.bencode(quillon.write_torrent_file(params, quillon.write_flags.no_http_seeds)),
                         quillon.write_torrent_file_buf(params, flags=quillon.write_flags.no_http_seeds))
        with self.assertRaises(RuntimeError):
            quillon.write_torrent_file_buf(quillon.add_torrent_params())


if __name__ == "__main__":
    unittest.main()
