import gc
import os
import tempfile
import unittest
import warnings

import quillon
import torrent_fixtures as tf


def quiet(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn()


def recorded(fn):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn()
    return result, [str(w.message) for w in caught]


def decoded(root):
    """The root dict as quillon.bdecode gives it: bytes keys and strings."""
    return quillon.bdecode(tf.bencode(root))


class constructors(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.folder.cleanup()

    def test_bytes_path_and_dict_agree(self):
        for t in (tf.v1_multi(), tf.v2_single(), tf.hybrid_single()):
            with self.subTest(info=sorted(t.root["info"])):
                path = t.write(self.folder.name)
                made = [
                    quillon.torrent_info(t.data),
                    quillon.torrent_info(bytearray(t.data)),
                    quillon.torrent_info(path),
                    quillon.torrent_info(decoded(t.root)),
                    quillon.torrent_info(t.data, {}),
                    quillon.torrent_info(path, {}),
                    quillon.torrent_info(decoded(t.root), {}),
                ]
                for ti in made:
                    self.assertEqual(ti.info_hashes().v1.to_bytes(), t.v1)
                    self.assertEqual(ti.info_hashes().v2.to_bytes(), t.v2)
                    self.assertEqual(ti.info_section(), t.info_section)
                    self.assertEqual(ti.info_hashes(), made[0].info_hashes())

    def test_hashes_alone(self):
        v2 = bytes(range(32))
        cases = [
            (quillon.torrent_info(quillon.sha256_hash(v2)), v2[:20]),
            (quillon.torrent_info(quillon.sha1_hash(v2[:20])), v2[:20]),
            (quillon.torrent_info(info_hash=quillon.info_hash_t(quillon.sha1_hash(b"\x07" * 20))), b"\x07" * 20),
        ]
        for ti, best in cases:
            self.assertEqual(ti.info_hash().to_bytes(), best)
            self.assertFalse(ti.is_valid())
            self.assertEqual(ti.num_pieces(), 0)

    def test_copy_is_independent(self):
        ti = quillon.torrent_info(tf.v1_multi().data)
        copy = quillon.torrent_info(ti=ti)
        copy.add_tracker("http://tracker.example/announce")
        self.assertEqual(quiet(lambda: len(list(ti.trackers()))), 0)
        self.assertEqual(copy.info_hashes(), ti.info_hashes())

    def test_limits(self):
        t = tf.v1_multi()
        path = t.write(self.folder.name)
        cases = [
            ({}, True),
            ({"max_pieces": 3}, True),
            ({"max_pieces": 1}, False),
            ({"max_pieces": 1, "unknown key": 7}, False),
            ({"unknown key": 7}, True),
            ({"max_decode_depth": 1}, False),
            ({"max_decode_tokens": 5}, False),
        ]
        for limits, loads in cases:
            for source in (t.data, path, decoded(t.root)):
                with self.subTest(limits=limits, source=type(source).__name__):
                    if loads:
                        self.assertEqual(quillon.torrent_info(source, limits).num_pieces(), 3)
                    else:
                        with self.assertRaises(RuntimeError):
                            quillon.torrent_info(source, limits)
        with self.assertRaises(RuntimeError):
            quillon.torrent_info(path, {"max_buffer_size": 100})
        self.assertEqual(quillon.torrent_info(t.data, {"max_buffer_size": 100}).num_pieces(), 3)

    def test_bad_limits_values(self):
        t = tf.v1_single()
        with self.assertRaises(TypeError):
            quillon.torrent_info(t.data, {"max_pieces": "many"})
        with self.assertRaises(TypeError):
            quillon.torrent_info(t.data, {1: 2})
        with self.assertRaises(OverflowError):
            quillon.torrent_info(t.data, {"max_pieces": 2**40})
        with self.assertRaises(TypeError):
            quillon.torrent_info(t.data, [("max_pieces", 1)])

    def test_failures(self):
        cases = [
            (b"not bencoded", RuntimeError),
            (os.path.join(self.folder.name, "missing.torrent"), RuntimeError),
            ({b"info": {b"name": b"x"}}, RuntimeError),
            (1, TypeError),
        ]
        for arg, error in cases:
            with self.subTest(arg=arg):
                with self.assertRaises(error) as cm:
                    quillon.torrent_info(arg)
                self.assertNotIn(" [", str(cm.exception))


class queries(unittest.TestCase):
    def test_fields(self):
        t = tf.v1_multi(comment="a comment", **{"created by": "maker", "creation date": 1234567})
        ti = quillon.torrent_info(t.data)
        self.assertEqual(ti.name(), "multi")
        self.assertEqual((ti.comment(), ti.creator(), ti.creation_date()), ("a comment", "maker", 1234567))
        self.assertEqual((ti.total_size(), ti.size_on_disk(), ti.piece_length(), ti.num_pieces()), (40768, 40768, 16384, 3))
        self.assertEqual(ti.num_files(), 3)
        self.assertTrue(ti.is_valid())
        self.assertFalse(ti.priv())
        self.assertFalse(ti.is_i2p())
        self.assertEqual(ti.ssl_cert(), "")
        self.assertEqual(ti.similar_torrents(), [])
        self.assertEqual(ti.collections(), [])
        self.assertEqual(quiet(ti.metadata), t.info_section)
        self.assertEqual(quiet(ti.metadata_size), len(t.info_section))

    def test_piece_hashes_and_sizes(self):
        t = tf.v1_multi()
        ti = quillon.torrent_info(t.data)
        pieces = t.root["info"]["pieces"]
        self.assertEqual(ti.hash_for_piece(1), pieces[20:40])
        self.assertEqual(ti.piece_size(0), 16384)
        self.assertEqual(ti.piece_size(2), 40768 - 2 * 16384)
        # A v2-only torrent has no v1 piece hashes: zeros, never bytes of the info section.
        v2_only = (
            b"d4:infod9:file treed1:xd0:d6:lengthi1638400e11:pieces root32:" + b"\x11" * 32
            + b"eee12:meta versioni2e4:name1:x12:piece lengthi16384eee"
        )
        v2 = quillon.torrent_info(v2_only)
        for piece in (0, 1, 99):
            self.assertEqual(v2.hash_for_piece(piece), bytes(20))
        cases = [
            (ti.hash_for_piece, -1, "piece index out of range"),
            (ti.hash_for_piece, 3, "piece index out of range"),
            (ti.piece_size, 3, "invalid piece index"),
            (ti.piece_size, -1, "invalid piece index"),
        ]
        for method, index, text in cases:
            with self.subTest(method=method.__name__, index=index):
                with self.assertRaises(IndexError) as cm:
                    method(index)
                self.assertEqual(str(cm.exception), text)
        with self.assertRaises(IndexError) as cm:
            quiet(lambda: ti.file_at(3))
        self.assertEqual(str(cm.exception), "invalid file index")

    def test_maps(self):
        ti = quillon.torrent_info(tf.v1_multi().data)
        slices = ti.map_block(1, 0, 16384)
        self.assertEqual([(s.file_index, s.offset, s.size) for s in slices], [(0, 16384, 3616), (1, 0, 12000), (2, 0, 768)])
        request = ti.map_file(1, 100, 50)
        self.assertEqual((request.piece, request.start, request.length), (1, 3716, 50))
        end = ti.map_file(3, 0, 1)
        self.assertEqual(end.piece, 3)
        s = quillon.file_slice()
        self.assertEqual((s.file_index, s.offset, s.size), (0, 0, 0))
        s.size = 5
        self.assertEqual(s.size, 5)
        with self.assertRaises(AttributeError):
            s.file_index = 1

    def test_file_entry(self):
        ti = quillon.torrent_info(tf.v1_multi().data)
        entry, caught = recorded(lambda: ti.file_at(1))
        self.assertEqual(caught, ["file_at() is deprecated"])
        self.assertEqual(entry.path, "multi/dir/f1.bin")
        (size, offset), caught = recorded(lambda: (entry.size, entry.offset))
        self.assertEqual((size, offset), (12000, 20000))
        self.assertEqual(caught, ["file_entry is deprecated"] * 2)
        hash_ref = entry.filehash
        del entry
        gc.collect()
        self.assertTrue(hash_ref.is_all_zeros())


class web_seeds_and_nodes(unittest.TestCase):
    def test_web_seeds(self):
        ti = quillon.torrent_info(tf.v1_single().data)
        ti.add_url_seed("http://seed.example/f", "user:pw", [("X-A", "1")])
        seeds, caught = recorded(ti.web_seeds)
        self.assertEqual(seeds, [{"url": "http://seed.example/f", "auth": "user:pw"}])
        self.assertEqual(caught, ["web_seeds() is deprecated"])
        _, caught = recorded(lambda: ti.add_http_seed("http://other.example/"))
        self.assertEqual(caught, ["add_http_seed() is deprecated"])
        self.assertEqual(quiet(ti.web_seeds), seeds)

    def test_set_web_seeds(self):
        ti = quillon.torrent_info(tf.v1_single().data)
        ti.add_url_seed("http://seed.example/f")
        with self.assertRaises(KeyError):
            quiet(lambda: ti.set_web_seeds([{"url": "http://new.example/"}]))
        with self.assertRaises(TypeError):
            quiet(lambda: ti.set_web_seeds([{"url": "http://new.example/", "auth": 5}]))
        self.assertEqual(quiet(ti.web_seeds), [{"url": "http://seed.example/f", "auth": ""}])
        quiet(lambda: ti.set_web_seeds([{"url": "u1", "auth": "a1"}, [("url", "u2"), ("auth", "")]]))
        self.assertEqual(quiet(ti.web_seeds), [{"url": "u1", "auth": "a1"}, {"url": "u2", "auth": ""}])

    def test_nodes(self):
        ti = quillon.torrent_info(tf.v1_single(nodes=[["10.0.0.1", 6881]]).data)
        _, caught = recorded(lambda: ti.add_node("router.example", 1))
        self.assertEqual(caught, ["add_node() is deprecated"])
        nodes, caught = recorded(ti.nodes)
        self.assertEqual(nodes, [("10.0.0.1", 6881), ("router.example", 1)])
        self.assertEqual(caught, ["nodes() is deprecated"])

    def test_merkle_tree(self):
        ti = quillon.torrent_info(tf.v1_single().data)
        tree, caught = recorded(ti.merkle_tree)
        self.assertEqual(tree, [])
        self.assertEqual(caught, ["merkle_tree() is deprecated", "get_merkle_tree is deprecated"])
        _, caught = recorded(lambda: ti.set_merkle_tree(tree))
        self.assertEqual(caught, ["set_merkle_tree() is deprecated", "set_merkle_tree is deprecated"])
        cases = [([b"\x01" * 20], "invalid size of merkle tree hashes"), ([b"\x01" * 19], "short hash length")]
        for hashes, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as cm:
                    quiet(lambda: ti.set_merkle_tree(hashes))
                self.assertEqual(str(cm.exception), text)
        self.assertFalse(quiet(ti.is_merkle_torrent))


class trackers(unittest.TestCase):
    def test_add_tracker(self):
        ti = quillon.torrent_info(tf.v1_single().data)
        ti.add_tracker("udp://tracker.example:6969/announce", 5)
        ti.add_tracker("udp://tracker.example:6969/announce", 1)
        ti.add_tracker("udp://bad tracker.example:6969/announce")
        ti.add_tracker(url="http://first.example/announce", tier=0, source=quillon.tracker_source.source_torrent)
        entries, caught = recorded(lambda: list(ti.trackers()))
        self.assertEqual(caught, ["trackers() is deprecated"])
        self.assertEqual([(e.url, e.tier, e.source) for e in entries],
                         [("http://first.example/announce", 0, 1), ("udp://tracker.example:6969/announce", 5, 2)])
        entries[1].tier = 9
        self.assertEqual(quiet(lambda: [e.tier for e in ti.trackers()]), [0, 5])

    def test_enums_take_only_members(self):
        ti = quillon.torrent_info(tf.v1_single().data)
        with self.assertRaises(TypeError):
            ti.add_tracker("http://a.example/announce", 0, 2)
        self.assertEqual([int(quillon.protocol_version.V1), int(quillon.protocol_version.V2)], [0, 1])
        sources = quillon.tracker_source
        self.assertEqual([int(sources.source_torrent), int(sources.source_client), int(sources.source_magnet_link),
                          int(sources.source_tex)], [1, 2, 4, 8])
        events = quillon.event_t
        self.assertEqual([int(events.none), int(events.completed), int(events.started), int(events.stopped),
                          int(events.paused)], [0, 1, 2, 3, 4])
        self.assertFalse(hasattr(quillon, "source_tex"))

    def test_announce_entry(self):
        ae = quillon.announce_entry("udp://tracker.example:1")
        cases = [
            ("message", "", "message is deprecated"),
            ("fails", 0, "fails is deprecated"),
            ("scrape_complete", 0, "scrape_complete is deprecated"),
            ("updating", False, "updating is deprecated"),
            ("next_announce", None, "next_announce is deprecated"),
            ("send_stats", False, "send_stats is deprecated"),
        ]
        for name, value, text in cases:
            with self.subTest(name=name):
                got, caught = recorded(lambda: getattr(ae, name))
                self.assertEqual(got, value)
                self.assertEqual(caught, [text])
        self.assertEqual(quiet(lambda: ae.last_error.value()), 0)
        working, caught = recorded(ae.is_working)
        self.assertFalse(working)
        self.assertEqual(caught, ["is_working() is deprecated", "is_working is deprecated"])
        self.assertTrue(quiet(lambda: ae.can_announce(False)))
        self.assertEqual(quiet(ae.next_announce_in), 0)
        self.assertEqual((ae.tier, ae.fail_limit, ae.source, ae.verified, ae.trackerid), (0, 0, 0, False, ""))
        ae.tier = 255
        with self.assertRaises(OverflowError):
            ae.tier = 256
        self.assertEqual(ae.tier, 255)
        ae.url = "  http://x.example/"
        quiet(ae.trim)
        self.assertEqual(ae.url, "http://x.example/")
        with self.assertRaises(TypeError):
            quillon.announce_entry()


class file_lists(unittest.TestCase):
    def test_rename(self):
        ti = quillon.torrent_info(tf.v1_multi().data)
        before = quiet(ti.files)
        _, caught = recorded(lambda: ti.rename_file(0, "multi/dir/renamed.bin"))
        self.assertEqual(caught, ["rename_file() is deprecated"])
        self.assertEqual(quiet(ti.files).file_path(0), "multi/dir/renamed.bin")
        self.assertEqual(quiet(ti.orig_files).file_path(0), "multi/dir/f0.bin")
        self.assertEqual(ti.layout().file_path(0), "multi/dir/f0.bin")
        self.assertEqual(before.file_path(0), "multi/dir/f0.bin")
        self.assertEqual((ti.num_files(), ti.total_size()), (3, 40768))
        with self.assertRaises(IndexError):
            quiet(lambda: ti.rename_file(3, "x"))

    def test_lists_of_a_torrent_info_refuse_changes(self):
        ti = quillon.torrent_info(tf.v1_multi().data)
        quiet(lambda: ti.rename_file(1, "multi/dir/renamed.bin"))
        changes = [
            lambda fs: fs.set_num_pieces(10**6),
            lambda fs: fs.set_piece_length(0),
            lambda fs: fs.add_file("multi/extra", 1),
            lambda fs: fs.add_file(b"multi/extra", 1),
            lambda fs: fs.set_name("other"),
            lambda fs: fs.rename_file(0, "multi/x"),
        ]
        for name, fs in [("layout", ti.layout()), ("files", quiet(ti.files)), ("orig_files", quiet(ti.orig_files))]:
            for i, change in enumerate(changes):
                with self.subTest(name=name, change=i):
                    with self.assertRaises(TypeError) as cm:
                        quiet(lambda: change(fs))
                    self.assertEqual(str(cm.exception),
                                     "this file_storage belongs to a torrent_info and cannot be changed")
        self.assertEqual((ti.num_pieces(), ti.piece_length(), ti.num_files(), ti.name()), (3, 16384, 3, "multi"))
        self.assertEqual(quiet(ti.files).file_path(0), "multi/dir/f0.bin")
        self.assertEqual(ti.hash_for_piece(2), tf.v1_multi().root["info"]["pieces"][40:60])

    def test_references_outlive_their_owner(self):
        layout = quillon.torrent_info(tf.v1_multi().data).layout()
        gc.collect()
        self.assertEqual(layout.file_path(2), "multi/dir/f2.bin")

    def test_a_remap_keeps_older_lists_valid(self):
        ti = quillon.torrent_info(tf.v1_multi().data)
        quiet(lambda: ti.rename_file(0, "multi/dir/renamed.bin"))
        renamed = quiet(ti.files)
        other = quillon.file_storage()
        other.add_file("whole/one.bin", 40768)
        quiet(lambda: ti.remap_files(other))
        gc.collect()
        self.assertEqual(renamed.file_path(0), "multi/dir/renamed.bin")
        self.assertEqual(renamed.num_files(), 3)
        self.assertEqual(quiet(ti.files).file_path(0), "whole/one.bin")
        self.assertEqual(ti.name(), "whole")

    def test_deprecated_as_errors_change_nothing(self):
        ti = quillon.torrent_info(tf.v1_multi().data)
        ti.add_url_seed("http://seed.example/")
        cases = [
            lambda: ti.rename_file(0, "multi/x"),
            lambda: ti.remap_files(quillon.file_storage()),
            lambda: ti.set_web_seeds([]),
            lambda: ti.set_merkle_tree([]),
            lambda: ti.add_node("h", 1),
            lambda: ti.add_http_seed("http://other.example/"),
            lambda: ti.files(),
            lambda: ti.trackers(),
            lambda: ti.web_seeds(),
        ]
        for i, fn in enumerate(cases):
            with self.subTest(case=i):
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaises(DeprecationWarning):
                        fn()
        self.assertEqual(ti.layout().file_path(0), "multi/dir/f0.bin")
        self.assertEqual(quiet(ti.files).file_path(0), "multi/dir/f0.bin")
        self.assertEqual(quiet(ti.web_seeds), [{"url": "http://seed.example/", "auth": ""}])
        self.assertEqual(quiet(ti.nodes), [])


if __name__ == "__main__":
    unittest.main()
