"""scripts/check_keys.py on made-up trees: it passes when each key text is defined once and the
pages use the module's, and fails, naming every place, when a text is defined again."""
import unittest

from made_tree import run_check


CLEAN = {
    "queue/VLocal.h": 'extern const ZTConstantString keyMaxChannels;  // "MaxChannels"\n',
    "queue/VLocal.cpp": 'constinit const ZTConstantString keyMaxChannels{"MaxChannels"};\n'
                        'constinit const ZTConstantString VLocal::keyDetailing{"Detailing"};\n',
    "webadmin/VLocalPages.cpp": '#include "queue/VLocal.h"\n'
                           'constinit const ZTConstantString NoChannelsError{"MaxChannels"};\n'
                           '    form.readNumber(&keyMaxChannels, 1, 100);\n',
    # Tests spell the texts themselves, on purpose.
    "tests/queue/VLocalTest.cpp": 'const ZTConstantString keyLimit{"MaxChannels"};\n',
}

# Each is a second definition of a text CLEAN defines, and the place it must be reported at.
PLANTED = [
    ("webadmin/VLocalPages.cpp", 'namespace {\nconstinit const ZTConstantString keyMaxChannels{"MaxChannels"};\n}\n',
     "webadmin/VLocalPages.cpp:2"),
    ("webadmin/VPIPEPages.cpp", 'const ZTConstantString keyChannels("MaxChannels");\n',
     "webadmin/VPIPEPages.cpp:1"),
    ("transfer/VRPOP.cpp", 'constinit const ZTConstantString VRPOP::keyDetailing{\n    "Detailing"};\n',
     "transfer/VRPOP.cpp:1"),
    # The second of several constants one definition names.
    ("webadmin/VAccessSettingsPage.cpp", 'constinit const ZTConstantString keyPOPLog{"POPLog"},\n'
                                    '    keyLocalChannels{"MaxChannels"};\n',
     "webadmin/VAccessSettingsPage.cpp:2"),
    ("queue/VLocal.cpp", 'constinit const ZTConstantString keyMaxChannels{"MaxChannels"};\n'
                         'constinit const ZTConstantString keyChannelLimit{"MaxChannels"};\n',
     "queue/VLocal.cpp:2"),
]


def run(files):
    return run_check("check_keys.py", files)


class CheckKeys(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("0 defined more than once", out)

    def test_each_second_definition_fails_with_both_places(self):
        for path, text, place in PLANTED:
            with self.subTest(path=path):
                code, out = run({**CLEAN, path: text})
                self.assertEqual(code, 1, out)
                self.assertIn(place, out)
                self.assertIn("defined 2 times", out)


if __name__ == "__main__":
    unittest.main()
