"""Delivery to receiving servers that break off: a 421 at each step, the connection closed
before a reply, a reply cut off without its line end, a 452 to some recipients of several.
Every recipient must arrive and none is reported failed; a connection lost after the final dot
is the one case the text may arrive twice (its reply never came), never once too few. Each
case has its own sink port, reached through a ".smtp" route (no DNS). A refusal's reply is
quoted in the failure notice as the peer's text: markers in it never become line ends, and
bytes past ASCII are replaced."""

import os
import smtplib
import socket
import time
import unittest

from pelum_server import stop_and_remove, wait_until
from smtp_support import ListeningPeer, smtp_server

CLOSE = b""


def closing(reply):
    """A reply the sink sends and then closes the connection on."""
    return (reply, True)


class ScriptedSink(ListeningPeer):
    """Answers each command word (and "." for the text's end) with the next of its scripted
    replies, the last repeating; the defaults otherwise. CLOSE drops the connection unanswered."""

    def __init__(self, replies):
        self.replies = replies
        self.used = {}
        self.texts = []
        self.words = {}  # connection index: the command words it brought
        super().__init__()

    def delivered(self):
        with self.lock:
            return list(self.texts)

    def _next(self, word, default):
        with self.lock:
            n = self.used.get(word, 0)
            self.used[word] = n + 1
        script = self.replies.get(word)
        reply = default if script is None else script[min(n, len(script) - 1)]
        return reply if isinstance(reply, tuple) else (reply, reply == CLOSE)

    def _serve(self, conn, index):
        conn.settimeout(60)
        f = conn.makefile("rb")
        defaults = {b"EHLO": b"250-sink.example\r\n250-PIPELINING\r\n250 SIZE 100000000\r\n",
                    b"DATA": b"354 go\r\n", b"QUIT": b"221 bye\r\n"}
        try:
            greeting, close = self._next("greeting", b"220 sink.example ESMTP\r\n")
            conn.sendall(greeting)
            if close:
                return
            recipients = []
            while True:
                line = f.readline()
                if not line:
                    return
                word = line.split(b" ")[0].split(b":")[0].strip().upper()
                with self.lock:
                    self.words.setdefault(index, []).append(word.decode())
                reply, close = self._next(word.decode(), defaults.get(word, b"250 ok\r\n"))
                if word == b"MAIL":
                    recipients = []
                if word == b"RCPT" and reply.startswith(b"2"):
                    recipients.append(line[8:].split(b">")[0].decode())
                conn.sendall(reply)
                if close or word == b"QUIT":
                    return
                if word == b"DATA" and reply.startswith(b"354"):
                    text = b""
                    while not text.endswith(b"\r\n.\r\n"):
                        piece = f.readline()
                        if not piece:
                            return
                        text += piece
                    reply, close = self._next(".", b"250 queued\r\n")
                    # Taken also when the client never hears so: it may well send it again.
                    if reply.startswith(b"250") or reply == CLOSE:
                        with self.lock:
                            self.texts.append((sorted(recipients), text))
                    conn.sendall(reply)
                    if close:
                        return
        except OSError:
            return
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            f.close()
            conn.close()


# name: (replies, recipients, times each recipient's text may arrive)
CASES = {
    "greeting-421": ({"greeting": [closing(b"421 busy\r\n"), b"220 sink.example\r\n"]}, 1, (1,)),
    "ehlo-421-close": ({"EHLO": [closing(b"421 busy\r\n"), b"250 sink.example\r\n"]}, 1, (1,)),
    "mail-421": ({"MAIL": [b"421 closing\r\n", b"250 ok\r\n"]}, 1, (1,)),
    "mail-421-close": ({"MAIL": [closing(b"421 closing\r\n"), b"250 ok\r\n"]}, 1, (1,)),
    "rcpt-421-close": ({"RCPT": [closing(b"421 closing\r\n"), b"250 ok\r\n"]}, 1, (1,)),
    "rcpt-dropped": ({"RCPT": [CLOSE, b"250 ok\r\n"]}, 1, (1,)),
    "data-421-close": ({"DATA": [closing(b"421 closing\r\n"), b"354 go\r\n"]}, 1, (1,)),
    "data-dropped": ({"DATA": [closing(b"354 go\r\n"), b"354 go\r\n"]}, 1, (1,)),
    "dot-421-close": ({".": [closing(b"421 closing\r\n"), b"250 ok\r\n"]}, 1, (1,)),
    "dot-dropped": ({".": [CLOSE, b"250 ok\r\n"]}, 1, (2,)),
    "dot-reply-cut": ({".": [closing(b"250 queued but the line never"), b"250 ok\r\n"]}, 1, (1, 2)),
    "some-rcpt-452": ({"RCPT": [b"250 ok\r\n", b"452 4.5.3 too many\r\n"] * 2 + [b"250 ok\r\n"]}, 5, (1,)),
}


class HostileReceivers(unittest.TestCase):
    def setUp(self):
        self.sinks = {}
        self.server = smtp_server({"DelayFailedTime": "3s"},
                                  env={"PELUM_TEST_SMTP_RETRY_SECONDS": "2"})
        self.port = self.server.smtp_port

    def tearDown(self):
        self.server.stop()
        self.server.cleanup()
        for sink in self.sinks.values():
            sink.close()

    def test_broken_off_sessions_deliver_every_recipient(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.ehlo("client.example")
            sender = "postmaster@" + client.ehlo_resp.split(b"\n")[0].split()[0].decode()
            for name, (replies, count, _) in CASES.items():
                sink = self.sinks[name] = ScriptedSink(replies)
                rcpts = ["u%d%%%s.test@127.0.0.1.%d.smtp" % (i, name, sink.port) for i in range(count)]
                client.sendmail(sender, rcpts, "From: %s\r\nSubject: %s\r\n\r\ntext of %s\r\n"
                                % (sender, name, name))

        def arrived(name):
            count = CASES[name][1]
            got = {r for rcpts, _ in self.sinks[name].delivered() for r in rcpts}
            return len(got) == count

        ok = wait_until(lambda: all(arrived(n) for n in CASES), 120, 0.5)
        # The queue empties: no recipient is left waiting once its text arrived.
        wait_until(lambda: not [f for f in os.listdir(self.server.path("Queue")) if f.endswith(".msg")], 30, 0.5)
        for name, (_, count, times) in CASES.items():
            with self.subTest(name):
                texts = self.sinks[name].delivered()
                for i in range(count):
                    rcpt = "<u%d@%s.test" % (i, name)
                    seen = sum(1 for rcpts, _ in texts if rcpt in rcpts)
                    self.assertIn(seen, times, (rcpt, texts))
                for _, text in texts:
                    self.assertIn(b"text of %s\r\n" % name.encode(), text)
        self.assertTrue(ok, {n: self.sinks[n].delivered() for n in CASES if not arrived(n)})
        inbox = self.server.path("Accounts", "postmaster.macnt", "INBOX.mbox")
        if os.path.exists(inbox):
            with open(inbox, encoding="latin-1") as f:
                self.assertNotIn("multipart/report", f.read())
        self.assertEqual([f for f in os.listdir(self.server.path("Queue")) if f.endswith(".msg")], [])

    def test_a_refused_greeting_or_hello_is_left_with_quit(self):
        # The client closes only after QUIT (RFC 5321 4.1.1.10), and a 554 greeting's server
        # waits for it (3.1); the next connection delivers.
        cases = {"greeting-554": {"greeting": [b"554 no service here\r\n", b"220 sink.example\r\n"]},
                 "hello-550": {"EHLO": [b"550 no\r\n", b"250 sink.example\r\n"], "HELO": [b"550 no\r\n"]}}
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.ehlo("client.example")
            sender = "postmaster@" + client.ehlo_resp.split(b"\n")[0].split()[0].decode()
            for name, replies in cases.items():
                sink = self.sinks[name] = ScriptedSink(replies)
                client.sendmail(sender, ["u%%%s.test@127.0.0.1.%d.smtp" % (name, sink.port)],
                                "Subject: %s\r\n\r\ntext\r\n" % name)
        self.assertTrue(wait_until(lambda: all(self.sinks[n].delivered() for n in cases), 120, 0.5))
        self.assertEqual(self.sinks["greeting-554"].words.get(0), ["QUIT"])
        self.assertEqual(self.sinks["hello-550"].words.get(0), ["EHLO", "HELO", "QUIT"])

    def test_a_refusal_is_quoted_in_the_notice_as_text(self):
        sink = self.sinks["marker"] = ScriptedSink(
            {"RCPT": [b"550 5.1.1 no^9--forged^9Content-Type: text/html^9^5^4 \xe9t\xe9\r\n"]})
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.ehlo("client.example")
            sender = "postmaster@" + client.ehlo_resp.split(b"\n")[0].split()[0].decode()
            client.sendmail(sender, ["who%%marker.test@127.0.0.1.%d.smtp" % sink.port],
                            "From: %s\r\nSubject: marker\r\n\r\ntext\r\n" % sender)
        inbox = self.server.path("Accounts", "postmaster.macnt", "INBOX.mbox")

        def notice():
            if not os.path.exists(inbox):
                return None
            with open(inbox, encoding="latin-1") as f:
                text = f.read()
            return text if "multipart/report" in text else None

        text = wait_until(notice, 30, 0.2)
        self.assertIsNotNone(text, "no failure notice")
        # Bytes past ASCII are no text of a plain part without a character set.
        self.assertIn(" 550 5.1.1 no^9--forged^9Content-Type: text/html^9^5^4 ?t?\n", text)
        self.assertNotIn("\n--forged", text)


class TricklingSink(ListeningPeer):
    """A receiver that takes the first session's text a byte at a time, fast enough to keep the
    sender's window moving now and then and far too slow to take a block in the wait for it;
    later sessions take the text whole."""

    def __init__(self):
        self.sessions = []  # per session: [bytes of text taken, whole text or None]
        # A small window, so the sender's queue fills soon.
        super().__init__(backlog=4, receive_buffer=4096)

    def seen(self):
        with self.lock:
            return [list(s) for s in self.sessions]

    def _opened(self, index):
        self.sessions.append([0, None])

    def _serve(self, conn, index):
        conn.settimeout(60)
        f = conn.makefile("rb")
        try:
            conn.sendall(b"220 sink.example ESMTP\r\n")
            while True:
                line = f.readline()
                if not line:
                    return
                word = line[:4].upper()
                if word == b"EHLO":
                    conn.sendall(b"250-sink.example\r\n250 SIZE 100000000\r\n")
                elif word == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                elif word == b"DATA":
                    conn.sendall(b"354 go\r\n")
                    if index == 0:
                        # No PIPELINING: nothing of the text is in f's buffer yet.
                        self._trickle(conn, index)
                        return
                    pieces = []
                    while pieces[-1:] != [b".\r\n"]:
                        piece = f.readline()
                        if not piece:
                            return
                        pieces.append(piece)
                    with self.lock:
                        self.sessions[index][1] = b"".join(pieces)
                    conn.sendall(b"250 queued\r\n")
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            return
        finally:
            f.close()
            conn.close()

    def _trickle(self, conn, index):
        started = time.monotonic()
        # Bounded: the old writer would have kept this up for hours. What the system still
        # holds once the sender gave up is of no interest.
        while time.monotonic() - started < 150 and len(self.seen()) == 1:
            try:
                byte = conn.recv(1)
            except OSError:
                break
            if not byte:
                break
            with self.lock:
                self.sessions[index][0] += 1
            time.sleep(0.02)


class TricklingReceiver(unittest.TestCase):
    """Each block of text has a time for the whole of it to leave: a receiver reading a byte at
    a time ends the session with the message kept, which goes again on the next try."""

    def test_a_byte_at_a_time_frees_the_channel_and_the_message_goes_later(self):
        sink = TricklingSink()
        server = None
        try:
            server = smtp_server({"DelayFailedTime": "3s"},
                                 env={"PELUM_TEST_SMTP_RETRY_SECONDS": "2",
                                      "PELUM_TEST_SMTP_REPLY_SECONDS": "5"})
            port = server.smtp_port
            # More than the largest send queue the system gives a connection (4 MB).
            body = "".join("line %06d of a long text\r\n" % i for i in range(320000))
            with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
                client.ehlo("client.example")
                sender = "postmaster@" + client.ehlo_resp.split(b"\n")[0].split()[0].decode()
                client.sendmail(sender, ["who%%trickle.test@127.0.0.1.%d.smtp" % sink.port],
                                "From: %s\r\nSubject: trickle\r\n\r\n%s" % (sender, body))
            # The slow session ends in seconds, not after the hours its reading would take, and
            # the next try takes the text.
            done = wait_until(lambda: any(s[1] for s in sink.seen()), 90, 0.5)
            sessions = sink.seen()
            self.assertTrue(done, (sessions, [l for l in server.log_lines()
                                              if "SMTP-" in l and " out: " not in l][-20:]))
            self.assertGreater(sessions[0][0], 0)
            self.assertIsNone(sessions[0][1])
            self.assertIn(body.encode(), sessions[-1][1])
            self.assertTrue(wait_until(lambda: not [
                f for f in os.listdir(server.path("Queue")) if f.endswith(".msg")], 30, 0.5))
            inbox = server.path("Accounts", "postmaster.macnt", "INBOX.mbox")
            if os.path.exists(inbox):
                with open(inbox, encoding="latin-1") as f:
                    self.assertNotIn("multipart/report", f.read())
        finally:
            stop_and_remove(server)
            sink.close()


if __name__ == "__main__":
    unittest.main()
