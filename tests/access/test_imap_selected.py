"""The IMAP selected state against the real server: SELECT and EXAMINE (of a closed
mailbox, from its index), flag changes and expunges seen by a second session, IDLE woken by a
message delivered over SMTP, COPY with COPYUID, access lists across two accounts (identifiers
by bare name or full address, of two domains, and names of no account refused; rights taken
while the other user has the mailbox selected) and the quota in KiB. A raw line client shows
the untagged lines exactly as sent; imaplib checks what a common client makes of them."""

import imaplib
import os
import re
import smtplib
import socket
import time
import unittest

from pelum_server import MailServer, free_port, wait_until

PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
BOB_PASSWORD = "bobsecret7"


def listener(port):
    return {"Listener": {"MaxInputChannels": 40, "Ports": [
        {"PortNumber": port, "PortAddress": "127.0.0.1"}]}}


def message(subject):
    return ("From: a@example.org\r\nTo: postmaster\r\nSubject: %s\r\n\r\nbody of %s\r\n"
            % (subject, subject)).encode()


class Raw:
    """One IMAP connection spoken line by line; every read is bounded by the socket time-out."""

    def __init__(self, port, user, password, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.file = self.sock.makefile("rb")
        self.n = 0
        self.line()
        status, lines = self.cmd('LOGIN %s "%s"' % (user, password))
        assert status.startswith("OK"), (status, lines)

    def line(self):
        data = self.file.readline()
        if not data:
            raise EOFError("connection closed")
        return data.decode("utf-8", "replace").rstrip("\r\n")

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r\n")

    def cmd(self, text):
        """The tagged status text and the untagged lines before it."""
        self.n += 1
        tag = "t%d" % self.n
        self.send("%s %s" % (tag, text))
        lines = []
        while True:
            line = self.line()
            if line.startswith(tag + " "):
                return line[len(tag) + 1:], lines
            lines.append(line)

    def close(self):
        try:
            self.cmd("LOGOUT")
        except (OSError, EOFError):
            pass
        self.sock.close()


class RawSessions:
    """Closes every raw session a test opened, whatever the test's outcome."""

    def setUp(self):
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            s.close()


class SelectedState(RawSessions, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.smtp_port, cls.imap_port = free_port(), free_port()
        cls.server = MailServer()
        cls.server.start()
        cls.server.stop()
        cls.password = PASSWORD.findall(cls.server.stdout_text())[0]
        cls.server.write_settings("SMTP", dict(listener(cls.smtp_port), VerifyReturnPath="nobody"))
        cls.server.write_settings("IMAP", listener(cls.imap_port))
        cls.server.write_settings("Main", {"DomainName": "main.test"})
        # A second account with a storage limit, laid down as the server keeps accounts, and
        # one of another domain with a limit past 4 TB.
        bob = cls.server.path("Accounts", "bob.macnt")
        carol = cls.server.path("Domains", "other.test", "carol.macnt")
        os.makedirs(cls.server.path("Domains", "other.test", "Settings"))
        for folder, limit in ((bob, "\n MaxAccountSize = 100K;"), (carol, "\n MaxAccountSize = 9999999M;")):
            os.makedirs(folder, mode=0o700)
            with open(os.path.join(folder, "account.settings"), "w") as f:
                f.write('{\n Password = %s;\n UseAppPassword = YES;%s\n}\n' % (BOB_PASSWORD, limit))
            open(os.path.join(folder, "INBOX.mbox"), "w").close()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def raw(self, user="postmaster", password=None):
        s = Raw(self.imap_port, user, password or self.password)
        self.sessions.append(s)
        return s

    def ok(self, reply):
        status, lines = reply
        self.assertTrue(status.startswith("OK"), reply)
        return lines

    def fresh_mailbox(self, name, count, create=True):
        """A new mailbox (or the one there) holding count appended messages; their UIDs."""
        m = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=20)
        m.login("postmaster", self.password)
        if create:
            self.assertEqual(m.create(name)[0], "OK")
        uids = []
        for i in range(count):
            typ, data = m.append(name, None, None, message("%s %d" % (name, i + 1)))
            self.assertEqual(typ, "OK", data)
            uids.append(int(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1)))
        m.logout()
        return uids

    def test_select_and_examine(self):
        self.fresh_mailbox("Sel", 3)
        a = self.raw()
        lines = self.ok(a.cmd("SELECT Sel"))
        self.assertIn("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)", lines)
        self.assertIn("* 3 EXISTS", lines)
        self.assertIn("* 3 RECENT", lines)
        self.assertIn("* OK [UNSEEN 1] message 1 is first unseen", lines)
        self.assertTrue(any(re.match(r"\* OK \[UIDVALIDITY \d+\] UIDs valid$", l) for l in lines), lines)
        # The first SELECT took the Recent messages over.
        b = self.raw()
        status, lines = b.cmd("EXAMINE Sel")
        self.assertEqual(status, "OK [READ-ONLY] EXAMINE completed")
        self.assertIn("* 0 RECENT", lines)
        self.assertEqual(b.cmd("STORE 1 +FLAGS (\\Seen)")[0], "NO mailbox is open for EXAMINE only")
        self.assertEqual(b.cmd("EXPUNGE")[0], "NO mailbox is open for EXAMINE only")
        # A failed SELECT leaves nothing selected.
        self.assertTrue(b.cmd("SELECT NoSuchBox")[0].startswith("NO "))
        self.assertEqual(b.cmd("STORE 1 +FLAGS (\\Seen)")[0], "BAD no mailbox selected")
        self.assertEqual(b.cmd("SELECT Sel")[0], "OK [READ-WRITE] SELECT completed")
        self.assertEqual(self.ok(b.cmd("CLOSE")), [])
        self.assertEqual(b.cmd("CLOSE")[0], "BAD no mailbox selected")

    def test_store_takes_every_flag_given_without_parentheses(self):
        self.fresh_mailbox("Bare", 1)
        a = self.raw()
        self.ok(a.cmd("SELECT Bare"))
        self.assertEqual(self.ok(a.cmd("STORE 1 FLAGS \\Seen \\Answered \\Draft")),
                         ["* 1 FETCH (FLAGS (\\Seen \\Draft \\Answered \\Recent))"])
        self.assertEqual(self.ok(a.cmd("STORE 1 -FLAGS \\Draft \\Seen")),
                         ["* 1 FETCH (FLAGS (\\Answered \\Recent))"])
        self.assertEqual(a.cmd("STORE 1 FLAGS \\Seen (\\Deleted)")[0], "BAD syntax error")

    def test_store_answers_the_flags_of_every_message_named(self):
        uids = self.fresh_mailbox("Unchanged", 3)
        a, b = self.raw(), self.raw()
        self.ok(a.cmd("SELECT Unchanged"))
        self.ok(b.cmd("SELECT Unchanged"))
        seen = "* %d FETCH (FLAGS (\\Seen \\Recent))"
        plain = "* %d FETCH (FLAGS (\\Recent))"
        # Whether the STORE changed the flags or found them as asked.
        rows = [
            ("STORE 1 +FLAGS (\\Seen)", [seen % 1]),
            ("STORE 1 +FLAGS (\\Seen)", [seen % 1]),
            ("STORE 1 FLAGS (\\Seen)", [seen % 1]),
            ("STORE 1:2 +FLAGS \\Seen", [seen % 1, seen % 2]),
            ("STORE 3 -FLAGS (\\Flagged)", [plain % 3]),
            ("STORE 1:* -FLAGS (\\Draft)", [seen % 1, seen % 2, plain % 3]),
            ("UID STORE %d +FLAGS (\\Seen)" % uids[1], ["* 2 FETCH (FLAGS (\\Seen \\Recent) UID %d)" % uids[1]]),
            ("UID STORE %d:* -FLAGS (\\Answered)" % uids[2], ["* 3 FETCH (FLAGS (\\Recent) UID %d)" % uids[2]]),
            ("STORE 1 +FLAGS.SILENT (\\Seen)", []),
        ]
        for command, lines in rows:
            with self.subTest(command=command):
                self.assertEqual(sorted(self.ok(a.cmd(command))), lines)
        # The other session hears only of the changes that were made.
        self.assertEqual(sorted(self.ok(b.cmd("NOOP"))), ["* 1 FETCH (FLAGS (\\Seen))", "* 2 FETCH (FLAGS (\\Seen))"])
        # A message another session removed gets no line; the rest do.
        self.ok(b.cmd("STORE 3 +FLAGS.SILENT (\\Deleted)"))
        self.ok(b.cmd("EXPUNGE"))
        status, lines = a.cmd("STORE 2:3 +FLAGS (\\Seen)")
        self.assertEqual((status, lines), ("NO some messages have been deleted", [seen % 2]))
        lines = self.ok(a.cmd("UID STORE %d:%d +FLAGS (\\Seen)" % (uids[1], uids[2])))
        self.assertEqual(lines, ["* 2 FETCH (FLAGS (\\Seen \\Recent) UID %d)" % uids[1]])

    def test_store_and_expunge_seen_by_a_second_session(self):
        uids = self.fresh_mailbox("Shared", 5)
        a, b = self.raw(), self.raw()
        self.ok(a.cmd("SELECT Shared"))
        self.ok(b.cmd("SELECT Shared"))
        lines = self.ok(a.cmd("STORE 1:3 +FLAGS (\\Deleted)"))
        self.assertEqual(sorted(lines), ["* %d FETCH (FLAGS (\\Deleted \\Recent))" % n for n in (1, 2, 3)])
        self.assertEqual(self.ok(a.cmd("STORE 4 +FLAGS.SILENT (\\Flagged)")), [])
        # The other session learns of both changes at its next NOOP.
        lines = self.ok(b.cmd("NOOP"))
        self.assertEqual(sorted(lines), ["* 1 FETCH (FLAGS (\\Deleted))", "* 2 FETCH (FLAGS (\\Deleted))",
                                         "* 3 FETCH (FLAGS (\\Deleted))", "* 4 FETCH (FLAGS (\\Flagged))"])
        # Under a UID command the FETCH lines carry the UID.
        lines = self.ok(b.cmd("UID STORE %d -FLAGS (\\Deleted)" % uids[0]))
        self.assertEqual(lines, ["* 1 FETCH (FLAGS () UID %d)" % uids[0]])
        # UID EXPUNGE removes only the Deleted messages of its set: 3, not 2.
        lines = self.ok(a.cmd("UID EXPUNGE %d" % uids[2]))
        self.assertEqual(lines, ["* 3 EXPUNGE", "* 1 FETCH (FLAGS (\\Recent) UID %d)" % uids[0]])
        self.assertEqual(self.ok(b.cmd("NOOP")), ["* 3 EXPUNGE"])
        self.ok(b.cmd("STORE 1 +FLAGS.SILENT (\\Deleted)"))
        self.assertEqual(self.ok(b.cmd("EXPUNGE")), ["* 2 EXPUNGE", "* 1 EXPUNGE"])
        # STORE allows no expunge report, so a keeps its numbers (message 1 is gone: NO) until
        # its NOOP, which names the highest first.
        status, lines = a.cmd("STORE 1 +FLAGS (\\Seen)")
        self.assertEqual(status, "NO some messages have been deleted")
        self.assertFalse([l for l in lines if "EXPUNGE" in l], lines)
        lines = self.ok(a.cmd("NOOP"))
        self.assertEqual([l for l in lines if "EXPUNGE" in l], ["* 2 EXPUNGE", "* 1 EXPUNGE"])
        self.assertIn("* 2 EXISTS", self.ok(a.cmd("SELECT Shared")))
        # imaplib reads the flags the two sessions left.
        m = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=20)
        m.login("postmaster", self.password)
        self.assertEqual(m.select("Shared")[1], [b"2"])
        m.logout()

    def test_expunged_twice_reported_highest_first(self):
        self.fresh_mailbox("Order", 5)
        a, b = self.raw(), self.raw()
        self.ok(a.cmd("SELECT Order"))
        self.ok(b.cmd("SELECT Order"))
        self.ok(b.cmd("STORE 2,4 +FLAGS.SILENT (\\Deleted)"))
        self.assertEqual(self.ok(b.cmd("EXPUNGE")), ["* 4 EXPUNGE", "* 2 EXPUNGE"])
        lines = self.ok(a.cmd("CHECK"))
        self.assertEqual([l for l in lines if "EXPUNGE" in l], ["* 4 EXPUNGE", "* 2 EXPUNGE"])
        # CLOSE after EXAMINE removes nothing.
        self.ok(a.cmd("STORE 1 +FLAGS (\\Deleted)"))
        self.ok(a.cmd("EXAMINE Order"))
        self.ok(a.cmd("CLOSE"))
        self.assertIn("* 3 EXISTS", self.ok(a.cmd("SELECT Order")))
        self.ok(a.cmd("CLOSE"))
        self.assertIn("* 2 EXISTS", self.ok(a.cmd("SELECT Order")))

    def test_select_of_a_closed_mailbox_answered_from_its_index(self):
        uids = self.fresh_mailbox("Kept", 4)
        a = self.raw()
        self.ok(a.cmd("SELECT Kept"))  # takes the four Recent ones
        self.ok(a.cmd("STORE 1 +FLAGS.SILENT (\\Seen)"))
        a.close()
        uids += self.fresh_mailbox("Kept", 2, create=False)
        # A parse of the changed file (and the index the close writes from it) says what the
        # next open must say without reading the messages.
        b = self.raw()
        numbers = re.compile(r"^\* (\d+ (EXISTS|RECENT)|OK \[(UNSEEN|UIDVALIDITY|UIDNEXT) )")
        parsed = [l for l in self.ok(b.cmd("EXAMINE Kept")) if numbers.match(l)]
        self.assertEqual(parsed[:2], ["* 6 EXISTS", "* 2 RECENT"])
        b.close()
        mark = self.server.log_mark()
        a = self.raw()
        self.assertEqual([l for l in self.ok(a.cmd("SELECT Kept")) if numbers.match(l)], parsed)
        self.assertTrue(wait_until(lambda: "opened from the index's summary: 6 messages" in
                                   self.server.log_text_since(mark), timeout=10))
        # A second session's removal reaches the first one's unread messages at their numbers,
        # and an append comes behind them.
        c = self.raw()
        self.assertIn("* 0 RECENT", self.ok(c.cmd("SELECT Kept")))
        self.ok(c.cmd("STORE 2 +FLAGS.SILENT (\\Deleted)"))
        self.assertEqual(self.ok(c.cmd("EXPUNGE")), ["* 2 EXPUNGE"])
        uids += self.fresh_mailbox("Kept", 1, create=False)
        self.assertEqual(self.ok(a.cmd("NOOP")), ["* 2 EXPUNGE", "* 6 EXISTS", "* 3 RECENT"])
        self.assertEqual(self.ok(a.cmd("FETCH 1:* (UID)")),
                         ["* %d FETCH (UID %d)" % (n + 1, uid) for n, uid in enumerate(uids[:1] + uids[2:])])

    def test_fetch_and_search_wrappers(self):
        uids = self.fresh_mailbox("Data", 3)
        a, b = self.raw(), self.raw()
        self.ok(a.cmd("SELECT Data"))
        self.ok(b.cmd("SELECT Data"))
        self.assertEqual(self.ok(a.cmd("UID SEARCH ALL")), ["* SEARCH %s" % " ".join(map(str, uids))])
        self.assertEqual(self.ok(a.cmd("SEARCH UNSEEN SUBJECT \"Data 2\"")), ["* SEARCH 2"])
        self.assertEqual(a.cmd("SEARCH NOSUCHKEY")[0], "BAD syntax error")
        self.assertEqual(a.cmd("FETCH 1 (FLAGS")[0], "BAD syntax error")
        # A body fetch sets \Seen once, for the whole set; the other session is told.
        status, lines = a.cmd("FETCH 2:3 (BODY[TEXT])")
        self.assertEqual(status, "OK completed")
        self.assertEqual(len([l for l in lines if re.match(r"\* [23] FETCH ", l)]), 2, lines)
        self.assertEqual(self.ok(a.cmd("SEARCH SEEN")), ["* SEARCH 2 3"])
        self.assertEqual(sorted(self.ok(b.cmd("NOOP"))),
                         ["* 2 FETCH (FLAGS (\\Seen))", "* 3 FETCH (FLAGS (\\Seen))"])
        # A message another session removed keeps its number until a command allows expunges,
        # and gets no FETCH data meanwhile.
        self.ok(b.cmd("STORE 2 +FLAGS.SILENT (\\Deleted)"))
        self.ok(b.cmd("EXPUNGE"))
        status, lines = a.cmd("FETCH 1:3 (UID)")
        self.assertEqual(status, "NO some messages have been deleted")
        self.assertEqual(lines, ["* 1 FETCH (UID %d)" % uids[0], "* 3 FETCH (UID %d)" % uids[2]])
        self.assertEqual([l for l in self.ok(a.cmd("NOOP")) if "EXPUNGE" in l], ["* 2 EXPUNGE"])
        self.assertEqual(self.ok(a.cmd("UID FETCH %d (UID)" % uids[2])), ["* 2 FETCH (UID %d)" % uids[2]])
        self.fresh_mailbox("Empty", 0)
        self.ok(a.cmd("SELECT Empty"))
        self.assertEqual(self.ok(a.cmd("UID SEARCH ALL")), ["* SEARCH"])

    def test_an_unknown_search_charset_gets_no_with_the_known_ones(self):
        self.fresh_mailbox("Charsets", 2)
        a = self.raw()
        self.ok(a.cmd("SELECT Charsets"))
        status, lines = a.cmd("SEARCH CHARSET X-NOSUCH BODY body")
        self.assertEqual(lines, [])
        self.assertTrue(status.startswith("NO [BADCHARSET (us-ascii ISO-8859-1 "), status)
        self.assertIn(" utf-8)] ", status)
        for charset in ("US-ASCII", "utf-8", "utf8"):
            with self.subTest(charset):
                self.assertEqual(self.ok(a.cmd("SEARCH CHARSET %s BODY body" % charset)), ["* SEARCH 1 2"])

    def test_a_search_reads_mail_of_another_charset_in_its_own(self):
        m = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=20)
        m.login("postmaster", self.password)
        self.addCleanup(m.logout)
        self.assertEqual(m.create("Western")[0], "OK")
        latin = b"Content-Type: text/plain; charset=ISO-8859-1\r\n"
        for text in (b"Subject: a\r\n" + latin + b"\r\nHerr M\xfcller\r\n",
                     b"Subject: =?KOI8-R?B?8NLJ18XU?=\r\n\r\nx\r\n",
                     b"Subject: c\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHerr M\xc3\xbcller\r\n"):
            self.assertEqual(m.append("Western", None, None, text)[0], "OK")
        m.select("Western")
        # The text, its charset, and the messages that hold it.
        for text, charset, found in (("Müller", "UTF-8", b"1 3"), ("Müller", "ISO-8859-1", b"1 3"),
                                     ("Привет", "UTF-8", b"2")):
            with self.subTest(text=text, charset=charset):
                m.literal = text.encode(charset.replace("UTF-8", "utf-8"))
                self.assertEqual(m.search(charset, "TEXT"), ("OK", [found]))

    def test_idle_woken_by_delivery(self):
        a = self.raw()
        before = int([l for l in self.ok(a.cmd("SELECT INBOX")) if l.endswith(" EXISTS")][0].split()[1])
        a.send("i1 IDLE")
        self.assertEqual(a.line(), "+ idling")
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.ehlo("client.example.org")
            domain = client.ehlo_resp.split(b"\n")[0].split()[0].decode()
            client.sendmail("a@example.org", ["postmaster@%s" % domain], message("idle"))
        # Delivery goes through the queue; the wake itself needs no poll (bounded by the time-out).
        a.sock.settimeout(30)
        started = time.monotonic()
        self.assertEqual(a.line(), "* %d EXISTS" % (before + 1))
        self.assertTrue(a.line().endswith(" RECENT"))
        print("IDLE woken %.2f s after the SMTP dialogue ended" % (time.monotonic() - started))
        a.send("DONE")
        self.assertEqual(a.line(), "i1 OK completed")
        a.send("i2 IDLE")
        self.assertEqual(a.line(), "+ idling")
        a.send("OTHER")
        self.assertEqual(a.line(), "i2 BAD the DONE keyword missing")
        # A change by another IMAP session wakes an idler too.
        b = self.raw()
        self.ok(b.cmd("SELECT INBOX"))
        a.send("i3 IDLE")
        self.assertEqual(a.line(), "+ idling")
        self.ok(b.cmd("STORE 1 +FLAGS (\\Flagged)"))
        self.assertTrue(re.match(r"\* 1 FETCH \(FLAGS \(.*\\Flagged.*\)\)$", a.line()))
        a.send("DONE")
        self.assertEqual(a.line(), "i3 OK completed")

    def test_copy_with_copyuid(self):
        uids = self.fresh_mailbox("Src", 3)
        self.fresh_mailbox("Dst", 1)
        a = self.raw()
        self.ok(a.cmd("SELECT Src"))
        status, _ = a.cmd("COPY 1,3 Dst")
        m = re.match(r"OK \[COPYUID (\d+) ([\d,]+) (\d+):(\d+)\] COPY completed$", status)
        self.assertIsNotNone(m, status)
        self.assertEqual(m.group(2), "%d,%d" % (uids[0], uids[2]))
        new = [int(m.group(3)), int(m.group(4))]
        self.assertEqual(new[1], new[0] + 1)
        dst = self.ok(a.cmd("STATUS Dst (MESSAGES UIDVALIDITY UIDNEXT)"))[0]
        self.assertIn("MESSAGES 3", dst)
        self.assertIn("UIDVALIDITY %s" % m.group(1), dst)
        self.assertIn("UIDNEXT %d" % (new[1] + 1), dst)
        # Runs of UIDs are written as ranges: a COPYUID of a whole big mailbox stays one short
        # line that a client's line limit takes.
        for copied, sources, copies in (("1:3", "%d:%d" % (uids[0], uids[2]), "%d:%d" % (new[1] + 1, new[1] + 3)),
                                        ("2", "%d" % uids[1], "%d" % (new[1] + 4)),
                                        ("1,2", "%d:%d" % (uids[0], uids[1]), "%d:%d" % (new[1] + 5, new[1] + 6))):
            self.assertEqual(a.cmd("COPY %s Dst" % copied)[0],
                             "OK [COPYUID %s %s %s] COPY completed" % (m.group(1), sources, copies))
        self.assertIn("MESSAGES 9", self.ok(a.cmd("STATUS Dst (MESSAGES)"))[0])
        self.assertEqual(a.cmd("COPY 9 Dst")[0], "BAD syntax error")
        # An APPEND to the selected mailbox reports the new message before its OK.
        a.send('a1 APPEND Src {10+}\r\nSubject: x')
        self.assertEqual(a.line(), "* 4 EXISTS")
        self.assertEqual(a.line(), "* 4 RECENT")
        self.assertTrue(a.line().startswith("a1 OK [APPENDUID "))
        self.assertEqual(a.cmd("COPY 1 Nowhere")[0], "NO [TRYCREATE] mailbox does not exist")
        self.assertEqual(a.cmd("COPY Dst")[0], "BAD syntax error")
        # Text after the name is no part of it: nothing is copied into Dst.
        self.assertEqual(a.cmd("COPY 1 Dst*")[0], "BAD syntax error")
        # imaplib sees the copies with their flags.
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=20)
        imap.login("postmaster", self.password)
        self.assertEqual(imap.select("Dst")[1], [b"9"])
        imap.logout()

    def test_sequence_numbers_past_the_end_are_refused(self):
        uids = self.fresh_mailbox("Past", 3)
        self.fresh_mailbox("PastDst", 0)
        a = self.raw()
        self.ok(a.cmd("SELECT Past"))
        self.ok(a.cmd("STORE 3 +FLAGS.SILENT (\\Deleted)"))
        self.ok(a.cmd("EXPUNGE"))
        # Message 3 is gone: a client still naming it is told so, and nothing is done.
        for command in ("COPY 3 PastDst", "COPY 2:3 PastDst", "COPY 1,3 PastDst", "FETCH 3 FLAGS",
                        "STORE 3 +FLAGS (\\Seen)", "SEARCH 3", "SEARCH ALL 1:3"):
            self.assertEqual(a.cmd(command), ("BAD syntax error", []), command)
        self.assertIn("MESSAGES 0", self.ok(a.cmd("STATUS PastDst (MESSAGES)"))[0])
        # "*" is the last message; UID ranges past the end are no error.
        self.assertEqual(self.ok(a.cmd("FETCH 2:* FLAGS")),
                         ["* 2 FETCH (FLAGS (\\Recent))"])
        self.assertEqual(a.cmd("UID COPY %d PastDst" % uids[2])[0], "OK COPY completed")
        status, _ = a.cmd("UID COPY %d:%d PastDst" % (uids[1], uids[2] + 50))
        self.assertRegex(status, r"^OK \[COPYUID \d+ %d \d+\] COPY completed$" % uids[1])
        self.assertEqual(self.ok(a.cmd("SEARCH 1:*")), ["* SEARCH 1 2"])
        # A range to "*" past the end is the last message, and in an empty mailbox nothing.
        self.assertEqual(self.ok(a.cmd("FETCH 3:* FLAGS")), ["* 2 FETCH (FLAGS (\\Recent))"])
        self.ok(a.cmd("SELECT PastDst"))
        self.ok(a.cmd("STORE 1:* +FLAGS.SILENT (\\Deleted)"))
        self.ok(a.cmd("EXPUNGE"))
        self.assertEqual(self.ok(a.cmd("FETCH 1:* FLAGS")), [])
        self.assertEqual(a.cmd("FETCH 1 FLAGS")[0], "BAD syntax error")
        self.assertEqual(self.ok(a.cmd("UID FETCH 1:* FLAGS")), [])

    def test_a_message_that_cannot_be_read_is_not_marked_seen(self):
        self.ok(self.raw().cmd("CREATE Gone.mdir"))
        self.fresh_mailbox("Gone", 2, create=False)
        folder = self.server.path("Accounts", "postmaster.macnt", "Gone.mdir")
        files = sorted(f for f in os.listdir(folder) if not f.startswith(".") and
                       os.path.isfile(os.path.join(folder, f)) and "info" not in f.lower())
        self.assertTrue(files, os.listdir(folder))
        victim = os.path.join(folder, files[0])
        os.unlink(victim)
        os.symlink(os.path.join(folder, "nowhere"), victim)
        a = self.raw()
        self.ok(a.cmd("SELECT Gone"))
        for command in ("FETCH 1 BODY[]", "FETCH 1 (FLAGS RFC822)", "FETCH 1 (FLAGS BODY[])",
                        "FETCH 1 (BODY[] FLAGS)", "FETCH 1 (RFC822.HEADER.LINES (Subject))",
                        "FETCH 1 (FLAGS RFC822.HEADER.LINES.NOT (Subject))",
                        "FETCH 1 BODY.PEEK[HEADER.FIELDS (Subject)]", "FETCH 1:2 (FLAGS BODY[TEXT])"):
            status, lines = a.cmd(command)
            self.assertTrue(status.startswith("NO "), (command, status, lines))
            # FLAGS shows what is stored, even when it comes before the text that failed.
            self.assertEqual([l for l in lines if l.startswith("* 1 ") and "\\Seen" in l], [],
                             (command, lines))
            # The text it could not read is left out, not given as NIL or as an empty body.
            self.assertEqual([l for l in lines if l.startswith("* 1 ") and ("BODY[" in l or "RFC822" in l)],
                             [], (command, lines))
        # No size for bytes it cannot read: the line count its file name keeps is no size.
        self.assertEqual(self.ok(a.cmd("FETCH 1 RFC822.SIZE")), ["* 1 FETCH (RFC822.SIZE 0)"])
        # The readable message of the last FETCH was sent and marked; the other never.
        self.assertEqual(self.ok(a.cmd("FETCH 1:2 FLAGS")),
                         ["* 1 FETCH (FLAGS (\\Recent))", "* 2 FETCH (FLAGS (\\Seen \\Recent))"])

    def test_access_lists_and_quota(self):
        self.fresh_mailbox("Team", 1)
        a = self.raw()
        self.ok(a.cmd("SETACL Team Bob lr"))
        self.assertEqual(self.ok(a.cmd("GETACL Team")), ["* ACL Team bob lr"])
        self.ok(a.cmd("SETACL Team bob +s"))
        self.assertEqual(self.ok(a.cmd("GETACL Team")), ["* ACL Team bob lrs"])
        # A right this server does not know is an invalid argument (RFC 4314 3.1), never dropped.
        for rights in ("lrz", "+k", "-x"):
            self.assertEqual(a.cmd("SETACL Team bob " + rights)[0], "BAD unknown access right")
        # The owner by any name SETACL takes for him holds every right, always.
        for owner in ("postmaster", "Postmaster@Main.Test"):
            self.assertEqual(self.ok(a.cmd("LISTRIGHTS Team " + owner)), ["* LISTRIGHTS Team %s lrswipcda" % owner])
        self.assertEqual(self.ok(a.cmd("LISTRIGHTS Team anyone")),
                         ['* LISTRIGHTS Team anyone "" l r s w i p c d a'])
        self.assertEqual(self.ok(a.cmd("MYRIGHTS Team")), ["* MYRIGHTS Team lrswipcda"])
        self.assertEqual(a.cmd("SETACL Team bob")[0], "BAD syntax error")
        # Text after the arguments is no part of them: bob keeps his rights.
        self.assertEqual(a.cmd("DELETEACL Team bob*")[0], "BAD syntax error")
        self.assertEqual(a.cmd("SETACL Team bob l x")[0], "BAD syntax error")
        self.assertEqual(self.ok(a.cmd("GETACL Team")), ["* ACL Team bob lrs"])

        # bob reads through his rights, and no further.
        b = self.raw("bob", BOB_PASSWORD)
        self.assertEqual(self.ok(b.cmd("MYRIGHTS ~postmaster/Team")), ["* MYRIGHTS ~postmaster/Team lrs"])
        self.assertIn("* 1 EXISTS", self.ok(b.cmd("SELECT ~postmaster/Team")))
        self.assertTrue(b.cmd("STORE 1 +FLAGS (\\Flagged)")[0].startswith("NO "))
        # Refused in silent mode too: the client must not take the change as made.
        self.assertEqual(b.cmd("STORE 1 +FLAGS.SILENT (\\Flagged)")[0],
                         "NO You are not allowed to set flags on messages in this mailbox")
        self.ok(b.cmd("STORE 1 +FLAGS.SILENT (\\Seen)"))
        self.assertTrue(b.cmd("GETACL ~postmaster/Team")[0].startswith("NO "))
        self.assertTrue(b.cmd("MYRIGHTS ~postmaster/INBOX")[0].startswith("NO "))
        self.ok(a.cmd("DELETEACL Team bob"))
        self.assertEqual(self.ok(a.cmd("GETACL Team")), ["* ACL Team"])
        self.assertTrue(b.cmd("MYRIGHTS ~postmaster/Team")[0].startswith("NO "))
        self.assertTrue(a.cmd("MYRIGHTS NoSuchBox")[0].startswith("NO "))

        # Identifiers name accounts: a full address of the owner's domain is that account,
        # kept by its bare name, as rights are looked up; another domain's keeps its domain.
        self.fresh_mailbox("Grants", 1)
        carol = self.raw("carol@other.test", BOB_PASSWORD)
        for identifier, rights, reply, acl, bob_has, carol_has in [
                ("bob@main.test", "lr", "OK completed", "bob lr", "lr", None),
                ("BOB@Main.Test", "+s", "OK completed", "bob lrs", "lrs", None),
                ("-bob@main.test", "s", "OK completed", "-bob s bob lrs", "lr", None),
                ("carol@other.test", "lr", "OK completed", "-bob s bob lrs carol@other.test lr", "lr", "lr"),
                ("carol", "lr", "NO unknown access identifier", None, "lr", "lr"),
                ("nosuch", "lr", "NO unknown access identifier", None, "lr", "lr"),
                ("nosuch@main.test", "lr", "NO unknown access identifier", None, "lr", "lr"),
                ("bob@nowhere.test", "lr", "NO unknown access identifier", None, "lr", "lr")]:
            where = (identifier, rights)
            self.assertEqual(a.cmd("SETACL Grants %s %s" % (identifier, rights))[0], reply, where)
            if acl is not None:
                self.assertEqual(self.ok(a.cmd("GETACL Grants")), ["* ACL Grants " + acl], where)
            for session, box, has in ((b, "~postmaster/Grants", bob_has),
                                      (carol, "~postmaster@main.test/Grants", carol_has)):
                status, lines = session.cmd("MYRIGHTS " + box)
                self.assertEqual(lines if has else status[:2], ["* MYRIGHTS %s %s" % (box, has)] if has else "NO",
                                 where)
        for identifier in ("bob@main.test", "-bob", "carol@other.test"):
            self.ok(a.cmd("DELETEACL Grants %s" % identifier))
        self.assertEqual(self.ok(a.cmd("GETACL Grants")), ["* ACL Grants"])

        # Quota: KiB, the limit of 100K for bob; the postmaster has none.
        lines = self.ok(b.cmd("GETQUOTAROOT INBOX"))
        self.assertEqual(lines, ["* QUOTAROOT INBOX #Account", "* QUOTA #Account (STORAGE 0 100)"])
        b2 = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=20)
        b2.login("bob", BOB_PASSWORD)
        self.assertEqual(b2.append("INBOX", None, None, b"Subject: q\r\n\r\n" + b"x" * 3000 + b"\r\n")[0], "OK")
        b2.logout()
        self.assertEqual(self.ok(b.cmd("GETQUOTA #account")), ["* QUOTA #account (STORAGE 3 100)"])
        # Carol's limit of about 9.5 TB is past the 32-bit numbers the reply may carry.
        self.assertEqual(self.ok(carol.cmd("GETQUOTA #Account")), ["* QUOTA #Account (STORAGE 0 4294967295)"])
        self.assertEqual(b.cmd("GETQUOTA other")[0], "NO Unknown Quota Root")
        self.assertEqual(b.cmd("GETQUOTAROOT Nothing")[0], "NO mailbox not found")
        # A shared mailbox is charged to its owner, not to bob's root: it lies under none of his.
        self.ok(a.cmd("SETACL Team bob lr"))
        self.assertEqual(self.ok(b.cmd("GETQUOTAROOT ~postmaster/Team")), ["* QUOTAROOT ~postmaster/Team"])
        self.ok(a.cmd("DELETEACL Team bob"))
        self.assertEqual(self.ok(b.cmd("GETQUOTAROOT ~bob/INBOX")),
                         ["* QUOTAROOT ~bob/INBOX #Account", "* QUOTA #Account (STORAGE 3 100)"])
        self.assertEqual(self.ok(a.cmd("GETQUOTA #Account")), ["* QUOTA #Account ()"])
        self.assertEqual(a.cmd("SETQUOTA #Account (STORAGE 10)")[0], "NO permission denied")


    def test_a_fetch_after_the_seen_right_is_taken_shows_no_seen_it_did_not_set(self):
        self.fresh_mailbox("Revoked", 2)
        a, b = self.raw(), self.raw("bob", BOB_PASSWORD)
        self.ok(a.cmd("SETACL Revoked bob lrs"))
        self.assertIn("[READ-WRITE]", b.cmd("SELECT ~postmaster/Revoked")[0])
        self.assertTrue(self.ok(b.cmd("FETCH 1 BODY[]"))[-1].endswith("FLAGS (\\Seen \\Recent))"))
        # Taken while bob has the mailbox selected: his fetch must not claim a \Seen that the
        # mailbox refused to store.
        self.ok(a.cmd("SETACL Revoked bob lr"))
        lines = self.ok(b.cmd("FETCH 2 BODY[]"))
        self.assertFalse([l for l in lines if "\\Seen" in l], lines)
        self.assertEqual(self.ok(b.cmd("FETCH 1:2 FLAGS")),
                         ["* 1 FETCH (FLAGS (\\Seen \\Recent))", "* 2 FETCH (FLAGS (\\Recent))"])
        self.ok(a.cmd("EXAMINE Revoked"))
        self.assertEqual(self.ok(a.cmd("FETCH 2 FLAGS")), ["* 2 FETCH (FLAGS ())"])


    def test_rights_taken_while_selected_stop_the_changes_they_allowed(self):
        self.fresh_mailbox("Taken", 2)
        a, b = self.raw(), self.raw("bob", BOB_PASSWORD)
        self.ok(a.cmd("SETACL Taken bob lrswid"))
        self.assertIn("[READ-WRITE]", b.cmd("SELECT ~postmaster/Taken")[0])
        self.ok(b.cmd("STORE 1 +FLAGS.SILENT (\\Deleted)"))
        # Taken while bob holds the selection: each change is checked as it is made.
        self.ok(a.cmd("SETACL Taken bob lr"))
        message = "Subject: late\r\n\r\nlate\r\n"
        for command, reply in [
                ("STORE 2 +FLAGS (\\Flagged)", "NO You are not allowed to set flags on messages in this mailbox"),
                ("STORE 2 +FLAGS (\\Deleted)", "NO You are not allowed to delete messages in this mailbox"),
                ("EXPUNGE", "NO You are not allowed to delete messages in this mailbox"),
                ("UID EXPUNGE 1:*", "NO You are not allowed to delete messages in this mailbox"),
                ("COPY 2 ~postmaster/Taken", "NO mailbox access denied"),
                ("APPEND ~postmaster/Taken {%d+}\r\n%s" % (len(message), message), "NO mailbox access denied"),
                ("CLOSE", "OK completed")]:
            self.assertEqual(b.cmd(command)[0], reply, command)
        # CLOSE expunged nothing: both messages are there, the mark bob set while he could.
        self.ok(a.cmd("EXAMINE Taken"))
        self.assertEqual(self.ok(a.cmd("FETCH 1:* FLAGS")),
                         ["* 1 FETCH (FLAGS (\\Deleted))", "* 2 FETCH (FLAGS ())"])

    def test_an_append_into_a_shared_mailbox_keeps_only_the_flags_the_rights_allow(self):
        # A drop box (insert only) must not take mail in already read or deleted.
        self.fresh_mailbox("Drop", 0)
        a, b = self.raw(), self.raw("bob", BOB_PASSWORD)
        flags = "(\\Seen \\Deleted \\Flagged)"
        for rights, shown in (("li", "()"), ("lis", "(\\Seen)"), ("liswd", "(\\Seen \\Deleted \\Flagged)")):
            self.ok(a.cmd("SETACL Drop bob " + rights))
            b.send('x APPEND ~postmaster/Drop %s {9}' % flags)
            self.assertTrue(b.line().startswith("+"))
            b.send("Subject: ")
            self.assertTrue(b.line().startswith("x OK [APPENDUID "), rights)
        self.ok(a.cmd("EXAMINE Drop"))
        self.assertEqual(self.ok(a.cmd("FETCH 1:3 FLAGS")),
                         ["* 1 FETCH (FLAGS (\\Recent))", "* 2 FETCH (FLAGS (\\Seen \\Recent))",
                          "* 3 FETCH (FLAGS (\\Seen \\Deleted \\Flagged \\Recent))"])

    def test_select_of_a_shared_mailbox_names_only_the_flags_the_rights_let_the_user_keep(self):
        self.fresh_mailbox("Flags", 1)
        a, b = self.raw(), self.raw("bob", BOB_PASSWORD)
        # Read-only exactly when nothing may be changed: with any of "s", "w" or "d" the
        # selection is read-write, and a change it allows is made.
        for rights, flags, mode, changes in (
                ("lr", "()", "READ-ONLY", ()),
                ("lrs", "(\\Seen)", "READ-WRITE", ("+FLAGS.SILENT (\\Seen)",)),
                ("lrw", "(\\Answered \\Flagged \\Draft)", "READ-WRITE", ("+FLAGS.SILENT (\\Flagged)",)),
                ("lrd", "(\\Deleted)", "READ-WRITE", ("+FLAGS.SILENT (\\Deleted)", "-FLAGS.SILENT (\\Deleted)")),
                ("lrswd", "(\\Answered \\Flagged \\Deleted \\Seen \\Draft)", "READ-WRITE", ("FLAGS.SILENT ()",))):
            self.ok(a.cmd("SETACL Flags bob " + rights))
            status, lines = b.cmd("SELECT ~postmaster/Flags")
            self.assertTrue(status.startswith("OK [%s]" % mode), (rights, status))
            self.assertEqual([l.split("]")[0] for l in lines if "PERMANENTFLAGS" in l],
                             ["* OK [PERMANENTFLAGS %s" % flags], rights)
            for change in changes:
                self.ok(b.cmd("STORE 1 " + change))
        # And read-only holds: nothing goes through.
        self.ok(a.cmd("SETACL Flags bob lr"))
        self.assertTrue(b.cmd("SELECT ~postmaster/Flags")[0].startswith("OK [READ-ONLY]"))
        for command in ("STORE 1 +FLAGS.SILENT (\\Seen)", "STORE 1 +FLAGS.SILENT (\\Flagged)",
                        "STORE 1 +FLAGS.SILENT (\\Deleted)", "EXPUNGE"):
            self.assertTrue(b.cmd(command)[0].startswith("NO "), command)
        # The owner keeps every flag.
        self.assertIn("* OK [PERMANENTFLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)] limited",
                      self.ok(a.cmd("SELECT Flags")))

    def test_a_shared_mailbox_with_sub_mailboxes_is_listed_to_whom_may_look_it_up(self):
        self.fresh_mailbox("Parent", 1)
        self.fresh_mailbox("Parent/Child", 0)
        a, b = self.raw(), self.raw("bob", BOB_PASSWORD)
        self.ok(a.cmd("SETACL Parent bob lr"))
        self.ok(a.cmd("SETACL Parent/Child bob l"))
        for pattern in ("~postmaster/*", "~postmaster/%", "~postmaster/Parent"):
            names = [l.rsplit(" ", 1)[1] for l in self.ok(b.cmd('LIST "" "%s"' % pattern))]
            self.assertIn("~postmaster/Parent", names, pattern)
        # Taken away, it is gone again, while the sub-mailbox he may look up stays.
        self.ok(a.cmd("DELETEACL Parent bob"))
        names = [l.rsplit(" ", 1)[1] for l in self.ok(b.cmd('LIST "" "~postmaster/*"'))]
        self.assertNotIn("~postmaster/Parent", names)
        self.assertIn("~postmaster/Parent/Child", names)


if __name__ == "__main__":
    unittest.main()
