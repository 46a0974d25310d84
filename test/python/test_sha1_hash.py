"""The hash classes sha1_hash, sha256_hash and info_hash_t."""
import gc
import unittest
import warnings

import quillon

# (class, byte length, Python name)
HASH_CLASSES = [(quillon.sha1_hash, 20, "sha1_hash"), (quillon.sha256_hash, 32, "sha256_hash")]

LONG_WARNING = "long hash length. this will work, but is deprecated"


def pattern(n, start=1):
    return bytes((start + i) % 256 for i in range(n))


class hash_classes(unittest.TestCase):
    def call_recording(self, fn, *args):
        """The result of fn(*args) and the texts of the warnings it issued."""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = fn(*args)
        for w in caught:
            self.assertIs(w.category, DeprecationWarning)
            self.assertEqual(w.filename, __file__)
        return result, [str(w.message) for w in caught]

    def test_default_is_all_zeros(self):
        for cls, n, name in HASH_CLASSES:
            with self.subTest(name):
                h = cls()
                self.assertTrue(h.is_all_zeros())
                self.assertEqual(str(h), "0" * (2 * n))
                self.assertEqual(h.to_bytes(), bytes(n))

    def test_bytes_of_exact_length(self):
        for cls, n, name in HASH_CLASSES:
            with self.subTest(name):
                raw = pattern(n, 0xf0)
                h, texts = self.call_recording(cls, raw)
                self.assertEqual(texts, [])
                self.assertEqual(h.to_bytes(), raw)
                self.assertEqual(h.to_string(), h.to_bytes())
                self.assertIs(type(h.to_string()), bytes)
                self.assertEqual(str(h), raw.hex())
                self.assertFalse(h.is_all_zeros())
                self.assertEqual(cls(bytearray(raw)), h)

    def test_short_bytes_are_refused(self):
        for cls, n, name in HASH_CLASSES:
            for raw in [bytes(n - 1), b""]:
                with self.subTest(name, length=len(raw)):
                    with self.assertRaises(ValueError) as raised:
                        cls(raw)
                    self.assertEqual(str(raised.exception), "short hash length")

    def test_long_bytes_warn_once_and_keep_the_first(self):
        for cls, n, name in HASH_CLASSES:
            with self.subTest(name):
                raw = pattern(n + 1)
                h, texts = self.call_recording(cls, raw)
                self.assertEqual(texts, [LONG_WARNING])
                self.assertEqual(h, cls(raw[:n]))

    def test_text_warns_for_text_and_again_for_length(self):
        for cls, n, name in HASH_CLASSES:
            text_warning = "%s('str') is deprecated" % name
            with self.subTest(name):
                h, texts = self.call_recording(cls, "a" * n)
                self.assertEqual(texts, [text_warning])
                self.assertEqual(h.to_bytes(), b"a" * n)
                h, texts = self.call_recording(cls, "a" * (n + 3))
                self.assertEqual(texts, [text_warning, LONG_WARNING])
                self.assertEqual(h.to_bytes(), b"a" * n)
                # Lengths count the UTF-8 bytes: n // 2 two-byte characters fill the hash.
                h, texts = self.call_recording(cls, "\u00e9" * (n // 2))
                self.assertEqual(texts, [text_warning])
                self.assertEqual(h.to_bytes(), "\u00e9".encode() * (n // 2))
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    with self.assertRaises(ValueError):
                        cls("a" * (n - 1))

    def test_warnings_as_errors_make_no_object(self):
        for cls, n, name in HASH_CLASSES:
            for arg, text in [("a" * n, "%s('str') is deprecated" % name), (bytes(n + 1), LONG_WARNING)]:
                with self.subTest(name, arg=arg), warnings.catch_warnings():
                    warnings.simplefilter("error")
                    with self.assertRaises(DeprecationWarning) as raised:
                        cls(arg)
                    self.assertEqual(str(raised.exception), text)

    def test_lone_surrogate_text(self):
        for cls, n, name in HASH_CLASSES:
            with self.subTest(name), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                with self.assertRaises(UnicodeEncodeError):
                    cls("\ud800" * n)

    def test_other_argument_types(self):
        for cls, n, name in HASH_CLASSES:
            for arg in [None, 5, [0] * n]:
                with self.subTest(name, arg=arg):
                    with self.assertRaises(TypeError):
                        cls(arg)

    def test_order_is_unsigned_bytewise(self):
        for cls, n, name in HASH_CLASSES:
            ordered = [bytes(n), bytes(n - 1) + b"\x01", b"\x01" + bytes(n - 1), b"\x7f" + b"\xff" * (n - 1),
                       b"\x80" + bytes(n - 1), b"\xff" * n]
            hashes = [cls(raw) for raw in ordered]
            with self.subTest(name):
                for i, a in enumerate(hashes):
                    for j, b in enumerate(hashes):
                        self.assertEqual(a < b, i < j, (i, j))
                        self.assertEqual(a == b, i == j, (i, j))
                        self.assertEqual(a != b, i != j, (i, j))

    def test_python_hash_is_the_first_four_bytes_little_endian(self):
        cases = [(b"\x01\x02\x03\x04", 0x04030201), (b"\x00\x00\x00\x80", -2**31),
                 (b"\xfe\xff\xff\xff", -2), (b"\xff\xff\xff\xff", -2)]  # Python turns -1 into -2
        for cls, n, name in HASH_CLASSES:
            for head, expected in cases:
                with self.subTest(name, head=head):
                    self.assertEqual(hash(cls(head + pattern(n - 4))), expected)
            self.assertEqual(len({cls(pattern(n)): 1, cls(pattern(n)): 2}), 1)

    def test_clear_in_place(self):
        for cls, n, name in HASH_CLASSES:
            h = cls(pattern(n))
            h.clear()
            self.assertTrue(h.is_all_zeros())
            self.assertEqual(h, cls())

    def test_peer_id_is_sha1_hash(self):
        self.assertIs(quillon.peer_id, quillon.sha1_hash)


class info_hash_t(unittest.TestCase):
    def setUp(self):
        self.h1 = quillon.sha1_hash(pattern(20, 0x10))
        self.h2 = quillon.sha256_hash(pattern(32, 0xa0))

    def test_protocol_version(self):
        self.assertEqual(int(quillon.protocol_version.V1), 0)
        self.assertEqual(int(quillon.protocol_version.V2), 1)

    def test_constructors(self):
        cases = [
            (quillon.info_hash_t(), False, False),
            (quillon.info_hash_t(self.h1), True, False),
            (quillon.info_hash_t(sha1_hash=self.h1), True, False),
            (quillon.info_hash_t(self.h2), False, True),
            (quillon.info_hash_t(sha256_hash=self.h2), False, True),
            (quillon.info_hash_t(self.h1, self.h2), True, True),
            (quillon.info_hash_t(sha1_hash=self.h1, sha256_hash=self.h2), True, True),
        ]
        V1, V2 = quillon.protocol_version.V1, quillon.protocol_version.V2
        for ih, v1, v2 in cases:
            with self.subTest(v1=v1, v2=v2):
                self.assertEqual((ih.has_v1(), ih.has_v2()), (v1, v2))
                self.assertEqual((ih.has(V1), ih.has(V2)), (v1, v2))
                self.assertEqual(ih.v1, self.h1 if v1 else quillon.sha1_hash())
                self.assertEqual(ih.v2, self.h2 if v2 else quillon.sha256_hash())

    def test_zero_hashes_compare_equal(self):
        self.assertEqual(quillon.info_hash_t(), quillon.info_hash_t(quillon.sha1_hash()))
        self.assertFalse(quillon.info_hash_t(quillon.sha1_hash()).has_v1())

    def test_get_and_get_best(self):
        V1, V2 = quillon.protocol_version.V1, quillon.protocol_version.V2
        truncated = quillon.sha1_hash(self.h2.to_bytes()[:20])
        both = quillon.info_hash_t(self.h1, self.h2)
        self.assertEqual(both.get(V1), self.h1)
        self.assertEqual(both.get(V2), truncated)
        self.assertEqual(both.get_best(), truncated)
        self.assertEqual(quillon.info_hash_t(self.h1).get_best(), self.h1)
        self.assertIsInstance(both.get(V2), quillon.sha1_hash)

    def test_v1_and_v2_are_live_references(self):
        ih = quillon.info_hash_t(self.h1, self.h2)
        ih.v2.clear()
        self.assertFalse(ih.has_v2())
        self.assertEqual(ih.get_best(), self.h1)
        v1 = quillon.info_hash_t(self.h1).v1
        gc.collect()
        self.assertEqual(v1, self.h1)
        with self.assertRaises(AttributeError):
            ih.v1 = self.h1

    def test_order_by_v1_then_v2(self):
        low1, high1 = quillon.sha1_hash(bytes(20)), quillon.sha1_hash(b"\x80" + bytes(19))
        low2, high2 = quillon.sha256_hash(bytes(32)), quillon.sha256_hash(b"\x01" + bytes(31))
        ordered = [quillon.info_hash_t(low1, low2), quillon.info_hash_t(low1, high2),
                   quillon.info_hash_t(high1, low2), quillon.info_hash_t(high1, high2)]
        for i, a in enumerate(ordered):
            for j, b in enumerate(ordered):
                self.assertEqual(a < b, i < j, (i, j))
                self.assertEqual(a == b, i == j, (i, j))
                self.assertEqual(a != b, i != j, (i, j))

    def test_python_hash_xors_the_first_words(self):
        h1 = quillon.sha1_hash(b"\x01\x02\x03\x04" + bytes(16))
        h2 = quillon.sha256_hash(b"\x10\x20\x30\x40" + bytes(28))
        self.assertEqual(hash(quillon.info_hash_t(h1, h2)), 0x04030201 ^ 0x40302010)
        self.assertEqual(hash(quillon.info_hash_t(h1)), 0x04030201)
        high = quillon.sha1_hash(b"\x00\x00\x00\x80" + bytes(16))
        self.assertEqual(hash(quillon.info_hash_t(high)), -2**31)


if __name__ == "__main__":
    unittest.main()
