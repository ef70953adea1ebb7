"""The directory's file units in the real server: the root unit made at the first start and
opened at the next, and a unit an older installation left as "Central" moved into place."""

import os
import re
import unittest

from pelum_server import MailServer


def read(path):
    with open(path, encoding="latin-1") as f:
        return f.read()


class DirectoryUnits(unittest.TestCase):
    def test_first_start_makes_the_root_unit(self):
        server = MailServer()
        try:
            server.start()
            self.assertEqual(server.stop(), 0)
            for extension in ("schema", "data", "updates"):
                self.assertTrue(os.path.isfile(server.path("Directory", "Main." + extension)), extension)
            self.assertEqual(read(server.path("Directory", "Main.schema")),
                             "#\n# The Custom Directory schema\n#\n")
            self.assertRegex(read(server.path("Directory", "Storage.settings")), r'""\s*=\s*Main;')
            mark = server.log_mark()
            server.start()
            self.assertEqual(server.stop(), 0)
            text = server.log_text_since(mark)
            self.assertRegex(text, r" 2 DIRECTORY\(Main\) data scanned, 0 records, 0 updates")
            self.assertNotIn("Failed to open Directory", text)
            self.assertNotIn("failed to create the Main directory store", text)
        finally:
            server.cleanup()

    def test_a_legacy_central_unit_becomes_main(self):
        server = MailServer()
        try:
            os.makedirs(server.base)
            with open(os.path.join(server.base, "Central.schema"), "w") as f:
                f.write("#\nA10001:badge::\n")
            with open(os.path.join(server.base, "Central.data"), "w") as f:
                f.write('1:0:0:3="old"\n2:8:1:101="ann"\t10001=7\n')
            open(os.path.join(server.base, "Central.updates"), "w").close()
            server.start()
            self.assertEqual(server.stop(), 0)
            for extension in ("schema", "data", "updates"):
                self.assertFalse(os.path.exists(os.path.join(server.base, "Central." + extension)), extension)
                self.assertTrue(os.path.isfile(server.path("Directory", "Main." + extension)), extension)
            text = server.log_text()
            self.assertRegex(text, r" 2 DIRECTORY\(Main\) data scanned, 2 records, 0 updates")
            self.assertNotIn("Failed to open Directory", text)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
