"""A server killed (SIGKILL) right after it answered COPY and UID COPY: after the restart every
copy is in the target, text and directory mailbox alike, with the source's bytes, flags and
internal date, under the UID the COPYUID answer gave, and the next append gets a UID above
them. A server killed in the middle of a COPY into a text mailbox leaves the target as it was,
so the client's retry copies each message once."""

import imaplib
import os
import re
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, imap_account, listener
from pelum_server import free_port, wait_until

FLAGS = [(), ("\\Seen",), ("\\Answered", "\\Flagged"), ("\\Draft",), ("\\Seen", "\\Deleted")]


def uid_set(text):
    """The UIDs of a COPYUID set, in order ("3:5,9" gives 3, 4, 5, 9)."""
    out = []
    for part in text.split(","):
        a, _, b = part.partition(":")
        out += range(int(a), int(b or a) + 1)
    return out


def messages(c, mailbox):
    """UID -> (flags without \\Recent, internal date, bytes) of every message of the mailbox."""
    typ, _ = c.select(mailbox, readonly=True)
    assert typ == "OK", mailbox
    typ, data = c.uid("FETCH", "1:*", "(FLAGS INTERNALDATE BODY.PEEK[])")
    assert typ == "OK", data
    found = {}
    for i, item in enumerate(data):
        if not isinstance(item, tuple):
            continue
        # Items after the literal come in the line that follows it.
        after = data[i + 1] if i + 1 < len(data) and isinstance(data[i + 1], bytes) else b""
        head = (item[0] + after).decode()
        uid = int(re.search(r"UID (\d+)", head).group(1))
        flags = set(re.search(r"FLAGS \(([^)]*)\)", head).group(1).split()) - {"\\Recent"}
        date = re.search(r'INTERNALDATE "([^"]+)"', head).group(1)
        found[uid] = (flags, date, item[1])
    return found


class CopyThenKill(unittest.TestCase):
    def test_acknowledged_copies_survive_a_kill(self):
        with MailPath(log_all=False) as mail:
            c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=60)
            c.login("postmaster", mail.password)
            # Enough small ones for more than one batch, and a big one between them that is
            # copied on its own.
            for k in range(400):
                body = b"line %d of a message to copy\r\n" % k * (1 + k % 200)
                if k == 150:
                    body = (b"x" * 78 + b"\r\n") * 15000
                text = b"Subject: m%d\r\nFrom: a@example.test\r\n\r\n" % k + body
                flags = "(%s)" % " ".join(FLAGS[k % len(FLAGS)])
                date = imaplib.Time2Internaldate(1600000000 + 86400 * k + 37 * k)
                self.assertEqual(c.append("INBOX", flags, date, text)[0], "OK")
            c.create("Text")
            c.create("Folder.mdir")
            source = messages(c, "INBOX")
            c.select("INBOX")
            answers = {}
            for name, by_uid in (("Text", False), ("Folder", True)):
                typ, data = c.uid("COPY", "1:*", name) if by_uid else c.copy("1:*", name)
                self.assertEqual(typ, "OK", data)
                # imaplib keeps the tagged answer's response code aside.
                code = c.response("COPYUID")[1][-1]
                m = re.fullmatch(rb"\d+ ([\d:,]+) ([\d:,]+)", code or b"")
                self.assertIsNotNone(m, code)
                answers[name] = dict(zip(uid_set(m.group(1).decode()), uid_set(m.group(2).decode())))
            mail.server.kill()

            mail.start()
            c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=60)
            c.login("postmaster", mail.password)
            for name, mapping in answers.items():
                with self.subTest(name):
                    self.assertEqual(sorted(mapping), sorted(source))
                    # UIDs given in the source's order.
                    self.assertEqual([mapping[u] for u in sorted(mapping)], sorted(mapping.values()))
                    copies = messages(c, name)
                    self.assertEqual(sorted(copies), sorted(mapping.values()))
                    wrong = [u for u in source if copies[mapping[u]] != source[u]]
                    self.assertEqual(wrong, [])
                    # The counter went to disk before the copies: no UID of theirs is given again.
                    typ, data = c.append(name, None, None, b"Subject: after\r\n\r\nx\r\n")
                    self.assertEqual(typ, "OK", data)
                    after = int(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1))
                    self.assertGreater(after, max(mapping.values()))
            c.logout()


class KilledInTheMiddleOfACopy(unittest.TestCase):
    # Six messages of about 316 KB, more than one megabyte in all; each takes two writes into
    # the text mailbox. (name, messages the target holds before, the write the kill comes at)
    CASES = [("into a new mailbox", 0, 2), ("after the first megabyte", 1, 9)]

    def test_the_target_is_left_as_it_was(self):
        for name, before, when in self.CASES:
            with self.subTest(name):
                self.run_case(before, when)

    def run_case(self, before, when):
        pwd = free_port()
        with MailPath(settings={"PWD": listener(pwd)}, log_all=False) as mail:
            c = imap_account(mail, pwd, "u", "x")
            for n in range(6):
                body = (b"%d" % n + b"y" * 77 + b"\r\n") * 4000
                self.assertEqual(c.append("INBOX", None, None, b"Subject: m%d\r\n\r\n" % n + body)[0], "OK")
            self.assertEqual(c.create("Target")[0], "OK")
            for n in range(before):
                self.assertEqual(c.append("Target", None, None, b"Subject: before\r\n\r\nx\r\n")[0], "OK")
            target = os.path.join(mail.server.base, "Accounts", "u.macnt", "Target.mbox")
            c.select("INBOX")
            inject(self, mail.server, "pwrite64,write", "signal=SIGKILL:when=%d" % when, [target])
            with self.assertRaises((imaplib.IMAP4.abort, OSError)):
                c.copy("1:*", "Target")
            c.shutdown()
            self.assertTrue(wait_until(lambda: mail.server.process.poll() is not None, timeout=20),
                            "the server was not killed during the copy")
            mail.start()
            c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
            c.login("u", "x")
            typ, data = c.select("Target", readonly=True)
            self.assertEqual((typ, int(data[0])), ("OK", before))
            c.select("INBOX")
            self.assertEqual(c.copy("1:*", "Target")[0], "OK")
            # The retry's copies follow what the target held, each message once and whole.
            copies = [m[2] for _, m in sorted(messages(c, "Target").items())]
            self.assertEqual(copies[before:], [m[2] for _, m in sorted(messages(c, "INBOX").items())])
            self.assertEqual(len(copies), before + 6)
            c.logout()


if __name__ == "__main__":
    unittest.main()
