"""The trace a fetched message gets, read from a throw-away Dovecot: one Received field of RFC
5321's form (from the host as a domain or an address literal, never with its port, by, with,
id, for the local account, a date), the fetched Return-Path as the envelope's, every other
field once and the body byte for byte; the message passes the strict checks."""

import email.utils
import re
import unittest

import pelum_rfc_check
from rpop_support import Dovecot, RPOPServer, after_received, dovecot_available, record, records

_ATOM = r"[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+"
_DOMAIN = r"[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?)*"
_LITERAL = r"\[\d{1,3}(?:\.\d{1,3}){3}\]"
_COMMENT = r"\([^()\\]*\)"
STAMP = re.compile(r"^from (?:%s|%s)(?: %s)? by %s(?: %s)? with %s id %s for <?[^\s<>]+@%s>?; (.+)$" % (
    _DOMAIN, _LITERAL, _COMMENT, _DOMAIN, _COMMENT, _ATOM, _ATOM, _DOMAIN))

FETCHED = (b"Return-Path: <origin@far.test>\r\n"
           b"Received: from relay.far.test by pop.far.test; Sun, 27 Dec 2026 10:00:00 +0000\r\n"
           b"Date: Sun, 27 Dec 2026 10:00:00 +0000\r\n"
           b"From: Sender <sender@far.test>\r\n"
           b"To: alice@far.test\r\n"
           b"Subject: traced\r\n"
           b"Message-ID: <traced.rpop@far.test>\r\n"
           b"\r\n"
           b".leading dot\r\n"
           b"\r\n"
           b"From the start of a line\r\n")


@unittest.skipUnless(dovecot_available(), "needs root, dovecot-pop3d and the mail benches")
class FetchedTrace(unittest.TestCase):
    def test_received_field_of_a_fetched_message(self):
        dovecot = Dovecot().start()
        self.addCleanup(dovecot.cleanup)
        dovecot.seed("alice", "alicepw", [FETCHED])
        host = "127.0.0.1:%d" % dovecot.pop_port
        with RPOPServer() as ours:
            admin = ours.admin()
            admin.ok("CREATEACCOUNT ann {Password = annpw;}")
            admin.ok("SETACCOUNTRPOP ann " + records(record(host, "alice", "alicepw")))
            admin.close()
            got = ours.wait_inbox("ann", "annpw", 1)
            self.assertEqual(len(got), 1)
            raw = got[0]
            self.assertEqual(pelum_rfc_check.message_problems(raw), [])
            message = pelum_rfc_check.parse(raw)
            self.assertEqual(message.get_all("Return-Path"), ["<origin@far.test>"])
            received = [re.sub(r"\s+", " ", value).strip() for value in message.get_all("Received")]
            # Ours on top, the host's own below it as it was.
            self.assertEqual(len(received), 2, received)
            self.assertEqual(received[1], "from relay.far.test by pop.far.test; Sun, 27 Dec 2026 10:00:00 +0000")
            stamp = STAMP.match(received[0])
            self.assertIsNotNone(stamp, received[0])
            self.assertIsNotNone(email.utils.parsedate_to_datetime(stamp.group(1)))
            self.assertNotIn(str(dovecot.pop_port), received[0])
            self.assertRegex(received[0], r" for <?ann@")
            for name in ("Date", "From", "To", "Subject", "Message-ID"):
                self.assertEqual(len(message.get_all(name)), 1, name)
            self.assertEqual(after_received(raw), FETCHED[FETCHED.index(b"Date:"):])


if __name__ == "__main__":
    unittest.main()
