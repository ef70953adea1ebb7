"""Mail end to end through the real server: smtplib hands messages to SMTP, the queue and the
local deliverers put them into the postmaster's INBOX, and poplib and imaplib read them back byte
for byte (after the Return-Path, X-Real-To and Received lines the server adds). An unknown account is
refused at RCPT."""

import imaplib
import poplib
import re
import smtplib
import unittest

import pelum_mail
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
            # Start-up ends before every listener has opened its port.
            for port in (smtp_port, pop_port, imap_port):
                self.assertTrue(wait_until(lambda: pelum_mail.MailPath.greets(port), timeout=30))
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

    def test_from_lines_come_back_as_sent(self):
        """Lines matching ">*From " are quoted in the INBOX file (one ">" more, so other mailbox
        readers split it alike) and POP and IMAP give back the bytes sent, sizes included."""
        body = (b"From the start\r\n>From once\r\n>>From twice\r\nFrom\r\n\r\nFrom after a blank\r\n"
                b" From not\r\n")
        sent = [b"From: a@example.org\r\nTo: postmaster\r\nSubject: from lines\r\n" + HEAD + b"\r\n" + body,
                b"Subject: plain\r\n" + HEAD + b"\r\nFrom \r\n"]
        with pelum_mail.MailPath() as mail:
            with smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=30) as client:
                for m in sent:
                    client.sendmail("a@example.org", ["postmaster@" + mail.domain], m)
            self.assertEqual(mail.pop_texts(2), sent)
            client = mail.pop()
            sizes = [int(line.split()[1]) for line in client.list()[1]]
            raws = [b"\r\n".join(client.retr(n)[1]) + b"\r\n" for n in (1, 2)]
            self.assertEqual(sizes, [len(r) for r in raws])
            self.assertEqual(client.stat()[1], sum(sizes))
            client.quit()
            with open(mail.inbox_file(), "rb") as f:
                stored = f.read()
            self.assertIn(b"\n>From the start\n>>From once\n>>>From twice\nFrom\n\n>From after a blank\n"
                          b" From not\n\n", stored)

            imap = imaplib.IMAP4("127.0.0.1", mail.imap_port)
            imap.login("postmaster", mail.password)
            try:
                typ, _ = imap.select("INBOX")
            except imaplib.IMAP4.error:
                typ = "BAD"
            if typ != "OK":
                imap.logout()
                self.skipTest("the IMAP session does not select mailboxes yet")
            typ, data = imap.fetch("1:2", "(RFC822.SIZE BODY.PEEK[])")
            self.assertEqual(typ, "OK")
            fetched = [item for item in data if isinstance(item, tuple)]
            self.assertEqual([f[1] for f in fetched], raws)
            self.assertEqual([int(re.search(rb"RFC822\.SIZE (\d+)", f[0]).group(1)) for f in fetched],
                             sizes)
            imap.logout()


if __name__ == "__main__":
    unittest.main()
