"""WebAdmin pages in headless Chromium driven by keys alone, as an administrator without a
mouse: a value typed into a form's text field and Enter does that field's action, where the
form's first button does another (shows the list again, removes the checked alerts).
Screenshots go to the build tree's screenshots/ folder."""

import os
import unittest

from pelum_browser import SHOTS, BrowserChecks, start_browser_and_sites


class KeyboardOnly(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEDOMAIN keyed.test", "CREATEACCOUNT kim@keyed.test {Password = kim-pw;}",
                      "CREATEGROUP crew@keyed.test", "CREATELIST team@keyed.test FOR kim")
        cls.base = "http://127.0.0.1:%d" % cls.sites.admin

    def tab(self):
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        # The pages are forms: they must work with the page's scripts off.
        tab.send("Emulation.setScriptExecutionDisabled", {"value": True})
        return tab

    def type_then(self, tab, selector, text, submit=None):
        """Tabs to the field, types the text, presses Enter (on the submit button when given) and
        waits for the next page (past a jump page)."""
        self.assertTrue(tab.tab_to(selector), selector)
        # Tab selects the field's text: typing nothing must leave it as it is.
        if text:
            tab.send("Input.insertText", {"text": text})
        if submit:
            self.assertTrue(tab.tab_to(submit), submit)
        tab.evaluate("window.leaving = true; 1")
        tab.press("Enter")
        tab.wait_for("!window.leaving && document.readyState == 'complete' && "
                     "!document.querySelector('meta[http-equiv=refresh]')")

    def test_enter_in_a_field_does_its_own_action(self):
        tab = self.tab()
        self.assertEqual(tab.open(self.base + "/Domains/Domains.html"), 200)
        self.type_then(tab, "input[name=NewName]", "keys.test")
        tab.screenshot(os.path.join(SHOTS, "webadmin-keyboard-domains.png"))
        self.assertTrue(os.path.isdir(self.sites.server.path("Domains/keys.test")))

        alerts = self.base + "/Domains/keys.test/Alerts.html"
        self.assertEqual(tab.open(alerts), 200)
        self.type_then(tab, "input[name=Text]", "first notice")
        # With the first alert checked, Enter after a new text posts it and removes nothing.
        self.assertTrue(tab.tab_to("input[name=Stamp]"))
        tab.press("Space")
        self.type_then(tab, "input[name=Text]", "second notice")
        tab.screenshot(os.path.join(SHOTS, "webadmin-keyboard-alerts.png"))
        text = tab.evaluate("document.body.innerText")
        self.assertIn("first notice", text)
        self.assertIn("second notice", text)

        # A new rule's name, typed below the rules' Update button.
        for page in ("/Domains/keyed.test/Account/kim/Rules.html", "/Settings/Rules.html"):
            with self.subTest(page=page):
                self.assertEqual(tab.open(self.base + page), 200)
                self.type_then(tab, "input[name=NewName]", "by keys")
                self.assertEqual(tab.evaluate("[...document.querySelectorAll('td input[type=text]')].map(e => e.value)"),
                                 ["by keys"])

        # A certificate request asked for below the key's Update and Remove buttons.
        certificate = self.base + "/Domains/keys.test/DomainCertificate.html"
        self.assertEqual(tab.open(certificate), 200)
        self.type_then(tab, "textarea[name=PrivateKey]", "*", submit="input[name=SetKey]")
        self.type_then(tab, "input[name=ContactName]", "admin@keys.test")
        tab.screenshot(os.path.join(SHOTS, "webadmin-keyboard-certificate.png"))
        self.assertIn("BEGIN CERTIFICATE REQUEST", tab.evaluate("document.body.innerText"))

        # A new class typed in the schema form's second line.
        self.assertEqual(tab.open(self.base + "/Directory/*/Schema.html"), 200)
        self.type_then(tab, "input[name=NewClassName]", "keyClass")
        self.assertIn("Created", tab.evaluate("document.body.innerText"))
        self.assertIn("keyClass", tab.evaluate("document.querySelector('table').innerText"))

    def test_enter_in_a_settings_field_updates(self):
        # Forms whose first button renames, removes, moves a row down, makes a record or selects
        # all. A field with no value to type gets Enter as it stands; a typed value is stored.
        tab = self.tab()
        domain = "/Domains/keyed.test/"
        rows = "[...document.querySelectorAll('input[name^=N0]')].map(e => e.value).join('|')"
        for page, field, value, shown, kept in (
                (domain + "Account/kim/AccountSettings.html", "RealName", "Zoë Ørsted", "Updated", None),
                (domain + "Group/crew.html", "RealName", "Crew Zoë", "Updated", None),
                (domain + "DomainSettings.html", "MailRerouteAddress", None, "Updated", None),
                (domain + "List/team/ListSettings.html", "RealName", "Team Zoë", "Updated", None),
                (domain + "List/team/Subscribers.html", "NewName", "kim@keyed.test", "kim@keyed.test", None),
                ("/Directory/AccessRights.html", "N000000", None, "Updated", rows),
                ("/Domains/DomainsDirectory.html", "BaseObject", "o=keys", "Updated", None)):
            with self.subTest(page=page):
                url = self.base + page
                self.assertEqual(tab.open(url), 200)
                before = tab.evaluate(kept) if kept else None
                if value:
                    tab.evaluate("document.querySelector('input[name=%s]').value = ''; 1" % field)
                self.type_then(tab, "input[name=%s]" % field, value or "")
                tab.screenshot(os.path.join(SHOTS, "webadmin-keyboard-%s.png" % page.split("/")[-1][:-5].lower()))
                self.assertIn(shown, tab.evaluate("document.body.innerText"))
                if kept:
                    self.assertEqual(tab.evaluate(kept), before)
                if value and shown == "Updated":
                    self.assertEqual(tab.open(url), 200)
                    self.assertEqual(tab.evaluate("document.querySelector('input[name=%s]').value" % field), value)


if __name__ == "__main__":
    unittest.main()
