import unittest

import quillon_test as qt


class endpoints(unittest.TestCase):
    def test_round_trips(self):
        for value in (("10.0.0.1", 6881), ("::1", 80), ("0.0.0.0", 0), ("fe80::1", 65535)):
            with self.subTest(value=value):
                self.assertEqual(qt.echo_tcp_endpoint(value), value)
                self.assertEqual(qt.echo_udp_endpoint(value), value)
        self.assertEqual(qt.address_of(("10.0.0.1", 1)), "10.0.0.1")

    def test_not_convertible(self):
        for value in (("localhost", 1), ["10.0.0.1", 1], ("10.0.0.1",), ("10.0.0.1", 1, 2), (1, 1),
                      ("10.0.0.1", "1"), ("\ud800", 1), ("10.0.0.1", 1.0)):
            with self.subTest(value=value):
                with self.assertRaises(TypeError):
                    qt.echo_tcp_endpoint(value)

    def test_port_out_of_range(self):
        for port in (70000, -1):
            with self.subTest(port=port):
                with self.assertRaises(OverflowError):
                    qt.echo_tcp_endpoint(("10.0.0.1", port))


class pairs_and_sequences(unittest.TestCase):
    def test_pairs(self):
        self.assertEqual(qt.echo_int_pair((1, -2)), (1, -2))
        self.assertEqual(qt.echo_string_int_pair(("a", 3)), ("a", 3))
        self.assertEqual(qt.echo_string_pair((b"x", "y")), ("x", "y"))
        for refused in ([1, 2], (1, 2, 3), (1,)):
            with self.subTest(refused=refused):
                with self.assertRaises(TypeError):
                    qt.echo_int_pair(refused)

    def test_vectors(self):
        self.assertEqual(qt.echo_int_vector([]), [])
        self.assertEqual(qt.echo_int_vector([3, -1, 2]), [3, -1, 2])
        self.assertEqual(qt.echo_string_vector(["a", b"b", ""]), ["a", "b", ""])
        self.assertEqual(qt.echo_tcp_endpoint_vector([("::1", 1), ("1.2.3.4", 2)]), [("::1", 1), ("1.2.3.4", 2)])
        self.assertEqual(qt.echo_string_int_pair_vector([("a", 1)]), [("a", 1)])
        self.assertEqual(qt.echo_priority_vector([0, 4, 7]), [0, 4, 7])
        self.assertEqual(qt.echo_piece_priority((-1, 255)), (-1, 255))
        with self.assertRaises(OverflowError):
            qt.echo_piece_priority((0, 300))
        with self.assertRaises(TypeError):
            qt.echo_int_vector((1, 2))

    def test_bad_element_names_the_types(self):
        with self.assertRaises(TypeError) as cm:
            qt.echo_int_vector([1, "x"])
        self.assertIn("str", str(cm.exception))

    def test_char_vector(self):
        self.assertEqual(qt.echo_char_vector(["ab", "c"]), ["a", "c"])
        self.assertEqual(qt.echo_char_vector(["ab", ""])[0], "a")
        with self.assertRaises(UnicodeDecodeError):
            qt.high_chars()
        with self.assertRaises(UnicodeEncodeError):
            qt.echo_char_vector(["\ud800"])

    def test_file_map(self):
        self.assertEqual(qt.echo_file_map({3: "b", 0: "a"}), {0: "a", 3: "b"})
        self.assertEqual(list(qt.echo_file_map({3: "b", 0: "a"})), [0, 3])
        with self.assertRaises(TypeError):
            qt.echo_file_map({"x": "a"})


class bitfields(unittest.TestCase):
    def test_bit_order_and_round_trip(self):
        bits = [False] * 10
        bits[0] = bits[9] = True
        self.assertEqual(qt.echo_bitfield(bits), bits)
        self.assertEqual(qt.echo_piece_bitfield(bits), bits)
        self.assertEqual(qt.echo_bitfield([]), [])

    def test_element_truth(self):
        self.assertEqual(qt.echo_bitfield([True, 1, 2, False, 0, None]), [True, True, True, False, False, False])
        for bad in ("x", 1.5):
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError):
                    qt.echo_bitfield([bad])


class integers(unittest.TestCase):
    def test_index_types(self):
        self.assertEqual(qt.echo_piece_index(-1), -1)
        self.assertEqual(qt.echo_file_index(True), 1)
        self.assertEqual(qt.echo_queue_position(2**31 - 1), 2**31 - 1)
        self.assertEqual(qt.echo_port_mapping(0), 0)
        self.assertEqual(qt.echo_class(4294967295), 4294967295)
        self.assertEqual(qt.echo_priority(255), 255)

    def test_ranges(self):
        cases = [(qt.echo_priority, 300), (qt.echo_priority, -1), (qt.echo_piece_index, 2**31),
                 (qt.echo_class, 2**32), (qt.echo_flags8, 256)]
        for fn, value in cases:
            with self.subTest(fn=fn.__name__, value=value):
                with self.assertRaises(OverflowError):
                    fn(value)

    def test_numbers_that_are_not_ints(self):
        with self.assertRaises(TypeError):
            qt.echo_piece_index(1.0)
        with self.assertRaises(TypeError):
            qt.echo_piece_index("1")

    def test_flags_reach_python_as_low_31_bits(self):
        self.assertEqual(qt.all_flags8(), 255)
        self.assertEqual(qt.all_flags32(), 2147483647)
        self.assertEqual(qt.all_flags64(), 2147483647)
        self.assertEqual(qt.echo_flags32(0x80000001), 1)
        self.assertEqual(qt.echo_flags64(2**40 + 5), 5)
        self.assertEqual(qt.echo_flags8(0x81), 0x81)


class byte_strings(unittest.TestCase):
    def test_bytes_marker(self):
        self.assertEqual(qt.echo_bytes(b"a\0\xff"), b"a\0\xff")
        self.assertEqual(qt.echo_bytes(bytearray(b"xy")), b"xy")
        with self.assertRaises(TypeError):
            qt.echo_bytes("xy")

    def test_fixed_arrays(self):
        self.assertEqual(qt.array32(), b"k" + b"\0" * 31)
        self.assertEqual(qt.array64(), b"\0" * 63 + b"\xff")


class string_views(unittest.TestCase):
    def test_round_trip(self):
        self.assertEqual(qt.view_text("h\u00e9\0x"), "h\u00e9\0x")
        self.assertEqual(qt.echo_view(""), "")

    def test_lone_surrogate(self):
        with self.assertRaises(UnicodeEncodeError):
            qt.view_text("\ud800")

    def test_bytes_refused(self):
        with self.assertRaises(TypeError):
            qt.view_text(b"x")


if __name__ == "__main__":
    unittest.main()
