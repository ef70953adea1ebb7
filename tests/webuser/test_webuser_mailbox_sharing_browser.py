"""Two accounts sharing mailboxes through the WebUser pages in headless Chromium, checked with
imaplib: ann creates mailboxes with awkward names on the Mailboxes page, grants and takes back
rights on each one's settings page, bob subscribes to them by full name and sees them in LSUB
and LIST; a settings POST bob forges for ann's mailbox from his own session changes nothing.
Screenshots go to the build tree's screenshots/ folder."""

import base64
import os
import unittest

from pelum_browser import SHOTS, WebUserTabs, start_browser_and_sites

# Typed as a user would, and as IMAP names them (modified UTF-7).
NAMES = [
    ("Grüppe & Co", "Gr&APw-ppe &- Co"),
    ('50% "off" *now*', '50% "off" *now*'),
    ("Ströme/Ufer", "Str&APY-me/Ufer"),
]


def imap_name(text):
    """The modified UTF-7 form of a name of non-ASCII letters only."""
    return "&" + base64.b64encode(text.encode("utf-16-be")).decode().rstrip("=").replace("/", ",") + "-"


class MailboxSharingInTheBrowser(WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.base = "http://127.0.0.1:%d" % cls.sites.user
        cls.sites.cli('CREATEACCOUNT ann {Password = "ann-pw";}', 'CREATEACCOUNT bob {Password = "bob-pw";}')

    def text(self, tab):
        return tab.evaluate("document.body.innerText")

    def session(self, tab):
        return tab.evaluate("location.href").rsplit("/", 1)[0] + "/"

    def acl(self, imap, name):
        status, lines = imap.getacl(self.quoted(name))
        self.assertEqual(status, "OK", lines)
        raw = lines[0].decode()
        # "name" id rights id rights ...: the name is quoted, the rest are atoms.
        rest = raw[raw.rindex('"') + 1:].split() if raw.startswith('"') else raw.split()[1:]
        return dict(zip(rest[::2], rest[1::2]))

    def quoted(self, name):
        return '"%s"' % name.replace("\\", "\\\\").replace('"', '\\"')

    def settings_row(self, tab, identifier, letters):
        """Types the identifier into the page's empty row and ticks the letters; then Update."""
        row = tab.evaluate("document.querySelectorAll('input[name^=Z]').length") - 1
        self.type_into(tab, "input[name=Z%d]" % row, identifier)
        for letter in letters:
            tab.evaluate("document.querySelector('input[name=%s%d]').click(); 1" % (letter, row))
        self.click(tab, "input[name=Update]")

    def test_rights_given_and_taken_back_and_subscriptions_by_full_name(self):
        ann_imap, bob_imap = self.imap("ann"), self.imap("bob")
        ann = self.logged_in("ann")
        ann_base = self.session(ann)
        for typed, _ in NAMES:
            ann.open(ann_base + "Mailboxes.html")
            self.type_into(ann, "input[name=NewName]", typed)
            self.click(ann, "input[name=Create]")
        listed = b"\n".join(ann_imap.list()[1]).decode()
        for _, stored in NAMES:
            self.assertIn(stored.replace('"', '\\"'), listed)

        for index, (typed, stored) in enumerate(NAMES):
            with self.subTest(mailbox=typed):
                # Reached as a user does: from the mailbox page's link.
                ann.open(ann_base + "Mailboxes.html")
                ann.open(ann.evaluate("Array.from(document.links).find(a => a.textContent == %r).href" % typed))
                self.click(ann, "a[href*='MailboxSettings/']")
                self.assertIn(typed, ann.evaluate("document.title"))
                self.settings_row(ann, "Bob", "lrs")
                self.settings_row(ann, "anyone", "l")
                self.assertIn("Updated", self.text(ann))
                if index == 0:
                    ann.screenshot(os.path.join(SHOTS, "webuser-sharing-granted.png"))
                acl = self.acl(ann_imap, stored)
                self.assertEqual((acl.get("bob"), acl.get("anyone")), ("lrs", "l"))
                status, lines = bob_imap.myrights(self.quoted("~ann/" + stored))
                self.assertEqual((status, lines[0].decode().split()[-1]), ("OK", "lrs"))

        # Bob subscribes to each by its full name, typed with its non-ASCII letters.
        bob = self.logged_in("bob")
        bob_base = self.session(bob)
        for typed, _ in NAMES:
            bob.open(bob_base + "Subscription.html")
            fields = bob.evaluate("document.querySelectorAll('input[name=Elem]').length")
            bob.evaluate("document.querySelectorAll('input[name=Elem]')[%d].id = 'last'; 1" % (fields - 1))
            self.type_into(bob, "#last", "~ann/" + typed)
            self.click(bob, "input[name=Update]")
            self.assertIn("Updated", self.text(bob))
        bob.screenshot(os.path.join(SHOTS, "webuser-sharing-subscribed.png"))
        lsub = b"\n".join(bob_imap.lsub()[1]).decode()
        for _, stored in NAMES:
            self.assertIn("~ann/" + stored.replace('"', '\\"'), lsub)
        shared = b"\n".join(x for x in bob_imap.list('""', "~ann/*")[1] if x).decode()
        for _, stored in NAMES:
            self.assertIn("~ann/" + stored.replace('"', '\\"'), shared)

        # Bob, without "a", sees no way to change the list; a POST he forges from his session
        # with its own token, naming ann's mailbox, changes nothing.
        typed, stored = NAMES[0]
        bob.open(bob_base + "Subscription.html")
        self.type_into(bob, "input[name=MailboxName]", "~ann/" + typed)
        self.click(bob, "input[name=Open]", "location.pathname.indexOf('/Mailbox/') >= 0")
        self.click(bob, "a[href*='MailboxSettings/']")
        self.assertEqual(bob.evaluate("document.querySelectorAll('input[name=Update]').length"), 0)
        bob.screenshot(os.path.join(SHOTS, "webuser-sharing-foreign-settings.png"))
        before = self.acl(ann_imap, stored)
        forged = bob.evaluate("""(() => {
            const token = document.querySelector('form[method=post] input[type=hidden]');
            const body = new URLSearchParams();
            if (token) body.append(token.name, token.value);
            for (const [k, v] of [['Acc', '0'], ['Z0', 'bob'], ['a0', '1'], ['l0', '1'], ['r0', '1'],
                                  ['Update', 'Update'], ['Remove', 'Remove']]) body.append(k, v);
            const r = new XMLHttpRequest();
            r.open('POST', location.pathname, false);
            r.send(body);
            return r.status;
        })()""")
        self.assertEqual(forged, 200)
        self.assertEqual(self.acl(ann_imap, stored), before)
        self.assertIn(stored.replace('"', '\\"'), b"\n".join(ann_imap.list()[1]).decode())

        # Ann takes bob's rights back by clearing his boxes, and anyone's by emptying its name.
        ann.open(ann_base + "Mailboxes.html")
        for typed, stored in NAMES:
            ann.open(ann_base + "Mailboxes.html")
            ann.open(ann.evaluate("Array.from(document.links).find(a => a.textContent == %r).href" % typed))
            self.click(ann, "a[href*='MailboxSettings/']")
            rows = ann.evaluate("Array.from(document.querySelectorAll('input[name^=Z]')).map(e => e.value)")
            bob_row, anyone_row = rows.index("bob"), rows.index("anyone")
            for letter in "lrs":
                ann.evaluate("document.querySelector('input[name=%s%d]').click(); 1" % (letter, bob_row))
            self.type_into(ann, "input[name=Z%d]" % anyone_row, "")
            self.click(ann, "input[name=Update]")
            acl = self.acl(ann_imap, stored)
            self.assertNotIn("bob", acl)
            self.assertNotIn("anyone", acl)
            status, lines = bob_imap.myrights(self.quoted("~ann/" + stored))
            self.assertFalse(status == "OK" and lines[0].decode().split()[-1] not in ('""', ""), lines)

    def test_long_non_ascii_names_and_texts_typed_in_arrive_whole(self):
        # Each fits its field's length in characters, but not in bytes.
        level = "Ж" * 40
        typed = level + "/" + level
        ann_imap = self.imap("ann")
        self.assertEqual(ann_imap.create(imap_name(level) + "/" + imap_name(level))[0], "OK")
        ann = self.logged_in("ann")
        base = self.session(ann)

        ann.open(base + "Subscription.html")
        self.type_into(ann, "input[name=MailboxName]", typed)
        self.click(ann, "input[name=Open]", "location.pathname.indexOf('/Mailbox/') >= 0")
        self.assertIn(typed, ann.evaluate("document.title"))
        self.assertNotIn("cannot be opened", self.text(ann))

        ann.open(base + "Subscription.html")
        alias = "Ж" * 20 + "a" * 60
        self.type_into(ann, "input[name=a000000]", alias)
        self.type_into(ann, "input[name=m000000]", "INBOX")
        self.click(ann, "input[name=Update]")
        self.assertIn("Updated", self.text(ann))
        self.assertEqual(ann.evaluate("document.querySelector('input[name=a000000]').value"), alias)

        ann.open(base + "Public.html")
        rows = ann.evaluate("Array.from(document.querySelectorAll('input[name^=k]')).length") - 1
        self.type_into(ann, "input[name=k%06d]" % rows, "Ю" * 30)
        self.type_into(ann, "input[name=v%06d]" % rows, "Я" * 300)
        self.click(ann, "input[name=Update]")
        ann.screenshot(os.path.join(SHOTS, "webuser-sharing-long-public.png"))
        self.assertNotIn("too long", self.text(ann))
        with open(self.sites.server.path("Accounts", "ann.macnt", "account.public"), "rb") as f:
            public = f.read().decode()
        self.assertIn("Я" * 300, public)
        self.assertIn("Ю" * 30, public)


if __name__ == "__main__":
    unittest.main()
