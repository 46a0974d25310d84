"""The ip_filter class: rules, look-ups and exported ranges by address text."""
import unittest

import quillon

WHOLE_V4 = ("0.0.0.0", "255.255.255.255")
WHOLE_V6 = ("::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")


class ip_filter(unittest.TestCase):
    def test_new_filter_allows_everything(self):
        f = quillon.ip_filter()
        self.assertEqual(f.export_filter(), ([WHOLE_V4], [WHOLE_V6]))
        for addr in ["0.0.0.0", "10.1.2.3", "255.255.255.255", "::", "::1", "2001:db8::1"]:
            self.assertEqual(f.access(addr), 0, addr)

    def test_rule_splits_the_ranges(self):
        f = quillon.ip_filter()
        f.add_rule("10.0.0.0", "10.255.255.255", 1)
        cases = [("10.1.2.3", 1), ("10.0.0.0", 1), ("10.255.255.255", 1), ("11.0.0.1", 0), ("9.255.255.255", 0)]
        for addr, flags in cases:
            self.assertEqual(f.access(addr), flags, addr)
        v4, v6 = f.export_filter()
        self.assertEqual(v4, [("0.0.0.0", "9.255.255.255"), ("10.0.0.0", "10.255.255.255"),
                              ("11.0.0.0", "255.255.255.255")])
        self.assertEqual(v6, [WHOLE_V6])

    def test_ipv6_rule_and_bytes_texts(self):
        f = quillon.ip_filter()
        f.add_rule(b"2001:db8::", b"2001:db8::ffff", 4)
        self.assertEqual(f.access("2001:db8::10"), 4)
        self.assertEqual(f.access(b"2001:db9::"), 0)
        self.assertEqual(f.export_filter()[1][1], ("2001:db8::", "2001:db8::ffff"))
        self.assertEqual(f.access("10.0.0.1"), 0)

    def test_flags_are_signed_32_bit(self):
        f = quillon.ip_filter()
        f.add_rule("1.2.3.4", "1.2.3.4", -1)
        self.assertEqual(f.access("1.2.3.4"), -1)
        f.add_rule("1.2.3.5", "1.2.3.5", 2**31 - 1)
        self.assertEqual(f.access("1.2.3.5"), 2**31 - 1)
        for flags in [2**31, -2**31 - 1]:
            with self.assertRaises(OverflowError):
                f.add_rule("1.2.3.6", "1.2.3.6", flags)

    def test_refused_rules_leave_the_filter_unchanged(self):
        f = quillon.ip_filter()
        f.add_rule("10.0.0.0", "10.0.0.255", 1)
        before = f.export_filter()
        cases = [
            ("10.0.0.0", "::1", "bad address cast"),
            ("::1", "10.0.0.0", "bad address cast"),
            ("localhost", "10.0.0.1", "Invalid argument"),
            ("10.0.0.1", "not an address", "Invalid argument"),
            ("10.0.0.1", "10.0.0.256", "Invalid argument"),
        ]
        for start, end, text in cases:
            with self.subTest(start=start, end=end):
                with self.assertRaises(RuntimeError) as raised:
                    f.add_rule(start, end, 1)
                self.assertEqual(str(raised.exception), text)
                self.assertEqual(f.export_filter(), before)

    def test_access_of_a_host_name(self):
        with self.assertRaises(RuntimeError) as raised:
            quillon.ip_filter().access("localhost")
        # The parser's bare text, without Boost's " [system:22]".
        self.assertEqual(str(raised.exception), "Invalid argument")

    def test_argument_types(self):
        f = quillon.ip_filter()
        with self.assertRaises(TypeError):
            f.access(167772161)
        with self.assertRaises(TypeError):
            f.add_rule("10.0.0.0", "10.0.0.1", "1")
        with self.assertRaises(TypeError):
            f.add_rule(start="10.0.0.0", end="10.0.0.1", flags=1)

    def test_filters_are_independent(self):
        a = quillon.ip_filter()
        b = quillon.ip_filter()
        a.add_rule("1.0.0.0", "1.255.255.255", 1)
        self.assertEqual(b.access("1.1.1.1"), 0)


if __name__ == "__main__":
    unittest.main()
