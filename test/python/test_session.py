"""The Python session: construction, settings dictionaries, string settings of any bytes, saved state,
the deprecated setters, and a close that no tracker holds up."""
import gc
import socket
import tempfile
import time
import unittest
import warnings

import quillon
from session_fixture import quiet_session, quiet_settings, wait_until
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


NOT_UTF8 = b"\xff\xfe"


def quietly(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return call()


def proxy(hostname):
    ps = quietly(quillon.proxy_type_t.proxy_settings)
    ps.hostname = hostname
    ps.type = quillon.proxy_type_t.socks5
    ps.port = 1080
    return ps


def stored_setting(ses, name):
    """The bytes the session holds for a string setting, read through the saved state."""
    saved = ses.save_state(flags=quillon.save_state_flags_t.save_settings)
    return saved[b"settings"][name.encode()]


def started_torrent(ses, folder, **extra):
    params = quillon.load_torrent_buffer(v1_single(**extra).data)
    params.save_path = folder
    params.flags = params.flags & ~(quillon.torrent_flags.paused | quillon.torrent_flags.auto_managed)
    return ses.add_torrent(params)


class byte_string_settings(unittest.TestCase):
    """String settings are byte strings: every way into the settings stores the bytes it is given,
    get_settings raises UnicodeDecodeError while one is not UTF-8, and the engine uses them as
    they are."""

    ROUTES = [
        # what is done, the setting it changes, the bytes stored
        ("apply_settings", lambda s: s.apply_settings({"user_agent": NOT_UTF8}), "user_agent", NOT_UTF8),
        ("load_state settings", lambda s: s.load_state({"settings": {"proxy_hostname": NOT_UTF8}}), "proxy_hostname",
         NOT_UTF8),
        ("load_state legacy proxy", lambda s: s.load_state({"proxy": {"hostname": NOT_UTF8}}), "proxy_hostname",
         NOT_UTF8),
        ("set_proxy", lambda s: quietly(lambda: s.set_proxy(proxy(NOT_UTF8))), "proxy_hostname", NOT_UTF8),
        ("set_i2p_proxy", lambda s: quietly(lambda: s.set_i2p_proxy(proxy(NOT_UTF8))), "i2p_hostname", NOT_UTF8),
        ("set_peer_id", lambda s: quietly(lambda: s.set_peer_id(quillon.sha1_hash(b"\xff" * 20))),
         "peer_fingerprint", b"\xff" * 20),
    ]

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        gc.collect()
        self.folder.cleanup()

    def test_routes(self):
        for what, change, name, stored in self.ROUTES:
            with self.subTest(what=what):
                ses = quiet_session()
                change(ses)
                self.assertEqual(stored_setting(ses, name), stored)
                with self.assertRaises(UnicodeDecodeError):
                    ses.get_settings()
                with self.assertRaises(UnicodeDecodeError):
                    ses.session_state().settings
                ses.apply_settings({name: ""})
                self.assertEqual(ses.get_settings()[name], "")
                del ses

    def test_a_session_made_with_one(self):
        ses = quiet_session(user_agent=NOT_UTF8)
        self.assertEqual(stored_setting(ses, "user_agent"), NOT_UTF8)
        with self.assertRaises(UnicodeDecodeError):
            ses.get_settings()

    def test_a_saved_state_holding_one(self):
        quiet = {k.encode(): int(v) if isinstance(v, bool) else v for k, v in quiet_settings().items()}
        state = quillon.bencode({b"settings": dict(quiet, proxy_hostname=NOT_UTF8)})
        params = quillon.read_session_params(state)
        with self.assertRaises(UnicodeDecodeError):
            params.settings
        ses = quillon.session(params)
        self.assertEqual(stored_setting(ses, "proxy_hostname"), NOT_UTF8)

    def test_a_peer_receives_a_peer_id_of_any_bytes(self):
        ses = quiet_session()
        quietly(lambda: ses.set_peer_id(quillon.sha1_hash(b"\xff" * 20)))
        h = started_torrent(ses, self.folder.name)
        self.assertTrue(wait_until(lambda: h.status().state == quillon.torrent_status.downloading, 30))
        with socket.create_connection(("127.0.0.1", ses.listen_port()), timeout=30) as peer:
            peer.sendall(b"\x13BitTorrent protocol" + bytes(8) + v1_single().v1 + b"-PY0000-" + b"7" * 12)
            reply = b""
            while len(reply) < 68:
                chunk = peer.recv(68 - len(reply))
                self.assertTrue(chunk, "the session closed the connection")
                reply += chunk
        self.assertEqual(reply[48:68], b"\xff" * 20)
        del h, ses

    def test_a_user_agent_of_any_bytes_announces(self):
        tracker = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(tracker.close)
        tracker.settimeout(30)
        url = "http://127.0.0.1:%d/announce" % tracker.getsockname()[1]
        ses = quiet_session(user_agent=b"quillon\xff/\xc3")
        h = started_torrent(ses, self.folder.name, announce=url)
        connection, _ = tracker.accept()
        with connection:
            connection.settimeout(30)
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = connection.recv(65536)
                self.assertTrue(chunk, "the session closed the connection")
                request += chunk
        self.assertTrue(request.startswith(b"GET /announce?"), request)
        self.assertIn(b"\r\nUser-Agent: quillon\xff/\xc3\r\n", request)
        del h, ses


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
