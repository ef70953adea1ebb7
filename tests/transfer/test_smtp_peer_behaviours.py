"""Outgoing SMTP against receiving servers of different kinds, one scripted peer each: replies
split into packets, no PIPELINING (no command may come ahead of its reply), EHLO refused, 8-bit
text with and without 8BITMIME, a SIZE limit below the text's size, DSN offered or not. A text
larger than the peer's limit is returned to its sender at once, without a MAIL command."""

import os
import smtplib
import time
import unittest

from pelum_server import wait_until
from smtp_support import ListeningPeer, smtp_server


class Peer(ListeningPeer):
    """One receiving server: greeting and EHLO reply from the case, every reply line in a packet
    of its own (a short pause between them), and a note of every command line that arrived while
    an earlier one still waited for its reply."""

    def __init__(self, greeting, ehlo, pipelining=False):
        self.greeting, self.ehlo, self.pipelining = greeting, ehlo, pipelining
        self.commands, self.ahead, self.texts = [], [], []
        super().__init__(backlog=8)

    def _send(self, conn, lines):
        for line in lines:
            conn.sendall(line + b"\r\n")
            time.sleep(0.02)

    def _serve(self, conn, index):
        conn.settimeout(30)
        buffer = b""

        def line():
            nonlocal buffer
            while b"\r\n" not in buffer:
                piece = conn.recv(65536)
                if not piece:
                    return None
                buffer += piece
            got, buffer = buffer.split(b"\r\n", 1)
            return got

        try:
            self._send(conn, self.greeting)
            while True:
                command = line()
                if command is None:
                    return
                # A moment for anything sent ahead of this command's reply to arrive.
                time.sleep(0.05)
                conn.setblocking(False)
                try:
                    buffer += conn.recv(65536)
                except (BlockingIOError, OSError):
                    pass
                conn.settimeout(30)
                verb = command.split(b" ")[0].split(b":")[0].upper()
                with self.lock:
                    self.commands.append(command.decode("latin-1"))
                    if buffer and not (self.pipelining and verb in (b"MAIL", b"RCPT")):
                        self.ahead.append(command.decode("latin-1"))
                if verb == b"EHLO":
                    self._send(conn, self.ehlo)
                elif verb in (b"HELO", b"MAIL", b"RCPT", b"RSET"):
                    self._send(conn, [b"250 ok"])
                elif verb == b"DATA":
                    self._send(conn, [b"354 go ahead"])
                    text = b""
                    while True:
                        piece = line()
                        if piece is None:
                            return
                        if piece == b".":
                            break
                        text += piece + b"\r\n"
                    with self.lock:
                        self.texts.append(text)
                    self._send(conn, [b"250 2.0.0 queued"])
                elif verb == b"QUIT":
                    self._send(conn, [b"221 bye"])
                    return
                else:
                    self._send(conn, [b"500 unknown command"])
        except OSError:
            return
        finally:
            conn.close()


GREETING = [b"220-peer.example ESMTP", b"220-a greeting of three lines", b"220 peer.example ESMTP"]
PLAIN = [b"250-peer.example", b"250-8BITMIME", b"250 SIZE 100000000"]
BODY = b"first line\r\n.a line starting with a dot\r\n.\r\n..\r\nlast line\r\n"
GERMAN = b"gr\xfc\xdfe\r\n"

# name: (greeting, EHLO reply, pipelining, body, delivered, words expected on MAIL, on RCPT)
CASES = {
    "no-pipelining": (GREETING, PLAIN, False, BODY, True, ["SIZE="], []),
    "pipelining": (GREETING, [b"250-peer.example", b"250-PIPELINING", b"250-8BITMIME", b"250 DSN"],
                   True, BODY, True, [], ["NOTIFY="]),
    "ehlo-refused": ([b"220 peer.example ESMTP"], [b"502 5.5.1 not here"], False, BODY, True, [], []),
    "helo-only": ([b"220 peer.example"], PLAIN, False, BODY, True, [], []),
    "8bit-offered": (GREETING, PLAIN, False, GERMAN, True, ["SIZE=", "BODY=8BITMIME"], []),
    # Without 8BITMIME the text still goes as it is, unannounced.
    "8bit-unoffered": (GREETING, [b"250-peer.example", b"250 SIZE 100000000"], False, GERMAN, True, ["SIZE="], []),
    "8bit-helo": ([b"220 peer.example"], PLAIN, False, GERMAN, True, [], []),
    "size-too-small": (GREETING, [b"250-peer.example", b"250 SIZE 2000"], False, BODY * 60, False, [], []),
    "size-enough": (GREETING, [b"250-peer.example", b"250 SIZE 20000"], False, BODY * 60, True, ["SIZE="], []),
}


class PeerBehaviours(unittest.TestCase):
    def setUp(self):
        self.peers = {}
        self.server = smtp_server(env={"PELUM_TEST_SMTP_RETRY_SECONDS": "2"})
        self.port = self.server.smtp_port

    def tearDown(self):
        self.server.stop()
        self.server.cleanup()
        for peer in self.peers.values():
            peer.close()

    def notices(self):
        inbox = self.server.path("Accounts", "postmaster.macnt", "INBOX.mbox")
        if not os.path.exists(inbox):
            return ""
        with open(inbox, encoding="latin-1") as f:
            return f.read()

    def test_each_kind_of_peer_gets_what_it_can_take(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.ehlo("client.example")
            sender = "postmaster@" + client.ehlo_resp.split(b"\n")[0].split()[0].decode()
            for name, (greeting, ehlo, pipelining, body, _, _, _) in CASES.items():
                peer = self.peers[name] = Peer(greeting, ehlo, pipelining)
                rcpts = ["u%d%%%s.test@127.0.0.1.%d.smtp" % (i, name, peer.port) for i in range(3)]
                text = b"From: %s\r\nSubject: case %s\r\n\r\n" % (sender.encode(), name.encode()) + body
                client.ehlo("client.example")
                client.sendmail(sender, rcpts, text, rcpt_options=["NOTIFY=FAILURE"])

        def settled(name):
            if CASES[name][4]:
                return bool(self.peers[name].texts)
            return "case %s" % name in self.notices()

        done = wait_until(lambda: all(settled(n) for n in CASES), 120, 0.5)
        self.assertTrue(done, [n for n in CASES if not settled(n)])
        notices = self.notices()
        for name, (_, ehlo, _, body, delivered, mail_words, rcpt_words) in CASES.items():
            with self.subTest(name):
                peer = self.peers[name]
                verbs = [c.split(" ")[0].split(":")[0].upper() for c in peer.commands]
                self.assertEqual(peer.ahead, [], "commands sent ahead of their reply")
                if ehlo[0].startswith(b"5"):
                    self.assertEqual(verbs[:2], ["EHLO", "HELO"])
                if not delivered:
                    self.assertNotIn("MAIL", verbs)
                    self.assertEqual(peer.texts, [])
                    continue
                self.assertEqual(len(peer.texts), 1, peer.texts)
                self.assertEqual(verbs.count("RCPT"), 3)
                # Dot-stuffed on the wire, the text's own line ends kept.
                self.assertTrue(peer.texts[0].endswith(b"\r\n\r\n" + body.replace(b"\r\n.", b"\r\n..")))
                mail = [c for c in peer.commands if c.upper().startswith("MAIL")][0]
                rcpt = [c for c in peer.commands if c.upper().startswith("RCPT")][0]
                for word in ("SIZE=", "BODY=8BITMIME", "RET=", "ENVID="):
                    self.assertEqual(word in mail, word in mail_words, mail)
                self.assertEqual("NOTIFY=" in rcpt, "NOTIFY=" in rcpt_words, rcpt)
        self.assertIn("the server takes up to 2000 bytes", notices)
        self.assertEqual([f for f in os.listdir(self.server.path("Queue")) if f.endswith(".msg")], [])


if __name__ == "__main__":
    unittest.main()
