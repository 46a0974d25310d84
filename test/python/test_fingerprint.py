import unittest
import warnings

import quillon

NAME_MSG = "fingerprint name must be 2 bytes"
VERSION_MSG = "fingerprint version must be a positive integer"


class generate_fingerprint(unittest.TestCase):
    def test_text_forms(self):
        self.assertEqual(quillon.generate_fingerprint("QZ", 1, 2, 10, 0), "-QZ12A0-")
        self.assertEqual(quillon.generate_fingerprint(b"QZ", 0, 0, 0, 35), "-QZ000Z-")
        self.assertEqual(quillon.generate_fingerprint("\u00e9", 1, 0, 0, 0), "-\u00e91000-")
        self.assertEqual(quillon.generate_fingerprint_bytes(b"QZ", 2), b"-QZ2000-")
        self.assertEqual(quillon.generate_fingerprint_bytes(name=bytearray(b"QZ"), major=1, tag=3), b"-QZ1003-")

    def test_versions_past_z(self):
        # The low 8 bits of 55 + v, up to the largest 32-bit version.
        self.assertEqual(quillon.generate_fingerprint("AB", 2**31 - 1, 36, 0, 0), "-AB6[00-")
        self.assertEqual(quillon.generate_fingerprint_bytes(b"AB", 200, 201), b"-AB\xff\x0000-")

    def test_argument_errors(self):
        cases = [
            (("Q", 1, 0, 0, 0), NAME_MSG),
            (("QZX", 1, 0, 0, 0), NAME_MSG),
            (("", 1, 0, 0, 0), NAME_MSG),
            (("QZ", -1, 0, 0, 0), VERSION_MSG),
            (("QZ", 0, 0, 0, -1), VERSION_MSG),
            (("Q", -1, 0, 0, 0), NAME_MSG),  # the name is checked first
        ]
        for args, message in cases:
            with self.subTest(args=args):
                with self.assertRaises(ValueError) as cm:
                    quillon.generate_fingerprint(*args)
                self.assertEqual(str(cm.exception), message)
                with self.assertRaises(ValueError) as cm:
                    quillon.generate_fingerprint_bytes(args[0].encode(), *args[1:])
                self.assertEqual(str(cm.exception), message)

    def test_type_errors(self):
        with self.assertRaises(TypeError):
            quillon.generate_fingerprint_bytes("QZ", 1)
        with self.assertRaises(OverflowError):
            quillon.generate_fingerprint("QZ", 2**31, 0, 0, 0)

    def test_result_that_is_not_utf8(self):
        with self.assertRaises(UnicodeDecodeError):
            quillon.generate_fingerprint(b"\xff\xff", 1, 0, 0, 0)


class fingerprint_class(unittest.TestCase):
    def make(self, *args):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fp = quillon.fingerprint(*args)
        self.assertEqual([str(w.message) for w in caught], ["the fingerprint class is deprecated"])
        self.assertIs(caught[0].category, DeprecationWarning)
        self.assertEqual(caught[0].filename, __file__)
        return fp

    def test_fields_and_text(self):
        fp = self.make("QZ", 1, 0, 0, 0)
        self.assertEqual(str(fp), "-QZ1000-")
        self.assertEqual((fp.major_version, fp.minor_version, fp.revision_version, fp.tag_version), (1, 0, 0, 0))
        with self.assertRaises(AttributeError):
            fp.major_version = 2

    def test_text_of_versions_past_z(self):
        self.assertEqual(str(self.make("AB", 2**31 - 1, 36, 0, 2**31 - 1)), "-AB6[06-")

    def test_name_errors_none_included(self):
        for name in (None, "Q", "QZX"):
            with self.subTest(name=name):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    with self.assertRaises(ValueError) as cm:
                        quillon.fingerprint(name, 1, 0, 0, 0)
                self.assertEqual(str(cm.exception), NAME_MSG)

    def test_version_error(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with self.assertRaises(ValueError) as cm:
                quillon.fingerprint("QZ", 1, -1, 0, 0)
        self.assertEqual(str(cm.exception), VERSION_MSG)

    def test_warning_as_error_builds_nothing(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(DeprecationWarning):
                quillon.fingerprint("QZ", 1, 0, 0, 0)

    def test_no_default_constructor_and_bytes_name_refused(self):
        with self.assertRaises(TypeError):
            quillon.fingerprint()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with self.assertRaises(TypeError):
                quillon.fingerprint(b"QZ", 1, 0, 0, 0)


if __name__ == "__main__":
    unittest.main()
