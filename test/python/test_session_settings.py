"""Settings enumerations and the deprecated proxy, DHT and encryption settings classes."""
import unittest
import warnings

import quillon
from session_fixture import quiet_session

ENUM_CLASSES = ["choking_algorithm_t", "seed_choking_algorithm_t", "mmap_write_mode_t", "suggest_mode_t",
                "io_buffer_mode_t", "bandwidth_mixed_algo_t", "enc_policy", "enc_level", "proxy_type_t"]

# Numbers with two names, and the name each shows as.
SHARED_NUMBERS = [
    ("choking_algorithm_t", 2, "auto_expand_choker", "rate_based_choker"),
    ("io_buffer_mode_t", 2, "disable_os_cache_for_aligned_files", "disable_os_cache"),
    ("enc_policy", 0, "pe_forced", "forced"),
    ("enc_policy", 1, "pe_enabled", "enabled"),
    ("enc_policy", 2, "pe_disabled", "disabled"),
    ("enc_level", 1, "pe_plaintext", "plaintext"),
    ("enc_level", 2, "pe_rc4", "rc4"),
    ("enc_level", 3, "pe_both", "both"),
]

# (class, warning, attribute defaults the text singles out)
RECORDS = [
    (quillon.proxy_type_t.proxy_settings, "proxy_settings is deprecated",
     {"hostname": "", "port": 0, "username": "", "password": "", "type": quillon.proxy_type_t.none,
      "proxy_peer_connections": True, "proxy_hostnames": True}),
    (quillon.dht_settings, "dht_settings is deprecated",
     {"max_peers_reply": 100, "search_branching": 5, "block_timeout": 300, "item_lifetime": 0,
      "restrict_routing_ips": True, "privacy_lookups": False, "read_only": False}),
    (quillon.pe_settings, "pe_settings is deprecated",
     {"out_enc_policy": 1, "in_enc_policy": 1, "allowed_enc_level": 3, "prefer_rc4": False}),
]


def new_record(cls):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return cls()


class settings_enums(unittest.TestCase):
    def test_values_are_int_instances_of_their_class(self):
        for name in ENUM_CLASSES:
            cls = getattr(quillon, name)
            with self.subTest(name):
                self.assertTrue(issubclass(cls, int))
                self.assertTrue(cls.names)
                for value_name, value in cls.names.items():
                    self.assertIs(type(value), cls)
                    self.assertIs(getattr(cls, value_name), value)

    def test_shared_numbers_show_as_the_later_name(self):
        for class_name, number, earlier, later in SHARED_NUMBERS:
            cls = getattr(quillon, class_name)
            with self.subTest(class_name, number=number):
                self.assertEqual(getattr(cls, earlier), number)
                self.assertEqual(getattr(cls, later), number)
                self.assertEqual(getattr(cls, earlier), getattr(cls, later))
                # values is what a number coming from the engine converts through.
                self.assertIs(cls.values[number], getattr(cls, later))
                self.assertEqual(str(cls.values[number]), later)

    def test_gaps_have_no_name(self):
        for cls in [quillon.choking_algorithm_t, quillon.io_buffer_mode_t]:
            with self.subTest(cls.__name__):
                self.assertNotIn(1, cls.values)
                self.assertEqual(cls(1), 1)
                self.assertIs(type(cls(1)), cls)

    def test_singled_out_numbers(self):
        self.assertEqual(quillon.choking_algorithm_t.bittyrant_choker, 3)
        self.assertEqual(quillon.enc_level.both, 3)
        self.assertEqual(quillon.proxy_type_t.i2p_proxy, 6)
        self.assertEqual(quillon.io_buffer_mode_t.write_through, 3)

    def test_a_stored_proxy_type_reads_back_as_its_byte(self):
        # The record keeps the setting as a byte; the numbers with no name come back as numbers of
        # the enumeration, whatever the byte.
        ses = quiet_session()
        for stored, byte in [(-1, 255), (255, 255), (7, 7), (quillon.proxy_type_t.http, 4)]:
            with self.subTest(stored=stored):
                ses.apply_settings({"proxy_type": stored})
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    read = ses.proxy().type
                self.assertEqual(read, byte)
                self.assertIs(type(read), quillon.proxy_type_t)

    def test_proxy_settings_lives_inside_proxy_type_t(self):
        self.assertIs(quillon.proxy_type_t.proxy_type, quillon.proxy_type_t)
        self.assertTrue(isinstance(quillon.proxy_type_t.proxy_settings, type))
        self.assertFalse(hasattr(quillon, "proxy_settings"))
        self.assertTrue(hasattr(quillon, "dht_settings"))
        self.assertTrue(hasattr(quillon, "pe_settings"))


class deprecated_settings_classes(unittest.TestCase):
    def test_construction_warns_and_gives_defaults(self):
        for cls, text, defaults in RECORDS:
            with self.subTest(text), warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                record = cls()
                self.assertEqual([str(w.message) for w in caught], [text])
                self.assertIs(caught[0].category, DeprecationWarning)
                self.assertEqual(caught[0].filename, __file__)
                for name, value in defaults.items():
                    self.assertEqual(getattr(record, name), value, name)
                    self.assertIs(type(getattr(record, name)), type(value), name)

    def test_warning_as_error_makes_no_record(self):
        for cls, text, _ in RECORDS:
            with self.subTest(text), warnings.catch_warnings():
                warnings.simplefilter("error")
                with self.assertRaises(DeprecationWarning) as raised:
                    cls()
                self.assertEqual(str(raised.exception), text)

    def test_attributes_are_writable(self):
        proxy = new_record(quillon.proxy_type_t.proxy_settings)
        proxy.hostname = "proxy.example"
        proxy.username = b"user"
        proxy.port = 65535
        proxy.type = quillon.proxy_type_t.socks5_pw
        proxy.proxy_hostnames = False
        self.assertEqual((proxy.hostname, proxy.username, proxy.port), ("proxy.example", "user", 65535))
        self.assertIs(proxy.type, quillon.proxy_type_t.socks5_pw)
        self.assertFalse(proxy.proxy_hostnames)

        dht = new_record(quillon.dht_settings)
        dht.max_peers_reply = 7
        dht.read_only = True
        self.assertEqual((dht.max_peers_reply, dht.read_only), (7, True))

        pe = new_record(quillon.pe_settings)
        pe.out_enc_policy = quillon.enc_policy.disabled
        pe.allowed_enc_level = 255
        self.assertEqual((pe.out_enc_policy, pe.allowed_enc_level), (2, 255))
        self.assertIs(type(pe.out_enc_policy), int)

    def test_bad_values_leave_the_record(self):
        cases = [
            (quillon.proxy_type_t.proxy_settings, "port", "80", TypeError),
            (quillon.proxy_type_t.proxy_settings, "port", 70000, OverflowError),
            (quillon.proxy_type_t.proxy_settings, "port", -1, OverflowError),
            (quillon.proxy_type_t.proxy_settings, "type", 2, TypeError),
            (quillon.proxy_type_t.proxy_settings, "hostname", 5, TypeError),
            (quillon.pe_settings, "out_enc_policy", 256, OverflowError),
            (quillon.dht_settings, "block_timeout", 2**31, OverflowError),
            (quillon.dht_settings, "max_torrents", 1.5, TypeError),
        ]
        for cls, name, value, error in cases:
            record = new_record(cls)
            before = getattr(record, name)
            with self.subTest(name=name, value=value):
                with self.assertRaises(error):
                    setattr(record, name, value)
                self.assertEqual(getattr(record, name), before)

    def test_records_are_independent(self):
        a = new_record(quillon.dht_settings)
        b = new_record(quillon.dht_settings)
        a.max_torrents = 1
        self.assertEqual(b.max_torrents, 2000)


if __name__ == "__main__":
    unittest.main()
