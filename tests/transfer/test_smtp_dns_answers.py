"""What the SMTP module makes of its name server's answers, from a name server of the test's own
on a loopback address (the server runs in a mount namespace whose resolv.conf names it): a
sender domain with address records and no MX record is a mail domain, one that does not exist
is refused for good, one whose name server fails is refused for now. Needs root; skipped
otherwise."""

import unittest

import pelum_resolver
from smtp_support import Conversation, TableResolverCase


@unittest.skipUnless(pelum_resolver.available(), "needs root and unshare")
class ReturnPathLookups(TableResolverCase):
    settings = {"VerifyReturnPath": "everybody"}

    @classmethod
    def tables(cls):
        return {"mx": {"mx.test": [(10, "mail.mx.test")]},
                "a": {"mail.mx.test": ["192.0.2.10"], "aonly.test": ["192.0.2.11"]},
                "failing": ["broken.test"]}

    def test_sender_domains_by_what_their_name_server_says(self):
        cases = [("mx.test", 250), ("aonly.test", 250), ("AONLY.test", 250),
                 ("nowhere.test", 572), ("broken.test", 472)]
        for domain, code in cases:
            with self.subTest(domain):
                c = Conversation(self.server.smtp_port)
                try:
                    c.command("EHLO client.test")
                    self.assertEqual(c.code("MAIL FROM:<someone@%s>" % domain), code)
                finally:
                    c.close()


if __name__ == "__main__":
    unittest.main()
