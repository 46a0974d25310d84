import datetime
import time
import unittest

import quillon_test as qt

td = datetime.timedelta


class durations(unittest.TestCase):
    def test_table(self):
        cases = [
            (qt.nanoseconds(1_500_000_000), td(seconds=1.5)),
            (qt.nanoseconds(1_999), td(microseconds=1)),
            (qt.nanoseconds(-1_500_000_000), td(seconds=-1.5)),
            (qt.nanoseconds(0), td(0)),
            (qt.seconds32(90), td(seconds=90)),
            (qt.seconds64(90), td(seconds=90)),
            (qt.microseconds(2_500_000), td(seconds=2.5)),
        ]
        for value, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(value, expected)


class time_points(unittest.TestCase):
    def test_unset_points_are_none(self):
        for value in (qt.steady_point(0), qt.steady_point(-5), qt.steady_point32(0), qt.steady_point32(-1)):
            self.assertIsNone(value)

    def test_now_is_local_now(self):
        for value in (qt.steady_now_plus(0), qt.steady_now32()):
            self.assertIsInstance(value, datetime.datetime)
            self.assertIsNone(value.tzinfo)
            self.assertLess(abs(value - datetime.datetime.now()), td(seconds=2))

    def test_offsets(self):
        later = qt.steady_now_plus(3600 * 10**9)
        self.assertLess(abs(later - datetime.datetime.now() - td(hours=1)), td(seconds=2))

    def test_point_past_the_calendar_raises(self):
        with self.assertRaises(OverflowError):
            qt.steady_max()

    def test_ptime(self):
        self.assertEqual(qt.ptime(2001, 2, 3, 4, 5, 6, 789000), datetime.datetime(2001, 2, 3, 4, 5, 6))
        self.assertEqual(qt.optional_ptime(True), datetime.datetime(2001, 2, 3, 4, 5, 6))
        self.assertIsNone(qt.optional_ptime(False))

    def test_optional_int(self):
        self.assertEqual(qt.optional_int(True), 42)
        self.assertIsNone(qt.optional_int(False))


if __name__ == "__main__":
    unittest.main()
