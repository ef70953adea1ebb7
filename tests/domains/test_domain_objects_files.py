"""The group, forwarder and alert files of a domain edited by hand: one that does not read is
named in the log and kept aside at the start, so that the next group or forwarder made with a
command writes a new file beside it rather than over the administrator's entries."""

import glob
import os
import unittest

from pelum_pwd import PWDAdmin, start_with_pwd_port
from pelum_server import MailServer

# A missing ';' after the first member list: the file stops reading at its line 3.
DAMAGED = b"{\n  team = { Members = (ann, bob); }\n  crew = { Members = (carl); };\n}\n"


class DamagedObjectFiles(unittest.TestCase):
    def test_a_damaged_file_is_logged_and_kept(self):
        server = MailServer()
        try:
            port, password = start_with_pwd_port(server)
            self.assertEqual(server.stop(), 0)
            settings = server.path("Accounts", "Settings")
            for name in ("groups.data", "forwarders.data", "alerts.data"):
                with open(os.path.join(settings, name), "wb") as f:
                    f.write(DAMAGED)
            mark = server.log_mark()
            server.start()
            admin = PWDAdmin(port, "postmaster", password)
            admin.ok("CREATEGROUP staff {Members = (postmaster);}")
            admin.ok("CREATEFORWARDER boss TO postmaster@example.test")
            admin.close()
            log = server.log_text_since(mark)
            for name in ("groups.data", "forwarders.data", "alerts.data"):
                with self.subTest(name=name):
                    path = os.path.join("Accounts", "Settings", name)
                    self.assertTrue("Failed to read settings from %s. " % path in log, path)
                    kept = glob.glob(os.path.join(settings, name + ".bad-*"))
                    self.assertEqual(len(kept), 1, os.listdir(settings))
                    with open(kept[0], "rb") as f:
                        self.assertEqual(f.read(), DAMAGED)
            self.assertRegex(log, r"damaged at line 3; kept as Accounts/Settings/groups\.data\.bad-")
            with open(os.path.join(settings, "groups.data"), "rb") as f:
                self.assertIn(b"staff", f.read())
            self.assertEqual(server.stop(), 0)
        finally:
            server.stop()
            server.cleanup()

    def test_a_forwarder_that_is_no_text_is_named_in_the_log(self):
        server = MailServer()
        try:
            port, password = start_with_pwd_port(server)
            self.assertEqual(server.stop(), 0)
            path = server.path("Accounts", "Settings", "forwarders.data")
            with open(path, "wb") as f:
                f.write(b"{\n  boss = postmaster;\n  crew = (ann, bob);\n  team = {To = ann;};\n}\n")
            mark = server.log_mark()
            server.start()
            admin = PWDAdmin(port, "postmaster", password)
            self.assertEqual(admin.value("GETFORWARDER boss"), "postmaster")
            self.assertEqual(admin.refused("GETFORWARDER crew"), "forwarder is not found")
            admin.close()
            log = server.log_text_since(mark)
            where = os.path.join("Accounts", "Settings", "forwarders.data")
            for name in ("crew", "team"):
                self.assertIn("forwarder '%s' in %s is ignored: its value is not a text" % (name, where), log)
            self.assertNotIn("forwarder 'boss' in", log)
            # The file is no damaged one: it stays where it is, as it was.
            self.assertEqual(glob.glob(path + ".bad-*"), [])
            self.assertEqual(server.stop(), 0)
        finally:
            server.stop()
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
