"""WebAdmin of a shared domain on a cluster member that does not hold its accounts: the domain
settings page of a record holding an older value, the access rights page, the account removal
page, and the settings and rules pages of an account a backend holds (a user logged in there)
work on a frontend's WebAdmin as on a single server, and what they change is what the controller
and the other members then see. Headless Chromium in a namespace of the rig fills and sends the
settings form (screenshot under the build tree)."""

import imaplib
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
from pelum_browser import SHOTS, Browser  # noqa: E402
from pelum_web import WebClient  # noqa: E402

UNAVAILABLE = clusterrig.available()
ADMIN_PORT = 8010
RESULT = re.compile(r"<Font color=#[0-9A-F]+>([^<]*)</FONT>", re.I)


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class MemberWebAdmin(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        rig = clusterrig.ClusterRig(backends=1, frontends=1, extra_hosts=("probe",), start_members=False,
                                    accounts={"shared.test": ["ann", "bob", "cy", "dee", "eve"]})
        cls.rig = rig.__enter__()
        cls.addClassCleanup(rig.close)
        frontend = rig.servers["frontend1"]
        frontend.write_settings("HTTP", {"AdminListener": clusterrig.listener(ADMIN_PORT, rig.ips["frontend1"])["Listener"]})
        # The shared domain holds a key an older server stored, which a command would refuse
        # as new: written into the controller's file while it is down.
        rig.servers["controller"].stop()
        with open(os.path.join(rig.shared, "shared.test", "Settings", "domain.settings"), "w") as f:
            f.write("{OlderKey = kept;}\n")
        rig.start_server("controller")
        for host in rig.members:
            rig.start_server(host)
        assert rig.wait_registered()

    def web(self):
        rig = self.rig
        return WebClient(ADMIN_PORT, rig.ips["frontend1"], user="postmaster", password=rig.passwords["frontend1"])

    def test_rights_page_stores_on_the_controller(self):
        path = "/Domains/shared.test/AccountRights/ann.html"
        with self.rig.inside("probe"):
            web = self.web()
            self.assertEqual(web.get(path).status, 200)
            updated = web.form(path, {"Update": "1", "Domain": "1", "CanCreateGroups": "1"})
        self.assertEqual(RESULT.search(updated.text).group(1), "Updated")
        for host in ("controller", "backend1", "frontend1"):
            with self.subTest(host=host):
                self.assertEqual(self.rig.admin_value(host, "GETACCOUNTRIGHTS ann@shared.test"), ["Domain", "CanCreateGroups"])

    def test_domain_page_saves_a_record_holding_an_older_value(self):
        # The member's page stores the whole record on the controller, the older key with it.
        path = "/Domains/shared.test/DomainSettings.html"
        with self.rig.inside("probe"):
            saved = self.web().submit(path, {"WebBanner": "from the member"}, button="Update")
        self.assertEqual(RESULT.search(saved.text).group(1), "Updated")
        for host in ("controller", "frontend1"):
            with self.subTest(host=host):
                settings = self.rig.admin_value(host, "GETDOMAIN shared.test")
                self.assertEqual((settings.get("WebBanner"), settings.get("OlderKey")), ("from the member", "kept"))

    def test_removal_page_removes_the_shared_account(self):
        path = "/Domains/shared.test/AccountRemove/bob.html"
        with self.rig.inside("probe"):
            web = self.web()
            confirm = web.get(path)
            self.assertEqual(confirm.status, 200)
            self.assertIn("bob", confirm.text)
            removed = web.form(path, {"Remove": "Remove"})
            self.assertIn("<TITLE>Account bob removed</TITLE>", removed.text)
            # Gone, the page is gone too.
            self.assertEqual(web.get(path).status, 404)
        for host in ("controller", "backend1", "frontend1"):
            with self.subTest(host=host):
                self.assertNotIn("bob", self.rig.admin_value(host, "LISTACCOUNTS shared.test"))
        self.assertFalse(os.path.exists(os.path.join(self.rig.shared, "shared.test", "bob.macnt")))

    def logged_in(self, name):
        """An IMAP session of the account on backend1, which then holds it (or the controller,
        where it was directed)."""
        rig = self.rig
        with rig.inside("probe"):
            imap = imaplib.IMAP4(rig.ips["backend1"], rig.PORTS["IMAP"], timeout=30)
        imap.login(name + "@shared.test", rig.account_password(name))
        imap.select("INBOX")
        self.assertIn(rig.host_of(rig.holder(name, "shared.test")), ("backend1", "controller"))
        return imap

    def test_settings_page_stores_on_the_holder(self):
        rig = self.rig
        imap = self.logged_in("cy")
        try:
            path = "/Domains/shared.test/Account/cy/AccountSettings.html"
            with rig.inside("probe"):
                stored = self.web().submit(path, {"RealName": "Cy Young", "Password": "pw-new"}, button="Update")
            self.assertEqual(RESULT.search(stored.text).group(1), "Updated")
            self.assertEqual(imap.noop()[0], "OK")
        finally:
            imap.logout()
        for host in ("controller", "backend1", "frontend1"):
            with self.subTest(host=host):
                self.assertEqual(self.rig.admin_value(host, "GETACCOUNT cy@shared.test").get("RealName"), "Cy Young")
        with rig.inside("probe"):
            imap = imaplib.IMAP4(rig.ips["frontend1"], rig.PORTS["IMAP"], timeout=30)
        try:
            self.assertEqual(imap.login("cy@shared.test", "pw-new")[0], "OK")
        finally:
            imap.logout()

    def test_rules_page_reads_and_stores_on_the_holder(self):
        rig = self.rig
        imap = self.logged_in("dee")
        try:
            path = "/Domains/shared.test/Account/dee/Rules.html"
            with rig.inside("probe"):
                web = self.web()
                self.assertIsNone(RESULT.search(web.get(path).text))
                made = web.form(path, {"NewName": "tofolder", "Create": "1"})
                self.assertEqual(RESULT.search(made.text).group(1), "Created")
                self.assertIn("tofolder", web.get(path).text)
        finally:
            imap.logout()
        for host in ("controller", "backend1", "frontend1"):
            with self.subTest(host=host):
                self.assertEqual(self.rig.admin_value(host, "GETACCOUNTRULES dee@shared.test")[0][1], "tofolder")

    def test_settings_form_sent_from_chromium(self):
        rig = self.rig
        imap = self.logged_in("eve")
        try:
            with rig.inside("probe"):
                browser = Browser().start()
            self.addCleanup(browser.stop)
            tab = browser.page(authorization=("postmaster", rig.passwords["frontend1"]))
            url = "http://%s:%d/Domains/shared.test/Account/eve/AccountSettings.html" % (rig.ips["frontend1"], ADMIN_PORT)
            self.assertEqual(tab.open(url), 200)
            tab.evaluate("document.querySelector('input[name=RealName]').value = 'Eve Online'; "
                         "window.leaving = true; document.querySelector('input[name=Update]').click(); 1")
            self.assertTrue(tab.wait_for("!window.leaving && document.readyState == 'complete'"))
            tab.screenshot(os.path.join(SHOTS, "cluster-member-account-settings.png"))
            self.assertIn("Updated", tab.html())
            self.assertEqual(tab.evaluate("document.querySelector('input[name=RealName]').value"), "Eve Online")
        finally:
            imap.logout()
        self.assertEqual(self.rig.admin_value("controller", "GETACCOUNT eve@shared.test").get("RealName"), "Eve Online")


if __name__ == "__main__":
    unittest.main()
