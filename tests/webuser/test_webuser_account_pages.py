"""The WebUser mailbox settings, subscription and public info pages on the real server, checked
with imaplib: an access list set on the page is what GETACL and MYRIGHTS report, an unknown
identifier changes nothing, rename and removal show in LIST, subscriptions in LSUB, public info is
stored and shown back as text. GET and token-less POST of each action change nothing."""

import html
import imaplib
import re
import unittest

from admin_pages import HOSTILE
from pelum_inject import inject
from pelum_pwd import PWDAdmin
from pelum_web import WebClient, WebSites, form_token, webuser_login
from site_fixtures import add_imap


class AccountPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}", "CREATEACCOUNT bob {Password = bob-pw;}")
        cls.imap_port = add_imap(cls.sites)

    def imap(self, user="ann"):
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login(user, user + "-pw")
        self.addCleanup(box.logout)
        return box

    def login(self, name="ann"):
        client = WebClient(self.sites.user)
        return client, webuser_login(client, name, name + "-pw")

    def names(self, box, command="list"):
        status, lines = getattr(box, command)()
        self.assertEqual(status, "OK")
        return [line.decode().rsplit(" ", 1)[1].strip('"') for line in lines if line]

    def acl(self, box, name):
        status, lines = box.getacl(name)
        self.assertEqual(status, "OK")
        words = lines[0].decode().split()[1:]
        return dict(zip(words[::2], words[1::2]))

    def test_button_bar_links_open_their_pages(self):
        client, base = self.login()
        bar = client.get(base + "Hello.html").text
        links = sorted(set(re.findall(r'href="(/Session/[^"]+)"', bar)))
        for name in ("RPOP.html", "Subscription.html", "Public.html", "WebSite/", "Compose.html",
                     "AddressBook.html", "Settings.html", "Rules.html", "Mailboxes.html"):
            self.assertIn(base + name, links)
        for link in links:
            with self.subTest(link=link):
                self.assertEqual(client.get(link).status, 200)

    def test_access_list_rename_and_remove(self):
        box = self.imap()
        self.assertEqual(box.create("Shared")[0], "OK")
        client, base = self.login()
        path = base + "MailboxSettings/Shared.html"
        page = client.get(path)
        self.assertEqual(page.status, 200)
        token = form_token(page.text)
        rows = [("Acc", "0"), ("Z0", " Bob "), ("l0", "1"), ("r0", "1"),
                ("Acc", "1"), ("Z1", "anyone"), ("l1", "1"),
                ("Acc", "2"), ("Z2", "dropped"),  # no rights: left out, never checked
                ("Update", "Update")]
        before = self.acl(box, "Shared")
        # A GET with the fields and a POST without the token change nothing.
        query = "&".join("%s=%s" % (k, v.strip()) for k, v in rows)
        self.assertEqual(client.get(path + "?" + query).status, 200)
        self.assertEqual(client.post(path, rows).status, 403)
        self.assertEqual(self.acl(box, "Shared"), before)
        done = client.post(path, rows, token=token)
        self.assertIn("Updated", done.text)
        acl = self.acl(box, "Shared")
        self.assertEqual((acl.get("bob"), acl.get("anyone")), ("lr", "l"))
        self.assertNotIn("dropped", acl)
        self.assertIn('VALUE="bob"', done.text)
        bob = self.imap("bob")
        status, lines = bob.myrights("~ann/Shared")
        self.assertEqual(status, "OK")
        self.assertEqual(lines[0].decode().split()[-1], "lr")
        # An identifier that is no account: refused, nothing changed.
        refused = client.post(path, [("Acc", "0"), ("Z0", "ghost"), ("a0", "1"), ("Update", "Update")], token=token)
        self.assertIn("must be an account name or anyone", refused.text)
        self.assertEqual(self.acl(box, "Shared"), acl)
        # Bob, without "a", sees the open error in place of the rows and cannot change them.
        bob_client, bob_base = self.login("bob")
        shown = bob_client.get(bob_base + "MailboxSettings/~ann%2FShared.html")
        self.assertNotIn('name="Update"', shown.text)

        # Rename, then removal: token-less posts change nothing.
        self.assertEqual(client.post(path, {"NewName": "Moved", "Rename": "Rename"}).status, 403)
        self.assertIn("Shared", self.names(box))
        jumped = client.post(path, {"NewName": "  Moved ", "Rename": "Rename"}, token=token)
        self.assertIn("Info=Mailbox+renamed", jumped.text)
        self.assertEqual([n for n in self.names(box) if n in ("Shared", "Moved")], ["Moved"])
        moved = base + "MailboxSettings/Moved.html"
        self.assertEqual(client.get(moved + "?Remove=1").status, 200)
        self.assertIn("Moved", self.names(box))
        gone = client.post(moved, {"Remove": "Remove"}, token=token)
        self.assertIn("Info=Mailbox+removed", gone.text)
        self.assertNotIn("Moved", self.names(box))

    def test_rename_and_remove_with_submailboxes_this_session_has_open(self):
        # Mailboxes the session itself has open below the one renamed or removed do not make
        # the account refuse it as in use; another client's selection still does.
        box = self.imap()
        for name in ("Tree", "Tree/Leaf", "Tree/Leaf/Deep", "Bush", "Bush/Twig"):
            self.assertEqual(box.create(name)[0], "OK", name)
        client, base = self.login()
        for name in ("Tree", "Tree%2FLeaf", "Tree%2FLeaf%2FDeep", "Bush%2FTwig"):
            self.assertEqual(client.get(base + "Mailbox/%s.html" % name).status, 200, name)
        path = base + "MailboxSettings/Tree.html"
        token = form_token(client.get(path).text)
        jumped = client.post(path, {"NewName": "Grove", "Rename": "Rename", "RenameSub": "1"}, token=token)
        self.assertIn("Info=Mailbox+renamed", jumped.text)
        listed = self.names(box)
        self.assertEqual([n for n in listed if n.startswith(("Tree", "Grove"))],
                         ["Grove", "Grove/Leaf", "Grove/Leaf/Deep"])
        # The renamed children open under their new names, and the old names are gone.
        self.assertEqual(client.get(base + "Mailbox/Grove%2FLeaf.html").status, 200)

        path = base + "MailboxSettings/Bush.html"
        gone = client.post(path, {"Remove": "Remove", "RemoveSub": "1"}, token=token)
        self.assertIn("Info=Mailbox+removed", gone.text)
        self.assertFalse([n for n in self.names(box) if n.startswith("Bush")])

        # Selected by IMAP: refused, nothing renamed.
        self.assertEqual(box.select("Grove/Leaf/Deep")[0], "OK")
        path = base + "MailboxSettings/Grove.html"
        refused = client.post(path, {"NewName": "Wood", "Rename": "Rename", "RenameSub": "1"}, token=token)
        self.assertNotIn("Info=Mailbox+renamed", refused.text)
        self.assertIn("Grove/Leaf/Deep", self.names(box))

    def test_rename_and_remove_of_a_mailbox_open_under_another_spelling(self):
        # The session keeps one open entry per mailbox whatever spelling opened it, so the
        # entry is dropped by the mailbox, not by the name the settings page was reached by.
        box = self.imap()
        for name in ("Spelt", "Spelt/Twig", "Spare"):
            self.assertEqual(box.create(name)[0], "OK", name)
        client, base = self.login()
        for spelling in ("%2FSpelt", "~ann%2FSpelt%2FTwig", "%2F%2FSpare"):
            self.assertEqual(client.get(base + "Mailbox/%s.html" % spelling).status, 200, spelling)
        path = base + "MailboxSettings/Spelt.html"
        token = form_token(client.get(path).text)
        jumped = client.post(path, {"NewName": "Spoken", "Rename": "Rename", "RenameSub": "1"}, token=token)
        self.assertIn("Info=Mailbox+renamed", jumped.text)
        self.assertEqual(sorted(n for n in self.names(box) if n.startswith("Sp")), ["Spare", "Spoken", "Spoken/Twig"])
        gone = client.post(base + "MailboxSettings/Spare.html", {"Remove": "Remove"}, token=token)
        self.assertIn("Info=Mailbox+removed", gone.text)
        self.assertNotIn("Spare", self.names(box))

    def test_subscriptions_follow_a_tree_renamed_or_removed(self):
        box = self.imap()
        client, base = self.login()
        token = form_token(client.get(base + "Mailboxes.html").text)
        for name in ("Orchard", "Orchard/Pear", "Orchard/Pear/Seed", "Orchards", "Hedge", "Hedge/Rose"):
            self.assertIn("Created", client.post(base + "Mailboxes.html", {"NewName": name, "Create": "1"},
                                                 token=token).text)
        jumped = client.post(base + "MailboxSettings/Orchard.html",
                             {"NewName": "Garden", "Rename": "Rename", "RenameSub": "1"}, token=token)
        self.assertIn("Info=Mailbox+renamed", jumped.text)
        self.assertEqual(self.names(box, "lsub"),
                         ["Orchards", "Hedge", "Hedge/Rose", "Garden", "Garden/Pear", "Garden/Pear/Seed"])
        gone = client.post(base + "MailboxSettings/Hedge.html", {"Remove": "Remove", "RemoveSub": "1"}, token=token)
        self.assertIn("Info=Mailbox+removed", gone.text)
        self.assertEqual(self.names(box, "lsub"), ["Orchards", "Garden", "Garden/Pear", "Garden/Pear/Seed"])
        # The Mailboxes page lists no placeholder for the old names.
        self.assertNotIn(">---<", client.get(base + "Mailboxes.html").text)

    def test_access_list_that_cannot_be_written_is_not_updated(self):
        box = self.imap()
        self.assertEqual(box.create("Unwritten")[0], "OK")
        self.addCleanup(lambda: box.delete("Unwritten"))
        client, base = self.login()
        path = base + "MailboxSettings/Unwritten.html"
        token = form_token(client.get(path).text)
        before = self.acl(box, "Unwritten")
        # The account's info goes into place by a rename: refused, the list stays as it was.
        detach = inject(self, self.sites.server, "rename,renameat,renameat2", "error=EIO")
        refused = client.post(path, [("Acc", "0"), ("Z0", "bob"), ("l0", "1"), ("Update", "Update")], token=token)
        detach()
        self.assertNotIn("Updated", refused.text)
        self.assertNotIn('VALUE="bob"', refused.text)
        self.assertEqual(self.acl(box, "Unwritten"), before)
        # IMAP's SETACL over the same failing write answers NO.
        detach = inject(self, self.sites.server, "rename,renameat,renameat2", "error=EIO")
        answer = box._simple_command("SETACL", "Unwritten", "bob", "lr")[0]
        detach()
        self.assertEqual(answer, "NO")
        self.assertEqual(self.acl(box, "Unwritten"), before)

    def test_access_list_keeps_its_negative_entries(self):
        box = self.imap()
        self.assertEqual(box.create("Grants")[0], "OK")
        for identifier, rights in (("anyone", "lr"), ("-bob", "r")):
            self.assertEqual(box.setacl("Grants", identifier, rights)[0], "OK")
        client, base = self.login()
        path = base + "MailboxSettings/Grants.html"
        token = form_token(client.get(path).text)
        # The rows as the page shows them, sent back unchanged but for a right more for anyone.
        done = client.post(path, [("Acc", "0"), ("Z0", "-bob"), ("r0", "1"),
                                  ("Acc", "1"), ("Z1", "anyone"), ("l1", "1"), ("r1", "1"), ("s1", "1"),
                                  ("Update", "Update")], token=token)
        self.assertIn("Updated", done.text)
        self.assertEqual(self.acl(box, "Grants"), {"-bob": "r", "anyone": "lrs"})
        status, lines = self.imap("bob").myrights("~ann/Grants")
        self.assertEqual((status, lines[0].decode().split()[-1]), ("OK", "ls"))
        # A negative entry of no account is refused like a positive one.
        refused = client.post(path, [("Acc", "0"), ("Z0", "-ghost"), ("r0", "1"), ("Update", "Update")],
                              token=token)
        self.assertIn("must be an account name or anyone", refused.text)
        self.assertEqual(self.acl(box, "Grants"), {"-bob": "r", "anyone": "lrs"})

    def test_access_list_identifiers_are_kept_as_rights_are_looked_up(self):
        box = self.imap()
        self.assertEqual(box.create("Named")[0], "OK")
        client, base = self.login()
        path = base + "MailboxSettings/Named.html"
        page = client.get(path).text
        domain = re.search(r"<B>ann@([^<]+)</B>", page).group(1)
        # Bob named by his full address, in capitals: kept by his bare name, so he holds the rights.
        done = client.post(path, [("Acc", "0"), ("Z0", "Bob@" + domain.upper()), ("l0", "1"), ("r0", "1"),
                                  ("Update", "Update")], token=form_token(page))
        self.assertIn("Updated", done.text)
        self.assertEqual(self.acl(box, "Named"), {"bob": "lr"})
        status, lines = self.imap("bob").myrights("~ann/Named")
        self.assertEqual((status, lines[0].decode().split()[-1]), ("OK", "lr"))

    def test_subscription_aliases_and_open(self):
        box = self.imap()
        for name in ("Work", "Sent Items"):
            box.create('"%s"' % name)
        client, base = self.login()
        path = base + "Subscription.html"
        page = client.get(path)
        token = form_token(page.text)
        fields = [("Elem", " Work "), ("Elem", "Sent Items"), ("Elem", ""),
                  ("AliasName", "0"), ("a000000", "job"), ("m000000", "Work"),
                  ("AliasName", "1"), ("a000001", "half"),  # no mailbox: dropped
                  ("Update", "Update")]
        self.assertEqual(client.post(path, fields).status, 403)
        self.assertNotIn("Work", self.names(box, "lsub"))
        done = client.post(path, fields, token=token)
        self.assertIn("Updated", done.text)
        status, lines = box.lsub()
        listed = b" ".join(lines).decode()
        self.assertIn("Work", listed)
        self.assertIn("Sent Items", listed)
        self.assertIn('VALUE="job"', done.text)
        self.assertNotIn('VALUE="half"', done.text)
        # Open by name: a jump to the mailbox page, the blank escaped.
        opened = client.get(path + "?Open=Open&MailboxName=Sent%20Items")
        self.assertIn("/Mailbox/Sent%20Items.html", opened.text)
        # An empty table removes every alias.
        cleared = client.post(path, [("Update", "Update")], token=token)
        self.assertNotIn('VALUE="job"', cleared.text)

    def test_settings_cut_long_texts_between_letters(self):
        # Texts longer than a preference holds are cut between letters, and a From address that
        # does not fit is refused rather than stored cut into another address.
        client, base = self.login("bob")
        path = base + "Settings.html"
        token = form_token(client.get(path).text)
        cases = [  # (posted fields, key, what is kept: a prefix of this text)
            ({"Def-Fields": "1", "Field": "é" * 40}, "Fields", "é" * 40),
            ({"SaveSent": "1", "SentBox": "a" + "ü" * 150}, "SentBox", "a" + "ü" * 150),
            ({"SaveDrafts": "1", "DraftsBox": "a" + "ü" * 150}, "DraftsBox", "a" + "ü" * 150),
        ]
        for fields, key, typed in cases:
            with self.subTest(key=key):
                done = client.post(path, dict(fields, Update="Update"), token=token)
                self.assertIn("Updated", done.text)
                stored = self.webuser_prefs("bob")[key]
                kept = (stored[0] if isinstance(stored, list) else stored).encode("latin-1").decode("utf-8")
                self.assertTrue(typed.startswith(kept) and len(kept) > len(typed) // 3, kept)
        done = client.post(path, {"UserFrom": "x" * 250 + "@a.test", "Update": "Update"}, token=token)
        self.assertIn("Incorrect Email Address", done.text)
        self.assertNotIn("UserFrom", self.webuser_prefs("bob"))

    def webuser_prefs(self, name):
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            return session.value("GETWEBUSER " + name)
        finally:
            session.close()

    def test_public_info(self):
        client, base = self.login()
        path = base + "Public.html"
        page = client.get(path)
        for label in ("country code", "city", "office phone", "any useful info"):
            self.assertIn(label, page.text)
        token = form_token(page.text)
        # The rows as shown: find the row of "l" (city).
        rows = dict(re.findall(r'NAME="?(o\d{6})"? VALUE="([^"]*)"', page.text, re.I))
        index = {v: k[1:] for k, v in rows.items()}
        city = index["l"]
        update = [("Elem", str(int(city))), ("o" + city, "l"), ("k" + city, "l"), ("v" + city, HOSTILE[0]),
                  ("Update", "Update")]
        self.assertEqual(client.post(path, update).status, 403)
        done = client.post(path, update, token=token)
        self.assertEqual(done.status, 200)
        self.assertIn(html.escape(HOSTILE[0], quote=True), done.text)
        self.assertNotIn(HOSTILE[0], done.text)
        public = open(self.sites.server.path("Accounts", "ann.macnt", "account.public"), "rb").read()
        self.assertIn(b"pwned", public)
        # Too long a value: refused, the stored value stays.
        long_value = [("Elem", str(int(city))), ("o" + city, "l"), ("k" + city, "l"), ("v" + city, "x" * 501),
                      ("Update", "Update")]
        self.assertIn("too long", client.post(path, long_value, token=token).text)
        self.assertEqual(open(self.sites.server.path("Accounts", "ann.macnt", "account.public"), "rb").read(), public)
        # Clearing the value removes the attribute.
        clear = [("Elem", str(int(city))), ("o" + city, "l"), ("k" + city, "l"), ("v" + city, ""), ("Update", "Update")]
        client.post(path, clear, token=token)
        self.assertNotIn(b"pwned", open(self.sites.server.path("Accounts", "ann.macnt", "account.public"), "rb").read())


if __name__ == "__main__":
    unittest.main()
