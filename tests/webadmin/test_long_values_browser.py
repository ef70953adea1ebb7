"""Stored texts longer than a page's own fields take, set over the command interface (or in
a domain's file), in headless Chromium: the WebAdmin account page (real name, a custom
directory attribute), the group page (real name), the WebUser preferences page of WebAdmin
(From address, drafts mailbox) and the WebUser settings page (recovery address). Each page shows the text
whole, and saving it unchanged keeps it byte for byte, letters beyond ASCII included, while
a text typed anew is still held to the field's limit. Screenshots go under the build tree."""

import os
import unittest

from pelum_browser import SHOTS, BrowserChecks, start_browser_and_sites
from pelum_plist import read_plist, write_plist

DOMAIN = "long.test"


def latin(text):
    """The text as the command interface carries it: its UTF-8 bytes, one character each."""
    return text.encode("utf-8").decode("latin-1")


# Each longer than 255 bytes, with two-byte letters where a cut at a fixed length falls.
LONG_NAME = ("Zo\u00eb M\u00fcller-L\u00fcdenscheid " * 14).strip()
LONG_PHONE = ("+49 30 1234567 ext. 12; " * 13).strip()
LONG_FROM = "Zo\u00eb M\u00fcller-L\u00fcdenscheid " * 12 + "<zoe@long.test>"
LONG_DRAFTS = "Drafts/" + "/".join("Projekt-Archiv-%d" % year for year in range(2000, 2014))
LONG_RECOVERY = "zoe.mueller.luedenscheid." * 11 + "keeper@example.net"


class LongValuesInBrowser(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEDOMAIN " + DOMAIN, "UPDATEDIRECTORYINTEGRATION {CustomAttributes = (telephoneNumber);}",
                      'CREATEACCOUNT zoe@%s {Password = zoe-pw; RealName = "%s"; telephoneNumber = "%s";'
                      ' RecoverPassword = "%s";}' % (DOMAIN, latin(LONG_NAME), LONG_PHONE, latin(LONG_RECOVERY)),
                      'SETWEBUSER zoe@%s {UserFrom = "%s"; DraftsBox = "%s";}' % (DOMAIN, latin(LONG_FROM), LONG_DRAFTS),
                      "CREATEGROUP crew@" + DOMAIN)
        # Groups have no command of their own: the long name goes into the domain's file.
        cls.sites.server.stop()
        groups = cls.sites.server.path("Domains", DOMAIN, "Settings", "groups.data")
        stored = read_plist(groups)
        stored["crew"]["RealName"] = latin(LONG_NAME)
        write_plist(groups, stored)
        cls.sites.restart()
        cls.base = "http://127.0.0.1:%d/Domains/%s/" % (cls.sites.admin, DOMAIN)

    def tab(self):
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        return tab

    @staticmethod
    def click(tab, button):
        tab.evaluate("window.before = 1; document.querySelector(%r).click(); 1" % button)
        tab.wait_for("!window.before && document.readyState == 'complete'")
        return tab.evaluate("document.body.innerText")

    def stored(self, command, key):
        return self.sites.value(command).get(key)

    def test_an_unchanged_save_keeps_long_texts(self):
        tab = self.tab()
        account, group = "GETACCOUNT zoe@" + DOMAIN, "GETGROUP crew@" + DOMAIN
        rows = [
            # page, field, the command that reads it, the stored text
            ("Account/zoe/AccountSettings.html", "RealName", account, LONG_NAME),
            ("Account/zoe/AccountSettings.html", "telephoneNumber", account, LONG_PHONE),
            ("Group/crew.html", "RealName", group, LONG_NAME),
            ("Account/zoe/WebUserSettings.html", "UserFrom", "GETWEBUSER zoe@" + DOMAIN, LONG_FROM),
            ("Account/zoe/WebUserSettings.html", "DraftsBox", "GETWEBUSER zoe@" + DOMAIN, LONG_DRAFTS),
        ]
        for number, (page, name, command, text) in enumerate(rows):
            field = "[name=%s]" % name
            with self.subTest(page=page, field=name):
                if command != group:
                    self.assertEqual(self.stored(command, name), latin(text))
                self.assertEqual(tab.open(self.base + page), 200)
                self.assertEqual(tab.evaluate("document.querySelector(%r).value" % field), text)
                shown = self.click(tab, "input[name=Update]")
                self.assertIn("Updated", shown)
                self.assertEqual(tab.evaluate("document.querySelector(%r).value" % field), text)
                tab.screenshot(os.path.join(SHOTS, "webadmin-long-%d.png" % number))
                if command == group:
                    groups = read_plist(self.sites.server.path("Domains", DOMAIN, "Settings", "groups.data"))
                    self.assertEqual(groups["crew"]["RealName"], latin(text))
                else:
                    self.assertEqual(self.stored(command, name), latin(text))
        self.assertEqual(tab.errors(), [])

    def test_a_long_name_typed_anew_is_refused(self):
        # The limit holds for what is typed: another long name is refused and nothing changes.
        self.sites.cli('CREATEACCOUNT kim@%s {RealName = "Kim";}' % DOMAIN, "CREATEGROUP team@" + DOMAIN)
        tab = self.tab()
        groups = self.sites.server.path("Domains", DOMAIN, "Settings", "groups.data")
        rows = [
            # page, how to read the stored name
            ("Account/kim/AccountSettings.html", lambda: self.stored("GETACCOUNT kim@" + DOMAIN, "RealName")),
            ("Group/team.html", lambda: read_plist(groups)["team"].get("RealName")),
        ]
        for page, stored in rows:
            with self.subTest(page=page):
                before = stored()
                self.assertEqual(tab.open(self.base + page), 200)
                tab.evaluate("document.querySelector('[name=RealName]').value = %r; 1" % ("k" * 300))
                self.assertIn("Illegal Parameter Value", self.click(tab, "input[name=Update]"))
                self.assertEqual(stored(), before)

    def test_the_recovery_address_survives_a_password_change(self):
        tab = self.tab()
        tab.webuser_login("http://127.0.0.1:%d" % self.sites.user, "zoe@" + DOMAIN, "zoe-pw")
        session = tab.evaluate("location.pathname").rsplit("/", 1)[0]
        self.assertEqual(tab.open("http://127.0.0.1:%d%s/Settings.html" % (self.sites.user, session)), 200)
        field = "document.querySelector('[name=RecoverPassword]')"
        self.assertEqual(tab.evaluate(field + ".value"), LONG_RECOVERY)
        tab.evaluate("document.querySelector('[name=OldPassword]').value = 'zoe-pw'; 1")
        self.assertIn("Updated", self.click(tab, "input[name=ModifyPassword]"))
        self.assertEqual(tab.evaluate(field + ".value"), LONG_RECOVERY)
        tab.screenshot(os.path.join(SHOTS, "webuser-long-recovery.png"))
        self.assertEqual(self.stored("GETACCOUNT zoe@" + DOMAIN, "RecoverPassword"), latin(LONG_RECOVERY))
        self.assertEqual(tab.errors(), [])


if __name__ == "__main__":
    unittest.main()
