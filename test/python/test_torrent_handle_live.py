"""torrent_handle on a live torrent: a small v1 torrent seeding from a temporary folder, each group of
methods reaching its engine operation, and equality after removal."""
import datetime
import errno
import gc
import os
import random
import subprocess
import sys
import tempfile
import unittest
import warnings

import quillon_test as lt
import torrent_fixtures as tf
from session_fixture import drain, quiet_settings, wait_until

SIZES = (20000, 12000, 8768)


def seeding_torrent(folder, with_data=True):
    """A v1 torrent of three files whose data lies in folder (unless not with_data); its add parameters."""
    t = tf.v1_multi(SIZES)
    for i, size in enumerate(SIZES if with_data else ()):
        path = os.path.join(folder, "multi", "dir", "f%d.bin" % i)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(tf.content(size, i))
    params = lt.load_torrent_file(t.write(folder))
    params.save_path = folder
    # Started at once: nothing waits for the queue.
    params.flags = params.flags & ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
    return t, params


class live_torrent(unittest.TestCase):
    WITH_DATA = True
    STATE = lt.torrent_status.seeding

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.torrent, params = seeding_torrent(self.folder.name, self.WITH_DATA)
        self.ses = lt.session(quiet_settings())
        self.h = self.ses.add_torrent(params)
        self.assertTrue(wait_until(lambda: self.h.status().state == self.STATE))

    def tearDown(self):
        del self.h
        del self.ses
        gc.collect()
        self.folder.cleanup()


class seeding(live_torrent):
    def test_status(self):
        st = self.h.status()
        self.assertEqual((st.name, st.num_pieces, st.pieces, st.is_seeding, st.has_metadata),
                         ("multi", 3, [True, True, True], True, True))
        self.assertEqual(st.save_path, self.folder.name)
        self.assertEqual(st.info_hashes.v1.to_bytes(), self.torrent.v1)
        self.assertEqual(st.torrent_file.name(), "multi")
        self.assertEqual(st.handle, self.h)
        self.assertEqual(st, self.h.status(0))
        self.assertEqual(self.h.status(0).pieces, [])

    def test_queries(self):
        h = self.h
        self.assertTrue(h.is_valid())
        self.assertEqual(h.info_hash().to_bytes(), self.torrent.v1)
        self.assertEqual((h.have_piece(0), h.have_piece(99)), (True, False))
        self.assertEqual(h.torrent_file().num_files(), 3)
        self.assertEqual(h.queue_position(), -1)
        self.assertEqual(h.file_progress(), list(SIZES))
        self.assertEqual(h.file_progress(lt.file_progress_flags_t.piece_granularity), list(SIZES))
        self.assertEqual(h.get_download_queue(), [])
        self.assertEqual(h.url_seeds(), [])
        self.assertIsInstance(h.piece_availability(), list)
        # Reading a piece opens its file.
        h.read_piece(0)
        self.assertTrue(wait_until(lambda: h.file_status() != []))
        for s in h.file_status():
            self.assertEqual((type(s.file_index), type(s.open_mode)), (int, int))
            self.assertIsInstance(s.last_use, datetime.datetime)
        self.assertIsInstance(h.need_save_resume_data(), bool)
        self.assertIsInstance(h.need_save_resume_data(lt.save_resume_flags_t.only_if_modified), bool)
        self.assertIsInstance(h.get_renamed_files(), lt.renamed_files)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.assertEqual((h.name(), h.save_path()), ("multi", self.folder.name))
            self.assertEqual((h.is_seed(), h.is_finished(), h.has_metadata(), h.super_seeding()),
                             (True, True, True, False))
            self.assertIn(b"info-hash", h.write_resume_data())
        self.assertIn("xt=urn:btih:" + self.torrent.v1.hex(), lt.make_magnet_uri(h))

    def test_limits(self):
        h = self.h
        h.set_upload_limit(1000)
        h.set_download_limit(2000)
        h.set_max_connections(-1)
        h.set_max_uploads(2)
        self.assertEqual((h.upload_limit(), h.download_limit(), h.max_connections(), h.max_uploads()),
                         (1000, 2000, 16777215, 2))

    def test_add_piece_with_str_must_be_one_piece(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with self.assertRaisesRegex(ValueError, "^add_piece data must be exactly one piece$"):
                self.h.add_piece(0, "short", 0)
            # The last piece is 8768 bytes long.
            self.h.add_piece(2, "x" * (sum(SIZES) - 2 * tf.PIECE), 0)
        self.h.add_piece(0, b"short", lt.add_piece_flags_t.overwrite_existing)
        self.assertTrue(self.h.have_piece(0))

    def test_move_storage_flag_forms(self):
        # The scope's value and the plain number are the same flag: a file already at the
        # destination stays, the others move there.
        for i, flags in enumerate((lt.move_flags_t.dont_replace, 2)):
            with self.subTest(flags=flags):
                target = os.path.join(self.folder.name, "moved%d" % i)
                kept = os.path.join(target, "multi", "dir", "f0.bin")
                os.makedirs(os.path.dirname(kept))
                with open(kept, "wb") as f:
                    f.write(b"already here")
                self.h.move_storage(target, flags)
                self.assertTrue(wait_until(lambda: self.h.status().save_path == target))
                with open(kept, "rb") as f:
                    self.assertEqual(f.read(), b"already here")
                self.assertTrue(os.path.isfile(os.path.join(target, "multi", "dir", "f1.bin")))

    def first_alert_of(self, types):
        found = []

        def arrived():
            self.ses.wait_for_alert(100)
            found.extend(a for a in self.ses.pop_alerts() if isinstance(a, types))
            return found
        self.assertTrue(wait_until(arrived, 30), types)
        return found[0]

    def test_an_absolute_rename_survives_resume_data(self):
        elsewhere = tempfile.TemporaryDirectory()
        self.addCleanup(elsewhere.cleanup)
        target = os.path.join(elsewhere.name, "moved", "f1.bin")
        self.ses.apply_settings({"alert_mask": lt.alert_category.storage | lt.alert_category.status})
        self.h.rename_file(1, target)
        renamed = self.first_alert_of((lt.file_renamed_alert, lt.file_rename_failed_alert))
        self.assertIsInstance(renamed, lt.file_renamed_alert, renamed.message())
        self.assertEqual((renamed.index, renamed.new_name()), (1, target))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), tf.content(SIZES[1], 1))
        self.assertFalse(os.path.exists(os.path.join(self.folder.name, "multi", "dir", "f1.bin")))

        self.h.save_resume_data(lt.save_resume_flags_t.save_info_dict)
        resume = lt.write_resume_data_buf(self.first_alert_of(lt.save_resume_data_alert).params)
        self.assertEqual(lt.bdecode(resume)[b"mapped_files"], [b"", target.encode()])
        self.ses.remove_torrent(self.h)
        self.assertTrue(wait_until(lambda: not self.h.is_valid()))
        params = lt.read_resume_data(resume)
        params.flags = params.flags & ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
        self.h = self.ses.add_torrent(params)
        # Found where it was renamed to, the file keeps its pieces: nothing is checked or fetched again.
        self.assertTrue(wait_until(lambda: self.h.status().state == lt.torrent_status.seeding, 30),
                        self.h.status().state)
        self.assertEqual(self.h.status().pieces, [True] * 3)
        files = self.h.torrent_file().files()
        self.assertEqual(self.h.get_renamed_files().file_path(files, 1, self.folder.name), target)

    def test_rename_answers_with_the_default_mask(self):
        # A host that waits for the answer to its rename gets one without asking for storage alerts:
        # a relative name climbing out of the save path is refused before it reaches the disk, with
        # the disk's own error for it.
        climbing_out = ("../x", "multi/../x", "multi/dir/../../../x", "..")
        for i, name in enumerate(climbing_out):
            with self.subTest(name=name):
                self.h.rename_file(i % 3, name)
                failed = self.first_alert_of((lt.file_renamed_alert, lt.file_rename_failed_alert))
                self.assertIsInstance(failed, lt.file_rename_failed_alert)
                self.assertEqual((failed.index, failed.error.value(), failed.error.category().name()),
                                 (i % 3, errno.EINVAL, "generic"))
        for i in range(3):
            self.assertTrue(os.path.isfile(os.path.join(self.folder.name, "multi", "dir", "f%d.bin" % i)))
        self.h.rename_file(2, "multi/renamed.bin")
        renamed = self.first_alert_of((lt.file_renamed_alert, lt.file_rename_failed_alert))
        self.assertIsInstance(renamed, lt.file_renamed_alert, renamed.message())
        self.assertEqual((renamed.index, renamed.new_name()), (2, "multi/renamed.bin"))

    def test_a_saved_rename_climbing_out_is_refused_after_the_add(self):
        self.ses.remove_torrent(self.h)
        self.assertTrue(wait_until(lambda: not self.h.is_valid()))
        drain(self.ses)
        _, params = seeding_torrent(self.folder.name)
        params.renamed_files = {0: "../x", 1: "elsewhere.bin", 7: "../y"}
        self.h = self.ses.add_torrent(params)
        seen = []

        def arrived():
            self.ses.wait_for_alert(100)
            seen.extend(a for a in self.ses.pop_alerts() if isinstance(a, (lt.add_torrent_alert,
                                                                             lt.file_rename_failed_alert)))
            return any(isinstance(a, lt.file_rename_failed_alert) for a in seen)
        self.assertTrue(wait_until(arrived, 30), seen)
        self.assertEqual([type(a) for a in seen], [lt.add_torrent_alert, lt.file_rename_failed_alert])
        failed = seen[1]
        self.assertEqual((failed.index, failed.error.value(), failed.handle), (0, errno.EINVAL, self.h))
        files = self.h.torrent_file().layout()
        renamed = self.h.get_renamed_files()
        self.assertEqual([renamed.file_path(files, i) for i in range(3)],
                         ["multi/dir/f0.bin", "elsewhere.bin", "multi/dir/f2.bin"])

    def test_trackers(self):
        h = self.h
        h.add_tracker({"url": "http://127.0.0.1:1/announce", "tier": 1, "fail_limit": 3, "other": None})
        [entry] = h.trackers()
        self.assertEqual((entry["url"], entry["tier"], entry["fail_limit"]), ("http://127.0.0.1:1/announce", 1, 3))
        h.replace_trackers([{"url": "http://127.0.0.1:2/b", "tier": 2}, [("url", "http://127.0.0.1:3/c")],
                            lt.announce_entry("http://127.0.0.1:4/d")])
        self.assertEqual([(e["url"], e["tier"]) for e in h.trackers()],
                         [("http://127.0.0.1:3/c", 0), ("http://127.0.0.1:4/d", 0), ("http://127.0.0.1:2/b", 2)])

    def test_url_seeds(self):
        h = self.h
        for url in ("http://127.0.0.1:5/b/", "http://127.0.0.1:5/a/", "http://127.0.0.1:5/a/"):
            h.add_url_seed(url)
        self.assertEqual(h.url_seeds(), ["http://127.0.0.1:5/a/", "http://127.0.0.1:5/b/"])
        h.remove_url_seed("http://127.0.0.1:5/b/")
        h.remove_url_seed("http://127.0.0.1:5/never/")
        self.assertEqual(h.url_seeds(), ["http://127.0.0.1:5/a/"])

    def test_flags_and_running_state(self):
        h = self.h
        sequential = int(lt.torrent_flags.sequential_download)
        h.set_flags(sequential)
        self.assertTrue(h.flags() & sequential)
        h.unset_flags(sequential)
        self.assertFalse(h.flags() & sequential)
        h.set_flags(sequential, sequential)
        self.assertTrue(h.status().sequential_download)
        h.pause()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.assertTrue(wait_until(lambda: h.is_paused()))
            h.auto_managed(False)
            self.assertFalse(h.is_auto_managed())
        h.resume()
        self.assertFalse(h.status().paused)

    def test_posted_answers(self):
        h = self.h
        h.post_trackers()
        h.post_file_progress()
        h.post_status()
        h.post_download_queue()
        h.post_piece_availability()
        h.post_peer_info()
        wanted = {"tracker_list", "file_progress", "state_update", "piece_info", "piece_availability", "peer_info"}
        seen = set()

        def arrived():
            self.ses.wait_for_alert(100)
            seen.update(a.what() for a in self.ses.pop_alerts())
            return wanted <= seen
        self.assertTrue(wait_until(arrived), seen)

    def test_equality_after_removal(self):
        other = self.h.status().handle
        st = self.h.status()
        self.assertEqual(other, self.h)
        self.assertEqual(hash(other), hash(self.h))
        self.assertNotEqual(hash(self.h), 0)
        self.assertNotEqual(self.h, lt.torrent_handle())
        self.ses.remove_torrent(self.h)
        self.assertTrue(wait_until(lambda: not self.h.is_valid()))
        self.assertEqual(other, self.h)
        self.assertEqual(hash(other), hash(self.h))
        self.assertEqual(st.handle, self.h)
        self.assertEqual(lt.make_magnet_uri(self.h), "")
        self.assertEqual(self.h.file_progress(), [])
        self.assertEqual(self.h.info_hash().to_bytes(), bytes(20))
        with self.assertRaisesRegex(RuntimeError, "invalid torrent handle used"):
            self.h.status()
        del self.ses
        gc.collect()
        self.assertIsNone(st.torrent_file)
        self.ses = None


class announces(live_torrent):
    """A seed without trackers: the torrent's log tells which form of a call reached it."""

    def announced(self, call, marker="***"):
        self.ses.apply_settings({"alert_mask": 0x7FFFFFFF})
        drain(self.ses)
        call(self.h)
        # A waiting call runs after the queued one.
        self.h.status()
        return [m for m in drain(self.ses) if marker in m]

    def test_force_reannounce_overloads_newest_first(self):
        every = "*** found no tracker endpoints to announce"
        # (seconds, flags) walks every tracker (none here); an index form with index 2 finds none.
        rows = [
            (lambda h: h.force_reannounce(5, 2), every),
            (lambda h: h.force_reannounce(), every),
            (lambda h: h.force_reannounce(seconds=5, flags=1), every),
            (lambda h: h.force_reannounce(5, 2, 0), None),
            (lambda h: h.force_reannounce(seconds=5, tracker_idx=2), None),
            (lambda h: h.force_reannounce(5, "http://127.0.0.1:1/announce"),
             "*** tracker URL not found http://127.0.0.1:1/announce"),
        ]
        for i, (call, line) in enumerate(rows):
            with self.subTest(row=i):
                lines = self.announced(call)
                if line is None:
                    self.assertFalse(any("tracker" in m or "announce" in m for m in lines), lines)
                else:
                    self.assertTrue(any(m.endswith(line) for m in lines), lines)

    def test_force_dht_announce(self):
        # The session runs no DHT node, and the torrent says so.
        lines = self.announced(lambda h: h.force_dht_announce(), "DHT")
        self.assertTrue(any(m.endswith("DHT: no dht initialized") for m in lines), lines)
        with self.assertRaises(TypeError):
            self.h.force_dht_announce(1)

    def test_scrape_tracker_forms(self):
        # Without trackers each form returns quietly; a wrong argument type is the binding's error.
        for args in ((), (0,), (-1,), ("http://127.0.0.1:1/announce",)):
            with self.subTest(args=args):
                self.h.scrape_tracker(*args)
        with self.assertRaises(TypeError):
            self.h.scrape_tracker(1.5)
        with self.assertRaises(TypeError):
            self.h.force_reannounce(5, 2, tracker_idx=1)

    def test_tracker_login_and_interface(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaisesRegex(DeprecationWarning, "^set_tracker_login\\(\\) is deprecated$"):
                self.h.set_tracker_login("name", "secret")
            with self.assertRaisesRegex(DeprecationWarning, "^use_interface\\(\\) is deprecated$"):
                self.h.use_interface("lo")
        self.assertNotEqual(self.ses.get_settings()["outgoing_interfaces"], "lo")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.h.use_interface("lo")
            self.h.set_tracker_login("name", "secret")
        self.assertTrue(wait_until(lambda: self.ses.get_settings()["outgoing_interfaces"] == "lo"))


class metadata(unittest.TestCase):
    """A torrent added by info-hash alone takes its info dictionary from set_metadata."""

    def test_set_metadata(self):
        t = tf.v1_multi(SIZES)
        with tempfile.TemporaryDirectory() as folder:
            ses = lt.session(quiet_settings())
            params = lt.parse_magnet_uri("magnet:?xt=urn:btih:" + t.v1.hex())
            params.save_path = folder
            params.flags = params.flags & ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
            h = ses.add_torrent(params)
            self.assertFalse(h.status().has_metadata)
            # Another torrent's dictionary does not match the info-hash.
            self.assertIsNone(h.set_metadata(tf.v1_single().info_section))
            self.assertFalse(h.status().has_metadata)
            self.assertIsNone(h.set_metadata(t.info_section))
            self.assertTrue(wait_until(lambda: h.status().has_metadata))
            self.assertEqual(h.torrent_file().num_files(), 3)
            with self.assertRaisesRegex(RuntimeError, "invalid torrent handle used"):
                lt.torrent_handle().set_metadata(t.info_section)
            del h
            del ses
            gc.collect()


class downloading(live_torrent):
    """The same torrent without its data: it waits for pieces, so priorities mean something."""
    WITH_DATA = False
    STATE = lt.torrent_status.downloading

    def test_pieces_and_files(self):
        h = self.h
        h.prioritize_pieces([4, 4, 0])
        self.assertEqual(h.get_piece_priorities(), [4, 4, 0])
        h.prioritize_pieces([(0, 7), (2, 1)])
        self.assertEqual(h.get_piece_priorities(), [7, 4, 1])
        h.piece_priority(1, 6)
        self.assertEqual(h.piece_priority(1), 6)
        # The disk applies file priorities first.
        h.prioritize_files([1, 2, 3])
        self.assertTrue(wait_until(lambda: h.get_file_priorities() == [1, 2, 3]))
        h.file_priority(0, 5)
        self.assertTrue(wait_until(lambda: h.file_priority(0) == 5))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.assertEqual(h.file_priorities(), [5, 2, 3])
            self.assertEqual(len(h.piece_priorities()), 3)

    def test_added_pieces_reach_the_torrent(self):
        self.ses.apply_settings({"alert_mask": 0x7FFFFFFF})
        self.assertFalse(self.h.have_piece(0))
        self.h.add_piece(0, tf.content(SIZES[0], 0)[:tf.PIECE], 0)
        self.assertTrue(wait_until(lambda: self.h.have_piece(0)))
        self.assertEqual(self.h.file_progress(), [tf.PIECE, 0, 0])
        # A text of the right length is written and hashed: its piece fails.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.h.add_piece(1, "x" * tf.PIECE, 0)
        failed = []

        def hash_failed():
            self.ses.wait_for_alert(100)
            failed.extend(a for a in self.ses.pop_alerts() if a.what() == "hash_failed")
            return failed
        self.assertTrue(wait_until(hash_failed))
        self.assertFalse(self.h.have_piece(1))


class added_pieces(unittest.TestCase):
    """A torrent of each kind added without its data: a piece with wrong bytes fails, then every piece
    handed in with add_piece passes and the torrent seeds from the bytes it wrote."""
    PIECE_LENGTH = 4 * tf.PIECE
    SIZE = 3 * PIECE_LENGTH + 20000
    KINDS = (("v1", lt.create_torrent.v1_only), ("v2", lt.create_torrent.v2_only), ("hybrid", 0))

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        categories = lt.alert.category_t
        self.ses = lt.session(quiet_settings(alert_mask=categories.piece_progress_notification
                                             | categories.status_notification | categories.error_notification
                                             | categories.storage_notification))
        self.data = random.Random(5).randbytes(self.SIZE)

    def tearDown(self):
        del self.ses
        gc.collect()
        self.folder.cleanup()

    def add_without_data(self, name, flags):
        source = os.path.join(self.folder.name, "source-" + name)
        os.makedirs(source)
        with open(os.path.join(source, "data.bin"), "wb") as f:
            f.write(self.data)
        ct = lt.create_torrent(lt.list_files(os.path.join(source, "data.bin")), self.PIECE_LENGTH, flags)
        lt.set_piece_hashes(ct, source)
        params = lt.load_torrent_buffer(ct.generate_buf())
        params.save_path = os.path.join(self.folder.name, "save-" + name)
        params.flags = params.flags & ~(lt.torrent_flags.paused | lt.torrent_flags.auto_managed)
        h = self.ses.add_torrent(params)
        self.assertTrue(wait_until(lambda: h.status().state == lt.torrent_status.downloading))
        return h, os.path.join(params.save_path, "data.bin")

    def piece(self, index):
        return self.data[index * self.PIECE_LENGTH:(index + 1) * self.PIECE_LENGTH]

    def test_every_kind_seeds_from_its_added_pieces(self):
        for name, flags in self.KINDS:
            with self.subTest(name):
                h, path = self.add_without_data(name, flags)
                alerts = []

                def pieces_in(what):
                    self.ses.wait_for_alert(100)
                    alerts.extend((a.what(), a.piece_index) for a in self.ses.pop_alerts()
                                  if a.what() in ("piece_finished", "hash_failed") and a.handle == h)
                    return sorted(p for w, p in alerts if w == what)

                wrong = bytearray(self.piece(1))
                wrong[tf.PIECE + 5] ^= 1
                h.add_piece(1, bytes(wrong), 0)
                self.assertTrue(wait_until(lambda: pieces_in("hash_failed") == [1], timeout=60))
                self.assertFalse(h.have_piece(1))

                num_pieces = h.torrent_file().num_pieces()
                for p in range(num_pieces):
                    h.add_piece(p, self.piece(p), 0)
                self.assertTrue(wait_until(lambda: pieces_in("piece_finished") == list(range(num_pieces)),
                                           timeout=60))
                self.assertEqual(pieces_in("hash_failed"), [1])
                self.assertTrue(wait_until(lambda: h.status().state == lt.torrent_status.seeding, timeout=60))
                # A passed piece is had once its blocks are on disk, which a back end that hashes
                # from its cache may report after the torrent seeds.
                self.assertTrue(wait_until(lambda: h.status().pieces == [True] * num_pieces, timeout=60))

                def written():
                    if not os.path.exists(path):
                        return False
                    with open(path, "rb") as f:
                        return f.read() == self.data
                self.assertTrue(wait_until(written, timeout=60))
                self.ses.remove_torrent(h)


class waits_release_the_lock(unittest.TestCase):
    def test_sync_methods_beside_a_notify_function(self):
        here = os.path.dirname(os.path.abspath(__file__))
        result = subprocess.run([sys.executable, os.path.join(here, "handle_sync_calls.py")], cwd=here,
                                capture_output=True, text=True, timeout=240)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
