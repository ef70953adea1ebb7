"""CREATE, RENAME and DELETE on mailbox hierarchies through imaplib on the real server, for an
account of the main domain in each mailbox format and one of a second domain: one's own
mailboxes named in the "~user/" form, renames below INBOX, children moving with their parent,
missing parents made, the \\Noselect rule of DELETE, a renamed INBOX, subscriptions kept, and a
mailbox open in a second connection."""

import os
import re
import unittest

from pelum_pwd import PWDAdmin, imap_login, start_main_and_other_domain
from pelum_server import MailServer, free_port

PASSWORD = "hierarchy7"
U, NS = "\\UnMarked", "\\Noselect"
MESSAGE = b"Subject: kept\r\n\r\nbody\r\n"

# what, tag (every name of the case holds it), mailboxes made first, command, arguments ("{me}"
# is the account's own name), answer, and the names holding the tag listed afterwards.
CASES = [
    ("own mailbox in the tilde form", "A1", ["A1"], "rename", ("~{me}/A1", "~{me}/A1x"), "OK", {"A1x": U}),
    ("own tilde form to a bare name", "A2", ["A2"], "rename", ("~{me}/A2", "A2x"), "OK", {"A2x": U}),
    ("own tilde form, children too", "A3", ["A3/Kid"], "rename", ("~{me}/A3", "~/A3x"), "OK",
     {"A3x": NS, "A3x/Kid": U}),
    ("own tilde form removed", "A4", ["A4"], "delete", ("~{me}/A4",), "OK", {}),
    ("own tilde form created", "A5", [], "create", ("~{me}/A5",), "OK", {"A5": U}),
    ("below INBOX", "B1", ["B1"], "rename", ("B1", "INBOX/B1"), "OK", {"INBOX/B1": U}),
    ("two levels below INBOX in lower case", "B2", ["B2"], "rename", ("B2", "inbox/B2/Deep"), "OK",
     {"INBOX/B2": NS, "INBOX/B2/Deep": U}),
    ("out of INBOX", "B3", ["INBOX/B3"], "rename", ("INBOX/B3", "B3"), "OK", {"B3": U}),
    ("children move with their parent", "C1", ["C1", "C1/Kid", "C1/Kid/Grand"], "rename", ("C1", "C1x"), "OK",
     {"C1x": U, "C1x/Kid": U, "C1x/Kid/Grand": U}),
    ("a name that is only a folder", "C2", ["C2/Kid"], "rename", ("C2", "C2x"), "OK", {"C2x": NS, "C2x/Kid": U}),
    ("into its own child", "C3", ["C3", "C3/Kid"], "rename", ("C3", "C3/Kid/C3"), "NO", {"C3": U, "C3/Kid": U}),
    ("missing parents are made", "D1", ["D1"], "rename", ("D1", "D1p/q/D1"), "OK",
     {"D1p": NS, "D1p/q": NS, "D1p/q/D1": U}),
    ("onto an existing mailbox", "E1", ["E1", "E1x"], "rename", ("E1", "E1x"), "NO", {"E1": U, "E1x": U}),
    ("onto a name that is only a folder", "E2", ["E2", "E2x/Kid"], "rename", ("E2", "E2x"), "NO",
     {"E2": U, "E2x": NS, "E2x/Kid": U}),
    ("a mailbox that does not exist", "E3", [], "rename", ("E3", "E3x"), "NO", {}),
    ("onto INBOX", "E4", ["E4"], "rename", ("E4", "INBOX"), "NO", {"E4": U}),
    ("a directory mailbox and its children", "F1", ["F1.mdir", "F1/Kid"], "rename", ("F1", "F1x"), "OK",
     {"F1x": U, "F1x/Kid": U}),
    ("non-ASCII names in modified UTF-7", "G1", ["G1&AOQ-/&AOk-"], "rename", ("G1&AOQ-", "G1&APY-"), "OK",
     {"G1&APY-": NS, "G1&APY-/&AOk-": U}),
    ("a level named inbox below the top is listed as it opens", "M1", ["M1/inbox"], "status",
     ("M1/inbox", "(MESSAGES)"), "OK", {"M1": NS, "M1/inbox": U}),
    ("CREATE with a trailing separator", "H1", [], "create", ("H1/",), "OK", {"H1": NS}),
    ("CREATE of an existing name", "H2", ["H2"], "create", ("H2",), "NO", {"H2": U}),
    ("CREATE makes missing parents", "H3", [], "create", ("H3/a/b",), "OK", {"H3": NS, "H3/a": NS, "H3/a/b": U}),
    ("CREATE over a name that is only a folder", "H4", ["H4/Kid"], "create", ("H4",), "OK", {"H4": U, "H4/Kid": U}),
    ("DELETE keeps the children; the name turns \\Noselect", "K1", ["K1", "K1/Kid"], "delete", ("K1",), "OK",
     {"K1": NS, "K1/Kid": U}),
    ("DELETE of a \\Noselect name with children", "K2", ["K2/Kid"], "delete", ("K2",), "NO", {"K2": NS, "K2/Kid": U}),
    ("DELETE of a \\Noselect name left empty", "K3", ["K3/Kid"], "delete", ("K3/Kid",), "OK", {"K3": NS}),
    ("another account's mailbox is not renamed", "L1", [], "rename", ("~kim/L1", "L1"), "NO", {}),
    ("nor is one moved into another account", "L2", ["L2"], "rename", ("L2", "~kim/L2"), "NO", {"L2": U}),
    ("nor removed there", "L3", [], "delete", ("~kim/L3",), "NO", {}),
]


def listed(c, pattern="*"):
    status, data = c.list('""', pattern)
    assert status == "OK", data
    found = {}
    for line in data:
        m = re.match(rb'\(([^)]*)\) "/" "?([^"]*)"?$', line or b"")
        if m:
            found[m.group(2).decode()] = m.group(1).decode()
    return found


class IMAPHierarchy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.imap_port = free_port()
        cls.server = MailServer()
        pwd_port, password = start_main_and_other_domain(cls.server, cls.imap_port)
        admin = PWDAdmin(pwd_port, "postmaster", password)
        # Each case is run for a text-mailbox account, a directory-mailbox one and one of
        # the second domain, whose "~name/" is completed with its domain.
        cls.accounts = {"hera": "hera", "dirk": "dirk", "ivo@other.test": "ivo"}
        for name in ("hera", "ivo@other.test", "kim", "kim@other.test"):
            admin.ok('CREATEACCOUNT %s {Password = "%s";}' % (name, PASSWORD))
        admin.ok('CREATEACCOUNT dirk {Password = "%s"; DefaultMailboxType = MailDirMailbox;}' % PASSWORD)
        admin.close()
        for kim in ("kim", "kim@other.test"):
            c = cls.login(kim)
            for box in ("L1", "L3"):
                assert c.create(box)[0] == "OK"
            c.logout()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    @classmethod
    def login(cls, user):
        return imap_login(cls.imap_port, user, PASSWORD)

    def sessions(self):
        for user, me in self.accounts.items():
            with self.subTest(account=user):
                c = self.login(user)
                try:
                    yield user, me, c
                finally:
                    c.logout()

    def test_hierarchy_commands(self):
        for user, me, c in self.sessions():
            for what, tag, made, command, args, answer, after in CASES:
                with self.subTest(what, account=user):
                    for box in made:
                        self.assertEqual(c.create(box)[0], "OK", box)
                    args = tuple(a.format(me=me) for a in args)
                    result = getattr(c, command)(*args)
                    self.assertEqual(result[0], answer, (args, result))
                    found = {n: a for n, a in listed(c).items() if tag in n}
                    self.assertEqual(found, after)
            self.assertEqual(listed(c, "INBOX"), {"INBOX": U})
            self.assertEqual(c.delete("INBOX")[0], "NO")
            self.assertEqual(c.delete("~%s/inbox" % me)[0], "NO")
        # The moved files kept their format.
        for account, kind in (("hera", "mbox"), ("dirk", "mdir")):
            moved = self.server.path("Accounts", account + ".macnt", "C1x.folder", "Kid." + kind)
            self.assertTrue(os.path.isdir(moved) if kind == "mdir" else os.path.isfile(moved), moved)
        for kim in ("kim", "kim@other.test"):
            c = self.login(kim)
            self.assertEqual(set(listed(c)), {"INBOX", "L1", "L3"}, kim)
            c.logout()

    def test_renamed_inbox_leaves_an_empty_inbox_and_its_children(self):
        for user, me, c in self.sessions():
            c.create("INBOX/Stays")
            for n in range(2):
                self.assertEqual(c.append("INBOX", None, None, MESSAGE)[0], "OK")
            validity = c.status("INBOX", "(UIDVALIDITY)")[1][0]
            self.assertEqual(c.rename("INBOX", "Moved")[0], "OK")
            self.assertEqual(c.status("Moved", "(MESSAGES)")[1][0], b'"Moved" (MESSAGES 2)')
            self.assertEqual(c.select("INBOX"), ("OK", [b"0"]))
            c.close()
            self.assertNotEqual(c.status("INBOX", "(UIDVALIDITY)")[1][0], validity)
            self.assertEqual(c.status("INBOX/Stays", "(MESSAGES)")[0], "OK")
            self.assertNotIn("Moved/Stays", listed(c))
            # As a mailbox below INBOX itself.
            self.assertEqual(c.append("INBOX", None, None, MESSAGE)[0], "OK")
            self.assertEqual(c.rename("INBOX", "INBOX/Old")[0], "OK")
            self.assertEqual(c.status("INBOX/Old", "(MESSAGES)")[1][0], b'"INBOX/Old" (MESSAGES 1)')
            self.assertEqual(c.status("INBOX", "(MESSAGES)")[1][0], b'"INBOX" (MESSAGES 0)')

    def test_subscriptions_stay_with_the_old_names(self):
        # The server never drops a subscription by itself: the old names stay, unselectable.
        for user, me, c in self.sessions():
            for box in ("Sub", "Sub/Kid"):
                c.create(box)
                c.subscribe(box)
            self.assertEqual(c.rename("Sub", "Sub2")[0], "OK")
            status, data = c.lsub('""', "Sub*")
            self.assertEqual(status, "OK")
            self.assertEqual(sorted(data), [b'(\\Noselect) "/" Sub', b'(\\Noselect) "/" Sub/Kid'])
            c.subscribe("Sub2/Kid")
            self.assertIn(b'(\\UnMarked) "/" Sub2/Kid', c.lsub('""', "Sub2/*")[1])

    def test_a_mailbox_open_in_another_connection(self):
        for user, me, c in self.sessions():
            c.create("Open/Kid")
            self.assertEqual(c.append("Open/Kid", None, None, MESSAGE)[0], "OK")
            other = self.login(user)
            try:
                self.assertEqual(other.select("Open/Kid"), ("OK", [b"1"]))
                # Refused while the other session reads it, parent and all; nothing moved.
                for old, new in (("Open/Kid", "Shut"), ("Open", "Shut"), ("~%s/Open" % me, "Shut")):
                    result = c.rename(old, new)
                    self.assertEqual(result[0], "NO", (old, result))
                self.assertEqual(c.delete("Open/Kid")[0], "NO")
                self.assertEqual(other.fetch("1", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[0], "OK")
                self.assertEqual(other.noop()[0], "OK")
                other.close()
                self.assertEqual(c.rename("Open", "Shut")[0], "OK")
                self.assertEqual(other.select("Shut/Kid"), ("OK", [b"1"]))
                self.assertEqual(other.select("Open/Kid")[0], "NO")
            finally:
                other.logout()


if __name__ == "__main__":
    unittest.main()
