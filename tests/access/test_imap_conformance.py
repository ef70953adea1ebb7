"""RFC 3501 behaviour against the real server through imaplib, one table per subject, with two
sessions where the subject needs them: \\Recent in one session only, SELECT's UIDNEXT and
EXAMINE's PERMANENTFLAGS, section numbers of message/rfc822 messages, the sent-date keys,
envelope groups and address comments, LSUB parents and the LIST root, FETCH of a message
another session expunged and UID COPY of one, APPEND of an empty literal, CREATE and RENAME
under missing parents, and the log of a removal."""

import base64
import imaplib
import os
import re
import unittest

from pelum_mail import PostmasterIMAP

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fetchcorpus")


def message(subject, extra=""):
    return ("From: a@example.org\r\nTo: postmaster\r\nSubject: %s\r\n%s\r\nbody of %s\r\n"
            % (subject, extra, subject)).encode()


def number(m, name):
    """The value of an untagged response (EXISTS, RECENT, UIDNEXT ...) imaplib collected."""
    typ, data = m.response(name)
    return None if not data or data[-1] is None else int(data[-1])


def fetched(m):
    """The FETCH responses imaplib collected, as the text of each, literals inlined."""
    typ, data = m.response("FETCH")
    out = []
    for piece in data or []:
        if piece is None:
            continue
        if isinstance(piece, tuple):
            out.append(piece[0] + piece[1])
        elif out and piece == b")":
            out[-1] += piece
        else:
            out.append(piece)
    return out


class Conformance(PostmasterIMAP, unittest.TestCase):
    def ok(self, result):
        typ, data = result
        self.assertEqual(typ, "OK", data)
        return data

    def mailbox(self, name, messages=()):
        m = self.client()
        self.ok(m.create(name))
        for text in messages:
            self.ok(m.append(name, None, None, text))
        return m

    def recent_uids(self, m):
        """The UIDs this session shows with \\Recent."""
        typ, data = m.uid("FETCH", "1:*", "(FLAGS)")
        self.assertEqual(typ, "OK", data)
        return {int(re.search(rb"UID (\d+)", d).group(1)) for d in data
                if d is not None and b"\\Recent" in d}

    def test_plain_with_a_nul_in_the_password_is_malformed(self):
        # A further NUL is refused as a response without two is, as an initial response and as
        # an answer, though the password before it is right: no password is cut at a NUL.
        secret = self.password.encode()
        blobs = [b"postmaster\0" + secret, b"\0postmaster\0" + secret + b"\0",
                 b"\0postmaster\0" + secret + b"\0x"]
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=20)
        self.addCleanup(lambda: m.logout() if m.state != "LOGOUT" else None)
        replies = set()
        for n, blob in enumerate(blobs):
            token = base64.b64encode(blob)
            m.send(b"p%d AUTHENTICATE PLAIN %s\r\n" % (n, token))
            replies.add(m.readline().split(b" ", 1)[1])
            m.send(b"q%d AUTHENTICATE PLAIN\r\n" % n)
            self.assertEqual(m.readline(), b"+ \r\n")
            m.send(token + b"\r\n")
            replies.add(m.readline().split(b" ", 1)[1])
        self.assertEqual(replies, {b"NO SASL parameters are incorrect\r\n"})
        self.ok(m.authenticate("PLAIN", lambda _: b"\0postmaster\0" + secret))

    def test_recent_belongs_to_one_session(self):
        # EXAMINE and STATUS take nothing; the first read-write session takes all.
        c1 = self.mailbox("RecentA", [message("one"), message("two")])
        cases = [
            (lambda: c1.select("RecentA", readonly=True), 2),
            (lambda: c1.close(), None),
            (lambda: c1.status("RecentA", "(RECENT)"), "RECENT 2"),
            (lambda: c1.select("RecentA"), 2),
            (lambda: c1.close(), None),
            (lambda: c1.status("RecentA", "(RECENT)"), "RECENT 0"),
            (lambda: c1.select("RecentA", readonly=True), 0),
        ]
        for step, want in cases:
            data = self.ok(step())
            if isinstance(want, int):
                self.assertEqual(number(c1, "RECENT"), want)
            elif want is not None:
                self.assertIn(want, data[0].decode())
        c1.close()

        # Arriving while two sessions are selected: Recent in the first told of it only.
        c1 = self.mailbox("RecentB")
        c2 = self.client()
        self.ok(c1.select("RecentB"))
        self.ok(c2.select("RecentB"))
        looker = self.client()
        self.ok(looker.select("RecentB", readonly=True))
        self.ok(c1.append("RecentB", None, None, message("three")))
        self.assertEqual((number(c1, "EXISTS"), number(c1, "RECENT")), (1, 1))
        self.ok(c2.noop())
        self.assertEqual((number(c2, "EXISTS"), number(c2, "RECENT")), (1, 0))
        self.assertEqual((len(self.recent_uids(c1)), len(self.recent_uids(c2))), (1, 0))
        # A read-only session learning of it after a read-write one took it sees it old.
        self.ok(looker.noop())
        self.assertEqual((number(looker, "EXISTS"), number(looker, "RECENT")), (1, 0))
        c3 = self.client()
        self.ok(c3.select("RecentB"))
        self.assertEqual(number(c3, "RECENT"), 0)
        self.ok(c2.append("RecentB", None, None, message("four")))
        self.assertEqual(number(c2, "RECENT"), 1)
        for other in (c1, c3):
            self.ok(other.noop())
            self.assertEqual(number(other, "RECENT"), 1 if other is c1 else 0)
        self.assertEqual([len(self.recent_uids(c)) for c in (c1, c2, c3)], [1, 1, 0])
        # One the read-only session learns of first is Recent there, and it takes it from nobody.
        outsider = self.client()
        self.ok(outsider.append("RecentB", None, None, message("five")))
        self.ok(looker.noop())
        self.assertEqual((number(looker, "EXISTS"), number(looker, "RECENT")), (3, 1))
        self.ok(c3.noop())
        self.assertEqual((number(c3, "EXISTS"), number(c3, "RECENT")), (3, 1))
        self.ok(c1.noop())
        self.assertEqual((number(c1, "EXISTS"), number(c1, "RECENT")), (3, 1))
        self.assertEqual(self.recent_uids(looker), self.recent_uids(c3))

    def test_select_reports_uidnext_and_examine_no_permanent_flags(self):
        m = self.mailbox("Uidnext", [message("one"), message("two")])
        want = int(re.search(rb"UIDNEXT (\d+)", self.ok(m.status("Uidnext", "(UIDNEXT)"))[0]).group(1))
        cases = [(False, "(\\Answered \\Flagged \\Deleted \\Seen \\Draft)"), (True, "()")]
        for readonly, flags in cases:
            self.ok(m.select("Uidnext", readonly=readonly))
            self.assertEqual(number(m, "UIDNEXT"), want, readonly)
            self.assertEqual(m.response("PERMANENTFLAGS")[1], [flags.encode()], readonly)
            self.ok(m.close())

    def test_sections_of_message_rfc822_messages(self):
        with open(os.path.join(CORPUS, "toprfc822.eml"), "rb") as f:
            top = f.read().replace(b"\n", b"\r\n")
        with open(os.path.join(CORPUS, "rfc822inrfc822.eml"), "rb") as f:
            twice = f.read().replace(b"\n", b"\r\n")
        inner = top[top.index(b"\r\n\r\n") + 4:]
        m = self.mailbox("Forwarded", [top, twice])
        self.ok(m.select("Forwarded", readonly=True))
        middle = twice[twice.index(b"\r\n\r\n") + 4:]
        innermost = middle[middle.index(b"\r\n\r\n") + 4:]
        cases = [
            ("1", "1", inner),
            ("1", "1.1", inner[inner.index(b"\r\n\r\n") + 4:]),
            ("1", "1.HEADER", inner[:inner.index(b"\r\n\r\n") + 4]),
            ("1", "1.TEXT", inner[inner.index(b"\r\n\r\n") + 4:]),
            ("1", "1.MIME", top[:top.index(b"\r\n\r\n") + 4]),
            ("1", "2", None),
            ("1", "1.2", None),
            ("2", "1", middle),
            ("2", "1.1", innermost),
            ("2", "1.1.1", b"first inner part"),
            ("2", "1.1.2.MIME", b"Content-Type: text/plain; charset=utf-8\r\n\r\n"),
        ]
        for msg, section, want in cases:
            typ, data = m.fetch(msg, "(BODY.PEEK[%s])" % section)
            self.assertEqual(typ, "OK", data)
            if want is None:
                self.assertIn(b"BODY[%s] NIL" % section.encode(), data[0], section)
            else:
                self.assertEqual(data[0][1], want, (msg, section))

    def test_sent_dates_are_the_days_written(self):
        m = self.mailbox("Sent", [message("east", "Date: Sun, 25 Mar 2007 00:00:00 +0200\r\n"),
                                  message("west", "Date: Sat, 24 Mar 2007 23:30:00 -0500\r\n"),
                                  message("none")])
        self.ok(m.select("Sent", readonly=True))
        cases = [
            ("SENTON 25-Mar-2007", b"1"), ("SENTON 24-Mar-2007", b"2"),
            ("SENTBEFORE 25-Mar-2007", b"2"), ("SENTSINCE 25-Mar-2007", b"1"),
            ("SENTSINCE 24-Mar-2007", b"1 2"), ("SENTBEFORE 24-Mar-2007", b""),
            ("NOT SENTON 25-Mar-2007", b"2 3"),
        ]
        for keys, want in cases:
            self.assertEqual(self.ok(m.search(None, keys)), [want], keys)

    def test_envelope_groups_and_address_comments(self):
        texts = [
            b"From: <user-from (comment)@ (comment) domain.org>\r\nTo: undisclosed-recipients:;\r\n"
            b"Cc: a@b.example, Friends: c@d.example, \"E F\" <e@f.example>;, g@h.example\r\n\r\nx\r\n",
            b"From: john@host.example (John Doe)\r\nTo: \"Team\" (ours) : ;\r\n\r\ny\r\n",
        ]
        m = self.mailbox("Envelopes", texts)
        self.ok(m.select("Envelopes", readonly=True))
        cases = [
            ("1", 2, b'((NIL NIL "user-from" "domain.org"))'),
            ("1", 5, b'((NIL NIL "undisclosed-recipients" NIL)(NIL NIL NIL NIL))'),
            ("1", 6, b'((NIL NIL "a" "b.example")(NIL NIL "Friends" NIL)(NIL NIL "c" "d.example")'
                     b'("E F" NIL "e" "f.example")(NIL NIL NIL NIL)(NIL NIL "g" "h.example"))'),
            ("2", 2, b'(("John Doe" NIL "john" "host.example"))'),
            ("2", 5, b'((NIL NIL "Team" NIL)(NIL NIL NIL NIL))'),
        ]
        for msg, field, want in cases:
            data = self.ok(m.fetch(msg, "(ENVELOPE)"))
            envelope = data[0][data[0].index(b"ENVELOPE (") + 10:]
            parts = re.findall(rb'NIL|"(?:[^"\\]|\\.)*"|\((?:[^()"]|"(?:[^"\\]|\\.)*"|\([^()]*\))*\)', envelope)
            self.assertEqual(parts[field], want, (msg, field, envelope))
        for keys, want in [("FROM user-from@domain.org", [b"1"]), ("FROM \"John Doe\"", [b"2"]),
                           ("CC e@f.example", [b"1"]), ("TO Team", [b"2"])]:
            self.assertEqual(self.ok(m.search(None, keys)), want, keys)

    def test_lsub_parents_and_the_list_root(self):
        m = self.client()
        # Real mailboxes: a subscribed name without one lists as \Noselect.
        for name in ("ltest/a/b", "ltest/c", "ltest/d/e", "ltest/d"):
            self.ok(m.create(name))
            self.ok(m.subscribe(name))
        cases = [
            ("ltest/%", [b'(\\Noselect) "/" ltest/a', b'(\\UnMarked) "/" ltest/c', b'(\\UnMarked) "/" ltest/d']),
            ("ltest/a/%", [b'(\\UnMarked) "/" ltest/a/b']),
            ("%", [b'(\\Noselect) "/" ltest']),
            ("ltest/*", [b'(\\UnMarked) "/" ltest/a/b', b'(\\UnMarked) "/" ltest/c', b'(\\UnMarked) "/" ltest/d/e',
                         b'(\\UnMarked) "/" ltest/d']),
        ]
        for pattern, want in cases:
            self.assertEqual(self.ok(m.lsub('""', pattern)), want, pattern)
        self.assertEqual(self.ok(m.list('""', '""')), [b'(\\Noselect) "/" ""'])

    def test_fetch_of_a_message_another_session_expunged(self):
        texts = [message("keep one"), message("gone"), message("keep three")]
        c2 = self.mailbox("Expunged", texts)
        c1 = self.client()
        self.ok(c1.select("Expunged"))
        self.ok(c2.select("Expunged"))
        self.ok(c2.store("2", "+FLAGS.SILENT", "(\\Deleted)"))
        self.ok(c2.expunge())
        cases = [
            ("1:3", "(UID RFC822.SIZE BODY.PEEK[HEADER])", [1, 3]),
            ("2", "(RFC822.SIZE)", []),
            ("2", "(FLAGS)", []),
            ("1:*", "(BODYSTRUCTURE ENVELOPE)", [1, 3]),
            ("1:3", "(FLAGS UID)", [1, 3]),
        ]
        for numbers, items, want in cases:
            typ, data = c1.fetch(numbers, items)
            self.assertEqual((typ, data), ("NO", [b"some messages have been deleted"]), items)
            lines = fetched(c1)
            self.assertEqual([int(l.split()[0]) for l in lines], want, items)
            for line in lines:
                n = int(line.split()[0])
                if b"RFC822.SIZE" in line:
                    size = int(re.search(rb"RFC822.SIZE (\d+)", line).group(1))
                    self.assertEqual(size, len(texts[n - 1]), line)
                if b"BODY[HEADER]" in line:
                    self.assertIn(b"Subject: %s\r\n" % texts[n - 1].split(b"Subject: ")[1].split(b"\r\n")[0], line)
        # By UID the removed message is a UID that no longer exists, left out without an error,
        # so the UID FETCH 1:* of a sync client still succeeds.
        for uids, items, want in (("1:3", "(UID FLAGS)", [b"1 (UID 1 FLAGS (\\Recent))", b"3 (UID 3 FLAGS (\\Recent))"]),
                                  ("2", "(RFC822.SIZE)", [None])):
            self.assertEqual(c1.uid("FETCH", uids, items), ("OK", want), (uids, items))
        self.assertEqual(c1.uid("STORE", "1:3", "+FLAGS", "(\\Flagged)")[0], "OK")
        self.assertEqual(c1.store("1:3", "+FLAGS", "(\\Seen)")[0], "NO")
        self.ok(c1.noop())
        self.assertEqual(c1.response("EXPUNGE")[1], [b"2"])
        c1.response("FETCH")  # the NOOP's flag lines
        self.assertEqual(self.ok(c1.fetch("1:*", "(FLAGS)")), [b"1 (FLAGS (\\Seen \\Flagged \\Recent))",
                                                              b"2 (FLAGS (\\Seen \\Flagged \\Recent))"])

    def raw(self, m, command):
        """The lines of one command sent past imaplib, up to and with its tagged answer."""
        m.send(b"r1 " + command + b"\r\n")
        lines = []
        while not lines or not lines[-1].startswith(b"r1 "):
            lines.append(m.readline().rstrip(b"\r\n"))
        return lines

    def test_uid_copy_leaves_out_a_message_another_session_expunged(self):
        c2 = self.mailbox("CopyGone", [message("keep one"), message("gone"), message("keep three")])
        self.ok(c2.create("CopyGoneTo"))
        c1 = self.client()
        self.ok(c1.select("CopyGone"))
        self.ok(c2.select("CopyGone"))
        self.ok(c2.store("2", "+FLAGS.SILENT", "(\\Deleted)"))
        self.ok(c2.expunge())
        # By UID the removed message is a UID that no longer exists (RFC 9051 6.4.9); the
        # EXPUNGE is told after the copy.
        lines = self.raw(c1, b"UID COPY 1:3 CopyGoneTo")
        self.assertEqual(lines[0], b"* 2 EXPUNGE")
        self.assertRegex(lines[-1], rb"^r1 OK \[COPYUID \d+ 1,3 \d+:\d+\] COPY completed$")
        self.assertEqual(self.raw(c1, b"UID COPY 2 CopyGoneTo"), [b"r1 OK COPY completed"])
        self.ok(c2.select("CopyGoneTo"))
        subjects = [re.search(rb"Subject: ([^\r]*)", d[1]).group(1) for d in
                    self.ok(c2.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")) if isinstance(d, tuple)]
        self.assertEqual(subjects, [b"keep one", b"keep three"])

    def test_append_of_an_empty_message_is_refused_not_a_syntax_error(self):
        m = self.mailbox("EmptyAppend")
        self.assertEqual(m.append("EmptyAppend", None, None, b""), ("NO", [b"message is empty"]))
        # Non-synchronizing: the rest of the command is read, and the next command is one.
        m.send(b"a1 APPEND EmptyAppend {0+}\r\n\r\n")
        self.assertEqual(m.readline(), b"a1 NO message is empty\r\n")
        self.assertEqual(self.raw(m, b"NOOP"), [b"r1 OK completed"])
        self.assertEqual(self.ok(m.status("EmptyAppend", "(MESSAGES)")), [b'"EmptyAppend" (MESSAGES 0)'])

    def test_create_makes_missing_parents(self):
        m = self.client()
        cases = [("ntest/x/y", "OK"), ("ntest/x/y", "NO"), ("ntest/x", "OK"), ("deep/a/b/c/d", "OK")]
        for name, want in cases:
            self.assertEqual(m.create(name)[0], want, name)
        self.ok(m.select("ntest/x/y"))
        self.ok(m.select("deep/a/b/c/d"))
        # RENAME makes the new name's missing parents alike (RFC 3501 6.3.5).
        self.ok(m.create("rsource"))
        self.ok(m.rename("rsource", "rtest/p/q"))
        self.ok(m.select("rtest/p/q"))
        self.assertEqual(m.rename("rmissing", "rtest2/p/q")[0], "NO")
        self.assertEqual(self.ok(m.list('""', "rtest2*")), [None])
        listed = self.ok(m.list('""', "*"))
        for line in (b'(\\Noselect) "/" ntest', b'(\\UnMarked) "/" ntest/x', b'(\\UnMarked) "/" ntest/x/y',
                     b'(\\Noselect) "/" deep/a/b', b'(\\UnMarked) "/" deep/a/b/c/d'):
            self.assertIn(line, listed)

    def test_a_removal_logs_one_line(self):
        m = self.mailbox("Noisy", [message("n%d" % i) for i in range(12)])
        self.ok(m.select("Noisy"))
        # The log is written behind the sessions: let the appends' lines land before the mark.
        self.assertIsNotNone(self.server.wait_for_log(r"MAILBOX\(.*Noisy\) \{12\} appended", 10))
        mark = self.server.log_mark()
        for i in range(3):
            self.ok(m.store("1:*", "+FLAGS", "(\\Flagged)"))
            self.ok(m.store("1:*", "-FLAGS", "(\\Flagged)"))
        self.ok(m.store("1:10", "+FLAGS.SILENT", "(\\Deleted)"))
        self.ok(m.expunge())
        self.ok(m.close())
        self.assertIsNotNone(self.server.wait_for_log(r"MAILBOX\(.*Noisy\) rewritten: ", 10))
        # The server logs every level here; an administrator's level 2 sees one line.
        lines = [l for l in self.server.log_text_since(mark).splitlines() if "MAILBOX(" in l and "Noisy" in l]
        self.assertEqual(len([l for l in lines if "overwriting message" in l and " 4 MAILBOX(" in l]), 10, lines)
        wanted = [l for l in lines if re.search(r" [0-2] MAILBOX\(", l)]
        self.assertEqual(len(wanted), 1, lines)
        self.assertRegex(wanted[0], r" 2 MAILBOX\(.*Noisy\) rewritten: 10 messages \(\d+ bytes\) removed, 2 left$")


if __name__ == "__main__":
    unittest.main()
