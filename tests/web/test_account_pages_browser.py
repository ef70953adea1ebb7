"""The account pages in headless Chromium (one browser for the file) with the shared hostile
values stored where they show: an account's real name and custom values, the filter of the
account list, a group name refused as a name, initial mailboxes of the template, an imported
real name, a rule name, and a domain WebUser file name listed by the interface editor. Each page
shows them as text with no element, handler or script made of them; every page passes tidy;
screenshots go under the build tree."""

import os
import unittest
import urllib.parse

from pelum_browser import SHOTS, Browser, BrowserChecks
from pelum_web import HOSTILE_TEXTS, WebClient, WebSites, form_token


class AccountPagesInBrowser(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.browser = Browser().start()
        cls.sites = WebSites().start()
        cls.sites.cli("CREATEDOMAIN hostile.test", "CREATEACCOUNT ann@hostile.test {Password = ann-pw;}",
                      "CREATEACCOUNT dadmin@hostile.test {Password = dadmin-pw;}",
                      "SETACCOUNTRIGHTS dadmin@hostile.test (Domain, CanCreateAccounts, CanCreateWebPages)",
                      "CREATEGROUP crew@hostile.test")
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

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()
        cls.browser.stop()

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
