"""scripts/check_functions.py on made-up trees: a product function of 150 lines passes and one of
151 fails with its place, whatever braces its strings, comments, lambdas and initializers hold;
tests are not held to the limit."""
import subprocess
import unittest

from made_tree import run_check, write_files



def function(header, lines):
    """A definition of exactly `lines` lines: the header, the braces, and statements between,
    some of them with braces that are not the body's."""
    inner = [
        '    const char* text = "{ not a brace";',
        "    // } nor this one",
        "    auto f = [](int x) { return x; };",
        "    char c = '{';",
        "    int list[] = {1, 2};",
    ]
    body = [inner[i % len(inner)] for i in range(lines - 3 - header.count("\n"))]
    return "\n".join([header, "{"] + body + ["}"]) + "\n"


PREAMBLE = ("namespace {\nstruct Point {\n    int x{0};\n    Point() : x{1} {}\n};\n}  // namespace\n\n"
            "bool operator==(const Point& a, const Point& b) { return a.x == b.x; }\n\n")


def run(files, *extra):
    return run_check("check_functions.py", files, *extra)


class CheckFunctions(unittest.TestCase):
    def test_limit_and_place(self):
        cases = [
            ("web/VPage.cpp", "VMutableData* VPage::retrieve(int a,\n                              int b)", 150, 0),
            ("web/VPage.cpp", "VMutableData* VPage::retrieve(int a,\n                              int b)", 151, 1),
            ("lists/VL.cpp", "VL::VL(int n) : count(n), names{}", 151, 1),
            ("kernel/VK.h", "inline int VK::size() const noexcept", 151, 1),
            ("tests/web/VPageTest.cpp", "void Table()", 400, 0),
        ]
        for path, header, lines, code in cases:
            with self.subTest(path=path, lines=lines):
                text = PREAMBLE + function(header, lines)
                got, out = run({path: text})
                self.assertEqual(got, code, out)
                if code:
                    start = PREAMBLE.count("\n") + 1
                    self.assertIn(f"{path}:{start}:", out)
                    self.assertIn(f"is {lines} lines long", out)

    def test_folders_that_are_not_the_projects_are_not_read(self):
        # A tmp/ or build tree left inside a tree; in a git checkout, any folder git does not track.
        long = function("void Long()", 151)
        for files in ({"tmp/xyz/VTmp.cpp": long}, {"build-asan/VBuilt.cpp": long}):
            with self.subTest(files=list(files)):
                code, out = run_check("check_functions.py", files)
                self.assertEqual(code, 0, out)

        def as_checkout(root):
            write_files(root, {"web/VPage.cpp": long})
            subprocess.run(["git", "init", "-q", root], check=True, timeout=60)
            subprocess.run(["git", "-C", root, "add", "web"], check=True, timeout=60)

        code, out = run_check("check_functions.py", {"scratch/VScratch.cpp": long}, prepare=as_checkout)
        self.assertEqual(code, 1, out)
        self.assertIn("web/VPage.cpp:1:", out)
        self.assertNotIn("scratch", out)

    def test_listing_includes_tests_and_succeeds(self):
        code, out = run({"tests/web/VPageTest.cpp": function("void Table()", 120)}, "--list", "100")
        self.assertEqual(code, 0, out)
        self.assertIn("120  tests/web/VPageTest.cpp:1  Table", out)


if __name__ == "__main__":
    unittest.main()
