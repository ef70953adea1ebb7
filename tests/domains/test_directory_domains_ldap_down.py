"""Directory-stored domains kept on an external LDAP unit whose server is down: when the mail
server starts, the domains load once the LDAP server answers, without a restart; while a loaded
domain's server is down, SMTP asks again later for its names and queued mail to them waits,
and is delivered once the server is back. The LDAP server is a second instance of the mail
server (its LDAP module). A server started while the LDAP server is down takes the names
whose accounts' folder it holds for its own: they wait too, instead of being relayed. Logins
meanwhile are told to come back, never that the password is wrong; a detailed address waits
for its account; the LDAP unit tells of its outage once, and of its end."""

import base64
import imaplib
import os
import poplib
import re
import smtplib
import subprocess
import unittest
import uuid

from pelum_acap import ACAPClient
from pelum_browser import SHOTS, Browser, WebUserTabs
from pelum_pwd import PWDLines
from pelum_server import wait_until
from pelum_web import WebClient, WebSites

RESULT = re.compile(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", re.I)


def result(page):
    found = RESULT.search(page.text)
    return found.group(1) if found else None


class DirectoryDomainsOnDownLDAP(WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.browser = Browser().start()
        cls.addClassCleanup(cls.browser.stop)

    def setUp(self):
        self.remote = WebSites(modules={"LDAP": {}}).start()
        self.addCleanup(self.remote.stop)
        self.sites = WebSites(modules={
            "SMTP": {"VerifyReturnPath": "nobody"}, "IMAP": {}, "POP": {}, "LDAP": {}, "ACAP": {}}).start()
        self.addCleanup(self.sites.stop)
        admin = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        page = admin.form("/Directory/Storage.html", {"CreateRemote": "1", "NewName": "dirs", "NewLocation": "o=dirs"})
        self.assertEqual(result(page), "Created", page.text)
        page = admin.form("/Directory/o%3Ddirs/Settings.html", {
            "LogLevel": "4", "Server": "127.0.0.1:%d" % self.remote.ports["LDAP"], "BINDName": "postmaster",
            "BINDPassword": self.remote.password, "LDAPVersion": "3", "ChannelCache": "2", "Update": "1"})
        self.assertEqual(result(page), "Updated", page.text)
        self.sites.cli('UPDATEDIRECTORYINTEGRATION {BaseObject = "o=dirs"; DirectoryDomains = YES;}',
                       "CREATEDIRECTORYDOMAIN dir.test",
                       'CREATEACCOUNT ann@dir.test {Password = "ann-pw";}',
                       "SETACCOUNTALIASES ann@dir.test (annie)")

    def rcpt(self, address, sender=""):
        smtp = smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=60)
        try:
            smtp.ehlo("client.test")
            code, text = smtp.mail(sender)
            if code != 250:
                return code, text
            return smtp.rcpt(address)
        finally:
            smtp.close()

    def assert_dir_test_asked_later(self, outside):
        for address in ("ann@dir.test", "nobody@dir.test"):
            code, text = self.rcpt(address)
            self.assertTrue(400 <= code < 500, (address, code, text))
        code, text = self.rcpt("postmaster", sender="ann@dir.test")
        self.assertTrue(400 <= code < 500, (code, text))
        # Other domains answer as before.
        self.assertEqual(self.rcpt("someone@outside.test")[0], outside[0])

    def submit(self, recipient, subject):
        folder = self.sites.server.path("Submitted")
        name = uuid.uuid4().hex
        with open(os.path.join(folder, name + ".tmp"), "wb") as f:
            f.write(("Envelope-To: %s\nFrom: postmaster\nSubject: %s\n\nbody\n" % (recipient, subject)).encode())
        os.rename(os.path.join(folder, name + ".tmp"), os.path.join(folder, name + ".sub"))

    def subjects(self, user, password):
        imap = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"], timeout=60)
        try:
            imap.login(user, password)
            count = int(imap.select("INBOX")[1][0])
            if not count:
                return []
            data = imap.fetch("1:*", "(BODY.PEEK[HEADER.FIELDS (SUBJECT)])")[1]
            return sorted(part[1].decode().strip() for part in data if isinstance(part, tuple))
        finally:
            imap.logout()

    def connect_failures(self, mark):
        """The levels of the LDAP unit's failed connections logged since the mark."""
        return re.findall(r"^\S+ (\d) dirs\(\d+\) failed to connect to", self.sites.server.log_text_since(mark), re.M)

    def queued(self):
        return sorted(name for name in os.listdir(self.sites.server.path("Queue")) if name.endswith(".msg"))

    def logins(self, user, password, typed=None):
        """What each protocol answers a login while the accounts cannot be looked up; the
        WebUser login is typed into its page (with the typed password when one is given)."""
        answers = {}
        imap = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"], timeout=60)
        try:
            imap.login(user, password)
            answers["IMAP"] = "OK"
        except imaplib.IMAP4.error as error:
            answers["IMAP"] = str(error)
        finally:
            imap.shutdown()
        pop = poplib.POP3("127.0.0.1", self.sites.ports["POP"], timeout=60)
        try:
            pop.user(user)
            answers["POP"] = pop.pass_(password).decode()
        except poplib.error_proto as error:
            answers["POP"] = error.args[0].decode()
        finally:
            pop.close()
        acap = ACAPClient("127.0.0.1", self.sites.ports["ACAP"], timeout=60)
        try:
            answers["ACAP"] = acap.authenticate_plain(user, password)
        finally:
            acap.close()
        smtp = smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=60)
        try:
            smtp.ehlo("client.test")
            token = base64.b64encode(("\0%s\0%s" % (user, password)).encode()).decode()
            answers["SMTP"] = smtp.docmd("AUTH", "PLAIN " + token)
        finally:
            smtp.close()
        tab = self.browser.page()
        self.addCleanup(tab.close)
        self.assertEqual(tab.open("http://127.0.0.1:%d/" % self.sites.user), 200)
        self.type_into(tab, "#username", user)
        self.type_into(tab, "#password", typed or password)
        self.click(tab, "input[type=submit]")
        tab.screenshot(os.path.join(SHOTS, "directory-down-login-%s.png" % user.split("@")[0]))
        answers["WebUser"] = tab.evaluate("document.body.innerText")
        return answers

    def assert_logins_asked_later(self, user, password, typed=None):
        answers = self.logins(user, password, typed)
        # RFC 5530: the server's own failure, not the client's credentials.
        self.assertRegex(answers["IMAP"], r"^b?'?\[UNAVAILABLE\]", answers)
        self.assertNotIn("incorrect password", answers["IMAP"])
        self.assertRegex(answers["POP"], r"^-ERR .*later", answers)
        # RFC 2244: TRYLATER, a temporary failure.
        self.assertEqual((answers["ACAP"].status, answers["ACAP"].code), ("NO", ["TRYLATER"]), answers)
        # RFC 4954: 454 is a temporary authentication failure.
        self.assertEqual(answers["SMTP"][0], 454, answers)
        self.assertNotIn("incorrect password", answers["WebUser"])
        self.assertRegex(answers["WebUser"], r"cannot be read now", answers)
        # More tries than a session allows guesses: each is told the same, none ends it.
        pwd = PWDLines(self.sites.pwd)
        try:
            for attempt in range(12):
                self.assertEqual(pwd.ask("USER " + user)[:3], "300", attempt)
                self.assertEqual(pwd.ask("PASS " + password), "500 account Directory cannot be read now", attempt)
            self.assertEqual(pwd.ask("NOOP"), "500 Invalid command; use HELP")
        finally:
            pwd.sock.close()
        # RFC 4511: the server cannot check the name now (unavailable), not invalidCredentials.
        name, domain = user.split("@")
        dn = "uid=%s,cn=%s,o=dirs" % (name, domain)
        for how in (["-x", "-D", user], ["-x", "-D", dn], ["-Y", "PLAIN", "-O", "none", "-U", user]):
            bind = subprocess.run(["ldapwhoami", "-H", "ldap://127.0.0.1:%d" % self.sites.ports["LDAP"], "-w", password]
                                  + how, capture_output=True, text=True, timeout=60)
            self.assertEqual(bind.returncode, 52, (how, bind.stdout, bind.stderr))

    def test_loaded_domain_waits_while_its_ldap_server_is_down(self):
        outside = self.rcpt("someone@outside.test")
        self.assertEqual(self.rcpt("ann@dir.test")[0], 250)
        self.remote.server.stop()
        mark = self.sites.server.log_mark()
        # Its names, known or not, and its senders are asked for again later.
        self.assert_dir_test_asked_later(outside)
        # A login is not told that its password is wrong.
        self.assert_logins_asked_later("ann@dir.test", "ann-pw")
        self.assert_logins_asked_later("nobody@dir.test", "ann-pw", typed="pässwört-ü")
        self.assertEqual(self.rcpt("postmaster")[0], 250)

        # Mail already taken waits in the queue instead of failing. (An account still open in
        # the server's cache may take it at once; its alias is looked up in the directory.)
        self.submit("annie@dir.test", "while down")
        self.assertTrue(self.sites.server.wait_for_log(r"LOCAL.*cannot open 'annie' now", 60, since=mark),
                        self.sites.server.log_text_since(mark)[-3000:])
        self.assertEqual(len(self.queued()), 1)
        self.assertNotRegex(self.sites.server.log_text_since(mark), r"rejected by LOCAL: unknown user account")

        self.remote._started()
        self.assertTrue(wait_until(lambda: self.subjects("ann@dir.test", "ann-pw") == ["Subject: while down"], 180))
        self.assertTrue(wait_until(lambda: self.queued() == [], 30))
        self.assertEqual(self.rcpt("ann@dir.test")[0], 250)
        self.assertGreaterEqual(self.rcpt("nobody@dir.test")[0], 500)

    def test_loaded_without_a_restart_once_the_ldap_server_answers(self):
        self.assertEqual(self.rcpt("ann@dir.test")[0], 250)
        self.assertGreaterEqual(self.rcpt("nobody@dir.test")[0], 500)
        self.remote.server.stop()
        self.sites.restart()
        self.remote._started()
        # A loaded domain knows its accounts: an unknown one is refused, not relayed.
        self.assertTrue(wait_until(lambda: self.rcpt("nobody@dir.test")[0] >= 500, 90))
        self.assertEqual(self.rcpt("ann@dir.test")[0], 250)

    def test_started_while_its_ldap_server_is_down(self):
        outside = self.rcpt("someone@outside.test")
        # Detailed addresses are delivered to their account.
        self.sites.server.write_settings("LOCAL", {"Detailing": "Enabled"})
        self.remote.server.stop()
        self.sites.restart()
        mark = self.sites.server.log_mark()
        # Not loaded yet, but its accounts' folder says it is ours: asked again later, never
        # relayed; a name without such a folder answers as before.
        self.assert_dir_test_asked_later(outside)
        self.assert_logins_asked_later("ann@dir.test", "ann-pw")

        # Mail already taken waits for the domain instead of going out or bouncing.
        self.submit("ann@dir.test", "while starting")
        self.submit("ann+box@dir.test", "detailed while starting")
        self.assertTrue(self.sites.server.wait_for_log(r"LOCAL.*cannot open 'ann' now", 60, since=mark),
                        self.sites.server.log_text_since(mark)[-3000:])
        self.assertTrue(wait_until(lambda: len(self.queued()) == 2, 30))
        self.assertNotRegex(self.sites.server.log_text_since(mark), r"ann@dir\.test accepted by SMTP|host name is unknown")
        # Asked again and again, but the outage is told once, and its end.
        # (The first may have been logged at the start, before the mark; the unit logs up to
        # level 4.)
        self.assertTrue(wait_until(lambda: self.connect_failures(mark).count("4") >= 2, 60),
                        self.sites.server.log_text_since(mark)[-3000:])
        self.assertLessEqual(self.connect_failures(mark).count("1"), 1, self.sites.server.log_text_since(mark)[-3000:])

        self.remote._started()
        self.assertTrue(self.sites.server.wait_for_log(r" 1 dirs\(\d+\) connected to \S+ again", 90, since=mark))
        self.assertTrue(wait_until(lambda: self.rcpt("ann@dir.test")[0] == 250, 90))
        expected = ["Subject: detailed while starting", "Subject: while starting"]
        self.assertTrue(wait_until(lambda: self.subjects("ann@dir.test", "ann-pw") == expected, 180),
                        self.sites.server.log_text_since(mark)[-3000:])
        self.assertTrue(wait_until(lambda: self.queued() == [], 30))
        self.assertGreaterEqual(self.rcpt("nobody@dir.test")[0], 500)

if __name__ == "__main__":
    unittest.main()
