"""scripts/check_words.py on made-up trees: it passes a clean one and fails, naming the file and
line, on a comment or test that refers to the design documents, and on such a file name."""
import unittest

from made_tree import run_check


CLEAN = {
    "kernel/VK.cpp": "// Each part of a multipart body is read once; specifications of access elements.\n",
    "tests/test_k.py": "# The parts of the message come back in order.\n",
}

# Built from pieces so that this file itself passes the check.
PLANTED = [
    ("kernel/VK.h", "// Built as " + "Part" + " 7.101 says.\n"),
    ("kernel/VK.cpp", "int x; // see " + "the" + " Part on queues\n"),
    ("tests/test_k.py", "# " + "as" + " specified for the queue\n"),
    ("queue/VQ.h", "// (" + "Part" + " of the queue)\n"),
    ("web/VW.cpp", "// from " + "piece" + "-05.md\n"),
]


def run(files):
    return run_check("check_words.py", files)


class CheckWords(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)

    def test_each_planted_reference_fails_with_its_place(self):
        for path, text in PLANTED:
            with self.subTest(path=path):
                code, out = run({**CLEAN, path: text})
                self.assertEqual(code, 1, out)
                self.assertIn(path + ":1:", out)

    def test_a_file_named_for_the_documents_fails(self):
        code, out = run({**CLEAN, "tests/" + "part" + "_3_notes.txt": "notes\n"})
        self.assertEqual(code, 1, out)


if __name__ == "__main__":
    unittest.main()
