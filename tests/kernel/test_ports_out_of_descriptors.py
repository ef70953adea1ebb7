"""Every port of the real server while the process can open no descriptor (its soft limit
lowered below every number it holds, with clients waiting to be accepted on each port): the
server stays up and does not spin on the failing accepts, and once descriptors come back each
port greets a new client at once, the listeners never closed."""

import resource
import socket
import time
import unittest

from pelum_mail import listener
from pelum_server import MailServer, cpu_seconds, free_port

MODULES = ("SMTP", "POP", "IMAP", "ACAP", "PWD", "LDAP")
# An anonymous LDAP bind request, and the greeting or answer each port gives first.
LDAP_BIND = bytes.fromhex("300c020101600702010304008000")
FIRST = {"SMTP": b"220 ", "POP": b"+OK ", "IMAP": b"* OK ", "ACAP": b"* ACAP ", "PWD": b"200 ",
         "LDAP": b"\x30\x0c\x02\x01\x01\x61", "HTTP": b"HTTP/1.0 200 "}


def first_answer(name, port):
    """What a new client hears first on the port (b"" when it is closed on it)."""
    with socket.create_connection(("127.0.0.1", port), 20) as s:
        s.settimeout(20)
        if name == "HTTP":
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        elif name == "LDAP":
            s.sendall(LDAP_BIND)
        try:
            return s.recv(200)
        except OSError:
            return b""


class PortsOutOfDescriptors(unittest.TestCase):
    def test_no_port_spins_or_closes_and_each_answers_once_descriptors_return(self):
        ports = {name: free_port() for name in MODULES + ("HTTP",)}
        server = MailServer()
        self.addCleanup(server.cleanup)
        server.start()
        server.stop()
        for name in MODULES:
            settings = listener(ports[name])
            if name == "SMTP":
                settings["VerifyReturnPath"] = "nobody"
            server.write_settings(name, settings)
        server.write_settings("HTTP", {"AdminListener": listener(ports["HTTP"])["Listener"],
                                       "UserListener": {"MaxInputChannels": 0, "Ports": []}})
        server.start()
        self.addCleanup(server.stop)
        for name, port in ports.items():
            self.assertTrue(server.wait_for_log(r"accepting connections on port %d\(" % port))
        pid = server.process.pid
        saved = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        mark = server.log_mark()
        waiting = []
        try:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (3, saved[1]))
            for name, port in ports.items():
                for _ in range(5):
                    s = socket.create_connection(("127.0.0.1", port), 10)
                    waiting.append(s)
                    if name == "HTTP":
                        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    elif name == "LDAP":
                        s.sendall(LDAP_BIND)
            # Each acceptor pauses between failing accepts: a few seconds of them cost the
            # process a small part of one second of CPU, not the seconds a spin would.
            before = cpu_seconds(pid)
            time.sleep(3)
            spent = cpu_seconds(pid) - before
            self.assertLess(spent, 1.0)
            self.assertIsNone(server.process.poll())
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, saved)
            for s in waiting:
                s.close()
        log = server.log_text_since(mark)
        self.assertRegex(log, r" IMAP the 'accept' call failed\. ")
        self.assertNotIn("listener aborted", log)
        for name, port in ports.items():
            self.assertTrue(first_answer(name, port).startswith(FIRST[name]), name)
        self.assertNotRegex(server.log_text_since(mark), r"listener closed on port")


if __name__ == "__main__":
    unittest.main()
