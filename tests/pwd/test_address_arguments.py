"""Addresses typed to PWD commands that take one: words apart outside quotes ("x y@d") or a
second address are refused, never read as another address; quoted words stay one address; an
account name ending in "@" names no domain, not the main one."""

import unittest

from pelum_pwd import PWDAdmin, start_with_pwd_port
from pelum_server import MailServer

DOMAIN = "example.test"
# Each would be read as another address than the one typed.
TWISTED = ["x y@other.example", "x (note) y@other.example", "x@other.example junk",
           "a@other.example, b@other.example"]


class AddressArguments(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = MailServer()
        try:
            cls.port, password = start_with_pwd_port(cls.server)
            cls.admin = PWDAdmin(cls.port, "postmaster", password)
            cls.admin.ok("CREATEDOMAIN " + DOMAIN)
            cls.admin.ok("CREATEACCOUNT owner@%s" % DOMAIN)
            cls.admin.ok("CREATELIST team@%s FOR owner" % DOMAIN)
        except BaseException:
            cls.server.stop()
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.admin.close()
            cls.server.stop()
        finally:
            cls.server.cleanup()

    def test_route_takes_one_address_as_typed(self):
        for text in TWISTED + ["x@"]:
            with self.subTest(text=text):
                self.assertEqual(self.admin.refused('ROUTE "%s"' % text), "incorrect E-mail address")
        for text in ['\\"x y\\"@other.example', "Ann <ann@other.example>", "ann@other.example (Ann)",
                     "postmaster"]:
            with self.subTest(text=text):
                reply = self.admin.ask('ROUTE "%s"' % text)
                self.assertNotIn("incorrect", reply)
        self.assertEqual(self.admin.value('ROUTE "\\"x y\\"@other.example"')[1], '"x y"@other.example')

    def test_forwarder_and_subscriber_take_one_address_as_typed(self):
        for i, text in enumerate(TWISTED):
            with self.subTest(text=text):
                self.assertEqual(self.admin.refused('CREATEFORWARDER f%d@%s TO "%s"' % (i, DOMAIN, text)),
                                 "Incorrect Email Address")
                self.assertEqual(self.admin.refused("LIST team@%s SUBSCRIBE SILENTLY %s" % (DOMAIN, text)),
                                 "Syntax Error")
        self.assertEqual(self.admin.value("LISTFORWARDERS " + DOMAIN), [])
        self.admin.ok('CREATEFORWARDER q@%s TO "\\"x y\\"@other.example"' % DOMAIN)
        self.assertEqual(self.admin.value("GETFORWARDER q@" + DOMAIN), '"x y"@other.example')
        self.admin.ok("LIST team@%s SUBSCRIBE SILENTLY Ann Other <ann@other.example>" % DOMAIN)

    def test_account_name_ending_in_at_names_no_domain(self):
        main = self.admin.value("LISTDOMAINS")
        self.assertEqual(self.admin.refused('CREATEACCOUNT "stray@"'), "Syntax Error")
        self.assertEqual(self.admin.refused('GETACCOUNT "postmaster@"'), "Syntax Error")
        self.assertEqual(self.admin.value("LISTDOMAINS"), main)
        self.assertNotIn("stray", self.admin.value("LISTACCOUNTS"))


if __name__ == "__main__":
    unittest.main()
