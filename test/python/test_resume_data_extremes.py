"""Every integer key of resume data at -2^63, -2^31, -1, 0, 2^31 - 1 and 2^63 - 1 in turn, one key at a
time: the torrent it makes is connected to a seed on loopback (the extension handshake runs), given a
piece deadline, moves blocks and saves its resume data again, which reads back. No value makes the engine
overflow (the sanitizer lane ends the process at the first report) or hang."""
import gc
import os
import tempfile
import time
import unittest

import quillon
import torrent_fixtures as tf
from session_fixture import quiet_settings

VALUES = (-2**63, -2**31, -1, 0, 2**31 - 1, 2**63 - 1)
ROUND_SECONDS = 30
PIECES = 4
SIZE = PIECES * tf.PIECE

FLAGS = ("seed_mode", "upload_mode", "share_mode", "apply_ip_filter", "paused", "auto_managed", "super_seeding",
         "i2p", "sequential_download", "stop_when_ready", "disable_dht", "disable_lsd", "disable_pex",
         "disable_v1_hashes")
# Each key with the value it has in the base resume data.
PLAIN_KEYS = dict({
    "creation date": 0,
    "total_uploaded": 0, "total_downloaded": 0, "active_time": 0, "finished_time": 0, "seeding_time": 0,
    "last_seen_complete": 0, "last_download": 0, "last_upload": 0, "num_complete": -1, "num_incomplete": -1,
    "num_downloaded": -1, "max_uploads": -1, "max_connections": -1, "upload_rate_limit": -1,
    "download_rate_limit": -1, "added_time": 0, "completed_time": 0,
}, **{flag: 0 for flag in FLAGS})
# Integers inside lists: a file's priority and an unfinished piece's index.
LIST_KEYS = ("file_priority", "unfinished")
# These flags, at a value not 0, keep the torrent from downloading by design: the test takes them off
# once the torrent is added, so that blocks move under every other value it read. An "i2p" torrent
# meets its seed through allow_i2p_mixed.
STOPPING = (quillon.torrent_flags.upload_mode | quillon.torrent_flags.share_mode | quillon.torrent_flags.paused
            | quillon.torrent_flags.stop_when_ready)
ALERTS = quillon.alert_category.status | quillon.alert_category.error | quillon.alert_category.storage


def torrent_of(key):
    # Every key its own torrent: a round's rows run side by side in one session.
    return tf.v1_single(SIZE, name="%s.bin" % key.replace(" ", "_"))


def resume_data(t, key, value, save_path):
    root = {"file-format": "quillon resume file", "file-version": 1, "info-hash": t.v1, "info": t.root["info"],
            "save_path": save_path, "file_priority": [4]}
    root.update(PLAIN_KEYS)
    if key == "file_priority":
        root[key] = [value]
    elif key == "unfinished":
        root[key] = [{"piece": value, "bitmask": b"\xc0"}]
    else:
        root[key] = value
    return tf.bencode(root)


def until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def checked(h):
    return h.status().state not in (quillon.torrent_status.checking_files, quillon.torrent_status.checking_resume_data)


class resume_data_extremes(unittest.TestCase):
    """A seed of every key's torrent, and a downloader that adds one torrent per key in each round."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.keys = list(PLAIN_KEYS) + list(LIST_KEYS)
        cls.torrents = {key: torrent_of(key) for key in cls.keys}
        seed_dir = os.path.join(cls.folder.name, "seed")
        os.makedirs(seed_dir)
        # Every downloader is unchoked at once, so that no row waits for the unchoke rotation.
        cls.seeder = quillon.session(quiet_settings(unchoke_slots_limit=-1, alert_mask=ALERTS))
        cls.seeds = []
        for t in cls.torrents.values():
            with open(os.path.join(seed_dir, t.root["info"]["name"]), "wb") as f:
                f.write(tf.content(SIZE))
            params = quillon.add_torrent_params()
            params.ti = quillon.torrent_info(t.data)
            params.save_path = seed_dir
            params.flags &= ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
            cls.seeds.append(cls.seeder.add_torrent(params))
        assert until(lambda: all(h.status().is_seeding for h in cls.seeds), ROUND_SECONDS), "the seed did not check"
        cls.downloader = quillon.session(quiet_settings(alert_mask=ALERTS, allow_i2p_mixed=True))

    @classmethod
    def tearDownClass(cls):
        del cls.seeds, cls.seeder, cls.downloader
        gc.collect()
        cls.folder.cleanup()

    def pop(self, kind, handles, read=lambda a: None):
        """Pops the downloader's alerts until each handle posted one of kind; returns what read makes of
        each, by handle, while the alert is valid."""
        found = {}
        deadline = time.monotonic() + ROUND_SECONDS
        while len(found) < len(handles) and time.monotonic() < deadline:
            self.downloader.wait_for_alert(200)
            for a in self.downloader.pop_alerts():
                if isinstance(a, kind):
                    found[a.handle] = read(a)
        self.assertEqual(len(found), len(handles), "missing %s" % kind.__name__)
        return found

    def test_each_integer_key_at_each_extreme(self):
        for value in VALUES:
            with self.subTest(value=value):
                self.play(value)
        # Only 1 and 2 name a format: every extreme is refused as the reader's error.
        for value in VALUES:
            with self.subTest(key="file-version", value=value):
                with self.assertRaises(RuntimeError):
                    quillon.read_resume_data(resume_data(self.torrents["added_time"], "file-version", value, "/"))

    def play(self, value):
        rows = {}
        for key, t in self.torrents.items():
            save_path = os.path.join(self.folder.name, "get", key.replace(" ", "_"), str(value))
            os.makedirs(save_path)
            # The blocks an unfinished piece claims are read back from the file when the piece is checked:
            # there is one, of other bytes, so that every piece is still to download.
            with open(os.path.join(save_path, t.root["info"]["name"]), "wb") as f:
                f.write(bytes(SIZE))
            params = quillon.read_resume_data(resume_data(t, key, value, save_path))
            h = self.downloader.add_torrent(params)
            h.unset_flags(STOPPING)
            h.resume()
            rows[key] = h
        # Seed mode is left by a check of the files, once the resume data is taken.
        for key, h in rows.items():
            with self.subTest(key=key):
                self.assertTrue(until(lambda: checked(h), ROUND_SECONDS))
                h.unset_flags(quillon.torrent_flags.seed_mode)
        for key, h in rows.items():
            with self.subTest(key=key):
                self.assertTrue(until(lambda: checked(h), ROUND_SECONDS))
                h.set_piece_deadline(PIECES - 1, 0)
                h.connect_peer(("127.0.0.1", self.seeder.listen_port()))
        for key, h in rows.items():
            with self.subTest(key=key):
                self.assertTrue(until(lambda: h.status().total_payload_download > 0, ROUND_SECONDS),
                                "no block moved")
        for h in rows.values():
            h.save_resume_data()
        saved = self.pop(quillon.save_resume_data_alert, list(rows.values()),
                         lambda a: quillon.write_resume_data_buf(a.params))
        for key, h in rows.items():
            with self.subTest(key=key):
                data = saved[h]
                self.assertEqual(quillon.read_resume_data(data).info_hashes.v1.to_bytes(), self.torrents[key].v1)
        for h in rows.values():
            self.downloader.remove_torrent(h, quillon.session.delete_files)
        self.pop(quillon.torrent_removed_alert, list(rows.values()))


if __name__ == "__main__":
    unittest.main()
