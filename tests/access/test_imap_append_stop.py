"""A server stopped while clients append: every message it answered OK is there once after the
restart, and none it did not answer, which the client would send again."""

import imaplib
import re
import signal
import threading
import time
import unittest
from collections import Counter

from pelum_mail import MailPath


class AppendDuringStop(unittest.TestCase):
    def test_only_answered_appends_are_kept_each_once(self):
        with MailPath(log_all=False) as mail:
            answered, lock, stop = [], threading.Lock(), threading.Event()

            def client(k):
                try:
                    c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
                    c.login("postmaster", mail.password)
                    for n in range(100000):
                        if stop.is_set():
                            return
                        tag = "a%d-%d" % (k, n)
                        # Bodies of some size, so that a stop finds appends at every step.
                        text = ("Subject: %s\r\nX-Tag: %s\r\n\r\n" % (tag, tag)).encode() + \
                            b"line\r\n" * (200 * (n % 10 + 1))
                        if c.append("INBOX", None, None, text)[0] == "OK":
                            with lock:
                                answered.append(tag)
                except (OSError, imaplib.IMAP4.abort, imaplib.IMAP4.error):
                    pass

            threads = [threading.Thread(target=client, args=(k,)) for k in range(12)]
            for t in threads:
                t.start()
            deadline = time.monotonic() + 30
            while len(answered) < 100 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(mail.server.stop(signal.SIGTERM), 0)
            stop.set()
            for t in threads:
                t.join(60)
            self.assertGreaterEqual(len(answered), 100)

            mail.start()
            c = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=30)
            c.login("postmaster", mail.password)
            c.select("INBOX", readonly=True)
            typ, data = c.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (X-TAG)])")
            c.logout()
            stored = Counter(m.group(1).decode() for item in data if isinstance(item, tuple)
                             for m in re.finditer(rb"X-Tag: (\S+)", item[1]))
            self.assertEqual([t for t in answered if stored[t] != 1], [])
            self.assertEqual(sorted(set(stored) - set(answered)), [])


if __name__ == "__main__":
    unittest.main()
