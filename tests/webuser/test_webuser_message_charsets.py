"""Messages whose text names a charset browsers decode as one replacement character for the
whole document (HZ, ISO-2022-CN, ISO-2022-KR under another label): the message page, the
reply's compose page and the text part itself are labelled with a charset a browser shows, so
the reader still sees the message and the page's controls; other labels stay as they were."""

import http.client
import imaplib
import re
import unittest

from pelum_web import WebClient, WebSites, webuser_login
from site_fixtures import add_imap

BLANKING = ["hz-gb-2312", "ISO-2022-CN", "iso-2022-cn-ext", "csISO2022KR", "replacement"]
LABEL = re.compile(rb'<META[^>]*charset="([^"]*)"', re.I)


class BlankingCharsets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEACCOUNT hz {Password = hz-pw;}")
        imap_port = add_imap(cls.sites, 5)
        box = imaplib.IMAP4("127.0.0.1", imap_port)
        box.login("hz", "hz-pw")
        for charset in BLANKING + ["windows-874"]:
            message = ("From: ann@example.test\r\nSubject: in %s\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=%s\r\n\r\nhello ~{<:Ky2~}\r\n" % (charset, charset))
            assert box.append("INBOX", "", None, message.encode("ascii"))[0] == "OK"
        box.logout()

    def fetch(self, client, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.sites.user, timeout=30)
        try:
            cookies = "; ".join("%s=%s" % item for item in client.cookies.items())
            connection.request("GET", path, headers={"Cookie": cookies})
            answer = connection.getresponse()
            return answer.status, answer.getheader("Content-Type") or "", answer.read()
        finally:
            connection.close()

    def test_pages_and_parts_take_a_charset_browsers_show(self):
        client = WebClient(self.sites.user)
        base = webuser_login(client, "hz", "hz-pw")
        for uid, charset in enumerate(BLANKING + ["windows-874"], 1):
            kept = charset == "windows-874"
            with self.subTest(charset=charset):
                pages = {"message": "Message/INBOX/%d.html" % uid,
                         "reply": "Compose.html?Operation=Reply&OrigMailbox=INBOX&OrigMessage=%d" % uid}
                for name, path in pages.items():
                    status, _, body = self.fetch(client, base + path)
                    self.assertEqual(status, 200, name)
                    labels = [label.decode().lower() for label in LABEL.findall(body)]
                    self.assertTrue(labels, name)
                    self.assertEqual(charset.lower() in labels, kept, (name, labels))
                    if name == "message":
                        self.assertIn(b"hello ~{&lt;:Ky2~}", body)
                status, content_type, body = self.fetch(client, base + "Message/INBOX/%d-B/text.txt" % uid)
                self.assertEqual(status, 200)
                self.assertEqual(charset.lower() in content_type.lower(), kept, content_type)
                self.assertIn(b"hello ~{<:Ky2~}", body)


if __name__ == "__main__":
    unittest.main()
