"""What the layer check lets through and what it reports, on small trees of three areas."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# Every tree: low under mid and side, which both link only low.
LINKS = {"low": "", "mid": "quillon_low", "side": "quillon_low"}
BASE = {
    "include/quillon/aux/base.hpp": "#pragma once\n",
    "src/low/base.cpp": '#include "quillon/aux/base.hpp"\n',
    "include/quillon/aux/walker.hpp": '#pragma once\n#include "quillon/aux/base.hpp"\n',
    "src/mid/walker.cpp": '#include "quillon/aux/walker.hpp"\n',
    "include/quillon/aux/lookup.hpp": "#pragma once\n",
    "src/side/lookup.cpp": '#include "quillon/aux/lookup.hpp"\n',
}

# (case, files added to the base tree, links changed, errors reported)
CASES = [
    ("includes that run downward", {}, {}, []),
    ("an upward include from a source",
     {"src/low/base_io.cpp": '#include "quillon/aux/base.hpp"\n\n#include "quillon/aux/walker.hpp"\n'}, {},
     ["src/low/base_io.cpp:3: low includes quillon/aux/walker.hpp, of mid, which low does not link"]),
    ("an upward include from a header",
     {"include/quillon/aux/base.hpp": '#pragma once\n#include "quillon/aux/lookup.hpp"\n'}, {},
     ["include/quillon/aux/base.hpp:2: low includes quillon/aux/lookup.hpp, of side, which low does not link"]),
    ("an undeclared sideways include",
     {"src/mid/walk_lookup.cpp": '#include "quillon/aux/lookup.hpp"\n'}, {},
     ["src/mid/walk_lookup.cpp:1: mid includes quillon/aux/lookup.hpp, of side, which mid does not link"]),
    ("a sideways include its link declares",
     {"src/mid/walk_lookup.cpp": '#include "quillon/aux/lookup.hpp"\n'}, {"mid": "quillon_low quillon_side"},
     ["src/mid/CMakeLists.txt: mid links quillon_side, which is not an area below it"]),
    ("a header no source implements sits at the level of what it includes",
     {"include/quillon/walk_types.hpp": '#pragma once\n#include "quillon/aux/walker.hpp"\n',
      "src/low/base_types.cpp": '#include "quillon/walk_types.hpp"\n',
      "src/side/lookup_types.cpp": '#include "quillon/walk_types.hpp"\n',
      "src/mid/walker_types.cpp": '#include "quillon/walk_types.hpp"\n'}, {},
     ["src/low/base_types.cpp:1: low includes quillon/walk_types.hpp, of mid, which low does not link",
      "src/side/lookup_types.cpp:1: side includes quillon/walk_types.hpp, of mid, which side does not link"]),
    ("a header of two unrelated areas",
     {"include/quillon/both.hpp": '#pragma once\n#include "quillon/aux/walker.hpp"\n'
                                  '#include "quillon/aux/lookup.hpp"\n'}, {},
     ["include/quillon/both.hpp:2: side includes quillon/aux/walker.hpp, of mid, which side does not link"]),
    ("a test program includes what its area links",
     {"test/mid/test_walker.cpp": '#include "quillon/aux/walker.hpp"\n#include "support/low_fixture.hpp"\n',
      "test/support/low_fixture.hpp": '#pragma once\n#include "quillon/aux/base.hpp"\n'}, {}, []),
    ("a test program includes an upper area through a test header",
     {"test/low/test_base.cpp": '#include "quillon/aux/base.hpp"\n#include "support/mid_fixture.hpp"\n',
      "test/support/mid_fixture.hpp": '#pragma once\n#include "quillon/aux/walker.hpp"\n'}, {},
     ["test/low/test_base.cpp:2: test_low includes support/mid_fixture.hpp, of mid, which it does not link"]),
    ("a test that needs the top area runs in the program that links it",
     {"test/mid/test_walker_lookup.cpp": '#include "quillon/aux/lookup.hpp"\n',
      "test/mid/test_walker.cpp": '#include "quillon/aux/walker.hpp"\n\n#include "quillon/aux/lookup.hpp"\n',
      "test/mid/in_session.cmake": "set(in_session_tests\n  test_walker_lookup.cpp)\n"},
     {"side": "quillon_low quillon_mid"},
     ["test/mid/test_walker.cpp:3: test_mid includes quillon/aux/lookup.hpp, of side, which it does not link"]),
]


def write_tree(root, files, links):
    areas = ["low", "mid", "side"]
    tree = dict(BASE)
    tree["src/CMakeLists.txt"] = f"set(areas {' '.join(areas)})\n"
    for area in areas:
        tree[f"src/{area}/CMakeLists.txt"] = (
            f"add_library(quillon_{area} STATIC)\n"
            f"target_link_libraries(quillon_{area} PUBLIC {links.get(area, LINKS[area])})\n")
    tree.update(files)
    for path, text in tree.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


class CheckLayersTest(unittest.TestCase):
    def test_fixture_trees(self):
        for case, files, links, expected in CASES:
            with self.subTest(case), tempfile.TemporaryDirectory() as root:
                write_tree(root, files, links)
                self.assertEqual(sorted(check_layers.check(root)), sorted(expected))

    def test_declared_owner_places_a_carried_type_low(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {"include/quillon/handle.hpp": "#pragma once\n",
                              "src/side/handle.cpp": '#include "quillon/handle.hpp"\n',
                              "src/low/carry.cpp": '#include "quillon/handle.hpp"\n'}, {})
            self.assertEqual(len(check_layers.check(root)), 1)
            self.assertEqual(check_layers.check(root, {"quillon/handle.hpp": "low"}), [])


if __name__ == "__main__":
    unittest.main()
