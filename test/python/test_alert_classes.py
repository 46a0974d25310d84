"""Every alert class read from alerts posted into a live session: class, base, what(), category(),
the type and value of every name, and the string form."""
import datetime
import errno
import os
import unittest
import warnings

import quillon
import quillon_test
from session_fixture import drain, quiet_session

c = quillon.alert_category
op = quillon.operation_t
V1, V2 = quillon.protocol_version.V1, quillon.protocol_version.V2


def h(n):
    return quillon.sha1_hash(bytes([n]) * 20)


def tcp(n):
    return ("127.0.0.%d" % n, 1000 + n)


def udp(n):
    return ("127.0.0.%d" % n, 2000 + n)


def addr(n):
    return "127.0.0.%d" % n


class err:
    """An error_code of the generic category (value 0: no error, of any category)."""

    def __init__(self, value):
        self.value = value

    def matches(self, actual):
        if not isinstance(actual, quillon.error_code) or actual.value() != self.value:
            return False
        return self.value == 0 or actual.category().name() == "generic"


def strerror(n):
    return os.strerror(n)


# Alerts that come out as plain alert objects.
UNCLASSED = object()


def tracker(n, version=V1):
    return {"url": "http://tracker-%d" % n, "tracker_url()": "http://tracker-%d" % n, "local_endpoint": tcp(n),
            "version": version}


def peer(n, pid=None):
    return {"ip": tcp(n), "endpoint": tcp(n), "ep": tcp(n), "pid": h(n) if pid is None else pid}


def block(n):
    return dict(peer(n), block_index=n + 1, piece_index=n + 2)


# In posting order: (class name, base, category, names with their values). A name ending in "()" is
# a method, called without arguments.
ROWS = [
    ("torrent_added_alert", quillon.torrent_alert, c.status, {}),
    ("torrent_removed_alert", quillon.torrent_alert, c.status,
     {"info_hash": h(4), "info_hashes": quillon.info_hash_t(h(4))}),
    ("read_piece_alert", quillon.torrent_alert, c.storage,
     {"error": err(0), "ec": err(0), "buffer": b"piece", "piece": 5, "size": 5}),
    ("read_piece_alert", quillon.torrent_alert, c.storage,
     {"error": err(5), "ec": err(5), "buffer": b"", "piece": 6, "size": 0}),
    ("file_completed_alert", quillon.torrent_alert, 0x80 | c.file_progress, {"index": 6}),
    ("file_renamed_alert", quillon.torrent_alert, c.storage,
     {"index": 7, "name": "new-7", "new_name()": "new-7", "old_name()": "old-7"}),
    ("file_rename_failed_alert", quillon.torrent_alert, c.storage, {"index": 8, "error": err(8)}),
    ("performance_alert", quillon.torrent_alert, c.performance_warning,
     {"warning_code": quillon.performance_warning_t.bittyrant_with_no_uplimit}),
    ("state_changed_alert", quillon.torrent_alert, c.status,
     {"state": quillon.torrent_status.states.seeding, "prev_state": quillon.torrent_status.states.downloading}),
    ("tracker_error_alert", quillon.tracker_alert, c.error | c.tracker,
     dict(tracker(11, V2), msg="reason-11", status_code=-1, times_in_row=3, error=err(11),
          **{"error_message()": "reason-11", "failure_reason()": "reason-11"})),
    ("tracker_warning_alert", quillon.tracker_alert, c.error | c.tracker, tracker(12)),
    ("scrape_reply_alert", quillon.tracker_alert, c.tracker, dict(tracker(13, V2), incomplete=130, complete=131)),
    ("scrape_failed_alert", quillon.tracker_alert, c.error | c.tracker,
     dict(tracker(14), msg=strerror(14), error=err(14), **{"error_message()": ""})),
    ("tracker_reply_alert", quillon.tracker_alert, c.tracker, dict(tracker(15), num_peers=150)),
    ("dht_reply_alert", quillon.tracker_alert, c.tracker | c.dht,
     {"num_peers": 160, "url": "", "tracker_url()": "", "local_endpoint": ("0.0.0.0", 0), "version": V1}),
    ("tracker_announce_alert", quillon.tracker_alert, c.tracker,
     dict(tracker(17), event=quillon.event_t.completed)),
    ("hash_failed_alert", quillon.torrent_alert, c.status, {"piece_index": 18}),
    ("peer_ban_alert", quillon.peer_alert, c.peer,
     {"ep": bytes([19]) * 32, "endpoint": ("0.0.0.0", 0), "ip": ("0.0.0.0", 0), "pid": h(19)}),
    ("peer_unsnubbed_alert", quillon.peer_alert, c.peer,
     {"ep": None, "endpoint": ("0.0.0.0", 0), "ip": ("0.0.0.0", 0), "pid": h(20)}),
    ("peer_snubbed_alert", quillon.peer_alert, c.peer, peer(21)),
    ("peer_error_alert", quillon.peer_alert, c.peer, dict(peer(22), error=err(22), op=op(45))),
    ("peer_connect_alert", quillon.peer_alert, c.connect, peer(23)),
    ("peer_disconnected_alert", quillon.peer_alert, c.connect,
     dict(peer(24), socket_type=quillon.socket_type_t.udp, op=op.connect, error=err(24),
          reason=quillon.close_reason_t.pex_too_frequent, msg=strerror(24))),
    ("invalid_request_alert", quillon.peer_alert, c.peer, dict(peer(25), request=(25, 16384, 250))),
    ("torrent_finished_alert", quillon.torrent_alert, c.status, {}),
    ("piece_finished_alert", quillon.torrent_alert, 0x80 | c.piece_progress, {"piece_index": 27}),
    ("request_dropped_alert", quillon.peer_alert, c.peer | c.block_progress, block(28)),
    ("block_timeout_alert", quillon.peer_alert, c.peer | 0x80 | c.block_progress, block(29)),
    ("block_finished_alert", quillon.peer_alert, 0x80 | c.block_progress, block(30)),
    ("block_downloading_alert", quillon.peer_alert, 0x80 | c.block_progress, dict(block(31), peer_speedmsg="")),
    ("unwanted_block_alert", quillon.peer_alert, c.peer, block(32)),
    ("storage_moved_alert", quillon.torrent_alert, c.storage,
     {"path": "/new-33", "storage_path()": "/new-33", "old_path()": "/old-33"}),
    ("storage_moved_failed_alert", quillon.torrent_alert, c.storage,
     {"error": err(34), "file_path()": "file-34", "op": op.file_rename, "operation": "file_rename"}),
    ("torrent_deleted_alert", quillon.torrent_alert, c.storage,
     {"info_hash": h(35), "info_hashes": quillon.info_hash_t(h(35), quillon.sha256_hash(bytes([35]) * 32))}),
    ("torrent_delete_failed_alert", quillon.torrent_alert, c.error | c.storage,
     {"msg": strerror(36), "error": err(36), "info_hash": h(36), "info_hashes": quillon.info_hash_t(h(36))}),
    ("save_resume_data_alert", quillon.torrent_alert, c.storage, {}),
    ("save_resume_data_failed_alert", quillon.torrent_alert, c.error | c.storage,
     {"msg": strerror(38), "error": err(38)}),
    ("torrent_paused_alert", quillon.torrent_alert, c.status, {}),
    ("torrent_resumed_alert", quillon.torrent_alert, c.status, {}),
    ("torrent_checked_alert", quillon.torrent_alert, c.status, {}),
    ("url_seed_alert", quillon.torrent_alert, c.error | c.peer,
     {"url": "http://seed-42", "msg": "server says-42", "error": err(0), "server_url()": "http://seed-42",
      "error_message()": "server says-42"}),
    ("file_error_alert", quillon.torrent_alert, c.error | c.storage | c.status,
     {"error": err(43), "filename()": "file-43", "file": "file-43", "msg": strerror(43)}),
    ("metadata_failed_alert", quillon.torrent_alert, c.error, {"error": err(44)}),
    ("metadata_received_alert", quillon.torrent_alert, c.status, {}),
    ("udp_error_alert", quillon.alert, c.error, {"endpoint": udp(46), "error": err(46)}),
    ("external_ip_alert", quillon.alert, c.status, {"external_address": addr(47)}),
    ("listen_failed_alert", quillon.alert, c.error | c.status,
     {"endpoint": tcp(48), "address": addr(48), "port": 1048, "listen_interface()": "eth-48", "error": err(48),
      "op": op.sock_bind, "operation": 2,
      "sock_type": quillon.listen_failed_alert_socket_type_t.utp_ssl, "socket_type": quillon.socket_type_t.utp_ssl}),
    ("listen_succeeded_alert", quillon.alert, c.status,
     {"endpoint": tcp(49), "address": addr(49), "port": 1049,
      "sock_type": quillon.listen_succeeded_alert_socket_type_t.tcp_ssl,
      "socket_type": quillon.socket_type_t.tcp_ssl}),
    ("portmap_error_alert", quillon.alert, c.error | c.port_mapping,
     {"mapping": 50, "error": err(50), "map_transport": quillon.portmap_transport.upnp, "map_type": 1, "type": 1,
      "msg": strerror(50)}),
    ("portmap_alert", quillon.alert, c.port_mapping,
     {"mapping": 51, "external_port": 5100, "map_protocol": quillon.portmap_protocol.udp,
      "map_transport": quillon.portmap_transport.upnp, "type": 1, "map_type": 1}),
    ("portmap_log_alert", quillon.alert, c.port_mapping_log,
     {"map_transport": quillon.portmap_transport.upnp, "type": 1, "msg": "portmap-52", "map_type": 1}),
    ("fastresume_rejected_alert", quillon.torrent_alert, c.error | c.status,
     {"error": err(53), "file_path()": "file-53", "op": op.file_stat, "operation": "file_stat",
      "msg": strerror(53)}),
    ("peer_blocked_alert", quillon.peer_alert, c.ip_block,
     dict(peer(54, pid=quillon.sha1_hash(bytes(20))), reason=int(quillon.reason_t.utp_disabled))),
    ("dht_announce_alert", quillon.alert, c.dht, {"ip": addr(55), "port": 5500, "info_hash": h(55)}),
    ("dht_get_peers_alert", quillon.alert, c.dht, {"info_hash": h(56)}),
    ("stats_alert", quillon.torrent_alert, c.stats,
     {"interval": 570, "transferred": [1, 2, 3, 4, 5, 0, 0, 6, 0, 0]}),
    ("cache_flushed_alert", quillon.torrent_alert, c.storage, {}),
    ("anonymous_mode_alert", quillon.torrent_alert, c.error,
     {"kind": int(quillon.kind.tracker_no_anonymous), "str": "tracker-59"}),
    ("lsd_peer", UNCLASSED, c.peer, {}),
    ("trackerid", UNCLASSED, c.status, {}),
    ("dht_bootstrap_alert", quillon.alert, c.dht, {}),
    ("torrent_error_alert", quillon.torrent_alert, c.error | c.status, {"error": err(64)}),
    ("torrent_need_cert_alert", quillon.torrent_alert, c.status, {"error": err(0)}),
    ("incoming_connection_alert", quillon.alert, c.peer,
     {"socket_type": quillon.socket_type_t.i2p, "ip": tcp(66), "endpoint": tcp(66)}),
    ("add_torrent_alert", quillon.torrent_alert, c.status, {"error": err(67)}),
    ("state_update_alert", quillon.alert, c.status, {}),
    ("session_stats_alert", quillon.alert, 0, {}),
    ("dht_error", UNCLASSED, c.error | c.dht, {}),
    ("dht_immutable_item_alert", quillon.alert, c.dht, {"target": h(74), "item": {b"key": 74}}),
    ("dht_mutable_item_alert", quillon.alert, c.dht,
     {"key": bytes([75]) * 32, "signature": bytes([76]) * 64, "seq": 750, "salt": b"", "item": b"item-75",
      "authoritative": True}),
    ("dht_put_alert", quillon.alert, c.dht,
     {"target": quillon.sha1_hash(bytes(20)), "public_key": bytes([76]) * 32, "signature": bytes([77]) * 64,
      "salt": b"salt-76", "seq": 760, "num_success": 761}),
    ("i2p_alert", quillon.alert, c.error, {"error": err(77)}),
    ("dht_outgoing_get_peers_alert", quillon.alert, c.dht,
     {"info_hash": h(78), "obfuscated_info_hash": h(79), "ip": udp(78), "endpoint": udp(78)}),
    ("log_alert", quillon.alert, c.session_log, {"log_message()": "log-79"}),
    ("torrent_log_alert", quillon.torrent_alert, c.torrent_log, {"log_message()": "line 80 %"}),
    ("peer_log_alert", quillon.peer_alert, c.peer_log, dict(peer(81), **{"log_message()": "line 80 %"})),
    ("dht_log_alert", quillon.alert, c.dht_log,
     {"module": quillon.dht_module_t.routing_table, "log_message()": "line 80 %"}),
    ("lsd_error_alert", quillon.alert, c.error, {"error": err(82)}),
    ("dht_stats_alert", quillon.alert, 0,
     {"active_requests": [{"type": "get_peers", "outstanding_requests": 1, "timeouts": 2, "responses": 3,
                           "branch_factor": 4, "nodes_left": 5, "last_sent": 6, "first_timeout": 7}],
      "routing_table": [{"num_nodes": 1, "num_replacements": 2}, {"num_nodes": 4, "num_replacements": 5}]}),
    ("incoming_request", UNCLASSED, c.incoming_request, {}),
    ("dht_pkt_alert", quillon.alert, c.dht_log, {"pkt_buf": b"d1:y1:qe"}),
    ("dht_get_peers_reply_alert", quillon.alert, c.dht_operation,
     {"info_hash": h(87), "num_peers()": 2, "peers()": [tcp(87), ("::1", 8700)]}),
    ("picker_log_alert", quillon.peer_alert, c.picker_log,
     dict(peer(89), picker_flags=quillon.picker_flags_t.rarest_first | quillon.picker_flags_t.end_game,
          **{"blocks()": [(89, 1), (90, 2)]})),
    ("session_error", UNCLASSED, c.error, {}),
    ("dht_live_nodes_alert", quillon.alert, c.dht,
     {"node_id": h(91), "num_nodes": 2,
      "nodes": [{"nid": h(91), "endpoint": udp(91)}, {"nid": h(92), "endpoint": udp(92)}]}),
    ("session_stats_header_alert", quillon.alert, 0, {}),
    ("dht_sample_infohashes_alert", quillon.alert, c.dht_operation,
     {"endpoint": udp(93), "interval": datetime.timedelta(seconds=930), "num_infohashes": 931, "num_samples": 2,
      "samples": [h(93), h(94)], "num_nodes": 1, "nodes": [{"nid": h(91), "endpoint": udp(91)}]}),
    ("block_uploaded_alert", quillon.peer_alert, 0x80 | c.upload, block(94)),
    ("alerts_dropped_alert", quillon.alert, c.error,
     {"dropped_alerts": [i in (3, 95, 127) for i in range(128)]}),
    ("socks5_alert", quillon.alert, c.error, {"error": err(96), "op": op.handshake, "ip": tcp(96)}),
    ("file_prio_alert", quillon.torrent_alert, c.storage, {}),
    ("oversized_file_alert", quillon.torrent_alert, c.storage, {}),
    ("torrent_conflict_alert", quillon.torrent_alert, c.error, {"metadata": None}),
    ("peer_info_alert", quillon.torrent_alert, c.status, {}),
    ("file_progress_alert", quillon.torrent_alert, c.file_progress, {"files": [101, 1010, 1 << 40]}),
    ("piece_info_alert", quillon.torrent_alert, c.piece_progress,
     {"piece_info": [{"piece_index": 102, "blocks_in_piece": 2,
                      "blocks": [{"state": 1, "num_peers": 0, "bytes_progress": 0, "block_size": 16384,
                                  "peer": tcp(102)},
                                 {"state": 0, "num_peers": 0, "bytes_progress": 0, "block_size": 0,
                                  "peer": ("0.0.0.0", 0)}]}]}),
    ("piece_availability_alert", quillon.torrent_alert, c.status, {"piece_availability": [103, 104]}),
    ("tracker_list_alert", quillon.torrent_alert, c.status, {}),
    ("ip_ban_alert", quillon.alert, c.ip_block, {"banned_address": addr(107)}),
]


def read(a, name):
    return getattr(a, name[:-2])() if name.endswith("()") else getattr(a, name)


def normalise(value):
    if isinstance(value, quillon.peer_request):
        return (value.piece, value.start, value.length)
    return value


def posted_alerts():
    """A quiet session and every alert posted into it, popped in one batch."""
    ses = quiet_session(alert_mask=0)
    drain(ses, quiet_ms=100)
    quillon_test.post_every_alert(ses)
    return ses, ses.pop_alerts()


class every_alert(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ses, cls.alerts = posted_alerts()

    def test_rows(self):
        self.assertEqual([a.what() for a in self.alerts],
                         [name[:-6] if name.endswith("_alert") else name for name, *_ in ROWS])
        self.assertEqual(len({name for name, base, *_ in ROWS if base is not UNCLASSED}), 93)
        for a, (name, base, category, names) in zip(self.alerts, ROWS):
            with self.subTest(name):
                if base is UNCLASSED:
                    self.assertIs(type(a), quillon.alert)
                    self.assertNotIsInstance(a, quillon.torrent_alert)
                else:
                    self.assertIs(type(a), getattr(quillon, name))
                    self.assertIs(type(a).__bases__[0], base)
                    self.assertIsInstance(a, base)
                    self.assertEqual(a.what(), name[:-len("_alert")])
                self.assertEqual(a.category(), category)
                self.assertEqual(str(a), a.message())
                self.assertIsInstance(a.timestamp(), datetime.datetime)
                for attribute, expected in names.items():
                    self.check_value(a, attribute, expected)

    def check_value(self, a, attribute, expected):
        actual = normalise(read(a, attribute))
        if isinstance(expected, err):
            self.assertTrue(expected.matches(actual), "%s: %r" % (attribute, actual))
            return
        self.assertIs(type(actual), type(expected), attribute)
        self.assertEqual(actual, expected, attribute)
        if type(expected) not in (int, bool):
            self.assertEqual(getattr(actual, "name", None), getattr(expected, "name", None), attribute)

    def test_torrent_alerts_name_no_torrent(self):
        for a in self.alerts:
            if isinstance(a, quillon.torrent_alert):
                self.assertEqual(a.torrent_name, "")
                self.assertIsInstance(a.handle, quillon.torrent_handle)
                self.assertFalse(a.handle.is_valid())
        conflict = first(self.alerts, quillon.torrent_conflict_alert)
        self.assertIsInstance(conflict.conflicting_torrent, quillon.torrent_handle)

    def test_lists_in_the_forms_of_the_handle_calls(self):
        status = first(self.alerts, quillon.state_update_alert).status
        self.assertEqual(len(status), 2)
        self.assertTrue(all(type(s) is quillon.torrent_status for s in status))
        peers = first(self.alerts, quillon.peer_info_alert).peer_info
        self.assertEqual(len(peers), 2)
        self.assertTrue(all(type(p) is quillon.peer_info for p in peers))
        trackers = first(self.alerts, quillon.tracker_list_alert).trackers
        self.assertEqual([t["url"] for t in trackers], ["http://tracker-104"])
        self.assertTrue(all(type(t) is dict for t in trackers))

    def test_ep_of_a_tcp_peer_is_its_endpoint(self):
        for a in self.alerts:
            if isinstance(a, quillon.peer_alert) and a.ep is not None and not isinstance(a.ep, bytes):
                self.assertEqual(a.ep, a.endpoint)
                self.assertEqual(a.ip, a.endpoint)

    def test_resume_data_and_params(self):
        for name in ("save_resume_data_alert", "add_torrent_alert"):
            a = next(a for a in self.alerts if type(a).__name__ == name)
            n = 37 if name == "save_resume_data_alert" else 67
            params = a.params
            self.assertIsInstance(params, quillon.add_torrent_params)
            self.assertEqual((params.name, params.save_path), ("name-%d" % n, "/save-%d" % n))
            params.name = "changed"
            self.assertEqual(a.params.name, "name-%d" % n)

    def test_session_stats_values(self):
        a = next(a for a in self.alerts if isinstance(a, quillon.session_stats_alert))
        metrics = quillon.session_stats_metrics()
        values = a.values
        self.assertEqual(list(values), [m.name for m in metrics])
        self.assertEqual(list(values.values()), [3 * m.value_index for m in metrics])

    def test_reads_give_new_objects(self):
        a = next(a for a in self.alerts if isinstance(a, quillon.stats_alert))
        first = a.transferred
        first[0] = 99
        self.assertEqual(a.transferred[0], 1)

    def test_no_name_can_be_set_or_deleted(self):
        for a, (name, base, category, names) in zip(self.alerts, ROWS):
            for attribute in list(names) + ["what()", "message()"]:
                attribute = attribute.rstrip("()")
                with self.subTest(name=name, attribute=attribute):
                    with self.assertRaises(AttributeError):
                        setattr(a, attribute, 1)
                    with self.assertRaises(AttributeError):
                        delattr(a, attribute)
            with self.assertRaises(AttributeError):
                a.new_attribute = 1


def first(alerts, cls):
    return next(a for a in alerts if type(a) is cls)


class deprecated_members(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ses, cls.alerts = posted_alerts()

    def test_msg_warns_and_reads_the_log_line(self):
        for cls in (quillon.log_alert, quillon.torrent_log_alert, quillon.peer_log_alert):
            a = first(self.alerts, cls)
            with self.subTest(cls.__name__), warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                self.assertEqual(a.msg(), a.log_message())
            self.assertEqual([(w.category, str(w.message)) for w in caught],
                             [(DeprecationWarning, "msg() is deprecated")])
            self.assertEqual(caught[0].filename, __file__)

    def test_resume_data_warns_and_gives_the_resume_dict(self):
        a = first(self.alerts, quillon.save_resume_data_alert)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            data = a.resume_data
        self.assertEqual([(w.category, str(w.message)) for w in caught],
                         [(DeprecationWarning, "resume_data is deprecated")])
        self.assertIsInstance(data, dict)
        self.assertEqual(data[b"name"], b"name-37")
        self.assertEqual(data[b"save_path"], b"/save-37")
        self.assertEqual(data[b"info-hash"], bytes([37]) * 20)

    def test_as_errors_they_raise_and_return_nothing(self):
        reads = [lambda: first(self.alerts, cls).msg()
                 for cls in (quillon.log_alert, quillon.torrent_log_alert, quillon.peer_log_alert)]
        reads.append(lambda: first(self.alerts, quillon.save_resume_data_alert).resume_data)
        for read_member in reads:
            with warnings.catch_warnings():
                warnings.simplefilter("error", DeprecationWarning)
                with self.assertRaises(DeprecationWarning):
                    read_member()

    def test_other_paired_members_do_not_warn(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            a = first(self.alerts, quillon.log_alert)
            a.log_message()
            a = first(self.alerts, quillon.portmap_alert)
            self.assertEqual(a.type, a.map_type)
            a = first(self.alerts, quillon.read_piece_alert)
            self.assertEqual((a.ec.value(), a.ec.category()), (a.error.value(), a.error.category()))


class validity(unittest.TestCase):
    STALE = "^alert is no longer valid$"

    def every_read(self, alerts):
        """One callable per name of every alert, methods called, msg() and resume_data included."""
        for a, (name, base, category, names) in zip(alerts, ROWS):
            yield name, a.message
            yield name, a.what
            yield name, a.timestamp
            yield name, lambda a=a: str(a)
            for attribute in names:
                yield name + "." + attribute, lambda a=a, attribute=attribute: read(a, attribute)
            if isinstance(a, (quillon.log_alert, quillon.torrent_log_alert, quillon.peer_log_alert)):
                yield name + ".msg()", a.msg
            if isinstance(a, quillon.save_resume_data_alert):
                yield name + ".resume_data", lambda a=a: a.resume_data
            if isinstance(a, quillon.torrent_alert):
                yield name + ".torrent_name", lambda a=a: a.torrent_name

    def check_every_read_raises(self, alerts):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            for what, read_name in self.every_read(alerts):
                with self.subTest(what), self.assertRaisesRegex(RuntimeError, self.STALE):
                    read_name()

    def copies(self, alerts):
        return [first(alerts, quillon.read_piece_alert).error, first(alerts, quillon.torrent_removed_alert).info_hash,
                first(alerts, quillon.torrent_removed_alert).info_hashes,
                first(alerts, quillon.invalid_request_alert).request, first(alerts, quillon.add_torrent_alert).params]

    def check_copies(self, copies):
        error, info_hash, info_hashes, request, params = copies
        self.assertEqual(error.value(), 0)
        self.assertEqual(info_hash, h(4))
        self.assertEqual(info_hashes.v1, h(4))
        self.assertEqual((request.piece, request.start, request.length), (25, 16384, 250))
        self.assertEqual(params.name, "name-67")

    def test_after_the_next_pop(self):
        ses, alerts = posted_alerts()
        copies = self.copies(alerts)
        ses.pop_alerts()
        self.check_every_read_raises(alerts)
        self.check_copies(copies)

    def test_after_the_session_ends(self):
        ses, alerts = posted_alerts()
        copies = self.copies(alerts)
        del ses
        self.check_every_read_raises(alerts)
        self.check_copies(copies)

    def test_warning_comes_before_the_check(self):
        # A warning hook may pop: the read after it must find the alert stale, not freed.
        ses, alerts = posted_alerts()
        a = first(alerts, quillon.log_alert)
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            original = warnings.showwarning
            warnings.showwarning = lambda *args: ses.pop_alerts()
            try:
                with self.assertRaisesRegex(RuntimeError, self.STALE):
                    a.msg()
            finally:
                warnings.showwarning = original


if __name__ == "__main__":
    unittest.main()
