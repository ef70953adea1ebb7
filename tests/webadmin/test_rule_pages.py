"""The server-wide rule pages in the real server: the list page's and the rule page's cases as
one table read back from Rules.settings; a rule made on the pages acting on a message sent
afterwards (smtplib, then imaplib); and an account rule's FingerNotify that names another host
reaching only the account's last login address (Python listeners on port 79 of 127.0.0.1 and
127.0.0.2, in a network namespace of the test's own where it may make one)."""

import ctypes
import imaplib
import os
import shutil
import smtplib
import subprocess
import time
import unittest

from admin_pages import field, form_fields, result, with_fields
from pelum_plist import read_plist
from pelum_server import free_port, wait_until
from pelum_web import ConnectionCounter, WebClient, WebSites, form_token

RULES = "/Settings/Rules.html"


def menu_index(text, name, label):
    """The value of the option labelled label in the SELECT named name."""
    select = text.split('<SELECT NAME="%s">' % name, 1)[1].split("</SELECT>", 1)[0]
    for value, shown in __import__("re").findall(r'<OPTION VALUE="(\d+)"[^>]*>\s*([^<\r\n]*)', select):
        if shown.strip() == label:
            return value
    raise AssertionError("%s has no option %s" % (name, label))


def enter_private_network():
    """Port 79 is finger's, not one the test can draw: the test process and the server it starts
    take a network namespace of their own (loopback up) where root may, so that a run beside
    another, or a finger service of the machine, cannot hold the port."""
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) == 0:  # CLONE_NEWNET
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=30)


class RulePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        enter_private_network()
        cls.sites = WebSites().start()
        server = cls.sites.server
        cls.smtp, cls.imap = free_port(), free_port()
        for module, port in (("SMTP", cls.smtp), ("IMAP", cls.imap)):
            server.write_settings(module, {"Listener": {"MaxInputChannels": "10", "Ports": [
                {"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
        cls.sites.restart()
        for module, port in (("SMTP", cls.smtp), ("IMAP", cls.imap)):
            assert server.wait_for_log(r"%s .*accepting connections on port %d\(" % (module, port), 30)
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}")
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        page = cls.admin.get("/Settings/General.html")
        cls.domain = field(form_fields(page.text), "DomainName")

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def rules(self):
        return read_plist(self.sites.server.path("Settings", "Rules.settings"))

    def send(self, subject):
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=30) as client:
            client.sendmail("postmaster@%s" % self.domain, ["ann@%s" % self.domain],
                            "From: postmaster@%s\r\nSubject" % self.domain + ": %s\r\n\r\nbody\r\n" % subject)

    def inbox_headers(self, *subjects, mailbox="INBOX"):
        client = imaplib.IMAP4("127.0.0.1", self.imap, timeout=30)
        try:
            client.login("ann", "ann-pw")
            client.select(mailbox)

            def fetched():
                client.noop()
                typ, data = client.search(None, "ALL")
                headers = [client.fetch(n, "(BODY.PEEK[HEADER])")[1][0][1].decode("latin-1")
                           for n in data[0].split()]
                found = {s: h for s in subjects for h in headers if "Subject: " + s + "\r\n" in h}
                return found if len(found) == len(subjects) else None
            return wait_until(fetched, 60, 0.3)
        finally:
            client.logout()

    def test_list_and_rule_pages_as_a_table(self):
        page = self.admin.get(RULES)
        token = form_token(page.text)
        post = lambda path, pairs: self.admin.post(path, pairs, token=token)
        # Creating.
        for name, expected in (("Spam", "Created"), ("spam", "Rule with this name already exists"),
                               ("My<Rule>", "Bad Rule Name"), ("   ", "Bad Rule Name"),
                               ("x#y", "Bad Rule Name"), ("Tom & Jerry's", "Created")):
            with self.subTest(create=name):
                before = self.rules() if expected != "Created" else None
                answer = post(RULES, [("Create", "1"), ("NewName", name)])
                self.assertEqual(result(answer.text), expected)
                if before is not None:
                    self.assertEqual(self.rules(), before)
        self.assertEqual(self.rules(), [["5", "Spam", [], []], ["5", "Tom & Jerry's", [], []]])
        # The link names the rule URL-escaped; its page is found through it.
        page = self.admin.get(RULES)
        links = __import__("re").findall(r'<A HREF="(Rule/[^"]*)">Edit</A>', page.text)
        self.assertEqual(len(links), 2)
        self.assertNotIn("'", links[1] + " ".join(links))
        tom_page = self.admin.get("/Settings/" + links[1])
        self.assertEqual(tom_page.status, 200)
        self.assertIn("Rule Tom &amp; Jerry&#39;s", tom_page.text)

        # The list page: each row as shown, then one change per case.
        shown = form_fields(page.text)
        rows = {field(shown, n): n[1:] for n, _ in shown if n.startswith("o")}
        spam, tom = rows["Spam"], rows["Tom & Jerry's"]
        for changes, expected, stored in (
                ({"n" + spam: "My<Rule>"}, "Bad Rule Name", None),
                ({"n" + tom: "SPAM"}, "Rule with this name already exists", None),
                # Disabled stores "0"; the set is sorted, disabled rules last.
                ({"p" + spam: "0", "n" + spam: "Junk"}, "Updated",
                 [["5", "Tom & Jerry's", [], []], ["0", "Junk", [], []]]),
                ({"p000001": "999"}, "Illegal Parameter Value", None),
                ({"d000000": "1", "n000001": "Spam", "p000001": "7"}, "Updated", [["7", "Spam", [], []]])):
            with self.subTest(changes=changes):
                before = self.rules()
                answer = post(RULES, with_fields(shown, Update="1", **changes))
                self.assertEqual(result(answer.text), expected)
                self.assertEqual(self.rules(), stored or before)
                if stored:
                    shown = form_fields(self.admin.get(RULES).text)
                if "Junk" in str(stored):
                    self.assertIn('<OPTION VALUE="0" SELECTED>\r\nDisabled', self.admin.get(RULES).text)

        # The rule page offers the route conditions of server-wide rules.
        rule = "/Settings/Rule/Spam.html"
        page = self.admin.get(rule)
        self.assertIn("Any Route", page.text)
        self.assertIn("Each Route", page.text)
        subject = menu_index(page.text, "c000000", "Subject")
        header = menu_index(page.text, "a000000", "Add Header")
        redirect = menu_index(page.text, "a000000", "Redirect to")
        base = [("Update", "1"), ("CNUM", "0"), ("c000000", subject), ("o000000", "0"), ("p000000", "*filed*"),
                ("ANUM", "0"), ("a000000", header), ("r000000", "X-Filed: by the server rule"),
                ("ANUM", "1"), ("a000001", "0"), ("r000001", "dropped")]
        answer = post(rule, base)
        self.assertEqual(result(answer.text), "Updated")
        self.assertEqual(self.rules(), [["7", "Spam", [["Subject", "is", "*filed*"]],
                                         [["Add Header", "X-Filed: by the server rule"]]]])
        for pairs, expected in (
                (base[:6] + [("a000000", "99")], "this condition or action is not allowed here"),
                (base[:2] + [("c000000", "77")] + base[3:], "this condition or action is not allowed here"),
                (base[:3] + [("o000000", "12")] + base[4:], "Illegal Parameter Value")):
            with self.subTest(pairs=pairs):
                before = self.rules()
                answer = post(rule, pairs)
                self.assertEqual(result(answer.text), expected)
                self.assertEqual(self.rules(), before)
        # The extra empty rows add a condition and an action; a "---" action is dropped.
        page = self.admin.get(rule)
        shown = form_fields(page.text)
        self.assertEqual([v for n, v in shown if n == "CNUM"], ["0", "1"])
        answer = post(rule, with_fields(shown, Update="1", a000001=redirect, r000001="ann@%s" % self.domain))
        self.assertEqual(result(answer.text), "Updated")
        self.assertEqual(self.rules()[0][3][1], ["Redirect to", "ann@%s" % self.domain])
        answer = post(rule, with_fields(form_fields(self.admin.get(rule).text), Update="1", a000001="0"))
        self.assertEqual(self.rules()[0][3], [["Add Header", "X-Filed: by the server rule"]])
        # Filed into a mailbox of ann's as well.
        store = menu_index(page.text, "a000000", "Store in")
        answer = post(rule, with_fields(form_fields(self.admin.get(rule).text), Update="1", a000001=store,
                                        r000001="~ann/Filed"))
        self.assertEqual(result(answer.text), "Updated")
        client = imaplib.IMAP4("127.0.0.1", self.imap, timeout=30)
        client.login("ann", "ann-pw")
        self.assertEqual(client.create("Filed")[0], "OK")
        client.logout()

        self.assertEqual(result(self.admin.get("/Settings/Rule/NoSuch.html").text), "Rule Not Found")
        self.assertEqual(self.admin.get("/Settings/Rule.html").status, 404)

        # A message sent afterwards gets the header; another one does not.
        self.send("to be filed")
        self.send("plain")
        headers = self.inbox_headers("to be filed", "plain")
        self.assertIsNotNone(headers)
        self.assertIn("X-Filed: by the server rule", headers["to be filed"])
        self.assertNotIn("X-Filed", headers["plain"])
        filed = self.inbox_headers("to be filed", mailbox="Filed")
        self.assertIsNotNone(filed)
        self.assertIn("X-Filed: by the server rule", filed["to be filed"])

    def test_account_finger_notification_reaches_no_named_host(self):
        here, there = ConnectionCounter("127.0.0.1", 79), ConnectionCounter("127.0.0.2", 79)
        try:
            # The account's last login comes from 127.0.0.1.
            client = imaplib.IMAP4("127.0.0.1", self.imap, timeout=30)
            client.login("ann", "ann-pw")
            client.logout()
            self.sites.cli('SETACCOUNTRULES ann ((5, notify, (), ((FingerNotify, "127.0.0.2"))))')
            self.send("finger me")
            self.assertTrue(wait_until(lambda: here.count > 0, 30), "no notification at the login address")
            time.sleep(1)
            self.assertEqual(there.count, 0)
        finally:
            self.sites.cli("SETACCOUNTRULES ann ()")
            here.close()
            there.close()


if __name__ == "__main__":
    unittest.main()
