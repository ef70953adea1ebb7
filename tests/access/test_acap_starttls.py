"""ACAP STARTTLS with an independent SSL 3.0 peer: openssl s_client has no ACAP mode, so a small
relay speaks the clear part (greeting, STARTTLS, OK) and then passes the bytes through, and the
SSL 3.0 peer makes its handshake over that connection; inside it the server greets again, a
second STARTTLS is refused and LOGIN works. A logged-in session is refused STARTTLS in the clear,
and a domain without a certificate is not offered it."""

import os
import socket
import subprocess
import tempfile
import threading
import unittest

from acap_server import ACAPServer
from pelum_server import free_port
from pelum_tls import give_certificate

DOMAIN = "acap.test"
PEER = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "..", "shared", "tools", "ssl3peer", "openssl")


class StartTLSRelay:
    """Accepts one client on a free port, does the clear part with the server and then relays."""

    def __init__(self, server_port):
        self.server_port = server_port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.clear = b""
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        client, _ = self.listener.accept()
        upstream = socket.create_connection(("127.0.0.1", self.server_port), 30)
        f = upstream.makefile("rb", buffering=0)
        self.clear += f.readline()
        upstream.sendall(b"r1 STARTTLS\r\n")
        line = f.readline()
        self.clear += line
        if not line.startswith(b"r1 OK"):
            client.close()
            upstream.close()
            return

        def pipe(a, b):
            try:
                while True:
                    data = a.recv(65536)
                    if not data:
                        break
                    b.sendall(data)
            except OSError:
                pass
            for s in (a, b):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        other = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
        other.start()
        pipe(client, upstream)
        other.join(30)
        client.close()
        upstream.close()
        self.listener.close()


class ACAPStartTLS(unittest.TestCase):
    @unittest.skipUnless(os.access(PEER, os.X_OK), "no SSL 3.0 peer")
    def test_login_inside_the_ssl3_channel(self):
        fixture = ACAPServer({"ann": "ann pw"})
        fixture.server.write_settings("Main", {"DomainName": DOMAIN})
        with fixture as s, tempfile.TemporaryDirectory() as folder:
            give_certificate(s.pwd_port, s.password, DOMAIN, folder)
            relay = StartTLSRelay(s.acap_port)
            commands = ('a0 STARTTLS\na1 LOGIN "ann" "ann pw"\na2 SEARCH "/addressbook/~/"\na3 STARTTLS\n'
                        'a4 LOGOUT\n')
            out = subprocess.run(
                "(printf '%s'; sleep 2) | timeout 30 %s s_client -provider legacy -provider default "
                "-connect 127.0.0.1:%d -ssl3 -cipher 'RC4-MD5:@SECLEVEL=0' -crlf -ign_eof"
                % (commands.replace("\n", "\\n"), PEER, relay.port),
                shell=True, capture_output=True, text=True, timeout=60)
            relay.thread.join(30)
            text = out.stdout + out.stderr
            self.assertTrue(relay.clear.startswith(b"* ACAP (IMPLEMENTATION "), relay.clear)
            self.assertIn(b") (STARTTLS) (SASL", relay.clear)
            self.assertTrue(relay.clear.endswith(b'r1 OK "begin TLS negotiation"\r\n'), relay.clear)
            self.assertIn("Protocol  : SSLv3", text)
            # The greeting comes again over the secure channel.
            self.assertIn('* ACAP (IMPLEMENTATION "Pelandorium Vym ACAP', text)
            self.assertNotIn("(STARTTLS)", text)
            self.assertIn('a0 NO "already secured"', text)
            self.assertIn('a1 OK "completed"', text)
            self.assertIn('a2 OK "completed"', text)
            self.assertIn('a3 NO "you have already logged in"', text)
            self.assertIn('a4 OK "completed"', text)
            self.assertNotIn("ann pw", s.server.log_text())

    def test_refusals_in_the_clear(self):
        with ACAPServer({"ann": "ann pw"}) as s:
            # Without a certificate STARTTLS is neither offered nor taken.
            client = s.client()
            self.assertNotIn("STARTTLS", client.greeting)
            reply = client.starttls()
            self.assertEqual((reply.status, reply.text), ("NO", b"domain has no certificate"))
            client.close()
            client = s.client("ann")
            reply = client.starttls()
            self.assertEqual((reply.status, reply.text), ("NO", b"you have already logged in"))
            # The greeting follows the refusal too.
            self.assertEqual(client.tokens.read_response()[:2], ["*", "ACAP"])
            self.assertEqual(client.noop().status, "OK")
            client.close()


if __name__ == "__main__":
    unittest.main()
