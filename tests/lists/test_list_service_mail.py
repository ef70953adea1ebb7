"""Mail the list manager writes itself, read back strictly (pelum_rfc_check): a subscriber's
service message whose list text holds 8-bit characters of the list's Charset, and a listserver
reply that echoes 8-bit request lines."""

import unittest

from list_rig import DOMAIN, ListRig, message
from pelum_rfc_check import message_problems


class ServiceMail(unittest.TestCase):
    def test_eight_bit_texts_are_labelled(self):
        with ListRig(["owner", "dave", "erin"]) as rig:
            rig.make_list("team", options='Confirmation = NO; Charset = "iso-8859-1"; '
                                          'PolicyText = "Bienvenue \u00e0 l\'\u00e9quipe, ^A.";')
            rig.admin.ok("LIST team@%s subscribe dave@%s" % (DOMAIN, DOMAIN))
            welcome = rig.wait_mailbox("dave", 1)
            self.assertIsNotNone(welcome, "no welcome message")
            self.assertEqual(message_problems(welcome[0].raw), [], welcome[0].raw)
            self.assertIn("Bienvenue \u00e0 l'\u00e9quipe, dave@%s." % DOMAIN, welcome[0].get_content())

            rig.send("erin", ["listserver"], message("erin@" + DOMAIN, "request", "CHECK\n-- \nGr\u00fc\u00dfe\n",
                                                     content_type="text/plain; charset=utf-8",
                                                     to="listserver@" + DOMAIN))
            reply = rig.wait_mailbox("erin", 1)
            self.assertIsNotNone(reply, "no listserver reply")
            self.assertEqual(message_problems(reply[0].raw), [], reply[0].raw)
            self.assertIn("-> Gr\u00fc\u00dfe\r\n", reply[0].get_content())


if __name__ == "__main__":
    unittest.main()
