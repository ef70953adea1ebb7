"""The IMAP module of the real server: its listener greets imaplib on the plain port and the
secure port (the SSL 3.0 peer), answers CAPABILITY with the SASL methods, refuses a login while
no account is served, counts its sessions for SNMP and closes on shutdown."""

import imaplib
import os
import subprocess
import unittest

from pelum_server import MailServer, free_port

PEER = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "..", "shared", "tools", "ssl3peer", "openssl")


class IMAPModule(unittest.TestCase):
    def setUp(self):
        self.server = MailServer()
        self.plain, self.secure = free_port(), free_port()
        # Free high ports on 127.0.0.1 in place of 143 and 993.
        self.server.write_settings("IMAP", {"Listener": {"MaxInputChannels": "20", "Ports": [
            {"PortNumber": str(self.plain), "PortAddress": "[127.0.0.1]"},
            {"PortNumber": str(self.secure), "PortAddress": "[127.0.0.1]", "InitialSecurity": "on"}]}})
        self.server.start()

    def tearDown(self):
        self.server.stop()
        self.server.cleanup()

    def test_plain_port_greets_and_answers(self):
        m = imaplib.IMAP4("127.0.0.1", self.plain, timeout=20)
        self.assertTrue(m.welcome.startswith(b"* OK Pelandorium Vym IMAP Server "), m.welcome)
        # Passwords are stored one-way by default: CRAM-MD5, which could not work, is not offered.
        self.assertEqual([c for c in m.capabilities if c.startswith("AUTH=")], ["AUTH=LOGIN", "AUTH=PLAIN"])
        # No domain certificate here: STARTTLS is not offered.
        self.assertNotIn("STARTTLS", m.capabilities)
        with self.assertRaises(imaplib.IMAP4.error):
            m.login("nobody", "secret")
        typ, data = m.noop()
        self.assertEqual(typ, "OK")
        self.assertEqual(m.logout()[0], "BYE")
        self.assertTrue(self.server.wait_for_log(r"IMAP .*accepting connections on port %d\(" % self.plain))
        # No password of a login reaches the log.
        self.assertNotIn("secret", self.server.log_text())

    @unittest.skipUnless(os.access(PEER, os.X_OK), "no SSL 3.0 peer")
    def test_secure_port_speaks_ssl3(self):
        out = subprocess.run(
            "(printf 'a1 CAPABILITY\\na2 LOGOUT\\n'; sleep 1) | timeout 30 %s s_client -provider legacy "
            "-provider default -connect 127.0.0.1:%d -ssl3 -cipher 'RC4-SHA:@SECLEVEL=0' -ign_eof "
            "-showcerts" % (PEER, self.secure), shell=True, capture_output=True, text=True, timeout=60)
        text = out.stdout + out.stderr
        self.assertIn("Protocol  : SSLv3", text)
        self.assertIn("* OK Pelandorium Vym IMAP Server", text)
        self.assertIn("a2 OK completed", text)


if __name__ == "__main__":
    unittest.main()
