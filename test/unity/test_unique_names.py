"""What the unity name check takes for a clash between two files, and what it lets through."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unique_names  # noqa: E402

# (case, first file, second file, names reported)
CASES = [
    ("helpers that would overload",
     "namespace { int bytes_of(int x) { return x; } }",
     "namespace { int bytes_of(char const* s) { return *s; } }",
     ["bytes_of"]),
    ("constants and types in anonymous namespaces",
     "namespace q { namespace { constexpr int block = 16; struct fixture {}; } }",
     "namespace q { namespace {\nconstexpr int block = 32;\nstruct fixture : base { int x; };\n} }",
     ["q::block", "q::fixture"]),
    ("statics and constants at namespace scope",
     "namespace q { static void helper() {} int const limit = 1; }",
     "namespace q { static void helper(int) {} int const limit = 2; }",
     ["q::helper", "q::limit"]),
    ("templates and attributes",
     "namespace { template <typename T> [[nodiscard]] T twice(T x) { return x + x; } }",
     "namespace { [[maybe_unused]] double twice(double x) { return 2 * x; } }",
     ["twice"]),
    ("one alias written both ways",
     "namespace { using boost::asio::ip::tcp; namespace ssl = boost::asio::ssl; }",
     "namespace { using tcp = boost::asio::ip::tcp; namespace ssl = boost::asio::ssl; }",
     []),
    ("an alias naming another type",
     "namespace { using clock = std::chrono::steady_clock; }",
     "namespace { using clock = std::chrono::system_clock; }",
     ["clock"]),
    ("the same name in other namespaces",
     "namespace a { namespace { void f() {} } }",
     "namespace b { namespace { void f() {} } }",
     []),
    ("public definitions, members, locals, macros and forward declarations",
     "namespace q { void api(int) {}\nstruct s { void f(); };\nvoid s::f() { int local = 0; }\nTEST(a, b) {}\nstruct later; }",
     "namespace q { void api(char) {}\nvoid g() { int local = 1; }\nTEST(a, c) {}\nstruct later; }",
     []),
    ("operators and printers, meant to overload",
     "namespace { bool operator==(a, a); void PrintTo(a const&, std::ostream*) {} }",
     "namespace { bool operator==(b, b); void PrintTo(b const&, std::ostream*) {} }",
     []),
    ("a macro left defined",
     "#define ROW(x) x\n#define SEEN 1\n#undef SEEN",
     "#define ROW(x) x\n#undef ROW",
     ["#define ROW"]),
    ("names inside comments, strings and directives",
     '// namespace { void hidden() {} }\n#define X namespace { void macro() {} }\n#undef X\nchar const* text = "namespace { void s() {} }";',
     "namespace { void hidden() {} void macro() {} void s() {} }",
     []),
]


class unique_names_check(unittest.TestCase):
    def test_cases(self):
        for case, first, second, expected in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as folder:
                paths = []
                for i, text in enumerate((first, second)):
                    paths.append(os.path.join(folder, f"file{i}.cpp"))
                    with open(paths[-1], "w", encoding="utf-8") as f:
                        f.write(text + "\n")
                found = unique_names.clashes(paths)
                self.assertEqual([name for name, _ in found], expected)
                for name, files in found:
                    self.assertEqual(files, paths[:1] if name.startswith("#") else sorted(paths))


if __name__ == "__main__":
    unittest.main()
