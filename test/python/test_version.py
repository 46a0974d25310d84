import unittest

import quillon


class version_constants(unittest.TestCase):
    def test_values(self):
        self.assertEqual(quillon.__version__, "2.1.2.0")
        self.assertEqual(quillon.version, quillon.__version__)
        self.assertEqual((quillon.version_major, quillon.version_minor, quillon.api_version), (2, 1, 1))

    def test_no_third_number(self):
        self.assertFalse(hasattr(quillon, "version_tiny"))


if __name__ == "__main__":
    unittest.main()
