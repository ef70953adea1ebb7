#!/usr/bin/env python3
"""check_layers.py [SOURCE_DIR]: fails (exit 1) when a library includes a folder it may not.

The layers are PELUM_FOLDERS of the top CMakeLists.txt, lowest first; each folder's
CMakeLists.txt lists in pelum_library(... DEPENDS ...) the libraries it links. A listed library
must lie below the folder, and every `#include "other/..."` must name a listed one. server/, the
composition root, may include every library; tools/mbxtransfer/ only itself.
"""
import os
import re
import sys

# Includes that climb a layer and are being removed on other branches; reported, not failed,
# while they exist. Each is (file, included folder).
KNOWN_PENDING = set()

INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/[^"]*"')


def read_layers(root):
    text = open(os.path.join(root, "CMakeLists.txt")).read()
    match = re.search(r"set\(PELUM_FOLDERS([^)]*)\)", text)
    if match is None:
        raise SystemExit("check_layers: no PELUM_FOLDERS in CMakeLists.txt")
    return match.group(1).split()


def read_depends(root, folder):
    path = os.path.join(root, folder, "CMakeLists.txt")
    if not os.path.exists(path):
        return None
    text = re.sub(r"#[^\n]*", "", open(path).read())
    match = re.search(r"pelum_library\(\s*" + folder + r"\b([^)]*)\)", text)
    if match is None:
        return []
    words = match.group(1).split()
    return words[words.index("DEPENDS") + 1:] if "DEPENDS" in words else []


def sources(root, folder):
    base = os.path.join(root, folder)
    for name in sorted(os.listdir(base)):
        if name.endswith((".cpp", ".h")):
            yield f"{folder}/{name}", os.path.join(base, name)


def check(root):
    layers = read_layers(root)
    rank = {name: i for i, name in enumerate(layers)}
    problems, pending = [], []
    allowed = {}
    for folder in layers:
        depends = read_depends(root, folder)
        if depends is None:
            continue
        for dep in depends:
            if dep not in rank:
                problems.append(f"{folder}/CMakeLists.txt: DEPENDS names {dep}, not a library")
            elif rank[dep] >= rank[folder]:
                problems.append(f"{folder}/CMakeLists.txt: DEPENDS names {dep}, "
                                f"which is not below {folder}")
        allowed[folder] = {folder} | {d for d in depends if d in rank and rank[d] < rank[folder]}
    allowed["server"] = set(layers) | {"server"}
    allowed["tools/mbxtransfer"] = {"tools"}
    files = 0
    for folder, permitted in allowed.items():
        if not os.path.isdir(os.path.join(root, folder)):
            continue
        for label, path in sources(root, folder):
            files += 1
            for number, line in enumerate(open(path, errors="replace"), 1):
                match = INCLUDE.match(line)
                if match is None:
                    continue
                target = match.group(1)
                if target in permitted or (target not in rank and target not in ("server", "tools")):
                    continue
                if (label, target) in KNOWN_PENDING:
                    pending.append(f"{label}:{number}: includes {target} (known, pending)")
                else:
                    problems.append(f"{label}:{number}: includes {target}, which {folder} "
                                    f"may not (allowed: {' '.join(sorted(permitted))})")
    for line in pending:
        print("pending:", line)
    for line in problems:
        print("layer violation:", line)
    print(f"layer check: {files} files, {len(problems)} violations, {len(pending)} pending")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(check(sys.argv[1] if len(sys.argv) > 1 else
                   os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")))
