#!/usr/bin/env python3
"""check_words.py [SOURCE_DIR]: fails (exit 1) when code, tests, comments, scripts or file names
speak of the design documents the code was written from instead of saying what the code does.

The tree is the files git tracks (every file below SOURCE_DIR when it is not a checkout),
skipping build trees. Each hit is printed as file:line: text.
"""
import os
import re
import sys

from source_tree import tracked

# References to the design documents. Each alternative is written so that this file's own
# source does not match it.
WORDS = re.compile(
    r"\bParts? [0-9]+\.[0-9]+"        # a numbered section
    r"|\b[Tt]he Parts?\b|\bPart's\b"
    r"|[(]Part of"
    r"|\b[Tt]he spec\b|\b[Pp]er spec\b|\b[Aa]s specified\b"
    r"|\bpiece-0[0-9]")
NAMES = re.compile(r"specification|(^|/)part[-_]?[0-9]", re.IGNORECASE)
# Binary inputs (fuzz corpora, certificates) are not prose.
SKIP_SUFFIXES = (".der", ".png", ".bin", ".p12", ".gz")


def check(root):
    problems = []
    names = tracked(root)
    for name in names:
        if NAMES.search(name):
            problems.append(f"{name}: the file name names the design documents")
        if name.endswith(SKIP_SUFFIXES) or "/corpus/" in name:
            continue
        try:
            with open(os.path.join(root, name), "rb") as source:
                text = source.read().decode("utf-8", errors="replace")
        except OSError:
            continue
        for number, line in enumerate(text.splitlines(), 1):
            if WORDS.search(line):
                problems.append(f"{name}:{number}: {line.strip()[:120]}")
    for line in problems:
        print("design-document reference:", line)
    print(f"word check: {len(names)} files, {len(problems)} references")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(check(sys.argv[1] if len(sys.argv) > 1 else
                   os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")))
