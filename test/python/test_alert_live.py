"""Alerts a live session posts on loopback, read through their classes."""
import gc
import tempfile
import time
import unittest

import quillon_test as lt
from session_fixture import quiet_settings, wait_until
from test_torrent_handle_live import seeding_torrent


def batches(ses, timeout=10.0):
    """Each popped batch until the deadline; a batch is readable until the next one is popped."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ses.wait_for_alert(100)
        yield ses.pop_alerts()


def batch_with(ses, cls):
    for batch in batches(ses):
        if of_class(batch, cls):
            return batch
    raise AssertionError("no %s arrived" % cls.__name__)


def of_class(alerts, cls):
    return [a for a in alerts if type(a) is cls]


class session_alerts(unittest.TestCase):
    def test_listen_succeeded_for_tcp_and_udp(self):
        ses = lt.session(quiet_settings(alert_mask=lt.alert_category.status))
        listening = {}
        for batch in batches(ses):
            for a in of_class(batch, lt.listen_succeeded_alert):
                self.assertEqual(a.address, "127.0.0.1")
                self.assertGreater(a.port, 0)
                self.assertEqual(a.endpoint, (a.address, a.port))
                self.assertIsInstance(a.sock_type, lt.listen_succeeded_alert_socket_type_t)
                self.assertEqual(str(a), a.message())
                listening[a.socket_type.name] = a.sock_type
            if len(listening) == 2:
                break
        self.assertEqual(sorted(listening), ["tcp", "udp"])
        self.assertEqual(listening["tcp"], lt.listen_succeeded_alert_socket_type_t.tcp)

    def test_session_stats_values_follow_the_metric_table(self):
        ses = lt.session(quiet_settings(alert_mask=0))
        lt.post_session_stats(ses)
        # The header may come in the batch before the values.
        headers = 0
        for alerts in batches(ses):
            headers += len(of_class(alerts, lt.session_stats_header_alert))
            if of_class(alerts, lt.session_stats_alert):
                break
        self.assertEqual(headers, 1)
        values = of_class(alerts, lt.session_stats_alert)[0].values
        self.assertEqual(list(values), [m.name for m in lt.session_stats_metrics()])
        self.assertTrue(all(type(v) is int for v in values.values()))

    def test_dht_stats_without_a_dht_has_empty_lists(self):
        ses = lt.session(quiet_settings(alert_mask=0))
        lt.post_dht_stats(ses)
        a = of_class(batch_with(ses, lt.dht_stats_alert), lt.dht_stats_alert)[0]
        self.assertEqual((a.active_requests, a.routing_table), ([], []))


class torrent_alerts(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        _, params = seeding_torrent(self.folder.name)
        self.ses = lt.session(quiet_settings(alert_mask=lt.alert_category.status))
        self.h = self.ses.add_torrent(params)

    def tearDown(self):
        del self.h
        del self.ses
        gc.collect()
        self.folder.cleanup()

    def test_state_update_and_the_torrent_of_an_alert(self):
        self.assertTrue(wait_until(lambda: self.h.status().state == lt.torrent_status.seeding))
        self.h.post_status()
        alerts = batch_with(self.ses, lt.state_update_alert)
        update = of_class(alerts, lt.state_update_alert)[0]
        self.assertEqual([(s.name, s.state) for s in update.status], [("multi", lt.torrent_status.seeding)])
        self.assertEqual(update.status[0].handle, self.h)
        self.h.pause()
        for a in of_class(batch_with(self.ses, lt.torrent_paused_alert), lt.torrent_paused_alert):
            self.assertEqual(a.handle, self.h)
            self.assertEqual(a.torrent_name, "multi")


if __name__ == "__main__":
    unittest.main()
