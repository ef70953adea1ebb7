"""A WebUser page asked through the frontend (tests/net/clusterrig.py) while the backend that holds
the session is killed before it answers (held with SIGSTOP until the frontend's request waits in
its socket, then kill -9): the browser gets an error page from the frontend at once, not a
connection closed without an answer, whether asked with a socket or by Chromium sending a form
of the session (once: the browser has no cause to send it again; its screenshot kept); once the holder is started again a new login through the
frontend opens a session there."""

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
import netrig  # noqa: E402
from pelum_browser import SHOTS, Browser  # noqa: E402
from pelum_server import wait_until  # noqa: E402
from test_cluster_backend_gone import stopped  # noqa: E402

UNAVAILABLE = clusterrig.available()
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": "16"}
WEB_USER = 2100
DOMAIN = "shared.test"
SESSION_LINK = re.compile(r'HREF="/Session/([^/"]+)/[^"]*"')


def waiting_request(rig, host):
    """Whether bytes wait unread on a connection to host's WebUser port (ss in its namespace)."""
    listed = subprocess.run(["ip", "netns", "exec", rig.ns(host), "ss", "-Htn", "state", "established",
                             "( sport = :%d )" % WEB_USER], capture_output=True, text=True, timeout=10).stdout
    return any(int(line.split()[0]) > 0 for line in listed.splitlines() if line.strip())


def session_host(rig):
    """The server that took the frontend's WebUser login: the session's, whichever the
    controller would name for the account now."""
    for host in rig.backends + ["controller"]:
        if re.search(r"HTTP.* Request for /ProxyLogin/ann@", rig.log(host)):
            return host
    return None


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class HolderKilledAnswering(unittest.TestCase):
    @staticmethod
    def login(rig):
        """The session ID of a WebUser login through the frontend, or None."""
        web = netrig.NearClient(rig.ns("probe"), WEB_USER, host=rig.ips["frontend1"], host_header=DOMAIN)
        page = web.post("/", {"username": "ann@" + DOMAIN, "password": rig.account_password("ann")})
        link = SESSION_LINK.search(page.text) if page.status == 200 else None
        return link.group(1) if link else None

    def test_a_page_the_killed_holder_never_answered_is_an_error_page(self):
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann"]}, member_env=SEAM,
                                   web_user_port=WEB_USER) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            session = self.login(rig)
            self.assertIsNotNone(session)
            # A fresh controller sends the first login to a backend, itself only in a later turn.
            holder = wait_until(lambda: session_host(rig), timeout=10)
            self.assertIn(holder, rig.backends)
            process = rig.servers[holder].process
            os.kill(process.pid, signal.SIGSTOP)
            try:
                # A thread still on its way to the stop could take the request itself.
                self.assertTrue(wait_until(lambda: stopped(process.pid), timeout=10))
                client = rig.connect("probe", "frontend1", WEB_USER)
                self.addCleanup(client.close)
                client.sendall(("GET /Session/%s/Hello.html HTTP/1.1\r\nHost: %s\r\n\r\n" % (session, DOMAIN)).encode())
                self.assertTrue(wait_until(lambda: waiting_request(rig, holder), timeout=20))
            finally:
                os.kill(process.pid, signal.SIGKILL)
                os.kill(process.pid, signal.SIGCONT)
            self.assertEqual(rig.exited(holder, 10), -9)
            answer = b""
            client.settimeout(30)
            try:
                while chunk := client.recv(65536):
                    answer += chunk
            except socket.timeout:
                self.fail("no answer: %r" % answer)
            self.assertRegex(answer.decode("latin-1"), r"^HTTP/1\.[01] 5\d\d ")
            rig.restart(holder)
            self.assertTrue(rig.wait_registered(holder, timeout=30))
            self.assertTrue(wait_until(lambda: self.login(rig), timeout=30))


    def test_a_form_sent_from_chromium_while_the_holder_dies_gets_the_error_page(self):
        with clusterrig.ClusterRig(extra_hosts=("probe",), accounts={DOMAIN: ["ann"]}, member_env=SEAM,
                                   web_user_port=WEB_USER) as rig:
            self.assertTrue(rig.wait_registered(timeout=30))
            with rig.inside("probe"):
                browser = Browser().start()
            self.addCleanup(browser.stop)
            tab = browser.page()
            base = "http://%s:%d" % (rig.ips["frontend1"], WEB_USER)
            tab.webuser_login(base, "ann@" + DOMAIN, rig.account_password("ann"))
            settings = tab.evaluate("location.href").replace("/Hello.html", "/Settings.html")
            self.assertEqual(tab.open(settings), 200)
            # A fresh controller sends the first login to a backend, itself only in a later turn.
            holder = wait_until(lambda: session_host(rig), timeout=10)
            self.assertIn(holder, rig.backends)
            process = rig.servers[holder].process
            os.kill(process.pid, signal.SIGSTOP)
            self.assertTrue(wait_until(lambda: stopped(process.pid), timeout=10))

            def kill_once_asked():
                try:
                    wait_until(lambda: waiting_request(rig, holder), timeout=20)
                finally:
                    os.kill(process.pid, signal.SIGKILL)
                    os.kill(process.pid, signal.SIGCONT)
            killer = threading.Thread(target=kill_once_asked)
            killer.start()
            mark = rig.servers["frontend1"].log_mark()
            try:
                tab.evaluate("window.leaving = true; document.querySelector('input[name=Update]').click(); 1")
                shown = wait_until(lambda: tab.evaluate(
                    "!window.leaving && document.readyState == 'complete' && document.title"), timeout=30)
            finally:
                killer.join(30)
                tab.screenshot(os.path.join(SHOTS, "cluster-holder-killed-answering.png"))
            self.assertEqual(rig.exited(holder, 10), -9)
            self.assertEqual(shown, "Session ended")
            self.assertIn("Log in", tab.html())
            # Answered, the form is not sent again by the browser, to a holder that might be back.
            asked = re.findall(r"POST /Session/\S+/Settings\.html", rig.servers["frontend1"].log_text_since(mark))
            self.assertEqual(len(asked), 1, asked)


if __name__ == "__main__":
    unittest.main()
