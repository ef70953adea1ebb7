"""WebUser rule pages in headless Chromium, as a user fills them: a vacation text and a redirect
typed with non-ASCII text on the Rules page, a rule with a non-ASCII name made there and edited
on its Rule page (a Subject condition and a "Store in" of a non-ASCII mailbox); the pages show
back what was typed, and mail then gets the vacation answer in that text, the redirected copy
and the filed copy. A session whose pages are ISO-8859-1 stores the same texts in UTF-8, and
one in KOI8-R or windows-1251 too, so that its rules act on mail.
Screenshots go to the build tree's screenshots/ folder."""

import base64
import email
import email.header
import os
import unittest

from pelum_browser import SHOTS, BrowserChecks, WebUserTabs, start_browser_and_sites

VACATION = "Bin im Urlaub – zurück am 3. März ☀\nGrüße, Ann"
RULE_NAME = "Bücher ☃"
PATTERN = "*Grüße*"
FOLDER = "Grüße"
FOLDER_STORED = "Gr&APwA3w-e"


class RulePagesInChromium(BrowserChecks, WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.sites.cli(*("CREATEACCOUNT %s {Password = %s-pw; RulesAllowed = Any;}" % (name, name)
                        for name in ("ann", "bob", "carl")))
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def value(self, tab, selector):
        return tab.evaluate("document.querySelector(%r).value" % selector)

    def account_rules(self, name):
        session = __import__("pelum_pwd").PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            return session.value("GETACCOUNTRULES %s" % name)
        finally:
            session.close()

    def test_rules_typed_on_the_pages_act_on_mail(self):
        self.assertEqual(self.imap("ann").create(FOLDER_STORED)[0], "OK")
        tab = self.logged_in("ann")
        self.click(tab, 'a[href$="/Rules.html"]', "document.title.startsWith('Rules')")
        self.assertEqual(tab.evaluate("document.characterSet"), "UTF-8")
        # The simple forms: a vacation answer and a redirect that keeps a copy.
        tab.evaluate("document.querySelector('input[name=Vacation]').click(); 1")
        self.type_into(tab, "textarea[name=VacationText]", VACATION)
        tab.evaluate("document.querySelector('input[name=Redirect]').click(); 1")
        self.type_into(tab, "input[name=RedirectText]", "Carl Ünal <carl>")
        self.click(tab, "input[name=Update]", "document.body.textContent.includes('Updated')")
        self.assertEqual(self.value(tab, "textarea[name=VacationText]"), VACATION)
        self.assertEqual(self.value(tab, "input[name=RedirectText]"), "Carl Ünal <carl>")
        self.assertTrue(tab.evaluate("document.querySelector('input[name=Vacation]').checked"))
        tab.screenshot(os.path.join(SHOTS, "webuser-rules-simple.png"))

        # A rule of a non-ASCII name, made on the list and edited on its own page.
        self.type_into(tab, "input[name=NewName]", RULE_NAME)
        self.click(tab, "input[name=Create]", "document.body.textContent.includes('Created')")
        self.assertIn(RULE_NAME, tab.evaluate("[...document.querySelectorAll('input')].map(i => i.value).join('|')"))
        edit = tab.evaluate("[...document.querySelectorAll('a')].findIndex(a => a.textContent == 'Edit')")
        self.assertGreaterEqual(edit, 0)
        tab.evaluate("window.leaving = true; document.querySelectorAll('a')[%d].click(); 1" % edit)
        tab.wait_for("!window.leaving && document.readyState == 'complete' && !!document.querySelector('select[name=c000000]')")
        self.choose_entry(tab, "select[name=c000000]", "Subject")
        self.choose_entry(tab, "select[name=o000000]", "is")
        self.type_into(tab, "input[name=p000000]", PATTERN)
        self.choose_entry(tab, "select[name=a000000]", "Store in")
        self.type_into(tab, "textarea[name=r000000]", FOLDER)
        self.click(tab, "input[name=Update]", "document.body.textContent.includes('Updated')")
        self.assertEqual(self.value(tab, "input[name=p000000]"), PATTERN)
        self.assertEqual(self.value(tab, "textarea[name=r000000]"), FOLDER)
        tab.screenshot(os.path.join(SHOTS, "webuser-rule-edited.png"))
        stored = str(self.account_rules("ann"))
        for text in ("#Vacation", "#Redirect"):
            self.assertIn(text, stored)

        # Mail with a subject in encoded words: filed, answered once and redirected.
        domain = tab.evaluate("document.querySelector('b').textContent").split("@")[1]
        self.drop("Envelope-To: ann\nFrom: Bob <bob@%s>\nTo: ann@%s\nSubject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?= aus Köln\n"
                  "\nHallo\n" % (domain, domain))
        filed = self.messages("ann", FOLDER_STORED)
        self.assertEqual(len(filed), 1)
        self.assertEqual(str(filed[0]["Subject"]), "Grüße aus Köln")
        answers = self.messages("bob")
        self.assertEqual(len(answers), 1, [str(m["Subject"]) for m in answers])
        self.assertEqual(answers[0].get_content_charset(), "utf-8")
        self.assertEqual(answers[0].get_content().replace("\r\n", "\n").rstrip("\n"), VACATION)
        copies = self.messages("carl")
        self.assertEqual(len(copies), 1)
        self.assertEqual(copies[0]["X-Autogenerated"], "Redirect")

    def test_a_western_session_stores_its_rule_texts_in_utf8(self):
        self.sites.cli("CREATEACCOUNT dora {Password = dora-pw; RulesAllowed = Any;}",
                       'SETWEBUSER dora {UseUTF8Mode = Nothing; Charset = "ISO-8859-1";}')
        tab = self.logged_in("dora")
        self.click(tab, 'a[href$="/Rules.html"]', "document.title.startsWith('Rules')")
        self.assertEqual(tab.evaluate("document.characterSet"), "windows-1252")
        self.type_into(tab, "input[name=NewName]", RULE_NAME)
        self.click(tab, "input[name=Create]", "document.body.textContent.includes('Created')")
        self.type_into(tab, "textarea[name=VacationText]", VACATION)
        self.click(tab, "input[name=Update]", "document.body.textContent.includes('Updated')")
        self.assertEqual([self.value(tab, "textarea[name=VacationText]"), self.value(tab, "input[name=n000000]")],
                         [VACATION, RULE_NAME])
        session = __import__("pelum_pwd").PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            stored = session.ask("GETACCOUNTRULES dora").encode("latin-1").decode("utf-8")
        finally:
            session.close()
        for text in (VACATION.replace("\n", "\\e"), RULE_NAME):
            self.assertIn(text, stored)

    def test_a_cyrillic_session_files_mail_by_the_rule_it_typed(self):
        # A page in KOI8-R or windows-1251 posts its charset; the rule keeps UTF-8, in which
        # mail's header words are compared, so mail in either charset or UTF-8 is filed.
        for user, charset in (("ko", "KOI8-R"), ("win", "windows-1251")):
            self.sites.cli("CREATEACCOUNT %s {Password = %s-pw; RulesAllowed = Any;}" % (user, user),
                           'SETWEBUSER %s {UseUTF8Mode = Nothing; Charset = "%s";}' % (user, charset))
            self.assertEqual(self.imap(user).create("&BAEEOwQ6BDg-")[0], "OK")  # "Ёлки"
            tab = self.logged_in(user)
            self.click(tab, 'a[href$="/Rules.html"]', "document.title.startsWith('Rules')")
            self.assertEqual(tab.evaluate("document.characterSet"), charset)
            self.type_into(tab, "input[name=NewName]", "Ёлочные")
            self.click(tab, "input[name=Create]", "document.body.textContent.includes('Created')")
            edit = tab.evaluate("[...document.querySelectorAll('a')].findIndex(a => a.textContent == 'Edit')")
            tab.evaluate("window.leaving = true; document.querySelectorAll('a')[%d].click(); 1" % edit)
            tab.wait_for("!window.leaving && document.readyState == 'complete' && !!document.querySelector('select[name=c000000]')")
            self.choose_entry(tab, "select[name=c000000]", "Subject")
            self.choose_entry(tab, "select[name=o000000]", "is")
            self.type_into(tab, "input[name=p000000]", "*Ёлка*")
            self.choose_entry(tab, "select[name=a000000]", "Store in")
            self.type_into(tab, "textarea[name=r000000]", "Ёлки")
            self.click(tab, "input[name=Update]", "document.body.textContent.includes('Updated')")
            self.assertEqual([self.value(tab, "input[name=p000000]"), self.value(tab, "textarea[name=r000000]")],
                             ["*Ёлка*", "Ёлки"])
            tab.screenshot(os.path.join(SHOTS, "webuser-rule-%s.png" % charset))
            domain = tab.evaluate("document.querySelector('b').textContent").split("@")[1]
            subject = "Новая Ёлка"
            for word in ("=?windows-1251?B?%s?=" % base64.b64encode(subject.encode("cp1251")).decode(),
                         "=?KOI8-R?Q?%s?=" % "".join("=%02X" % b for b in subject.encode("koi8-r")), subject):
                self.drop("Envelope-To: %s\nFrom: Bob <bob@%s>\nTo: %s@%s\nSubject: %s\n"
                          "Content-Type: text/plain; charset=utf-8\n\nok\n" % (user, domain, user, domain, word))
        # Both accounts' mail goes in one pass of the submission folder.
        for user in ("ko", "win"):
            filed = self.messages(user, "&BAEEOwQ6BDg-", count=3)
            self.assertEqual([str(m["Subject"]) for m in filed], [subject] * 3)

    def test_a_redirect_the_user_may_not_change_takes_no_typing(self):
        # "Filter Only" shows the redirect but stores no edit of it, so its field is disabled,
        # while the vacation form stays open and the rule survives its Update.
        self.sites.cli('CREATEACCOUNT fran {Password = fran-pw; RulesAllowed = "Filter Only";}',
                       'SETACCOUNTRULES fran ((1, "#Redirect", (), (("Redirect to", carl))))')
        tab = self.logged_in("fran")
        self.click(tab, 'a[href$="/Rules.html"]', "document.title.startsWith('Rules')")
        field = "document.querySelector('input[name=RedirectText]')"
        self.assertEqual([tab.evaluate(field + ".value"), tab.evaluate(field + ".disabled")], ["carl", True])
        self.assertFalse(tab.evaluate("document.querySelector('textarea[name=VacationText]').disabled"))
        tab.screenshot(os.path.join(SHOTS, "webuser-rules-redirect-fixed.png"))
        self.type_into(tab, "textarea[name=VacationText]", "Away")
        self.click(tab, "input[name=Update]", "document.body.textContent.includes('Updated')")
        self.assertEqual([tab.evaluate(field + ".value"), tab.evaluate(field + ".disabled")], ["carl", True])
        stored = str(self.account_rules("fran"))
        self.assertIn("'Redirect to', 'carl'", stored)


if __name__ == "__main__":
    unittest.main()
