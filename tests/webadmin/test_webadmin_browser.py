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

    def test_routing_table_keeps_a_comment_typed_beyond_the_page_charset(self):
        # The page is ISO-8859-1: a table it can hold stays in Latin-1 bytes; a character beyond
        # it (the browser posts "&#N;") puts the table in UTF-8, shown and stored as typed, and
        # the page posted back unchanged leaves the file as it is.
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open("http://127.0.0.1:%d/Settings/Router.html" % self.sites.admin), 200)
        path = self.sites.server.path("Settings", "Router.data")
        value = "document.querySelector('textarea[name=Router]').value"
        for line, codec in (("<koch> = postmaster ; Küche", "latin-1"), ("<chef> = koch ; Schnee ☃ März", "utf-8")):
            tab.evaluate("const t = document.querySelector('textarea[name=Router]'); t.focus();"
                         "t.selectionStart = t.selectionEnd = t.value.length; 1")
            tab.send("Input.insertText", {"text": line + "\n"})
            typed = tab.evaluate(value)
            tab.evaluate("window.leaving = true; document.querySelector('input[name=Update]').click(); 1")
            tab.wait_for("!window.leaving && document.readyState == 'complete'")
            self.assertIn("Updated", tab.evaluate("document.body.innerText"))
            self.assertEqual(tab.evaluate(value), typed)
            with open(path, "rb") as f:
                self.assertEqual(f.read(), typed.replace("\r\n", "\n").encode(codec))
        tab.screenshot(os.path.join(SHOTS, "webadmin-router-utf8.png"))
        tab.evaluate("window.leaving = true; document.querySelector('input[name=Update]').click(); 1")
        tab.wait_for("!window.leaving && document.readyState == 'complete'")
        with open(path, "rb") as f:
            self.assertEqual(f.read(), typed.replace("\r\n", "\n").encode("utf-8"))
        # The table still routes.
        self.assertEqual(tab.open("http://127.0.0.1:%d/Settings/Router.html?TestType=1&TestAddress=chef&Test=Test"
                                  % self.sites.admin), 200)
        self.assertIn("Routed to", tab.evaluate("document.body.innerText"))
        self.assertEqual(tab.errors(), [])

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
