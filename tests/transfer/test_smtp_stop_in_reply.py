"""A stop that comes while the server waits for a peer's answer to a message it sent whole: the
answer still counts, so the message is not sent again after the restart (RFC 5321 6.1: a peer
that answered 250 has taken the message)."""

import glob
import os
import smtplib
import socket
import threading
import time
import unittest

from pelum_server import MailServer, free_port, wait_until


class SlowPeer:
    """Takes every message, but answers its dot only once released."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.messages = 0
        self.dot_seen = threading.Event()
        self.release = threading.Event()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        conn.settimeout(60)
        lines = conn.makefile("rb")
        try:
            conn.sendall(b"220 slow.example ESMTP\r\n")
            for line in lines:
                verb = line[:4].upper()
                if verb == b"EHLO":
                    conn.sendall(b"250-slow.example\r\n250 8BITMIME\r\n")
                elif verb == b"DATA":
                    conn.sendall(b"354 go on\r\n")
                    for text in lines:
                        if text == b".\r\n":
                            break
                    self.messages += 1
                    self.dot_seen.set()
                    self.release.wait(60)
                    conn.sendall(b"250 taken\r\n")
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.listener.close()


def sent_and_awaited(peer):
    """A started server that has sent the peer one message whole and awaits its answer."""
    smtp_port = free_port()
    server = MailServer()
    server.write_settings("SMTP", {"VerifyReturnPath": "nobody", "Listener": {
        "MaxInputChannels": "5", "Ports": [{"PortNumber": str(smtp_port), "PortAddress": "127.0.0.1"}]}})
    server.start()
    with smtplib.SMTP("127.0.0.1", smtp_port, timeout=30) as client:
        client.sendmail("someone@client.example", ["ann%%far.example@127.0.0.1.%d.smtp" % peer.port],
                        b"Subject: once\r\n\r\nonly once\r\n")
    assert peer.dot_seen.wait(60), "the message never reached the peer"
    return server


class StopWhileTheAnswerIsAwaited(unittest.TestCase):
    def test_an_answer_that_comes_during_the_stop_ends_the_delivery(self):
        peer = SlowPeer()
        server = None
        try:
            server = sent_and_awaited(peer)
            mark = server.log_mark()
            server.process.terminate()
            self.assertIsNotNone(server.wait_for_log("is shutting down", 30, since=mark))
            # Well into the stop, but inside its time for farewells.
            time.sleep(0.5)
            peer.release.set()
            self.assertEqual(server.wait(), 0)

            server.start()
            # Either the queue knows the message was taken, or it sends it once more.
            queue = server.path("Queue")
            self.assertTrue(wait_until(lambda: peer.messages > 1 or not glob.glob(os.path.join(queue, "*.msg")),
                                       timeout=60))
            self.assertEqual(peer.messages, 1)
            self.assertEqual(server.stop(), 0)
        finally:
            if server is not None:
                server.cleanup()
            peer.close()

    def test_a_peer_that_never_answers_does_not_hold_the_stop(self):
        peer = SlowPeer()
        server = None
        try:
            server = sent_and_awaited(peer)
            # The stop's cut-off ends the wait; the message stays queued for the next start.
            self.assertEqual(server.stop(), 0)
            self.assertIsNotNone(server.wait_for_log("no answer before the stop's cut-off", 10))
            self.assertTrue(glob.glob(server.path("Queue", "*.msg")))
        finally:
            peer.release.set()
            if server is not None:
                server.cleanup()
            peer.close()


if __name__ == "__main__":
    unittest.main()
