"""A large list's subscribers page in headless Chromium: more long addresses pasted into the
import box than a plain form body may carry join, the table's filter finds one, and all of them
selected and unsubscribed leave the list (screenshots under the build tree's screenshots/)."""

import glob
import json
import os
import unittest

from pelum_browser import SHOTS, WebUserTabs, start_browser_and_sites
from test_list_charset_browser import result

DOMAIN = "big.test"
COUNT = 800
# Long enough that the pasted list and the checked boxes each pass 64 KB.
LOCAL = "member-of-the-long-standing-regional-committee-for-coastal-affairs-number-"


class LargeListInChromium(WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.base = "http://127.0.0.1:%d" % cls.sites.user
        cls.sites.cli("CREATEDOMAIN " + DOMAIN, "CREATEACCOUNT owner@%s {Password = owner-pw;}" % DOMAIN,
                      "CREATELIST big@%s FOR owner" % DOMAIN)

    def modes(self):
        path = glob.glob(self.sites.server.path("Domains", DOMAIN, "**", "big.list"), recursive=True)[0]
        with open(path, encoding="utf-8") as f:
            return {line.split("\t")[0]: line.split("\t")[1] for line in f if line.strip()}

    def test_import_filter_and_unsubscribe_all(self):
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        url = "http://127.0.0.1:%d/Domains/%s/List/big/Subscribers.html" % (self.sites.admin, DOMAIN)
        self.assertEqual(tab.open(url), 200)
        tab.evaluate("document.querySelector('select[name=Welcome]').value = "
                     "[...document.querySelectorAll('select[name=Welcome] option')].find(o => o.text == 'silently').value; 1")
        # As pasted: typing this much key by key takes the browser minutes.
        pasted = "\n".join(LOCAL + "%04d@far.test" % i for i in range(COUNT))
        tab.evaluate("document.querySelector('textarea[name=Import]').value = %s; 1" % json.dumps(pasted))
        self.click(tab, "input[name=Create][value=Subscribe]:not([hidden])")
        self.assertIsNone(result(tab), tab.html()[:2000])
        self.assertIn("Showing %d of %d lines" % (COUNT, COUNT), tab.html())
        self.assertEqual(len(self.modes()), COUNT)
        tab.screenshot(os.path.join(SHOTS, "list-large-imported.png"))

        self.type_into(tab, "form[method=GET] input[name=Filter]", LOCAL + "0421")
        self.click(tab, "form[method=GET] input[type=submit]")
        self.assertIn("Showing 1 of %d lines" % COUNT, tab.html())
        self.assertIn(LOCAL + "0421@far.test", tab.html())

        self.assertEqual(tab.open(url), 200)
        self.click(tab, "input[name=SelectAll]")
        self.assertEqual(tab.evaluate("document.querySelectorAll('input[name=Sub]:checked').length"), COUNT)
        self.click(tab, "input[name=unsubscribe]")
        self.assertIsNone(result(tab), tab.html()[:2000])
        modes = self.modes()
        self.assertEqual(len(modes), COUNT)
        self.assertEqual({mode[0] for mode in modes.values()}, {"u"}, list(modes.items())[:3])
        tab.screenshot(os.path.join(SHOTS, "list-large-unsubscribed.png"))

    def test_owner_adds_in_webuser(self):
        tab = self.logged_in("owner@" + DOMAIN, "owner-pw")
        page = tab.evaluate("location.href").replace("/Hello.html", "/Subscribers/big.html")
        self.assertEqual(tab.open(page), 200)
        self.type_into(tab, "input[name=NewName]", "Åsa Öberg <owner@%s>" % DOMAIN)
        self.click(tab, "input[name=Create][value=Subscribe]:not([hidden])")
        self.assertIsNone(result(tab), tab.html()[:2000])
        self.assertIn("owner@" + DOMAIN, self.modes())
        self.assertIn("Åsa Öberg", tab.evaluate("document.body.innerText"))
        tab.screenshot(os.path.join(SHOTS, "list-large-owner.png"))


if __name__ == "__main__":
    unittest.main()
