"""Alerts in IMAP sessions of the real server: the server-wide alerts pending for the postmaster
come as untagged "OK [ALERT] ..." lines right after the login, once: neither a NOOP of the same
session nor the next login shows them again, a line end in a stored text cannot start a line of
its own, a text typed beyond ASCII comes in ASCII, as resp-text must be, and an empty alert gives
no line (a response text is never empty)."""

import imaplib
import time
import unittest

from pelum_mail import MailPath
from pelum_plist import write_plist


def acap_date(t):
    return time.strftime("%Y%m%d%H%M%S", time.gmtime(t))


def alerts(imap):
    """The texts of the untagged OK [ALERT] lines received since the last call."""
    return [t for t in imap.response("OK")[1] if t is not None and t.startswith(b"[ALERT]")]


def login_after_alerts(mail, texts):
    """Restarts the server with these alerts pending, oldest first, and logs the postmaster in."""
    mail.stop()
    now = time.time()
    write_plist(mail.server.path("Settings", "Alerts.data"),
                {acap_date(now - 30 * (len(texts) - i)): text for i, text in enumerate(texts)})
    mail.start()
    imap = imaplib.IMAP4("127.0.0.1", mail.imap_port)
    imap.login("postmaster", mail.password)
    return imap


class IMAPAlerts(unittest.TestCase):
    def test_pending_alerts_are_shown_once(self):
        with MailPath() as mail:
            imap = login_after_alerts(mail, ["", "first notice", "second\n* BYE forged"])
            self.assertEqual(alerts(imap), [b"[ALERT] first notice", b"[ALERT] second * BYE forged"])
            imap.noop()
            self.assertEqual(alerts(imap), [])
            imap.logout()

            imap = imaplib.IMAP4("127.0.0.1", mail.imap_port)
            imap.login("postmaster", mail.password)
            self.assertEqual(alerts(imap), [])
            imap.logout()

    def test_a_text_beyond_ascii_comes_with_each_such_character_as_a_question_mark(self):
        # Stored as WebAdmin keeps them: UTF-8 where Latin-1 could not hold the text, else the
        # Latin-1 bytes as posted. The plist file is written byte for byte in Latin-1.
        utf8 = "Gr\u00fc\u00dfe \u2603 aus K\u00f6ln".encode("utf-8").decode("latin-1")
        with MailPath() as mail:
            imap = login_after_alerts(mail, [utf8, "M\u00e4rz \u00e9t\u00e9"])
            self.assertEqual(alerts(imap), [b"[ALERT] Gr??e ? aus K?ln", b"[ALERT] M?rz ?t?"])
            imap.logout()


if __name__ == "__main__":
    unittest.main()
