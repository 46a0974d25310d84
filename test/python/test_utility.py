import unittest
import warnings

import quillon

ENTRY_MSG = "constructing a bencode entry from anything but int, dict, list, bytes and int-tuple is deprecated"


class bencoding(unittest.TestCase):
    def test_bdecode(self):
        self.assertEqual(quillon.bdecode(b"d1:ai1ee"), {b"a": 1})
        self.assertEqual(quillon.bdecode(bytearray(b"l4:spami-3ee")), [b"spam", -3])

    def test_bdecode_malformed_raises_bare_message(self):
        for data in (b"i1", b"", b"d1:a", b"x"):
            with self.subTest(data=data):
                with self.assertRaises(RuntimeError) as cm:
                    quillon.bdecode(data)
                self.assertNotIn(" [", str(cm.exception))
        with self.assertRaises(RuntimeError) as cm:
            quillon.bdecode(b"i1")
        self.assertEqual(str(cm.exception), "unexpected end of file in bencoded string")

    def test_bdecode_depth_limit(self):
        with self.assertRaises(RuntimeError):
            quillon.bdecode(b"l" * 101 + b"e" * 101)
        value = quillon.bdecode(b"l" * 99 + b"e" * 99)
        for _ in range(98):
            value = value[0]
        self.assertEqual(value, [])

    def test_bdecode_refuses_str(self):
        with self.assertRaises(TypeError):
            quillon.bdecode("i1e")

    def test_bencode(self):
        cases = [
            ({b"b": 1, b"a": 2}, b"d1:ai2e1:bi1ee"),
            ((105, 52, 50, 101), b"i42e"),
            ([1, [b"x"], {}], b"li1el1:xedee"),
            (-7, b"i-7e"),
            (bytearray(b"ab"), b"2:ab"),
            (True, b"i1e"),
        ]
        for value, encoded in cases:
            with self.subTest(value=value):
                self.assertEqual(quillon.bencode(value), encoded)

    def test_bencode_none_warns_and_writes_empty_string(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            self.assertEqual(quillon.bencode(None), b"0:")
        self.assertEqual(len(caught), 1)
        self.assertEqual(str(caught[0].message), ENTRY_MSG)
        self.assertIs(caught[0].category, DeprecationWarning)
        self.assertEqual(caught[0].filename, __file__)

    def test_bencode_self_containing_list(self):
        looped = []
        looped.append(looped)
        with self.assertRaises(RecursionError):
            quillon.bencode(looped)
        looped_dict = {}
        looped_dict[b"k"] = looped_dict
        with self.assertRaises(RecursionError):
            quillon.bencode(looped_dict)
        # The process is alive and the module still works.
        self.assertEqual(quillon.bencode([1]), b"li1ee")

    def test_bencode_nesting_below_the_bound(self):
        nested = []
        for _ in range(900):
            nested = [nested]
        self.assertTrue(quillon.bencode(nested).startswith(b"l" * 901))


class client_identification(unittest.TestCase):
    def call(self, fn, peer_id, message):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = fn(quillon.sha1_hash(peer_id))
        self.assertEqual([str(w.message) for w in caught], [message])
        self.assertIs(caught[0].category, DeprecationWarning)
        self.assertEqual(caught[0].filename, __file__)
        return result

    def test_identify_client(self):
        self.assertEqual(self.call(quillon.identify_client, b"-QZ2120-" + b"x" * 12, "identify_client is deprecated"),
                         "quillon 2.1.2")

    def test_client_fingerprint(self):
        fp = self.call(quillon.client_fingerprint, b"-QZ2120-" + b"x" * 12, "client_fingerprint is deprecated")
        self.assertEqual(str(fp), "-QZ2120-")
        self.assertEqual(fp.minor_version, 1)
        self.assertIsNone(self.call(quillon.client_fingerprint, b"\0" * 20, "client_fingerprint is deprecated"))

    def test_as_errors_nothing_is_returned(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            for fn in (quillon.identify_client, quillon.client_fingerprint):
                with self.assertRaises(DeprecationWarning):
                    fn(quillon.sha1_hash(b"\0" * 20))

    def test_peer_id_must_be_a_hash(self):
        with self.assertRaises(TypeError):
            quillon.identify_client(b"-QZ2120-" + b"x" * 12)


if __name__ == "__main__":
    unittest.main()
