"""Home servers from the central directory ("DirectoryCluster"): an address of a local domain
whose account is not held here but whose directory record names a configured backend is
relayed to that backend over SMTP (a Python SMTP sink on 127.0.0.2 at the delivery port); a
record naming a server that is no configured backend, or this server itself, is refused at
RCPT and nothing is relayed. The records are made by a "Keep In Sync" domain under three server
names in turn; the accounts are then deleted with the domain's mirroring off."""

import smtplib
import socketserver
import threading
import unittest

from pelum_mail import MailPath, listener
from pelum_pwd import PWDAdmin
from pelum_server import free_port

BACKEND = "127.0.0.2"


class Sink(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port):
        self.recipients = []
        self.done = threading.Event()
        super().__init__((BACKEND, port), SinkHandler)


class SinkHandler(socketserver.StreamRequestHandler):
    timeout = 30

    def handle(self):
        send = lambda text: self.wfile.write(text.encode() + b"\r\n")  # noqa: E731
        send("220 backend.test ready")
        while True:
            raw = self.rfile.readline()
            if not raw:
                return
            line = raw.decode("latin-1").rstrip("\r\n")
            verb = line[:4].upper()
            if verb == "RCPT":
                self.server.recipients.append(line[8:].strip())
            if verb == "DATA":
                send("354 go on")
                while self.rfile.readline() not in (b".\r\n", b""):
                    pass
                self.server.done.set()
            elif verb == "QUIT":
                send("221 bye")
                return
            else:
                send("250 ok")


class HomeServers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pwd_port, cls.delivery_port = free_port(), free_port()
        cls.path = MailPath(main={"DomainName": "a.test"}, settings={"PWD": listener(cls.pwd_port)})
        cls.path.__enter__()
        cls.addClassCleanup(cls.path.__exit__, None, None, None)
        admin = cls.admin()
        admin.ok("CREATEDOMAIN sync.test")
        admin.ok('UPDATEDOMAIN sync.test {CentralDirectory = "Keep In Sync";}')
        admin.ok("CREATEACCOUNT carol@sync.test {Password=pw;}")
        admin.close()
        cls.rename("b.test")
        admin = cls.admin()
        admin.ok("CREATEACCOUNT dave@sync.test {Password=pw;}")
        admin.close()
        cls.rename("c.test")
        admin = cls.admin()
        admin.ok("CREATEACCOUNT erin@sync.test {Password=pw;}")
        # The records stay when the accounts go.
        admin.ok("UPDATEDOMAIN sync.test {CentralDirectory = Disabled;}")
        for name in ("carol", "dave", "erin"):
            admin.ok("DELETEACCOUNT %s@sync.test" % name)
        admin.close()
        cls.sink = Sink(cls.delivery_port)
        threading.Thread(target=cls.sink.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.sink.server_close)
        cls.addClassCleanup(cls.sink.shutdown)
        cls.path.stop()
        cls.path.server.write_settings("Cluster", {
            "DirectoryCluster": "YES", "BackendNames": {"a.test": BACKEND},
            "DeliveryPort": str(cls.delivery_port)})
        cls.path.start()

    @classmethod
    def admin(cls):
        session = PWDAdmin(cls.pwd_port, "postmaster", cls.path.password)
        assert session.login == "200 login OK, proceed", session.login
        return session

    @classmethod
    def rename(cls, name):
        cls.path.stop()
        cls.path.server.write_settings("Main", {"DomainName": name})
        cls.path.start()

    def test_a_configured_backend_gets_the_mail(self):
        with smtplib.SMTP("127.0.0.1", self.path.smtp_port, timeout=30) as smtp:
            smtp.sendmail("someone@far.example", ["carol@sync.test"], "Subject: home\r\n\r\nbody\r\n")
        self.assertTrue(self.sink.done.wait(30))
        self.assertEqual(self.sink.recipients, ["<carol@sync.test>"])

    def test_other_home_servers_are_refused_at_rcpt(self):
        refusals = {"dave": "account Home Server is not a cluster member",
                    "erin": "account removed from its Home Server"}
        for name, text in refusals.items():
            with self.subTest(name=name), smtplib.SMTP("127.0.0.1", self.path.smtp_port, timeout=30) as smtp:
                smtp.mail("someone@far.example")
                code, reply = smtp.rcpt("%s@sync.test" % name)
                self.assertGreaterEqual(code, 500)
                self.assertIn(text, reply.decode())
        self.assertNotIn("<dave@sync.test>", self.sink.recipients)
        self.assertNotIn("<erin@sync.test>", self.sink.recipients)


if __name__ == "__main__":
    unittest.main()
