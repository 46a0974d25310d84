"""session's DHT node and item methods: key checks, targets, calls with no DHT running, and sessions on
loopback that store and find items."""
import gc
import hashlib
import os
import socket
import threading
import time
import unittest
import warnings

import quillon
import quillon_test as lt
from session_fixture import quiet_settings, session_case, wait_until

# RFC 8032's first test key: the seed, and the public key it gives.
SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
PUBLIC_KEY = bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")


def expanded_key(seed):
    """The 64-byte private key: the clamped scalar, then the nonce prefix."""
    h = bytearray(hashlib.sha512(seed).digest())
    h[0] &= 248
    h[31] &= 127
    h[31] |= 64
    return bytes(h)


def dht_session():
    """A DHT node on loopback that bootstraps from no router; loopback nodes share one address."""
    return quillon.session(quiet_settings(enable_dht=True, dht_restrict_routing_ips=False,
                                          dht_restrict_search_ips=False, dht_block_ratelimit=100000,
                                          alert_mask=quillon.alert_category.dht
                                          | quillon.alert_category.dht_operation))


def first_alert(ses, kind, accept=lambda a: True, timeout=60.0):
    """Pops alerts until one of this class that `accept` takes arrives; keeps it alive by returning it."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ses.wait_for_alert(200)
        for a in ses.pop_alerts():
            if isinstance(a, kind) and accept(a):
                return a
    raise AssertionError("no %s arrived" % kind.__name__)


class dht(session_case):
    def test_key_checks(self):
        cases = (
            (lambda: self.ses.dht_get_mutable_item(b"k" * 31, b""), "key has wrong size, should be 32"),
            (lambda: self.ses.dht_get_mutable_item(b"k" * 33, b"salt"), "key has wrong size, should be 32"),
            (lambda: self.ses.dht_put_mutable_item(b"s" * 32, b"p" * 31, b"d", b""),
             "private key has wrong length, should be 64"),
            (lambda: self.ses.dht_put_mutable_item(b"s" * 64, b"p" * 31, b"d", b""),
             "public key has wrong length, should be 32"),
        )
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as cm:
                    call()
                self.assertEqual(str(cm.exception), text)
        self.ses.dht_get_mutable_item(b"k" * 32, b"salt")
        self.ses.dht_put_mutable_item(b"s" * 64, b"p" * 32, b"data", b"salt")

    def test_calls_without_a_dht(self):
        ses = self.ses
        target = ses.dht_put_immutable_item(b"hello")
        self.assertEqual(target.to_bytes(), hashlib.sha1(b"5:hello").digest())
        self.assertEqual(ses.dht_put_immutable_item({b"a": 1}).to_bytes(), hashlib.sha1(b"d1:ai1ee").digest())
        h = quillon.sha1_hash(b"\x01" * 20)
        ses.dht_get_immutable_item(h)
        ses.dht_get_peers(h)
        ses.dht_announce(h)
        ses.dht_announce(h, 6881, quillon.announce_flags_t.seed)
        ses.dht_live_nodes(h)
        ses.dht_sample_infohashes(("127.0.0.1", 6881), h)
        ses.add_dht_node(("127.0.0.1", 6881))
        with self.assertRaises(TypeError):
            ses.add_dht_node(["127.0.0.1", 6881])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ses.add_dht_router("127.0.0.1", 6881)
            ses.add_dht_router("::1", 6882)
        self.assertEqual([str(w.message) for w in caught], ["add_dht_router() is deprecated"] * 2)
        # Routers are resolved and kept for the DHT's next start; the setting stays as it was.
        ses.post_dht_stats()
        self.assertEqual(ses.get_settings()["dht_bootstrap_nodes"], "")
        settings = ses.get_dht_settings()
        self.assertIsInstance(settings, quillon.dht_settings)
        ses.set_dht_settings(settings)
        self.assertFalse(ses.is_dht_running())

    def test_dht_state(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            state = self.ses.dht_state()
            self.ses.start_dht(state)
            self.ses.stop_dht()
            self.ses.start_dht()
        self.assertEqual([str(w.message) for w in caught],
                         ["dht_state() is deprecated", "start_dht() is deprecated", "stop_dht() is deprecated",
                          "start_dht() is deprecated"])
        # The DHT was off: its state is an undefined entry, which Python sees as empty bytes.
        self.assertEqual(state, b"")


class saved_dht_state(unittest.TestCase):
    """Parameters written and read back give the new session's DHT its node id and its nodes."""

    def setUp(self):
        self.known = dht_session()

    def tearDown(self):
        del self.known
        gc.collect()

    def test_a_session_from_read_parameters_starts_its_dht_from_their_state(self):
        node_id = b"a saved DHT node id!"
        params = quillon.session_params(quiet_settings(enable_dht=True, dht_restrict_routing_ips=False,
                                                       dht_restrict_search_ips=False,
                                                       alert_mask=quillon.alert_category.dht_log))
        params.dht_state.nids = [("127.0.0.1", quillon.sha1_hash(node_id))]
        params.dht_state.nodes = [("127.0.0.1", self.known.listen_port())]
        ses = quillon.session(quillon.read_session_params(quillon.write_session_params_buf(params)))
        lines = []
        deadline = time.monotonic() + 60.0
        while ses.status().dht_nodes == 0 and time.monotonic() < deadline:
            ses.wait_for_alert(200)
            lines += [a.log_message() for a in ses.pop_alerts() if isinstance(a, quillon.dht_log_alert)]
        lines += [a.log_message() for a in ses.pop_alerts() if isinstance(a, quillon.dht_log_alert)]
        self.assertGreater(ses.status().dht_nodes, 0, lines)
        self.assertIn("starting 127.0.0.1 DHT tracker with node id: " + node_id.hex(), lines)
        self.assertIn("bootstrapping with 1 nodes", lines)
        self.assertNotIn("bootstrapping with 0 nodes", lines)
        saved = ses.session_state(quillon.save_state_flags_t.save_dht_state).dht_state
        self.assertEqual(saved.nids, [("127.0.0.1", quillon.sha1_hash(node_id))])


class loopback_dht(unittest.TestCase):
    """Three sessions, each told of the first as a node: a router never enters a routing table."""

    def setUp(self):
        self.sessions = [dht_session() for _ in range(3)]
        for ses in self.sessions[1:]:
            ses.add_dht_node(("127.0.0.1", self.sessions[0].listen_port()))
        self.assertTrue(wait_until(lambda: all(s.status().dht_nodes > 0 for s in self.sessions), 60.0))

    def tearDown(self):
        del self.sessions
        gc.collect()

    def test_immutable_item(self):
        writer, reader = self.sessions[1], self.sessions[2]
        target = writer.dht_put_immutable_item(b"an item for everyone")
        put = first_alert(writer, quillon.dht_put_alert)
        self.assertEqual(put.target, target)
        self.assertGreater(put.num_success, 0)
        reader.dht_get_immutable_item(target)
        got = first_alert(reader, quillon.dht_immutable_item_alert, lambda a: a.target == target)
        self.assertEqual(got.item, b"an item for everyone")

    def test_mutable_item_signed_with_an_expanded_key(self):
        writer, reader = self.sessions[1], self.sessions[2]
        writer.dht_put_mutable_item(expanded_key(SEED), PUBLIC_KEY, b"signed words", b"salt")
        put = first_alert(writer, quillon.dht_put_alert)
        self.assertEqual(bytes(put.public_key), PUBLIC_KEY)
        self.assertEqual(put.salt, b"salt")
        self.assertEqual(put.seq, 1)
        self.assertGreater(put.num_success, 0)
        reader.dht_get_mutable_item(PUBLIC_KEY, b"salt")
        got = first_alert(reader, quillon.dht_mutable_item_alert, lambda a: a.authoritative)
        self.assertEqual(got.item, b"signed words")
        self.assertEqual(got.seq, 1)
        self.assertEqual(bytes(got.key), PUBLIC_KEY)
        self.assertEqual(bytes(got.signature), bytes(put.signature))

    def test_state_and_stats_of_a_running_dht(self):
        ses = self.sessions[1]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            state = ses.dht_state()
        self.assertEqual(len(state[b"node-id"]), 1)
        self.assertGreater(len(state[b"nodes"]), 0)
        ses.post_dht_stats()
        stats = first_alert(ses, quillon.dht_stats_alert)
        self.assertGreater(sum(b["num_nodes"] for b in stats.routing_table), 0)


class own_node:
    """A DHT node of the test's own on loopback that holds one mutable item: it answers every query
    with its id, a write token and no other nodes, a get with the item too, and keeps the puts it is
    sent. Its thread stops when the node is closed."""

    def __init__(self, item):
        self.item = item
        self.puts = []
        self.id = os.urandom(20)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.serve)
        self.thread.start()

    def serve(self):
        while not self.stopping.is_set():
            try:
                data, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            message = quillon.bdecode(data)
            if not isinstance(message, dict) or message.get(b"y") != b"q":
                continue
            reply = {b"id": self.id, b"token": b"token", b"nodes": b""}
            if message[b"q"] == b"get":
                reply.update(self.item)
            elif message[b"q"] == b"put":
                self.puts.append(message[b"a"])
            self.sock.sendto(quillon.bencode({b"t": message[b"t"], b"y": b"r", b"r": reply}), sender)

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.sock.close()


class last_sequence_number(unittest.TestCase):
    """An item the network holds at the last sequence number has no next one: a put leaves it as
    found, where a wrapped number would be refused by every node and spoil the key."""

    LAST = 2**63 - 1

    def test_put_over_an_item_at_the_last_sequence_number(self):
        value = quillon.bencode(b"the owner's last words")
        sig = lt.sign_mutable_item(value, b"salt", self.LAST, PUBLIC_KEY, expanded_key(SEED))
        node = own_node({b"v": b"the owner's last words", b"seq": self.LAST, b"sig": sig, b"k": PUBLIC_KEY})
        self.addCleanup(node.close)
        ses = dht_session()
        ses.add_dht_node(("127.0.0.1", node.port))
        self.assertTrue(wait_until(lambda: ses.status().dht_nodes > 0, 60.0))

        ses.dht_put_mutable_item(expanded_key(SEED), PUBLIC_KEY, b"new words", b"salt")
        put = first_alert(ses, quillon.dht_put_alert)
        self.assertEqual(put.seq, self.LAST)
        self.assertEqual(bytes(put.signature), sig)
        self.assertEqual(put.num_success, 1)
        self.assertEqual([(p[b"seq"], p[b"v"], p[b"sig"]) for p in node.puts],
                         [(self.LAST, b"the owner's last words", sig)])


if __name__ == "__main__":
    unittest.main()
