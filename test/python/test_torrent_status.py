"""torrent_status: attribute types and values, defaults, states, equality and references."""
import datetime
import gc
import unittest

import quillon
import quillon_test


class record(unittest.TestCase):
    # attribute -> value in the test module's record
    VALUES = {
        "state": quillon_test.torrent_status.seeding, "paused": True, "progress": 0.25, "progress_ppm": 250000,
        "next_announce": datetime.timedelta(seconds=1, microseconds=500000),
        "announce_interval": datetime.timedelta(seconds=1800), "current_tracker": "http://127.0.0.1:1/announce",
        "total_download": 5000000002, "num_complete": 7, "pieces": [False, True], "verified_pieces": [],
        "error": "some error", "error_file": 3, "name": "record", "queue_position": 4,
        "need_save_resume_data": 2, "active_duration": datetime.timedelta(seconds=90),
        "seeding_duration": datetime.timedelta(0), "flags": 16, "last_download": None,
        "storage_mode": quillon_test.storage_mode_t.storage_mode_allocate,
    }

    def test_every_attribute(self):
        st = quillon_test.status_record()
        for name, value in self.VALUES.items():
            with self.subTest(name=name):
                got = getattr(st, name)
                self.assertEqual(type(got), type(value))
                self.assertEqual(got, value)
        self.assertIsInstance(st.last_upload, datetime.datetime)
        self.assertAlmostEqual((datetime.datetime.now() - st.last_upload).total_seconds(), 10, delta=5)
        self.assertEqual(st.errc.value(), 20)
        self.assertEqual(st.info_hash.to_bytes(), b"i" * 20)
        self.assertEqual(st.info_hashes.v1.to_bytes(), b"v" * 20)
        self.assertFalse(st.handle.is_valid())

    def test_references_keep_the_status_alive(self):
        refs = [getattr(quillon_test.status_record(), name)
                for name in ("info_hash", "errc", "info_hashes", "handle", "renamed_files")]
        gc.collect()
        self.assertEqual(refs[0].to_bytes(), b"i" * 20)
        self.assertEqual(refs[1].value(), 20)
        self.assertEqual(refs[2].v1.to_bytes(), b"v" * 20)
        self.assertFalse(refs[3].is_valid())
        self.assertIsInstance(refs[4], quillon_test.renamed_files)

    def test_read_only(self):
        st = quillon_test.status_record()
        for name in ("state", "name", "handle", "torrent_file", "pieces"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(st, name, 1)
        self.assertEqual(st.name, "record")


class defaults(unittest.TestCase):
    def test_default_status(self):
        st = quillon.torrent_status()
        self.assertEqual(st.state, quillon.torrent_status.checking_resume_data)
        self.assertEqual(int(st.state), 7)
        for name, value in (("error_file", -1), ("num_complete", -1), ("num_incomplete", -1),
                            ("upload_limit", -1), ("download_limit", -1), ("pieces", []),
                            ("verified_pieces", []), ("torrent_file", None), ("last_upload", None),
                            ("last_download", None)):
            with self.subTest(name=name):
                self.assertEqual(getattr(st, name), value)
        self.assertEqual(st.handle, quillon.torrent_handle())

    def test_states(self):
        ts = quillon.torrent_status
        self.assertEqual(ts.seeding, ts.states.seeding)
        self.assertEqual(int(ts.seeding), 5)
        names = ["queued_for_checking", "checking_files", "downloading_metadata", "downloading", "finished",
                 "seeding", "allocating", "checking_resume_data"]
        self.assertEqual([int(getattr(ts, n)) for n in names], list(range(8)))

    def test_equal_by_handle_only(self):
        self.assertEqual(quillon.torrent_status(), quillon.torrent_status())
        self.assertEqual(quillon_test.status_record(), quillon_test.torrent_status())


if __name__ == "__main__":
    unittest.main()
