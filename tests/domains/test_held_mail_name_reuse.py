"""Mail held in the LOCAL queue for an account (its Mail service off, so the deliverer puts it
off for a quarter of an hour) when the administrator renames or deletes the account, or
renames or deletes its domain, and at once makes a new account under the old name: the held
message goes back to its sender with a delivery report now, and the operator's "Release Now"
of the old name's queue afterwards never puts it into the newcomer's INBOX."""

import smtplib
import unittest
import urllib.parse

from pelum_mail import pop_messages
from pelum_pwd import PWDAdmin
from pelum_server import wait_until
from pelum_web import WebClient, WebSites, form_token

OLD_PASSWORD, NEW_PASSWORD = "heldold7", "heldnew7"


class HeldMailNameReuse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"SMTP": {"VerifyReturnPath": "nobody"}, "POP": {}}).start()
        cls.admin = PWDAdmin(cls.sites.pwd, "postmaster", cls.sites.password)
        cls.web = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        with smtplib.SMTP("127.0.0.1", cls.sites.ports["SMTP"], timeout=30) as s:
            cls.main = s.ehlo()[1].split()[0].decode()

    @classmethod
    def tearDownClass(cls):
        cls.admin.close()
        cls.sites.stop()

    def pop(self, user, password):
        return pop_messages(self.sites.ports["POP"], user, password)

    def release(self, host):
        path = "/Monitors/LOCALHost/%s.html" % urllib.parse.quote(host)
        page = self.web.get(path)
        self.assertEqual(page.status, 200)
        self.assertEqual(self.web.post(path, {"Release": "Release Now"}, token=form_token(page.text)).status, 200)

    def test_held_mail_of_a_gone_name_bounces_and_never_reaches_its_next_owner(self):
        # (account as the CLI names it, its address, the change, commands that make the name again)
        cases = [
            ("ren", "ren@" + self.main, "RENAMEACCOUNT ren INTO renamed", ["CREATEACCOUNT ren"]),
            ("del", "del@" + self.main, "DELETEACCOUNT del", ["CREATEACCOUNT del"]),
            ("x@old.test", "x@old.test", "RENAMEDOMAIN old.test INTO new.test",
             ["CREATEDOMAIN old.test", "CREATEACCOUNT x@old.test"]),
            ("y@gone.test", "y@gone.test", "DELETEDOMAIN gone.test force",
             ["CREATEDOMAIN gone.test", "CREATEACCOUNT y@gone.test"]),
        ]
        self.admin.ok("CREATEDOMAIN old.test")
        self.admin.ok("CREATEDOMAIN gone.test")
        sender = "postmaster@" + self.main
        for name, address, change, again in cases:
            with self.subTest(change=change):
                self.admin.ok('CREATEACCOUNT %s {Password = "%s"; AccessModes = (9, POP);}'
                              % (name, OLD_PASSWORD))
                mark = self.sites.server.log_mark()
                with smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=30) as s:
                    s.sendmail(sender, [address], b"Subject: for the first %s\r\n\r\nsecret of the first %s\r\n"
                               % (name.encode(), name.encode()))
                self.assertTrue(self.sites.server.wait_for_log(r"cannot deliver to '%s'" % name.split("@")[0],
                                                               30, since=mark))
                reports = len(self.pop("postmaster", self.sites.password))
                self.assertTrue(wait_until(lambda: self.admin.ask(change) == "200 OK", 30), change)
                for command in again[:-1]:
                    self.admin.ok(command)
                self.admin.ok('%s {Password = "%s";}' % (again[-1], NEW_PASSWORD))
                self.release(address if "@old" in address or "@gone" in address else name)

                # Whichever comes first: the report to the sender, or the message to the newcomer.
                def settled():
                    texts = self.pop("postmaster", self.sites.password)
                    taken = self.pop(address, NEW_PASSWORD)
                    return (texts[reports:], taken) if len(texts) > reports or taken else None
                outcome = wait_until(settled, 60, 0.2)
                self.assertTrue(outcome, "the held message went nowhere")
                report, taken = outcome
                self.assertEqual(taken, [], "the newcomer got the first owner's mail")
                self.assertTrue(report, "no delivery report came back")
                self.assertIn(b"Subject: Undeliverable mail: for the first " + name.encode(), report[0])
                self.assertIn(b"Final-Recipient: rfc822;" + address.encode() + b"\r\nAction: failed", report[0])
                self.assertEqual(self.pop(address, NEW_PASSWORD), [])


if __name__ == "__main__":
    unittest.main()
