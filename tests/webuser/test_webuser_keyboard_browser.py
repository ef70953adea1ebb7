"""The WebUser pages in headless Chromium driven by keys alone, as a user without a mouse:
log in by Tab and Enter, select a message by Space, type addresses and press Enter. Enter in
a form's text field must do that field's action, never the first button of the form when that
one deletes. Screenshots go to the build tree's screenshots/ folder."""

import imaplib
import os
import time
import unittest

from pelum_browser import SHOTS, Browser, BrowserChecks, start_browser_and_sites
from site_fixtures import directory_domain


class KeyboardOnly(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The guest directory page is the domain's of the Host field.
        start_browser_and_sites(cls, browser=Browser(args=["--host-resolver-rules=MAP sync.test 127.0.0.1"]),
                                modules={"IMAP": {}})
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}", "CREATEACCOUNT cy {Password = cy-pw;}",
                      "CREATEACCOUNT dee {Password = dee-pw; RulesAllowed = Any;}")
        # A domain kept in the directory, for the directory search pages.
        directory_domain(cls.sites, "sync.test", {"eve": "Eve Adams", "fay": "Fay Smith"})
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def imap(self, name):
        box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        box.login(name, name + "-pw")
        self.addCleanup(box.logout)
        return box

    def type_then(self, tab, selector, text, then):
        """Tabs to the field, types the text, presses Enter and waits for the next page."""
        self.assertTrue(tab.tab_to(selector), selector)
        tab.evaluate("document.activeElement.value = ''; 1")
        tab.send("Input.insertText", {"text": text})
        tab.evaluate("window.leaving = true; 1")
        tab.press("Enter")
        tab.wait_for("!window.leaving && document.readyState == 'complete' && (%s)" % then)

    def logged_in(self, name, password=None):
        tab = self.browser.page()
        self.addCleanup(tab.close)
        # The pages are forms: they must work with the page's scripts off.
        tab.send("Emulation.setScriptExecutionDisabled", {"value": True})
        self.assertEqual(tab.open(self.base + "/"), 200)
        self.assertTrue(tab.tab_to("#username"))
        tab.send("Input.insertText", {"text": name})
        self.type_then(tab, "#password", password or name + "-pw", "location.pathname.endsWith('/Hello.html')")
        return tab

    def test_enter_after_addresses_sends_and_deletes_nothing(self):
        ann, cy = self.imap("ann"), self.imap("cy")
        ann.append("INBOX", "", None, "From: b@example.test\r\nSubject: Grüße\r\n\r\nbody\r\n".encode())
        tab = self.logged_in("ann")
        session = tab.evaluate("location.href").rsplit("/", 1)[0]
        # Where Enter in the addresses field lands: the mailbox page (a message selected by
        # Space first) and the message page.
        for page, select in (("/Mailbox/INBOX.html", True), ("/Message/INBOX/1.html", False)):
            with self.subTest(page=page):
                self.assertEqual(tab.open(session + page), 200)
                if select:
                    self.assertTrue(tab.tab_to("input[name=MSG]"))
                    tab.press("Space")
                    self.assertTrue(tab.evaluate("document.querySelector('input[name=MSG]').checked"))
                # The answer is a jump to the page with the outcome.
                self.type_then(tab, "input[name=RedirectAddresses]", "cy", "location.search.includes('Info=')")
                tab.screenshot(os.path.join(SHOTS, "webuser-keyboard-%s.png" % page.split("/")[1].lower()))
                ann.select("INBOX")
                self.assertEqual(ann.search(None, "UNDELETED")[1][0].split(), [b"1"], page)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            cy.select("INBOX")
            if len(cy.search(None, "ALL")[1][0].split()) >= 2:
                break
            time.sleep(0.3)
        self.assertEqual(len(cy.search(None, "ALL")[1][0].split()), 2)

    def test_enter_in_a_rules_page_field_does_its_own_action(self):
        # The form's first button makes a new rule, refused without a name.
        tab = self.logged_in("dee")
        rules = tab.evaluate("location.href").replace("Hello.html", "Rules.html")
        self.assertEqual(tab.open(rules), 200)
        self.type_then(tab, "input[name=RedirectText]", "cy, Zoë <zoe@example.test>", "true")
        tab.screenshot(os.path.join(SHOTS, "webuser-keyboard-rules.png"))
        self.assertIn("Updated", tab.evaluate("document.body.innerText"))
        self.assertEqual(tab.open(rules), 200)
        self.assertEqual(tab.evaluate("document.querySelector('input[name=RedirectText]').value"),
                         "cy, Zoë <zoe@example.test>")
        # A new rule's name: Enter makes the rule.
        self.type_then(tab, "input[name=NewName]", "Zoë's rule", "true")
        self.assertEqual(tab.evaluate("[...document.querySelectorAll('td input[type=text]')].map(e => e.value)"),
                         ["Zoë's rule"])

    def test_enter_in_a_directory_condition_searches(self):
        # The form's first button adds a condition row: on the session's page and the guests'.
        tab = self.logged_in("eve@sync.test", "eve-pw")
        guest = "http://sync.test:%d/Directory.html" % self.sites.user
        for page in (tab.evaluate("location.href").replace("Hello.html", "Directory.html"), guest):
            with self.subTest(page=page):
                self.assertEqual(tab.open(page), 200)
                self.type_then(tab, "input[name=d000000]", "Adams", "true")
                tab.screenshot(os.path.join(SHOTS, "webuser-keyboard-directory.png"))
                text = tab.evaluate("document.body.innerText")
                self.assertIn("Records found: 1", text)
                self.assertIn("Eve Adams", text)


if __name__ == "__main__":
    unittest.main()
