"""Error categories, error codes and the pickling of codes."""
import pickle
import unittest
import warnings

import quillon

# The module's category functions and the names their categories give.
CATEGORY_NAMES = {
    "quillon_category": "quillon",
    "upnp_category": "upnp",
    "http_category": "http",
    "socks_category": "socks",
    "bdecode_category": "bdecode",
    "i2p_category": "i2p error",
    "generic_category": "generic",
    "system_category": "system",
}

# Every category name __getstate__ can write; each must come back through __setstate__.
PICKLED_NAMES = sorted(set(CATEGORY_NAMES.values()) | {
    "pcp error", "gzip error", "signal",
    "asio.netdb", "asio.addrinfo", "asio.misc", "asio.ssl",
})

# Older names __setstate__ still reads, and the category each lands on.
OLD_NAMES = {
    "http error": "http",
    "UPnP error": "upnp",
    "bdecode error": "bdecode",
    "asio.addinfo": "asio.addrinfo",
}


def code_from_state(value, name):
    ec = quillon.error_code()
    ec.__setstate__((value, name))
    return ec


class error_category(unittest.TestCase):
    def test_cannot_be_made_from_python(self):
        with self.assertRaises(RuntimeError) as raised:
            quillon.error_category()
        self.assertEqual(str(raised.exception), "This class cannot be instantiated from Python")

    def test_names(self):
        for function, name in CATEGORY_NAMES.items():
            with self.subTest(function):
                self.assertEqual(getattr(quillon, function)().name(), name)

    def test_equality_is_identity_of_the_category(self):
        categories = [getattr(quillon, f)() for f in CATEGORY_NAMES]
        for i, a in enumerate(categories):
            for j, b in enumerate(categories):
                with self.subTest(a=a.name(), b=b.name()):
                    self.assertEqual(a == b, i == j)
                    self.assertEqual(a != b, i != j)
        self.assertEqual(quillon.quillon_category(), quillon.quillon_category())

    def test_less_than_is_a_strict_order(self):
        categories = [getattr(quillon, f)() for f in CATEGORY_NAMES]
        for a in categories:
            self.assertFalse(a < a)
            for b in categories:
                if a != b:
                    self.assertNotEqual(a < b, b < a, (a.name(), b.name()))

    def test_another_type_is_never_equal_and_not_ordered(self):
        self.assertFalse(quillon.quillon_category() == 1)
        self.assertTrue(quillon.quillon_category() != "quillon")
        with self.assertRaises(TypeError):
            quillon.quillon_category() < 1

    def test_messages(self):
        self.assertEqual(quillon.quillon_category().message(20), "invalid torrent handle used")
        self.assertEqual(quillon.quillon_category().message(1000), "Unknown error")
        self.assertEqual(quillon.http_category().message(404), "404 Not Found")
        self.assertEqual(quillon.upnp_category().message(402), "Invalid Arguments")

    def test_get_forms_warn_then_return_the_same_category(self):
        for short in ["quillon", "upnp", "http", "socks", "bdecode", "i2p"]:
            with self.subTest(short), warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                category = getattr(quillon, "get_%s_category" % short)()
                self.assertEqual(category, getattr(quillon, "%s_category" % short)())
                self.assertEqual(len(caught), 1)
                self.assertIs(caught[0].category, DeprecationWarning)
                self.assertEqual(str(caught[0].message), "%s is deprecated" % short)
                self.assertEqual(caught[0].filename, __file__)

    def test_get_form_as_error_raises_the_warning(self):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(DeprecationWarning) as raised:
                quillon.get_http_category()
        self.assertEqual(str(raised.exception), "http is deprecated")


class error_code(unittest.TestCase):
    def test_default_is_zero_of_system(self):
        ec = quillon.error_code()
        self.assertEqual(ec.value(), 0)
        self.assertEqual(ec.category().name(), "system")
        self.assertEqual(ec.category(), quillon.system_category())

    def test_value_category_and_message(self):
        ec = quillon.error_code(5, quillon.quillon_category())
        self.assertEqual(ec.value(), 5)
        self.assertEqual(ec.category(), quillon.quillon_category())
        self.assertEqual(ec.message(), "'info' entry is not a dictionary")

    def test_assign_and_clear(self):
        ec = quillon.error_code()
        ec.assign(3, quillon.socks_category())
        self.assertEqual((ec.value(), ec.category().name()), (3, "socks"))
        ec.clear()
        self.assertEqual((ec.value(), ec.category().name()), (0, "system"))

    def test_no_comparison_beyond_identity(self):
        a = quillon.error_code(1, quillon.http_category())
        b = quillon.error_code(1, quillon.http_category())
        self.assertNotEqual(a, b)
        self.assertEqual(a, a)

    def test_state(self):
        ec = quillon.error_code(5, quillon.quillon_category())
        self.assertEqual(ec.__getstate__(), (5, "quillon"))
        self.assertEqual(ec.__getinitargs__(), ())

    def test_pickle_round_trip_for_every_category(self):
        for name in PICKLED_NAMES:
            with self.subTest(name):
                ec = code_from_state(7, name)
                self.assertEqual(ec.category().name(), name)
                back = pickle.loads(pickle.dumps(ec))
                self.assertEqual(back.value(), 7)
                self.assertEqual(back.category(), ec.category())
                self.assertEqual(back.message(), ec.message())

    def test_pickle_of_module_categories(self):
        for function in CATEGORY_NAMES:
            with self.subTest(function):
                category = getattr(quillon, function)()
                back = pickle.loads(pickle.dumps(quillon.error_code(2, category)))
                self.assertEqual((back.value(), back.category()), (2, category))

    def test_older_names_still_unpickle(self):
        for old, name in OLD_NAMES.items():
            with self.subTest(old):
                self.assertEqual(code_from_state(1, old).category().name(), name)

    def test_state_maps_onto_the_engine_texts(self):
        self.assertEqual(code_from_state(7, "pcp error").message(), "network failure")
        self.assertEqual(code_from_state(1, "gzip error").message(), "invalid gzip header")
        self.assertEqual(code_from_state(5, "system").category(), quillon.system_category())

    def test_setstate_errors_leave_the_code(self):
        ec = quillon.error_code(9, quillon.http_category())
        cases = [
            ((5, "nope"), ValueError, "unexpected error_category passed to __setstate__; got 'nope'"),
            ((5, "asio.misc\0x"), ValueError, "unexpected error_category passed to __setstate__; got 'asio.misc\0x'"),
            ((), ValueError, "expected 2-item tuple in call to __setstate__; got ()"),
            ((1, "system", 3), ValueError, "expected 2-item tuple in call to __setstate__; got (1, 'system', 3)"),
            (("5", "system"), TypeError, None),
            ((5, 6), TypeError, None),
            ([5, "system"], TypeError, None),
        ]
        for state, error, text in cases:
            with self.subTest(state=state):
                with self.assertRaises(error) as raised:
                    ec.__setstate__(state)
                if text is not None:
                    self.assertEqual(str(raised.exception), text)
                self.assertEqual((ec.value(), ec.category()), (9, quillon.http_category()))


if __name__ == "__main__":
    unittest.main()
