"""Password recovery in headless Chromium as a user goes through it: the forgotten-password
form, the message with its one-time link (read from the recovery address's INBOX), the link's
page where a new password with non-ASCII letters is typed, a login with it by the login page,
and the same link refused afterwards. While the link's page is open, a step to another site
carries no Referer, so the link does not leak. Screenshots go to the build tree's screenshots/."""

import email
import http.server
import imaplib
import os
import re
import threading
import time
import unittest

from pelum_browser import SHOTS, Browser, BrowserChecks, start_browser_and_sites
from pelum_pwd import PWDAdmin
from pelum_server import free_port
DOMAIN = "rec.test"
LINK = re.compile(r"(http://\S+/Password\.html\?Reset=[0-9a-f]{40})")
NEW_PASSWORD = "Nëu-Pässwort-7"


class Catcher(http.server.BaseHTTPRequestHandler):
    """Another site: remembers the header fields of each page asked of it."""

    seen = []

    def do_GET(self):
        if self.path == "/elsewhere":
            Catcher.seen.append(dict(self.headers))
        body = b"<!DOCTYPE html><title>elsewhere</title><p>elsewhere"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class RecoveryInChromium(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, Browser(args=["--host-resolver-rules=MAP %s 127.0.0.1" % DOMAIN]),
                                modules={"IMAP": {}})
        cls.sites.cli("CREATEDOMAIN " + DOMAIN,
                      "CREATEACCOUNT keeper@%s {Password = keeper-pw;}" % DOMAIN,
                      # "PWDAllowed" stays NO, as in the stock account defaults: the user may not
                      # change a known password, yet a forgotten one is recovered.
                      "CREATEACCOUNT lost@%s {Password = lost-pw; RecoverPassword = \"keeper@%s\";}"
                      % (DOMAIN, DOMAIN))
        cls.other = http.server.ThreadingHTTPServer(("127.0.0.1", free_port()), Catcher)
        threading.Thread(target=cls.other.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.other.server_close)
        cls.addClassCleanup(cls.other.shutdown)
        cls.base = "http://%s:%d" % (DOMAIN, cls.sites.user)

    def type_into(self, tab, element_id, text):
        """Focuses the field and types the text as keyboard input."""
        tab.evaluate("document.getElementById('%s').focus()" % element_id)
        tab.send("Input.insertText", {"text": text})

    def shot(self, tab, name):
        tab.screenshot(os.path.join(SHOTS, "webuser-recovery-%s.png" % name))

    def body_text(self, tab):
        return tab.evaluate("document.body ? document.body.innerText : ''")

    def recovery_link(self):
        box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"], timeout=30)
        try:
            box.login("keeper@" + DOMAIN, "keeper-pw")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                box.select("INBOX")
                numbers = box.search(None, "ALL")[1][0].split()
                if numbers:
                    message = email.message_from_bytes(box.fetch(numbers[-1], "(RFC822)")[1][0][1])
                    self.assertEqual(message["Subject"], "[+] Login information")
                    return LINK.search(message.get_payload()).group(1)
                time.sleep(0.2)
            self.fail("no recovery message arrived")
        finally:
            box.logout()

    def test_forgotten_password_to_new_login(self):
        tab = self.browser.page()
        self.assertEqual(tab.open(self.base + "/"), 200)
        tab.evaluate("document.querySelector('a[href=\"/Password.html\"]').click()")
        tab.wait_for("document.readyState == 'complete' && location.pathname == '/Password.html' "
                     "&& document.getElementById('username') != null")
        self.type_into(tab, "username", "lost")
        self.shot(tab, "ask")
        tab.evaluate("document.querySelector('input[name=Send]').click()")
        tab.wait_for("document.body && document.body.innerText.includes('has been E-mailed')")
        self.shot(tab, "mailed")

        link = self.recovery_link()
        self.assertTrue(link.startswith(self.base + "/"), link)
        self.assertEqual(tab.open(link), 200)
        self.assertIn("New password", self.body_text(tab))
        self.shot(tab, "reset")
        # Away to another site from the link's page: no Referer goes with it.
        Catcher.seen.clear()
        tab.evaluate("location.href = 'http://127.0.0.1:%d/elsewhere'" % self.other.server_port)
        tab.wait_for("document.title == 'elsewhere' && document.readyState == 'complete'")
        self.assertEqual(len(Catcher.seen), 1, Catcher.seen)
        self.assertNotIn("Referer", Catcher.seen[0])

        self.assertEqual(tab.open(link), 200)
        tab.wait_for("location.href == '%s' && document.readyState == 'complete' && "
                     "document.getElementById('password1') != null" % link)
        self.type_into(tab, "password1", NEW_PASSWORD)
        self.type_into(tab, "password2", NEW_PASSWORD)
        tab.evaluate("document.querySelector('input[name=SetPassword]').click()")
        tab.wait_for("document.body && document.body.innerText.includes('the password has been changed')")
        self.shot(tab, "changed")
        admin = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            stored = admin.value("GETACCOUNT lost@" + DOMAIN)["Password"]
        finally:
            admin.close()
        self.assertTrue(stored.startswith("\x02$6$"), repr(stored))

        # The login page takes the new password as it was typed there.
        self.assertEqual(tab.open(self.base + "/"), 200)
        tab.wait_for("document.readyState == 'complete' && document.getElementById('password') != null")
        self.type_into(tab, "username", "lost")
        self.type_into(tab, "password", NEW_PASSWORD)
        tab.evaluate("document.querySelector('input[type=submit]').click()")
        tab.wait_for("document.readyState == 'complete' && document.title == 'Hello'")
        self.assertIn("as lost@" + DOMAIN, self.body_text(tab))
        self.shot(tab, "hello")

        # The link worked once.
        self.assertEqual(tab.open(link), 200)
        self.assertIn("the link is not valid or has expired", self.body_text(tab))
        self.shot(tab, "used")
        self.assertEqual([e for e in tab.errors() if "Content Security Policy" in e], [])
        tab.close()


if __name__ == "__main__":
    unittest.main()
