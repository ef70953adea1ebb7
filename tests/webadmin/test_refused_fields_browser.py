"""What an administrator types into WebAdmin and the server refuses stays in its field, in
headless Chromium (one browser for the file): a new domain's and a new account's or group's
name that breaks the naming rules, and the PIPE page's program folder and user. The page says
why, the server made nothing (the CLI and the files under the base agree) and the field holds
the text as typed, letters beyond ASCII included, to be corrected; an accepted name clears it.
Screenshots go under the build tree."""

import os
import unittest

from pelum_browser import SHOTS, BrowserChecks, start_browser_and_sites


class RefusedFieldsInBrowser(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEDOMAIN beispiel.test")
        cls.base = "http://127.0.0.1:%d" % cls.sites.admin

    def tab(self):
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        return tab

    def type_and_click(self, tab, field, text, button):
        tab.evaluate("var e = document.querySelector(%r); e.focus(); e.value = ''; 1" % field)
        tab.send("Input.insertText", {"text": text})
        tab.evaluate("window.leaving = true; document.querySelector(%r).click(); 1" % button)
        tab.wait_for("!window.leaving && document.readyState == 'complete'")
        return tab.evaluate("document.body.innerText")

    def value(self, tab, field):
        return tab.evaluate("document.querySelector(%r).value" % field)

    def listed(self, command):
        from pelum_pwd import PWDLines
        session = PWDLines(self.sites.pwd)
        try:
            for line in ("USER postmaster", "PASS " + self.sites.password, "INLINE"):
                session.ask(line)
            return session.ask(command)
        finally:
            session.close()

    def test_refused_names_stay_typed(self):
        tab = self.tab()
        domains = self.base + "/Domains/Domains.html"
        accounts = self.base + "/Domains/beispiel.test/AccountList.html"
        cases = [
            # page, field, button, refused text, its reply, an accepted name
            (domains, "input[name=NewName]", "input[name=Create]", "münchen.test",
             "illegal name for a domain", "muenchen.test"),
            (accounts, "input[name=NewName]", "input[name=Create]", "jörg müller",
             "illegal name for an account", None),
            (accounts, "input[name=NewGroupName]", "input[name=CreateGroup]", "grüppe",
             "illegal name for an account", None),
        ]
        for page, field, button, refused, reply, accepted in cases:
            with self.subTest(field=field, text=refused):
                self.assertEqual(tab.open(page), 200)
                shown = self.type_and_click(tab, field, refused, button)
                self.assertIn(reply, shown)
                self.assertEqual(self.value(tab, field), refused)
                tab.screenshot(os.path.join(SHOTS, "webadmin-refused-%s.png" % field.split("=")[1][:-1]))
                if accepted:
                    self.type_and_click(tab, field, accepted, button)
                    self.assertIn("Created", tab.evaluate("document.body.innerText"))
                    self.assertEqual(self.value(tab, field), "")
        self.assertEqual(self.listed("LISTDOMAINS"), "201 (beispiel.test,muenchen.test,vm)")
        self.assertEqual(self.listed("LISTACCOUNTS beispiel.test"), "201 {}")
        self.assertEqual(self.listed("LISTGROUPS beispiel.test"), "201 ()")
        self.assertFalse(os.path.exists(self.sites.server.path("Domains", "münchen.test")))
        self.assertEqual(tab.errors(), [])

    def test_refused_program_settings_stay_typed(self):
        tab = self.tab()
        self.assertEqual(tab.open(self.base + "/Settings/PIPE.html"), 200)
        folder = self.value(tab, "input[name=AppDirectory]")
        user = self.value(tab, "input[name=ProgramUser]")
        stored = self.sites.server.path("Settings", "PIPE.settings")

        def settings_file():
            try:
                with open(stored, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return None

        before = settings_file()
        cases = [
            ("input[name=AppDirectory]", "/kein Ordner/Programme für Post",
             "AppDirectory must be the absolute path of an existing folder"),
            ("input[name=ProgramUser]", "root", "ProgramUser must name an existing account other than root"),
        ]
        for field, typed, reply in cases:
            with self.subTest(field=field):
                self.assertEqual(tab.open(self.base + "/Settings/PIPE.html"), 200)
                shown = self.type_and_click(tab, field, typed, "input[name=Update]")
                self.assertIn(reply, shown)
                self.assertEqual(self.value(tab, field), typed)
                tab.screenshot(os.path.join(SHOTS, "webadmin-refused-pipe-%s.png" % field.split("=")[1][:-1]))
                self.assertEqual(settings_file(), before)
        # The values in force are what a fresh page shows.
        self.assertEqual(tab.open(self.base + "/Settings/PIPE.html"), 200)
        self.assertEqual((self.value(tab, "input[name=AppDirectory]"), self.value(tab, "input[name=ProgramUser]")),
                         (folder, user))
        self.assertEqual(tab.errors(), [])


if __name__ == "__main__":
    unittest.main()
