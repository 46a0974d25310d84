"""session's torrent methods: add_torrent in its three forms, async_add_torrent, add_magnet_uri, removing,
finding and listing (the status queries are test_session_methods.py's)."""
import unittest
import warnings

import quillon
import torrent_fixtures as tf
import session_fixture
from session_fixture import wait_until

MISSING_SAVE_PATH = "save_path must be set in add_torrent_params"


def paused_params(t, folder):
    params = quillon.load_torrent_buffer(t.data)
    params.save_path = folder
    params.flags = quillon.torrent_flags.paused
    return params


def wait_for_alert_of(ses, kind, timeout_rounds=100):
    for _ in range(timeout_rounds):
        ses.wait_for_alert(100)
        for a in ses.pop_alerts():
            if isinstance(a, kind):
                return a
    raise AssertionError("no %s arrived" % kind.__name__)


class session_case(session_fixture.session_case):
    session_settings = {"alert_mask": 0x7fffffff}


class adding(session_case):
    def test_add_torrent_object(self):
        t = tf.v1_single()
        params = paused_params(t, self.folder.name)
        ti = quillon.torrent_info(t.data)
        params.ti = ti
        h = self.ses.add_torrent(params)
        self.assertTrue(h.is_valid())
        self.assertEqual(h.info_hash().to_bytes(), t.v1)
        # The engine holds its own copy of the metadata.
        self.assertIsNot(h.torrent_file(), ti)
        ti.add_tracker("http://late.example/announce")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.assertEqual(list(h.torrent_file().trackers()), [])
        self.assertEqual(self.ses.get_torrents(), [h])

    def test_empty_save_path(self):
        params = paused_params(tf.v1_single(), "")
        for call, error in ((self.ses.add_torrent, KeyError), (self.ses.async_add_torrent, ValueError)):
            with self.subTest(call=call.__name__):
                with self.assertRaises(error) as cm:
                    call(params)
                self.assertEqual(cm.exception.args[0], MISSING_SAVE_PATH)
        for call in (self.ses.add_torrent, self.ses.async_add_torrent):
            with self.subTest(call=call.__name__, form="dict"):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    with self.assertRaises(KeyError) as cm:
                        call({"ti": params.ti})
                self.assertEqual(cm.exception.args[0], MISSING_SAVE_PATH)
        self.assertEqual(self.ses.get_torrents(), [])

    def test_duplicates(self):
        t = tf.v1_single()
        params = paused_params(t, self.folder.name)
        h = self.ses.add_torrent(params)
        self.assertEqual(self.ses.add_torrent(params), h)
        params.flags = params.flags | quillon.torrent_flags.duplicate_is_error
        with self.assertRaises(RuntimeError) as cm:
            self.ses.add_torrent(params)
        self.assertEqual(str(cm.exception), "torrent already exists in session")
        self.assertEqual(self.ses.get_torrents(), [h])

    def test_dictionary_forms_warn(self):
        t = tf.v1_single()
        d = {"ti": quillon.torrent_info(t.data), "save_path": self.folder.name, "flags": quillon.torrent_flags.paused}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            h = self.ses.add_torrent(d)
            self.ses.async_add_torrent(dict(d, ti=quillon.torrent_info(tf.v1_single(2000).data)))
        self.assertEqual([str(w.message) for w in caught],
                         ["add_torrent(dict) is deprecated", "async_add_torrent(dict) is deprecated"])
        self.assertEqual(h.info_hash().to_bytes(), t.v1)
        self.assertTrue(wait_until(lambda: len(self.ses.get_torrents()) == 2))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(DeprecationWarning):
                self.ses.add_torrent(dict(d, ti=quillon.torrent_info(tf.v1_single(3000).data)))
        self.assertEqual(len(self.ses.get_torrents()), 2)

    def test_async_result_as_alert(self):
        t = tf.v1_single()
        self.ses.async_add_torrent(paused_params(t, self.folder.name))
        a = wait_for_alert_of(self.ses, quillon.add_torrent_alert)
        self.assertEqual(a.error.value(), 0)
        self.assertEqual(a.handle.info_hash().to_bytes(), t.v1)
        bad = paused_params(t, self.folder.name)
        bad.flags = bad.flags | quillon.torrent_flags.duplicate_is_error
        self.ses.async_add_torrent(bad)
        a = wait_for_alert_of(self.ses, quillon.add_torrent_alert)
        self.assertEqual(a.error.message(), "torrent already exists in session")

    def test_legacy_form(self):
        t = tf.v1_single()
        ti = quillon.torrent_info(t.data)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            h = self.ses.add_torrent(ti, self.folder.name, paused=True)
        self.assertEqual([str(w.message) for w in caught], ["add_torrent() is deprecated"])
        self.assertEqual(h.info_hash().to_bytes(), t.v1)
        self.assertTrue(h.status().paused)

    def test_add_magnet_uri(self):
        link = "magnet:?xt=urn:btih:" + "ab" * 20 + "&dn=m"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            h = quillon.add_magnet_uri(self.ses, link, {"save_path": self.folder.name})
        self.assertEqual([str(w.message) for w in caught], ["add_magnet_uri() is deprecated"])
        self.assertTrue(h.is_valid())
        self.assertEqual(h.info_hash().to_bytes(), bytes.fromhex("ab" * 20))
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with self.assertRaises(KeyError) as cm:
                quillon.add_magnet_uri(self.ses, link, {})
            self.assertEqual(cm.exception.args[0], MISSING_SAVE_PATH)
            with self.assertRaises(RuntimeError):
                quillon.add_magnet_uri(self.ses, "magnet:?dn=nothing", {"save_path": self.folder.name})
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(DeprecationWarning):
                quillon.add_magnet_uri(self.ses, "magnet:?xt=urn:btih:" + "cd" * 20, {"save_path": "."})
        self.assertEqual(self.ses.get_torrents(), [h])


    def test_dictionary_forms_warn_before_converting(self):
        link = "magnet:?xt=urn:btih:" + "ef" * 20
        calls = [
            ("add_torrent", "add_torrent(dict) is deprecated", self.ses.add_torrent),
            ("async_add_torrent", "async_add_torrent(dict) is deprecated", self.ses.async_add_torrent),
            ("add_magnet_uri", "add_magnet_uri() is deprecated",
             lambda d: quillon.add_magnet_uri(self.ses, link, d)),
        ]
        for name, warning, call in calls:
            with self.subTest(call=name):
                # As an error the warning ends the call before the dictionary is read.
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaises(DeprecationWarning) as cm:
                        call({"bogus": 1})
                self.assertEqual(str(cm.exception), warning)
                # Otherwise the conversion follows it, with its own error and warnings after it.
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    with self.assertRaises(KeyError) as cm:
                        call({"url": link, "bogus": 1})
                self.assertEqual(cm.exception.args[0], "unknown name in torrent params: bogus")
                self.assertEqual([str(w.message) for w in caught], [warning, "the url member is deprecated"])
        self.assertEqual(self.ses.get_torrents(), [])


class finding(session_case):
    def test_find_and_list_in_session_order(self):
        torrents = [tf.v1_single(), tf.v2_single(), tf.hybrid_single()]
        handles = [self.ses.add_torrent(paused_params(t, self.folder.name)) for t in torrents]
        self.assertEqual(self.ses.get_torrents(), handles)
        v1, v2, hybrid = torrents
        self.assertEqual(self.ses.find_torrent(quillon.sha1_hash(v1.v1)), handles[0])
        self.assertEqual(self.ses.find_torrent(quillon.sha256_hash(v2.v2)), handles[1])
        self.assertEqual(self.ses.find_torrent(quillon.sha256_hash(hybrid.v2)), handles[2])
        self.assertEqual(self.ses.find_torrent(quillon.sha1_hash(hybrid.v1)), handles[2])
        self.assertFalse(self.ses.find_torrent(quillon.sha1_hash(b"\x07" * 20)).is_valid())

    def test_remove(self):
        h = self.ses.add_torrent(paused_params(tf.v1_single(), self.folder.name))
        self.ses.remove_torrent(h)
        self.assertTrue(wait_until(lambda: self.ses.get_torrents() == []))
        with self.assertRaises(RuntimeError) as cm:
            self.ses.remove_torrent(quillon.torrent_handle(), quillon.session.delete_files)
        self.assertEqual(str(cm.exception), "invalid torrent handle used")


if __name__ == "__main__":
    unittest.main()
