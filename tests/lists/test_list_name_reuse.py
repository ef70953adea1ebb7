"""A posting the LIST queue holds for a later try (the archive's sync failing, injected by
strace) when the administrator deletes or renames the list and at once makes a new list under
the old name: the posting goes back to its sender now, and the restart that reads the queue
again never sends it to the new list's subscribers.
Skipped without strace or where it cannot attach."""

import time
import unittest

from pelum_inject import inject

from list_rig import DOMAIN, ListRig, message, report_text, subjects


class ListNameReuse(unittest.TestCase):
    def test_a_held_posting_of_a_gone_list_never_reaches_the_new_list(self):
        for change in ("DELETELIST news@%s" % DOMAIN, "RENAMELIST news@%s INTO olds" % DOMAIN):
            with self.subTest(change=change), ListRig(["owner", "old", "new"]) as rig:
                rig.make_list("news", options='Store = YES; Confirmation = NO; Postings = "from anybody";',
                              feed=["old"])
                archive = rig.server.path("Domains", DOMAIN, "owner.macnt", "news.mbox")
                detach = inject(self, rig.server, "fsync,fdatasync", "error=EIO", [archive])
                mark = rig.server.log_mark()
                rig.send("owner", ["news"], message("owner@" + DOMAIN, "held-1", to="news@" + DOMAIN))
                self.assertTrue(rig.server.wait_for_log(r"ListProcessor|processing mail to news", 30, since=mark))
                time.sleep(2)
                detach()
                self.assertEqual(rig.mailbox("old"), [], "the posting went out before the change")

                rig.admin.ok(change)
                rig.make_list("news", options='Store = YES; Confirmation = NO; Postings = "from anybody";',
                              feed=["new"])
                report = rig.wait_mailbox("owner", 1, timeout=30)
                rig.mail.stop()
                rig.mail.start()
                rig.admin.close()
                rig.admin = type(rig.admin)(rig.pwd_port, "postmaster", rig.mail.password)
                self.assertTrue(rig.queue_idle(60))
                time.sleep(2)
                self.assertEqual(subjects(rig.mailbox("new")), [], "the new list sent the old list's posting")
                self.assertTrue(report, "no delivery report came back")
                self.assertIn("held-1", str(report[0]["Subject"]))
                self.assertIn("Unknown Mailing List", report_text(report[0]))


if __name__ == "__main__":
    unittest.main()
