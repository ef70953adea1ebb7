"""The system log's files in the real server as an administrator meets them: many SMTP, IMAP
and POP sessions logging at once through size swaps, every line whole and none lost; the
current file deleted, renamed away, truncated or its folder removed while the server runs."""

import collections
import imaplib
import os
import re
import shutil
import smtplib
import threading
import unittest

from pelum_mail import MailPath
from pelum_server import wait_until

LINE = re.compile(rb"^\d\d:\d\d:\d\d\.\d\d [0-5] \S")


def ehlo(mail, name):
    client = smtplib.SMTP("127.0.0.1", mail.smtp_port, timeout=60)
    client.ehlo(name + ".test")
    client.quit()


def logged(mail, tag):
    """Whether an EHLO of the tag's sessions reached a log file."""
    for name in mail.server.log_files():
        with open(name, "rb") as f:
            if re.search(rb"ehlo " + tag.encode() + rb"-\d+\.test", f.read()):
                return True
    return False


class LogUnderLoad(unittest.TestCase):
    def test_sessions_at_once_through_size_swaps_lose_and_tear_no_line(self):
        sessions = 30
        with MailPath(settings={"Log": {"SizeLimit": "16K"}}) as mail:
            failures = []

            def run(work):
                try:
                    for n in range(sessions):
                        work(n)
                except Exception as error:  # reported below, whichever thread it was
                    failures.append(error)

            def imap(n):
                client = imaplib.IMAP4("127.0.0.1", mail.imap_port, timeout=60)
                client.login("postmaster", mail.password)
                client.select("INBOX")
                client.logout()

            def pop(n):
                client = mail.pop()
                client.stat()
                client.quit()

            # One EHLO each, named by its thread and session.
            works = [lambda n, t=t: ehlo(mail, "load%d-%d" % (t, n)) for t in range(4)]
            works += [imap] * 3 + [pop] * 3
            threads = [threading.Thread(target=run, args=(work,)) for work in works]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(300)
            self.assertEqual(failures, [])
            mail.server.stop()
            lines = []
            for name in mail.server.log_files():
                with open(name, "rb") as f:
                    lines += f.read().split(b"\n")[:-1]
            self.assertEqual([l for l in lines if l != b"*END*" and not LINE.match(l)], [])
            self.assertGreater(lines.count(b"*END*"), 10)
            ehlos = collections.Counter(re.findall(rb"inp: ehlo (load\d-\d+)\.test", b"\n".join(lines)))
            sent = [b"load%d-%d" % (t, n) for t in range(4) for n in range(sessions)]
            self.assertEqual(sorted(ehlos), sorted(sent))
            self.assertEqual(set(ehlos.values()), {1})


class FileTakenAway(unittest.TestCase):
    def test_lines_reach_a_new_file_after_the_current_one_is_taken_away(self):
        # Default settings: no swap for the rest of the day would make a new file.
        with MailPath() as mail:
            logs = mail.server.path("SystemLogs")
            ehlo(mail, "first-0")
            self.assertTrue(wait_until(lambda: logged(mail, "first"), 20))
            current = mail.server.log_files()[-1]
            cases = [
                ("deleted", lambda: os.unlink(current)),
                ("renamed", lambda: os.rename(current, current + ".1")),
                ("removed", lambda: shutil.rmtree(logs)),
                # Copied and truncated in place, as a rotating tool does for a server it cannot
                # make reopen its file.
                ("truncated", lambda: os.truncate(current, 0)),
            ]
            for case, take_away in cases:
                with self.subTest(case):
                    take_away()
                    sent = iter(range(100))

                    def arrived():
                        # A session every half second: the file is looked for once a second.
                        ehlo(mail, "%s-%d" % (case, next(sent)))
                        return os.path.exists(current) and logged(mail, case)

                    self.assertTrue(wait_until(arrived, 20, interval=0.5))
                    with open(current, "rb") as f:
                        self.assertEqual(f.read().count(b"\0"), 0)
                    if case == "renamed":
                        # The lines already written stay in the file renamed.
                        with open(current + ".1", "rb") as f:
                            self.assertIn(b"ehlo deleted-", f.read())


if __name__ == "__main__":
    unittest.main()
