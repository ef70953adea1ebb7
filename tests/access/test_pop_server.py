"""The real server's POP module: the postmaster logs in with USER/PASS on the configured port,
sees the INBOX, and a message submitted with XTND XMIT leaves with the account as its envelope
sender whatever Return-Path the client wrote; a DELE mark outlives another session's flag
change to that message."""

import imaplib
import poplib
import re
import unittest

from pelum_mail import MailPath, after_server_lines
from pelum_server import MailServer, free_port

PASSWORD_LINE = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)


class POPServer(unittest.TestCase):
    def test_login_listing_and_submission(self):
        port = free_port()
        with MailServer() as server:
            server.stop()
            password = PASSWORD_LINE.findall(server.stdout_text())[0]
            server.write_settings("POP", {"Listener": {"MaxInputChannels": 20, "Ports": [
                {"PortNumber": port, "PortAddress": "127.0.0.1"}]}})
            server.start()
            client = poplib.POP3("127.0.0.1", port, timeout=30)
            # No APOP time stamp: the passwords are stored one-way by default.
            self.assertRegex(client.getwelcome(), rb"^\+OK .*POP3 Server .* ready$")
            client.user("postmaster")
            with self.assertRaises(poplib.error_proto):
                client.pass_(password + "x")
            client.user("postmaster")
            self.assertEqual(client.pass_(password), b"+OK 0 messages in queue")
            self.assertEqual(client.stat(), (0, 0))
            self.assertTrue(client._shortcmd("XTND XMIT").startswith(b"+OK"))
            client._putline(b"Return-Path: <boss@example.org>\r\nTo: postmaster\r\n"
                            b"Subject: hi\r\n\r\nhello\r\n.")
            reply = client._getresp()
            self.assertTrue(reply.endswith(b"message accepted for delivery"), reply)
            self.assertTrue(client.quit().startswith(b"+OK"))
            server.wait_for_log(r"ENQUEUER\(\[\d+\]\) from <postmaster@")
            self.assertNotIn("boss@example.org", server.log_text())
            self.assertEqual(server.stop(), 0)

    def test_dele_survives_a_flag_change_from_imap(self):
        with MailPath() as mail:
            mail.submit([b"Subject: s%d\r\n\r\nbody %d\r\n" % (i, i) for i in range(3)])
            self.assertTrue(mail.wait_messages(3))
            imap = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
            imap.login("postmaster", mail.password)
            imap.select("INBOX")
            pop = mail.pop()
            deleted = after_server_lines(b"\r\n".join(pop.retr(1)[1])).split(b"\r\n")[0]
            pop.dele(1)
            self.assertEqual(imap.store("1:3", "+FLAGS", "(\\Flagged)")[0], "OK")
            self.assertEqual([line.split()[0] for line in pop.list()[1]], [b"2", b"3"])
            with self.assertRaises(poplib.error_proto):
                pop.retr(1)
            pop.quit()
            imap.noop()
            self.assertEqual(imap.select("INBOX"), ("OK", [b"2"]))
            imap.logout()
            left = sorted(text.split(b"\r\n")[0] for text in mail.pop_texts(2))
            self.assertEqual(left, sorted({b"Subject: s0", b"Subject: s1", b"Subject: s2"} -
                                          {deleted}))


if __name__ == "__main__":
    unittest.main()
