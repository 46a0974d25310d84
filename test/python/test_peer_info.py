"""peer_info: attribute types and values, defaults, constants, endpoints of I2P peers."""
import unittest

import quillon
import quillon_test


class record(unittest.TestCase):
    # attribute -> value of the test module's record, which gives every field its own value
    VALUES = {
        "flags": 0x401, "source": 2, "read_state": 4, "write_state": 16, "ip": ("10.0.0.1", 6881),
        "up_speed": 101, "down_speed": 102, "payload_up_speed": 103, "payload_down_speed": 104,
        "total_download": 5000000000, "total_upload": 5000000001, "pieces": [True, False, True],
        "upload_limit": 105, "download_limit": 106, "load_balancing": 107, "remote_dl_rate": 108,
        "last_request": 3, "last_active": 2, "download_queue_time": 7, "queue_bytes": 109,
        "request_timeout": 110, "send_buffer_size": 111, "used_send_buffer": 112, "receive_buffer_size": 113,
        "used_receive_buffer": 114, "num_hashfails": 115, "download_queue_length": 116,
        "upload_queue_length": 117, "failcount": 118, "downloading_piece_index": 119,
        "downloading_block_index": 120, "downloading_progress": 121, "downloading_total": 122,
        "client": b"\xff\xfe client", "connection_type": 2, "pending_disk_bytes": 123, "send_quota": 124,
        "receive_quota": 125, "rtt": 126, "num_pieces": 127, "download_rate_peak": 128,
        "upload_rate_peak": 129, "progress": 0.5, "progress_ppm": 130, "estimated_reciprocation_rate": 131,
    }

    def test_every_attribute(self):
        p = quillon_test.peer_record()
        for name, value in self.VALUES.items():
            with self.subTest(name=name):
                got = getattr(p, name)
                self.assertEqual(type(got), type(value))
                self.assertEqual(got, value)
        self.assertEqual(p.pid.to_bytes(), b"p" * 20)
        self.assertEqual(p.remote_endpoint(), ("10.0.0.1", 6881))
        self.assertEqual(p.local_endpoint(), ("::1", 6882))
        self.assertEqual(p.i2p_destination().to_bytes(), bytes(32))

    def test_read_only(self):
        p = quillon_test.peer_record()
        for name in ("flags", "ip", "client", "pid", "last_active"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(p, name, 1)
        self.assertEqual(p.up_speed, 101)

    def test_pid_keeps_its_record_alive(self):
        pid = quillon_test.peer_record().pid
        self.assertEqual(pid.to_bytes(), b"p" * 20)

    def test_i2p_peer(self):
        p = quillon_test.i2p_peer_record()
        self.assertTrue(p.flags & quillon.peer_info.i2p_socket)
        self.assertEqual(p.local_endpoint(), ("0.0.0.0", 0))
        self.assertEqual(p.remote_endpoint(), ("0.0.0.0", 0))
        self.assertEqual(p.i2p_destination().to_bytes(), b"\x42" * 32)


class defaults(unittest.TestCase):
    def test_default_record(self):
        p = quillon.peer_info()
        self.assertEqual(p.ip, ("0.0.0.0", 0))
        self.assertEqual(p.local_endpoint(), ("0.0.0.0", 0))
        self.assertEqual(p.remote_endpoint(), ("0.0.0.0", 0))
        self.assertEqual(p.pieces, [])
        self.assertEqual(p.client, b"")
        self.assertEqual(p.i2p_destination().to_bytes(), bytes(32))

    def test_constants(self):
        pi = quillon.peer_info
        self.assertEqual(pi.outgoing_connection, 0x20)
        self.assertEqual(pi.local_connection, 0x20)
        self.assertEqual((pi.bw_limit, pi.bw_torrent, pi.bw_global), (2, 2, 2))
        rows = {"interesting": 1, "i2p_socket": 0x10000, "plaintext_encrypted": 0x100000,
                "standard_bittorrent": 1, "http_seed": 4, "resume_data": 16, "bw_idle": 1, "bw_disk": 16}
        for name, value in rows.items():
            with self.subTest(name=name):
                self.assertIs(type(getattr(pi, name)), int)
                self.assertEqual(getattr(pi, name), value)
        self.assertFalse(hasattr(pi, "utp_socket"))
        self.assertFalse(hasattr(pi, "ssl_socket"))

    def test_constants_in_registration_order(self):
        order = ["interesting", "choked", "remote_interested", "remote_choked", "supports_extensions",
                 "local_connection", "outgoing_connection", "handshake", "connecting", "i2p_socket", "queued",
                 "on_parole", "seed", "optimistic_unchoke", "snubbed", "upload_only", "endgame_mode", "holepunched",
                 "rc4_encrypted", "plaintext_encrypted", "standard_bittorrent", "web_seed", "http_seed", "tracker",
                 "dht", "pex", "lsd", "resume_data", "bw_idle", "bw_torrent", "bw_global", "bw_limit", "bw_network",
                 "bw_disk"]
        registered = [name for name in vars(quillon.peer_info) if name in order]
        self.assertEqual(registered, order)


if __name__ == "__main__":
    unittest.main()
