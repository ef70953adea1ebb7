"""Real names typed in Chromium on the ISO-8859-1 WebAdmin account page, then searched for by
typing on the UTF-8 WebUser Directory page: the names a visitor finds show as typed."""

import os
import unittest

from pelum_browser import SHOTS, Browser, BrowserChecks, WebUserTabs, start_browser_and_sites
from site_fixtures import directory_domain

DOMAIN = "names.test"
NAMES = {"ann": "J\u00fcrgen Gro\u00df", "bob": "J\u00fcrg \u0141ukasz \u5c71\u7530", "joe": "Joe Brown"}


class RealNamesTypedAndFound(BrowserChecks, WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The guest page takes its domain from the host the browser asks for.
        start_browser_and_sites(cls, browser=Browser(args=["--host-resolver-rules=MAP %s 127.0.0.1" % DOMAIN]))
        directory_domain(cls.sites, DOMAIN, {name: "Nobody" for name in NAMES})

    def test_names_typed_on_webadmin_are_found_typed_on_webuser(self):
        admin = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(admin.close)
        for account, name in NAMES.items():
            with self.subTest(account=account):
                path = "http://127.0.0.1:%d/Domains/%s/Account/%s/AccountSettings.html" % (
                    self.sites.admin, DOMAIN, account)
                self.assertEqual(admin.open(path), 200)
                self.type_into(admin, "input[name=RealName]", name)
                self.click(admin, "input[name=Update]", "document.body.innerText.includes('Updated')")
                self.assertEqual(admin.evaluate("document.querySelector('input[name=RealName]').value"), name)

        guest = self.browser.page()
        self.addCleanup(guest.close)
        self.assertEqual(guest.open("http://%s:%d/Directory.html" % (DOMAIN, self.sites.user)), 200)
        self.type_into(guest, "input[name=d000000]", "J\u00fcrg")
        guest.evaluate("document.querySelector('select[name=o000000]').value = '1'; 1")
        self.click(guest, "input[name=Search][value=Search]:not([hidden])", "document.body.innerText.includes('Records found')")
        text = guest.evaluate("document.body.innerText")
        guest.screenshot(os.path.join(SHOTS, "directory-realnames-utf8.png"))
        self.assertIn("Records found: 2", text)
        for account in ("ann", "bob"):
            self.assertIn(NAMES[account], text)
        self.assertNotIn("Joe Brown", text)
        self.assertEqual(guest.errors(), [])


if __name__ == "__main__":
    unittest.main()
