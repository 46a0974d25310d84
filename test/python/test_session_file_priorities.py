"""File priorities changed from Python while B downloads from A on 127.0.0.1, on each disk back end: calls
made while the disk still applies the one before, where the last one wins, and a torrent that finished
without some files and, left alone until it dropped its seed, completes once it is given them."""
import filecmp
import gc
import os
import tempfile
import time
import unittest

import quillon
from session_fixture import quiet_settings
from test_session_transfer import added, fill

PIECE = 16384
# None a multiple of the piece size, so that most pieces span two files.
SIZES = (70001, 33333, 90007, 5003, 61111, 47777, 80021, 12345, 99991)
EVERY_FILE = [4] * len(SIZES)
BACK_ENDS = ("pread_disk_io_constructor", "mmap_disk_io_constructor", "posix_disk_io_constructor")
ALERTS = (quillon.alert_category.status | quillon.alert_category.error | quillon.alert_category.piece_progress
          | quillon.alert_category.storage)
SECONDS = 30


class file_priorities(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.source = os.path.join(self.tmp.name, "a")
        for i, size in enumerate(SIZES):
            fill(os.path.join(self.source, "shared", "f%d" % i), size, i)
        ct = quillon.create_torrent(quillon.list_files(os.path.join(self.source, "shared")), PIECE,
                                    quillon.create_torrent.v1_only)
        quillon.set_piece_hashes(ct, self.source)
        self.torrent = ct.generate_buf()
        self.num_pieces = quillon.torrent_info(self.torrent).num_pieces()
        # Slow enough, also on loopback, that the download is under way when the test steps in.
        self.a = quillon.session(quiet_settings(upload_rate_limit=1024 * 1024, ignore_limits_on_local_network=False))
        self.seed = added(self.a, self.torrent, self.source)
        self.assertTrue(self.wait(lambda: self.seed.status().state == quillon.torrent_status.seeding))

    def tearDown(self):
        del self.seed
        del self.a
        gc.collect()
        self.tmp.cleanup()

    def wait(self, predicate):
        deadline = time.monotonic() + SECONDS
        while not predicate():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.02)
        return True

    def downloader(self, back_end, files=None):
        """B on the back end, with its torrent connected to A; returns its session, handle and folder."""
        # A finished torrent closes its connection to A; downloading again, it dials back without the
        # usual minute's wait.
        params = quillon.session_params(quiet_settings(alert_mask=ALERTS, min_reconnect_time=1))
        params.disk_io_constructor = back_end
        b = quillon.session(params)
        target = os.path.join(self.tmp.name, back_end)
        atp = quillon.load_torrent_buffer(self.torrent)
        atp.save_path = target
        atp.flags = atp.flags & ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
        if files is not None:
            atp.file_priorities = files
        h = b.add_torrent(atp)
        h.connect_peer(("127.0.0.1", self.a.listen_port()))
        return b, h, target

    def expect_complete(self, b, h, target):
        """Seeding with every piece once the last priorities took effect, with A's files."""
        def complete():
            st = h.status()
            return (st.state == quillon.torrent_status.seeding and st.num_pieces == self.num_pieces
                    and h.get_file_priorities() == EVERY_FILE)
        done = self.wait(complete)
        st = h.status()
        self.assertTrue(done, "state %s, %d of %d pieces, file priorities %s, piece priorities 0: %d"
                        % (st.state, st.num_pieces, self.num_pieces, h.get_file_priorities(),
                           h.get_piece_priorities().count(0)))
        self.assertTrue(st.is_seeding)
        for a in b.pop_alerts():
            self.assertNotIsInstance(a, (quillon.file_error_alert, quillon.hash_failed_alert), a.message())
        # Passed pieces may still sit in the disk cache.
        h.flush_cache()
        self.assertTrue(self.wait(lambda: any(isinstance(a, quillon.cache_flushed_alert) for a in b.pop_alerts())))
        for i in range(len(SIZES)):
            name = os.path.join("shared", "f%d" % i)
            self.assertTrue(filecmp.cmp(os.path.join(self.source, name), os.path.join(target, name), shallow=False),
                            name)

    def test_the_last_of_calls_made_while_the_disk_is_busy_wins(self):
        for back_end in BACK_ENDS:
            with self.subTest(back_end=back_end):
                b, h, target = self.downloader(back_end)
                self.assertTrue(self.wait(lambda: h.status().num_pieces * 10 >= self.num_pieces * 3))
                # The three come after the first and, made at once, while the disk still applies it.
                h.prioritize_files([0] * 5 + [4] * 4)
                for files in (EVERY_FILE, [4] * 5 + [0] * 4, EVERY_FILE):
                    h.prioritize_files(files)
                self.expect_complete(b, h, target)
                del h, b
                gc.collect()

    def test_a_finished_torrent_given_every_file_completes(self):
        for back_end in BACK_ENDS:
            with self.subTest(back_end=back_end):
                b, h, target = self.downloader(back_end, [4] * 6 + [0] * 3)
                self.assertTrue(self.wait(lambda: h.status().state == quillon.torrent_status.finished))
                # Finished, it closed its connection to A and stopped counting A, a seed, among the peers
                # it would dial.
                self.assertTrue(self.wait(lambda: (h.status().num_peers, h.status().connect_candidates) == (0, 0)))
                h.prioritize_files(EVERY_FILE)
                self.expect_complete(b, h, target)
                del h, b
                gc.collect()


if __name__ == "__main__":
    unittest.main()
