"""Values through the PWD port of the real server, as a script sends them: texts with blanks,
quotes, backslashes, line breaks, control bytes and UTF-8 come back byte for byte, also after a
restart; a list or a dictionary where an account's or a domain's setting or a right is a text
(or a group's members anything but a list of texts) is refused and changes nothing; a whole
interface file of the largest size goes in one command line and comes back the same, while a
longer line is refused and the session goes on."""

import base64
import os
import unittest

from pelum_plist import parse_plist
from pelum_pwd import PWDAdmin, start_with_pwd_port
from pelum_server import MailServer

# Texts of a real name as a script writes them, and the value each stands for.
TEXTS = [
    ('"Ann A"', "Ann A"),
    ('"back\\\\slash"', "back\\slash"),
    ('"say \\"hi\\""', 'say "hi"'),
    ('"two\\nlines\\r\\tend"', "two\nlines\r\tend"),
    ('"\\001\\031\\127"', "\x01\x1f\x7f"),
    ('"Ann \xc3\xa9\xe2\x9c\x93"', "Ann \xc3\xa9\xe2\x9c\x93"),
    ('""', ""),
    ('" edges "', " edges "),
    ('"%s"' % ("x" * 9000), "x" * 9000),
]

NOT_A_STRING = "501 Illegal Settings Value: %s = (not a string)"


class ValuesOnThePWDPort(unittest.TestCase):
    def setUp(self):
        self.server = MailServer()
        self.server.write_settings("Main", {"DomainName": "main.test"})
        self.port, self.password = start_with_pwd_port(self.server)
        self.admin = PWDAdmin(self.port, "postmaster", self.password)

    def tearDown(self):
        self.admin.close()
        self.server.stop()
        self.server.cleanup()

    def restart(self):
        self.admin.close()
        self.server.stop()
        self.server.start()
        self.admin = PWDAdmin(self.port, "postmaster", self.password)

    def test_texts_come_back_byte_for_byte(self):
        for i, (written, value) in enumerate(TEXTS):
            self.admin.ok("CREATEACCOUNT t%d {RealName = %s;}" % (i, written))
        for i, (written, value) in enumerate(TEXTS):
            self.admin.ok("UPDATEACCOUNT t%d {RealName = %s;}" % (i, written))
        for when in ("stored", "after a restart"):
            for i, (written, value) in enumerate(TEXTS):
                with self.subTest(text=written[:20], when=when):
                    self.assertEqual(self.admin.value("GETACCOUNT t%d" % i).get("RealName"), value)
            if when == "stored":
                self.restart()

    def test_a_list_or_dictionary_for_a_text_changes_nothing(self):
        self.admin.ok('CREATEACCOUNT ann {Password = "ann pw"; RealName = Ann;}')
        cases = [
            ("CREATEACCOUNT bob {Password = (x);}", "Password"),
            ("CREATEACCOUNT bob {RealName = {first = Bob;};}", "RealName"),
            ("UPDATEACCOUNT ann {password = (x);}", "password"),
            ("UPDATEACCOUNT ann {RealName = (Ann, B);}", "RealName"),
            ("UPDATEACCOUNT ann {MailToAll = (YES);}", "MailToAll"),
            ("SETACCOUNT ann {RealName = Ann; Password = {a = b;};}", "Password"),
            ("UPDATEACCOUNTDEFAULTS {RealName = (x);}", "RealName"),
            ("UPDATEDOMAIN {TrailerText = (x);}", "TrailerText"),
            ("UPDATEDOMAINDEFAULTS {ExternalLocation = (x);}", "ExternalLocation"),
            ("CREATEDOMAIN d.test {MailRerouteAddress = {a = b;};}", "MailRerouteAddress"),
        ]
        for line, key in cases:
            with self.subTest(line=line):
                self.assertEqual(self.admin.ask(line), NOT_A_STRING % key)
        self.assertEqual(self.admin.refused("GETACCOUNT bob"), "unknown user account")
        self.assertEqual(self.admin.value("GETACCOUNT ann")["RealName"], "Ann")
        self.assertEqual(self.admin.value("LISTDOMAINS"), ["main.test"])
        self.assertNotIn("TrailerText", self.admin.value("GETDOMAIN"))
        # The password still opens the account.
        self.assertEqual(PWDAdmin(self.port, "ann", "ann pw").login, "200 login OK, proceed")

        self.admin.ok("SETACCOUNTRIGHTS ann (Monitor)")
        for rights, item in (("((Master))", 1), ('(Monitor, "")', 2), ("(Monitor, {a = b;})", 2)):
            with self.subTest(rights=rights):
                self.assertEqual(self.admin.ask("SETACCOUNTRIGHTS ann " + rights),
                                 "501 Illegal Settings Value: right %d is no name" % item)
        self.assertEqual(self.admin.value("GETACCOUNTRIGHTS ann"), ["Monitor"])

        # A group's members are a list of addresses, its switches texts; refused, every
        # message to the group would fail for want of recipients.
        self.admin.ok("CREATEGROUP team {Members = (ann);}")
        for line, detail in (("CREATEGROUP g {Members = ann;}", "Members is no list of addresses"),
                             ("CREATEGROUP g {Members = ((ann));}", "Members is no list of addresses"),
                             ("SETGROUP team {Members = (ann, {a = b;});}", "Members is no list of addresses"),
                             ("SETGROUP team {Members = (ann); Expand = (YES);}", "Expand = (not a string)"),
                             ("SETGROUP team {Members = (ann); FinalDelivery = {a = b;};}",
                              "FinalDelivery = (not a string)"),
                             ("SETDOMAINGROUPS {team = {Members = ann;};}", "Members is no list of addresses")):
            with self.subTest(line=line):
                self.assertEqual(self.admin.ask(line), "501 Illegal Settings Value: " + detail)
        self.assertEqual(self.admin.value("LISTGROUPS"), ["team"])
        self.assertEqual(self.admin.value("GETGROUP team")["Members"], ["ann"])

    def test_a_whole_interface_file_in_one_line(self):
        largest = os.urandom(1 << 20)
        self.admin.ok('PUTWEBUSERINTERFACE * FILE logo.gif DATA "%s"' % base64.b64encode(largest).decode())
        reply = self.admin.ask("GETWEBUSERINTERFACE * FILE logo.gif")
        self.assertTrue(reply.startswith("201 "), reply[:80])
        self.assertEqual(base64.b64decode(parse_plist(reply[4:])), largest)
        self.assertEqual(self.admin.ask('PUTWEBUSERINTERFACE * FILE logo.gif DATA "%s"'
                                        % base64.b64encode(largest + b"x").decode()),
                         "501 web interface file is too large")
        # A line past what any command takes is refused whole; the next line is read.
        self.assertEqual(self.admin.ask('PUTWEBUSERINTERFACE * FILE logo.gif DATA "%s"' % ("A" * 1600000)),
                         "501 Syntax Error")
        self.assertEqual(self.admin.ask("NOOP"), "200 cool")
        reply = self.admin.ask("GETWEBUSERINTERFACE * FILE logo.gif")
        self.assertEqual(base64.b64decode(parse_plist(reply[4:])), largest)


if __name__ == "__main__":
    unittest.main()
