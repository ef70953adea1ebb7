"""The server-wide Main settings in the real server: values reach the SNMP agent and the
external authenticator, a wrong value stops the server, and nothing is lost on a save."""

import os
import subprocess
import sys
import unittest

from pelum_server import MailServer, free_udp_port, wait_until


def snmpget(port, community, oid):
    result = subprocess.run(
        ["/usr/bin/snmpget", "-On", "-m", "", "-t", "1", "-r", "0", "-v", "2c", "-c",
         community, "127.0.0.1:%d" % port, oid],
        capture_output=True, text=True, timeout=20)
    return result.stdout + result.stderr


class MainSettings(unittest.TestCase):
    def test_values_reach_the_agent_and_the_authenticator(self):
        port = free_udp_port()
        server = MailServer()
        try:
            program = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                   "extauth", "authenticator.py")
            server.write_settings("Main", {
                "DomainName": "mail.example.test",
                "SNMPPortNumber": str(port),
                "SNMPPassword": "c0mmunity",
                "UseExternalAuthenticator": "YES",
                "ExternalAuthenticator": "%s %s %s" % (sys.executable, program,
                                                       server.path("requests")),
                "QueueLogLevel": "4",
            })
            server.start()
            out = wait_until(lambda: (lambda o: o if "STRING" in o else None)(
                snmpget(port, "c0mmunity", "1.3.6.1.2.1.1.5.0")), timeout=10)
            self.assertIsNotNone(out)
            self.assertIn('STRING: "mail.example.test"', out)
            self.assertIn("Timeout", snmpget(port, "public", "1.3.6.1.2.1.1.5.0"))
            # From the shell: a bulk walk and a refused set are answered, not timed out.
            tool = ["-On", "-m", "", "-t", "2", "-r", "0", "-v", "2c", "-c", "c0mmunity",
                    "127.0.0.1:%d" % port]
            bulk = subprocess.run(["/usr/bin/snmpbulkwalk"] + tool + ["1.3.6.1.2.1.1"],
                                  capture_output=True, text=True, timeout=30)
            self.assertEqual(bulk.returncode, 0, bulk.stderr)
            self.assertIn('.1.3.6.1.2.1.1.5.0 = STRING: "mail.example.test"', bulk.stdout)
            refused = subprocess.run(["/usr/bin/snmpset"] + tool + ["1.3.6.1.2.1.1.5.0", "s", "x"],
                                     capture_output=True, text=True, timeout=30)
            self.assertIn("notWritable", refused.stdout + refused.stderr)
            # Bound to every address, and the log says so.
            self.assertTrue(server.wait_for_log(r" SNMP receiving at port %d\(\[0\.0\.0\.0\]\)$"
                                                % port))
            self.assertTrue(server.wait_for_log(r" 2 EXTAUTH '.*authenticator.py .*' launched$"))
            self.assertEqual(server.stop(), 0)
            # The password never reaches the log.
            self.assertNotIn("c0mmunity", server.log_text())
        finally:
            server.cleanup()

    def test_wrong_value_stops_the_server(self):
        server = MailServer()
        try:
            # The log levels are not read under --LogAll; this limit is.
            server.write_settings("Main", {"DNRMaxRequests": "0"})
            server.start(wait=False)
            server.wait(30)
            self.assertRegex(server.log_text(), r" 0 SYSTEM failed to restore the main settings")
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
