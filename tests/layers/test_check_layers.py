"""scripts/check_layers.py on made-up trees: it passes a clean one and fails, naming the file
and line, on an include that climbs a layer, an unlisted library or a DEPENDS that points up."""
import os
import subprocess
import sys
import unittest

from made_tree import SOURCE, run_check



def build_files(root, depends):
    with open(os.path.join(root, "CMakeLists.txt"), "w") as out:
        out.write("set(PELUM_FOLDERS foundation kernel queue)\n")
    for folder, deps in depends.items():
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, folder, "CMakeLists.txt"), "w") as out:
            out.write(f"pelum_library({folder}" + (f" DEPENDS {deps}" if deps else "") + ")\n")


def run(depends, files):
    return run_check("check_layers.py", files, prepare=lambda root: build_files(root, depends))


LAYERS = {"foundation": "", "kernel": "foundation", "queue": "foundation kernel"}
CLEAN = {
    "foundation/ZTA.h": '#pragma once\n#include <string>\n',
    "kernel/VK.cpp": '#include "foundation/ZTA.h"\n#include "kernel/VK.h"\n',
    "kernel/VK.h": '#pragma once\n',
    "queue/VQ.cpp": '#include "kernel/VK.h"\n#include "foundation/ZTA.h"\n',
    "server/Main.cpp": '#include "queue/VQ.h"\n#include "kernel/VK.h"\n',
}


class LayerCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(LAYERS, CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("0 violations", out)

    def test_climbing_or_unlisted_includes_fail(self):
        cases = [
            ("kernel/VK.cpp", '#include "queue/VQ.h"\n', "kernel/VK.cpp:3: includes queue"),
            ("foundation/ZTA.h", '  #  include "kernel/VK.h"\n',
             "foundation/ZTA.h:3: includes kernel"),
            ("kernel/VK.h", '#include "server/Main.h"\n', "kernel/VK.h:2: includes server"),
        ]
        for path, line, expected in cases:
            with self.subTest(path=path):
                files = dict(CLEAN)
                files[path] = files[path] + line
                code, out = run(LAYERS, files)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
        # Below, but not listed: queue may not reach foundation once it stops listing it.
        code, out = run(dict(LAYERS, queue="kernel"), CLEAN)
        self.assertEqual(code, 1, out)
        self.assertIn("queue/VQ.cpp:2: includes foundation", out)

    def test_depends_that_points_up_or_nowhere_fails(self):
        for deps, expected in [("foundation queue", "DEPENDS names queue, which is not below"),
                               ("foundation web", "DEPENDS names web, not a library")]:
            with self.subTest(deps=deps):
                code, out = run(dict(LAYERS, kernel=deps), CLEAN)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_this_tree_passes(self):
        done = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "check_layers.py"), SOURCE],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
