import unittest
import warnings

import quillon
import torrent_fixtures as tf

V1 = bytes(range(20))
V2 = bytes(range(100, 132))
BTIH = "xt=urn:btih:" + V1.hex()
BTMH = "xt=urn:btmh:1220" + V2.hex()


def parse_dict(link):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return quillon.parse_magnet_uri_dict(link)


class parsing(unittest.TestCase):
    # link, v1, v2, name, trackers
    LINKS = [
        ("magnet:?" + BTIH, V1, bytes(32), "", []),
        ("magnet:?" + BTMH, bytes(20), V2, "", []),
        ("magnet:?" + BTIH + "&" + BTMH, V1, V2, "", []),
        ("magnet:?" + BTIH + "&dn=a%20name&tr=udp%3A%2F%2Ft.example%3A1&tr=http://u.example/a&ws=http://w.example/",
         V1, bytes(32), "a name", ["udp://t.example:1", "http://u.example/a"]),
    ]

    def test_links(self):
        for link, v1, v2, name, trackers in self.LINKS:
            with self.subTest(link=link):
                params = quillon.parse_magnet_uri(link)
                self.assertIsInstance(params, quillon.add_torrent_params)
                self.assertEqual(params.info_hashes.v1.to_bytes(), v1)
                self.assertEqual(params.info_hashes.v2.to_bytes(), v2)
                self.assertEqual((params.name, params.trackers), (name, trackers))
                self.assertIsNone(params.ti)

    def test_round_trip(self):
        for link, *_ in self.LINKS:
            with self.subTest(link=link):
                params = quillon.parse_magnet_uri(link)
                again = quillon.parse_magnet_uri(quillon.make_magnet_uri(params))
                self.assertEqual(again.info_hashes, params.info_hashes)
                self.assertEqual((again.name, again.trackers), (params.name, params.trackers))

    def test_bad_links(self):
        for link in ["", "http://example.com/", "magnet:?dn=no-hash", "magnet:?xt=urn:btih:zz"]:
            with self.subTest(link=link):
                with self.assertRaises(RuntimeError) as cm:
                    quillon.parse_magnet_uri(link)
                self.assertNotIn(" [", str(cm.exception))
                with self.assertRaises(RuntimeError):
                    parse_dict(link)

    def test_wrong_argument_types(self):
        for call in [lambda: quillon.parse_magnet_uri({}), lambda: quillon.make_magnet_uri({})]:
            with self.assertRaises(TypeError):
                call()


class dictionary_form(unittest.TestCase):
    def test_keys_in_order(self):
        d = parse_dict("magnet:?" + BTIH + "&dn=n&tr=http://t.example/a&dht=10.0.0.1:6881")
        self.assertEqual(list(d), ["trackers", "dht_nodes", "info_hashes", "info_hash", "name", "save_path",
                                   "storage_mode", "url", "flags"])
        self.assertEqual(d["trackers"], ["http://t.example/a"])
        self.assertEqual(d["dht_nodes"], [("10.0.0.1", 6881)])
        self.assertEqual((d["info_hashes"], d["info_hash"]), (V1, V1))
        self.assertEqual((d["name"], d["save_path"], d["url"]), ("n", "", ""))
        self.assertIs(d["storage_mode"], quillon.storage_mode_t.storage_mode_sparse)
        self.assertEqual(d["flags"], quillon.add_torrent_params().flags)

    def test_v2_hash(self):
        for link in ["magnet:?" + BTMH, "magnet:?" + BTIH + "&" + BTMH]:
            with self.subTest(link=link):
                d = parse_dict(link)
                self.assertEqual((d["info_hashes"], d["info_hash"]), (V2, V2[:20]))

    def test_warning(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            quillon.parse_magnet_uri_dict("magnet:?" + BTIH)
        self.assertEqual([str(w.message) for w in caught], ["parse_magnet_uri_dict() is deprecated"])
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(DeprecationWarning):
                quillon.parse_magnet_uri_dict("not a link")


class from_metadata(unittest.TestCase):
    def test_torrent_info(self):
        for t in (tf.v1_single(), tf.v2_single(), tf.hybrid_single()):
            with self.subTest(v1=t.v1.hex()):
                ti = quillon.torrent_info(t.data)
                params = quillon.parse_magnet_uri(quillon.make_magnet_uri(ti))
                self.assertEqual(params.info_hashes, ti.info_hashes())
                self.assertEqual(params.name, ti.name())


if __name__ == "__main__":
    unittest.main()
