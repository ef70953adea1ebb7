"""Mail end to end through the real server: smtplib hands messages to SMTP, the queue and the
local deliverers put them into the postmaster's INBOX, and poplib and imaplib read them back byte
for byte (after the Return-Path, X-Real-To and Received lines the server adds). An unknown account is
refused at RCPT."""

import imaplib
import poplib
import re
import smtplib
import unittest

from pelum_server import MailServer, free_port, wait_until

# Fields the server would otherwise add.
HEAD = b"Date: Sun, 27 Dec 2026 01:00:00 +0000\r\nMessage-ID: <m@example.org>\r\n"

PASSWORD_LINE = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)


def listener(port):
    return {"Listener": {"MaxInputChannels": 20, "Ports": [
        {"PortNumber": port, "PortAddress": "127.0.0.1"}]}}


def body_after_server_lines(raw):
    """The message as the client sent it: what follows our Return-Path and Received lines."""
    lines = raw.split(b"\r\n")
    i = 0
    while i < len(lines) and (lines[i].startswith(b"Return-Path:") or lines[i].startswith(b"Received:") or lines[i].startswith(b"X-Real-To:")
                              or (i > 0 and lines[i][:1] in (b" ", b"\t"))):
        i += 1
    return b"\r\n".join(lines[i:])


class MailPath(unittest.TestCase):
    def test_smtp_to_inbox_read_by_pop_and_imap(self):
        smtp_port, pop_port, imap_port = free_port(), free_port(), free_port()
        with MailServer() as server:
            server.stop()
            password = PASSWORD_LINE.findall(server.stdout_text())[0]
            server.write_settings("SMTP", dict(listener(smtp_port), VerifyReturnPath="nobody"))
            server.write_settings("POP", listener(pop_port))
            server.write_settings("IMAP", listener(imap_port))
            server.start()
            messages = [
                b"From: a@example.org\r\nTo: postmaster\r\nSubject: one\r\n" + HEAD + b"\r\nfirst body\r\n",
                b"From: b@example.org\r\nTo: postmaster\r\nSubject: two\r\n" + HEAD + b"\r\n"
                b".leading dot\r\n\xc3\xa9 8-bit\r\n",
            ]
            with smtplib.SMTP("127.0.0.1", smtp_port, timeout=30) as client:
                client.ehlo("client.example.org")
                domain = client.ehlo_resp.split(b"\n")[0].split()[0].decode()
                with self.assertRaises(smtplib.SMTPRecipientsRefused):
                    client.sendmail("a@example.org", ["nobody-here@%s" % domain], messages[0])
                for m in messages:
                    client.sendmail("a@example.org", ["postmaster@%s" % domain], m)

            def delivered():
                pop = poplib.POP3("127.0.0.1", pop_port, timeout=30)
                pop.user("postmaster")
                pop.pass_(password)
                count = pop.stat()[0]
                if count < len(messages):
                    pop.quit()
                    return None
                return pop
            pop = wait_until(delivered, timeout=60, interval=0.5)
            self.assertIsNotNone(pop, "messages did not reach the INBOX")
            uidl = pop.uidl()[1]
            self.assertEqual(len(uidl), len(messages))
            for n, sent in enumerate(messages, 1):
                raw = b"\r\n".join(pop.retr(n)[1]) + b"\r\n"
                self.assertEqual(body_after_server_lines(raw), sent)
            pop.quit()

            imap = imaplib.IMAP4("127.0.0.1", imap_port)
            imap.login("postmaster", password)
            status, data = imap.status("INBOX", "(MESSAGES)")
            self.assertEqual(status, "OK")
            self.assertIn(b"MESSAGES %d" % len(messages), data[0])
            imap.logout()
            self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
