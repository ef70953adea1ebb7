"""The WebAdmin site in headless Chromium (one browser for the file): the start page and the HTTP
monitor with Basic authorization, their screenshots kept under the build tree, no console error
(a refused script or style included); and the served pages of both sites through tidy."""

import os
import unittest

from pelum_browser import SHOTS, BrowserChecks, start_browser_and_sites
from pelum_web import WebClient


class WebAdminInBrowser(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEDOMAIN example.test", "CREATEACCOUNT mon {Password = mon-pw;}",
                      "SETACCOUNTRIGHTS mon (Monitor)")

    def test_start_page_and_monitor(self):
        tab = self.browser.page(authorization=("mon", "mon-pw"))
        base = "http://127.0.0.1:%d" % self.sites.admin
        self.assertEqual(tab.open(base + "/"), 200)
        self.assertTrue(tab.title().endswith(" WebAdmin"), tab.title())
        self.assertTrue(os.path.getsize(tab.screenshot(os.path.join(SHOTS, "webadmin-default.png"))) > 1000)
        self.assertEqual(tab.open(base + "/Monitors/HTTP.html"), 200)
        self.assertEqual(tab.title(), "HTTP Monitor")
        html = tab.html()
        self.assertIn("mon@", html)
        self.assertIn("/Monitors/HTTP.html", html)
        tab.screenshot(os.path.join(SHOTS, "webadmin-http-monitor.png"))
        self.assertEqual(tab.errors(), [])
        tab.close()
        # Without credentials the browser gets the 401 page.
        anonymous = self.browser.page()
        self.assertEqual(anonymous.open(base + "/Monitors/HTTP.html"), 401)
        anonymous.close()

    def test_served_pages_pass_tidy(self):
        admin = WebClient(self.sites.admin, user="mon", password="mon-pw")
        anonymous = WebClient(self.sites.admin)
        user = WebClient(self.sites.user, host_header="example.test")
        pages = [
            (anonymous, "/", 200), (anonymous, "/Hello.html", 200),
            (anonymous, "/Buttons.html?S=1&R=1", 200), (anonymous, "/Admin/example.test/", 200),
            (anonymous, "/Monitors/HTTP.html", 401), (anonymous, "/nothing.html", 404),
            (admin, "/Monitors/HTTP.html", 200), (admin, "/Monitors/Access.html", 200),
            (admin, "/Settings/x.html", 401), (anonymous, "/Guide/", 200), (anonymous, "/Help/", 200),
            (user, "/nothing.html", 404), (WebClient(self.sites.user, host_header="unknown.invalid"), "/", 503),
        ]
        for client, path, status in pages:
            with self.subTest(path=path, status=status):
                page = client.get(path)
                self.assertEqual(page.status, status)
                self.assert_tidy(page.body)
        buttons = anonymous.get("/Buttons.html?S=1&R=1").text
        self.assertIn("all settings", buttons)
        self.assertNotIn("show all settings", buttons)
        self.assertIn("stop refreshing", buttons)
        self.assertNotIn("^", buttons)


if __name__ == "__main__":
    unittest.main()
