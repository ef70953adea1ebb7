"""SMTP receiving against the real server, spoken to by Python's smtplib, swaks and raw
sockets: plain and pipelined sessions, SIZE and the size limit, a 20 MB message, 100
recipients, 8-bit bodies, lines starting with "." and "From ", the end of DATA, xtext
parameters, addresses with control bytes or UTF-8, and a kill -9 right after the 250. Each message is checked byte for byte in its
queue file after the server's own header lines (see smtp_support)."""

import os
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import unittest

from pelum_rfc_check import message_problems
from pelum_server import MailServer, wait_until
from smtp_support import Conversation, as_stored, smtp_server, stored_message, stored_messages

HEADERS = (b"From: sender@remote.example\r\nTo: rcpt@other.example\r\n"
           b"Date: Sun, 27 Dec 2026 00:00:00 +0000\r\nMessage-ID: <t1@remote.example>\r\n")


def message(body, subject=b"test"):
    return HEADERS + b"Subject: " + subject + b"\r\n\r\n" + body


class Receiving(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            cls.snmp_port = s.getsockname()[1]
        cls.server = smtp_server({"InputSizeLimit": "30M"},
                                 main={"SNMPPortNumber": str(cls.snmp_port), "SNMPPassword": "c0m"})
        cls.port = cls.server.smtp_port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def send_and_find(self, sender, recipients, text):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=120) as client:
            client.ehlo("client.example")
            # smtplib adds SIZE, since the server offers it.
            self.assertEqual(client.mail(sender, ["size=%d" % len(text)])[0], 250)
            for recipient in recipients:
                self.assertEqual(client.rcpt(recipient)[0], 250)
            code, reply = client.data(text)
        self.assertEqual(code, 250, reply)
        return stored_message(self.server, reply.split()[0].decode())

    def test_bodies_are_stored_byte_for_byte(self):
        cases = {
            "dots and From": b"first\r\n.leading dot\r\n..two dots\r\n.\t\r\nFrom the start\r\n"
                             b">From quoted\r\nlast\r\n",
            "8-bit": "Grüße, ünïcödé, \u20ac and raw bytes \xff\xfe\r\n".encode("latin-1", "replace")
                     + bytes(range(0x80, 0x100)) + b"\r\n",
            "blank lines": b"\r\n\r\nafter blanks\r\n\r\n",
        }
        for name, body in cases.items():
            with self.subTest(name):
                text = message(body, name.encode())
                stored = self.send_and_find("sender@remote.example", ["rcpt@other.example"], text)
                self.assertEqual(stored.text, as_stored(text))
                self.assertEqual(stored.recipients(), ["<rcpt@other.example>"])
                self.assertEqual(stored.return_path(), "<sender@remote.example>")
                self.assertIn("Received: from [127.0.0.1] (HELO ", stored.received)
                self.assertIn(" for rcpt@other.example;", stored.received)

    def test_twenty_megabytes_and_a_hundred_recipients(self):
        line = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-+=/" * 1 + b"\r\n"
        body = line * (20 * 1024 * 1024 // len(line) + 1)
        recipients = ["r%03d@other%d.example" % (i, i % 7) for i in range(100)]
        text = message(body)
        stored = self.send_and_find("sender@remote.example", recipients, text)
        self.assertEqual(stored.text, as_stored(text))
        self.assertEqual(stored.recipients(), ["<%s>" % r for r in recipients])
        # With more than one recipient the Received field names none.
        self.assertNotIn(" for ", stored.received)

    def test_pipelined_session(self):
        c = Conversation(self.port)
        self.assertIn("250-PIPELINING", c.command("EHLO client.example"))
        body = b"Subject: piped\r\n\r\none\r\n"
        # One write: the whole transaction twice, RSET, NOOP and QUIT.
        batch = b""
        for i in range(2):
            batch += (b"MAIL FROM:<p@remote.example>\r\nRCPT TO:<a@other.example>\r\n"
                      b"RCPT TO:<b@other.example>\r\nDATA\r\n")
        c.send(b"MAIL FROM:<p@remote.example>\r\nRCPT TO:<a@other.example>\r\n"
               b"RCPT TO:<b@other.example>\r\nDATA\r\n")
        codes = [int(c.reply()[-1][:3]) for _ in range(4)]
        self.assertEqual(codes, [250, 250, 250, 354])
        c.send(body + b".\r\nMAIL FROM:<q@remote.example>\r\nRCPT TO:<c@other.example>\r\n"
               b"DATA\r\n")
        replies = [c.reply()[-1] for _ in range(4)]
        self.assertEqual([int(r[:3]) for r in replies], [250, 250, 250, 354])
        numbers = [replies[0].split()[1]]
        c.send(body + b".\r\nRSET\r\nNOOP\r\nQUIT\r\n")
        replies = [c.reply()[-1] for _ in range(4)]
        self.assertEqual([int(r[:3]) for r in replies], [250, 250, 250, 221])
        numbers.append(replies[0].split()[1])
        c.close()
        first, second = [stored_message(self.server, n) for n in numbers]
        self.assertEqual(first.recipients(), ["<a@other.example>", "<b@other.example>"])
        self.assertEqual(second.recipients(), ["<c@other.example>"])
        self.assertTrue(second.text.endswith(b"\n\none\n"))

    def test_only_crlf_dot_crlf_ends_the_text(self):
        c = Conversation(self.port)
        c.command("HELO client.example")
        self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
        self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
        self.assertEqual(c.code("DATA"), 354)
        c.send(b"Subject: ends\r\n\r\nbare LF dot\n.\nbare CR dot\r.\rstill text\r\n.\r\n")
        reply = c.reply()[-1]
        self.assertEqual(int(reply[:3]), 250)
        c.command("QUIT")
        c.close()
        stored = stored_message(self.server, reply.split()[1])
        self.assertIn(b"still text", stored.text)
        self.assertIn(b"bare CR dot", stored.text)

    def test_size_limits_and_refused_parameters(self):
        c = Conversation(self.port)
        ehlo = c.command("EHLO client.example")
        self.assertIn("250-SIZE 31457280", ehlo)
        # A declared size above the limit is refused at MAIL; SIZE=0 never is.
        self.assertEqual(c.code("MAIL FROM:<s@remote.example> SIZE=40000000"), 552)
        self.assertEqual(c.code("MAIL FROM:<s@remote.example> SIZE=0"), 250)
        self.assertEqual(c.code("RSET"), 250)
        for bad in ["ENVID=a+0Ab", "ENVID=a+00b", "ENVID=+7F", "AUTH=x+0D+0AR", "ENVID=+G1",
                    "RET=NONE", "SIZE=12x", "XYZ=1", "ENVID=a ENVID=b"]:
            with self.subTest(bad):
                self.assertEqual(c.code("MAIL FROM:<s@remote.example> " + bad), 555)
        self.assertEqual(c.code("MAIL FROM:<s@remote.example> ENVID=ok+2Bfine RET=HDRS"), 250)
        for bad in ["ORCPT=rfc822;a+0Ab@x", "ORCPT=rfc822;+0D", "NOTIFY=SOMETIMES", "NOTIFY="]:
            with self.subTest(bad):
                self.assertEqual(c.code("RCPT TO:<r@other.example> " + bad), 555)
        self.assertEqual(c.code("RCPT TO:<r@other.example> NOTIFY=SUCCESS,DELAY "
                                "ORCPT=rfc822;orig+40x.example"), 250)
        c.command("QUIT")
        c.close()

    def test_an_address_holding_a_control_byte_is_refused_alone(self):
        c = Conversation(self.port)
        c.command("EHLO client.example")
        self.assertEqual(c.code('MAIL FROM:<"\x1b[2J"@remote.example>'), 501)
        self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
        self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
        for bad in ['RCPT TO:<"\x1b[2J"@[10.9.9.7]>', "RCPT TO:<a\x7fb@other.example>",
                    'RCPT TO:<"tab\there"@other.example>']:
            with self.subTest(repr(bad)):
                reply = c.command(bad)
                self.assertEqual(reply[-1][:4], "501 ")
                self.assertFalse(any(ch < " " or ch == "\x7f" for ch in reply[-1]))
        # The recipients taken before stay: the transaction goes on.
        self.assertEqual(c.code("RCPT TO:<r2@other.example>"), 250)
        stored = self.data_and_quit(c, b"controls")
        self.assertEqual(stored.recipients(), ["<r@other.example>", "<r2@other.example>"])

    def test_a_utf8_address_without_smtputf8_is_refused_alone(self):
        # SMTPUTF8 is not offered, so no client may send one (RFC 6531), and no host the
        # message goes on to could be told of it.
        def utf8(text):
            return text.encode("utf-8").decode("latin-1")
        c = Conversation(self.port)
        self.assertNotIn("SMTPUTF8", "".join(c.command("EHLO client.example")))
        self.assertEqual(c.code(utf8("MAIL FROM:<jörg@remote.example>")), 501)
        self.assertEqual(c.code(utf8("VRFY <jörg@remote.example>")), 501)
        self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
        self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
        for bad in ["RCPT TO:<jörg@other.example>", "RCPT TO:<r@bücher.example>",
                    "RCPT TO:<Ω@[10.9.9.7]>"]:
            with self.subTest(bad):
                self.assertEqual(c.code(utf8(bad)), 501)
        stored = self.data_and_quit(c, b"utf8")
        self.assertEqual(stored.recipients(), ["<r@other.example>"])

    def test_a_path_is_taken_as_written_or_refused(self):
        # A path holds no blank and no comment outside quotes (RFC 5321 4.1.2): joining the
        # words would give another mailbox ("x y" is not "xy").
        c = Conversation(self.port)
        c.command("EHLO client.example")
        for bad in ["MAIL FROM:<s x@remote.example>", "MAIL FROM:<s(c)@remote.example>",
                    "VRFY <post master>"]:
            with self.subTest(bad):
                self.assertEqual(c.code(bad), 501)
        self.assertEqual(c.code("MAIL FROM: <s@remote.example>"), 250)
        for bad in ["RCPT TO:<x y@other.example>", "RCPT TO:<post master>",
                    "RCPT TO:<x (c) y@other.example>", "RCPT TO:<x@other . example>"]:
            with self.subTest(bad):
                self.assertEqual(c.code(bad), 501)
        # Without brackets the path ends at the blank: what follows is no parameter.
        self.assertEqual(c.code("RCPT TO:post master"), 555)
        taken = {'RCPT TO:<"x y"@other.example>': '<"x y"@other.example>',
                 'RCPT TO:<"a\\"b c"@other.example>': '<"a\\"b c"@other.example>',
                 "RCPT TO:<@a.example,@b.example:u@other.example>": "<u@other.example>",
                 "RCPT TO:<Postmaster>": "<Postmaster>",
                 "RCPT TO:pOstmaster NOTIFY=NEVER": "<pOstmaster>"}
        for line in taken:
            with self.subTest(line):
                self.assertEqual(c.code(line), 250)
        stored = self.data_and_quit(c, b"paths")
        # A quoted local part may hold blanks: the address is the envelope line's last field.
        self.assertEqual([line.split(None, 7)[-1] for line in stored.envelope if line.startswith("R ")],
                         list(taken.values()))

    def test_a_path_too_long_for_the_queue_is_refused_alone(self):
        def address(length):
            domain = ".".join(["d" * 60] * 4)[:length - 65 - 8] + ".example"
            return "l" * 64 + "@" + domain
        longest, over = address(251), address(252)
        c = Conversation(self.port)
        c.command("EHLO client.example")
        self.assertEqual(c.code("MAIL FROM:<%s>" % over), 501)
        self.assertEqual(c.code("MAIL FROM:<%s>" % longest), 250)
        self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
        for length in (252, 254):
            with self.subTest(length):
                self.assertEqual(c.code("RCPT TO:<%s>" % address(length)), 501)
        # The transaction goes on with the recipients taken.
        self.assertEqual(c.code("RCPT TO:<%s>" % longest), 250)
        stored = self.data_and_quit(c, b"long paths")
        self.assertEqual(stored.return_path(), "<%s>" % longest)
        self.assertEqual(stored.recipients(), ["<r@other.example>", "<%s>" % longest])

    def data_and_quit(self, c, subject):
        """Ends the open transaction with a small text and the session; the stored message."""
        self.assertEqual(c.code("DATA"), 354)
        c.send(b"Subject: " + subject + b"\r\n\r\nbody\r\n.\r\n")
        reply = c.reply()[-1]
        self.assertEqual(int(reply[:3]), 250, reply)
        c.command("QUIT")
        c.close()
        return stored_message(self.server, reply.split()[1])

    def test_a_helo_name_reaches_the_reply_and_the_received_field_printable(self):
        c = Conversation(self.port)
        reply = c.command("EHLO a\x1b[2Jb\x7f\xffc.example")
        self.assertEqual(reply[0], "250-%s we trust you a?[2Jb??c.example" % c.greeting[0].split()[1])
        self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
        self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
        stored = self.data_and_quit(c, b"helo")
        self.assertIn("(HELO a?[2Jb??c.example)", stored.received)
        # Parentheses and backslashes go as quoted pairs, so the comment ends where it should and
        # the field still ends in its date.
        for word, comment in (("a)b", r"(HELO a\)b)"), ("x(y", r"(HELO x\(y)"), ("end\\", r"(HELO end\\)")):
            c = Conversation(self.port)
            c.command("EHLO " + word)
            self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
            self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
            received = self.data_and_quit(c, b"helo").received
            self.assertIn(comment, received)
            self.assertEqual(message_problems((received + "\n\n").encode()), [], received)

    def test_text_over_the_limit_is_read_to_its_end_and_refused(self):
        server = smtp_server({"InputSizeLimit": "10K"})
        try:
            c = Conversation(server.smtp_port)
            self.assertIn("250-SIZE 10240", c.command("EHLO client.example"))
            # A message of the announced size is taken: the limit is on the message, not on
            # the envelope and the Received field the server writes before it.
            head = (b"Subject: at the limit\r\nDate: Mon, 1 Jan 2024 00:00:00 +0000\r\n"
                    b"Message-ID: <limit@client.example>\r\n\r\n")
            text = head + (b"y" * 998 + b"\r\n") * 10
            text += b"y" * (10240 - len(text) - 2) + b"\r\n"
            self.assertEqual(len(text), 10240)
            self.assertEqual(c.code("MAIL FROM:<s@remote.example> SIZE=10240"), 250)
            self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
            self.assertEqual(c.code("DATA"), 354)
            c.send(text + b".\r\n")
            reply = c.reply()[-1]
            self.assertEqual(int(reply[:3]), 250, reply)
            self.assertEqual(len(stored_messages(server)), 1)
            self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
            self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
            self.assertEqual(c.code("DATA"), 354)
            c.send(b"Subject: big\r\n\r\n" + (b"x" * 998 + b"\r\n") * 200 + b"MAIL FROM:<no>\r\n.\r\n")
            self.assertEqual(int(c.reply()[-1][:3]), 552)
            # The rest of the text was not taken for commands: the session goes on.
            self.assertEqual(c.code("NOOP"), 250)
            c.command("QUIT")
            c.close()
            # Only the message at the limit was queued.
            self.assertEqual(len(stored_messages(server)), 1)
            self.assertEqual(len([p for p in os.listdir(server.path("Queue")) if p.endswith(".msg")]), 1)
        finally:
            server.stop()
            server.cleanup()

    def test_dialogue_replies(self):
        c = Conversation(self.port)
        self.assertTrue(c.greeting[0].startswith("220 ") and "ESMTP Pelandorium Vym" in c.greeting[0])
        self.assertEqual(c.command("HELP")[-1], "214 End Of Help")
        # Delivery passes a text on as it came, to any host: the server never promises
        # 8BITMIME, which would bind it to convert or return 8-bit mail for such hosts.
        ehlo = c.command("EHLO client.example")
        self.assertIn("250-DSN", ehlo)
        self.assertNotIn("250-8BITMIME", ehlo)
        self.assertEqual(c.command("VRFY <Postmaster@x.example>"), ["250 postmaster is always available"])
        self.assertEqual(c.command("VRFY <a@b.example>"), ["252 a@b.example is an address with a correct syntax"])
        # An unrecognized command is 500, never 501, which is for bad arguments (RFC 5321 4.2.4).
        self.assertEqual(c.command("MAILX FROM:<a@b.example>"), ["500 Unknown command"])
        # Commands of the protocol this server does not carry out: 502, not "unknown".
        for line in ("EXPN staff", "TURN", "SEND FROM:<a@b.example>", "SOML FROM:<a@b.example>",
                     "SAML FROM:<a@b.example>"):
            self.assertEqual(c.command(line), ["502 Command not implemented"], line)
        self.assertEqual(c.code("MAIL TO:<a@b.example>"), 501)
        self.assertEqual(c.code("mail from:<>"), 250)
        self.assertEqual(c.code("DATA"), 503)
        self.assertEqual(c.code("MAIL FROM:<nodomain>"), 572)
        # No certificate for the address: STARTTLS is refused, the session goes on.
        self.assertEqual(c.code("STARTTLS"), 454)
        self.assertEqual(c.code("AUTH PLAIN AHVzZXIAcGFzcw=="), 535)
        self.assertEqual(c.code("QUIT"), 221)
        c.close()
        # No credential reaches the log, at any level.
        self.assertNotIn("AHVzZXIAcGFzcw", self.server.log_text())

    def test_a_greeting_without_a_name_or_with_a_broken_literal_is_refused(self):
        # RFC 5321 4.1.1.1: HELO and EHLO carry a domain or an address literal; without one,
        # 501, and the session stays as it was: an open transaction goes on.
        c = Conversation(self.port)
        for line in ("HELO", "EHLO", "EHLO  ", "HELO [1.2.3]", "EHLO [1.2.3.4.5]", "HELO [300.1.1.1]",
                     "EHLO [IPv6:zz]", "EHLO [IPv6:1::2::3]", "HELO [127.0.0.1", "EHLO []"):
            self.assertEqual(c.code(line), 501, line)
        for line in ("HELO [127.0.0.1]", "HELO [127.000.000.001]", "EHLO [IPv6:::1]",
                     "EHLO [IPv6:2001:db8::1]", "EHLO [x-tag:anything]"):
            reply = c.command(line)
            self.assertTrue(reply[0].startswith("250") and reply[0].endswith(line.split()[1]),
                            (line, reply))
        self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
        self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
        self.assertEqual(c.code("EHLO"), 501)
        self.assertEqual(c.code("RCPT TO:<r2@other.example>"), 250)
        stored = self.data_and_quit(c, b"kept")
        self.assertEqual(stored.recipients(), ["<r@other.example>", "<r2@other.example>"])
        # The last good greeting is the one the Received field names.
        self.assertIn("(HELO [x-tag:anything])", stored.received)
        self.assertIn("with ESMTP", stored.received)

    def test_greeting_and_starttls_inside_a_transaction(self):
        # A later EHLO or HELO resets the transaction as RSET does and is answered as the
        # first; STARTTLS there is out of order (RFC 5321 4.1.4, RFC 3207): never "unknown".
        for greeting in ("EHLO again.example", "HELO again.example"):
            c = Conversation(self.port)
            c.command("EHLO client.example")
            self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
            self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
            self.assertEqual(c.code("STARTTLS"), 503)
            reply = c.command(greeting)
            self.assertTrue(reply[0].startswith("250"), reply)
            if greeting.startswith("EHLO"):
                self.assertEqual(reply[-1], "250 EHLO")
            self.assertEqual(c.code("RCPT TO:<r@other.example>"), 503)
            self.assertEqual(c.code("DATA"), 503)
            self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
            self.assertEqual(c.code("QUIT"), 221)
            c.close()

    def test_commands_inside_a_transaction(self):
        # VRFY, EXPN, HELP and NOOP may come at any time (RFC 5321 4.1.4) and are answered as
        # outside a transaction; the queue-release and cluster commands are out of order there.
        anytime = ["VRFY <Postmaster@x.example>", "VRFY <someone@else.example>", "EXPN staff",
                   "HELP", "NOOP"]
        c = Conversation(self.port)
        c.command("EHLO client.example")
        outside = {line: c.command(line) for line in anytime}
        c.close()
        c = Conversation(self.port)
        c.command("EHLO client.example")
        self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
        self.assertEqual(c.command("VRFY <v@remote.example>"),
                         ["252 v@remote.example is an address with a correct syntax"])
        self.assertEqual(c.code("RCPT TO:<r1@other.example>"), 250)
        for line in anytime:
            self.assertEqual(c.command(line), outside[line], line)
        for line in ["ETRN other.example", "ATRN other.example", "TARGET a@other.example",
                     "STORE <s@remote.example> *"]:
            self.assertEqual(c.code(line), 503, line)
        self.assertEqual(c.code("RCPT TO:<r2@other.example>"), 250)
        self.assertEqual(c.code("VRFY <v2@remote.example>"), 252)
        self.assertEqual(c.code("DATA"), 354)
        c.send(b"Subject: anytime\r\n\r\nx\r\n.\r\n")
        reply = c.reply()
        self.assertTrue(reply[-1].startswith("250 "), reply)
        c.command("QUIT")
        c.close()
        stored = stored_message(self.server, reply[-1].split()[1])
        self.assertEqual(stored.recipients(), ["<r1@other.example>", "<r2@other.example>"])
        self.assertEqual(stored.return_path(), "<s@remote.example>")

    @unittest.skipUnless(os.path.exists("/usr/bin/snmpget"), "snmpget is not installed")
    def test_snmp_counters(self):
        def counter(sub):
            result = subprocess.run(
                ["/usr/bin/snmpget", "-On", "-m", "", "-t", "1", "-r", "2", "-v", "2c", "-c", "c0m",
                 "127.0.0.1:%d" % self.snmp_port, "1.3.6.1.4.1.32473.2.1.1.1.%d.0" % sub],
                capture_output=True, text=True, timeout=20)
            # The byte total (11) is a Counter32, the counts INTEGERs.
            kind = "Counter32: " if sub == 11 else "INTEGER: "
            self.assertIn(kind, result.stdout, result.stdout + result.stderr)
            return int(result.stdout.split(kind)[1])
        received, accepted, rejected = counter(10), counter(12), counter(13)
        c = Conversation(self.port)
        c.command("HELO client.example")
        c.command("MAIL FROM:<s@remote.example>")
        c.command("RCPT TO:<r@other.example>")
        c.command("RCPT TO:<broken")
        c.command("DATA")
        c.send(b"Subject: counted\r\n\r\nx\r\n.\r\n")
        c.reply()
        c.command("QUIT")
        c.close()
        # The session adds its counts when it ends.
        self.assertTrue(wait_until(lambda: counter(10) == received + 1, timeout=10))
        self.assertEqual(counter(12), accepted + 1)
        self.assertEqual(counter(13), rejected + 1)
        self.assertGreater(counter(11), 0)
        self.assertGreaterEqual(counter(3), 1)

    @unittest.skipUnless(shutil.which("swaks"), "swaks is not installed")
    def test_swaks(self):
        numbers = []
        body = "swaks body\n.dot line\nFrom line\n8-bit: \u00e9\u00e8"
        for pipelining in ([], ["--pipeline"]):
            result = subprocess.run(
                ["swaks", "--server", "127.0.0.1", "--port", str(self.port), "--from",
                 "sw@remote.example", "--to", "r1@other.example,r2@other.example",
                 "--body", body, "--timeout", "60"] + pipelining,
                capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            accepted = [l for l in result.stdout.splitlines() if "message accepted" in l]
            self.assertEqual(len(accepted), 1, result.stdout)
            numbers.append(accepted[0].split()[2])
        for stored in [stored_message(self.server, n) for n in numbers]:
            self.assertEqual(stored.recipients(), ["<r1@other.example>", "<r2@other.example>"])
            self.assertIn(".dot line\nFrom line\n", stored.text.decode("utf-8"))


class Misbehaving(unittest.TestCase):
    def test_name_check_and_the_protocol_error_limit(self):
        server = smtp_server({"VerifyReturnPath": "everybody", "AdvertizeAUTH": "nobody"})
        try:
            c = Conversation(server.smtp_port)
            reply = c.command("EHLO nodot")
            self.assertTrue(reply[0].endswith(" domain name should be qualified nodot"), reply)
            self.assertNotIn("250-AUTH", "\n".join(reply))
            # Twenty replies of 500-599 are answered (from the seventh on, slowly); the next
            # command gets 421 and the connection closes (RFC 5321 3.8).
            codes = [c.code("BOGUS %d" % i) for i in range(20)]
            self.assertEqual(codes, [500] * 20)
            reply = c.command("NOOP")
            self.assertEqual(len(reply), 1, reply)
            self.assertRegex(reply[0], r"^421 \S+ too many errors, closing transmission channel$")
            self.assertEqual(c.reply(), [])
            c.close()
            self.assertTrue(server.wait_for_log("Too many protocol errors, aborting"))
            # An address literal is checked against the client's address, never looked up.
            c = Conversation(server.smtp_port)
            self.assertTrue(c.command("EHLO [127.0.0.1]")[0].endswith(" is pleased to meet you"))
            # Leading zeros are decimal, as RFC 5321 writes the parts: still this client.
            self.assertTrue(c.command("EHLO [127.0.0.001]")[0].endswith(" is pleased to meet you"))
            self.assertEqual(c.command("HELO [127.0.0.2]")[0].split(" ", 2)[2], "your name is not [127.0.0.2]")
            self.assertEqual(c.command("HELO [IPv6:::1]")[0].split(" ", 2)[2], "your name is not [IPv6:::1]")
            c.command("QUIT")
            c.close()
        finally:
            server.stop()
            server.cleanup()


    def test_a_recipient_over_the_limit_gets_452_and_the_others_go(self):
        # RFC 5321 4.5.3.1.10: a server out of recipients answers 452, which clients take
        # as "send the rest in another transaction".
        server = smtp_server({"RecipientsLimit": "2"})
        try:
            c = Conversation(server.smtp_port)
            c.command("EHLO client.example")
            self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
            self.assertEqual([c.code("RCPT TO:<r%d@other.example>" % i) for i in range(3)], [250, 250, 452])
            self.assertEqual(c.command("RCPT TO:<r9@other.example>"), ["452 too many recipients"])
            self.assertEqual(c.code("DATA"), 354)
            reply = c.command("Subject: two\r\n\r\ntext\r\n.")
            self.assertEqual(reply[0][:3], "250", reply)
            stored = stored_message(server, reply[0].split()[1])
            self.assertEqual(stored.recipients(), ["<r0@other.example>", "<r1@other.example>"])
            c.command("QUIT")
            c.close()
        finally:
            server.stop()
            server.cleanup()


class FromAddress(Conversation):
    """A conversation from another loopback address than the server's own, which it trusts."""

    def __init__(self, port, source):
        self.sock = socket.create_connection(("127.0.0.1", port), 30, source_address=(source, 0))
        self.buffer = b""
        self.greeting = self.reply()


class BlackListedClient(unittest.TestCase):
    data_and_quit = Receiving.data_and_quit

    def test_vrfy_shows_the_address_as_given(self):
        base = tempfile.mkdtemp(prefix="pelum-black-")
        try:
            os.makedirs(os.path.join(base, "Settings"))
            with open(os.path.join(base, "Settings", "BlackListed.data"), "w") as f:
                f.write("127.0.0.2\n")
            server = self.server = smtp_server(base=base)
            try:
                c = FromAddress(server.smtp_port, "127.0.0.2")
                self.assertIn("It is you again", c.greeting[0])
                c.command("EHLO client.example")
                # The mark that sends its recipients to the black-list handling is the
                # server's own routing, never shown to the client.
                self.assertEqual(c.command("VRFY <bob@other.example>"),
                                 ["252 bob@other.example is an address with a correct syntax"])
                self.assertEqual(c.command("VRFY <Postmaster@other.example>"),
                                 ["250 postmaster is always available"])
                self.assertEqual(c.code("MAIL FROM:<s@remote.example>"), 250)
                self.assertEqual(c.code("RCPT TO:<bob@other.example>"), 591)
                self.assertEqual(c.command("VRFY <ann@other.example>"),
                                 ["252 ann@other.example is an address with a correct syntax"])
                # The white hole the routing table lets through is answered and received
                # under the address the client gave.
                host = c.greeting[0].split()[1]
                reply = c.command("RCPT TO:<blacklist-admin@%s>" % host)
                self.assertEqual(reply[0].split()[:2], ["250", "blacklist-admin@" + host], reply)
                stored = self.data_and_quit(c, b"white hole")
                self.assertIn(" for blacklist-admin@%s;" % host, stored.received)
            finally:
                server.stop()
                server.cleanup()
        finally:
            shutil.rmtree(base, ignore_errors=True)


class Durability(unittest.TestCase):
    def test_message_survives_kill_right_after_the_250(self):
        server = smtp_server()
        try:
            text = message(b"durable\r\n")
            c = Conversation(server.smtp_port)
            c.command("HELO client.example")
            self.assertEqual(c.code("MAIL FROM:<k@remote.example>"), 250)
            self.assertEqual(c.code("RCPT TO:<r@other.example>"), 250)
            self.assertEqual(c.code("DATA"), 354)
            c.send(text + b".\r\n")
            reply = c.reply()
            server.process.send_signal(signal.SIGKILL)
            self.assertTrue(reply[0].startswith("250 "), reply)
            number = reply[0].split()[1]
            server.process.wait(30)
            c.close()
            # The same base, started again: the message is in the queue, whole.
            again = smtp_server(base=server.base)
            try:
                again.wait_for_log(r"\[%s\] enqueueing" % number)
                stored = stored_messages(again)
                self.assertEqual(len(stored), 1)
                self.assertEqual(stored[0].text, as_stored(text))
                self.assertEqual(stored[0].recipients(), ["<r@other.example>"])
            finally:
                again.stop()
                again.cleanup()
        finally:
            if server.process.poll() is None:
                server.stop()
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
