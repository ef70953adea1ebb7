"""One mailbox used by many clients at once, in both storage formats: five IMAP sessions copy,
append, store, expunge, fetch, search and idle in it side by side, and POP sessions delete from
the INBOX while SMTP delivers into it and IMAP sessions watch. Every session's untagged lines
are checked as they come (no EXPUNGE in answer to FETCH, STORE or SEARCH, EXISTS never below
what the session was told, numbers in range, a number keeps its UID); at the end every session
agrees on the mailbox, and every message is there once with its bytes, before and after a
restart."""

import poplib
import random
import re
import select
import smtplib
import socket
import threading
import time
import unittest

from imap_grammar import expand
from pelum_mail import MailPath, after_server_lines

LITERAL = re.compile(rb"\{(\d+)\}\r\n$")
SUBJECT = re.compile(rb"Subject: (m\d+)")
BODY = re.compile(rb"BODY\[\] \{(\d+)\}\r\n")


def message(n, lines):
    # With the fields delivery would otherwise add.
    return (b"From: a@example.org\r\nTo: postmaster\r\nSubject: m%d\r\nMessage-ID: <m%d@example.org>\r\n"
            b"Date: Sun, 03 Jan 2027 09:00:00 +0000\r\n\r\n" % (n, n) +
            b"".join(b"line %d of m%d\r\n" % (k, n) for k in range(lines)))


class Session:
    """A raw IMAP session that keeps the client's picture of the selected mailbox (the UID of
    each sequence number, where known) and notes every untagged line that breaks it. Every read
    is bounded by a deadline."""

    def __init__(self, port, password, name):
        self.name = name
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buffer = b""
        self.tag = 0
        self.uids = None
        self.faults = []
        self.line(time.monotonic() + 60)
        status, _ = self.cmd('LOGIN postmaster "%s"' % password)
        assert status.startswith(b"OK"), status

    def line(self, deadline):
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise socket.timeout("%s: no line in time" % self.name)
            data = self.sock.recv(65536)
            if not data:
                raise EOFError("%s: connection closed" % self.name)
            self.buffer += data
        end = self.buffer.index(b"\n") + 1
        text, self.buffer = self.buffer[:end], self.buffer[end:]
        return text

    def response(self, deadline):
        text = self.line(deadline)
        while LITERAL.search(text):
            size = int(LITERAL.search(text).group(1))
            while len(self.buffer) < size:
                self.more(deadline)
            text += self.buffer[:size]
            self.buffer = self.buffer[size:]
            text += self.line(deadline)
        return text

    def more(self, deadline):
        if not select.select([self.sock], [], [], max(0, deadline - time.monotonic()))[0]:
            raise socket.timeout("%s: literal not complete in time" % self.name)
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("%s: connection closed" % self.name)
        self.buffer += data

    def fault(self, text):
        self.faults.append("%s: %s" % (self.name, text))

    def check(self, text, command):
        found = re.match(rb"\* (\d+) (EXISTS|EXPUNGE|FETCH)", text)
        if not found or self.uids is None:
            return
        n, word = int(found.group(1)), found.group(2)
        if word == b"EXISTS":
            if n < len(self.uids):
                self.fault("EXISTS %d below %d" % (n, len(self.uids)))
            self.uids += [None] * (n - len(self.uids))
        elif not 1 <= n <= len(self.uids):
            self.fault("%r with %d messages" % (text[:60], len(self.uids)))
        elif word == b"EXPUNGE":
            if command in ("FETCH", "STORE", "SEARCH"):
                self.fault("EXPUNGE in answer to %s" % command)
            del self.uids[n - 1]
        else:
            uid = re.search(rb"\bUID (\d+)", text[:200])
            if uid is None:
                return
            uid = int(uid.group(1))
            if self.uids[n - 1] not in (None, uid):
                self.fault("message %d was UID %d, now %d" % (n, self.uids[n - 1], uid))
            self.uids[n - 1] = uid
            known = [u for u in self.uids if u is not None]
            if known != sorted(set(known)):
                self.fault("UIDs out of order: %r" % known)

    def cmd(self, text, literal=None, seconds=120):
        """The tagged status and the untagged lines, each checked against the picture."""
        self.tag += 1
        tag = b"c%d" % self.tag
        deadline = time.monotonic() + seconds
        words = text.split()
        command = words[1].upper() if words[0].upper() == "UID" else words[0].upper()
        if literal is None:
            self.sock.sendall(tag + b" " + text.encode() + b"\r\n")
        else:
            self.sock.sendall(tag + b" " + text.encode() + b" {%d+}\r\n" % len(literal) + literal + b"\r\n")
        lines = []
        while True:
            reply = self.response(deadline)
            if reply.startswith(tag + b" "):
                return reply[len(tag) + 1:].rstrip(), lines
            if command in ("SELECT", "EXAMINE"):
                exists = re.match(rb"\* (\d+) EXISTS", reply)
                if exists:
                    self.uids = [None] * int(exists.group(1))
            else:
                self.check(reply, command)
            lines.append(reply)

    def idle(self, seconds):
        self.tag += 1
        tag = b"c%d" % self.tag
        self.sock.sendall(tag + b" IDLE\r\n")
        assert self.line(time.monotonic() + 60).startswith(b"+"), self.name
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                self.check(self.response(min(end, time.monotonic() + 1)), "IDLE")
            except socket.timeout:
                pass
        self.sock.sendall(b"DONE\r\n")
        deadline = time.monotonic() + 60
        while True:
            reply = self.response(deadline)
            if reply.startswith(tag + b" "):
                return reply
            self.check(reply, "IDLE")

    def close(self):
        try:
            self.cmd("LOGOUT", seconds=30)
        except (OSError, EOFError):
            pass
        self.sock.close()


def run_all(functions, seconds=400):
    """Runs each function in a thread of its own; the tracebacks of those that failed."""
    failures = []

    def guarded(function):
        try:
            function()
        except Exception as broke:  # reported by the test, with the others' faults
            failures.append("%s: %r" % (function.__name__, broke))

    threads = [threading.Thread(target=guarded, args=(f,)) for f in functions]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds)
    failures += ["%s did not finish" % t.name for t in threads if t.is_alive()]
    return failures


class ManySessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mail = MailPath().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)

    def session(self, name):
        s = Session(self.mail.imap_port, self.mail.password, name)
        self.addCleanup(s.close)
        return s

    def stored(self, box):
        """UID -> bytes of every message of the mailbox, as a new session reads them."""
        s = self.session("reader")
        self.assertTrue(s.cmd("EXAMINE " + box)[0].startswith(b"OK"))
        status, lines = s.cmd("UID FETCH 1:* (UID BODY.PEEK[])")
        self.assertEqual(status, b"OK completed")
        out = {}
        for text in lines:
            literal = BODY.search(text)
            uid = int(re.search(rb"\bUID (\d+)", text).group(1))
            self.assertNotIn(uid, out)
            out[uid] = text[literal.end():literal.end() + int(literal.group(1))]
        s.close()
        return out

    def test_imap_sessions_side_by_side(self):
        # The interleavings: which commands each of five sessions gives, in what order.
        for box in ("Text", "Dir.mdir"):
            with self.subTest(box=box):
                self.sessions_side_by_side(box, box.split(".")[0], seed=len(box))

    def sessions_side_by_side(self, create, box, seed):
        setup = self.session("setup")
        for name in (create, box + "Src"):
            self.assertEqual(setup.cmd("CREATE " + name)[0], b"OK completed")
        expected = {}
        source = {}
        for n in range(12):
            # Some above the copy's one-megabyte batch, so both copy paths run.
            text = message(n, 40000 if n % 5 == 4 else 3 + n)
            status, _ = setup.cmd("APPEND %sSrc" % box, text)
            source[int(re.search(rb"APPENDUID \d+ (\d+)", status).group(1))] = text
            status, _ = setup.cmd("APPEND " + box, message(100 + n, 5))
            expected[int(re.search(rb"APPENDUID \d+ (\d+)", status).group(1))] = message(100 + n, 5)
        lock = threading.Lock()
        removed = set()
        sessions = []
        barrier = threading.Barrier(5)

        def worker(k):
            mine, src = self.session("s%d" % k), self.session("src%d" % k)
            sessions.append(mine)
            self.assertTrue(mine.cmd("SELECT " + box)[0].startswith(b"OK"))
            self.assertTrue(src.cmd("SELECT %sSrc" % box)[0].startswith(b"OK"))
            steps = random.Random(seed * 10 + k)
            for r in range(24):
                step = steps.choice(("copy", "append", "expunge", "store", "fetch", "search", "idle", "noop"))
                if step == "copy":
                    status, _ = src.cmd("COPY %d:%d %s" % (1 + r % 10, 2 + r % 10, box))
                    found = re.search(rb"COPYUID \d+ (\S+) (\S+)\]", status)
                    if found:
                        old, new = expand(found.group(1)), expand(found.group(2))
                        with lock:
                            expected.update({n: source[o] for o, n in zip(old, new)})
                elif step == "append":
                    text = message(1000 + 100 * k + r, steps.randint(1, 50))
                    status, _ = mine.cmd("APPEND " + box, text)
                    with lock:
                        expected[int(re.search(rb"APPENDUID \d+ (\d+)", status).group(1))] = text
                elif step == "expunge":
                    _, lines = mine.cmd("UID SEARCH ALL")
                    uids = lines[0].split()[2:] if lines else []
                    if uids:
                        uid = int(steps.choice(uids))
                        mine.cmd("UID STORE %d +FLAGS.SILENT (\\Deleted)" % uid)
                        if mine.cmd("UID EXPUNGE %d" % uid)[0] == b"OK completed":
                            with lock:
                                removed.add(uid)
                elif step == "store" and mine.uids:
                    mine.cmd("STORE 1:%d +FLAGS (\\Seen)" % min(len(mine.uids), 4))
                elif step == "fetch":
                    mine.cmd("FETCH 1:* (UID FLAGS RFC822.SIZE)")
                elif step == "search":
                    mine.cmd("SEARCH UNDELETED")
                elif step == "idle":
                    mine.idle(1)
                else:
                    mine.cmd("NOOP")
            # All done: each session is told the rest and names every message.
            barrier.wait(300)
            mine.cmd("NOOP")
            mine.cmd("FETCH 1:* (UID)")
            barrier.wait(300)

        def guarded(k):
            # A session that broke off lets the others past the barriers at once.
            try:
                worker(k)
            except BaseException:
                barrier.abort()
                raise

        functions = []
        for k in range(5):
            functions.append(lambda k=k: guarded(k))
            functions[-1].__name__ = "session %d" % k
        failures = run_all(functions)
        self.assertEqual(failures + [f for s in sessions for f in s.faults], [])
        for uid in removed:
            expected.pop(uid, None)
        stored = self.stored(box)
        self.assertEqual(sorted(stored), sorted(expected))
        for s in sessions:
            self.assertEqual(s.uids, sorted(expected), s.name)
        self.assertEqual([uid for uid in stored if stored[uid] != expected[uid]], [])
        for s in sessions:
            s.close()
        self.mail.stop()
        self.mail.start()
        self.assertEqual(self.stored(box), expected)

    def test_pop_deletes_while_imap_watches_and_mail_arrives(self):
        watchers = [self.session("idler"), self.session("expunger")]
        for s in watchers:
            self.assertTrue(s.cmd("SELECT INBOX")[0].startswith(b"OK"))
        sent, gone = {}, set()
        lock = threading.Lock()
        steps = random.Random(7)

        def deliver():
            for n in range(200, 230):
                text = message(n, steps.randint(1, 300))
                with lock:
                    sent[b"m%d" % n] = text
                with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=60) as smtp:
                    smtp.sendmail("a@example.org", ["postmaster@" + self.mail.domain], text)

        def idle():
            for _ in range(4):
                watchers[0].idle(2)

        def expunge():
            s = watchers[1]
            for _ in range(12):
                _, lines = s.cmd("UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (SUBJECT)])")
                named = [(int(re.search(rb"\bUID (\d+)", t).group(1)), SUBJECT.search(t).group(1))
                         for t in lines if SUBJECT.search(t)]
                if len(named) > 2:
                    uid, subject = named[len(named) // 2]
                    s.cmd("UID STORE %d +FLAGS.SILENT (\\Deleted)" % uid)
                    if s.cmd("UID EXPUNGE %d" % uid)[0] == b"OK completed":
                        with lock:
                            gone.add(subject)
                s.cmd("STORE 1 +FLAGS (\\Flagged)")
                s.cmd("SEARCH FLAGGED")
                time.sleep(0.1)

        def pop():
            for _ in range(8):
                client = self.mail.pop()
                count = client.stat()[0]
                if count:
                    n = count // 2 + 1
                    try:
                        subject = SUBJECT.search(b"\r\n".join(client.retr(n)[1])).group(1)
                        client.dele(n)
                    except poplib.error_proto:
                        # Removed by the IMAP session since this POP session began.
                        subject = None
                client.quit()
                if count and subject is not None:
                    with lock:
                        gone.add(subject)
                time.sleep(0.1)

        self.assertEqual(run_all([deliver, idle, expunge, pop]), [])
        for s in watchers:
            s.cmd("NOOP")
        self.assertEqual([f for s in watchers for f in s.faults], [])
        self.assertEqual(len(watchers[0].uids), len(watchers[1].uids))
        client = self.mail.pop()
        try:
            texts = [b"\r\n".join(client.retr(n)[1]) + b"\r\n" for n in range(1, client.stat()[0] + 1)]
        finally:
            client.quit()
        got = sorted(after_server_lines(t) for t in texts)
        self.assertEqual(got, sorted(t for s, t in sent.items() if s not in gone))
        self.assertEqual(len(got), len(watchers[0].uids))


if __name__ == "__main__":
    unittest.main()
