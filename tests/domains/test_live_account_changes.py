"""Accounts and domains changed by the administrator while they are in use, on the real server
with imaplib, poplib, smtplib and the WebUser and WebAdmin sites as the clients.

An account held by an IMAP session, a POP session, a WebUser session or another user's view of
its mailbox is neither renamed nor deleted, nor is its domain ("account is in use", "some
domain accounts are open"); the session goes on, and not a file of the account moves. A new
password counts for the next login while the sessions go on. Once the sessions end the same
changes go through and leave nothing of the old names under the base, also after a restart.

Mail that reaches local delivery while its account or domain is being renamed or deleted comes
back to the sender at once; it does not wait in the queue for a name that went, to reach a later
account of that name."""

import imaplib
import os
import poplib
import smtplib
import threading
import time
import unittest

from pelum_inject import inject
from pelum_pwd import PWDAdmin
from pelum_server import wait_until
from pelum_web import WebClient, WebSites, form_token, webuser_login

PASSWORD, NEW_PASSWORD = "live-pw7", "live-new7"
DOMAIN = "live.test"


class LiveAccountChanges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"SMTP": {"VerifyReturnPath": "nobody"}, "POP": {}, "IMAP": {}}).start()
        cls.admin = PWDAdmin(cls.sites.pwd, "postmaster", cls.sites.password)
        with smtplib.SMTP("127.0.0.1", cls.sites.ports["SMTP"], timeout=30) as s:
            cls.main = s.ehlo()[1].split()[0].decode()

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.sites.stop()

    def create(self, name):
        self.admin.ok('CREATEACCOUNT %s {Password = "%s"; AccessModes = All;}' % (name, PASSWORD))

    def imap(self, user, password=PASSWORD):
        client = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"], timeout=30)
        try:
            client.login(user, password)
        except imaplib.IMAP4.error:
            client.shutdown()
            return None
        return client

    def pop(self, user, password=PASSWORD):
        client = poplib.POP3("127.0.0.1", self.sites.ports["POP"], timeout=30)
        client.user(user)
        client.pass_(password)
        return client

    def send(self, to, subject):
        with smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=30) as s:
            s.sendmail("postmaster@" + self.main, [to], b"Subject: %s\r\n\r\nbody\r\n" % subject.encode())

    def files(self, *under):
        """The files under a folder of the base, but for the spare an account keeps for its
        info file, which takes turns with the info file at every write."""
        top = self.sites.server.path(*under)
        return sorted(os.path.relpath(os.path.join(root, name), top)
                      for root, _, names in os.walk(top) for name in names
                      if not name.startswith(".account.info.spare"))

    def subjects(self, user, password):
        client = self.pop(user, password)
        try:
            found = set()
            for n in range(1, client.stat()[0] + 1):
                for line in client.top(n, 0)[1]:
                    if line.startswith(b"Subject: "):
                        found.add(line[9:].decode())
            return found
        finally:
            client.quit()

    def test_an_account_in_use_keeps_its_name_and_files_until_its_sessions_end(self):
        self.admin.ok("CREATEDOMAIN " + DOMAIN)
        user, viewer = "held@" + DOMAIN, "viewer@" + DOMAIN
        self.create(user)
        self.create(viewer)
        self.send(user, "before")
        self.assertTrue(wait_until(lambda: "INBOX.mbox" in " ".join(self.files("Domains", DOMAIN)), 30))
        owner = self.imap(user)
        self.assertEqual(owner.setacl("INBOX", "viewer", "lrs")[0], "OK")
        owner.logout()

        # (state, opens it and answers a check that the session still works)
        def imap_session():
            client = self.imap(user)
            self.assertEqual(client.select("INBOX")[0], "OK")
            return client, lambda: client.fetch("1", "(FLAGS)")[0] == "OK", client.logout

        def pop_session():
            client = self.pop(user)
            return client, lambda: client.stat()[0] == 1, client.quit

        def webuser_session():
            web = WebClient(self.sites.user)
            folder = webuser_login(web, user, PASSWORD)
            def logout():
                ask = web.get(folder + "Bye.html")
                self.assertIn("has logged out", web.post(folder + "Bye.html", {"Logout": "1"},
                                                         token=form_token(ask.text)).text)
            return web, lambda: web.get(folder + "Mailboxes.html").status == 200, logout

        def others_view():
            client = self.imap(viewer)
            self.assertEqual(client.select("~held/INBOX")[0], "OK")
            return client, lambda: client.fetch("1", "(FLAGS)")[0] == "OK", client.logout

        admin_web = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        settings_page = "/Domains/%s/Account/held/AccountSettings.html" % DOMAIN
        changes = [
            ("RENAMEACCOUNT %s INTO moved@%s" % (user, DOMAIN), "account is in use"),
            ("DELETEACCOUNT " + user, "account is in use"),
            ("RENAMEDOMAIN %s INTO other.test" % DOMAIN, "some domain accounts are open"),
            ("DELETEDOMAIN %s force" % DOMAIN, "some domain accounts are open"),
        ]
        before = self.files("Domains")
        for state in (imap_session, pop_session, webuser_session, others_view):
            with self.subTest(state=state.__name__):
                _, works, end = state()
                try:
                    for command, refusal in changes:
                        self.assertEqual(self.admin.ask(command), "501 " + refusal, command)
                        self.assertTrue(works(), command)
                    page = admin_web.submit(settings_page, {"NewName": "moved"}, button="Rename")
                    self.assertIn("Failed to rename into moved: account is in use", page.text)
                    self.assertEqual(self.files("Domains"), before)
                    self.assertEqual(self.admin.ask("LISTACCOUNTS " + DOMAIN),
                                     "201 {held=macnt;viewer=macnt;}")
                    # A new password holds for the next login; the open session goes on.
                    self.admin.ok('UPDATEACCOUNT %s {Password = "%s";}' % (user, NEW_PASSWORD))
                    self.assertIsNone(self.imap(user, PASSWORD))
                    self.imap(user, NEW_PASSWORD).logout()
                    self.assertTrue(works())
                    self.admin.ok('UPDATEACCOUNT %s {Password = "%s";}' % (user, PASSWORD))
                finally:
                    end()

        # Free now: the same changes go through and take the old names along.
        self.assertTrue(wait_until(lambda: self.admin.ask(changes[0][0]) == "200 OK", 30))
        self.admin.ok("RENAMEDOMAIN %s INTO other.test" % DOMAIN)
        self.assertEqual(self.admin.ask("LISTACCOUNTS other.test"), "201 {moved=macnt;viewer=macnt;}")
        self.assertEqual(self.subjects("moved@other.test", PASSWORD), {"before"})
        self.assertTrue(wait_until(lambda: self.admin.ask("DELETEDOMAIN other.test force") == "200 OK", 30))
        left = os.listdir(self.sites.server.path("Domains"))
        self.assertNotIn(DOMAIN, left)
        self.assertNotIn("other.test", left)
        self.sites.restart()
        self.admin.close()
        type(self).admin = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        self.assertNotIn(DOMAIN, self.admin.ask("LISTDOMAINS"))
        self.assertNotIn("other.test", self.admin.ask("LISTDOMAINS"))
        self.assertNotIn("+++", self.sites.server.stdout_text())

    def test_mail_that_reaches_the_deliverer_while_its_name_goes_is_returned_at_once(self):
        # (change, the folder whose move is slowed down, as the server names it from its base,
        # the address mail goes to meanwhile)
        cases = [
            ("RENAMEACCOUNT slow INTO fast", ("Accounts", "slow.macnt"), "slow@" + self.main),
            ("DELETEACCOUNT gone", ("Accounts", "gone.macnt"), "gone@" + self.main),
            ("RENAMEDOMAIN slow.test INTO fast.test", ("Domains", "slow.test"), "x@slow.test"),
        ]
        self.admin.ok("CREATEDOMAIN slow.test")
        for name in ("slow", "gone", "x@slow.test"):
            self.create(name)
        for change, folder, address in cases:
            with self.subTest(change=change):
                returned = len(self.subjects("postmaster", self.sites.password))
                detach = inject(self, self.sites.server, "rename,renameat,renameat2", "delay_enter=3000000",
                                [os.path.join(*folder)])
                smtp = smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=30)
                smtp.ehlo()
                smtp.mail("postmaster@" + self.main)
                self.assertEqual(smtp.rcpt(address)[0], 250)
                done = []
                admin = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
                mark = self.sites.server.log_mark()
                worker = threading.Thread(target=lambda: done.append(admin.ask(change)))
                worker.start()
                # The name is held for the change while its folder moves: the message is routed
                # to the account still listed, and its deliverer waits for the name.
                self.assertTrue(self.sites.server.wait_for_log("command " + change.split()[0], 30, since=mark))
                time.sleep(0.5)
                self.assertEqual(smtp.data(b"Subject: during %s\r\n\r\nbody\r\n" % change.encode())[0], 250)
                smtp.quit()
                worker.join(30)
                admin.close()
                detach()
                self.assertEqual(done, ["200 OK"])
                self.assertTrue(wait_until(
                    lambda: len(self.subjects("postmaster", self.sites.password)) > returned, 30),
                    "no report came back")
                self.assertIn("Undeliverable mail: during " + change,
                              self.subjects("postmaster", self.sites.password))
                queue = self.sites.server.path("Queue")
                self.assertEqual([f for f in os.listdir(queue) if f.endswith(".msg")], [])


if __name__ == "__main__":
    unittest.main()
