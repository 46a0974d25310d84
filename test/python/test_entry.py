import collections
import enum
import unittest
import warnings

import quillon

ENTRY_MSG = "constructing a bencode entry from anything but int, dict, list, bytes and int-tuple is deprecated"


def round_trip(value):
    """The value as an entry, back in Python (bencode, then bdecode loses preformatted tuples)."""
    return quillon.bdecode(quillon.bencode(value))


class python_to_entry(unittest.TestCase):
    def test_table(self):
        # value, its bencoding, the value read back
        cases = [
            ({b"k": 1}, b"d1:ki1ee", {b"k": 1}),
            ({"k": 1}, b"d1:ki1ee", {b"k": 1}),
            ({b"k": 1, "k": 2}, b"d1:ki1ee", {b"k": 1}),  # a bytes key beats an equal str key
            ({"k": 2, b"k": 1}, b"d1:ki2ee", {b"k": 2}),  # the first in iteration order stays
            ([], b"le", []),
            (b"", b"0:", b""),
            (bytearray(b"xy"), b"2:xy", b"xy"),
            (True, b"i1e", 1),
            (2**63 - 1, b"i9223372036854775807e", 2**63 - 1),
            ((104, 105), b"hi", None),
            ((300, -1), b"\x2c\xff", None),
            ((), b"", None),
        ]
        for value, encoded, back in cases:
            with self.subTest(value=value):
                self.assertEqual(quillon.bencode(value), encoded)
                if back is not None:
                    self.assertEqual(round_trip(value), back)

    def test_module_enum_values_are_ints(self):
        class color(enum.IntEnum):
            red = 7
        self.assertEqual(quillon.bencode(color.red), b"i7e")

    def test_warned_kinds(self):
        cases = [(None, b"0:"), (1.5, b"0:"), ({1, 2}, b"0:"), ("\u00e9", b"2:\xc3\xa9"), (object(), b"0:")]
        for value, encoded in cases:
            with self.subTest(value=value):
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    self.assertEqual(quillon.bencode(value), encoded)
                self.assertEqual([str(w.message) for w in caught], [ENTRY_MSG])
                self.assertIs(caught[0].category, DeprecationWarning)
                self.assertEqual(caught[0].filename, __file__)

    def test_str_value_warns_str_key_does_not(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(DeprecationWarning):
                quillon.bencode({"a": "x"})
            self.assertEqual(quillon.bencode({"a": b"x"}), b"d1:a1:xe")

    def test_errors(self):
        cases = [
            ({1: b"x"}, TypeError),  # key neither bytes nor str
            ((1.5,), TypeError),  # tuple element not an int
            ((2**40,), OverflowError),
            (2**63, OverflowError),
            ({"\ud800": 1}, UnicodeEncodeError),
        ]
        for value, error in cases:
            with self.subTest(value=value):
                with self.assertRaises(error):
                    quillon.bencode(value)

    def test_lone_surrogate_str_value(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with self.assertRaises(UnicodeEncodeError):
                quillon.bencode("\ud800")

    def test_dict_subclass_with_view_items(self):
        with self.assertRaises(TypeError):
            quillon.bencode(collections.OrderedDict(a=1))
        self.assertEqual(quillon.bencode(collections.OrderedDict()), b"de")

    def test_dict_subclass_with_list_items(self):
        class listing(dict):
            def items(self):
                return list(super().items())
        self.assertEqual(quillon.bencode(listing({b"b": 1, b"a": 2})), b"d1:ai2e1:bi1ee")


class entry_to_python(unittest.TestCase):
    def test_preformatted_and_undefined(self):
        import quillon_test as qt
        self.assertEqual(qt.preformatted_entry(b"\x2c\xff"), (44, -1))
        self.assertEqual(qt.preformatted_entry(b""), ())
        self.assertEqual(qt.echo_entry((300, -1)), (44, -1))
        self.assertEqual(qt.undefined_entry(), b"")
        self.assertEqual(qt.entry_pointer(True), 5)
        self.assertIsNone(qt.entry_pointer(False))

    def test_kinds(self):
        self.assertEqual(quillon.bdecode(b"d3:keyli-1e3:valee"), {b"key": [-1, b"val"]})
        self.assertEqual(quillon.bdecode(b"i-9223372036854775808e"), -2**63)


if __name__ == "__main__":
    unittest.main()
