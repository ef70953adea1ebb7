"""Web Site and roaming uploads cut short, on the real server: a PUT whose client drops the
connection mid-body and one killed (SIGKILL injected by strace) before its rename leave the old
file as it was; the temporary file of a killed upload, of a file that existed and of a new one,
is deleted when the account is next opened, and the site's listing never shows it. Skipped
without strace or where it cannot attach."""

import os
import socket
import tempfile
import time
import unittest

from pelum_inject import inject
from pelum_server import wait_until
from pelum_web import WebSites
from site_fixtures import curl

OLD = b"the old text\n"


class WebFilesCut(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}",
                      "UPDATEACCOUNT ann {MaxWebSize = unlimited; MaxWebFiles = \"-1\";}")
        cls.account = cls.sites.server.path("Accounts", "ann.macnt")

    def put(self, url, data):
        with tempfile.NamedTemporaryFile() as f:
            f.write(data)
            f.flush()
            return curl("-T", f.name, "-u", "ann:ann-pw", "http://127.0.0.1:%d%s" % (self.sites.user, url))

    def cut_put(self, path, promised, sent):
        """A PUT whose client goes away after sending part of the body it announced."""
        with socket.create_connection(("127.0.0.1", self.sites.user), 20) as s:
            s.sendall(b"PUT %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic YW5uOmFubi1wdw==\r\n"
                      b"Content-Length: %d\r\n\r\n" % (path.encode(), promised) + sent)

    def killed_put(self, url):
        # The upload's first rename: the written file over the old one.
        detach = inject(self, self.sites.server, "rename,renameat,renameat2", "signal=SIGKILL")
        # No answer, or only the interim one.
        self.assertIn(self.put(url, b"the new text, never in place\n")[0], (0, 100))
        self.assertTrue(wait_until(lambda: self.sites.server.process.poll() is not None, timeout=20))
        detach()
        self.sites._started()

    def test_uploads_cut_short_leave_the_old_file_and_no_other(self):
        for prefix, folder, listing in (("/~ann/", "account.web", "/~ann/index.html"),
                                        ("/Settings/", "account.roaming", "/Settings/index.html")):
            with self.subTest(folder):
                folder = os.path.join(self.account, folder)
                self.assertEqual(self.put(prefix + "notes.txt", OLD)[0], 201)
                mark = self.sites.server.log_mark()
                self.cut_put(prefix + "notes.txt", 1000, b"x" * 400)
                self.assertIsNotNone(self.sites.server.wait_for_log("shorter than its Content-Length", since=mark))
                self.assertEqual(os.listdir(folder), ["notes.txt"])
                for name in ("notes.txt", "fresh.txt"):
                    self.killed_put(prefix + name)
                left = [n for n in os.listdir(folder) if n != "notes.txt"]
                self.assertEqual(len(left), 2, left)
                # Left by an earlier run, not written now: the account's next open deletes them.
                old = time.time() - 3600
                for name in left:
                    os.utime(os.path.join(folder, name), (old, old))
                status, _, body = curl("-u", "ann:ann-pw", "http://127.0.0.1:%d%s" % (self.sites.user, listing))
                self.assertEqual(status, 200)
                self.assertEqual(os.listdir(folder), ["notes.txt"])
                self.assertIn(b"notes.txt", body)
                self.assertNotIn(b"fresh.txt", body)
                with open(os.path.join(folder, "notes.txt"), "rb") as f:
                    self.assertEqual(f.read(), OLD)


if __name__ == "__main__":
    unittest.main()
