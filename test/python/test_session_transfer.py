"""Two sessions on 127.0.0.1 from Python: A seeds a torrent it made with create_torrent and set_piece_hashes,
B downloads it, by .torrent and by magnet link, with A given by connect_peer; every piece is verified and B's
files equal the source. A peer of the standard library alone also fetches a piece from A."""
import filecmp
import gc
import hashlib
import os
import socket
import struct
import tempfile
import time
import unittest

import quillon
from session_fixture import quiet_settings

PIECE = 16384
# Odd sizes, one file empty; the last piece is short.
FILES = (("a.bin", 40000), ("empty.bin", 0), ("sub/c.bin", 33333))
TRANSFER_SECONDS = 120
ALERTS = (quillon.alert_category.status | quillon.alert_category.error | quillon.alert_category.piece_progress
          | quillon.alert_category.storage)


def fill(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(bytes((i * 31 + seed) & 0xFF for i in range(size)))


def make_torrent(parent):
    root = os.path.join(parent, "shared")
    for seed, (name, size) in enumerate(FILES):
        fill(os.path.join(root, name), size, seed)
    ct = quillon.create_torrent(quillon.list_files(root), PIECE, quillon.create_torrent.v1_only)
    quillon.set_piece_hashes(ct, parent)
    return ct.generate_buf()


def added(ses, torrent_data, save_path):
    params = quillon.load_torrent_buffer(torrent_data)
    params.save_path = save_path
    # Started at once: nothing waits for the queue.
    params.flags = params.flags & ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
    return ses.add_torrent(params)


def wait_for_state(handle, state, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if handle.status().state == state:
            return True
        time.sleep(0.05)
    return False


class seeder(unittest.TestCase):
    """Session A seeding the torrent it made, from a temporary folder."""

    SEEDER = {}

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.source = os.path.join(self.tmp.name, "a")
        os.makedirs(self.source)
        self.torrent = make_torrent(self.source)
        self.a = quillon.session(quiet_settings(alert_mask=ALERTS, **self.SEEDER))
        self.seed = added(self.a, self.torrent, self.source)
        self.assertTrue(wait_for_state(self.seed, quillon.torrent_status.seeding, 30))

    def tearDown(self):
        del self.seed
        del self.a
        gc.collect()
        self.tmp.cleanup()


class two_sessions(seeder):
    """B downloads from A, which it is given by connect_peer, into an empty folder."""

    LEECHER = {}
    OVER_UTP = False

    def setUp(self):
        super().setUp()
        self.target = os.path.join(self.tmp.name, "b")
        os.makedirs(self.target)
        self.b = quillon.session(quiet_settings(alert_mask=ALERTS, **self.LEECHER))

    def tearDown(self):
        del self.b
        super().tearDown()

    def download(self, handle):
        """Pops B's alerts until its torrent finishes and seeds; returns the pieces finished, in order."""
        pieces = []
        finished = 0
        deadline = time.monotonic() + TRANSFER_SECONDS
        while time.monotonic() < deadline and not (finished and handle.status().is_seeding):
            self.b.wait_for_alert(200)
            for a in self.b.pop_alerts():
                self.assertNotIsInstance(a, quillon.hash_failed_alert, a.message())
                if isinstance(a, quillon.piece_finished_alert):
                    pieces.append(a.piece_index)
                elif isinstance(a, quillon.torrent_finished_alert):
                    finished += 1
        self.assertEqual(finished, 1, "the download did not finish within %d s" % TRANSFER_SECONDS)
        return pieces

    def utp_payload_packets_received(self):
        self.b.post_session_stats()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.b.wait_for_alert(200)
            for a in self.b.pop_alerts():
                if isinstance(a, quillon.session_stats_alert):
                    return a.values["utp.utp_payload_pkts_in"]
        raise AssertionError("no session_stats_alert arrived")

    def wait_for_flush(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            self.b.wait_for_alert(200)
            if any(isinstance(a, quillon.cache_flushed_alert) for a in self.b.pop_alerts()):
                return
        raise AssertionError("the cache was not flushed")

    def transfer(self, h):
        h.connect_peer(("127.0.0.1", self.a.listen_port()))
        pieces = self.download(h)
        self.assertEqual(sorted(pieces), list(range(quillon.torrent_info(self.torrent).num_pieces())))
        self.assertTrue(h.status().is_seeding)
        # Passed pieces may still sit in the disk cache.
        h.flush_cache()
        self.wait_for_flush()
        for name, _ in FILES:
            with self.subTest(file=name):
                self.assertTrue(filecmp.cmp(os.path.join(self.source, "shared", name),
                                            os.path.join(self.target, "shared", name), shallow=False))
        self.assertEqual(self.utp_payload_packets_received() > 0, self.OVER_UTP)

    def by_torrent_file(self):
        self.transfer(added(self.b, self.torrent, self.target))

    def by_magnet_link(self):
        params = quillon.parse_magnet_uri(quillon.make_magnet_uri(quillon.torrent_info(self.torrent)))
        params.save_path = self.target
        params.flags = params.flags & ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
        h = self.b.add_torrent(params)
        self.assertFalse(h.status().has_metadata)
        self.transfer(h)


class over_tcp(two_sessions):
    LEECHER = {"enable_outgoing_utp": False}

    def test_by_torrent_file(self):
        self.by_torrent_file()

    def test_by_magnet_link(self):
        self.by_magnet_link()


class over_utp(two_sessions):
    LEECHER = {"enable_outgoing_tcp": False}
    OVER_UTP = True

    def test_by_torrent_file(self):
        self.by_torrent_file()

    def test_by_magnet_link(self):
        self.by_magnet_link()


class peers_after_a_transfer(two_sessions):
    """Both ends list the connection that carried the torrent; it stays open once both seed."""

    SEEDER = {"close_redundant_connections": False}
    LEECHER = {"enable_outgoing_utp": False, "close_redundant_connections": False}

    def peers(self, handle):
        found = []

        def listed():
            found[:] = handle.get_peer_info()
            return len(found) == 1
        deadline = time.monotonic() + 30
        while not listed() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_get_peer_info_on_both_sides(self):
        h = added(self.b, self.torrent, self.target)
        self.transfer(h)
        total = sum(size for _, size in FILES)
        num_pieces = quillon.torrent_info(self.torrent).num_pieces()

        theirs = self.peers(h)
        self.assertEqual(theirs.ip, ("127.0.0.1", self.a.listen_port()))
        self.assertEqual(theirs.remote_endpoint(), theirs.ip)
        self.assertEqual(theirs.local_endpoint()[0], "127.0.0.1")
        self.assertTrue(theirs.flags & quillon.peer_info.outgoing_connection)
        self.assertTrue(theirs.flags & quillon.peer_info.seed)
        self.assertEqual(theirs.total_download, total)
        self.assertEqual(theirs.pieces, [True] * num_pieces)
        self.assertEqual((theirs.num_pieces, theirs.progress, theirs.progress_ppm), (num_pieces, 1.0, 1000000))
        self.assertIsInstance(theirs.client, bytes)
        self.assertTrue(theirs.client)
        self.assertEqual(theirs.connection_type, quillon.peer_info.standard_bittorrent)

        ours = self.peers(self.seed)
        self.assertEqual(ours.ip, theirs.local_endpoint())
        self.assertEqual(ours.local_endpoint(), theirs.ip)
        self.assertFalse(ours.flags & quillon.peer_info.outgoing_connection)
        self.assertEqual(ours.total_upload, total)

        h.post_peer_info()
        deadline = time.monotonic() + 30
        posted = None
        while posted is None and time.monotonic() < deadline:
            self.b.wait_for_alert(200)
            posted = next((a for a in self.b.pop_alerts() if isinstance(a, quillon.peer_info_alert)), None)
        self.assertIsNotNone(posted)
        self.assertEqual([p.ip for p in posted.peer_info], [theirs.ip])


# ---- a scripted peer of the standard library alone

CHOKE, UNCHOKE, INTERESTED, HAVE, BITFIELD, REQUEST, PIECE_MSG = 0, 1, 2, 4, 5, 6, 7


class scripted_peer:
    def __init__(self, port, info_hash):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""
        self.sock.sendall(b"\x13BitTorrent protocol" + bytes(8) + info_hash + b"-PY0000-" + b"7" * 12)
        reply = self.read_exactly(68)
        if reply[28:48] != info_hash:
            raise AssertionError("handshake for another torrent")

    def close(self):
        self.sock.close()

    def read_exactly(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the seeder closed the connection")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def message(self):
        """The next message as (id, payload); keep-alives are skipped."""
        while True:
            (length,) = struct.unpack(">I", self.read_exactly(4))
            if length:
                body = self.read_exactly(length)
                return body[0], body[1:]

    def send(self, message_id, payload=b""):
        self.sock.sendall(struct.pack(">IB", len(payload) + 1, message_id) + payload)


class scripted_peer_fetches_a_piece(seeder):
    def test_one_piece(self):
        info = quillon.torrent_info(self.torrent)
        peer = scripted_peer(self.a.listen_port(), info.info_hashes().v1.to_bytes())
        try:
            kind, payload = peer.message()
            self.assertEqual(kind, BITFIELD)
            self.assertEqual(payload[0] & 0x80, 0x80)
            peer.send(INTERESTED)
            while peer.message()[0] != UNCHOKE:
                pass
            peer.send(REQUEST, struct.pack(">III", 1, 0, PIECE))
            while True:
                kind, payload = peer.message()
                if kind == PIECE_MSG:
                    break
            index, begin = struct.unpack(">II", payload[:8])
            self.assertEqual((index, begin, len(payload) - 8), (1, 0, PIECE))
            self.assertEqual(hashlib.sha1(payload[8:]).digest(), info.hash_for_piece(1))
        finally:
            peer.close()


if __name__ == "__main__":
    unittest.main()
