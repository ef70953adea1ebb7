"""Two administrators changing one account's settings at once, on the real server over the PWD
port: a change whose file write is held up (a delay injected by strace into the first rename of
each session thread) while another change of a different key is made and answered keeps both,
in the account and in its settings file after a restart. Skipped without strace or where it
cannot attach."""

import threading
import time
import unittest

from pelum_inject import KilledServerCase, inject
from pelum_pwd import PWDAdmin


class AccountSettingsWriters(KilledServerCase):
    def test_a_change_made_while_another_is_written_is_kept(self):
        self.admin.ok('CREATEACCOUNT ann {Password = "writers9";}')
        detach = inject(self, self.mail.server, "rename,renameat,renameat2", "delay_enter=1500000:when=1")
        slow = PWDAdmin(self.pwd, "postmaster", self.mail.password)
        self.addCleanup(slow.sock.close)
        replies = []
        first = threading.Thread(target=lambda: replies.append(slow.ask('UPDATEACCOUNT ann {RealName = "Slow One";}')))
        first.start()
        time.sleep(0.5)
        self.admin.ok('UPDATEACCOUNT ann {MaxWebFiles = "7";}')
        first.join(30)
        detach()
        self.assertEqual(replies, ["200 OK"])
        for restarted in (False, True):
            settings = self.admin.value("GETACCOUNT ann")
            self.assertEqual((settings.get("RealName"), settings.get("MaxWebFiles")), ("Slow One", "7"),
                             (restarted, settings))
            self.restart()


if __name__ == "__main__":
    unittest.main()
