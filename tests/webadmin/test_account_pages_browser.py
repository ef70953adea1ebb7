"""The account pages in headless Chromium (one browser for the file) with the shared hostile
values stored where they show: an account's real name and custom values, the filter of the
account list, a group name refused as a name, initial mailboxes of the template, an imported
real name, a rule name, and a domain WebUser file name listed by the interface editor. Each page
shows them as text with no element, handler or script made of them; every page passes tidy;
screenshots go under the build tree."""

import json
import os
import re
import tempfile
import unittest
import urllib.parse

from pelum_browser import SHOTS, BrowserChecks, start_browser_and_sites
from pelum_debian import parse_errors
from pelum_pwd import PWDAdmin
from pelum_web import HOSTILE_TEXTS, WebClient, form_token

# The pages of one account that lead to its access rights.
ACCOUNT_PAGES = ("AccountSettings.html", "WebUserSettings.html", "WebSite/", "Rules.html", "Rule/keep.html",
                 "RPOP.html")


class AccountPagesInBrowser(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEDOMAIN hostile.test", "CREATEACCOUNT ann@hostile.test {Password = ann-pw;}",
                      "CREATEACCOUNT dadmin@hostile.test {Password = dadmin-pw;}",
                      "SETACCOUNTRIGHTS dadmin@hostile.test (Domain, CanCreateAccounts, CanCreateWebPages)",
                      "CREATEGROUP crew@hostile.test",
                      "CREATEACCOUNT cy@hostile.test {Password = cy-pw;}",
                      "CREATEACCOUNT pia@hostile.test {Password = pia-pw;}",
                      "SETACCOUNTRULES cy@hostile.test ((5, keep, (), ()))",
                      "SETACCOUNTRULES postmaster ((5, keep, (), ()))")
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        base = "/Domains/hostile.test/"
        page = cls.admin.submit(base + "Account/ann/AccountSettings.html",
                                {"RealName": "".join(HOSTILE_TEXTS)}, "Update")
        assert "Updated" in page.text, page.text
        page = cls.admin.submit(base + "Account/*Template/AccountSettings.html",
                                {"InitialMailboxes": list(HOSTILE_TEXTS)}, "Update")
        assert "Updated" in page.text, page.text
        lines = "Name\tRealName\n" + "".join("imp%d\t%s\n" % (i, t) for i, t in enumerate(HOSTILE_TEXTS))
        listing = cls.admin.get(base + "AccountList.html")
        page = cls.admin.post(base + "AccountList.html", {"Batch": "1"}, token=form_token(listing.text),
                              files={"Import": ("a.txt", lines.encode("latin-1"))})
        assert "Created" in page.text, page.text

    def test_stored_values_show_as_text(self):
        base = "http://127.0.0.1:%d/Domains/hostile.test/" % self.sites.admin
        pages = [("Account/ann/AccountSettings.html", ["".join(HOSTILE_TEXTS)], "settings"),
                 ("Account/*Template/AccountSettings.html", list(HOSTILE_TEXTS), "template"),
                 ("AccountList.html?Filter=" + urllib.parse.quote(HOSTILE_TEXTS[0][:40]), [], "list"),
                 ("AccountList.html", ["imp0", "crew"], "list-all"),
                 ("Account/imp1/AccountSettings.html", [HOSTILE_TEXTS[1]], "imported"),
                 ("Account/ann/Rules.html", [], "rules"),
                 ("Account/ann/RPOP.html", ["The server polls these remote POP mailboxes"], "rpop"),
                 ("Account/*Defaults/AccountSettings.html", [], "defaults"),
                 ("WebUser/", ["Strings.data"], "editor")]
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        for path, shown, shot in pages:
            with self.subTest(page=path):
                self.assertEqual(tab.open(base + path), 200)
                self.check_dom(tab, shown, path)
                tab.screenshot(os.path.join(SHOTS, "account-%s.png" % shot))
        self.assertEqual(tab.errors(), [])
        tab.close()

    def test_rights_links_open_the_accounts_rights(self):
        main = re.search(r"<H1>([^<]+)</H1>", self.admin.get("/").text).group(1)
        dadmin = ("dadmin@hostile.test", "dadmin-pw")
        postmaster = ("postmaster", self.sites.password)
        # Who asks, where the account's pages are, and where its rights page is.
        cases = [(postmaster, "/Domains/hostile.test/Account/cy/", "/Domains/hostile.test/AccountRights/cy.html"),
                 (dadmin, "/Admin/hostile.test/Admin/Account/cy/",
                  "/Admin/hostile.test/Admin/AccountRights/cy.html"),
                 # The main domain's server rights are the Master realm's.
                 (postmaster, "/Domains/%s/Account/postmaster/" % main,
                  "/Master/AccountRights/%s/postmaster.html" % main)]
        root = "http://127.0.0.1:%d" % self.sites.admin
        for who, base, rights in cases:
            tab = self.browser.page(authorization=who)
            client = WebClient(self.sites.admin, user=who[0], password=who[1])
            for name in ACCOUNT_PAGES:
                with self.subTest(user=who[0], page=base + name):
                    self.assertEqual(tab.open(root + base + name), 200)
                    self.assertEqual(parse_errors(client.get(base + name).text), [])
                    link = tab.evaluate("[...document.links].filter(a => a.textContent == 'Access Rights')"
                                        ".map(a => a.href)")
                    self.assertEqual(link, [root + rights])
                    self.assertEqual(tab.open(link[0]), 200)
                    self.assertTrue(tab.title().startswith("Access rights of "), tab.title())
            tab.screenshot(os.path.join(SHOTS, "account-rights-%s.png" % who[0].split("@")[0]))
            tab.close()
        # The account page leads to the account's WebUser settings.
        tab = self.browser.page(authorization=postmaster)
        self.assertEqual(tab.open(root + cases[0][1] + "AccountSettings.html"), 200)
        link = tab.evaluate("[...document.links].find(a => a.textContent == 'WebUser Settings').href")
        self.assertEqual(tab.open(link), 200)
        self.assertEqual(tab.title(), "WebUser settings of cy")
        tab.close()

    def test_a_password_typed_with_accents_logs_in_on_webuser(self):
        root = "http://127.0.0.1:%d/Domains/hostile.test/" % self.sites.admin
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(root + "Account/pia/AccountSettings.html"), 200)
        password = "Gr\u00fc\u00dfe-\u20ac-pw"
        tab.evaluate("document.querySelector('input[name=Password]').select(); 1")
        tab.send("Input.insertText", {"text": password})
        tab.evaluate("document.querySelector('input[name=Update]').click(); 1")
        tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes('Updated')")
        # The user types the same on the WebUser login page, which is UTF-8.
        user = self.browser.page()
        self.addCleanup(user.close)
        user.webuser_login("http://127.0.0.1:%d" % self.sites.user, "pia@hostile.test", password)

    def test_an_initial_mailbox_typed_with_accents_is_made_under_its_imap_name(self):
        self.sites.cli("CREATEDOMAIN names.test")
        path = "http://127.0.0.1:%d/Domains/names.test/Account/*Template/AccountSettings.html" % self.sites.admin
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(path), 200)
        for name, text in (("InitialMailboxes", "Entw\u00fcrfe"), ("InitialSubscription", "Entw\u00fcrfe"),
                           ("a000000", "Ablage-\u00fc"), ("m000000", "Entw\u00fcrfe")):
            tab.evaluate("document.querySelector('input[name=%s]').focus(); 1" % name)
            tab.send("Input.insertText", {"text": text})
        tab.evaluate("document.querySelector('input[name=Update]').click(); 1")
        tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes('Updated')")
        # Stored in the IMAP form, and shown as typed.
        template = self.admin_pwd("GETACCOUNTTEMPLATE names.test")
        self.assertIn("InitialMailboxes=(\"Entw&APw-rfe\");", template)
        self.assertIn("InitialSubscription=(\"Entw&APw-rfe\");", template)
        self.assertIn("InitialMailboxAliases={\"Ablage-&APw-\"=\"Entw&APw-rfe\";}", template)
        self.assertEqual(tab.open(path), 200)
        self.assertEqual(tab.evaluate("document.querySelector('input[name=InitialMailboxes]').value"),
                         "Entw\u00fcrfe")
        self.sites.cli("CREATEACCOUNT tom@names.test {Password = tom-pw;}")
        self.assertIn("\"Entw&APw-rfe\"={", self.admin_pwd("LISTMAILBOXES tom@names.test"))

    def test_utf8_texts_of_webuser_show_as_typed_and_stay_utf8(self):
        # Sign-up and a UTF-8 WebUser session store these texts in UTF-8; this page is
        # ISO-8859-1. An unchanged Update keeps their bytes; an edit with a character the page
        # lacks (posted as "&#N;") is stored in UTF-8 too.
        texts = {"Signature": "Zo\u00eb \u2014 \u5c71\u7530 <b>&amp;", "ReplyHeader": "^F a \u00e9crit \u2014:",
                 "ReplyQuote": "\u00bb ", "RealName": "Zo\u00eb \u5c71\u7530 <i>&"}
        latin = {key: text.encode("utf-8").decode("latin-1") for key, text in texts.items()}
        self.sites.cli('CREATEACCOUNT zoe@hostile.test {Password = zoe-pw; RealName = "%s";}' % latin["RealName"],
                       'SETWEBUSER zoe@hostile.test {Signature = "%s"; ReplyHeader = "%s"; ReplyQuote = "%s";}'
                       % (latin["Signature"], latin["ReplyHeader"], latin["ReplyQuote"]))
        root = "http://127.0.0.1:%d/Domains/hostile.test/Account/zoe/" % self.sites.admin
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        sender = '"%s" <zoe@hostile.test>' % texts["RealName"]
        for page, names, shot in (("WebUserSettings.html", ["Signature", "ReplyHeader", "ReplyQuote", "UserFrom"], "webuser"),
                                  ("AccountSettings.html", ["RealName"], "settings")):
            with self.subTest(page=page):
                values = "JSON.stringify(%s.map(n => document.querySelector('[name=' + n + ']').value))" % json.dumps(names)
                shown = lambda: json.loads(tab.evaluate(values))
                expected = [texts.get(name, sender) for name in names]
                self.assertEqual(tab.open(root + page), 200)
                self.assertEqual(shown(), expected)
                tab.screenshot(os.path.join(SHOTS, "account-utf8-%s.png" % shot))
                self.click_update(tab)
                self.assertEqual(shown(), expected)
                tab.evaluate("document.querySelector('[name=%s]').focus(); 1" % names[0])
                tab.send("Input.insertText", {"text": "\u00f1\u4e2d-"})
                self.click_update(tab)
                expected[0] = "\u00f1\u4e2d-" + expected[0]
                self.assertEqual(shown(), expected)
        settings = self.admin_pwd("GETACCOUNT zoe@hostile.test").encode("latin-1").decode("utf-8")
        self.assertIn("\u00f1\u4e2d-" + texts["RealName"], settings)
        webuser = self.admin_pwd("GETWEBUSER zoe@hostile.test").encode("latin-1").decode("utf-8")
        for text in ("\u00f1\u4e2d-" + texts["Signature"], texts["ReplyHeader"], texts["ReplyQuote"]):
            self.assertIn(text, webuser)
        self.assertNotIn("UserFrom", webuser)
        self.assertEqual(tab.errors(), [])

    def test_a_text_typed_beyond_latin1_is_stored_in_utf8(self):
        # Latin-1 keeps a text of Western letters as typed; one with a character the page lacks
        # (posted as "&#N;") cannot be kept so and goes in UTF-8, as sign-up stores names: the
        # real names, a custom directory attribute, and the WebUser texts edited here.
        self.sites.cli("CREATEACCOUNT ria@hostile.test {Password = ria-pw;}", "CREATEGROUP team@hostile.test",
                       "UPDATEDIRECTORYINTEGRATION {CustomAttributes = (telephoneNumber);}")
        self.addCleanup(self.sites.cli, "UPDATEDIRECTORYINTEGRATION {CustomAttributes = ();}")
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        root = "http://127.0.0.1:%d/Domains/hostile.test/" % self.sites.admin
        account = ("Account/ria/AccountSettings.html", "GETACCOUNT ria@hostile.test")
        webuser = ("Account/ria/WebUserSettings.html", "GETWEBUSER ria@hostile.test")
        fields = ((account, "RealName"), (("Group/team.html", "GETGROUP team@hostile.test"), "RealName"),
                  (account, "telephoneNumber"), (webuser, "Signature"), (webuser, "ReplyHeader"),
                  (webuser, "ReplyQuote"))
        for (page, command), name in fields:
            field = "document.querySelector('[name=%s]')" % name
            for typed, stored in (("Zo\u00eb M\u00fcller", "Zo\u00eb M\u00fcller".encode("latin-1")),
                                  ("Zo\u00eb \u2603 & \u5c71", "Zo\u00eb \u2603 & \u5c71".encode("utf-8"))):
                with self.subTest(page=page, name=name, typed=typed):
                    self.assertEqual(tab.open(root + page), 200)
                    # A text with a default of its own is edited with its own value chosen.
                    tab.evaluate("const own = document.querySelector('input[name=\"%s-def\"][value=\"0\"]');"
                                 "if (own) own.click(); 1" % name)
                    tab.evaluate(field + ".focus(); %s.value = ''; 1" % field)
                    tab.send("Input.insertText", {"text": typed})
                    self.click_update(tab)
                    self.assertEqual(tab.evaluate(field + ".value"), typed)
                    self.assertIn(b'%s="' % name.encode() + stored + b'"', self.admin_pwd(command).encode("latin-1"))
            tab.screenshot(os.path.join(SHOTS, "text-utf8-%s-%s.png" % (page.split("/")[-1][:-5].lower(), name.lower())))

    def test_a_signature_that_begins_with_a_line_break_keeps_it(self):
        # A browser drops the first line break of a text area's content.
        self.sites.cli("CREATEACCOUNT sig@hostile.test {Password = sig-pw;}",
                       'SETWEBUSER sig@hostile.test {Signature = "\\n-- \\nSig";}')
        admin = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(admin.close)
        user = self.browser.page()
        self.addCleanup(user.close)
        user.webuser_login("http://127.0.0.1:%d" % self.sites.user, "sig@hostile.test", "sig-pw")
        pages = [(admin, "http://127.0.0.1:%d/Domains/hostile.test/Account/sig/WebUserSettings.html" % self.sites.admin),
                 (user, user.evaluate("location.href").replace("Hello.html", "Settings.html"))]
        for tab, url in pages:
            with self.subTest(url=url):
                self.assertEqual(tab.open(url), 200)
                self.assertEqual(tab.evaluate("document.querySelector('[name=Signature]').value"), "\n-- \nSig")
                self.click_update(tab)
                self.assertEqual(tab.evaluate("document.querySelector('[name=Signature]').value"), "\n-- \nSig")
        self.assertIn('Signature="\\e-- \\eSig"', self.admin_pwd("GETWEBUSER sig@hostile.test"))
        # A new message keeps its blank first line above the signature for the text to come.
        compose = user.evaluate("location.href").replace("Settings.html", "Compose.html")
        self.assertEqual(user.open(compose), 200)
        self.assertEqual(user.evaluate("document.querySelector('[name=Body]').value"), "\n\n-- \nSig")
        user.screenshot(os.path.join(SHOTS, "compose-signature-line.png"))

    def test_an_account_file_chosen_in_the_form_is_imported(self):
        # As an editor saves it: UTF-8 with a byte order mark, CR LF, accented real names.
        names = {"lena": "L\u00e9na M\u00fcller", "omar": "\u00d6mer \u00c7elik"}
        text = "Name\tPassword\tRealName\r\n" + "".join("%s\t%s-pw\t%s\r\n" % (n, n, r) for n, r in names.items())
        with tempfile.NamedTemporaryFile(suffix=".txt", delete=False) as f:
            f.write(b"\xef\xbb\xbf" + text.encode("utf-8"))
        self.addCleanup(os.unlink, f.name)
        root = "http://127.0.0.1:%d/Domains/hostile.test/" % self.sites.admin
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(root + "AccountList.html"), 200)
        handle = tab.send("Runtime.evaluate", {"expression": "document.querySelector('input[name=Import]')"})
        tab.send("DOM.setFileInputFiles", {"files": [f.name], "objectId": handle["result"]["objectId"]})
        tab.evaluate("window.before = 1; document.querySelector('input[name=Batch]').click(); 1")
        tab.wait_for("!window.before && document.readyState == 'complete'")
        self.assertIn("Created", tab.evaluate("document.body.innerText"))
        tab.screenshot(os.path.join(SHOTS, "account-list-imported.png"))
        for name, real in names.items():
            self.assertEqual(tab.open(root + "Account/%s/AccountSettings.html" % name), 200)
            self.assertEqual(tab.evaluate("document.querySelector('[name=RealName]').value"), real)
        self.assertEqual(tab.errors(), [])

    @staticmethod
    def click_update(tab):
        tab.evaluate("window.before = 1; document.querySelector('input[name=Update]').click(); 1")
        tab.wait_for("!window.before && document.readyState == 'complete' && document.body.innerText.includes('Updated')")

    def admin_pwd(self, command):
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            return session.ask(command)
        finally:
            session.close()

    def test_frame_editor_loads_its_frames_and_saves_a_file(self):
        root = "http://127.0.0.1:%d/Domains/hostile.test/" % self.sites.admin
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(root + "WebUserEditor.html"), 200)
        frame = "document.querySelector('iframe[name=%s]').contentDocument"
        tab.wait_for("(%s).body.innerText.includes('Folders:') && (%s).body.innerText.includes('Strings.data')"
                     % (frame % "header", frame % "files"))
        # The header's folder link changes the files frame only.
        tab.evaluate("[...(%s).links].find(a => a.textContent == 'Account').click(); 1" % (frame % "header"))
        tab.wait_for("(%s).body.innerText.includes('Account subdirectory')" % (frame % "files"))
        self.assertTrue(tab.evaluate("location.href").endswith("/WebUserEditor.html"))
        for name in ("WebUserEditor.html", "WebUserHeader.html", "WebAdminEditor.html", "WebAdminHeader.html"):
            page = self.admin.get("/Domains/hostile.test/" + name)
            self.assertEqual((page.status, parse_errors(page.text)), (200, []), name)
        # Saving a file: the upload form of the files frame, as a person fills it in.
        with tempfile.NamedTemporaryFile(suffix=".html", prefix="Note", delete=False) as f:
            f.write(b"<P>a note of this domain</P>\n")
        self.addCleanup(os.unlink, f.name)
        handle = tab.send("Runtime.evaluate", {"expression": "(%s).querySelector('input[type=file]')" % (
            frame % "files")})["result"]["objectId"]
        tab.send("DOM.setFileInputFiles", {"files": [f.name], "objectId": handle})
        tab.evaluate("(%s).querySelector('input[name=Create]').click(); 1" % (frame % "files"))
        name = os.path.basename(f.name)
        tab.wait_for("(%s).body.innerText.includes('%s')" % (frame % "files", name))
        tab.screenshot(os.path.join(SHOTS, "interface-editor-frames.png"))
        stored = self.admin.get("/Domains/hostile.test/WebUser/Account/" + name)
        self.assertEqual((stored.status, stored.body), (200, b"<P>a note of this domain</P>\n"))
        self.assertEqual(tab.errors(), [])

    def test_every_page_passes_tidy(self):
        dadmin = WebClient(self.sites.admin, user="dadmin@hostile.test", password="dadmin-pw")
        base = "/Domains/hostile.test/"
        pages = [(self.admin, base + p) for p in (
            "AccountList.html?Details=1&Filter=&ShowAccounts=1", "Account/ann/AccountSettings.html",
            "Account/ann/Rules.html", "Account/ann/RPOP.html", "Account/*Defaults/AccountSettings.html",
            "Account/*Template/AccountSettings.html", "WebUser/", "WebAdmin/Accounts/")]
        pages += [(self.admin, "/Domains/AccountSettings.html"),
                  (dadmin, "/Admin/hostile.test/Admin/AccountList.html"),
                  (dadmin, "/Admin/hostile.test/Admin/Account/ann/AccountSettings.html"),
                  (dadmin, "/Admin/hostile.test/Admin/WebUser/")]
        for client, path in pages:
            with self.subTest(path=path, user=client.user):
                page = client.get(path)
                self.assertEqual(page.status, 200)
                self.assert_tidy(page.body)


if __name__ == "__main__":
    unittest.main()
