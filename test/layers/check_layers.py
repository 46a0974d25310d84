"""Fails, naming file and line, on an include that leaves the engine's declared graph of areas.

The areas and their order are src/CMakeLists.txt's `set(areas ...)`; what an area may use is what its
library links (`target_link_libraries(quillon_<area> ...)`, followed through), and it may link only
areas declared before it. A header belongs to the area of the source that implements it: the source
of the same name whose first include it is. A header no source implements sits at the level of what
it includes, so that including it costs what including those would.

Each area's test program (test/<area>/) is held to the same graph: its files may include what the
area links, and the test headers they include count at the level of what those include. The files
its in_session.cmake lists form a program of their own that links the session, the top area.
"""

import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"(quillon/[^"]+)"')
TEST_INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')
IN_SESSION = re.compile(r"set\(in_session_tests\s+([^)]*)\)")
AREA_LIST = re.compile(r"set\(areas\s+([^)]*)\)")
LINKS = r"target_link_libraries\(quillon_{}\s+(?:PUBLIC|PRIVATE|INTERFACE)?([^)]*)\)"

# Headers whose level is declared rather than inferred from what they include. Most are value types
# that lower areas carry whole while their member functions are defined higher up; a call through
# one from below still fails to link.
DECLARED_OWNERS = {
    # An alert holds the handle of its torrent; the torrent defines the handle's functions.
    "quillon/torrent_handle.hpp": "alerts",
    # An announce entry keeps one endpoint per listen socket; net defines the handle's functions.
    "quillon/aux/listen_socket_handle.hpp": "metadata",
    # The alert manager hands alerts to session plugins; the peer connection handle it declares
    # too is defined by the peer area.
    "quillon/extensions.hpp": "alerts",
    # Defined by the torrent area with the peer classes; nothing lower uses it.
    "quillon/aux/peer_class_set.hpp": "torrent",
}


def includes(path, pattern=INCLUDE):
    with open(path, encoding="utf-8") as f:
        return [(number, m.group(1)) for number, line in enumerate(f, 1) if (m := pattern.match(line))]


def read_graph(root):
    """The areas in declared order, each with the areas it may use, and errors in the links."""
    with open(os.path.join(root, "src", "CMakeLists.txt"), encoding="utf-8") as f:
        areas = AREA_LIST.search(f.read()).group(1).split()
    rank = {area: i for i, area in enumerate(areas)}
    links, errors = {}, []
    for area in areas:
        listing = os.path.join("src", area, "CMakeLists.txt")
        with open(os.path.join(root, listing), encoding="utf-8") as f:
            m = re.search(LINKS.format(area), f.read())
        links[area] = re.findall(r"quillon_(\w+)", m.group(1)) if m else []
        for used in links[area]:
            if rank.get(used, len(areas)) >= rank[area]:
                errors.append(f"{listing}: {area} links quillon_{used}, which is not an area below it")
    reach = {}

    def reachable(area):
        if area not in reach:
            reach[area] = {area}
            for used in links[area]:
                if used in rank:
                    reach[area] |= reachable(used)
        return reach[area]

    return areas, {area: reachable(area) for area in areas}, errors


def sources(root, areas):
    for area in areas:
        folder = os.path.join(root, "src", area)
        for name in sorted(os.listdir(folder)):
            if name.endswith(".cpp"):
                yield area, os.path.join(folder, name)


def test_programs(root, areas):
    """Each test file of an area's folder, with the program that holds it and the area it links."""
    for area in areas:
        folder = os.path.join(root, "test", area)
        if not os.path.isdir(folder):
            continue
        in_session = set()
        listing = os.path.join(folder, "in_session.cmake")
        if os.path.exists(listing):
            with open(listing, encoding="utf-8") as f:
                in_session = set(IN_SESSION.search(f.read()).group(1).split())
        for name in sorted(os.listdir(folder)):
            if name.endswith(".cpp"):
                program, linked = (f"test_{area}_in_session", areas[-1]) if name in in_session else (f"test_{area}", area)
                yield program, linked, os.path.join(folder, name)


def header_owners(root, areas, declared):
    owners = dict(declared)
    for area, path in sources(root, areas):
        first = includes(path)[:1]
        stem = os.path.basename(path)[: -len(".cpp")]
        if first and os.path.basename(first[0][1]) == stem + ".hpp":
            owners.setdefault(first[0][1], area)
    return owners


def check(root, declared=DECLARED_OWNERS):
    areas, allowed, errors = read_graph(root)
    rank = {area: i for i, area in enumerate(areas)}
    owners = header_owners(root, areas, declared)
    include_root = os.path.join(root, "include")
    inferred = {}

    def area_of(header):
        if header in owners:
            return owners[header]
        if header not in inferred:
            inferred[header] = areas[0]  # a cycle of headers ends here
            path = os.path.join(include_root, header)
            used = [area_of(h) for _, h in includes(path)] if os.path.exists(path) else []
            inferred[header] = max(used, key=rank.get, default=areas[0])
        return inferred[header]

    def check_file(path, area):
        for line, header in includes(path):
            if not os.path.exists(os.path.join(include_root, header)):
                continue
            used = area_of(header)
            if used not in allowed[area]:
                shown = os.path.relpath(path, root)
                errors.append(f"{shown}:{line}: {area} includes {header}, of {used}, which {area} does not link")

    for folder, _, names in sorted(os.walk(include_root)):
        for name in sorted(names):
            if name.endswith(".hpp"):
                path = os.path.join(folder, name)
                check_file(path, area_of(os.path.relpath(path, include_root)))
    for area, path in sources(root, areas):
        check_file(path, area)

    test_root = os.path.join(root, "test")
    test_inferred = {}

    def test_area_of(header):
        """The area a test file's include costs, or None for one outside the engine and its tests."""
        if header.startswith("quillon/"):
            return area_of(header) if os.path.exists(os.path.join(include_root, header)) else None
        path = os.path.join(test_root, header)
        if not os.path.isfile(path):
            return None
        if header not in test_inferred:
            test_inferred[header] = areas[0]  # a cycle of headers ends here
            used = [a for _, h in includes(path, TEST_INCLUDE) if (a := test_area_of(h))]
            test_inferred[header] = max(used, key=rank.get, default=areas[0])
        return test_inferred[header]

    for program, linked, path in test_programs(root, areas):
        for line, header in includes(path, TEST_INCLUDE):
            used = test_area_of(header)
            if used is not None and used not in allowed[linked]:
                shown = os.path.relpath(path, root)
                errors.append(f"{shown}:{line}: {program} includes {header}, of {used}, which it does not link")
    return errors


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    errors = check(root)
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
