import sys
import unittest


class import_module(unittest.TestCase):
    def test_imports_under_313(self):
        self.assertEqual(sys.version_info[:2], (3, 13))
        import quillon
        self.assertEqual(quillon.__name__, "quillon")
        self.assertTrue(quillon.__file__.endswith("quillon.cpython-313-x86_64-linux-gnu.so"))


if __name__ == "__main__":
    unittest.main()
