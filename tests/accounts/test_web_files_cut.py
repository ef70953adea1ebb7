"""Web Site and roaming uploads cut short, on the real server: a PUT whose client drops the
connection mid-body and one killed (SIGKILL injected by strace) before its rename leave the old
file as it was; the temporary file of a killed upload, of a file that existed and of a new one,
is deleted when the account is next opened, and the site's listing never shows it; in headless
Chromium, a file with a non-ASCII name sent by the site's own upload form and killed before its
rename leaves the page listing the old file alone. Skipped without strace or where it cannot
attach; screenshots go to the build tree."""

import os
import shutil
import socket
import tempfile
import time
import unittest

from pelum_browser import SHOTS, Browser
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

    def test_a_page_upload_killed_leaves_the_page_listing_the_old_file(self):
        browser = Browser().start()
        self.addCleanup(browser.stop)
        os.makedirs(SHOTS, exist_ok=True)
        name = "Grüße.txt"
        self.assertEqual(self.put("/~ann/Gr%C3%BC%C3%9Fe.txt", OLD)[0], 201)
        folder = os.path.join(self.account, "account.web")
        before = sorted(os.listdir(folder))
        self.addCleanup(lambda: [os.unlink(os.path.join(folder, n)) for n in os.listdir(folder) if "Gr" in n])
        index = "http://127.0.0.1:%d/~ann/index.html" % self.sites.user
        tab = browser.page(authorization=("ann", "ann-pw"))
        self.assertEqual(tab.open(index), 200)
        chosen_folder = tempfile.mkdtemp(prefix="pelum-upload-")
        self.addCleanup(shutil.rmtree, chosen_folder, True)
        chosen = os.path.join(chosen_folder, name)
        with open(chosen, "wb") as f:
            f.write("neue Fassung, nie an ihrem Platz\n".encode())
        tab.send("DOM.enable")
        field = tab.send("Runtime.evaluate", {"expression": "document.querySelector('input[type=file]')"})
        tab.send("DOM.setFileInputFiles", {"files": [chosen], "objectId": field["result"]["objectId"]})
        detach = inject(self, self.sites.server, "rename,renameat,renameat2", "signal=SIGKILL")
        tab.evaluate("document.querySelector('input[type=file]').form.querySelector('[type=submit]').click(); 1")
        self.assertTrue(wait_until(lambda: self.sites.server.process.poll() is not None, timeout=20))
        detach()
        self.sites._started()
        left = [n for n in os.listdir(folder) if n not in before]
        self.assertEqual(len(left), 1, left)
        old = time.time() - 3600
        os.utime(os.path.join(folder, left[0]), (old, old))
        self.assertEqual(tab.open(index), 200)
        tab.screenshot(os.path.join(SHOTS, "website-upload-killed.png"))
        shown = tab.evaluate("document.body.innerText")
        self.assertIn(name, shown)
        self.assertNotIn(left[0].lstrip("."), shown)
        self.assertEqual(sorted(os.listdir(folder)), before)
        with open(os.path.join(folder, before[0]), "rb") as f:
            self.assertEqual(f.read(), OLD)


if __name__ == "__main__":
    unittest.main()
