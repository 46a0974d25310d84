import os
import tempfile
import unittest
import warnings

import quillon
import torrent_fixtures as tf


class loading(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def test_file_and_buffer_agree(self):
        for t in (tf.v1_multi(), tf.v2_single(), tf.hybrid_single()):
            path = t.write(self.folder.name)
            for params in (quillon.load_torrent_file(path), quillon.load_torrent_file(path, {}),
                           quillon.load_torrent_buffer(t.data), quillon.load_torrent_buffer(bytearray(t.data), {})):
                with self.subTest(v1=t.v1.hex(), params=params):
                    self.assertIsInstance(params, quillon.add_torrent_params)
                    self.assertEqual(params.ti.info_hashes().v1.to_bytes(), t.v1)
                    self.assertEqual(params.ti.info_hashes().v2.to_bytes(), t.v2)
                    self.assertEqual(params.ti.info_section(), t.info_section)

    def test_outer_keys(self):
        t = tf.v1_single(announce="http://t.example/announce", nodes=[["10.0.0.2", 7]])
        params = quillon.load_torrent_buffer(t.data)
        self.assertEqual(params.trackers, ["http://t.example/announce"])
        self.assertEqual(params.dht_nodes, [("10.0.0.2", 7)])

    def test_limits(self):
        t = tf.v1_multi()
        path = t.write(self.folder.name)
        self.assertEqual(quillon.load_torrent_file(path).ti.num_pieces(), 3)
        cases = [
            (quillon.load_torrent_file, path, {"max_buffer_size": 100}, False),
            (quillon.load_torrent_buffer, t.data, {"max_buffer_size": 100}, True),
            (quillon.load_torrent_file, path, {"max_pieces": 1}, False),
            (quillon.load_torrent_buffer, t.data, {"max_pieces": 1}, False),
            (quillon.load_torrent_buffer, t.data, {"max_decode_tokens": 4}, False),
            (quillon.load_torrent_buffer, t.data, {"other": 1}, True),
        ]
        for load, source, limits, loads in cases:
            with self.subTest(load=load.__name__, limits=limits):
                if loads:
                    self.assertEqual(load(source, limits).ti.num_pieces(), 3)
                else:
                    with self.assertRaises(RuntimeError):
                        load(source, limits)
        with self.assertRaises(TypeError):
            quillon.load_torrent_buffer(t.data, {"max_pieces": "1"})

    def test_failures(self):
        cases = [
            (lambda: quillon.load_torrent_file(os.path.join(self.folder.name, "missing")), RuntimeError),
            (lambda: quillon.load_torrent_buffer(b"d4:infoi1ee"), RuntimeError),
            (lambda: quillon.load_torrent_buffer(b"garbage"), RuntimeError),
            (lambda: quillon.load_torrent_buffer(tf.v1_single().data.decode("latin-1")), TypeError),
            (lambda: quillon.load_torrent_buffer(tf.v1_single().data, [("max_pieces", 1)]), TypeError),
        ]
        for i, (call, error) in enumerate(cases):
            with self.subTest(case=i):
                with self.assertRaises(error) as cm:
                    call()
                self.assertNotIn(" [", str(cm.exception))

    def test_parsed_forms_refuse_every_argument(self):
        t = tf.v1_single()
        for args in [(t.data,), (t.data, {}), (quillon.bdecode(t.data),), (None,)]:
            with self.subTest(args=args):
                with self.assertRaises(TypeError) as cm:
                    quillon.load_torrent_parsed(*args)
                self.assertIn("did not match C++ signature", str(cm.exception))


class add_torrent_params(unittest.TestCase):
    def test_defaults(self):
        params = quillon.add_torrent_params()
        self.assertIsNone(params.ti)
        self.assertEqual((params.trackers, params.dht_nodes, params.name, params.save_path, params.url),
                         ([], [], "", "", ""))
        self.assertIs(params.storage_mode, quillon.storage_mode_t.storage_mode_sparse)
        self.assertTrue(params.info_hashes.v1.is_all_zeros())
        self.assertEqual(int(quillon.storage_mode_t.storage_mode_allocate), 0)

    def test_lists_are_copies(self):
        params = quillon.add_torrent_params()
        params.trackers.append("http://lost.example/")
        params.dht_nodes.append(("h", 1))
        self.assertEqual((params.trackers, params.dht_nodes), ([], []))
        params.trackers = ["http://a.example/"]
        params.dht_nodes = [("h", 1)]
        self.assertEqual((params.trackers, params.dht_nodes), (["http://a.example/"], [("h", 1)]))

    def test_fields_assign(self):
        params = quillon.add_torrent_params()
        params.name, params.save_path, params.url = "n", "/save", "magnet:?"
        params.storage_mode = quillon.storage_mode_t.storage_mode_allocate
        params.flags = 5
        self.assertEqual((params.name, params.save_path, params.url, params.flags), ("n", "/save", "magnet:?", 5))
        self.assertIs(params.storage_mode, quillon.storage_mode_t.storage_mode_allocate)

    def test_info_hashes_refer_into_the_parameters(self):
        params = quillon.add_torrent_params()
        hashes = params.info_hashes
        params.info_hashes = quillon.info_hash_t(quillon.sha1_hash(b"\x01" * 20))
        self.assertEqual(hashes.v1.to_bytes(), b"\x01" * 20)
        hashes.v1.clear()
        self.assertTrue(params.info_hashes.v1.is_all_zeros())

    def test_ti_is_shared(self):
        ti = quillon.torrent_info(tf.v1_single().data)
        params = quillon.add_torrent_params()
        params.ti = ti
        self.assertIs(params.ti, ti)
        params.ti = None
        self.assertIsNone(params.ti)
        # A read gives the shared metadata, not a copy: a change shows in the next read.
        loaded = quillon.load_torrent_buffer(tf.v1_single().data)
        loaded.ti.add_url_seed("http://seed.example/")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.assertEqual(loaded.ti.web_seeds(), [{"url": "http://seed.example/", "auth": ""}])


if __name__ == "__main__":
    unittest.main()
