"""The alert class tree, the category scopes and the enumerations alert attributes use."""
import unittest

import quillon


def alert_classes():
    return {name: cls for name, cls in vars(quillon).items() if isinstance(cls, type) and issubclass(cls, quillon.alert)}


class class_tree(unittest.TestCase):
    def test_ninety_seven_classes_under_alert(self):
        classes = alert_classes()
        self.assertEqual(len(classes), 97)
        for name, cls in classes.items():
            self.assertEqual(cls.__name__, name)
            self.assertTrue(name == "alert" or name.endswith("_alert"), name)

    def test_bases(self):
        for cls, base in ((quillon.torrent_alert, quillon.alert), (quillon.tracker_alert, quillon.torrent_alert),
                          (quillon.peer_alert, quillon.torrent_alert)):
            self.assertEqual(cls.__bases__, (base,))
        for cls in alert_classes().values():
            if cls is not quillon.alert:
                self.assertEqual(len(cls.__bases__), 1, cls)

    def test_types_without_a_class(self):
        for name in ("lsd_peer_alert", "trackerid_alert", "dht_error_alert", "incoming_request_alert",
                     "session_error_alert"):
            self.assertFalse(hasattr(quillon, name), name)

    def test_no_class_can_be_instantiated(self):
        for name, cls in alert_classes().items():
            with self.subTest(name), self.assertRaisesRegex(RuntimeError,
                                                            "^This class cannot be instantiated from Python$"):
                cls()


class category_scopes(unittest.TestCase):
    NAMES = ("error", "peer", "port_mapping", "storage", "tracker", "connect", "status", "ip_block", "dht", "stats",
             "session_log", "torrent_log", "peer_log", "incoming_request", "dht_log", "dht_operation",
             "port_mapping_log", "picker_log", "file_progress", "piece_progress", "upload", "block_progress")

    @staticmethod
    def constants(scope):
        return {k: v for k, v in vars(scope).items() if not k.startswith("_")}

    def test_category_t(self):
        c = self.constants(quillon.alert.category_t)
        self.assertEqual(len(c), 26)
        self.assertTrue(all(type(v) is int for v in c.values()))
        self.assertEqual(c["debug_notification"], 32)
        self.assertEqual(c["connect_notification"], 32)
        self.assertEqual(c["progress_notification"], 0x80)
        self.assertEqual(c["performance_warning"], 0x200)
        self.assertEqual(c["all_categories"], 0xffffffff)
        for name in self.NAMES:
            self.assertEqual(c[name + "_notification"], getattr(quillon.alert_category, name))

    def test_alert_category(self):
        c = self.constants(quillon.alert_category)
        self.assertEqual(len(c), 24)
        self.assertEqual(c["all"], 4294967295)
        self.assertEqual(c["performance_warning"], 0x200)
        self.assertEqual(c["block_progress"], 0x1000000)
        self.assertNotIn("progress", c)
        self.assertNotIn("debug", c)
        # Each constant is one bit, and 0x1000 has no name.
        bits = [v for k, v in c.items() if k != "all"]
        self.assertEqual(len(set(bits)), len(bits))
        self.assertTrue(all(v & (v - 1) == 0 for v in bits))
        self.assertNotIn(0x1000, bits)

    def test_picker_flags(self):
        c = self.constants(quillon.picker_flags_t)
        self.assertEqual(len(c), 17)
        self.assertEqual(sorted(c.values()), [1 << i for i in range(17)])
        self.assertEqual(c["partial_ratio"], 0x1)
        self.assertEqual(c["end_game"], 0x8000)
        self.assertEqual(c["extent_affinity"], 0x10000)


class enumerations(unittest.TestCase):
    def check(self, enum, rows, unnamed=()):
        """rows: (name, value) in registration order; a shared value reads back as its last name."""
        for name, value in rows:
            self.assertEqual(int(getattr(enum, name)), value, name)
            self.assertIsInstance(getattr(enum, name), enum)
            self.assertIsInstance(getattr(enum, name), int)
        self.assertEqual(set(enum.names), {name for name, _ in rows})
        last_name = {value: name for name, value in rows}
        self.assertEqual({v: str(e.name) for v, e in enum.values.items()}, last_name)
        for value in unnamed:
            self.assertNotIn(value, enum.values)
            self.assertEqual(int(enum(value)), value)

    def test_operation_t(self):
        names = ["unknown", "bittorrent", "iocontrol", "getpeername", "getname", "alloc_recvbuf", "alloc_sndbuf",
                 "file_write", "file_read", "file", "sock_write", "sock_read", "sock_open", "sock_bind", "available",
                 "encryption", "connect", "ssl_handshake", "get_interface", "sock_listen", "sock_bind_to_device",
                 "sock_accept", "parse_address", "enum_if", "file_stat", "file_copy", "file_fallocate",
                 "file_hard_link", "file_remove", "file_rename", "file_open", "mkdir", "check_resume", "exception",
                 "alloc_cache_piece", "partfile_move", "partfile_read", "partfile_write", "hostname_lookup",
                 "symlink", "handshake", "sock_option"]
        self.check(quillon.operation_t, list(zip(names, range(42))), unnamed=range(42, 48))
        self.assertEqual(quillon.operation_t.connect, 16)

    def test_operation_name(self):
        op = quillon.operation_t
        for value, name in ((0, "unknown"), (16, "connect"), (41, "sock_option"), (42, "enum_route"),
                            (43, "file_seek"), (44, "timer"), (45, "file_mmap"), (46, "file_truncate"),
                            (47, "unknown operation"), (200, "unknown operation")):
            self.assertEqual(quillon.operation_name(op(value)), name)
        for value in op.values:
            self.assertEqual(quillon.operation_name(op.values[value]), op.values[value].name)

    def test_operation_name_takes_only_operation_t(self):
        for argument in (16, "connect", None):
            with self.assertRaises(TypeError) as raised:
                quillon.operation_name(argument)
            self.assertIn("operation_name(quillon::operation_t)", str(raised.exception))

    def test_close_reason_t(self):
        first = ["none", "duplicate_peer_id", "torrent_removed", "no_memory", "port_blocked", "blocked",
                 "upload_to_upload", "not_interested_upload_only", "timeout", "timed_out_interest",
                 "timed_out_activity", "timed_out_handshake", "timed_out_request", "protocol_blocked", "peer_churn",
                 "too_many_connections", "too_many_files"]
        violations = ["encryption_error", "invalid_info_hash", "self_connection", "invalid_metadata",
                      "metadata_too_big", "message_too_big", "invalid_message_id", "invalid_message",
                      "invalid_piece_message", "invalid_have_message", "invalid_bitfield_message",
                      "invalid_choke_message", "invalid_unchoke_message", "invalid_interested_message",
                      "invalid_not_interested_message", "invalid_request_message", "invalid_reject_message",
                      "invalid_allow_fast_message", "invalid_extended_message", "invalid_cancel_message",
                      "invalid_dht_port_message", "invalid_suggest_message", "invalid_have_all_message",
                      "invalid_dont_have_message", "invalid_have_none_message", "invalid_pex_message",
                      "invalid_metadata_request_message", "invalid_metadata_message", "invalid_metadata_offset",
                      "request_when_choked", "corrupt_pieces", "pex_message_too_big", "pex_too_frequent"]
        rows = list(zip(first, range(17))) + list(zip(violations, range(256, 289)))
        self.assertEqual(len(rows), 50)
        self.check(quillon.close_reason_t, rows, unnamed=(17, 255, 289))

    def test_socket_types(self):
        self.check(quillon.socket_type_t, [("tcp", 0), ("socks5", 1), ("http", 2), ("utp", 3), ("udp", 3),
                                           ("i2p", 4), ("tcp_ssl", 6), ("socks5_ssl", 7), ("http_ssl", 8),
                                           ("utp_ssl", 9)], unnamed=(5, 10))
        self.assertEqual(quillon.socket_type_t.udp, quillon.socket_type_t.utp)
        self.assertEqual(quillon.socket_type_t.values[3].name, "udp")
        listen = [("tcp", 0), ("tcp_ssl", 1), ("udp", 2), ("i2p", 3), ("socks5", 4), ("utp_ssl", 5)]
        self.check(quillon.listen_succeeded_alert_socket_type_t, listen, unnamed=(6,))
        self.check(quillon.listen_failed_alert_socket_type_t, listen, unnamed=(6,))
        self.assertIsNot(quillon.listen_failed_alert_socket_type_t, quillon.listen_succeeded_alert_socket_type_t)

    def test_nested_enumerations(self):
        self.check(quillon.reason_t, [("ip_filter", 0), ("port_filter", 1), ("i2p_mixed", 2),
                                      ("privileged_ports", 3), ("utp_disabled", 4), ("tcp_disabled", 5),
                                      ("invalid_local_interface", 6)], unnamed=(7,))
        self.check(quillon.performance_warning_t,
                   [("outstanding_disk_buffer_limit_reached", 0), ("outstanding_request_limit_reached", 1),
                    ("upload_limit_too_low", 2), ("download_limit_too_low", 3),
                    ("send_buffer_watermark_too_low", 4), ("too_many_optimistic_unchoke_slots", 5),
                    ("bittyrant_with_no_uplimit", 8), ("too_high_disk_queue_limit", 6),
                    ("too_few_outgoing_ports", 9), ("too_few_file_descriptors", 10)], unnamed=(7,))
        self.check(quillon.stats_channel, [("upload_payload", 0), ("upload_protocol", 1), ("upload_ip_protocol", 4),
                                           ("upload_dht_protocol", 5), ("upload_tracker_protocol", 6),
                                           ("download_payload", 2), ("download_protocol", 3),
                                           ("download_ip_protocol", 7), ("download_dht_protocol", 8),
                                           ("download_tracker_protocol", 9)])
        self.check(quillon.kind, [("tracker_no_anonymous", 0)])
        self.check(quillon.dht_module_t, [("tracker", 0), ("node", 1), ("routing_table", 2), ("rpc_manager", 3),
                                          ("traversal", 4)])


class peer_request(unittest.TestCase):
    def test_default_is_zero_and_equal(self):
        a, b = quillon.peer_request(), quillon.peer_request()
        self.assertEqual((a.piece, a.start, a.length), (0, 0, 0))
        self.assertTrue(a == b)


if __name__ == "__main__":
    unittest.main()
