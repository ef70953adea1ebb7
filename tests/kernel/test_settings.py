"""Settings files of the real server: the module and log settings it reads, and a settings
file that stays whole when the server is killed while it rewrites it."""

import random
import signal
import time
import unittest

from pelum_plist import read_plist
from pelum_server import MailServer


class ModuleSettings(unittest.TestCase):
    def test_module_levels_come_from_their_settings_files(self):
        server = MailServer(log_all=False)
        try:
            # No ports: a standard port another test holds would stop the start.
            off = {"MaxInputChannels": "0", "Ports": []}
            server.write_settings("SMTP", {"LogLevel": "1", "Listener": off})
            server.write_settings("POP", {"LogLevel": "7", "Listener": off})
            # Not a number: refused, so the module keeps its own level rather than a made-up 0.
            server.write_settings("IMAP", {"LogLevel": "Default", "Listener": off})
            server.start()
            # Without --LogAll no line marks the end of start-up; this one comes while the
            # modules restore their settings, after they are installed.
            self.assertTrue(server.wait_for_log(" 0 POP stored settings have incorrect values$"))
            self.assertEqual(server.stop(), 0)
            lines = server.log_lines()
            sources = {l.split()[2] for l in lines if l.endswith(" shutting down")}
            # Level 3 by default shows the level-2 lines; SMTP at 1 does not.
            self.assertIn("LOCAL", sources)
            self.assertIn("POP", sources)
            self.assertIn("IMAP", sources)
            self.assertNotIn("SMTP", sources)
            text = server.log_text()
            self.assertRegex(text, r"(?m) 0 SYSTEM LogLevel = Default is not a number$")
            self.assertRegex(text, r"(?m) 0 IMAP stored settings have incorrect values$")
        finally:
            server.cleanup()

    def test_log_settings_are_read_checked_and_written_back(self):
        cases = [
            ({"SwapInterval": "1h", "DeleteInterval": "2d", "SizeLimit": "1M"},
             {"SwapInterval": "1h", "DeleteInterval": "2d", "SizeLimit": "1M"}, False),
            ({"SwapInterval": "10s", "SizeLimit": "64K"},
             {"SwapInterval": "1d", "DeleteInterval": "7d", "SizeLimit": "64K"}, True),
        ]
        for given, stored, complaint in cases:
            with self.subTest(given=given):
                server = MailServer()
                try:
                    server.write_settings("Log", given)
                    server.start()
                    self.assertEqual(server.stop(), 0)
                    self.assertEqual(read_plist(server.path("Settings", "Log.settings")), stored)
                    self.assertEqual("Log Settings values are incorrect, using defaults"
                                     in server.stderr_text(), complaint)
                finally:
                    server.cleanup()


class KilledDuringWrite(unittest.TestCase):
    def test_log_settings_stay_whole_when_the_server_is_killed(self):
        # Start-up rewrites "Log.settings"; a SIGKILL at any moment leaves the whole file.
        values = {"SwapInterval": "2h", "DeleteInterval": "3d", "SizeLimit": "512K"}
        server = MailServer(log_all=False)
        try:
            server.write_settings("Log", values)
            rng = random.Random(7)
            for round_ in range(12):
                server.start(wait=False)
                time.sleep(rng.uniform(0.0, 0.08))
                server.stop(signal.SIGKILL)
                path = server.path("Settings", "Log.settings")
                self.assertEqual(read_plist(path), values, "round %d" % round_)
            server.start()
            self.assertEqual(server.stop(), 0)
            self.assertEqual(read_plist(server.path("Settings", "Log.settings")), values)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
