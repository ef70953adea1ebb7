"""An account near its MaxAccountSize against the real server, through every way mail or data
enters its mailboxes: IMAP APPEND and COPY, SMTP delivery through a rule that files a copy, a
plain SMTP delivery and a WebUser draft each get their refusal (a NO, a report to the sender,
the page's error) and leave the mailboxes and the used figure as they were. Reading never fails
for quota; deletes through IMAP and POP bring the figure down; the figure survives a restart and
is counted afresh when the stored one is no number; a limit the administrator changes holds at
once in a session already open."""

import imaplib
import poplib
import re
import smtplib
import unittest

from pelum_server import wait_until
from pelum_web import WebClient, WebSites, form_token, webuser_login

DOMAIN = "quota.test"
FULL = "account is full (quota exceeded)"
# Name and storage kind: the text and directory formats check and count apart.
KINDS = (("multi", "MultiMailbox"), ("dirbox", "MailDirMailbox"), ("textbox", ""))


def message(subject, lines):
    return ("Subject: %s\r\n\r\n" % subject).encode() + (b"From here\r\n" + b"q" * 68 + b"\r\n") * lines


class QuotaWaysIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"IMAP": {}, "POP": {}, "SMTP": {"VerifyReturnPath": "nobody"}}).start()
        commands = ["CREATEDOMAIN " + DOMAIN,
                    "CREATEACCOUNT sender@%s {Password = sender-pw;}" % DOMAIN]
        for name, kind in KINDS:
            commands.append("CREATEACCOUNT %s@%s %s {Password = pw; MaxAccountSize = 7K; RulesAllowed = Any;}"
                            % (name, DOMAIN, kind))
        commands.append("SETWEBUSER multi@%s {DraftsBox = Drafts;}" % DOMAIN)
        commands.append('SETACCOUNTRULES multi@%s ((1, file, ((Subject, is, "file*")), '
                        '(("Store in", Archive), (Discard))))' % DOMAIN)
        cls.sites.cli(*commands)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def imap(self, name, password="pw"):
        box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"], timeout=30)
        box.login("%s@%s" % (name, DOMAIN), password)
        self.addCleanup(lambda: box.logout() if box.state != "LOGOUT" else None)
        return box

    def used(self, box):
        kind, lines = box.getquota("#Account")
        self.assertEqual(kind, "OK", lines)
        return lines[0].decode()

    def count(self, box, mailbox):
        return int(re.search(rb"MESSAGES (\d+)", box.status(mailbox, "(MESSAGES)")[1][0]).group(1))

    def reports_for(self, name, subject, count):
        """Waits for `count` reports to sender naming the account and the quota's text."""
        box = self.imap("sender", "sender-pw")

        def found():
            box.select("INBOX")
            numbers = box.search(None, "SUBJECT", '"%s"' % subject)[1][0].split()
            texts = [box.fetch(n, "(BODY.PEEK[])")[1][0][1] for n in numbers]
            return [t for t in texts if ("%s@%s" % (name, DOMAIN)).encode() in t and FULL.encode() in t]
        self.assertTrue(wait_until(lambda: len(found()) >= count, timeout=60), (name, subject))

    def test_every_way_in_refuses_what_does_not_fit(self):
        for name, kind in KINDS:
            with self.subTest(account=name):
                self.ways_in(name, kind == "MultiMailbox")

    def ways_in(self, name, multi):
        box = self.imap(name)
        if multi:
            for mailbox in ("Other", "Archive", "Drafts"):
                self.assertEqual(box.create(mailbox)[0], "OK")
        for i in range(2):
            self.assertEqual(box.append("INBOX", None, None, message("fill %d" % i, 25))[0], "OK")
        before = self.used(box)
        self.assertRegex(before, r"\(STORAGE [45] 7\)")

        refused = box.append("INBOX", None, None, message("too large", 50))
        self.assertEqual(refused, ("NO", [FULL.encode()]))
        if multi:
            box.select("INBOX")
            # The first copy fits, the second does not: neither is kept.
            self.assertEqual(box.copy("1:2", "Other"), ("NO", [FULL.encode()]))
            self.assertEqual(self.count(box, "Other"), 0)
            box.close()
        address = "%s@%s" % (name, DOMAIN)
        with smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=60) as client:
            # Through the rule when the account has it; its INBOX is full as well.
            client.sendmail("sender@" + DOMAIN, [address], message("file me", 50))
        self.reports_for(name, "file me", 1)
        if multi:
            web = WebClient(self.sites.user)
            base = webuser_login(web, address, "pw")
            page = web.get(base + "Compose.html")
            saved = web.post(base + "Compose.html", {"To": "sender@" + DOMAIN, "Subject": "draft",
                                                     "Body": "w" * 3500, "Filled": "1", "Save": "1"},
                             token=form_token(page.text), multipart=True)
            self.assertIn(FULL, saved.text)
            self.assertNotIn("Draft+saved", saved.text)
            for mailbox in ("Archive", "Drafts"):
                self.assertEqual(self.count(box, mailbox), 0, mailbox)
        self.assertEqual(self.count(box, "INBOX"), 2)
        self.assertEqual(self.used(box), before)

        # Over its limit after the administrator lowers it, the account is still read in full.
        self.sites.cli("UPDATEACCOUNT %s {MaxAccountSize = 4K;}" % address)
        self.assertRegex(self.used(box), r"\(STORAGE [45] 4\)")
        box.select("INBOX")
        self.assertIn(b"fill 1", box.fetch("2", "(BODY[])")[1][0][1])
        pop = poplib.POP3("127.0.0.1", self.sites.ports["POP"], timeout=30)
        pop.user(address)
        pop.pass_("pw")
        self.assertEqual(pop.stat()[0], 2)
        self.assertIn(b"Subject: fill 0", pop.retr(1)[1])
        pop.dele(1)
        pop.quit()
        self.assertTrue(wait_until(lambda: re.search(r"\(STORAGE [23] 4\)", self.used(box)), timeout=10), self.used(box))
        box.noop()  # takes in POP's delete: the other message is now 1
        box.store("1", "+FLAGS", "\\Deleted")
        box.expunge()
        self.assertRegex(self.used(box), r"\(STORAGE 0 4\)")
        # A limit raised in this session's lifetime holds for its next command.
        self.sites.cli("UPDATEACCOUNT %s {MaxAccountSize = unlimited;}" % address)
        self.assertEqual(box.append("INBOX", None, None, message("fits now", 60))[0], "OK")
        self.assertRegex(self.used(box), r"\(\)")
        self.sites.cli("UPDATEACCOUNT %s {MaxAccountSize = 5K;}" % address)
        self.assertRegex(self.used(box), r"\(STORAGE [45] 5\)")
        box.logout()

    def test_the_used_figure_after_a_restart_and_when_damaged(self):
        name = "restart"
        self.sites.cli("CREATEACCOUNT %s@%s MultiMailbox {Password = pw; MaxAccountSize = 6K;}" % (name, DOMAIN))
        box = self.imap(name)
        for i in range(2):
            self.assertEqual(box.append("INBOX", None, None, message("kept %d" % i, 25))[0], "OK")
        before = self.used(box)
        box.logout()
        info = self.sites.server.path("Domains", DOMAIN, name + ".macnt", "account.info")
        for figure in (None, '"lots"', '"12x"'):
            with self.subTest(figure=figure):
                self.sites.server.stop()
                if figure is not None:
                    with open(info) as f:
                        text = f.read()
                    changed = re.sub(r'"#StorageUsed" = [^;]*;', '"#StorageUsed" = %s;' % figure, text)
                    self.assertNotEqual(changed, text)
                    with open(info, "w") as f:
                        f.write(changed)
                self.sites._started()
                box = self.imap(name)
                self.assertEqual(self.used(box), before)
                self.assertEqual(box.append("INBOX", None, None, message("too large", 25)), ("NO", [FULL.encode()]))
                box.logout()


if __name__ == "__main__":
    unittest.main()
