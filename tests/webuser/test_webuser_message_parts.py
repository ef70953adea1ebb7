"""The parts of a message the WebUser pages link to, on the real server: a corpus made with
Python's email and put in with imaplib APPEND; every part path returns the bytes Python's email
decodes for that part, sandboxed, inline only for gif, jpeg, png and plain text, else a
download with the part's file name; the framed HTML part is sanitised; paths that name no part,
another session's message or a message outside the view answer 404."""

import base64
import email
import email.policy
import http.client
import imaplib
import os
import quopri
import re
import subprocess
import unittest
from email.message import EmailMessage
from email.mime.application import MIMEApplication
from email.mime.image import MIMEImage
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

from pelum_web import WebClient, WebSites, form_token, webuser_login
from site_fixtures import add_imap

PNG = (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f"
       b"\x15\xc4\x89\x00\x00\x00\rIDATx\x9cc\xf8\xff\xff?\x00\x05\xfe\x02\xfe\xa7\x35\x81\x84\x00\x00"
       b"\x00\x00IEND\xaeB`\x82")
HOSTILE_HTML = ('<html><head><script>alert(1)</script></head><body onload="alert(2)">'
                '<p>Hello <b>there</b></p><img src="cid:pic@here"><a href="javascript:alert(3)">x</a>'
                '<svg onload="alert(4)"></svg><form action="/x"><input name=a></form></body></html>')
INLINE = {"image/gif", "image/jpeg", "image/png", "text/plain"}


def corpus():
    """Messages (bytes) made with Python's email."""
    mixed = MIMEMultipart("mixed")
    mixed["From"], mixed["To"], mixed["Subject"] = "ann@example.test", "bob@example.test", "corpus"
    mixed.attach(MIMEText("Grüße, caf\u00e9\r\n> quoted\r\n", "plain", "utf-8"))
    related = MIMEMultipart("related")
    related.attach(MIMEText(HOSTILE_HTML, "html", "utf-8"))
    picture = MIMEImage(PNG, "png")
    picture["Content-ID"] = "<pic@here>"
    related.attach(picture)
    mixed.attach(related)
    pdf = MIMEApplication(b"%PDF-1.4 \x00\x01\x02 fake", "pdf")
    pdf.add_header("Content-Disposition", "attachment", filename=("utf-8", "", 'R\u00e9sum\u00e9 "1".pdf'))
    mixed.attach(pdf)
    page = MIMEText("<script>alert(5)</script>", "html", "us-ascii")
    page.add_header("Content-Disposition", "attachment", filename="evil.html")
    inner = EmailMessage()
    inner["From"], inner["Subject"] = "carl@example.test", "inner"
    inner.set_content("inner text\n")
    inner.add_attachment(b"GIF89a\x01\x00\x01\x00\x00\x00\x00;", maintype="image", subtype="gif",
                         filename="dot.gif")
    mixed.attach(MIMEMessage(inner))
    mixed.attach(page)
    mixed.attach(MIMEApplication(b"x" * 150000, "octet-stream"))

    remote = MIMEMultipart("alternative")
    remote["From"], remote["Subject"] = "=?utf-8?q?D=C3=A9nis?= <d@example.test>", "remote"
    remote.attach(MIMEText("plain alternative", "plain", "us-ascii"))
    remote.attach(MIMEText('<p>look</p><img src="http://127.0.0.2:9/track.png">', "html", "us-ascii"))
    signed = MIMEMultipart("signed", protocol="application/pkcs7-signature")
    signed["Subject"] = "signed"
    signed.attach(MIMEText("signed text", "plain", "us-ascii"))
    signed.attach(MIMEApplication(b"not a signature", "pkcs7-signature"))

    many = MIMEMultipart("mixed")
    many["Subject"] = "many parts"
    for i in range(120):
        many.attach(MIMEText("part number %d\n" % (i + 1), "plain", "us-ascii"))
    return [mixed.as_bytes(), many.as_bytes(), remote.as_bytes(), signed.as_bytes()]


def leaves(message, path=()):
    """(part path, part) of every leaf, numbered as the part paths number them."""
    if message.is_multipart():
        if message.get_content_type() == "message/rfc822":
            yield from leaves(message.get_payload(0), path + (1,))
            return
        for i, child in enumerate(message.get_payload(), 1):
            yield from leaves(child, path + (i,))
    else:
        yield path, message


class MessageParts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.sites.cli("CREATEACCOUNT parts {Password = parts-pw;}")
        cls.sites.cli("CREATEACCOUNT other {Password = other-pw;}")
        cls.addClassCleanup(cls.sites.stop)
        cls.imap_port = add_imap(cls.sites, 20)
        box = imaplib.IMAP4("127.0.0.1", cls.imap_port)
        box.login("parts", "parts-pw")
        cls.messages = corpus()
        for data in cls.messages:
            assert box.append("INBOX", "", None, data)[0] == "OK"
        box.select("INBOX")
        cls.uids = [int(u) for u in box.uid("SEARCH", None, "ALL")[1][0].split()]
        box.logout()

    def login(self, name="parts"):
        client = WebClient(self.sites.user)
        folder = webuser_login(client, name, name + "-pw")
        self.cookies = "; ".join("%s=%s" % item for item in client.cookies.items())
        return folder

    def fetch(self, path):
        """status, all header fields (name lowered -> list), body."""
        connection = http.client.HTTPConnection("127.0.0.1", self.sites.user, timeout=30)
        try:
            connection.request("GET", path, headers={"Cookie": self.cookies})
            answer = connection.getresponse()
            fields = {}
            for name, value in answer.getheaders():
                fields.setdefault(name.lower(), []).append(value)
            return answer.status, fields, answer.read()
        finally:
            connection.close()

    def part_url(self, base, uid, path, suffix):
        return base + "Message/INBOX/%d-%s%s" % (uid, "".join("%d-" % p for p in path), suffix)

    def test_every_part_returns_what_python_decodes(self):
        base = self.login()
        for uid, data in zip(self.uids, self.messages):
            parsed = email.message_from_bytes(data, policy=email.policy.compat32)
            for path, part in leaves(parsed):
                with self.subTest(uid=uid, path=path):
                    status, fields, body = self.fetch(self.part_url(base, uid, path, "B/file"))
                    self.assertEqual(status, 200)
                    self.assertEqual(fields.get("x-content-type-options"), ["nosniff"])
                    kind = part.get_content_type()
                    disposition = fields.get("content-disposition")
                    if kind == "text/html" and part.get("Content-Disposition") is None:
                        # The frame of an HTML part: its sanitised form, shown, with no script
                        # but the origin its images need.
                        self.assertIn("sandbox allow-same-origin allow-popups allow-popups-to-escape-sandbox",
                                      fields.get("content-security-policy", []))
                        self.assertIsNone(disposition)
                        self.assertTrue(fields["content-type"][0].startswith("text/html"))
                        self.assertNotIn(b"<script", body.lower())
                        self.assertNotIn(b"onload", body.lower())
                        self.assertNotIn(b"javascript:", body.lower())
                        if b"Hello" not in part.get_payload(decode=True):
                            continue
                        self.assertIn(b"<b>there</b>", body)
                        self.assertIn(("Message/INBOX/%d-2-1-R/pic@here" % uid).encode(), body)
                        continue
                    self.assertIn("sandbox", fields.get("content-security-policy", []))
                    self.assertEqual(body, part.get_payload(decode=True))
                    if kind in INLINE:
                        self.assertIsNone(disposition)
                        self.assertTrue(fields["content-type"][0].startswith(kind), fields)
                    else:
                        self.assertEqual(fields["content-type"], ["application/octet-stream"])
                        self.assertIsNotNone(disposition, fields)
                        self.assertTrue(disposition[0].startswith("attachment"), disposition)
                        name = part.get_filename()
                        if name == "evil.html":
                            self.assertEqual(disposition[0], 'attachment; filename="evil.html"')
                        elif name:
                            self.assertEqual(disposition[0], "attachment; filename=\"R__sum__ 1.pdf\"; "
                                             "filename*=UTF-8''R%C3%A9sum%C3%A9%20%221%22.pdf")

    def test_a_large_attachment_is_sent_without_being_held(self):
        # Base64 lines of 76 characters and quoted-printable text with escapes and soft breaks,
        # both far larger than the pieces they are decoded in.
        raw64 = os.urandom(15 * 1024 * 1024)
        rawqp = b"".join(b"Gr\xfc\xdfe line %d = x\t\r\n" % i + b"y" * (i % 150) + b"\r\n"
                         for i in range(120000))
        cases = (("base64", raw64, base64.encodebytes(raw64).replace(b"\n", b"\r\n")),
                 ("quoted-printable", rawqp, quopri.encodestring(rawqp.replace(b"\r\n", b"\n")).replace(b"\n", b"\r\n")))
        box = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=120)
        box.login("parts", "parts-pw")
        box.create("Large")
        for encoding, _, encoded in cases:
            message = (b"Subject: large\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=BB\r\n\r\n"
                       b"--BB\r\nContent-Type: text/plain\r\n\r\nhello\r\n--BB\r\n"
                       b"Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: " +
                       encoding.encode() + b"\r\n\r\n" + encoded + b"\r\n--BB--\r\n")
            self.assertEqual(box.append("Large", "", None, message)[0], "OK")
        box.select("Large")
        uids = [int(u) for u in box.uid("SEARCH", None, "ALL")[1][0].split()]
        box.logout()
        base = self.login()
        pid = self.sites.server.process.pid
        for uid, (encoding, raw, encoded) in zip(uids, cases):
            with self.subTest(encoding=encoding):
                with open("/proc/%d/status" % pid) as f:
                    before = int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))
                with open("/proc/%d/clear_refs" % pid, "w") as f:
                    f.write("5")
                status, fields, body = self.fetch(base + "Message/Large/%d-2-B/file" % uid)
                with open("/proc/%d/status" % pid) as f:
                    peak = int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
                expected = raw if encoding == "base64" else raw.replace(b"\r\n", b"\n")
                self.assertEqual((status, len(body), body == expected), (200, len(expected), True))
                self.assertEqual(fields["content-length"], [str(len(expected))])
                self.assertTrue(fields["content-disposition"][0].startswith("attachment"), fields)
                # Decoded a piece at a time and sent from a file: the server holds neither the
                # encoded part (over 15 MB) nor the decoded one.
                self.assertLess(peak - before, 8 * 1024, (len(encoded), peak - before))
        # The page's link tells the file's size, estimated from the stored lines: 15 MB.
        status, _, page = self.fetch(base + "Message/Large/%d.html" % uids[0])
        self.assertEqual(status, 200)
        self.assertRegex(page, rb"\(15M\w*\)")

    def test_parts_with_long_names_are_reached_by_their_links(self):
        # The name in a part's link is only for the browser; a whole long name there made the
        # path longer than the server takes, and the link was refused (414).
        long_name = "\u0416" * 200 + ".pdf"
        mixed = MIMEMultipart("mixed")
        mixed["Subject"] = "long names"
        mixed.attach(MIMEText("see the files", "plain", "us-ascii"))
        pdf = MIMEApplication(b"%PDF-1.4 long", "pdf")
        pdf.add_header("Content-Disposition", "attachment", filename=("utf-8", "", long_name))
        mixed.attach(pdf)
        picture = MIMEImage(PNG, "png")
        picture.add_header("Content-Disposition", "inline", filename="p" * 600 + ".png")
        mixed.attach(picture)
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login("parts", "parts-pw")
        box.create("Long")
        self.assertEqual(box.append("Long", "", None, mixed.as_bytes())[0], "OK")
        box.select("Long")
        uid = int(box.uid("SEARCH", None, "ALL")[1][0].split()[-1])
        box.logout()
        base = self.login()
        status, _, page = self.fetch(base + "Message/Long/%d.html" % uid)
        self.assertEqual(status, 200)
        links = re.findall(rb'(?:HREF|SRC)="([^"]*/Message/Long/%d-[23]-B/[^"]*)"' % uid, page)
        self.assertEqual(len(links), 2, page)
        wanted = {b"%PDF-1.4 long", PNG}
        for link in links:
            status, fields, body = self.fetch(link.decode().replace("&amp;", "&"))
            self.assertEqual(status, 200, link)
            self.assertIn(body, wanted)
            if body != PNG:
                # The download still takes the part's whole name.
                self.assertIn("filename*=UTF-8''" + "%D0%96" * 200 + ".pdf", fields["content-disposition"][0])

    def test_headers_whole_part_and_related_image(self):
        base = self.login()
        uid = self.uids[0]
        parsed = email.message_from_bytes(self.messages[0])
        status, fields, body = self.fetch(self.part_url(base, uid, (), "H.txt"))
        self.assertEqual(status, 200)
        self.assertTrue(fields["content-type"][0].startswith("text/plain"))
        self.assertIn(b"Subject: corpus", body)
        self.assertNotIn(b"--", body.split(b"\n\n")[0][-4:])
        # The attached message's own header block, and its whole text.
        status, _, body = self.fetch(self.part_url(base, uid, (4, 1), "H.txt"))
        self.assertEqual(status, 200)
        self.assertIn(b"Subject: inner", body)
        status, _, body = self.fetch(self.part_url(base, uid, (4,), "P.txt"))
        self.assertEqual(status, 200)
        self.assertIn(b"inner text", body)
        # The HTML part's "cid:" image, beside it in the multipart/related.
        status, fields, body = self.fetch(self.part_url(base, uid, (2, 1), "R/pic%40here"))
        self.assertEqual(status, 200)
        self.assertEqual(body, PNG)
        self.assertEqual(fields["content-type"], ["image/png"])
        self.assertEqual(parsed.get_payload(1).get_payload(1).get_payload(decode=True), PNG)

    def test_paths_that_name_no_part(self):
        base = self.login()
        uid = self.uids[0]
        for path in ("9-B", "0-B", "1-X", "1-R/pic%40here", "4-1-9-B", "x", "99999999999-B"):
            with self.subTest(path=path):
                status, _, _ = self.fetch(base + "Message/INBOX/%d-%s" % (uid, path))
                self.assertEqual(status, 404)
        self.assertEqual(self.fetch(base + "Message/INBOX/%d-1-B" % (self.uids[-1] + 50))[0], 404)
        self.assertEqual(self.fetch(base + "Message/Nope/%d-1-B" % uid)[0], 404)
        # The 105th of 120 parts (positions past two digits).
        status, _, body = self.fetch(base + "Message/INBOX/%d-105-B" % self.uids[1])
        self.assertEqual(status, 200)
        self.assertEqual(body, b"part number 105\n")
        # Another account's session cannot reach this account's messages.
        other = self.login("other")
        self.assertEqual(self.fetch(other + "Message/INBOX/%d-1-B" % uid)[0], 404)

    def message_page(self, uid, query=""):
        status, fields, body = self.fetch(self.base + "Message/INBOX/%d.html%s" % (uid, query))
        self.assertEqual(status, 200)
        return fields, body.decode("utf-8", "replace")

    def test_message_page(self):
        self.base = self.login()
        fields, page = self.message_page(self.uids[0])
        self.assertIn('SRC="/UnreadLetter.gif"', page)
        self.assertIn("<B>Subject:</B> corpus", page)
        self.assertIn("caf\u00e9", page)
        self.assertIn("<B>there</B>".lower(), page.lower())
        lowered = page.lower()
        for bad in ("<script", "onload", "javascript:", "<svg", "<form action=\"/x"):
            self.assertNotIn(bad, lowered)
        self.assertIn("/Message/INBOX/%d-2-1-R/pic@here" % self.uids[0], page)
        self.assertIn("-3-B/R%C3%A9sum%C3%A9+%221%22.pdf", page)
        self.assertIn("Subject:</B> inner", page)
        self.assertIn("-4-1-2-B/dot.gif", page)
        self.assertIn("-6-B/Untitled.dat", page)
        self.assertIn("-H.txt", page)
        run = subprocess.run(["tidy", "-q", "-e"], input=page.encode("utf-8"), capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))
        # Opened once: Seen afterwards.
        _, page = self.message_page(self.uids[0])
        self.assertIn('SRC="/ReadLetter.gif"', page)
        # The alternative shows its HTML; the remote image waits for the reader's click.
        fields, page = self.message_page(self.uids[2])
        self.assertIn("D\u00e9nis", page)
        self.assertNotIn("plain alternative", page)
        self.assertNotIn("127.0.0.2", page)
        self.assertIn("Show remote images", page)
        self.assertNotIn("http:", fields["content-security-policy"][0])
        fields, page = self.message_page(self.uids[2], "?RemoteImages=1")
        self.assertIn("http://127.0.0.2:9/track.png", page)
        self.assertIn("img-src 'self' data: http: https:", fields["content-security-policy"][0])
        _, page = self.message_page(self.uids[3])
        self.assertIn("Signature cannot be parsed", page)
        self.assertIn("signed text", page)
        # A number the mailbox has not: a page that says so, with the way back.
        status, _, body = self.fetch(self.base + "Message/INBOX/999.html")
        self.assertEqual(status, 200)
        self.assertIn(b"Message 999 is not in this mailbox", body)
        self.assertIn(b"/Mailbox/INBOX.html", body)

    def test_message_actions_need_a_post_with_token(self):
        client = WebClient(self.sites.user)
        base = webuser_login(client, "parts", "parts-pw")
        uid = self.uids[1]
        url = base + "Message/INBOX/%d.html" % uid
        page = client.get(url + "?flag=1")
        self.assertNotIn("FlaggedLetter.gif", page.text)
        self.assertEqual(client.post(url, {"flag": "1"}).status, 403)
        page = client.get(url)
        token = form_token(page.text)
        self.assertIsNotNone(token)
        page = client.post(url, {"flag": "1"}, token=token)
        self.assertIn("FlaggedLetter.gif", page.text)
        self.assertIn('name="unflag"', page.text)
        page = client.post(url, {"Copy": "1", "MailboxName": "INBOX"}, token=token)
        self.assertIn("Message copied", page.text)
        box = imaplib.IMAP4("127.0.0.1", self.imap_port)
        box.login("parts", "parts-pw")
        box.select("INBOX", readonly=True)
        flags = box.uid("FETCH", str(uid), "(FLAGS)")[1][0].decode()
        count = len(box.uid("SEARCH", None, "ALL")[1][0].split())
        box.logout()
        self.assertIn("\\Flagged", flags)
        self.assertIn("\\Seen", flags)
        self.assertEqual(count, len(self.messages) + 1)


if __name__ == "__main__":
    unittest.main()
