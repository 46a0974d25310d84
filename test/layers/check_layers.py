"""Fails, naming file and line, on an include that leaves the engine's declared graph of areas.

The areas and their order are src/CMakeLists.txt's `set(areas ...)`; what an area may use is what its
library links (`target_link_libraries(quillon_<area> ...)`, followed through), and it may link only
areas declared before it. A header belongs to the area of the source that implements it: the source
of the same name whose first include it is. A header no source implements sits at the level of what
it includes, so that including it costs what including those would.
"""

import os
import re
import sys

INCLUDE = re.compile(r'\s*#\s*include\s+"(quillon/[^"]+)"')
AREA_LIST = re.compile(r"set\(areas\s+([^)]*)\)")
LINKS = r"target_link_libraries\(quillon_{}\s+(?:PUBLIC|PRIVATE|INTERFACE)?([^)]*)\)"

# Value types that lower areas carry whole, while their member functions are defined higher up: an
# alert holds the handle of its torrent. A call through one from below still fails to link.
DECLARED_OWNERS = {"quillon/torrent_handle.hpp": "alerts"}


def includes(path):
    with open(path, encoding="utf-8") as f:
        return [(number, m.group(1)) for number, line in enumerate(f, 1) if (m := INCLUDE.match(line))]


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
    return errors


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    errors = check(root)
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
