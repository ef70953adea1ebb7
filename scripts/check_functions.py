#!/usr/bin/env python3
"""check_functions.py [SOURCE_DIR] [--list N]: fails (exit 1) when a C++ function of the product
(every folder but tests/ and the build trees) is longer than 150 lines; --list N prints every
function longer than N lines instead, tests included, and always succeeds.

A function's length runs from the first line of its header to the line of its closing brace;
lambdas and local classes count toward the function that holds them. Page functions are split
into read-request, model and render steps well below the limit, so one that grows past it is
a sign that a step took on another's work.
"""
import os
import re
import sys

from source_tree import top_folders

LIMIT = 150
SUFFIXES = (".cpp", ".h", ".cc", ".hpp")


def strip(src):
    """The source with comments, strings and character literals blanked, lines kept."""
    out = []
    i, n = 0, len(src)
    while i < n:
        c = src[i]
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        elif src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ")" + m.group(1) + '"'
            j = src.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        elif c == '"' or (c == "'" and not (i > 0 and src[i - 1].isalnum())):
            j = i + 1
            while j < n and src[j] != c and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * max(0, j - i - 2) + (c if j - i >= 2 else ""))
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


SCOPE = re.compile(r"\b(namespace|class|struct|union|enum)\b")
CONTROL = re.compile(r"^\s*(if|for|while|switch|catch|do|else|return|case)\b")
BODY = re.compile(r"\)\s*(const|noexcept|override|final|mutable|&|&&|\s|->\s*[\w:<>,\s*&]+|\w+\([^()]*\))*$")
INIT_LIST = re.compile(r"\)\s*:[^;]*$")


def functions(text):
    """(name, first line, length) of each function defined in the source text."""
    src = strip(text)
    stack = []  # (kind, first line, name)
    last = 0  # just after the last ; { or } that ends a head
    parens = 0
    line_at = []  # the line of each character
    line = 1
    for c in src:
        line_at.append(line)
        if c == "\n":
            line += 1
    for i, c in enumerate(src):
        if c == "(":
            parens += 1
        elif c == ")":
            parens = max(0, parens - 1)
        elif c == "{":
            head = re.sub(r"^\s*#.*$", "", src[last:i], flags=re.M)
            if parens > 0 or any(kind == "fn" for kind, _, _ in stack):
                stack.append(("inner", 0, ""))
                continue
            stripped = head.rstrip()
            if INIT_LIST.search(stripped) and re.search(r"[\w>]$", stripped):
                stack.append(("inner", 0, ""))  # a member's brace initializer
                continue
            before_paren = head.split("(")[0]
            if SCOPE.search(before_paren) and not BODY.search(stripped):
                stack.append(("scope", 0, ""))
            elif (BODY.search(stripped) or INIT_LIST.search(stripped)) and not CONTROL.search(head) \
                    and not re.search(r"=", re.sub(r"operator\s*\S+", "", before_paren)):
                start = last + (len(src[last:i]) - len(src[last:i].lstrip()))
                m = re.search(r"([~\w:<>]+(?:operator\s*[^\s(]+)?)\s*\(", head)
                stack.append(("fn", line_at[start], m.group(1) if m else "?"))
            else:
                stack.append(("block", 0, ""))
            last = i + 1
        elif c == "}":
            kind, start, name = stack.pop() if stack else ("block", 0, "")
            if kind == "fn":
                yield name, start, line_at[i] - start + 1
            if kind != "inner":
                last = i + 1
        elif c == ";" and parens == 0 and not any(kind in ("fn", "inner") for kind, _, _ in stack[-1:]):
            last = i + 1


def sources(root):
    for folder, subfolders, files in os.walk(root):
        if folder == root:
            subfolders[:] = top_folders(root)
        subfolders[:] = sorted(d for d in subfolders if not d.startswith(".") and
                               not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(SUFFIXES):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root), path


def long_functions(root, limit, with_tests):
    found = []
    for relative, path in sources(root):
        if not with_tests and relative.split(os.sep)[0] == "tests":
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name, start, length in functions(text):
            if length > limit:
                found.append((length, relative, start, name))
    return sorted(found, key=lambda t: (-t[0], t[1], t[2]))


def main(argv):
    args = [a for a in argv[1:]]
    listing = None
    if "--list" in args:
        at = args.index("--list")
        listing = int(args[at + 1])
        del args[at:at + 2]
    root = args[0] if args else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if listing is not None:
        found = long_functions(root, listing, True)
        print(f"functions over {listing} lines: {len(found)}")
        for length, relative, start, name in found:
            print(f"{length:5d}  {relative}:{start}  {name}")
        return 0
    found = long_functions(root, LIMIT, False)
    for length, relative, start, name in found:
        print(f"{relative}:{start}: {name} is {length} lines long (at most {LIMIT})")
    print(f"function check: {len(found)} over {LIMIT} lines")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
