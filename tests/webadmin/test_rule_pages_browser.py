"""The WebAdmin rule pages (an account's, the server-wide ones) in headless Chromium, filled in
as an administrator does: non-ASCII text typed into the ISO-8859-1 pages (characters the page
lacks go as "&#N;") is stored in UTF-8, as the rules and the UTF-8 WebUser pages read it, and
shows back as typed; mail then gets the vacation answer in that text. A rule's page keeps a
name of the longest length the list takes within the window. Screenshots go to the build
tree's screenshots/ folder."""

import json
import os
import unittest

from pelum_browser import SHOTS, BrowserChecks, WebUserTabs, start_browser_and_sites
from pelum_plist import read_plist
from pelum_pwd import PWDAdmin

# Latin-1 letters, a windows-1252 one (the euro) and one no Western page holds, with markup.
VACATION = "Grüße – zurück am 3. März ☀ €\n<i>Tom & \"Jerry\"</i>"
REDIRECT = "Carl Ünal ☃ <carl>"
RULE_NAME = "Bücher ☃"
PATTERN = "*Grüße ☀*"
FOLDER = "Grüße"
FOLDER_STORED = "Gr&APwA3w-e"


class RulePagesInChromium(BrowserChecks, WebUserTabs, unittest.TestCase):
    made = "i"

    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.sites.cli(*("CREATEACCOUNT %s {Password = %s-pw; RulesAllowed = Any;}" % (name, name)
                        for name in ("ann", "bob", "carl")))
        cls.base = "http://127.0.0.1:%d" % cls.sites.user
        cls.admin_root = "http://127.0.0.1:%d" % cls.sites.admin

    def admin_tab(self):
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        return tab

    def values(self, tab, *selectors):
        return json.loads(tab.evaluate("JSON.stringify(%s.map(s => document.querySelector(s).value))"
                                       % json.dumps(list(selectors))))

    def result(self, tab):
        return tab.evaluate("document.querySelector('font') ? document.querySelector('font').textContent : ''")

    def account_rules(self, name):
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            return session.ask("GETACCOUNTRULES %s" % name).encode("latin-1").decode("utf-8")
        finally:
            session.close()

    def test_account_rules_typed_with_non_ascii_text_are_stored_in_utf8(self):
        self.assertEqual(self.imap("ann").create(FOLDER_STORED)[0], "OK")
        tab = self.admin_tab()
        rules_page = self.admin_root + "/Domains/%s/Account/ann/Rules.html" % self.main_domain(tab)
        self.assertEqual(tab.open(rules_page), 200)
        self.assertEqual(tab.evaluate("document.characterSet"), "windows-1252")
        tab.evaluate("document.querySelector('input[name=Vacation]').click(); 1")
        self.type_into(tab, "textarea[name=VacationText]", VACATION)
        tab.evaluate("document.querySelector('input[name=Redirect]').click(); 1")
        self.type_into(tab, "input[name=RedirectText]", REDIRECT)
        self.click(tab, "input[name=Update]", "document.body.textContent.includes('Updated')")
        self.assertEqual(self.values(tab, "textarea[name=VacationText]", "input[name=RedirectText]"),
                         [VACATION, REDIRECT])
        # A rule of a non-ASCII name, made on the list and edited on its own page.
        self.type_into(tab, "input[name=NewName]", RULE_NAME)
        self.click(tab, "input[name=Create]")
        self.assertEqual(self.result(tab), "Created")
        self.assertEqual(self.values(tab, "input[name=n000000]"), [RULE_NAME])
        self.check_dom(tab, [VACATION, REDIRECT, RULE_NAME], "account rules")
        tab.screenshot(os.path.join(SHOTS, "webadmin-account-rules-utf8.png"))
        self.click(tab, "a[href^='Rule/']", "!!document.querySelector('select[name=c000000]')")
        self.assertIn(RULE_NAME, tab.evaluate("document.querySelector('h1').textContent"))
        self.choose_entry(tab, "select[name=c000000]", "Subject")
        self.type_into(tab, "input[name=p000000]", PATTERN)
        self.choose_entry(tab, "select[name=a000000]", "Store in")
        self.type_into(tab, "textarea[name=r000000]", FOLDER)
        self.click(tab, "input[name=Update]")
        self.assertEqual(self.result(tab), "Updated")
        self.assertEqual(self.values(tab, "input[name=p000000]", "textarea[name=r000000]"), [PATTERN, FOLDER])
        tab.screenshot(os.path.join(SHOTS, "webadmin-account-rule-utf8.png"))

        # Stored in UTF-8; an unchanged update of either page keeps every byte.
        stored = self.account_rules("ann")
        for text in (VACATION.replace('"', '\\"').replace("\n", "\\e"), REDIRECT, RULE_NAME, PATTERN, FOLDER):
            self.assertIn(text, stored)
        for page, button in ((tab.evaluate("location.href"), "input[name=Update]"), (rules_page, "input[name=Update]")):
            with self.subTest(unchanged=page):
                self.assertEqual(tab.open(page), 200)
                self.click(tab, button, "document.body.textContent.includes('Updated')")
                self.assertEqual(self.account_rules("ann"), stored)

        # The UTF-8 WebUser page shows what the administrator typed.
        user = self.logged_in("ann")
        self.click(user, 'a[href$="/Rules.html"]', "document.title.startsWith('Rules')")
        self.assertEqual(self.values(user, "textarea[name=VacationText]", "input[name=RedirectText]",
                                     "input[name=n000000]"), [VACATION, REDIRECT, RULE_NAME])

        # Mail with that subject is filed and answered in the typed text, labelled UTF-8.
        self.drop("Envelope-To: ann\nFrom: Bob <bob@%s>\nTo: ann\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_=E2=98=80?= aus Köln\n"
                  "\nHallo\n" % self.main_domain(tab))
        filed = self.messages("ann", FOLDER_STORED)
        self.assertEqual([str(m["Subject"]) for m in filed], ["Grüße ☀ aus Köln"])
        answers = self.messages("bob")
        self.assertEqual(len(answers), 1, [str(m["Subject"]) for m in answers])
        self.assertEqual(answers[0].get_content_charset(), "utf-8")
        self.assertEqual(answers[0].get_content().replace("\r\n", "\n").rstrip("\n"), VACATION)

    def test_server_rules_keep_old_names_and_take_full_fields(self):
        # A name written in Latin-1 before (by the CLI, or this page once) comes back unchanged.
        self.sites.cli('SETSERVERRULES ((5, "Caf\xe9", (), ()), (4, "Caf\xc3\xa9 UTF-8", (), ()))')
        path = self.sites.server.path("Settings", "Rules.settings")
        with open(path, "rb") as f:
            before = f.read()
        tab = self.admin_tab()
        self.assertEqual(tab.open(self.admin_root + "/Settings/Rules.html"), 200)
        self.assertEqual(self.values(tab, "input[name=n000000]", "input[name=n000001]"), ["Café", "Café UTF-8"])
        self.click(tab, "input[name=Update]")
        self.assertEqual(self.result(tab), "Updated")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        # A condition value as long as its field lets one type, in characters the page lacks.
        self.click(tab, "a[href^='Rule/Caf%C3%A9']", "!!document.querySelector('select[name=c000000]')")
        self.choose_entry(tab, "select[name=c000000]", "Subject")
        tab.evaluate("document.querySelector('input[name=p000000]').focus(); 1")
        tab.send("Input.insertText", {"text": "☃" * 250})
        self.click(tab, "input[name=Update]")
        self.assertEqual(self.result(tab), "Updated")
        self.assertEqual(self.values(tab, "input[name=p000000]"), ["☃" * 200])
        rules = read_plist(path)
        self.assertEqual(rules[1][:3], ["4", "Café UTF-8".encode("utf-8").decode("latin-1"),
                                        [["Subject", "is", ("☃" * 200).encode("utf-8").decode("latin-1")]]])
        self.assertEqual(rules[0][1], "Caf\xe9")

    def test_a_long_rule_name_stays_within_the_page(self):
        tab = self.admin_tab()
        self.assertEqual(tab.open(self.admin_root + "/Settings/Rules.html"), 200)
        self.type_into(tab, "input[name=NewName]", "W" * 60)
        self.click(tab, "input[name=Create]")
        self.assertEqual(self.result(tab), "Created")
        name = "W" * 50
        self.sites.cli("SETACCOUNTRULES bob ((5, %s, (), ()))" % name)
        user = self.logged_in("bob")
        pages = [(tab, self.admin_root + "/Settings/Rule/%s.html" % name, "server"),
                 (tab, self.admin_root + "/Domains/%s/Account/bob/Rule/%s.html" % (self.main_domain(tab), name),
                  "account"),
                 (user, user.evaluate("location.href").replace("Hello.html", "Rule/%s.html" % name), "webuser")]
        for page, url, shot in pages:
            with self.subTest(page=shot):
                self.assertEqual(page.open(url), 200)
                self.assertIn(name, page.evaluate("document.querySelector('h1').textContent"))
                page.screenshot(os.path.join(SHOTS, "rule-long-name-%s.png" % shot))
                self.assertLessEqual(page.evaluate("document.documentElement.scrollWidth"),
                                     page.evaluate("window.innerWidth"))

    def main_domain(self, tab):
        if not hasattr(self, "_main"):
            self.assertEqual(tab.open(self.admin_root + "/Settings/General.html"), 200)
            type(self)._main = tab.evaluate("document.querySelector('input[name=DomainName]').value")
        return self._main


if __name__ == "__main__":
    unittest.main()
