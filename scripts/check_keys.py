#!/usr/bin/env python3
"""check_keys.py [SOURCE_DIR]: fails (exit 1) when a setting key's text is defined more than once.

A key is a `ZTConstantString key...{"Text"}` (or `Class::key...`, or one of several such
constants one definition names) in the product's sources; the
module that reads the setting declares it in its header and every page uses that one, so a key
renamed in its module cannot silently stay behind on a page. Tests spell the texts on purpose
and are not looked at. Each text defined twice is printed with its places, and the last line
says how many texts are spelled in more than one file and in more than one folder.
"""
import os
import re
import sys

from source_tree import top_folders

ITEM = r'(?:[A-Za-z_][A-Za-z0-9_]*::)?([A-Za-z_][A-Za-z0-9_]*)\s*[{(]\s*"((?:[^"\\\n]|\\.)*)"\s*[})]'
# One definition may name several constants: `ZTConstantString keyA{"A"}, keyB{"B"};`.
DEFINITION = re.compile(r'\bZTConstantString\s+(' + ITEM + r'(?:\s*,\s*' + ITEM + r')*)')
ONE = re.compile(ITEM)
SKIPPED = ("tests",)


def sources(root):
    for folder, subfolders, files in os.walk(root):
        if folder == root:
            subfolders[:] = [d for d in top_folders(root) if d not in SKIPPED]
        subfolders[:] = [d for d in subfolders
                         if not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))]
        subfolders.sort()
        for name in sorted(files):
            if name.endswith((".cpp", ".h")):
                path = os.path.join(folder, name)
                yield os.path.relpath(path, root), path


def definitions(root):
    """{text: [(file, line, name)]} for every key defined in the tree."""
    found = {}
    for label, path in sources(root):
        text = open(path, errors="replace").read()
        for match in DEFINITION.finditer(text):
            for item in ONE.finditer(match.group(1)):
                if not item.group(1).startswith("key"):
                    continue
                line = text.count("\n", 0, match.start(1) + item.start()) + 1
                found.setdefault(item.group(2), []).append((label, line, item.group(1)))
    return found


def check(root):
    found = definitions(root)
    twice = {text: places for text, places in found.items() if len(places) > 1}
    for text in sorted(twice):
        where = ", ".join(f"{label}:{line} ({name})" for label, line, name in twice[text])
        print(f'key "{text}" defined {len(twice[text])} times: {where}')
    files = sum(1 for places in twice.values() if len({p[0] for p in places}) > 1)
    folders = sum(1 for places in twice.values()
                  if len({os.path.dirname(p[0]) for p in places}) > 1)
    print(f"key check: {len(found)} key texts, {len(twice)} defined more than once "
          f"({files} in more than one file, {folders} in more than one folder)")
    return 1 if twice else 0


if __name__ == "__main__":
    sys.exit(check(sys.argv[1] if len(sys.argv) > 1 else
                   os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")))
