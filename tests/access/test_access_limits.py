"""The access protocols at their limits, over raw sockets: a connection over a listener's channel
limit is told so before it is closed (IMAP and ACAP "* BYE", POP "-ERR", PWD 500, SMTP 421);
AUTHENTICATE PLAIN without an initial response gets an empty continuation and takes the whole
response in one line (IMAP, ACAP, POP, SMTP); and after a login a literal that is not message
data is refused above 64 KB before its bytes are read (synchronizing: BAD and no "+";
non-synchronizing: BYE and the connection ends unread), so ten 20 MB literals leave the
server's memory where it was, while APPEND still takes a large message; and a message that the
account's quota cannot hold is refused before its bytes are asked for, from a mailbox opened
once for the check and the append."""

import base64
import imaplib
import os
import re
import socket
import threading
import time
import unittest

from pelum_server import MailServer, cpu_seconds, free_port, wait_until

PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
MODULES = ("IMAP", "POP", "ACAP", "PWD", "SMTP")
TWENTY_MB = 20971520
BOB_PASSWORD = "bobsecret7"


def listener(port, channels):
    return {"Listener": {"MaxInputChannels": channels, "Ports": [
        {"PortNumber": port, "PortAddress": "127.0.0.1"}]}}


class Line:
    """One connection read line by line; every read is bounded by the socket time-out."""

    def __init__(self, port, timeout=20):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.buffer = b""

    def line(self):
        """The next line without its CR LF; None when the server closed the connection."""
        while b"\r\n" not in self.buffer:
            try:
                data = self.sock.recv(65536)
            except ConnectionResetError:
                data = b""
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("latin-1")

    def send(self, data):
        self.sock.sendall(data if isinstance(data, bytes) else data.encode())

    def ask(self, text, tag=None):
        """Sends a line; the lines read up to the one starting with tag (or the next one)."""
        self.send(text + "\r\n")
        lines = []
        while True:
            line = self.line()
            lines.append(line)
            if line is None or tag is None or line.startswith(tag + " "):
                return lines

    def close(self):
        self.sock.close()


class AccessLimits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ports = {name: free_port() for name in MODULES}
        cls.server = MailServer()
        cls.server.start()
        cls.server.stop()
        cls.password = PASSWORD.findall(cls.server.stdout_text())[0]
        for name in MODULES:
            settings = listener(cls.ports[name], 12 if name == "IMAP" else 1)
            if name == "SMTP":
                # No look-up of the EHLO name: the test needs no name server.
                settings["VerifyReturnPath"] = "nobody"
            cls.server.write_settings(name, settings)
        # An account with a storage limit of 100 KB, laid down as the server keeps accounts.
        bob = cls.server.path("Accounts", "bob.macnt")
        os.makedirs(bob, mode=0o700)
        with open(os.path.join(bob, "account.settings"), "w") as f:
            f.write('{\n Password = %s;\n UseAppPassword = YES;\n MaxAccountSize = 100K;\n}\n' % BOB_PASSWORD)
        open(os.path.join(bob, "INBOX.mbox"), "w").close()
        cls.server.start()
        for name in MODULES:
            assert cls.server.wait_for_log(r" %s .*accepting connections on port %d" % (name, cls.ports[name]))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def memory_kb(self):
        with open("/proc/%d/status" % self.server.process.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def imap_login(self, select=False):
        c = Line(self.ports["IMAP"])
        self.addCleanup(c.close)
        self.assertTrue(c.line().startswith("* OK "))
        self.assertEqual(c.ask('l LOGIN postmaster "%s"' % self.password, "l")[-1], "l OK completed")
        if select:
            self.assertEqual(c.ask("s SELECT INBOX", "s")[-1][:4], "s OK")
        return c

    def test_a_connection_over_the_channel_limit_is_told_before_it_closes(self):
        for name, greeting, busy in [
                ("POP", "+OK ", "-ERR server busy, try later"),
                ("ACAP", "* ACAP ", '* BYE "server busy, try later"'),
                ("PWD", "200 ", "500 server busy, try later"),
                ("SMTP", "220 ", "421 server busy, try later")]:
            held = Line(self.ports[name])
            try:
                self.assertTrue(held.line().startswith(greeting), name)
                refused = Line(self.ports[name])
                self.assertEqual((refused.line(), refused.line()), (busy, None), name)
                refused.close()
            finally:
                held.close()
            # Once the channel is free, the next client is served.
            self.assertTrue(wait_until(lambda: self.greets(name, greeting), 20), name)
        # IMAP, whose limit here is 12.
        held = [self.imap_login() for _ in range(12)]
        try:
            refused = Line(self.ports["IMAP"])
            self.assertEqual((refused.line(), refused.line()), ("* BYE server busy, try later", None))
            refused.close()
        finally:
            for c in held:
                c.close()
        # The server ends the held sessions on its own threads: the next test needs a channel.
        self.assertTrue(wait_until(lambda: self.greets("IMAP", "* OK "), 20))

    def greets(self, name, greeting):
        c = Line(self.ports[name])
        try:
            return (c.line() or "").startswith(greeting)
        finally:
            c.close()

    def test_plain_without_initial_response_gets_an_empty_continuation(self):
        secret = base64.b64encode(b"\0postmaster\0" + self.password.encode()).decode()
        raw = b"\0postmaster\0" + self.password.encode()
        rows = [
            ("IMAP", "* OK ", "a AUTHENTICATE PLAIN", "+ ", secret, "a OK completed"),
            ("POP", "+OK ", "AUTH PLAIN", "+ ", secret, "+OK "),
            ("SMTP", "220 ", "AUTH PLAIN", "334 ", secret, "235 "),
            # ACAP's continuation carries an empty quoted string; the response is a string.
            ("ACAP", "* ACAP ", 'a AUTHENTICATE "PLAIN"', '+ ""', "{%d+}" % len(raw), 'a OK "completed"'),
        ]
        for name, greeting, command, continuation, response, done in rows:
            c = Line(self.ports[name])
            try:
                self.assertTrue(c.line().startswith(greeting), name)
                if name == "SMTP":
                    c.ask("EHLO client.test", "250")
                self.assertEqual(c.ask(command), [continuation], name)
                if name == "ACAP":
                    c.send(response.encode() + b"\r\n" + raw + b"\r\n")
                    reply = c.line()
                else:
                    reply = c.ask(response)[0]
                self.assertTrue(reply.startswith(done), (name, reply))
            finally:
                c.close()

    def test_a_line_over_the_limit_is_answered(self):
        # SMTP, POP and PWD answer it and read on; IMAP and ACAP, whose line may have announced
        # a literal now on its way, say BYE (never close without one, RFC 3501).
        long_line = "NOOP " + "x" * 100000
        rows = [
            ("SMTP", "220 ", long_line, ["500 line too long"], "NOOP", "250 "),
            ("POP", "+OK ", long_line, ["-ERR line too long"], "QUIT", "+OK "),
            ("PWD", "200 ", long_line, ["500 Invalid command; use HELP"], "QUIT", "200 "),
            ("IMAP", "* OK ", "a " + long_line, ["* BYE line too long", None], None, None),
            ("ACAP", "* ACAP ", "a " + long_line, ['* BYE "line too long"', None], None, None),
        ]
        for name, greeting, line, answer, then, then_reply in rows:
            c = Line(self.ports[name])
            try:
                self.assertTrue(c.line().startswith(greeting), name)
                c.send(line + "\r\n")
                self.assertEqual([c.line() for _ in answer], answer, name)
                if then is not None:
                    self.assertTrue((c.ask(then)[0] or "").startswith(then_reply), name)
            finally:
                c.close()
            self.assertTrue(wait_until(lambda: self.greets(name, greeting), 20), name)
        # After a literal, the rest of the command line is held to the same limit.
        c = self.imap_login(select=True)
        c.send("b SEARCH TEXT {1+}\r\nx " + "x" * 100000 + "\r\n")
        self.assertEqual((c.line(), c.line()), ("* BYE line too long", None))
        # A line that runs on for megabytes is cut off, but its refusal comes before the cut.
        for name, greeting, answer in [("SMTP", "220 ", "500 line too long"),
                                       ("PWD", "200 ", "500 Invalid command; use HELP"),
                                       ("IMAP", "* OK ", "* BYE line too long")]:
            c = Line(self.ports[name])
            try:
                self.assertTrue(c.line().startswith(greeting), name)
                sender = threading.Thread(target=self.send_until_cut, args=(c, b"a NOOP " + b"x" * (4 << 20)))
                sender.start()
                self.assertEqual(c.line(), answer, name)
                sender.join(30)
            finally:
                c.close()
            self.assertTrue(wait_until(lambda: self.greets(name, greeting), 20), name)

    @staticmethod
    def send_until_cut(c, data):
        try:
            c.send(data)
        except OSError:
            pass

    def test_literals_after_login_are_bounded_and_messages_are_not(self):
        c = self.imap_login(select=True)
        # The largest search literal is taken; one byte more is refused before its "+".
        self.assertEqual(c.ask("a SEARCH TEXT {65536}"), ["+ Send the additional command text"])
        c.send(b"x" * 65536)
        self.assertEqual(c.ask("", "a")[-1], "a OK completed")
        self.assertEqual(c.ask("b SEARCH TEXT {65537}"), ["b BAD syntax error"])
        for command in ("c CREATE {65537}", "d SETACL INBOX {65537}", "e LIST \"\" {65537}"):
            self.assertEqual(c.ask(command), [command[0] + " BAD syntax error"], command)
        # Many literals of one command together: the command's megabyte runs out.
        c.send("f SEARCH TEXT {65536}\r\n")
        asked = 0
        while True:
            line = c.line()
            if not line.startswith("+ "):
                break
            asked += 1
            c.send(b"x" * 65536 + b" TEXT {65536}\r\n")
        self.assertEqual((asked, line), (15, "f BAD syntax error"))
        # A message is no command literal: APPEND takes 2 MB to the file.
        message = b"Subject: big\r\n\r\n" + (b"y" * 998 + b"\r\n") * 2048
        self.assertEqual(c.ask("g APPEND INBOX {%d}" % len(message)), ["+ Send the additional command text"])
        c.send(message)
        self.assertRegex(c.ask("", "g")[-1], r"^g OK \[APPENDUID \d+ \d+\] ")
        self.assertEqual(c.ask("h LOGOUT", "h")[-1], "h OK completed")
        c.close()

    def test_a_fetch_naming_a_large_part_many_times_is_not_composed_whole(self):
        c = self.imap_login()
        self.assertEqual(c.ask("c CREATE Spill", "c")[-1], "c OK completed")
        body = (b"z" * 998 + b"\r\n") * 1000
        wide = b"To: " + b",\r\n ".join(b"user%d@example.test" % i for i in range(30000)) + b"\r\n"
        for message in (b"Subject: long\r\n\r\n" + body, b"Subject: wide\r\n" + wide + b"\r\nshort\r\n"):
            c.send("a APPEND Spill {%d+}\r\n" % len(message))
            c.send(message)
            self.assertRegex(c.ask("", "a")[-1], r"^a OK ")
        self.assertEqual(c.ask("s SELECT Spill", "s")[-1][:4], "s OK")
        # Message text read under the mailbox's lock; an envelope the kept facts answer.
        for number, item in ((1, "BODY.PEEK[TEXT]"), (2, "ENVELOPE")):
            one = self.fetch(c, number, item, 1)
            part = one[one.index(item.replace(".PEEK", "").encode()):-len(b")\r\nf OK completed\r\n")]
            before = self.memory_kb()
            many, peak = self.fetch(c, number, item, 100, watch=True)
            self.assertEqual(many.count(part), 100, item)
            self.assertTrue(many.endswith(part + b")\r\nf OK completed\r\n"), item)
            # A hundred copies are 100 MB of text, 130 MB of envelopes.
            self.assertLess(peak - before, 48 * 1024, "%s: %d KB more" % (item, peak - before))
        c.close()

    def peak_kb_during(self, action):
        """What action returns, and the server's peak resident memory while it ran."""
        with open("/proc/%d/clear_refs" % self.server.process.pid, "w") as f:
            f.write("5")
        result = action()
        with open("/proc/%d/status" % self.server.process.pid) as f:
            return result, int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))

    def test_a_large_message_goes_out_in_pieces(self):
        # 24 MB: a text part and a base64 attachment holding a NUL, which goes out as a blank.
        attachment = (base64.encodebytes(os.urandom(600000)).replace(b"\n", b"\r\n") + b"\0\r\n") * 30
        message = (b"Subject: big\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=BB\r\n"
                   b"\r\n--BB\r\nContent-Type: text/plain\r\n\r\nhello\r\n--BB\r\n"
                   b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                   attachment + b"--BB--\r\n")
        shown = message.replace(b"\0", b" ")
        part = shown[shown.index(b"base64\r\n\r\n") + 10:-len(b"\r\n--BB--\r\n")]
        text = shown[shown.index(b"\r\n\r\n") + 4:]
        box = imaplib.IMAP4("127.0.0.1", self.ports["IMAP"], timeout=120)
        self.addCleanup(lambda: box.state == "LOGOUT" or box.logout())
        box.login("postmaster", self.password)
        box.create("Large")
        self.assertEqual(box.append("Large", None, None, message)[0], "OK")
        box.select("Large")
        before = self.memory_kb()
        size = len(shown)
        spill = 4 * 1024 * 1024
        for item, expected in [("BODY.PEEK[]", shown), ("BODY.PEEK[2]", part), ("BODY.PEEK[TEXT]", text),
                               ("RFC822", shown), ("RFC822.TEXT", text),
                               ("BODY.PEEK[]<%d.100>" % (size - 50), shown[-50:]),
                               ("BODY.PEEK[]<%d.3000>" % (spill - 1000), shown[spill - 1000:spill + 2000]),
                               ("BODY.PEEK[2]<%d.9000000>" % (spill + 7), part[spill + 7:spill + 9000007]),
                               ("BODY.PEEK[2]<%d.10>" % len(part), b"")]:
            (typ, data), peak = self.peak_kb_during(lambda: box.fetch("1", "(%s)" % item))
            self.assertEqual(typ, "OK", item)
            got = data[0][1] if isinstance(data[0], tuple) else b""
            self.assertEqual((len(got), got == expected), (len(expected), True), item)
            # Gathered whole, the 24 MB went into memory twice.
            self.assertLess(peak - before, 16 * 1024, "%s: %d KB more" % (item, peak - before))
        box.logout()

    def test_an_acap_search_naming_an_attribute_many_times_is_not_composed_whole(self):
        c = Line(self.ports["ACAP"])
        self.addCleanup(c.close)
        self.assertTrue(c.line().startswith("* ACAP "))
        raw = b"\0postmaster\0" + self.password.encode()
        c.send(b'a AUTHENTICATE "PLAIN" {%d+}\r\n' % len(raw) + raw + b"\r\n")
        self.assertEqual(c.line(), 'a OK "completed"')
        value = b"v" * 60000
        c.send(b'b STORE ("/addressbook/~/wide" "name" {%d+}\r\n' % len(value) + value + b")\r\n")
        self.assertEqual(c.line(), 'b OK "completed"')
        before, peak = self.memory_kb(), 0
        c.send('s SEARCH "/addressbook/~/" RETURN (%s) ALL\r\n' % " ".join(['"name"'] * 1000))
        data = bytearray(c.buffer)
        c.buffer = b""
        while not data.endswith(b's OK "completed"\r\n'):
            chunk = c.sock.recv(1 << 20)
            self.assertTrue(chunk, bytes(data[-200:]))
            data += chunk
            peak = max(peak, self.memory_kb())
        # A value this long goes as a literal, never as a quoted string.
        literal = b" {%d}\r\n" % len(value) + value
        self.assertTrue(data.startswith(b's ENTRY "wide"' + literal + literal), bytes(data[:80]))
        self.assertEqual(data.count(literal), 1000)
        # A thousand copies are 60 MB.
        self.assertLess(peak - before, 24 * 1024, "%d KB more" % (peak - before))

    def fetch(self, c, number, item, count, watch=False):
        """The whole response of FETCH number (item ...) and, watched, the server's peak memory."""
        c.send("f FETCH %d (%s)\r\n" % (number, " ".join([item] * count)))
        data, peak = bytearray(c.buffer), 0
        c.buffer = b""
        while not data.endswith(b"f OK completed\r\n"):
            chunk = c.sock.recv(1 << 20)
            self.assertTrue(chunk, bytes(data[-200:]))
            data += chunk
            if watch:
                peak = max(peak, self.memory_kb())
        return (bytes(data), peak) if watch else bytes(data)

    def test_a_message_over_the_quota_is_refused_before_it_is_sent(self):
        c = Line(self.ports["IMAP"])
        self.addCleanup(c.close)
        self.assertTrue(c.line().startswith("* OK "))
        self.assertEqual(c.ask("l LOGIN bob %s" % BOB_PASSWORD, "l")[-1], "l OK completed")
        full = "NO account is full (quota exceeded)"
        # Synchronizing: no "+", so not a byte is sent; the same answer as after reading it.
        # Line ends are kept as LF, so only over twice the room left is refused at once: a
        # 150 KB message of CR LF lines might still fit, so it is read and then refused.
        self.assertEqual(c.ask("a APPEND INBOX {1073741823}"), ["a " + full])
        self.assertEqual(c.ask("b APPEND INBOX (\\Seen) {409600}"), ["b " + full])
        self.assertEqual(c.ask("c APPEND INBOX {153600}"), ["+ Send the additional command text"])
        c.send(b"Subject: big\r\n\r\n" + b"y" * (153600 - 18) + b"\r\n")
        self.assertEqual(c.ask("", "c")[-1], "c " + full)
        # Non-synchronizing: already on its way, so read whole, then refused.
        c.send("d APPEND INBOX {204800+}\r\n")
        c.send(b"x" * 204800)
        self.assertEqual(c.ask("", "d")[-1], "d " + full)
        # What fits is taken, and a missing mailbox still gets its own answer.
        message = b"Subject: small\r\n\r\nhello\r\n"
        self.assertEqual(c.ask("e APPEND INBOX {%d}" % len(message)), ["+ Send the additional command text"])
        c.send(message)
        self.assertRegex(c.ask("", "e")[-1], r"^e OK \[APPENDUID \d+ \d+\] ")
        self.assertEqual(c.ask("f APPEND Nothing {1073741823}"), ["+ Send the additional command text"])
        c.close()
        # The postmaster has no limit.
        p = self.imap_login()
        self.assertEqual(p.ask("g APPEND INBOX {1073741823}"), ["+ Send the additional command text"])
        p.close()

    def test_an_append_opens_a_mailbox_not_in_use_once(self):
        # The quota check before the message keeps the mailbox open for the append itself.
        c = self.imap_login()
        self.assertEqual(c.ask("k CREATE Kept", "k")[-1][:4], "k OK")
        message = b"Subject: kept\r\n\r\nhello\r\n"
        mark = self.server.log_mark()
        for tag in ("m", "n"):
            self.assertEqual(c.ask("%s APPEND Kept {%d}" % (tag, len(message))),
                             ["+ Send the additional command text"])
            c.send(message)
            self.assertRegex(c.ask("", tag)[-1], r"^%s OK \[APPENDUID \d+ \d+\] " % tag)
        self.assertEqual(c.ask("s STATUS Kept (MESSAGES)", "s")[0], '* STATUS "Kept" (MESSAGES 2)')
        # The log is written behind the replies: wait for the STATUS answer's line.
        self.assertIsNotNone(self.server.wait_for_log(r"out: .*s OK completed", since=mark))
        opened = re.findall(r"MAILBOX\(postmaster/Kept\) opened", self.server.log_text_since(mark))
        self.assertEqual(len(opened), 2, self.server.log_text_since(mark))

    def server_cpu(self):
        return cpu_seconds(self.server.process.pid)

    def test_a_search_stops_once_its_client_has_gone(self):
        # 60 messages of 2,000 fields of one name, and 100 HEADER keys on that name that each
        # look at every one: about two minutes of CPU, but the client leaves as soon as it
        # has asked.
        c = self.imap_login()
        self.assertEqual(c.ask("a CREATE slow", "a")[-1], "a OK completed")
        header = b"".join(b"X-Pad: %d %s\r\n" % (i, b"p" * 60) for i in range(2000))
        message = header + b"Subject: slow\r\n\r\nbody\r\n"
        for k in range(60):
            c.send(b"b%d APPEND slow {%d+}\r\n" % (k, len(message)) + message + b"\r\n")
            self.assertRegex(c.ask("", "b%d" % k)[-1], r"^b%d OK " % k)
        self.assertEqual(c.ask("s SELECT slow", "s")[-1][:4], "s OK")
        keys = " ".join("NOT HEADER X-Pad z%d" % i for i in range(100))
        c.send("q SEARCH %s\r\n" % keys)
        c.close()
        # Once it has stopped, the server's CPU time stands still.
        last = [self.server_cpu()]

        def idle():
            time.sleep(1.0)
            now = self.server_cpu()
            still = now - last[0] < 0.05
            last[0] = now
            return still
        self.assertTrue(wait_until(idle, 60))
        p = self.imap_login()
        self.assertEqual(p.ask("n NOOP", "n")[-1], "n OK completed")

    def test_ten_literals_of_20_mb_leave_memory_flat(self):
        warm = self.imap_login(select=True)
        warm.ask("w SEARCH TEXT {4+}\r\nwarm", "w")
        warm.close()
        before = self.memory_kb()
        # Synchronizing: refused without a continuation, the sessions stay open meanwhile.
        sessions = [self.imap_login(select=True) for _ in range(10)]
        for c in sessions:
            self.assertEqual(c.ask("a SEARCH TEXT {%d}" % TWENTY_MB), ["a BAD syntax error"])
        # Non-synchronizing: the bytes are on their way; the command is refused, BYE, and none
        # of them is read as a command (no "z" reply).
        for c in sessions:
            try:
                c.send("b SEARCH TEXT {%d+}\r\n" % TWENTY_MB)
                chunk = b"z NOOP\r\n" * 8192
                for _ in range(TWENTY_MB // len(chunk) + 1):
                    c.send(chunk)
            except OSError:
                pass  # the server closed the connection while the literal was on its way
            lines = []
            while len(lines) < 4 and (not lines or lines[-1] is not None):
                lines.append(c.line())
            self.assertEqual(lines, ["b BAD [TOOBIG] literal is too large",
                                     "* BYE literal is too large", None])
            c.close()
        grown = self.memory_kb() - before
        self.assertLess(grown, 16 * 1024, "%d KB more" % grown)
        # The server serves on.
        c = self.imap_login()
        self.assertEqual(c.ask("n NOOP", "n")[-1], "n OK completed")
        c.close()


if __name__ == "__main__":
    unittest.main()
