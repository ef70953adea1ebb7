"""The "Submitted" folder against the real server: entries that are no regular file (a FIFO, a
folder, a symbolic link) are set aside as ".bad" without holding up the files behind them, and
the server still stops."""

import os
import re
import unittest

from pelum_plist import plist_text
from pelum_server import MailServer, wait_until


class OddSubmissions(unittest.TestCase):
    def test_entries_that_are_no_regular_file_are_set_aside(self):
        server = MailServer()
        try:
            domain = "submitted.example"
            server.write_settings("Main", {"DomainName": domain})
            server.start()
            server.stop()
            folder = server.path("Accounts", "ann.macnt")
            os.makedirs(folder, mode=0o700)
            with open(os.path.join(folder, "account.settings"), "w") as f:
                f.write(plist_text({"Password": "pw"}) + "\n")
            inbox = os.path.join(folder, "INBOX.mbox")
            open(inbox, "w").close()
            submitted = server.path("Submitted")
            # Sorted before the message, which is read after them.
            odd = {"a-fifo.sub": os.mkfifo, "b-folder.sub": os.mkdir,
                   "c-link.sub": lambda path: os.symlink("/etc/passwd", path)}
            for name, make in odd.items():
                make(os.path.join(submitted, name))
            with open(os.path.join(submitted, "z.sub"), "w") as f:
                f.write("From: bob@%s\nTo: ann@%s\nSubject: after the odd ones\n\nbody\n" % (domain, domain))
            server.start()

            def delivered():
                with open(inbox, encoding="latin-1") as f:
                    return re.search(r"(?m)^Subject: after the odd ones$", f.read())
            self.assertTrue(wait_until(delivered, timeout=30), server.log_text()[-3000:])
            left = sorted(os.listdir(submitted))
            self.assertEqual(left, sorted(name[:-3] + "bad" for name in odd))
            self.assertEqual(server.stop(timeout=20), 0)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
