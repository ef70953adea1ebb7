"""The address lists in the real server: its own addresses at start-up, and the data and
settings files of the lists read, checked and reported; a hand-edited black list seen from a
client in a network namespace of its own."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import netrig  # noqa: E402
from pelum_server import MailServer, free_port  # noqa: E402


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

    def test_a_list_saved_with_crlf_keeps_every_entry(self):
        # Access limited to the client hosts; 127.0.0.1 is the server's own and always let in,
        # so the clients come from other loopback addresses.
        server = MailServer()
        try:
            port = free_port()
            os.makedirs(server.path("Settings"), exist_ok=True)
            with open(server.path("Settings", "ClientHosts.data"), "wb") as f:
                f.write(b"; office\r\n127.0.0.2\r\n127.0.0.3-127.0.0.5 ; lab\r\n")
            server.write_settings("IPAddresses", {"ClientsOnly": "YES"})
            server.write_settings("POP", {"Listener": {"MaxInputChannels": 10, "Ports": [
                {"PortNumber": port, "PortAddress": "127.0.0.1"}]}})
            server.start()
            greetings = {}
            for source in ("127.0.0.2", "127.0.0.5", "127.0.0.6"):
                with socket.create_connection(("127.0.0.1", port), timeout=30,
                                              source_address=(source, 0)) as s:
                    greetings[source] = s.makefile("rb").readline()
            self.assertEqual(server.stop(), 0)
            self.assertTrue(greetings["127.0.0.2"].startswith(b"+OK"), greetings)
            self.assertTrue(greetings["127.0.0.5"].startswith(b"+OK"), greetings)
            self.assertFalse(greetings["127.0.0.6"].startswith(b"+OK"), greetings)
            self.assertNotIn("failed to read the client hosts addresses", server.log_text())
        finally:
            server.cleanup()


@unittest.skipIf(netrig.available(dns=False, bridge=True), "needs root and ip netns")
class HandEditedBlackList(unittest.TestCase):
    def test_blank_lines_keep_the_entries(self):
        with netrig.NetRig(hosts=("server", "banned", "other")) as rig:
            server = MailServer(loud=("SMTP",))
            self.addCleanup(server.cleanup)
            os.makedirs(server.path("Settings"), exist_ok=True)
            with open(server.path("Settings", "BlackListed.data"), "w") as f:
                f.write("172.16.0.1-172.16.0.9\n\n  \n%s ; seen spamming\n" % rig.ips["banned"])
            rig.mail_server("server", server)
            greetings = {}
            for host in ("banned", "other"):
                with netrig.inside(rig.ns(host)):
                    with socket.create_connection((rig.ips["server"], 25), timeout=30) as s:
                        greetings[host] = s.makefile("rb").readline()
            self.assertIn(b"It is you again", greetings["banned"])
            self.assertNotIn(b"again", greetings["other"])
            server.stop()
            self.assertIn("failed to read the black listed addresses", server.log_text())


if __name__ == "__main__":
    unittest.main()
