"""A posting the LIST queue holds for a later try (the archive's sync failing, injected by
strace) when the administrator deletes or renames the list, or renames or deletes its domain,
and at once makes a new list under the old name: the posting goes back to its sender now, and
the restart that reads the queue again never sends it to the new list's subscribers.
Skipped without strace or where it cannot attach."""

import time
import unittest

from pelum_inject import inject
from pelum_server import wait_until

from list_rig import DOMAIN, ListRig, message, subjects


class ListNameReuse(unittest.TestCase):
    def test_a_held_posting_of_a_gone_list_never_reaches_the_new_list(self):
        accounts = ["CREATEDOMAIN " + DOMAIN] + ["CREATEACCOUNT %s@%s {Password = %spass;}" % (name, DOMAIN, name)
                                                 for name in ("owner", "new")]
        # (the change, the commands that make the domain's accounts again)
        cases = [("DELETELIST news@%s" % DOMAIN, []), ("RENAMELIST news@%s INTO olds" % DOMAIN, []),
                 ("RENAMEDOMAIN %s INTO moved.test" % DOMAIN, accounts),
                 ("DELETEDOMAIN %s force" % DOMAIN, accounts)]
        for change, again in cases:
            with self.subTest(change=change), ListRig(["owner", "old", "new"]) as rig:
                rig.make_list("news", options='Store = YES; Confirmation = NO; Postings = "from anybody";',
                              feed=["old"])
                archive = rig.server.path("Domains", DOMAIN, "owner.macnt", "news.mbox")
                detach = inject(self, rig.server, "fsync,fdatasync", "error=EIO", [archive])
                mark = rig.server.log_mark()
                # The sender is in another domain, which stays while this one goes.
                sender = "postmaster@" + rig.mail.domain
                rig.send(sender, ["news"], message(sender, "held-1", to="news@" + DOMAIN))
                self.assertTrue(rig.server.wait_for_log(r"ListProcessor|processing mail to news", 30, since=mark))
                time.sleep(2)
                detach()
                self.assertEqual(rig.mailbox("old"), [], "the posting went out before the change")

                # A domain waits until its accounts (the list's owner among them) are closed.
                self.assertTrue(wait_until(lambda: rig.admin.ask(change) == "200 OK", 60), change)
                for command in again:
                    rig.admin.ok(command)
                rig.make_list("news", options='Store = YES; Confirmation = NO; Postings = "from anybody";',
                              feed=["new"])
                report = rig.mail.pop_raw() if rig.mail.wait_messages(1, 30) else []
                rig.mail.stop()
                rig.mail.start()
                rig.admin.close()
                rig.admin = type(rig.admin)(rig.pwd_port, "postmaster", rig.mail.password)
                self.assertTrue(rig.queue_idle(60))
                time.sleep(2)
                self.assertEqual(subjects(rig.mailbox("new")), [], "the new list sent the old list's posting")
                self.assertTrue(report, "no delivery report came back")
                self.assertIn(b"Subject: Undeliverable mail: held-1", report[0])
                self.assertIn(b"Unknown Mailing List", report[0])


if __name__ == "__main__":
    unittest.main()
