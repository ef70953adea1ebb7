"""The domain list in headless Chromium with its aliases shown, as an administrator asks for
it: the rows are the first ones by name among the domains and all aliases, whatever order the
aliases were made in."""

import os
import unittest

from pelum_browser import SHOTS, BrowserChecks, WebUserTabs, start_browser_and_sites


class DomainListWithAliases(BrowserChecks, WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEDOMAIN zed.test", "CREATEDOMAIN alpha.test",
                      # made first, so first in the table, but last by name
                      "SETDOMAINALIASES zed.test (%s)" % ", ".join("yy%02d.test" % i for i in range(12)),
                      "SETDOMAINALIASES alpha.test (beta.test)")

    def test_the_first_rows_by_name_of_domains_and_aliases(self):
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open("http://127.0.0.1:%d/Domains/Domains.html" % self.sites.admin), 200)
        tab.evaluate("document.querySelector('select[name=Limit]').value = '10'; "
                     "document.querySelector('input[name=ShowAliases]').checked = true; 1")
        self.click(tab, "input[name=Display]")
        tab.screenshot(os.path.join(SHOTS, "domain-list-aliases.png"))
        rows = tab.evaluate("Array.from(document.querySelectorAll('tr')).filter(r => r.cells.length > 1 && "
                            "r.innerText.includes('Settings')).map(r => r.cells[0].innerText.trim())")
        main = tab.evaluate("document.querySelector('td b').innerText")
        names = ["alpha.test", "zed.test", "beta.test", main] + ["yy%02d.test" % i for i in range(12)]
        self.assertEqual(rows, sorted(names)[:10])
        self.assertEqual(tab.errors(), [])


if __name__ == "__main__":
    unittest.main()
