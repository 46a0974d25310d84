"""torrent_handle: empty handles, equality, flag scopes and constants, argument checks, deprecations."""
import re
import unittest
import warnings

import quillon

INVALID = "invalid torrent handle used"


class empty_handle(unittest.TestCase):
    # method -> arguments; each raises the invalid-handle error
    RAISING = {
        "status": (), "pause": (), "resume": (), "get_download_queue": (), "trackers": (), "url_seeds": (),
        "queue_position": (), "have_piece": (0,), "piece_priority": (0,), "get_file_priorities": (),
        "file_priority": (0,), "flags": (), "max_connections": (), "force_recheck": (), "add_tracker":
        ({"url": "http://127.0.0.1:1/a"},), "replace_trackers": ([],), "prioritize_pieces": ([4],),
        "prioritize_files": ([4],), "move_storage": ("/tmp",), "rename_file": (0, "x"), "add_piece": (0, b"x", 0),
        "piece_availability": (), "get_renamed_files": (), "need_save_resume_data": (), "post_trackers": (),
        "get_peer_info": (), "post_peer_info": (), "set_metadata": (b"d4:name1:xe",), "force_reannounce": (5, 2),
        "force_dht_announce": (), "scrape_tracker": (), "post_file_progress": (1,),
    }
    # method -> what it answers without raising
    ANSWERING = {
        "is_valid": False, "torrent_file": None, "file_progress": [], "file_status": [],
    }

    def test_raising(self):
        h = quillon.torrent_handle()
        for name, args in self.RAISING.items():
            with self.subTest(name=name), self.assertRaisesRegex(RuntimeError, "^" + INVALID + "$"):
                getattr(h, name)(*args)

    def test_answering(self):
        h = quillon.torrent_handle()
        for name, value in self.ANSWERING.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(h, name)(), value)
        self.assertEqual(h.info_hash().to_bytes(), bytes(20))
        self.assertFalse(h.info_hashes().has_v1())
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.assertEqual(h.http_seeds(), [])
            self.assertIsNone(h.get_torrent_info())

    def test_equality_and_hash(self):
        a, b = quillon.torrent_handle(), quillon.torrent_handle()
        self.assertEqual(a, b)
        self.assertFalse(a != b)
        self.assertFalse(a < b)
        self.assertEqual(hash(a), 0)
        with self.assertRaises(TypeError):
            a <= b

    def test_magnet_uri_of_an_empty_handle(self):
        self.assertEqual(quillon.make_magnet_uri(quillon.torrent_handle()), "")


class arguments(unittest.TestCase):
    def test_limits_checked_before_the_engine(self):
        h = quillon.torrent_handle()
        for method, value, message in (("set_max_connections", 1, "max_connections must be at least 2"),
                                       ("set_max_connections", 0, "max_connections must be at least 2"),
                                       ("set_max_connections", -2, "max_connections must be at least 2"),
                                       ("set_max_uploads", 0, "max_uploads must be at least 2")):
            with self.subTest(method=method, value=value), self.assertRaisesRegex(ValueError, "^" + message + "$"):
                getattr(h, method)(value)
        # Accepted values reach the engine, which finds no torrent.
        for value in (-1, 2):
            with self.subTest(value=value), self.assertRaisesRegex(RuntimeError, INVALID):
                h.set_max_connections(value)

    def test_tracker_dicts_checked_before_the_engine(self):
        h = quillon.torrent_handle()
        with self.assertRaises(KeyError):
            h.add_tracker({"tier": 1})
        with self.assertRaises(OverflowError):
            h.add_tracker({"url": "http://127.0.0.1:1/a", "tier": 300})
        with self.assertRaises(OverflowError):
            h.replace_trackers([{"url": "http://127.0.0.1:1/a", "fail_limit": 256}])
        with self.assertRaises(TypeError):
            h.add_tracker([("url", "http://127.0.0.1:1/a")])
        with self.assertRaises(ValueError):
            h.replace_trackers(["not a mapping"])

    def test_argument_errors(self):
        h = quillon.torrent_handle()
        for call in (lambda: h.clear_piece_deadlines(5), lambda: h.add_piece(0, b"x"),
                     lambda: h.status(flags="all"), lambda: h.add_tracker("http://127.0.0.1:1/a")):
            with self.assertRaises(TypeError):
                call()
        with self.assertRaises(OverflowError):
            h.move_storage("/tmp", 256)

    def test_prioritize_pieces_empty_calls_nothing(self):
        # Any call that reaches the engine raises on an empty handle: an empty iterable returns first.
        h = quillon.torrent_handle()
        for empty in ([], (), iter(())):
            with self.subTest(empty=empty):
                self.assertIsNone(h.prioritize_pieces(empty))
        for given in (iter([4]), [(0, 4)]):
            with self.subTest(given=given), self.assertRaisesRegex(RuntimeError, "^" + INVALID + "$"):
                h.prioritize_pieces(given)


class deprecations(unittest.TestCase):
    def test_warnings_as_errors_stop_the_call(self):
        h = quillon.torrent_handle()
        calls = {"is_seed() is deprecated": lambda: h.is_seed(),
                 "name() is deprecated": lambda: h.name(),
                 "http_seeds() is deprecated": lambda: h.http_seeds(),
                 "set_ratio() is deprecated": lambda: h.set_ratio(0.5),
                 "super_seeding() is deprecated": lambda: h.super_seeding(True),
                 "add_piece with str is deprecated": lambda: h.add_piece(0, "text", 0),
                 "rename_file with a bytes path is deprecated": lambda: h.rename_file(0, b"x")}
        for text, call in calls.items():
            with self.subTest(text=text), warnings.catch_warnings():
                warnings.simplefilter("error")
                # The warning, not the invalid handle: nothing reached the engine.
                with self.assertRaisesRegex(DeprecationWarning, "^" + re.escape(text) + "$"):
                    call()

    def test_warn_then_call(self):
        h = quillon.torrent_handle()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with self.assertRaisesRegex(RuntimeError, INVALID):
                h.is_seed()
            h.add_http_seed("http://127.0.0.1:1/s")
            h.set_peer_upload_limit(("127.0.0.1", 1), 5)
        self.assertEqual([str(w.message) for w in caught],
                         ["is_seed() is deprecated", "add_http_seed() is deprecated",
                          "set_peer_upload_limit() is deprecated"])


class constants(unittest.TestCase):
    def test_class_constants(self):
        th = quillon.torrent_handle
        rows = {"ignore_min_interval": 1, "high_priority": 2, "overwrite_existing": 1, "piece_granularity": 1,
                "graceful_pause": 1, "flush_disk_cache": 1, "save_info_dict": 2, "only_if_modified": 248,
                "alert_when_available": 1, "query_distributed_copies": 1, "query_accurate_download_counters": 2,
                "query_last_seen_complete": 4, "query_pieces": 8, "query_verified_pieces": 16,
                "query_renamed_files": 256}
        for name, value in rows.items():
            with self.subTest(name=name):
                self.assertEqual(getattr(th, name), value)

    def test_scopes(self):
        rows = [("file_open_mode", {"read_only": 0, "write_only": 1, "read_write": 2, "rw_mask": 3, "sparse": 4,
                                    "no_atime": 8, "random_access": 32, "locked": 0, "mmapped": 128}),
                ("file_progress_flags_t", {"piece_granularity": 1}),
                ("add_piece_flags_t", {"overwrite_existing": 1}),
                ("pause_flags_t", {"graceful_pause": 1}),
                ("save_resume_flags_t", {"flush_disk_cache": 1, "save_info_dict": 2, "only_if_modified": 248}),
                ("reannounce_flags_t", {"ignore_min_interval": 1}),
                ("deadline_flags_t", {"alert_when_available": 1}),
                ("status_flags_t", {"query_distributed_copies": 1, "query_accurate_download_counters": 2,
                                    "query_last_seen_complete": 4, "query_pieces": 8, "query_verified_pieces": 16,
                                    "query_renamed_files": 256})]
        for scope, values in rows:
            cls = getattr(quillon, scope)
            cls()
            for name, value in values.items():
                with self.subTest(scope=scope, name=name):
                    self.assertIs(type(getattr(cls, name)), int)
                    self.assertEqual(getattr(cls, name), value)

    def test_enumerations(self):
        mf = quillon.move_flags_t
        self.assertEqual([int(mf.always_replace_files), int(mf.fail_if_exist), int(mf.dont_replace),
                          int(mf.reset_save_path), int(mf.reset_save_path_unchecked)], [0, 1, 2, 3, 4])
        dmf = quillon.deprecated_move_flags_t
        self.assertEqual([int(dmf.always_replace_files), int(dmf.fail_if_exist), int(dmf.dont_replace)], [0, 1, 2])
        self.assertFalse(hasattr(quillon, "dont_replace"))

    def test_open_file_state(self):
        s = quillon.open_file_state()
        self.assertEqual((s.file_index, s.open_mode, s.last_use), (0, 0, None))
        self.assertIsInstance(s.open_mode, int)


if __name__ == "__main__":
    unittest.main()
