"""session's methods that forward one engine call: queries, status lists, extensions, and the deprecated
methods with their warnings."""
import os
import subprocess
import sys
import tempfile
import unittest
import warnings

import quillon
import quillon_test as lt
import torrent_fixtures as tf
import session_fixture
from session_fixture import quiet_settings, wait_until


class session_case(session_fixture.session_case):
    def add(self, t):
        params = quillon.load_torrent_buffer(t.data)
        params.save_path = self.folder.name
        params.flags = quillon.torrent_flags.paused
        return self.ses.add_torrent(params)


class registration(unittest.TestCase):
    def test_methods_exist(self):
        names = ("post_torrent_updates", "post_dht_stats", "post_session_stats", "is_listening", "listen_port",
                 "ssl_listen_port", "add_dht_node", "add_dht_router", "is_dht_running", "set_dht_settings",
                 "get_dht_settings", "dht_get_immutable_item", "dht_get_mutable_item", "dht_put_immutable_item",
                 "dht_put_mutable_item", "dht_get_peers", "dht_announce", "dht_live_nodes", "dht_sample_infohashes",
                 "add_torrent", "async_add_torrent", "remove_torrent", "status", "session_state", "set_pe_settings",
                 "get_pe_settings", "add_extension", "set_i2p_proxy", "i2p_proxy", "set_ip_filter", "get_ip_filter",
                 "find_torrent", "get_torrents", "get_torrent_status", "refresh_torrent_status", "pause", "resume",
                 "is_paused", "add_port_mapping", "delete_port_mapping", "reopen_network_sockets",
                 "set_peer_class_filter", "set_peer_class_type_filter", "create_peer_class", "delete_peer_class",
                 "get_peer_class", "set_peer_class", "id", "start_dht", "stop_dht", "dht_state", "set_dht_proxy",
                 "dht_proxy", "set_max_half_open_connections", "set_alert_queue_size_limit", "set_alert_mask",
                 "set_peer_proxy", "set_tracker_proxy", "set_web_seed_proxy", "peer_proxy", "web_seed_proxy",
                 "tracker_proxy", "set_proxy", "proxy", "start_upnp", "start_natpmp", "stop_upnp", "start_lsd",
                 "stop_lsd", "stop_natpmp", "set_peer_id")
        missing = [n for n in names if not hasattr(quillon.session, n)]
        self.assertEqual(missing, [])


class queries(session_case):
    def test_plain_calls(self):
        ses = self.ses
        self.assertTrue(ses.is_listening())
        self.assertGreater(ses.listen_port(), 0)
        self.assertEqual(ses.ssl_listen_port(), 0)
        self.assertFalse(ses.is_dht_running())
        self.assertFalse(ses.is_paused())
        ses.pause()
        self.assertTrue(ses.is_paused())
        ses.resume()
        self.assertFalse(ses.is_paused())
        self.assertEqual(ses.add_port_mapping(quillon.session.tcp, 1, 1), [])
        ses.delete_port_mapping(0)
        ses.reopen_network_sockets(quillon.session.reopen_map_ports)
        f = quillon.ip_filter()
        f.add_rule("10.0.0.0", "10.255.255.255", 1)
        ses.set_ip_filter(f)
        self.assertEqual(ses.get_ip_filter().access("10.1.1.1"), 1)
        self.assertIsInstance(ses.session_state(), quillon.session_params)
        self.assertIsInstance(ses.session_state(flags=0), quillon.session_params)
        ses.post_session_stats()
        ses.post_dht_stats()
        ses.post_torrent_updates()
        self.assertTrue(wait_until(lambda: any(isinstance(a, quillon.session_stats_alert) for a in ses.pop_alerts())))


class torrent_status_queries(session_case):
    def test_get_torrent_status(self):
        handles = [self.add(t) for t in (tf.v1_single(), tf.v1_single(2000), tf.v1_single(3000))]
        seen = []

        def remember(st):
            seen.append(st)
            return st.handle != handles[1]

        result = self.ses.get_torrent_status(remember)
        self.assertEqual([st.handle for st in result], [handles[0], handles[2]])
        self.assertEqual([st.handle for st in seen], handles)
        self.assertTrue(all(isinstance(st, quillon.torrent_status) for st in result))
        self.assertEqual(self.ses.get_torrent_status(pred=lambda st: False, flags=0), [])
        self.assertEqual(len(quillon.session.get_torrent_status(session=self.ses, pred=lambda st: 1)), 3)

        def broken(st):
            raise ZeroDivisionError("predicate failed")

        with self.assertRaises(ZeroDivisionError):
            self.ses.get_torrent_status(broken)

        class no_truth:
            def __bool__(self):
                raise ValueError("no truth")

        with self.assertRaises(ValueError):
            self.ses.get_torrent_status(lambda st: no_truth())

    def test_refresh_torrent_status(self):
        h = self.add(tf.v1_single())
        before = self.ses.get_torrent_status(lambda st: True)
        old = before[0]
        self.assertTrue(old.paused)
        h.resume()
        self.assertTrue(wait_until(lambda: not h.status().paused))
        after = self.ses.refresh_torrent_status(before)
        self.assertEqual(len(after), 1)
        self.assertIsNot(after[0], old)
        self.assertFalse(after[0].paused)
        self.assertTrue(before[0].paused)
        self.assertEqual(quillon.session.refresh_torrent_status(session=self.ses, torrents=[], flags=0), [])
        with self.assertRaises(TypeError):
            self.ses.refresh_torrent_status([1])


class extensions(session_case):
    def test_add_extension(self):
        for name in ("ut_pex", quillon.create_ut_metadata_plugin, "smart_ban", "bogus", 5, None, b"ut_pex"):
            with self.subTest(name=name):
                self.ses.add_extension(name)
        self.assertTrue(self.add(tf.v1_single()).is_valid())

    def test_an_extension_reaches_torrents_added_later(self):
        def params(t):
            p = lt.load_torrent_buffer(t.data)
            p.save_path = self.folder.name
            p.flags = lt.torrent_flags.paused
            return p

        ses = lt.session(quiet_settings())
        ses.add_torrent(params(tf.v1_single()))
        before = lt.counted_torrents()
        lt.add_counting_extension(ses)
        ses.add_torrent(params(tf.v1_single(2000)))
        self.assertEqual(lt.counted_torrents(), before + 1)
        del ses


# method, arguments, what the session reports after it (None: nothing to compare).
DEPRECATED = (
    ("status", (), None),
    ("set_pe_settings", (), None),
    ("get_pe_settings", (), None),
    ("set_i2p_proxy", (), None),
    ("i2p_proxy", (), None),
    ("id", (), None),
    ("dht_proxy", (), None),
    ("set_local_download_rate_limit", (1000,), lambda s: s.local_download_rate_limit() == 1000),
    ("set_local_upload_rate_limit", (1001,), lambda s: s.local_upload_rate_limit() == 1001),
    ("set_download_rate_limit", (1002,), lambda s: s.download_rate_limit() == 1002),
    ("set_upload_rate_limit", (1003,), lambda s: s.upload_rate_limit() == 1003),
    ("set_max_uploads", (5,), lambda s: s.get_settings()["unchoke_slots_limit"] == 5),
    ("set_max_connections", (50,), lambda s: s.max_connections() == 50),
    ("local_download_rate_limit", (), None),
    ("local_upload_rate_limit", (), None),
    ("download_rate_limit", (), None),
    ("upload_rate_limit", (), None),
    ("max_connections", (), None),
    ("num_connections", (), None),
    ("set_alert_queue_size_limit", (2000,), None),
    ("set_alert_mask", (0x41,), lambda s: s.get_settings()["alert_mask"] == 0x41),
    ("set_peer_proxy", (), None),
    ("set_tracker_proxy", (), None),
    ("peer_proxy", (), None),
    ("web_seed_proxy", (), None),
    ("tracker_proxy", (), None),
    ("set_proxy", (), None),
    ("proxy", (), None),
    ("stop_upnp", (), None),
    ("start_lsd", (), lambda s: s.get_settings()["enable_lsd"]),
    ("stop_lsd", (), lambda s: not s.get_settings()["enable_lsd"]),
    ("stop_natpmp", (), None),
    ("set_peer_id", (quillon.sha1_hash(b"-XX0000-" + b"1" * 12),), None),
)


def proxy_settings():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return quillon.proxy_type_t.proxy_settings()


def record(name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return getattr(quillon, name)()


class deprecated(session_case):
    def args_for(self, name, args):
        if name in ("set_i2p_proxy", "set_peer_proxy", "set_tracker_proxy", "set_proxy"):
            return (proxy_settings(),)
        if name == "set_pe_settings":
            return (record("pe_settings"),)
        return args

    def test_warn_then_act(self):
        for name, args, effect in DEPRECATED:
            with self.subTest(name=name):
                args = self.args_for(name, args)
                before = self.ses.get_settings()
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaises(DeprecationWarning) as cm:
                        getattr(self.ses, name)(*args)
                self.assertEqual(str(cm.exception), name + "() is deprecated")
                self.assertEqual(self.ses.get_settings(), before)
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    getattr(self.ses, name)(*args)
                self.assertEqual([str(w.message) for w in caught], [name + "() is deprecated"])
                if effect is not None:
                    with warnings.catch_warnings():
                        warnings.simplefilter("ignore")
                        self.assertTrue(wait_until(lambda: effect(self.ses)))

    def test_do_nothing(self):
        before = self.ses.get_settings()
        for name, arg in (("set_max_half_open_connections", 5), ("set_dht_proxy", proxy_settings()),
                          ("set_web_seed_proxy", proxy_settings())):
            with self.subTest(name=name):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    getattr(self.ses, name)(arg)
                self.assertEqual([str(w.message) for w in caught], [name + "() is deprecated"])
        self.assertEqual(self.ses.get_settings(), before)

    def test_results(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.assertIsInstance(self.ses.status(), quillon.session_status)
            self.assertIsInstance(self.ses.id(), quillon.sha1_hash)
            self.assertIsInstance(self.ses.proxy(), quillon.proxy_type_t.proxy_settings)
            self.assertIsInstance(self.ses.get_pe_settings(), quillon.pe_settings)
            self.ses.set_alert_queue_size_limit(1234)
            self.assertEqual(self.ses.set_alert_queue_size_limit(99), 1234)


NO_DEADLOCK_SCRIPT = r"""
import sys, tempfile, threading, time
sys.path.insert(0, sys.argv[1])
import quillon
import quillon_test as lt
import torrent_fixtures as tf
from session_fixture import quiet_settings

ses = quillon.session(quiet_settings(alert_mask=0x7fffffff))
folder = tempfile.mkdtemp()
params = quillon.load_torrent_buffer(tf.v1_single().data)
params.save_path = folder
params.flags = quillon.torrent_flags.paused
h = ses.add_torrent(params)
notified = []

def notify():
    # Holds the interpreter lock on the session's notify thread for a while.
    notified.append(1)
    time.sleep(0.001)

ses.set_alert_notify(notify)
deadline = time.monotonic() + 5
rounds = 0
while time.monotonic() < deadline and rounds < 300:
    ses.apply_settings({"alert_mask": 0x7fffffff})
    h.resume()
    h.pause()
    assert len(ses.get_torrent_status(lambda st: True)) == 1
    ses.session_state()
    ses.create_peer_class("c%d" % rounds)
    ses.pop_alerts()
    rounds += 1
ses.set_alert_notify(lambda: None)
print("done", rounds, len(notified) > 0)
"""


class threads(unittest.TestCase):
    def test_status_and_state_while_a_notify_callback_runs(self):
        here = os.path.dirname(os.path.abspath(__file__))
        result = subprocess.run([sys.executable, "-c", NO_DEADLOCK_SCRIPT, here], capture_output=True, text=True,
                                timeout=240, env=dict(os.environ))
        self.assertEqual(result.returncode, 0, result.stderr)
        words = result.stdout.split()
        self.assertEqual((words[0], words[2]), ("done", "True"), result.stdout)


if __name__ == "__main__":
    unittest.main()
