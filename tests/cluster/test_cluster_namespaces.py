"""Member servers of a cluster on the cluster rig (tests/net/clusterrig.py), each in its own
network namespace: IMAP, POP, PWD and SMTP AUTH logins through the frontend end on the server the
controller names as the account's holder (a backend, or the controller itself in its turn), an
ACAP session through the frontend stores and finds its entries on the holder, and
an IMAP login on a backend that does not hold it is relayed there, a domain alert the holder
answers IMAP and POP logins with reaches the clients, and a large message goes
through the frontend's relay both ways unchanged; a WebUser login through the frontend, whether
the browser names the domain or the frontend's address, opens a session on the holder whose pages
the frontend relays, named in the path or by its parameter;
a shared domain's WebAdmin files written and read on members are the controller's, the same
bytes, and a domain administrator is refused them; an account's mailbox list asked on another
server, whole or filtered, is the one its holder gives. The members' time-outs are shortened through
their test seam."""

import base64
import imaplib
import os
import poplib
import re
import smtplib
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
import netrig  # noqa: E402
from pelum_acap import ACAPClient  # noqa: E402
from pelum_pwd import PWDAdmin, PWDLines  # noqa: E402

UNAVAILABLE = clusterrig.available()
# Receiver read time-out 16 s: a keep-alive every 2 s, an update poll every 4 s.
SEAM = {"PELUM_TEST_CLUSTER_TIMEOUT_SECONDS": "16"}
PORTS = clusterrig.ClusterRig.PORTS
WEB_USER = 2100
SESSION_LINK = re.compile(r'HREF="/Session/([^/"]+)/[^"]*"')


def members_run(rig):
    return rig.wait_log("backend1", r"CLUSTER \(SLAVE, controller=", timeout=10) is not None


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class ClusterThroughMembers(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        cls.rig = clusterrig.ClusterRig(
            extra_hosts=("probe", "client"), member_env=SEAM, web_user_port=WEB_USER,
            accounts={"shared.test": ["ann", "bob", "carl", "wadm"]}).__enter__()
        cls.addClassCleanup(cls.rig.close)
        if not members_run(cls.rig):
            raise unittest.SkipTest("member servers do not speak to their controller here")
        assert cls.rig.wait_registered(), "members did not register"

    def imap(self, host, name):
        with self.rig.inside("client"):
            imap = imaplib.IMAP4(self.rig.ips[host], PORTS["IMAP"], timeout=30)
        imap.login(name + "@shared.test", clusterrig.ClusterRig.account_password(name))
        self.assertEqual(imap.select("INBOX")[0], "OK")
        return imap

    def pop(self, host, name):
        with self.rig.inside("client"):
            pop = poplib.POP3(self.rig.ips[host], PORTS["POP"], timeout=30)
        pop.user(name + "@shared.test")
        pop.pass_(clusterrig.ClusterRig.account_password(name))
        pop.stat()
        return pop

    def pwd(self, host, name):
        with self.rig.inside("client"):
            pwd = PWDLines(PORTS["PWD"], self.rig.ips[host])
        self.assertTrue(pwd.ask("USER %s@shared.test" % name).startswith("300 "))
        return pwd, pwd.ask("PASS " + clusterrig.ClusterRig.account_password(name))

    def served(self, account, via):
        """Log patterns: the backend's line for a login relayed by via, and via's own."""
        ip = self.rig.ips
        return (r"'%s@shared.test' connected from \[%s\].* via \[%s\]" % (account, re.escape(ip["client"]), re.escape(ip[via])),
                r"'%s@shared.test' linked from \[%s\].* to \[%%s\]" % (account, re.escape(ip["client"])))

    def holder_host(self, account):
        # The controller takes its turn among the backends when it directs a frontend's login.
        host = self.rig.host_of(self.rig.holder(account, "shared.test"))
        self.assertIn(host, self.rig.backends + ["controller"], account)
        return host

    def test_imap_pop_and_pwd_logins_through_the_frontend_reach_the_holder(self):
        rig = self.rig
        imap = self.imap("frontend1", "ann")
        pop = self.pop("frontend1", "bob")
        pwd, reply = self.pwd("frontend1", "carl")
        try:
            self.assertEqual(reply, "200 connected to backend server")
            # The lines now go to carl's session on the backend.
            self.assertEqual(pwd.ask("NOOP"), "200 cool")
            for account in ("ann", "bob", "carl"):
                with self.subTest(account=account):
                    holder = self.holder_host(account)
                    at_backend, at_frontend = self.served(account, "frontend1")
                    self.assertTrue(rig.wait_log(holder, at_backend, 10))
                    self.assertTrue(rig.wait_log("frontend1", at_frontend % re.escape(rig.ips[holder]), 10))
            # A login on the other backend goes on to the holder.
            holder = self.holder_host("ann")
            other = [b for b in rig.backends if b != holder][0]
            direct = self.imap(other, "ann")
            at_backend, at_other = self.served("ann", other)
            self.assertTrue(rig.wait_log(other, at_other % re.escape(rig.ips[holder]), 10))
            self.assertTrue(rig.wait_log(holder, at_backend, 10))
            direct.logout()
        finally:
            imap.logout()
            pop.quit()
            pwd.close()
        for backend in rig.backends:
            self.assertNotRegex(rig.log(backend), r"'carl@shared.test' .*Error|failed to open 'ann")
        self.assertNotRegex(rig.log("frontend1"), r"SLAVE .*accounts cannot be opened")

    def test_the_acap_session_through_the_frontend_reaches_the_holder(self):
        rig = self.rig
        with rig.inside("client"):
            acap = ACAPClient(rig.ips["frontend1"], PORTS["ACAP"], timeout=30)
        try:
            login = acap.login("ann@shared.test", clusterrig.ClusterRig.account_password("ann"))
            self.assertEqual((login.status, login.text), ("OK", b"connected to the backend server"))
            self.assertEqual(acap.store(["/addressbook/~/fred", "addressbook.Email", "fred@example.org"]).status, "OK")
            found = acap.search("/addressbook/~/", returns=["addressbook.Email"], criteria="ALL")
            self.assertEqual(found.status, "OK")
            self.assertIn((b"fred", [b"fred@example.org"]), found.entries)
            self.assertEqual(acap.logout().status, "OK")
        finally:
            acap.close()
        holder = self.holder_host("ann")
        at_backend, at_frontend = self.served("ann", "frontend1")
        self.assertTrue(rig.wait_log(holder, r"ACAP.*" + at_backend, 10))
        self.assertTrue(rig.wait_log(holder, r"ACAP.* search for \(addressbook.Email\)", 10))
        self.assertTrue(rig.wait_log("frontend1", r"ACAP.*" + at_frontend % re.escape(rig.ips[holder]), 10))

    def test_an_alert_reaches_clients_logged_in_through_the_frontend(self):
        # The holder answers an IMAP login with the pending alerts ahead of its OK, a POP login
        # with the alert in its reply; the frontend's clients are given them and are logged in.
        # The alert, longer than a short reply line, reaches the members by an update.
        text = "maintenance tonight " * 15
        controller = self.rig.admin("controller")
        stamp = time.strftime("%Y%m%d%H%M%S", time.gmtime(time.time() - 60))
        controller.ok('SETDOMAINALERTS shared.test {%s = "%s";}' % (stamp, text))
        try:
            shown = []
            deadline = time.monotonic() + 30
            while not shown and time.monotonic() < deadline:
                with self.rig.inside("client"):
                    imap = imaplib.IMAP4(self.rig.ips["frontend1"], PORTS["IMAP"], timeout=30)
                imap.login("wadm@shared.test", clusterrig.ClusterRig.account_password("wadm"))
                shown = [t for t in imap.response("OK")[1] if t is not None and t.startswith(b"[ALERT] ")]
                imap.logout()
                if not shown:
                    time.sleep(1)
            self.assertEqual(shown, [b"[ALERT] " + text.encode()])
            # carl's holder may be another member, which has the alert by its own next update.
            alert = b"[ALERT: " + text.encode() + b"]"
            reply = b""
            while alert not in reply and time.monotonic() < deadline:
                with self.rig.inside("client"):
                    pop = poplib.POP3(self.rig.ips["frontend1"], PORTS["POP"], timeout=30)
                pop.user("carl@shared.test")
                reply = pop.pass_(clusterrig.ClusterRig.account_password("carl"))
                pop.quit()
                if alert not in reply:
                    time.sleep(1)
            self.assertIn(alert, reply)
        finally:
            controller.ok("SETDOMAINALERTS shared.test {}")
            controller.close()

    def test_webuser_through_the_frontend(self):
        rig = self.rig
        frontend = rig.ips["frontend1"]
        for host_header in ("shared.test", "%s:%d" % (frontend, WEB_USER)):
            with self.subTest(host=host_header):
                web = netrig.NearClient(rig.ns("client"), WEB_USER, host=frontend, host_header=host_header)
                page = web.post("/", {"username": "bob@shared.test", "password": rig.account_password("bob")})
                self.assertEqual(page.status, 200, page.text)
                link = SESSION_LINK.search(page.text)
                self.assertIsNotNone(link, page.text)
                # The session is the holder's: its code names that server, and the frontend
                # relays its pages.
                holder = self.holder_host("bob")
                self.assertTrue(rig.wait_log(holder, r"HTTP.* Request for /ProxyLogin/bob@shared.test/", 10))
                for path in ("/Session/%s/Hello.html" % link.group(1), "/Account/Hello.html?SID=" + link.group(1)):
                    hello = web.get(path)
                    self.assertEqual(hello.status, 200, (path, hello.text))
                    self.assertIn("bob@shared.test", hello.text, path)

    def test_smtp_auth_through_the_frontend_is_checked_on_the_holder(self):
        rig = self.rig
        for password, reply in ((clusterrig.ClusterRig.account_password("ann"), 235), ("wrong", 535)):
            with self.subTest(password=password):
                with rig.inside("client"):
                    client = smtplib.SMTP(rig.ips["frontend1"], PORTS["SMTP"], timeout=30)
                try:
                    client.ehlo("client.test")
                    token = base64.b64encode(b"\0ann@shared.test\0" + password.encode()).decode()
                    self.assertEqual(client.docmd("AUTH", "PLAIN " + token)[0], reply)
                finally:
                    client.close()
        holder = self.holder_host("ann")
        self.assertTrue(rig.wait_log(holder, r"'ann@shared.test' connected from \[%s\].* via \[%s\]"
                                     % (re.escape(rig.ips["client"]), re.escape(rig.ips["frontend1"])), 10))

    def test_a_large_message_goes_through_the_frontend_unchanged(self):
        # Longer than the relay's buffer many times over, both ways: an APPEND literal in and
        # the FETCH reply out, each line different so that a lost or repeated piece shows.
        lines = [b"Subject: relayed", b""] + [b"%06d " % i + b"abcdefghijklmnopqrstuvwxyz" * 3
                                              for i in range(20000)]
        message = b"\r\n".join(lines) + b"\r\n"
        imap = self.imap("frontend1", "bob")
        try:
            self.assertEqual(imap.create("Relayed")[0], "OK")
            self.assertEqual(imap.append("Relayed", None, None, message)[0], "OK")
            self.assertEqual(imap.select("Relayed")[0], "OK")
            kind, data = imap.fetch("1", "(BODY.PEEK[])")
            self.assertEqual(kind, "OK")
            self.assertTrue(data[0][1] == message, "%d bytes back of %d" % (len(data[0][1]), len(message)))
            imap.close()
            self.assertEqual(imap.delete("Relayed")[0], "OK")
        finally:
            imap.logout()

    def test_a_mailbox_list_asked_elsewhere_is_the_holders(self):
        rig = self.rig
        # The session keeps carl on his holder, so the others must ask it.
        imap = self.imap("frontend1", "carl")
        self.addCleanup(imap.logout)
        for box in ("Work", "Work/Old", "Private"):
            self.assertEqual(imap.create(box)[0], "OK", box)
        holder = self.holder_host("carl")
        filters = ("", ' FILTER "Work*"', ' FILTER "%"')
        expected = {}
        admin = rig.admin(holder)
        try:
            for text in filters:
                expected[text] = sorted(admin.value("LISTMAILBOXES carl@shared.test" + text))
        finally:
            admin.close()
        self.assertEqual(expected[""], ["INBOX", "Private", "Work", "Work/Old"])
        self.assertEqual(expected[' FILTER "Work*"'], ["Work", "Work/Old"])
        for host in [h for h in ["controller"] + rig.backends if h != holder]:
            admin = rig.admin(host)
            try:
                for text in filters:
                    with self.subTest(host=host, filter=text):
                        self.assertEqual(sorted(admin.value("LISTMAILBOXES carl@shared.test" + text)), expected[text])
            finally:
                admin.close()

    def test_shared_webadmin_files_from_a_member(self):
        rig = self.rig
        controller = rig.admin("controller")
        controller.ok("SETACCOUNTRIGHTS wadm@shared.test (Domain, CanCreateWebPages)")
        controller.close()
        one, two = rig.admin("backend1"), rig.admin("backend2")
        try:
            blob = bytes(range(256)) * 4 + b"\x00\r\n"
            one.ok('PUTWEBADMININTERFACE shared.test FILE "Settings/p.gif" DATA "%s"' % base64.b64encode(blob).decode())
            path = os.path.join(rig.shared, "shared.test", "WebAdmin", "Settings", "p.gif")
            with open(path, "rb") as f:
                self.assertEqual(f.read(), blob)
            self.assertEqual(base64.b64decode(two.value('GETWEBADMININTERFACE shared.test FILE "Settings/p.gif"')), blob)
            self.assertIn("p.gif", two.value('LISTWEBADMININTERFACE shared.test PATH "Settings"'))
            self.assertEqual(two.refused('PUTWEBADMININTERFACE shared.test FILE "../p.gif" DATA "eA=="'),
                             "Illegal Web Interface file name")
            two.ok('DELETEWEBADMININTERFACE shared.test FILE "Settings/p.gif"')
            self.assertFalse(os.path.exists(path))
        finally:
            one.close()
            two.close()
        with rig.inside("client"):
            wadm = PWDAdmin(PORTS["PWD"], "wadm@shared.test", clusterrig.ClusterRig.account_password("wadm"),
                            rig.ips["backend1"])
        try:
            self.assertTrue(wadm.login.startswith("200 "), wadm.login)
            for command in ('PUTWEBADMININTERFACE * FILE "Settings/p.gif" DATA "eA=="',
                            'GETWEBADMININTERFACE * FILE "Settings/p.gif"',
                            'DELETEWEBADMININTERFACE * FILE "Settings/p.gif"', "LISTWEBADMININTERFACE *"):
                with self.subTest(command=command):
                    self.assertEqual(wadm.refused(command), "you do not have the required access right")
        finally:
            wadm.close()
        self.assertFalse(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
