"""The POP server's wire read by a strict client: every reply is one "+OK" or "-ERR" line of at
most 512 octets, multi-line answers end with "." and are dot-stuffed, each capability CAPA names
works, LIST and STAT give the octets RETR sends, TOP cuts after the blank line, UIDL names are
unique, printable, short and never handed to another message (not even after the highest one
is removed and the server restarts). DELE, RSET and QUIT in both states, two sessions on one
maildrop, SASL refusals, and a whole session in one write. A number run into other text or a
word after a command's arguments is refused whole, where the part read was marked or sent. mpop and getmail keep (by UIDL) and
then delete, each message arriving once and byte for byte."""

import base64
import imaplib
import os
import re
import shutil
import smtplib
import socket
import subprocess
import unittest

from pelum_mail import MailPath, after_server_lines

FAREWELL = b"+OK Pelandorium Vym POP3 Server connection closed"
UIDL_NAME = re.compile(rb"^[\x21-\x7e]{1,70}$")



def message(number, subject, body):
    """A text the server stores as it is (it adds Date and Message-ID where they lack)."""
    return (b"Subject: %s\r\nDate: Fri, 01 Jan 2027 00:00:00 +0000\r\n"
            b"Message-ID: <w%d@example.test>\r\n\r\n" % (subject, number)) + body


# Bodies that test the encoder: dot lines, a body of only ".", a final line without its end.
SMTP_MESSAGES = [message(1, b"dots", b"first\r\n.dot\r\n.\r\n..\r\n...x\r\nend\r\n"),
                 message(2, b"only a dot", b".\r\n"), message(3, b"empty body", b"")]
APPENDED = [message(4, b"no line end", b"last line"), message(5, b"dot, no line end", b".")]


class StrictPOP:
    """A client that fails the test on any reply RFC 1939 and 2449 do not allow."""

    def __init__(self, test, port):
        self.test = test
        self.sock = socket.create_connection(("127.0.0.1", port), 30)
        self.file = self.sock.makefile("rb")
        self.greeting = self.reply()
        test.assertTrue(self.greeting.startswith(b"+OK"), self.greeting)

    def close(self):
        self.file.close()
        self.sock.close()

    def reply(self):
        line = self.file.readline(2000)
        self.test.assertTrue(line.endswith(b"\r\n"), line)
        self.test.assertLessEqual(len(line), 512, line)
        self.test.assertRegex(line, rb"^(\+OK|-ERR)( [^\r\n]*)?\r\n$")
        return line[:-2]

    def body(self):
        """The lines of a multi-line answer, un-stuffed, each with its CR LF."""
        lines = []
        while True:
            line = self.file.readline(1 << 20)
            self.test.assertTrue(line.endswith(b"\r\n"), (line, lines[-3:]))
            self.test.assertNotIn(b"\r", line[:-2], line)
            if line == b".\r\n":
                return lines
            if line.startswith(b"."):
                self.test.assertTrue(line.startswith(b".."), line)
                line = line[1:]
            lines.append(line)

    def ok(self, command):
        self.sock.sendall(command.encode() + b"\r\n")
        line = self.reply()
        self.test.assertTrue(line.startswith(b"+OK"), (command, line))
        return line

    def err(self, command):
        self.sock.sendall(command.encode() + b"\r\n")
        line = self.reply()
        self.test.assertTrue(line.startswith(b"-ERR"), (command, line))
        return line

    def multi(self, command):
        self.ok(command)
        return self.body()

    def login(self, password, name="postmaster"):
        self.ok("USER " + name)
        return self.ok("PASS " + password)


class POPWire(unittest.TestCase):
    def setUp(self):
        self.mail = MailPath().__enter__()
        self.addCleanup(self.mail.__exit__, None, None, None)

    def fill(self):
        with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=60) as client:
            for text in SMTP_MESSAGES:
                client.sendmail("a@example.test", ["postmaster@" + self.mail.domain], text)
        self.assertTrue(self.mail.wait_messages(len(SMTP_MESSAGES)))
        imap = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=30)
        imap.login("postmaster", self.mail.password)
        for text in APPENDED:
            self.assertEqual(imap.append("INBOX", None, None, text)[0], "OK")
        imap.logout()
        return len(SMTP_MESSAGES) + len(APPENDED)

    def session(self):
        client = StrictPOP(self, self.mail.pop_port)
        self.addCleanup(client.close)
        return client

    def logged_in(self):
        client = self.session()
        client.login(self.mail.password)
        return client

    def uidls(self):
        client = self.logged_in()
        names = [line.split()[1] for line in client.multi("UIDL")]
        self.assertEqual(client.ok("QUIT"), FAREWELL)
        return names

    def test_replies_sizes_and_capabilities(self):
        count = self.fill()
        client = self.session()
        capabilities = [line[:-2] for line in client.multi("CAPA")]
        client.login(self.mail.password)
        self.assertEqual([line[:-2] for line in client.multi("CAPA")], capabilities)
        stat = client.ok("STAT").split()
        self.assertEqual(int(stat[1]), count)
        listing = client.multi("LIST")
        self.assertEqual([int(line.split()[0]) for line in listing], list(range(1, count + 1)))
        sizes = [int(line.split()[1]) for line in listing]
        self.assertEqual(int(stat[2]), sum(sizes))
        names = [line.split()[1] for line in client.multi("UIDL")]
        self.assertEqual(len(set(names)), count)
        for name in names:
            self.assertRegex(name, UIDL_NAME)
        texts = []
        for number in range(1, count + 1):
            self.assertEqual(client.ok("LIST %d" % number), b"+OK %d %d" % (number, sizes[number - 1]))
            self.assertEqual(client.ok("UIDL %d" % number), b"+OK %d " % number + names[number - 1])
            text = b"".join(client.multi("RETR %d" % number))
            self.assertEqual(len(text), sizes[number - 1], text)
            texts.append(text)
            head = text[:text.index(b"\r\n\r\n") + 4]
            self.assertEqual(b"".join(client.multi("TOP %d 0" % number)), head)
            self.assertEqual(b"".join(client.multi("TOP %d 1000" % number)), text)
        self.assertEqual(sorted(after_server_lines(t) for t in texts[:len(SMTP_MESSAGES)]),
                         sorted(SMTP_MESSAGES))
        # A stored text without its last line end gets one on the wire, counted in LIST.
        self.assertEqual(texts[len(SMTP_MESSAGES):], [m + b"\r\n" for m in APPENDED])
        self.assertTrue(b"".join(client.multi("TOP 1 2")).endswith(b"\r\n\r\nfirst\r\n.dot\r\n"))
        for bad in ("RETR 0", "RETR %d" % (count + 1), "TOP %d 0" % (count + 1), "LIST 0",
                    "UIDL %d" % (count + 1), "DELE 0", "TOP 1 -1", "BOGUS"):
            client.err(bad)
        self.assertEqual(client.ok("QUIT"), FAREWELL)

        # Each capability named works.
        known = {b"TOP", b"UIDL", b"USER", b"PIPELINING", b"LAST", b"STLS"}
        for line in capabilities:
            word = line.split()[0]
            self.assertTrue(word in known or word in (b"SASL", b"IMPLEMENTATION"), line)
        self.assertIn(b"USER", capabilities)
        sasl = [line.split()[1:] for line in capabilities if line.startswith(b"SASL")]
        mechanisms = sasl[0] if sasl else []
        for mechanism in mechanisms:
            self.assertIn(mechanism, (b"PLAIN", b"LOGIN", b"CRAM-MD5", b"DIGEST-MD5"))
        if b"PLAIN" in mechanisms:
            plain = self.session()
            token = base64.b64encode(b"\0postmaster\0" + self.mail.password.encode()).decode()
            self.assertEqual(plain.ok("AUTH PLAIN " + token), b"+OK %d messages in queue" % count)
            plain.ok("QUIT")
        if b"LOGIN" in mechanisms:
            login = self.session()
            login.sock.sendall(b"AUTH LOGIN\r\n")
            for answer in (b"postmaster", self.mail.password.encode()):
                self.assertTrue(login.file.readline().startswith(b"+ "))
                login.sock.sendall(base64.b64encode(answer) + b"\r\n")
            self.assertTrue(login.reply().startswith(b"+OK"))
            login.ok("QUIT")
        if b"LAST" in capabilities:
            last = self.logged_in()
            self.assertEqual(last.ok("LAST"), b"+OK %d is last seen" % count)
            last.ok("QUIT")

        # PIPELINING: a whole session in one write, answered in order.
        piped = self.session()
        commands = ["USER postmaster", "PASS " + self.mail.password, "STAT", "LIST", "UIDL 2",
                    "TOP 2 0", "RETR 2", "NOOP", "QUIT"]
        piped.sock.sendall("".join(c + "\r\n" for c in commands).encode())
        for command in commands:
            line = piped.reply()
            self.assertTrue(line.startswith(b"+OK"), (command, line))
            if command in ("LIST", "TOP 2 0", "RETR 2"):
                body = piped.body()
                if command == "RETR 2":
                    self.assertEqual(b"".join(body), texts[1])
        self.assertEqual(line, FAREWELL)

    def test_states_sessions_and_sasl_refusals(self):
        count = self.fill()
        names = self.uidls()
        client = self.logged_in()
        client.ok("DELE 2")
        client.err("DELE 2")
        client.err("RETR 2")
        client.err("LIST 2")
        self.assertEqual([line.split()[0] for line in client.multi("LIST")],
                         [b"%d" % n for n in range(1, count + 1) if n != 2])
        self.assertEqual(int(client.ok("STAT").split()[1]), count - 1)
        client.ok("RSET")
        self.assertEqual(int(client.ok("STAT").split()[1]), count)
        client.ok("RETR 2")
        client.body()
        client.ok("DELE 1")

        # A second session on the maildrop, its answers while the first holds marks.
        second = self.logged_in()
        self.assertEqual(int(second.ok("STAT").split()[1]), count)
        self.assertEqual(client.ok("QUIT"), FAREWELL)
        self.assertTrue(second.err("RETR 1").endswith(b"message has been deleted"))
        second.ok("DELE 3")
        self.assertEqual(second.ok("QUIT"), FAREWELL)
        self.assertEqual(self.uidls(), [names[1]] + names[3:])

        # QUIT in the authorization state removes nothing.
        for steps in (["USER postmaster"], []):
            early = self.session()
            for step in steps:
                early.ok(step)
            self.assertEqual(early.ok("QUIT"), FAREWELL)
        self.assertEqual(self.uidls(), [names[1]] + names[3:])

        # SASL refusals leave the session able to log in.
        refused = self.session()
        refused.err("AUTH PLAIN !!!!")
        refused.err("AUTH PLAIN =")
        refused.err("AUTH NO-SUCH-MECHANISM")
        refused.sock.sendall(b"AUTH PLAIN\r\n")
        self.assertTrue(refused.file.readline().startswith(b"+ "))
        refused.err("*")
        token = base64.b64encode(b"\0postmaster\0wrong").decode()
        refused.err("AUTH PLAIN " + token)
        # One NUL too few or too many is the same malformed response, even with the right
        # password before the extra NUL.
        secret = self.mail.password.encode()
        malformed = {refused.err("AUTH PLAIN " + base64.b64encode(blob).decode())
                     for blob in (b"postmaster\0" + secret, b"\0postmaster\0" + secret + b"\0",
                                  b"\0postmaster\0" + secret + b"\0x")}
        self.assertEqual(len(malformed), 1, malformed)
        refused.err("APOP postmaster " + "0" * 32)
        refused.login(self.mail.password)
        refused.ok("QUIT")

        # The highest message removed, then a restart: its name is not handed out again.
        last = self.logged_in()
        last.ok("DELE %d" % (count - 2))
        last.ok("QUIT")
        left = self.uidls()
        self.assertEqual(self.mail.stop(), 0)
        self.mail.start()
        self.mail.submit([b"Subject: after the restart\r\n\r\nnew\r\n"])
        self.assertTrue(self.mail.wait_messages(len(left) + 1))
        now = self.uidls()
        self.assertEqual(now[:-1], left)
        self.assertNotIn(now[-1], names)

    def test_arguments_past_their_place_or_out_of_range(self):
        self.mail.submit([b"Subject: %d\r\n\r\nbody %d\r\n" % (n, n) for n in (1, 2, 3)])
        self.assertTrue(self.mail.wait_messages(3))
        names = self.uidls()
        client = self.logged_in()
        self.assertEqual(client.ok("dele 1"), b"+OK marked deleted")
        # Refused whole: none of these marks, unmarks or sends anything.
        for command, reply in [
                ("DELE 2 3", b"syntax error"), ("DELE 2,3", b"syntax error"),
                ("DELE 2x", b"syntax error"), ("DELE -2", b"syntax error"),
                ("DELE 99", b"no such message"), ("DELE 99999999999999999999", b"no such message"),
                ("DELE", b"no such message"), ("UIDL 1", b"no such message"),
                ("RETR 2 3", b"syntax error"), ("LIST 2 3", b"syntax error"),
                ("UIDL 2 x", b"syntax error"), ("TOP 2 1 1", b"syntax error"),
                ("TOP 2 x", b"syntax error"), ("TOP 2x 1", b"syntax error"),
                ("TOP 2 -1", b"incorrect number of lines"), ("LIST 0", b"no such message"),
                ("RSET 1", b"syntax error"), ("STAT 1", b"syntax error"),
                ("NOOP 1", b"syntax error"), ("LAST 1", b"syntax error")]:
            self.assertEqual(client.err(command), b"-ERR " + reply, command)
        self.assertEqual(client.ok("list 2 "), client.ok("LIST 2"))
        self.assertTrue(client.ok("Stat").startswith(b"+OK 2 "))
        self.assertEqual(client.ok("QUIT"), FAREWELL)
        self.assertEqual(self.uidls(), names[1:])


class RealClients(unittest.TestCase):
    """mpop and getmail: keep, a second run that takes nothing again, then a run that takes the one
    new message and deletes."""

    def setUp(self):
        self.mail = MailPath().__enter__()
        self.addCleanup(self.mail.__exit__, None, None, None)

    def folder(self, name):
        path = os.path.join(self.mail.server.workdir, name)
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(path, sub), exist_ok=True)
        return path

    @staticmethod
    def delivered(path):
        texts = []
        for sub in ("new", "cur"):
            for name in sorted(os.listdir(os.path.join(path, sub))):
                with open(os.path.join(path, sub, name), "rb") as f:
                    texts.append(after_server_lines(f.read().replace(b"\n", b"\r\n")))
        return sorted(texts)

    def check(self, run, target, tag):
        first = [message(i, tag, b".dot\r\n..\r\n%s\r\n" % (b"x" * (i * 997 % 3000)))
                 for i in range(6)]
        self.mail.submit(first)
        self.assertTrue(self.mail.wait_messages(len(first)))
        for _ in range(2):  # the second run finds nothing new
            result = run(True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(self.delivered(target), sorted(first))
        more = message(6, tag, b"one more\r\n")
        self.mail.submit([more])
        self.assertTrue(self.mail.wait_messages(len(first) + 1))
        result = run(False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.delivered(target), sorted(first + [more]))
        # Seen before or taken now, the messages are gone, and none was taken twice.
        client = self.mail.pop()
        self.assertEqual(client.stat(), (0, 0))
        client.quit()

    @unittest.skipIf(shutil.which("mpop") is None, "no mpop")
    def test_mpop(self):
        home = os.path.join(self.mail.server.workdir, "mpop-home")
        os.makedirs(home, exist_ok=True)
        target = self.folder("mpop-mail")

        def run(keep):
            return subprocess.run(
                ["mpop", "--host=127.0.0.1", "--port=%d" % self.mail.pop_port, "--auth=user",
                 "--user=postmaster", "--passwordeval=echo " + self.mail.password, "--tls=off",
                 "--delivery=maildir," + target,
                 "--keep=" + ("on" if keep else "off"), "--only-new=on",
                 "--uidls-file=" + os.path.join(home, "uidls"), "--received-header=off"],
                capture_output=True, timeout=120, env=dict(os.environ, HOME=home))
        self.check(run, target, b"mpop")

    @unittest.skipIf(shutil.which("getmail") is None, "no getmail")
    def test_getmail(self):
        home = os.path.join(self.mail.server.workdir, "getmail-home")
        os.makedirs(home, exist_ok=True)
        target = self.folder("getmail-mail")

        def run(keep):
            rc = os.path.join(home, "rc")
            with open(rc, "w") as f:
                f.write(f"""[retriever]
type = SimplePOP3Retriever
server = 127.0.0.1
port = {self.mail.pop_port}
username = postmaster
password = {self.mail.password}
[destination]
type = MDA_external
path = /bin/sh
arguments = ("-c", "cat > {target}/new/$$.$(date +%s%N)")
allow_root_commands = true
[options]
delete = {not keep}
read_all = false
received = false
delivered_to = false
""")
            return subprocess.run(["getmail", "--getmaildir", home, "--rcfile", rc],
                                  capture_output=True, timeout=120)
        self.check(run, target, b"getmail")


if __name__ == "__main__":
    unittest.main()
