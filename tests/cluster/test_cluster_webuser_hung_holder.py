"""WebUser through the frontend (tests/net/clusterrig.py) while the backend that holds the account
hangs (SIGSTOP: its system still takes the connection and the request): an open session's next
page and a new login are answered by the frontend once the relay's wait for an owed answer is over
(the "Session ended" page with a 5xx status, the login page with the reason), not after an hour;
an account on the other backend is served meanwhile; once the holder goes on, the user logs in
again. One run in Chromium, as a user clicks and types (screenshots kept)."""

import contextlib
import os
import re
import signal
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
import netrig  # noqa: E402
from pelum_browser import SHOTS, Browser  # noqa: E402
from pelum_server import wait_until  # noqa: E402
from test_cluster_backend_gone import stopped  # noqa: E402

UNAVAILABLE = clusterrig.available()
# A relay waits 8 s (half of it) for an answer it is owed; the holder is stopped for less than
# the controller takes to give up on it.
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": "16"}
WEB_USER = 2100
DOMAIN = "shared.test"
NAMES = ["ann", "bob", "cyd", "dee", "eve"]
SESSION_LINK = re.compile(r'HREF="/Session/([^/"]+)/[^"]*"')
# Well past the relay's wait, well short of the hour it waited before.
ANSWER_SECONDS = 40


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class WebUserHungHolder(unittest.TestCase):
    def web(self, rig):
        return netrig.NearClient(rig.ns("probe"), WEB_USER, host=rig.ips["frontend1"], host_header=DOMAIN,
                                 timeout=ANSWER_SECONDS)

    def login(self, rig, name):
        """A WebUser login through the frontend: the client (with the session's cookie) and the
        session ID, or None."""
        web = self.web(rig)
        page = web.post("/", {"username": name + "@" + DOMAIN, "password": rig.account_password(name)})
        link = SESSION_LINK.search(page.text) if page.status == 200 else None
        return (web, link.group(1)) if link else None

    def pair(self, rig):
        """Two names the controller directs to different backends: (hung one, healthy one)."""
        holders = {}
        for name in NAMES:
            holders[name] = rig.host_of(rig.holder(name, DOMAIN))
            for other, host in holders.items():
                if host != holders[name] and host in rig.backends and holders[name] in rig.backends:
                    return other, name
        self.fail("every account on one backend: %r" % holders)

    def ask(self, rig, request):
        client = rig.connect("probe", "frontend1", WEB_USER)
        self.addCleanup(client.close)
        client.settimeout(ANSWER_SECONDS)
        client.sendall(request.encode())
        return client

    @staticmethod
    def answer(client):
        data = b""
        try:
            while chunk := client.recv(65536):
                data += chunk
        except socket.timeout:
            raise AssertionError("no answer in %d s: %r" % (ANSWER_SECONDS, data[:200]))
        head, _, body = data.decode("latin-1").partition("\r\n\r\n")
        return head, body

    @contextlib.contextmanager
    def hung(self, rig, host):
        """The host's server stopped, and going on again on the way out."""
        process = rig.servers[host].process
        os.kill(process.pid, signal.SIGSTOP)
        try:
            self.assertTrue(wait_until(lambda: stopped(process.pid), timeout=10))
            yield
        finally:
            os.kill(process.pid, signal.SIGCONT)

    def test_pages_and_logins_of_a_hung_holder_are_answered(self):
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: NAMES}, member_env=SEAM,
                                   controller_env=SEAM, web_user_port=WEB_USER) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            hung, healthy = self.pair(rig)
            (_, hung_session), (healthy_web, healthy_session) = self.login(rig, hung), self.login(rig, healthy)
            holder = rig.host_of(rig.holder(hung, DOMAIN))
            with self.hung(rig, holder):
                # Several of the hung user's pages and a login at once, each on a worker of its own.
                asked = "GET /Session/%s/Hello.html HTTP/1.1\r\nHost: %s\r\n\r\n" % (hung_session, DOMAIN)
                pages = [self.ask(rig, asked) for _ in range(4)]
                form = "username=%s%%40%s&password=%s" % (hung, DOMAIN, rig.account_password(hung))
                login = self.ask(rig, "POST / HTTP/1.1\r\nHost: %s\r\n"
                                      "Content-Type: application/x-www-form-urlencoded\r\n"
                                      "Content-Length: %d\r\n\r\n%s" % (DOMAIN, len(form), form))
                # Meanwhile the other backend's user reads on.
                page = healthy_web.get("/Session/%s/Hello.html" % healthy_session)
                self.assertEqual(page.status, 200)
                self.assertIn(healthy, page.text)
                for client in pages:
                    head, body = self.answer(client)
                    self.assertRegex(head, r"^HTTP/1\.[01] 5\d\d ")
                    self.assertIn("Session ended", body)
                head, body = self.answer(login)
                self.assertRegex(head, r"^HTTP/1\.[01] 200 ")
                self.assertIn('id="password"', body)
                self.assertIn("time-out", body)
            self.assertIsNone(rig.exited(holder))
            self.assertTrue(wait_until(lambda: self.login(rig, hung), timeout=30))

    def test_a_user_in_chromium_is_told_and_logs_in_again(self):
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: NAMES}, member_env=SEAM,
                                   controller_env=SEAM, web_user_port=WEB_USER) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            hung, _ = self.pair(rig)
            with rig.inside("probe"):
                browser = Browser(timeout=ANSWER_SECONDS).start()
            self.addCleanup(browser.stop)
            tab = browser.page()
            base = "http://%s:%d" % (rig.ips["frontend1"], WEB_USER)
            tab.webuser_login(base, hung + "@" + DOMAIN, rig.account_password(hung))
            settings = tab.evaluate("location.href").replace("/Hello.html", "/Settings.html")
            holder = rig.host_of(rig.holder(hung, DOMAIN))
            with self.hung(rig, holder):
                self.assertEqual(tab.open(settings) // 100, 5)
                tab.screenshot(os.path.join(SHOTS, "cluster-webuser-hung-page.png"))
                self.assertEqual(tab.title(), "Session ended")
                self.assertIn("Log in", tab.html())
            # The login form as served, typed in and sent while the holder hangs again (each
            # stop shorter than the member's wait on its controller).
            self.assertEqual(tab.open(base + "/"), 200)
            with self.hung(rig, holder):
                tab.evaluate("document.getElementById('username').focus(); 1")
                tab.send("Input.insertText", {"text": hung + "@" + DOMAIN})
                tab.evaluate("document.getElementById('password').focus(); 1")
                tab.send("Input.insertText", {"text": rig.account_password(hung)})
                tab.evaluate("window.leaving = true; document.forms[0].submit(); 1")
                tab.wait_for("!window.leaving && document.readyState == 'complete'", seconds=ANSWER_SECONDS)
                tab.screenshot(os.path.join(SHOTS, "cluster-webuser-hung-login.png"))
                self.assertIn("time-out", tab.html())
                self.assertTrue(tab.evaluate("!!document.getElementById('password')"))
            self.assertIsNone(rig.exited(holder))
            tab.webuser_login(base, hung + "@" + DOMAIN, rig.account_password(hung))
            again = tab.evaluate("location.href").replace("/Hello.html", "/Settings.html")
            self.assertEqual(tab.open(again), 200)
            self.assertNotEqual(tab.title(), "Session ended")


if __name__ == "__main__":
    unittest.main()
