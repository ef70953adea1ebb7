"""A failure report whose copy of the failed message cannot be read (the queue file was cut
shorter than the queue recorded, reads of it fail, or it is gone or refused for good) goes out
without the copy and says so in its text; the message leaves the queue. Before, the copy ended
where the read failed and passed for the whole message, and a message whose file was gone or
refused stayed queued for good. A read that fails only once the copy is under way (the file
changed after it was read through) still ends the copy there, and the log says so.

Each message waits for a host that no channel serves, is spoiled, then rejected on the host's
WebAdmin page, which fails it and makes its report."""

import email
import email.policy
import glob
import os
import re
import smtplib
import unittest

from pelum_inject import inject
from pelum_mail import MailPath, listener
from pelum_server import free_port, wait_until
from pelum_web import WebClient

UNREADABLE = b"The message could not be read from the queue, so this report does not return it."
# Some 1.3 MB: 40 pieces of the 32 KB the report reads at a time, so that a read failing from
# the 60th of the dequeuer's on comes after the read-through and inside the copy.
LINES = 36000


class ReportReadFault(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.admin = free_port()
        cls.mail = MailPath(smtp={"MaxOutputChannels": "0"}, settings={
            "HTTP": {"AdminListener": listener(cls.admin)["Listener"],
                     "UserListener": {"MaxInputChannels": "0", "Ports": []}},
            "Main": {"DequeuerWaitTime": "0"}}).__enter__()
        cls.web = WebClient(cls.admin, user="postmaster", password=cls.mail.password)

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)

    def queued(self, host, lines, ret="FULL"):
        """Sends a message for host with RET=ret and gives its queue file once it waits for the
        host."""
        queue = self.mail.server.path("Queue")
        before = set(glob.glob(os.path.join(queue, "*.msg")))
        body = b"".join(b"line %06d of the returned message\r\n" % n for n in range(lines))
        text = b"From: postmaster\r\nSubject: to %s\r\n\r\n" % host.encode() + body + b"last line\r\n"
        with smtplib.SMTP("127.0.0.1", self.mail.smtp_port, timeout=60) as client:
            client.sendmail("postmaster@" + self.mail.domain, ["someone@" + host], text,
                            mail_options=["RET=" + ret])
        page = "/Monitors/SMTPHost/%s.html" % host
        self.assertTrue(wait_until(lambda: "Queued messages: 1." in self.web.get(page).text, 60),
                        self.mail.server.log_text()[-3000:])
        added = set(glob.glob(os.path.join(queue, "*.msg"))) - before
        self.assertEqual(len(added), 1, added)
        return added.pop()

    def rejected(self, host):
        """Rejects host's queue and gives the report that comes back, parsed, and the log since."""
        count = len(self.mail.pop_raw())
        mark = self.mail.server.log_mark()
        done = self.web.form("/Monitors/SMTPHost/%s.html" % host, {"Reject": "Reject", "RejText": "gone"})
        self.assertIn("removed", done.text)
        return self.rejected_after(count, mark)

    def rejected_after(self, count, mark=None):
        """The report that follows the count messages the INBOX held, and the log since mark."""
        mark = mark if mark is not None else self.mail.server.log_mark()
        texts = self.mail.pop_texts(count + 1, timeout=90)
        self.assertEqual(len(texts), count + 1)
        queue = self.mail.server.path("Queue")
        self.assertTrue(wait_until(lambda: not glob.glob(os.path.join(queue, "*.msg")), timeout=30),
                        os.listdir(queue))
        self.assertTrue(wait_until(lambda: self.in_queue() == 0, timeout=30), self.in_queue())
        return email.message_from_bytes(texts[-1], policy=email.policy.compat32), self.mail.server.log_text_since(mark)

    def in_queue(self):
        page = self.web.get("/Monitors/Queue.html").text
        return int(re.search(r"of (\d+) in the queue", page).group(1))

    def parts(self, report):
        self.assertEqual(report.get_content_type(), "multipart/report", report.as_string()[:2000])
        return {part.get_content_type(): part for part in report.get_payload()}

    def assert_without_copy(self, report, log, why):
        parts = self.parts(report)
        self.assertEqual(sorted(parts), ["message/delivery-status", "text/plain"])
        text = parts["text/plain"].get_payload(decode=True)
        self.assertIn(b"Failed to deliver to 'someone@", text)
        self.assertIn(UNREADABLE + b"\n", text.replace(b"\r\n", b"\n"))
        self.assertRegex(log, r"report goes without the returned message: " + why)

    def test_a_file_cut_short_or_gone(self):
        path = self.queued("short.test", 300)
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) - 100)
        report, log = self.rejected("short.test")
        self.assert_without_copy(report, log, r"read failed at \d+ of \d+: Error Code=end of file")
        # A report that returns the headers only reads no further, and returns them.
        path = self.queued("headers.test", 300, ret="HDRS")
        with open(path, "r+b") as f:
            f.truncate(os.path.getsize(path) - 100)
        report, log = self.rejected("headers.test")
        parts = self.parts(report)
        self.assertNotIn(UNREADABLE, parts["text/plain"].get_payload(decode=True))
        self.assertIn(b"Subject: to headers.test", parts["text/rfc822-headers"].get_payload(decode=True))
        self.assertNotIn("returned message", log)
        # A file that is gone never opens again: the report goes without it, where the
        # message stayed queued for good and the sender never heard.
        os.unlink(self.queued("gone.test", 10))
        report, log = self.rejected("gone.test")
        self.assert_without_copy(report, log, r"it does not open: Error Code=")

    def test_a_file_refused_for_good(self):
        # Restored read-only or made immutable, the file never opens either, and waiting for
        # it kept the message queued for good as a gone one was.
        path = self.queued("refused.test", 10)
        inject(self, self.mail.server, "openat", "error=EACCES", ["Queue/" + os.path.basename(path)])
        report, log = self.rejected("refused.test")
        self.assert_without_copy(report, log, r"it does not open: Error Code=access denied")
        self.assertIn("message file does not open and is not waited for: Error Code=access denied", log)

    def test_reads_that_fail(self):
        for when, cut in (("1+", False), ("60+", True)):
            with self.subTest(when=when):
                host = "fails-%s.test" % when.rstrip("+")
                path = self.queued(host, LINES)
                detach = inject(self, self.mail.server, "pread64", "error=EIO:when=" + when, [path])
                report, log = self.rejected(host)
                detach()
                if not cut:
                    self.assert_without_copy(report, log, r"read failed at \d+ of \d+: Error Code=")
                    continue
                # Past the read-through the text promised the copy: it ends short, and the log
                # says where.
                parts = self.parts(report)
                self.assertNotIn(UNREADABLE, parts["text/plain"].get_payload(decode=True))
                returned = parts["message/rfc822"].as_bytes()
                self.assertIn(b"line 000000 of the returned message", returned)
                self.assertNotIn(b"last line", returned)
                self.assertRegex(log, r"returned message cut short at \d+ of \d+: Error Code=")
                self.assertNotIn("report goes without the returned message", log)

    def test_a_file_out_of_descriptors_for_now_comes_back_whole_later(self):
        path = self.queued("later.test", 300)
        mark = self.mail.server.log_mark()
        # The server opens its queue files by their names under its base.
        detach = inject(self, self.mail.server, "openat", "error=EMFILE", ["Queue/" + os.path.basename(path)])
        count = len(self.mail.pop_raw())
        self.web.form("/Monitors/SMTPHost/later.test.html", {"Reject": "Reject", "RejText": "gone"})
        # Out of descriptors passes: the collection is tried again, and no report goes meanwhile.
        def tried_again():
            return len(re.findall(r"DEQUEUER \[\d+\] processing", self.mail.server.log_text_since(mark))) >= 2
        self.assertTrue(wait_until(tried_again, timeout=30), self.mail.server.log_text_since(mark)[-3000:])
        self.assertIn("failed to open message file", self.mail.server.log_text_since(mark))
        self.assertEqual(len(self.mail.pop_raw()), count, "the report went before the file opened")
        detach()
        report, log = self.rejected_after(count)
        parts = self.parts(report)
        self.assertNotIn(UNREADABLE, parts["text/plain"].get_payload(decode=True))
        self.assertIn(b"line 000299 of the returned message\nlast line\n",
                      parts["message/rfc822"].as_bytes().replace(b"\r\n", b"\n"))

    def test_a_readable_message_comes_back_whole(self):
        self.queued("whole.test", 300)
        report, log = self.rejected("whole.test")
        parts = self.parts(report)
        self.assertNotIn(UNREADABLE, parts["text/plain"].get_payload(decode=True))
        self.assertIn(b"line 000299 of the returned message\nlast line\n",
                      parts["message/rfc822"].as_bytes().replace(b"\r\n", b"\n"))
        self.assertNotIn("returned message", log)


if __name__ == "__main__":
    unittest.main()
