#!/usr/bin/env python3
"""No two source files of one program declare the same file-local name.

Every program compiles its sources in unity batches: any eight or sixteen neighbouring files are
one translation unit, and which shifts as files come and go. Two files that declare the same
name in an anonymous namespace, or as a namespace-scope static, constant or type, then fail to
compile together, or worse, quietly overload each other's helpers; a macro a file defines and
never undefines reaches its neighbours. This check finds both before a batch does.

A name may repeat where both files say the same thing: an alias, a using-declaration or a
namespace alias written alike. Overloaded operators and GoogleTest's PrintTo are meant to overload.

    unique_names.py ROOT      checks the engine (every area as one program), the bindings and
                              each test program
    unique_names.py FILE...   checks the files given as one program
"""

import collections
import glob
import os
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
TYPE_HEAD = re.compile(r"(?:(?:struct|class|union|enum(?:\s+(?:class|struct))?)\s+)(\w+)")
MEANT_TO_OVERLOAD = re.compile(r"operator\b|PrintTo$")


def strip_comments_and_literals(text):
    """Comments, string and character literals out; preprocessor lines out."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif c == 'R' and text.startswith('R"', i):
            delim = text[i + 2:text.index("(", i + 2)]
            end = text.index(")" + delim + '"', i)
            i = end + len(delim) + 2
            out.append('""')
        elif c in "\"'" and not (c == "'" and i > 0 and text[i - 1].isalnum()):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
        else:
            out.append(c)
            i += 1
    lines = []
    continued = False
    for line in "".join(out).split("\n"):
        directive = continued or line.lstrip().startswith("#")
        continued = directive and line.endswith("\\")
        lines.append("" if directive else line)
    return "\n".join(lines)


def strip_template_heads(head):
    while True:
        m = re.match(r"\s*template\s*<", head)
        if not m:
            return head
        depth, i = 1, m.end()
        while i < len(head) and depth:
            depth += {"<": 1, ">": -1}.get(head[i], 0)
            i += 1
        head = head[i:]


def declared(head):
    """(name, kind, text) of what a namespace-scope statement declares, or None."""
    head = " ".join(re.sub(r"\[\[[^\]]*\]\]", " ", strip_template_heads(head)).split())
    if not head or head.startswith(("using namespace", "extern", "friend", "static_assert")):
        return None
    # `using tcp = asio::ip::tcp` says what `using asio::ip::tcp` does: both are kept by their target.
    m = re.match(r"(?:using|namespace) (\w+) = (?:::)?(.+)$", head)
    if m:
        return m.group(1), "alias", m.group(2)
    m = re.match(r"using (?:::)?([\w:]+::(\w+))$", head)
    if m:
        return m.group(2), "alias", m.group(1)
    m = re.match(r"(?:(?:inline|constexpr|static|const)\s+)*" + TYPE_HEAD.pattern, head)
    if m:
        return m.group(1), "type", head
    first = IDENT.match(head)
    if first and head[first.end():].lstrip().startswith("("):
        return None  # a macro: TEST(...), INSTANTIATE_TEST_SUITE_P(...)
    cut = min((head.find(c) for c in "(=[" if c in head), default=len(head))
    m = re.search(r"(operator\s*\S+?|[A-Za-z_]\w*)\s*$", head[:cut])
    if not m or head[:m.start()].rstrip().endswith("::"):
        return None  # nothing named, or a qualified definition of something declared elsewhere
    return m.group(1).replace(" ", ""), "function" if cut < len(head) and head[cut] == "(" else "value", head


def file_local_names(path):
    """The names a source file declares with internal linkage or as namespace-scope types."""
    with open(path, encoding="utf-8") as f:
        text = strip_comments_and_literals(f.read())
    scopes = []  # per open brace: a named namespace, an anonymous one, or anything else
    names = []
    statement = []

    def namespace_scope():
        return all(s != "other" for s in scopes)

    def take(head, opens_body):
        if not namespace_scope():
            return
        found = declared(head)
        if not found:
            return
        name, kind, said = found
        # A namespace-scope constant has internal linkage as a static has, unless declared inline.
        said_static = re.match(r"\s*static\b", strip_template_heads(head))
        constant = kind == "value" and re.search(r"\b(const|constexpr)\b", head) and not re.search(r"\binline\b", head)
        local = "anonymous" in scopes or said_static or constant
        if kind == "type" and not opens_body:
            return  # a forward declaration
        if local or kind == "type":
            path_of = tuple(s for s in scopes if s != "anonymous")
            names.append((path_of, name, kind, said))

    for c in text:
        if c == "{":
            head = "".join(statement)
            statement = []
            m = re.match(r"\s*(?:inline\s+)?namespace\b\s*([\w:]*)\s*$", head)
            if namespace_scope() and m:
                scopes.append(m.group(1) or "anonymous")
            elif namespace_scope() and re.match(r'\s*extern\s*""\s*$', head):
                scopes.append("extern")
            else:
                take(head, True)
                scopes.append("other")
        elif c == "}":
            if scopes:
                scopes.pop()
            statement = []
        elif c == ";":
            if namespace_scope():
                take("".join(statement), False)
            statement = []
        elif namespace_scope():
            statement.append(c)
    return names


def macros_left_behind(path):
    """Macros a source file defines and does not undefine: they would reach the rest of its batch."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    defined = re.findall(r"^\s*#\s*define\s+(\w+)", text, re.M)
    undefined = set(re.findall(r"^\s*#\s*undef\s+(\w+)", text, re.M))
    return [m for m in dict.fromkeys(defined) if m not in undefined]


def clashes(files):
    owners = collections.defaultdict(list)
    for path in files:
        seen = set()
        for scope, name, kind, said in file_local_names(path):
            key = (scope, name)
            if key not in seen and not MEANT_TO_OVERLOAD.match(name):
                seen.add(key)
                owners[key].append((path, kind, said))
    found = [(f"#define {macro}", [path]) for path in files for macro in macros_left_behind(path)]
    for (scope, name), decls in sorted(owners.items()):
        if len({path for path, _, _ in decls}) < 2:
            continue
        if all(kind == "alias" for _, kind, _ in decls) and len({said for _, _, said in decls}) == 1:
            continue
        found.append(("::".join(scope + (name,)), sorted(path for path, _, _ in decls)))
    return found


def programs(root):
    def sources(pattern):
        return sorted(glob.glob(os.path.join(root, pattern), recursive=True))

    yield "engine", sources("src/**/*.cpp")
    yield "bindings", sources("python/*.cpp")
    yield "test_python", sources("test/python/*.cpp")
    for area in sorted(os.listdir(os.path.join(root, "test"))):
        files = sources(f"test/{area}/**/*.cpp")
        if area not in ("python", "support") and files:
            yield f"test_{area}", files


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    checks = programs(argv[1]) if len(argv) == 2 and os.path.isdir(argv[1]) else [("files", argv[1:])]
    failed = 0
    for program, files in checks:
        for name, paths in clashes(files):
            failed += 1
            print(f"{program}: {name} in " + ", ".join(os.path.relpath(p) for p in paths))
    if failed:
        print(f"{failed} names left to other files of a batch: share one in a header, rename, or #undef")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
