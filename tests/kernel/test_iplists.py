"""The address lists in the real server: its own addresses at start-up, and the data and
settings files of the lists read, checked and reported."""

import os
import unittest

from pelum_server import MailServer


class IPListFiles(unittest.TestCase):
    def test_start_up_reads_and_checks_the_list_files(self):
        server = MailServer()
        try:
            os.makedirs(server.path("Settings"), exist_ok=True)
            with open(server.path("Settings", "BlackListed.data"), "w") as f:
                f.write("10.0.0.1\nnot an address\n")
            with open(server.path("Settings", "ClientHosts.data"), "w") as f:
                f.write("192.168.0.0-192.168.255.255 ; office\n")
            server.write_settings("IPAddresses", {"TempClientTime": "2h", "ClientsOnly": "YES"})
            server.start()
            self.assertEqual(server.stop(), 0)
            text = server.log_text()
            self.assertIn("SYSTEM failed to read the black listed addresses", text)
            self.assertNotIn("failed to read the client hosts addresses", text)
            # 2h is above the one-hour limit of TempClientTime.
            self.assertIn("SYSTEM Error Restriction settings file", text)
            self.assertTrue("Local IP address = [" in text or "No Local IP addresses found" in text)
        finally:
            server.cleanup()

    def test_valid_files_give_no_complaint(self):
        server = MailServer()
        try:
            os.makedirs(server.path("Settings"), exist_ok=True)
            with open(server.path("Settings", "BlackListed.data"), "w") as f:
                f.write("; nobody yet\n")
            server.write_settings("IPAddresses", {"TempClientTime": "10m", "MaxTempClients": "100",
                                                  "RBLDomain": "rbl.example.test"})
            server.start()
            self.assertEqual(server.stop(), 0)
            text = server.log_text()
            self.assertNotIn("black listed", text)
            self.assertNotIn("Error Restriction settings file", text)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
