"""The WebUser login in headless Chromium: the login page, a login by its form, the first page
and the Hello page, logout by the button bar, the session cookies' flags as the browser keeps
them (DevTools Network.getCookies), a hostile "Info" that stays text, and the stock WebUser pages
through tidy. Screenshots go to the build tree's screenshots/ folder."""

import os
import unittest
import urllib.parse

from pelum_browser import SHOTS, BrowserChecks, start_browser_and_sites
from pelum_web import WebClient


class WebUserInChromium(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}")
        cls.base = "http://127.0.0.1:%d" % cls.sites.user

    def submit(self, tab, script):
        """Runs a form submission from DevTools (the pages themselves run no script)."""
        tab.evaluate(script + "; 1")

    def test_login_first_page_and_logout(self):
        tab = self.browser.page()
        self.assertEqual(tab.open(self.base + "/"), 200)
        self.assertEqual(tab.title(), "%s WebUser" % tab.evaluate("document.querySelector('h1').textContent"))
        tab.screenshot(os.path.join(SHOTS, "webuser-login.png"))
        self.submit(tab, "document.getElementById('username').value='ann';"
                         "document.getElementById('password').value='ann-pw';document.forms[0].submit()")
        # The first page's refresh takes the browser to the start page of its session.
        href = tab.wait_for("location.pathname.endsWith('/Hello.html') && location.href")
        self.assertRegex(href, r"/Session/\d+-[0-9A-Za-z]{20}/Hello\.html$")
        tab.wait_for("document.readyState == 'complete' && document.title == 'Hello'")
        self.assertIn("as ann@", tab.evaluate("document.body.innerText"))
        tab.screenshot(os.path.join(SHOTS, "webuser-hello.png"))

        number = href.split("/Session/")[1].split("-")[0]
        cookies = tab.send("Network.getCookies", {"urls": [self.base + "/Session/", self.base + "/Account/"]})["cookies"]
        self.assertEqual(sorted(c["path"] for c in cookies), ["/Account/", "/Session/"])
        for cookie in cookies:
            self.assertEqual(cookie["name"], "WebUser" + number)
            self.assertTrue(cookie["httpOnly"])
            self.assertEqual(cookie["sameSite"], "Strict")
            self.assertFalse(cookie["secure"])  # a plain port; the secure port adds it
            self.assertTrue(cookie["session"])
            self.assertEqual(len(cookie["value"]), 32)
        # Script cannot read them.
        self.assertEqual(tab.evaluate("document.cookie"), "")

        # A hostile Info is shown as text.
        hostile = "<img src=x onerror=document.title='owned'>"
        tab.open(href + "?Info=" + urllib.parse.quote(hostile))
        self.assertEqual(tab.evaluate("document.querySelectorAll('img').length"), 0)
        self.assertIn(hostile, tab.evaluate("document.body.innerText"))
        self.assertEqual(tab.title(), "Hello")

        # Logout by the button bar's form, from a page that shows the mail.
        mailboxes = href.replace("/Hello.html", "/Mailboxes.html")
        self.assertEqual(tab.open(mailboxes), 200)
        self.assertIn("INBOX", tab.evaluate("document.body.innerText"))
        self.submit(tab, "document.querySelector('form[action$=\"/Bye.html\"]').submit()")
        tab.wait_for("document.body && document.body.innerText.includes('has logged out')")
        tab.screenshot(os.path.join(SHOTS, "webuser-bye.png"))
        left = tab.send("Network.getCookies", {"urls": [self.base + "/Session/", self.base + "/Account/"]})["cookies"]
        self.assertEqual(left, [])
        # Back shows that page no more: the browser kept no copy and asks again.
        tab.evaluate("history.back(); 1")
        tab.wait_for("location.href == %r && document.readyState == 'complete'" % mailboxes)
        self.assertIn("Session ended", tab.wait_for("document.body && document.body.innerText"))
        self.assertEqual(tab.open(href), 200)
        self.assertIn("Session ended", tab.evaluate("document.body.innerText"))
        self.assertEqual([e for e in tab.errors() if "Content Security Policy" in e], [])
        tab.close()

    def test_an_account_that_cannot_be_read_is_no_wrong_password(self):
        # The settings file's place taken by a folder while the server was stopped: the account
        # is there and cannot be read.
        self.sites.cli("CREATEACCOUNT cora {Password = cora-pw;}")
        settings = self.sites.server.path("Accounts", "cora.macnt", "account.settings")
        self.sites.server.stop()
        os.rename(settings, settings + ".aside")
        os.mkdir(settings)
        try:
            self.sites.restart()
            tab = self.browser.page()
            self.assertEqual(tab.open(self.base + "/"), 200)
            for field, value in (("username", "cora"), ("password", "cora-pw")):
                tab.evaluate("document.getElementById('%s').focus(); 1" % field)
                tab.send("Input.insertText", {"text": value})
            self.submit(tab, "document.forms[0].submit()")
            text = tab.wait_for("document.readyState == 'complete' && document.getElementById('password') && "
                                "document.body.innerText.includes('failed to read') && document.body.innerText")
            tab.screenshot(os.path.join(SHOTS, "webuser-login-unreadable.png"))
            self.assertIn("failed to read the account settings", text)
            self.assertNotIn("incorrect user name or password", text)
            self.assertNotIn("letter case counts", text)
            # No guess: an address of its own asks more often than its budget of failures allows,
            # and is not held back once the account reads again.
            client = WebClient(self.sites.user, source="127.0.0.41")
            for _ in range(11):
                page = client.post("/", {"username": "cora", "password": "x"})
                self.assertIn("failed to read the account settings", page.text)
        finally:
            os.rmdir(settings)
            os.rename(settings + ".aside", settings)
        page = client.post("/", {"username": "cora", "password": "cora-pw"})
        self.assertIn("URL=/Session/", page.text)
        tab.close()

    def test_pages_pass_tidy(self):
        client = WebClient(self.sites.user)
        page = client.post("/", {"username": "ann", "password": "ann-pw"})
        sid = page.text.split("URL=/Session/")[1].split("/")[0]
        for path in ("/", "/Session/%s/Hello.html" % sid, "/Session/%s/Bye.html" % sid,
                     "/Session/%s/Alerts.html" % sid, "/Session/nothing/Hello.html", "/Redirect/x/y"):
            with self.subTest(path=path):
                got = client.get(path)
                self.assertEqual(got.status, 200)
                self.assert_tidy(got.body)


if __name__ == "__main__":
    unittest.main()
