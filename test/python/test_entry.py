import collections
import enum
import json
import os
import subprocess
import sys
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


# Runs in a fresh interpreter, which a conversion overflowing its thread's stack kills: each call
# of the table runs on a thread of 256 KiB, with values nested 999 levels deep (just within the
# conversion's bound; json.dumps takes them there) and deeper.
SMALL_STACK_CHILD = r"""
import hashlib, json, tempfile, threading, warnings
import quillon, quillon_test
import torrent_fixtures as tf
from session_fixture import quiet_session

def nested(depth, kind):
    value = 1
    for _ in range(depth):
        value = [value] if kind == "list" else {b"k": value}
    return value

def looped(kind):
    value = [] if kind == "list" else {}
    if kind == "list":
        value.append(value)
    else:
        value[b"k"] = value
    return value

deep_list, deep_dict = nested(999, "list"), nested(999, "dict")
encoded_list = b"l" * 999 + b"i1e" + b"e" * 999
encoded_dict = b"d1:k" * 999 + b"i1e" + b"e" * 999
ses = quiet_session()
folder = tempfile.TemporaryDirectory()
calls = {
    "bencode list": lambda: quillon.bencode(deep_list) == encoded_list,
    "bencode dict": lambda: quillon.bencode(deep_dict) == encoded_dict,
    "entry and back": lambda: quillon.bencode(quillon_test.echo_entry(deep_dict)) == encoded_dict,
    "bdecode": lambda: quillon.bencode(quillon.bdecode(b"l" * 99 + b"e" * 99)) == b"l" * 99 + b"e" * 99,
    "1000 levels": lambda: quillon.bencode(nested(1000, "list")),
    "a list that holds itself": lambda: quillon.bencode(looped("list")),
    "a dict that holds itself": lambda: quillon.bencode(looped("dict")),
    "dht_put_immutable_item": lambda: str(ses.dht_put_immutable_item(deep_list))
                                      == hashlib.sha1(encoded_list).hexdigest(),
    "load_state": lambda: ses.load_state(deep_dict),
    "torrent_info": lambda: quillon.torrent_info(deep_dict),
    "read_session_params": lambda: quillon.read_session_params(deep_dict),
    "add_torrent resume data": lambda: ses.add_torrent(quillon.torrent_info(tf.v1_single().data), folder.name,
                                                       deep_dict).is_valid(),
}
results = {}
warnings.simplefilter("ignore", DeprecationWarning)

def call_each():
    for name, call in calls.items():
        try:
            results[name] = call()
        except Exception as e:
            results[name] = "%s: %s" % (type(e).__name__, e)

threading.stack_size(256 * 1024)
worker = threading.Thread(target=call_each)
worker.start()
worker.join()
print(json.dumps(results))
"""


class deep_values_on_a_small_stack(unittest.TestCase):
    def test_calls(self):
        here = os.path.dirname(os.path.abspath(__file__))
        child = subprocess.run([sys.executable, "-c", SMALL_STACK_CHILD], cwd=here, capture_output=True, text=True,
                               timeout=120)
        self.assertEqual(child.returncode, 0, child.stderr)
        deeper = "RecursionError: bencode entry nested deeper than 1000 levels"
        undecodable = "RuntimeError: bencoded nesting depth exceeded"
        self.assertEqual(json.loads(child.stdout), {
            "bencode list": True,
            "bencode dict": True,
            "entry and back": True,
            "bdecode": True,
            "1000 levels": deeper,
            "a list that holds itself": deeper,
            "a dict that holds itself": deeper,
            "dht_put_immutable_item": True,
            "load_state": None,
            "torrent_info": undecodable,
            "read_session_params": undecodable,
            "add_torrent resume data": True,
        })


if __name__ == "__main__":
    unittest.main()
