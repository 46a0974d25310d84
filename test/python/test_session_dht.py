"""session's DHT node and item methods: key checks, targets, and calls with no DHT running."""
import gc
import hashlib
import unittest
import warnings

import quillon
from session_fixture import quiet_session, wait_until


class session_case(unittest.TestCase):
    def setUp(self):
        self.ses = quiet_session()

    def tearDown(self):
        del self.ses
        gc.collect()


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
        self.assertIn(b"node-id", state)



if __name__ == "__main__":
    unittest.main()
