"""The operator's actions on a host queue and on queued messages, as an administrator meets
them: mail waits for a host that refuses connections (a closed port) and for one that accepts
and never speaks (it stays active). Reject in Chromium on a page that has gone stale (new mail
came meanwhile) is refused and fails nothing; Release and Reject that find nothing to act on
say why; a fresh Reject fails what waits once, resent it does nothing; each failed message
gives its sender one report, a null sender none, also when removed from the queue list, and a
removal resent says that its messages are gone."""

import mailbox
import os
import re
import shutil
import smtplib
import socket
import threading
import unittest
import urllib.parse

from pelum_browser import SHOTS, Browser, BrowserChecks
from pelum_server import MailServer, free_port, stop_and_remove, tear_down_if_failed, wait_until
from pelum_web import WebClient, form_token

PASSWORD_LINE = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
STALE = "new mail has come for the host since the page was shown"
BUSY = "the host is being delivered to now"
NOTHING = "no mail waits for this host"


class QueueActions(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = None
        cls.silent = socket.socket()
        cls.silent.bind(("127.0.0.1", 0))
        cls.silent.listen(8)
        cls.held = []
        threading.Thread(target=cls.hold_connections, daemon=True).start()
        with tear_down_if_failed(cls):
            cls.closed = free_port()
            server = cls.server = MailServer()
            server.start()
            server.stop()
            cls.password = PASSWORD_LINE.findall(server.stdout_text())[0]
            cls.smtp, cls.admin = free_port(), free_port()

            def listen(port):
                return {"MaxInputChannels": "10", "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}
            server.write_settings("SMTP", {"VerifyReturnPath": "nobody", "Listener": listen(cls.smtp)})
            server.write_settings("HTTP", {"AdminListener": listen(cls.admin),
                                           "UserListener": {"MaxInputChannels": "0", "Ports": []}})
            server.start()
            if not server.wait_for_log(r"accepting connections on port %d\(" % cls.admin, 30):
                raise AssertionError("WebAdmin did not listen")
            with smtplib.SMTP("127.0.0.1", cls.smtp, timeout=30) as client:
                client.ehlo("client.example")
                cls.sender = "postmaster@" + client.ehlo_resp.split(b"\n")[0].split()[0].decode()
            cls.web = WebClient(cls.admin, user="postmaster", password=cls.password)

    @classmethod
    def hold_connections(cls):
        while True:
            try:
                cls.held.append(cls.silent.accept()[0])
            except OSError:
                return

    @classmethod
    def tearDownClass(cls):
        stop_and_remove(cls.server)
        cls.silent.close()
        for connection in cls.held:
            connection.close()

    # Helpers.
    def send(self, sender, local, subject, port=None):
        recipient = "%s%%far.test@127.0.0.1.%d.smtp" % (local, port or self.closed)
        text = "From: someone\r\nSubject: %s\r\n\r\nbody\r\n" % subject
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=30) as client:
            client.sendmail(sender, [recipient], text)

    def host_path(self, port=None):
        return "/Monitors/SMTPHost/%s.html" % urllib.parse.quote("127.0.0.1:%d" % (port or self.closed))

    def queued(self):
        return set(re.findall(r'<A HREF="Message/(\d+)\.html">', self.web.get("/Monitors/Queue.html").text))

    def numbers_on_host(self, count):
        """The message numbers the host page lists, once it lists count of them."""
        def listed():
            found = re.findall(r'<A HREF="\.\./Message/(\d+)\.html"', self.web.get(self.host_path()).text)
            return found if len(found) == count else None
        found = wait_until(listed, 30, 0.2)
        self.assertIsNotNone(found)
        return found

    def reports(self):
        """The subjects of the delivery reports in the postmaster's INBOX."""
        path = self.server.path("Accounts", "postmaster.macnt", "INBOX.mbox")
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path)
        try:
            return [m["Subject"] for m in box]
        finally:
            box.close()

    def result(self, page):
        """The page's result line (empty when none)."""
        found = re.search(r"<P>(?:<Font color=#[0-9A-F]+>)?([^<]*)(?:</FONT>)?</P>", page)
        return found.group(1) if found else ""

    # The steps.
    def test_host_actions_act_once_on_what_was_shown(self):
        self.send(self.sender, "first", "first for the host")
        self.send("", "bounce", "from a null sender")
        self.numbers_on_host(2)

        # The host page as the browser got it, then new mail, then the operator's click.
        binary = shutil.which("chromium")
        if binary is None:
            self.skipTest("no chromium")
        browser = Browser(binary=binary).start()
        self.addCleanup(browser.stop)
        tab = browser.page(authorization=("postmaster", self.password))
        base = "http://127.0.0.1:%d" % self.admin
        self.assertEqual(tab.open(base + self.host_path()), 200)
        stale_fields = {"Reject": "Reject", "RejText": "",
                        "RejSeen": tab.evaluate("document.querySelector('[name=RejSeen]').value")}
        self.send(self.sender, "late", "came after the page")
        shown = self.numbers_on_host(3)
        tab.evaluate("window.leaving = true; document.querySelector('[name=Reject]').click(); 1")
        tab.wait_for("!window.leaving && document.readyState == 'complete'")
        self.assertIn(STALE, tab.evaluate("document.body.innerText"))
        os.makedirs(SHOTS, exist_ok=True)
        tab.screenshot(os.path.join(SHOTS, "webadmin-host-reject-stale.png"))
        self.assertTrue(set(shown) <= self.queued())

        # The silent host holds its mail in delivery.
        self.send(self.sender, "silent", "to the silent host", port=self.silent.getsockname()[1])
        silent = self.host_path(self.silent.getsockname()[1])
        self.assertTrue(wait_until(lambda: "State: Active" in self.web.get(silent).text, 30, 0.2))
        page = self.web.get(self.host_path()).text
        token = form_token(page)
        fresh_fields = {"Reject": "Reject", "RejText": "",
                        "RejSeen": re.search(r'NAME="RejSeen" VALUE="(\d+)"', page).group(1)}
        cases = [
            ("stale page resent", self.host_path(), stale_fields, STALE, True),
            ("release of a host in delivery", silent, {"Release": "Release Now"}, BUSY, True),
            ("reject of a host in delivery", silent, {"Reject": "Reject", "RejText": ""}, BUSY, True),
            ("release of an unknown host", "/Monitors/SMTPHost/nowhere.test.html", {"Release": "Release Now"},
             NOTHING, True),
            ("reject of the page shown", self.host_path(), fresh_fields, "", False),
            ("the same reject resent", self.host_path(), fresh_fields, NOTHING, False),
        ]
        for name, path, fields, refusal, kept in cases:
            with self.subTest(name):
                answer = self.web.post(path, fields, token=token)
                self.assertEqual(answer.status, 200)
                if refusal:
                    self.assertIn(refusal, self.result(answer.text))
                else:
                    self.assertEqual(self.result(answer.text), "")
                if kept:
                    self.assertTrue(set(shown) <= self.queued())
                else:
                    self.assertTrue(wait_until(lambda: not set(shown) & self.queued(), 30, 0.2))

        # One report for each message with a sender, none for the null sender.
        expected = ["Undeliverable mail: came after the page", "Undeliverable mail: first for the host"]
        self.assertTrue(wait_until(lambda: len(self.reports()) >= 2, 30, 0.2))
        self.assertEqual(sorted(self.reports()), expected)

        # Removed from the queue list: a null sender's message fails and reports to nobody.
        self.send("", "removed", "removed, null sender")
        self.send(self.sender, "removed", "removed, with a sender")
        removed = self.numbers_on_host(2)
        removal = [("Remove", "Remove")] + [("DMsg", n) for n in removed]
        token = form_token(self.web.get("/Monitors/Queue.html").text)
        answer = self.web.post("/Monitors/Queue.html", removal, token=token)
        self.assertIn("2 message(s) removed, 2 recipient(s) failed<", answer.text)
        self.assertTrue(wait_until(lambda: len(self.reports()) >= 3, 30, 0.2))
        self.assertTrue(wait_until(lambda: not set(removed) & self.queued(), 30, 0.2))
        # Resent, it removes nothing and says so.
        again = self.web.post("/Monitors/Queue.html", removal, token=token)
        self.assertIn("0 message(s) removed, 0 recipient(s) failed; 2 message(s) were no longer in the queue<",
                      again.text)
        self.assertEqual(sorted(self.reports()), sorted(expected + ["Undeliverable mail: removed, with a sender"]))
        tab.close()


if __name__ == "__main__":
    unittest.main()
