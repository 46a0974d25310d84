#!/usr/bin/env python3
"""Every header under include/quillon compiles on its own and survives being included twice.

Compiling each header in a source of its own parses its whole closure once per header, most of it
the same Asio and standard headers again and again. A header A that another header B reaches
through the includes at its top is already parsed, alone, on B's way, so one source can check a
chain of them, smallest first:

    #include "A"    A alone
    #include "B"    B sees only what B includes itself anyway

B is checked alone as long as A lies in its leading includes' closure (nothing B declares before
its includes could see A early) and A does not include B (else B is parsed inside A). Each chain
is one syntax-only compile; the chains run in parallel.

    compile_alone.py INCLUDE_DIR JOBS -- COMPILER FLAGS...   (JOBS 0: one per core it may run on)
"""

import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

INCLUDE = re.compile(r'\s*#\s*include\s*"(quillon/[^"]+)"')


def scan(path):
    """The project headers a header includes: those before its first line of code, and all."""
    leading, every = [], []
    in_code = False
    in_comment = False
    with open(path, encoding="utf-8") as f:
        for line in f:
            text = line.strip()
            if in_comment:
                in_comment = "*/" not in text
                continue
            if text.startswith("/*"):
                in_comment = "*/" not in text
                continue
            match = INCLUDE.match(line)
            if match:
                every.append(match.group(1))
                if not in_code:
                    leading.append(match.group(1))
                continue
            if not text or text.startswith("//") or text.startswith("#include") or text == "#pragma once":
                continue
            # Any other directive or declaration ends the leading includes.
            in_code = True
    return leading, every


def closure(start, edges):
    seen, todo = set(), list(edges.get(start, ()))
    while todo:
        h = todo.pop()
        if h in seen or h not in edges:
            continue
        seen.add(h)
        todo.extend(edges[h])
    return seen


def chains(headers, include_dir):
    leading, every = {}, {}
    for h in headers:
        leading[h], every[h] = scan(os.path.join(include_dir, h))
    before = {h: closure(h, leading) for h in headers}
    reaches = {h: closure(h, every) for h in headers}
    left = set(headers)
    out = []
    # The largest closures first: each takes the longest chain it can below it.
    for top in sorted(headers, key=lambda h: (-len(reaches[h]), h)):
        if top not in left:
            continue
        chain = [top]
        left.discard(top)
        while True:
            below = [a for a in before[chain[-1]] if a in left and chain[-1] not in reaches[a]]
            if not below:
                break
            nxt = max(below, key=lambda a: (len(reaches[a]), a))
            chain.append(nxt)
            left.discard(nxt)
        out.append(list(reversed(chain)))
    return out


def compile_chain(chain, command):
    source = "".join(f'#include "{h}"\n#include "{h}"\n' for h in chain)
    run = subprocess.run(command + ["-fsyntax-only", "-x", "c++", "-"], input=source, capture_output=True, text=True)
    return chain, run.returncode, run.stdout + run.stderr


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        sys.exit(__doc__)
    include_dir, jobs, command = argv[1], int(argv[2]) or len(os.sched_getaffinity(0)), argv[4:]
    root = os.path.join(include_dir, "quillon")
    headers = sorted(
        os.path.relpath(os.path.join(d, f), include_dir)
        for d, _, files in os.walk(root)
        for f in files
        if f.endswith(".hpp")
    )
    work = chains(headers, include_dir)
    failed = 0
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        for chain, code, output in pool.map(lambda c: compile_chain(c, command), work):
            failed += code != 0
            if output.strip():
                print(f"== {' <- '.join(reversed(chain))}\n{output}", flush=True)
    print(f"{len(headers)} headers in {len(work)} sources, {failed} failing")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
