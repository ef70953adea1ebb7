"""SMTP smuggling against the real server: message texts that hide a second transaction behind
an end of data spelled other than CR LF "." CR LF (bare LF, bare CR, NUL, in the body or the
header), one connection per row. Only CR LF "." CR LF ends the text, so the hidden
transaction stays text of the first message; and that message, like a dropped file with
such lines, goes on to a receiving peer with nothing but CR LF line ends and no lone dot line,
also for a receiver that drops NULs. Commands holding a bare CR or a NUL are refused whole.
With a throw-away Postfix relaying to ours in a private network (tests/net), ours stores
exactly the messages Postfix took from the client, with the senders it took."""

import os
import re
import unittest

from delivery_support import WHY_NOT, RigTestCase, inbox_text, inside, our_server, wait_until
from postfix_peer import PostfixPeer, available as postfix_available
from smtp_sink import Sink
from smtp_support import Conversation, smtp_server

FORGED = "forged@evil.example"


def smuggled(sender, recipient):
    """A whole second transaction, as a client would pipeline it after the dot line."""
    return (b"MAIL FROM:<%s>\r\nRCPT TO:<%s>\r\nDATA\r\nFrom: %s\r\n"
            b"Subject: smuggled\r\n\r\nforged text\r\n") % (sender.encode(), recipient.encode(),
                                                             sender.encode())


# Name, end-of-data look-alike, whether it stands in the header (else in the body).
LOOKALIKES = [
    ("LF.LF", b"\n.\n", False),
    ("CR.CR", b"\r.\r", False),
    ("LF.CRLF", b"\n.\r\n", False),
    ("CRLF.LF", b"\r\n.\n", False),
    ("CR.CRLF", b"\r.\r\n", False),
    ("CRLF.CR", b"\r\n.\r", False),
    ("CRLF.CR.CRLF", b"\r\n.\r.\r\n", False),
    ("CRLF.NUL.CRLF", b"\r\n.\x00\r\n", False),
    ("CRLF NUL then dot", b"\r\n\x00.\r\n", False),
    ("stuffed dot line", b"\r\n..\r\n", False),
    ("long line then LF.CRLF", b"\r\n" + b"y" * 1500 + b"\n.\r\n", False),
    ("header LF.LF", b"\n.\n", True),
    ("header CR.CR", b"\r.\r", True),
    ("header LF.CRLF", b"\n.\r\n", True),
    ("header CRLF.LF", b"\r\n.\n", True),
]


def wire_problems(data):
    """What in a text as sent (between DATA and its dot line) a receiver could misread, also
    one that drops NULs."""
    problems = []
    if re.search(rb"\r(?!\n)|(?<!\r)\n", data):
        problems.append("a bare CR or LF")
    if not data.endswith(b"\r\n"):
        problems.append("no CR LF at the end")
    for form, reader in ((data, ""), (data.replace(b"\0", b""), " to a reader dropping NULs")):
        if b"." in form.split(b"\r\n"):
            problems.append("a lone dot line" + reader)
    return problems


class Smuggling(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        cls.server = smtp_server()
        # The submission folder read every second, not every 15.
        cls.server.stop()
        cls.server.write_settings("PIPE", {"PollInterval": "1"})
        cls.server.start()
        cls.server.wait_for_log(r"accepting connections on port %d" % cls.server.smtp_port)
        cls.port = cls.server.smtp_port
        cls.rcpt = "r%%sink.example@127.0.0.1.%d.smtp" % cls.sink.ports[0]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()
        cls.sink.close()

    def transaction(self, sender):
        c = Conversation(self.port)
        c.command("EHLO client.example")
        self.assertEqual(c.code("MAIL FROM:<%s>" % sender), 250)
        self.assertEqual(c.code("RCPT TO:<%s>" % self.rcpt), 250)
        self.assertEqual(c.code("DATA"), 354)
        return c

    def sent_with(self, marker, sender=None):
        """What the sink took holding marker (from sender), once it took one."""
        def matching(got):
            return [m for m in got if marker in m.data and sender in (None, m.sender)]
        self.sink.wait_for(matching, 60)
        return matching(self.sink.received())

    def test_only_crlf_dot_crlf_ends_the_text(self):
        for name, lookalike, in_header in LOOKALIKES:
            with self.subTest(name):
                sender = "s.%s@remote.example" % re.sub(r"[^a-z]", "", name.lower())
                marker = b"Subject: row %s\r\n" % name.encode()
                start = marker + (b"X-Row: 1" if in_header else b"\r\nbefore")
                c = self.transaction(sender)
                # The hidden transaction and the real end in one write, QUIT behind them.
                c.send(start + lookalike + smuggled(FORGED, self.rcpt) + b".\r\nQUIT\r\n")
                replies = [c.reply() for _ in range(2)]
                c.close()
                self.assertEqual([int(r[-1][:3]) for r in replies if r], [250, 221], replies)
                sent = self.sent_with(marker)
                self.assertEqual(len(sent), 1)
                self.assertEqual(sent[0].sender, "<%s>" % sender)
                self.assertIn(b"forged text", sent[0].data)
                self.assertEqual(wire_problems(sent[0].data), [], sent[0].data)
                self.assertFalse([m for m in self.sink.received() if m.sender == "<%s>" % FORGED])
        # Every look-alike dot line went out as a line of its own, doubled.
        stuffed = [m for m in self.sink.received() if b"Subject: row LF.CRLF\r\n" in m.data][0]
        self.assertIn(b"before\r\n..\r\nMAIL FROM:<forged@evil.example>", stuffed.data)

    def test_the_true_end_before_a_pipelined_transaction_makes_two_messages(self):
        # The check of the table above, which would see the second message had one ended.
        c = self.transaction("s.control@remote.example")
        c.send(b"Subject: control\r\n\r\nbefore\r\n.\r\n" +
               smuggled("piped@remote.example", self.rcpt) + b".\r\nQUIT\r\n")
        codes = [int(c.reply()[-1][:3]) for _ in range(6)]
        c.close()
        self.assertEqual(codes, [250, 250, 250, 354, 250, 221])
        self.assertEqual(len(self.sent_with(b"Subject: control")), 1)
        self.assertEqual(len(self.sent_with(b"Subject: smuggled", "<piped@remote.example>")), 1)

    def test_commands_with_stray_bytes(self):
        # A CR or NUL inside a command makes it one refused command, never two; a bare LF ends
        # a line as CR LF does. CHUNKING is not offered, so BDAT is an unknown command.
        rows = [
            ("CR between two", b"RCPT TO:<r@other.example>\rRCPT TO:<x@evil.example>", [555]),
            ("NUL after the path", b"RCPT TO:<r@other.example>\x00<x@evil.example>", [555]),
            ("NUL inside the path", b"RCPT TO:<r@other.example\x00x@evil.example>", [501]),
            ("CR after DATA", b"RCPT TO:<r@other.example>\r\nDATA\rX", [250, 500]),
            ("LF between two", b"RCPT TO:<r@other.example>\nRCPT TO:<x@evil.example>", [250, 250]),
            ("BDAT", b"RCPT TO:<r@other.example>\r\nBDAT 30 LAST", [250, 500]),
        ]
        for name, lines, codes in rows:
            with self.subTest(name):
                c = Conversation(self.port)
                self.assertNotIn("CHUNKING", " ".join(c.command("EHLO client.example")))
                self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
                c.send(lines + b"\r\nQUIT\r\n")
                got = [int(c.reply()[-1][:3]) for _ in range(len(codes) + 1)]
                c.close()
                self.assertEqual(got, codes + [221])

    def test_a_dropped_file_goes_out_stuffed_with_crlf(self):
        # Lines ended by LF, CR LF or a bare CR; lone dots and NULs before a dot.
        text = (b"From: dropper@remote.example\nTo: %s\nSubject: dropped\n\nfirst\n.\n"
                b"crlf\r\n.\r\nbare cr\r.\rnul\n\x00.\n\x00\nMAIL FROM:<x@evil.example>\n"
                b"..two\nlast without a line end" % self.rcpt.encode())
        path = self.server.path("Submitted", "smuggle.sub")
        with open(path + ".tmp", "wb") as f:
            f.write(text)
        os.rename(path + ".tmp", path)
        sent = self.sent_with(b"Subject: dropped\r\n")
        self.assertEqual(len(sent), 1, self.server.log_text()[-2000:])
        data = sent[0].data
        self.assertEqual(wire_problems(data), [], data)
        body = data.split(b"\r\n\r\n", 1)[1]
        self.assertEqual(body, b"first\r\n..\r\ncrlf\r\n..\r\nbare cr\r\n..\r\nnul\r\n.\x00.\r\n"
                               b"\x00\r\nMAIL FROM:<x@evil.example>\r\n...two\r\n"
                               b"last without a line end\r\n")


@unittest.skipIf(WHY_NOT or not postfix_available(), WHY_NOT or "needs postfix")
class ThroughARelay(RigTestCase):
    stopped = ("server",)

    @classmethod
    def build(cls, rig):
        rig.dns(mx={"near.test": [(10, "mx.near.test")]}, a={"mx.near.test": rig.near_ip})
        cls.postfix = PostfixPeer(rig, "far", ["127.0.0.1:25"]).start()
        cls.server = our_server(rig, "near", "near.test", ["127.0.0.1", rig.near_ip])

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "postfix", None) is not None:
            cls.postfix.stop()
        super().tearDownClass()

    def through_postfix(self, data):
        """The reply codes Postfix gave to a whole conversation written at once."""
        with inside(self.rig.ns("far")):
            c = Conversation(25)
        c.send(data)
        codes = []
        for _ in range(12):
            reply = c.reply()
            if not reply:
                break
            codes.append(int(reply[-1][:3]))
            if codes[-1] == 221:
                break
        c.close()
        return codes

    def test_ours_stores_what_the_relay_took(self):
        rows = [row for row in LOOKALIKES if not row[2]]
        taken = []
        for name, lookalike, _ in rows:
            sender = "s.%s@pf.test" % re.sub(r"[^a-z]", "", name.lower())
            marker = "row %s" % name
            codes = self.through_postfix(
                b"EHLO client.pf.test\r\nMAIL FROM:<%s>\r\nRCPT TO:<postmaster@near.test>\r\n"
                b"DATA\r\n" % sender.encode() + b"Subject: %s\r\n\r\nbefore" % marker.encode()
                + lookalike + smuggled(FORGED, "postmaster@near.test") + b".\r\nQUIT\r\n")
            # EHLO MAIL RCPT DATA, then the dot's answer (and the hidden one's, had Postfix
            # ended the text early: then it took the forged sender from the client itself).
            self.assertEqual(codes[:4], [250, 250, 250, 354], name)
            taken.append((marker, sender))
            if codes[4:] == [250, 250, 250, 354, 250, 221]:
                taken.append(("smuggled", FORGED))

        def stored():
            found = []
            for text in ("\n" + inbox_text(self.server)).split("\nFrom ")[1:]:
                subject = re.search(r"(?m)^Subject: (.*)$", text)
                path = re.search(r"(?m)^Return-Path: <(.*)>$", text)
                if subject and path:
                    found.append((subject.group(1), path.group(1)))
            return found if len(found) >= len(taken) else None

        got = wait_until(stored, 60, 0.2) or stored()
        self.assertEqual(sorted(got or []), sorted(taken), self.postfix.log()[-3000:])
