"""Sign-up in headless Chromium as a stranger goes through it: the login page's link, the form
with a non-ASCII real name and password typed in, the names and passwords it refuses, and the new
account's session, whose compose page shows the real name; the account then logs in over IMAP and
POP3 with the password typed. A domain with sign-up off shows no link and refuses the page and its
POST. Screenshots go to the build tree's screenshots/ folder."""

import os
import socket
import unittest

from pelum_browser import SHOTS, Browser, BrowserChecks, WebUserTabs, start_browser_and_sites
from pelum_plist import read_plist

DOMAIN = "join.test"
OFF = "closed.test"
PASSWORD = "Pässwört-9"


class SignupInChromium(WebUserTabs, BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rules = "--host-resolver-rules=MAP %s 127.0.0.1, MAP %s 127.0.0.1" % (DOMAIN, OFF)
        start_browser_and_sites(cls, Browser(args=[rules]), modules={"IMAP": {}, "POP": {}})
        cls.sites.cli("CREATEDOMAIN " + DOMAIN, "UPDATEDOMAIN %s {AutoSignup = YES;}" % DOMAIN,
                      "CREATEDOMAIN " + OFF, "CREATEACCOUNT keeper@%s {Password = keeper-pw;}" % DOMAIN,
                      "CREATEACCOUNT taken@%s {Password = taken-pw;}" % DOMAIN)
        cls.base = "http://%s:%d" % (DOMAIN, cls.sites.user)

    def shot(self, tab, name):
        tab.screenshot(os.path.join(SHOTS, "webuser-signup-%s.png" % name))

    def text(self, tab):
        return tab.evaluate("document.body ? document.body.innerText : ''")

    def sign_up(self, name, real, password, again=None, recovery=""):
        """Fills the form from the login page's link and sends it; the tab after the answer."""
        tab = self.browser.page(isolated=True)
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(self.base + "/"), 200)
        self.click(tab, "a[href='/Signup.html']", "document.getElementById('username') != null")
        for field, value in (("username", name), ("RealName", real), ("password1", password),
                             ("password2", password if again is None else again), ("ForgotPassword", recovery)):
            self.type_into(tab, "#" + field, value)
        self.click(tab, "input[name=Signup]")
        return tab

    def stored(self, name):
        path = self.sites.server.path("Domains", DOMAIN, name + ".macnt", "account.settings")
        return read_plist(path) if os.path.exists(path) else None

    def login_lines(self, module, lines):
        """The answer to the last of the lines sent to the module's port, after its greeting."""
        with socket.create_connection(("127.0.0.1", self.sites.ports[module]), timeout=30) as connection:
            replies = connection.makefile("rb")
            replies.readline()
            for line in lines:
                connection.sendall(line.encode("utf-8") + b"\r\n")
                answer = replies.readline()
        return answer

    def compose_from(self, tab):
        self.click(tab, "a[href$='/Compose.html']")
        return tab.evaluate("(document.querySelector('[name=From]') || {}).value || document.body.innerText")

    def test_a_stranger_signs_up_and_logs_in_everywhere(self):
        tab = self.sign_up("Zoe", " Zoë Łukasiewicz ", PASSWORD, recovery="keeper@" + DOMAIN)
        tab.wait_for("location.pathname.endsWith('/Hello.html')")
        self.shot(tab, "landed")
        self.assertIn("zoe@" + DOMAIN, self.text(tab))
        self.assertIn("Zoë Łukasiewicz", self.compose_from(tab))
        self.shot(tab, "compose")
        settings = self.stored("zoe")
        self.assertEqual(settings["RealName"].encode("latin-1").decode("utf-8"), "Zoë Łukasiewicz")
        self.assertEqual(settings["RecoverPassword"], "keeper@" + DOMAIN)
        self.assertNotIn(PASSWORD.encode("utf-8").decode("latin-1"), settings["Password"])
        self.assertTrue(self.login_lines("IMAP", ['a LOGIN zoe@%s "%s"' % (DOMAIN, PASSWORD)]).startswith(b"a OK"))
        self.assertTrue(self.login_lines("POP", ["USER zoe@" + DOMAIN, "PASS " + PASSWORD]).startswith(b"+OK"))
        self.assertTrue(self.login_lines("POP", ["USER zoe@" + DOMAIN, "PASS Passwort-9"]).startswith(b"-ERR"))
        log = self.sites.server.log_text() + self.sites.server.stdout_text()
        self.assertIn("signed up", log)
        for form in (PASSWORD, PASSWORD.encode("utf-8").decode("latin-1"), "P%C3%A4ssw"):
            self.assertNotIn(form, log)

    def test_refused_names_and_passwords(self):
        cases = (("TAKEN", "pw-1234x", None, "this name is not available"),
                 ("a/b", "pw-1234x", None, "illegal name for an account"),
                 ("..", "pw-1234x", None, "illegal name for an account"),
                 ("mary jane", "pw-1234x", None, "illegal name for an account"),
                 ("emptypw", "", None, "incorrect password string"),
                 ("mismatch", "pw-1234x", "pw-1234y", "two passwords are not the same"))
        for name, password, again, refusal in cases:
            with self.subTest(name=name):
                tab = self.sign_up(name, "Refused One", password, again)
                self.assertTrue(tab.evaluate("location.pathname == '/Signup.html'"))
                self.assertIn(refusal, self.text(tab))
                self.check_dom(tab, [refusal], name)
                if name == "mismatch":
                    self.shot(tab, "refused")
                if name != "TAKEN":
                    self.assertIsNone(self.stored(name.lower()))

    def test_a_long_real_name_is_cut_between_characters(self):
        # Typed within the field's 100 characters, but longer than the 100 bytes kept: an odd
        # byte count puts the cut inside a letter.
        real = "a" + "Я" * 60
        tab = self.sign_up("longname", real, "pw-1234x")
        tab.wait_for("location.pathname.endsWith('/Hello.html')")
        stored = self.stored("longname")["RealName"].encode("latin-1")
        self.assertEqual(stored.decode("utf-8"), "a" + "Я" * 49)
        shown = self.compose_from(tab)
        self.shot(tab, "long-name")
        self.assertIn("a" + "Я" * 49, shown)
        self.assertNotIn("\ufffd", shown)

    def test_sign_up_off_is_refused_not_just_hidden(self):
        tab = self.browser.page(isolated=True)
        self.addCleanup(tab.close)
        off = "http://%s:%d" % (OFF, self.sites.user)
        self.assertEqual(tab.open(off + "/"), 200)
        self.assertEqual(tab.evaluate("document.querySelectorAll('a[href=\"/Signup.html\"]').length"), 0)
        self.assertEqual(tab.open(off + "/Signup.html"), 404)
        self.shot(tab, "off")
        # The form of the other domain, posted here from the page of this one.
        posted = tab.send("Runtime.evaluate", {"awaitPromise": True, "returnByValue": True, "expression": """
            fetch('/Signup.html', {method: 'POST', body: new URLSearchParams({Signup: 'Sign up',
                username: 'sneaky', password1: 'pw-1234x', password2: 'pw-1234x', RealName: '',
                ForgotPassword: ''})}).then(r => r.status)"""})["result"]["value"]
        self.assertEqual(posted, 404)
        self.assertFalse(os.path.exists(self.sites.server.path("Domains", OFF, "sneaky.macnt")))


if __name__ == "__main__":
    unittest.main()
