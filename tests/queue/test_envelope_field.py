"""The LOCAL module's EnvelopeField against the real server: a value that is no header field
name (empty, with a blank, a colon, an 8-bit byte) is refused by the command port and, read
from the settings file at start, is logged and left; deliveries go on carrying "X-Real-To:"."""

import unittest

from pelum_mail import MailPath, listener
from pelum_plist import plist_text, read_plist
from pelum_pwd import PWDAdmin
from pelum_server import free_port

BAD = ["", "  ", "X Real-To", "X-Real-To:", "X:To", "X-R\u00e9el-To"]


class EnvelopeField(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pwd = free_port()
        cls.mail = MailPath(settings={"PWD": listener(cls.pwd)}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)

    def delivered(self, count, subject):
        self.mail.submit([b"Subject: %s\r\n\r\nbody\r\n" % subject.encode()])
        self.assertTrue(self.mail.wait_messages(count, timeout=60))
        raw = self.mail.pop_raw()[count - 1]
        self.assertIn(subject.encode(), raw)
        return raw.split(b"\r\n\r\n")[0].split(b"\r\n")

    def test_a_bad_name_is_refused_and_deliveries_keep_the_header(self):
        admin = PWDAdmin(self.pwd, "postmaster", self.mail.password)
        try:
            for bad in BAD:
                with self.subTest(bad=bad):
                    reply = admin.ask("UPDATEMODULE LOCAL %s" % plist_text({"EnvelopeField": bad}))
                    self.assertEqual(reply, "501 Illegal Settings Value")
                    self.assertEqual(admin.value("GETMODULE LOCAL")["EnvelopeField"], "X-Real-To")
        finally:
            admin.close()
        stored = read_plist(self.mail.server.path("Settings", "LOCAL.settings"))
        self.assertEqual(stored["EnvelopeField"], "X-Real-To")
        lines = self.delivered(1, "after the command")
        self.assertTrue(any(line.startswith(b"X-Real-To: <postmaster") for line in lines), lines)

        # The same value in the file read at start: named in the log, the built-in one used.
        server = self.mail.server
        self.mail.stop()
        server.write_settings("LOCAL", {"EnvelopeField": "Bad Name"})
        mark = server.log_mark()
        self.mail.start()
        self.assertTrue(server.wait_for_log(r"EnvelopeField = Bad Name is not a header field name", since=mark))
        lines = self.delivered(2, "after the restart")
        self.assertTrue(any(line.startswith(b"X-Real-To: <postmaster") for line in lines), lines)
        self.assertFalse([line for line in lines if line.startswith((b":", b"Bad"))], lines)


if __name__ == "__main__":
    unittest.main()
