"""A message submitted to an account the domain does not have fails back to its sender with a
report whose recipient block names the cause: Status 5.1.1."""

import email
import email.policy
import os
import unittest

from pelum_server import wait_until

import test_submitted as submitted  # its classes stay out of this module's tests

DOMAIN = "status.example"


class UnknownAccount(unittest.TestCase):
    def test_an_unknown_account_is_reported_as_such(self):
        server, inbox = submitted.prepared(DOMAIN)
        try:
            server.start()
            with open(os.path.join(server.path("Submitted"), "m.sub"), "w") as f:
                f.write("From: ann@%s\nTo: nobody@%s\nSubject: to no one\n\nbody\n" % (DOMAIN, DOMAIN))

            def report():
                with open(inbox, "rb") as f:
                    text = f.read()
                return text if b"delivery-status" in text else None
            text = wait_until(report, timeout=30)
            self.assertIsNotNone(text, server.log_text()[-3000:])
            parsed = email.message_from_bytes(text.split(b"\n", 1)[1], policy=email.policy.compat32)
            status = [p for p in parsed.walk() if p.get_content_type() == "message/delivery-status"]
            blocks = status[0].get_payload()[1:]
            self.assertEqual([(b["Final-Recipient"], b["Action"], b["Status"]) for b in blocks],
                             [("rfc822;nobody@%s" % DOMAIN, "failed", "5.1.1")], text)
        finally:
            server.stop()
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
