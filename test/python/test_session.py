"""The Python session: construction, settings dictionaries, saved state, the deprecated setters, and
a close that no tracker holds up."""
import gc
import socket
import tempfile
import time
import unittest
import warnings

import quillon
from session_fixture import quiet_session, quiet_settings
from torrent_fixtures import v1_single

FOUR_SERVICES = ["enable_dht", "enable_lsd", "enable_upnp", "enable_natpmp"]


class construction(unittest.TestCase):
    def test_from_a_settings_dict(self):
        ses = quiet_session(user_agent="quillon test", connections_limit=42)
        settings = ses.get_settings()
        self.assertEqual(settings["user_agent"], "quillon test")
        self.assertEqual(settings["connections_limit"], 42)
        self.assertEqual(settings["listen_interfaces"], "127.0.0.1:0")
        self.assertEqual([settings[k] for k in FOUR_SERVICES], [False] * 4)

    def test_legacy_form(self):
        # Without start_default_features the four services stay off.
        ses = quillon.session(flags=1)
        settings = ses.get_settings()
        self.assertEqual(settings["alert_mask"], 1)
        self.assertEqual(settings["peer_fingerprint"], "-QZ0100-")
        self.assertEqual([settings[k] for k in FOUR_SERVICES], [False] * 4)

    def test_legacy_form_with_a_fingerprint_and_mask(self):
        ses = quillon.session(quillon.fingerprint("AB", 1, 2, 3, 4), flags=1, alert_mask=0x41)
        settings = ses.get_settings()
        self.assertEqual(settings["peer_fingerprint"], "-AB1234-")
        self.assertEqual(settings["alert_mask"], 0x41)

    def test_from_session_params(self):
        params = quillon.session_params(quiet_settings(user_agent="from params"))
        self.assertEqual(quillon.session(params).get_settings()["user_agent"], "from params")

    def test_unknown_setting_name(self):
        with self.assertRaises(KeyError) as raised:
            quillon.session(quiet_settings(no_such_setting=1))
        self.assertEqual(raised.exception.args[0], "unknown name in settings_pack: no_such_setting")

    def test_empty_dict_with_and_without_plugins(self):
        for flags in (0, 1):
            with self.subTest(flags=flags):
                ses = quillon.session(quiet_settings(), flags)
                self.assertEqual(ses.get_settings()["connections_limit"],
                                 quillon.default_settings()["connections_limit"])

    def test_dict_subclass(self):
        class settings_dict(dict):
            pass

        ses = quillon.session(settings_dict(quiet_settings(user_agent="subclass")))
        self.assertEqual(ses.get_settings()["user_agent"], "subclass")
        ses.apply_settings(settings_dict(user_agent="applied"))
        self.assertEqual(ses.get_settings()["user_agent"], "applied")

    def test_argument_matching_no_form(self):
        with self.assertRaises(TypeError):
            quillon.session(5)


class settings(unittest.TestCase):
    # (key given, value given, key read back, value read back)
    APPLIED = [
        ("alert_mask", 2**32 + 5, "alert_mask", 5),
        ("user_agent", "agent/1.0", "user_agent", "agent/1.0"),
        ("peer_tos", 0x20, "peer_dscp", 0x20),
        ("enable_incoming_utp", False, "enable_incoming_utp", False),
        ("connections_limit", True, "connections_limit", 1),
    ]
    # Values of the wrong type, passed over without a word: (key, value).
    SKIPPED = [
        ("alert_mask", "not a number"),
        ("alert_mask", 2**70),
        ("user_agent", 5),
        ("enable_incoming_utp", "yes"),
        ("connections_limit", 1.5),
    ]

    def test_applied_values(self):
        ses = quiet_session()
        for key, value, stored_key, stored in self.APPLIED:
            with self.subTest(key=key, value=value):
                ses.apply_settings({key: value})
                self.assertEqual(ses.get_settings()[stored_key], stored)

    def test_skipped_values(self):
        ses = quiet_session()
        before = ses.get_settings()
        for key, value in self.SKIPPED:
            with self.subTest(key=key, value=value):
                ses.apply_settings({key: value, "user_agent": "still applied"})
                after = ses.get_settings()
                self.assertEqual(after["user_agent"], "still applied")
                if key != "user_agent":
                    self.assertEqual(after[key], before[key])

    def test_keys(self):
        ses = quiet_session()
        # A bytes key names the setting, but its value is looked up under the str form.
        ses.apply_settings({b"user_agent": "from bytes"})
        self.assertNotEqual(ses.get_settings()["user_agent"], "from bytes")
        with self.assertRaises(TypeError):
            ses.apply_settings({5: "not a name"})

    def test_every_setting_is_read(self):
        settings = quiet_session().get_settings()
        self.assertEqual(len(settings), 266)
        self.assertNotIn("peer_tos", settings)
        self.assertIn("peer_dscp", settings)

    def test_unknown_name_applies_nothing(self):
        ses = quiet_session()
        with self.assertRaisesRegex(KeyError, "unknown name in settings_pack: bogus"):
            ses.apply_settings({"user_agent": "never", "bogus": 1})
        self.assertNotEqual(ses.get_settings()["user_agent"], "never")

    def test_presets_and_defaults_are_dicts(self):
        defaults = quillon.default_settings()
        self.assertIsInstance(defaults, dict)
        self.assertEqual(defaults["connections_limit"], quiet_session().get_settings()["connections_limit"])
        for preset in (quillon.high_performance_seed(), quillon.min_memory_usage()):
            self.assertIsInstance(preset, dict)
            self.assertTrue(preset)
            self.assertLess(len(preset), len(defaults))


class state(unittest.TestCase):
    def test_save_and_load_round_trip(self):
        first = quiet_session(user_agent="saved agent", connections_limit=77)
        saved = first.save_state()
        self.assertIsInstance(saved, dict)
        second = quiet_session()
        second.load_state(saved)
        settings = second.get_settings()
        self.assertEqual(settings["connections_limit"], 77)

    def test_save_state_takes_flags_by_keyword_only(self):
        ses = quiet_session(connections_limit=77)
        self.assertIn(b"settings", ses.save_state(flags=quillon.save_state_flags_t.save_settings))
        self.assertNotIn(b"settings", ses.save_state(flags=quillon.save_state_flags_t.save_dht_state))

    def test_undecodable_state_loads_nothing(self):
        ses = quiet_session(connections_limit=55)
        nested = {}
        for _ in range(150):
            nested = {b"settings": nested}
        ses.load_state(nested)
        ses.load_state({b"settings": 5})
        self.assertEqual(ses.get_settings()["connections_limit"], 55)


class closing(unittest.TestCase):
    def test_a_websocket_tracker_that_never_answers_does_not_hold_the_close(self):
        # Takes the connection and never answers the upgrade.
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(30)
        url = "ws://127.0.0.1:%d" % listener.getsockname()[1]
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)

        ses = quiet_session(stop_tracker_timeout=1)
        params = quillon.load_torrent_buffer(v1_single(announce=url).data)
        params.save_path = folder.name
        params.flags = params.flags & ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
        ses.add_torrent(params)
        connection, _ = listener.accept()
        self.addCleanup(connection.close)
        # The upgrade request is on its way, and will stay unanswered.
        time.sleep(0.2)

        start = time.monotonic()
        del ses
        gc.collect()
        self.assertLess(time.monotonic() - start, 2)


class deprecated(unittest.TestCase):
    def test_warnings_as_errors(self):
        ses = quiet_session()
        for name, call in [("outgoing_ports", lambda: ses.outgoing_ports(6000, 6010)),
                           ("listen_on", lambda: ses.listen_on(6881, 6891))]:
            with self.subTest(name):
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaisesRegex(DeprecationWarning, f"^{name}\\(\\) is deprecated$"):
                        call()
        self.assertEqual(ses.get_settings()["outgoing_port"], 0)

    def test_outgoing_ports(self):
        ses = quiet_session()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ses.outgoing_ports(6000, 6010)
        settings = ses.get_settings()
        self.assertEqual((settings["outgoing_port"], settings["num_outgoing_ports"]), (6000, 10))

    def test_listen_on_failure_raises_the_bare_message(self):
        ses = quiet_session()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with self.assertRaises(RuntimeError) as raised:
                ses.listen_on(0, 0, "not an address")
        self.assertNotIn("[", str(raised.exception))
        self.assertEqual(ses.get_settings()["listen_interfaces"], "127.0.0.1:0")


if __name__ == "__main__":
    unittest.main()
