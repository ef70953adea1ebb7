"""Attachments in WebUser as people meet them, in headless Chromium: files of awkward names
(Greek, Japanese, emoji, quotes, semicolons, percent signs, very long, no extension, the same
name twice) chosen in the compose page's own file fields and sent, then read with Python's
email as named and byte for byte; mail built by other mailers (RFC 2231 and encoded-word
names, a nested message, an inline image, a nameless part, names with paths, line breaks and
markup) opened on the message page, every part downloaded: the name Chromium saves it under,
no header of the name's making, nothing of the sender's served as a page; a forward carrying
the attachments; the personal web site's upload with the same names. Screenshots go to the
build tree's screenshots/ folder."""

import base64
import json
import os
import shutil
import tempfile
import unittest
from email.message import EmailMessage

from pelum_browser import SHOTS, BrowserError, WebUserTabs, start_browser_and_sites

SETTINGS = 'UseUTF8Mode = "Reading and Composing"; Charset = "utf-8"; DraftsBox = Drafts; SentBox = Sent;'
PNG = (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f"
       b"\x15\xc4\x89\x00\x00\x00\rIDATx\x9cc\xf8\xff\xff?\x00\x05\xfe\x02\xfe\xa7\x35\x81\x84\x00\x00"
       b"\x00\x00IEND\xaeB`\x82")
# Names a user may give files; ".bin" ones are downloads on the message page, the rest shown.
NAMES = ["Ελληνικό αρχείο.bin", "日本語のファイル名.pdf", "🎉 party 🎈.bin", 'say "hi"; now.bin',
         "100%41 sure; 50%.bin", "L" * 200 + ".bin", "README", "dup.txt", "dup.txt"]


def chromium_name(name):
    """The name Chromium saves a file of this name under on Linux."""
    return "download" if name == ".." else "".join("_" if c in '"<>:' else c for c in name)


def word(text):
    return "=?UTF-8?B?%s?=" % base64.b64encode(text.encode()).decode()


def other_mailers():
    """(message bytes, {file name as the sender meant it: bytes}) of two mailers' styles."""
    python = EmailMessage()
    python["From"], python["To"], python["Subject"] = "py@example.test", "bob@example.test", "from python"
    python.set_content("python names\n")
    meant = {}
    for name in ["Ελληνικό αρχείο με πολύ μεγάλο όνομα για να χωριστεί σε κομμάτια.bin", "日本語.pdf",
                 'quote " and ; semi.bin', "100%41 sure.bin", "../../x", "..\\..\\win.exe", "README", ".."]:
        data = name.encode() + b"\x00\xff\r\n data"
        python.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
        meant[os.path.basename(name.replace("\\", "/"))] = data
    inner = EmailMessage()
    inner["From"], inner["Subject"] = "in@example.test", "inner"
    inner.set_content("inner text\n")
    inner.add_attachment(b"PK inner", maintype="application", subtype="zip", filename="innen ü.zip")
    python.add_attachment(inner)
    meant["innen ü.zip"] = b"PK inner"

    pdf = b"%PDF-1.4 \x00\x01 fake"
    folded = word("写真の説明書き") + "\r\n " + word(".bin")
    parts = [
        "Content-Type: text/plain; charset=UTF-8\r\n\r\nhi\r\n",
        "Content-Type: application/pdf;\r\n name=\"%s\"\r\nContent-Disposition: attachment;\r\n filename=\"%s\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n" % (word("Überweisung März.pdf"), word("Überweisung März.pdf"),
                                                           base64.b64encode(pdf).decode()),
        "Content-Type: application/octet-stream; name=\"%s\"\r\nContent-Disposition: attachment;\r\n filename=\"%s\"\r\n"
        "\r\nfolded words\r\n" % (folded, folded),
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n%s\r\n"
        % base64.b64encode(b"no name").decode(),
        "Content-Type: application/octet-stream; name=\"%s\"\r\n\r\ninjected\r\n"
        % word('a"\r\nX-Injected: 1\r\n\r\n<i>x.bin'),
        "Content-Type: text/html; name=\"page.html\"\r\nContent-Disposition: attachment; filename=\"page.html\"\r\n\r\n"
        "<script>document.title='ran'</script><b>bold</b>\r\n",
        "Content-Type: image/svg+xml; name=\"pic.svg\"\r\n\r\n"
        "<svg xmlns='http://www.w3.org/2000/svg' onload='document.title=1'/>\r\n",
        "Content-Type: image/png; name=\"inline.png\"\r\nContent-Disposition: inline; filename=\"inline.png\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n%s\r\n" % base64.b64encode(PNG).decode(),
    ]
    mailer = ("From: tb@example.test\r\nTo: bob@example.test\r\nSubject: encoded words\r\nMIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n" +
              "".join("--BB\r\n" + part for part in parts) + "--BB--\r\n")
    words = {"Überweisung März.pdf": pdf, "写真の説明書き.bin": b"folded words", "Untitled.dat": b"no name",
             # The line breaks dropped; no header of the name's.
             'a"X-Injected: 1<i>x.bin': b"injected", "page.html": None, "pic.svg": None, "inline.png": PNG}
    return [(python.as_bytes(), meant), (mailer.encode(), words)]


class AttachmentsInChromium(WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"IMAP": {}})
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}", "CREATEACCOUNT bob {Password = bob-pw;}",
                      "CREATEACCOUNT carl {Password = carl-pw;}", "CREATEACCOUNT dan {Password = dan-pw;}",
                      "CREATEACCOUNT eve {Password = eve-pw;}",
                      'SETWEBUSER eve {Charset = "iso-8859-1"; UseUTF8Mode = Nothing;}',
                      "UPDATEACCOUNT carl {MaxWebSize = unlimited; MaxWebFiles = \"-1\";}",
                      *("SETWEBUSER %s {%s}" % (name, SETTINGS) for name in ("ann", "bob", "carl", "dan")))
        cls.base = "http://127.0.0.1:%d" % cls.sites.user
        cls.files = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.files, True)
        cls.downloads = os.path.join(cls.files, "downloads")
        os.makedirs(cls.downloads)
        cls.browser.send("Browser.setDownloadBehavior", {"behavior": "allowAndName", "downloadPath": cls.downloads,
                                                        "eventsEnabled": True})

    def arrived(self, name, count):
        """The INBOX's messages once count are there; fails if they never are."""
        found = self.messages(name, count=count)
        self.assertEqual(len(found), count)
        return found

    def session(self, name):
        tab = self.browser.page(isolated=True)
        self.addCleanup(tab.close)
        tab.webuser_login(self.base, name, name + "-pw")
        return tab, tab.evaluate("location.href").rsplit("/", 1)[0] + "/"

    def choose(self, tab, field, index, name, data):
        """The file of this name and these bytes picked in the index-th field so named."""
        folder = tempfile.mkdtemp(dir=self.files)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        tab.send("DOM.enable")
        found = tab.send("Runtime.evaluate", {"expression": "document.querySelectorAll('input[name=%s]')[%d]"
                                                            % (field, index)})
        tab.send("DOM.setFileInputFiles", {"files": [path], "objectId": found["result"]["objectId"]})

    def send_button(self, tab, button="Send", shown="Message sent"):
        tab.evaluate("document.querySelector('input[name=%s]').click(); 1" % button)
        tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes(%s)" % json.dumps(shown),
                     60)

    def part_links(self, tab):
        """(URL, text shown) of every part the message page links or shows."""
        return json.loads(tab.evaluate(
            "JSON.stringify([...document.querySelectorAll('a[href*=\"-B/\"], img[src*=\"-B/\"]')]"
            ".map(e => [e.href || e.src, e.innerText || '']))"))

    def fetched(self, tab, url):
        """Status, the header fields (lower-case names) and the body's bytes as the page fetches them."""
        script = ("(async () => { const r = await fetch(%s); const b = new Uint8Array(await r.arrayBuffer());"
                  "let s = ''; for (const c of b) s += String.fromCharCode(c);"
                  "return JSON.stringify([r.status, Object.fromEntries(r.headers), btoa(s)]); })()" % json.dumps(url))
        value = tab.send("Runtime.evaluate", {"expression": script, "awaitPromise": True, "returnByValue": True})
        status, fields, body = json.loads(value["result"]["value"])
        return status, fields, base64.b64decode(body)

    def saved_name(self, tab, url):
        """The name Chromium saves the download of this link under (None: shown, not saved)."""
        self.browser.events = [e for e in self.browser.events if e.get("method") != "Browser.downloadWillBegin"]
        tab.evaluate("(() => { const a = document.createElement('a'); a.href = %s;"
                     "document.body.appendChild(a); a.click(); return 1; })()" % json.dumps(url))
        try:
            return self.browser.wait_event("Browser.downloadWillBegin", timeout=10)["params"]["suggestedFilename"]
        except BrowserError:
            return None

    def test_files_chosen_in_compose_arrive_as_named(self):
        tab, session = self.session("ann")
        chosen = [(name, ("%d %s\n" % (i, name)).encode() + bytes(range(256)) * 40) for i, name in enumerate(NAMES)]
        for group in range(3):
            tab.open(session + "Compose.html")
            for k in range(3):
                self.choose(tab, "Attachment", k, *chosen[group * 3 + k])
            tab.evaluate("document.querySelector('input[name=To]').value = 'bob';"
                         "document.querySelector('input[name=Subject]').value = 'files %d'; 1" % group)
            if group == 1:
                tab.screenshot(os.path.join(SHOTS, "webuser-attachments-compose.png"))
            self.send_button(tab)
        received = [a for m in self.arrived("bob", 3) for a in m.iter_attachments()]
        self.assertEqual([(a.get_filename(), a.get_payload(decode=True)) for a in received], chosen)

        # The reader's message page: each name as chosen, each file back byte for byte, and
        # the downloads saved under the name.
        reader, base = self.session("bob")
        for number, group in ((1, chosen[0:3]), (2, chosen[3:6]), (3, chosen[6:9])):
            page = base + "Message/INBOX/%d.html" % number
            reader.open(page)
            if number == 2:
                reader.screenshot(os.path.join(SHOTS, "webuser-attachments-message.png"))
            links = self.part_links(reader)
            self.assertEqual([text.strip() for _, text in links], ["File: " + name for name, _ in group])
            for (url, _), (name, data) in zip(links, group):
                status, fields, body = self.fetched(reader, url)
                self.assertEqual((status, body), (200, data), name)
                if not name.endswith(".txt"):
                    self.assertEqual(self.saved_name(reader, url), chromium_name(name))
                    reader.open(page)

    def test_mail_of_other_mailers_downloads_safely(self):
        box = self.imap("carl")
        corpus = other_mailers()
        for data, _ in corpus:
            self.assertEqual(box.append("INBOX", "", None, data)[0], "OK")
        tab, base = self.session("carl")
        for number, (_, meant) in enumerate(corpus, 1):
            page = base + "Message/INBOX/%d.html" % number
            tab.open(page)
            tab.screenshot(os.path.join(SHOTS, "webuser-attachments-received-%d.png" % number))
            links = self.part_links(tab)
            shown = {url.rsplit("/", 1)[1]: text for url, text in links}
            self.assertGreaterEqual(len(links), len(meant) - 1, shown)
            for url, text in links:
                status, fields, body = self.fetched(tab, url)
                self.assertEqual(status, 200, url)
                self.assertIn("sandbox", fields.get("content-security-policy", ""), url)
                self.assertNotIn("x-injected", fields, url)
                kind = fields["content-type"].split(";")[0]
                disposition = fields.get("content-disposition", "")
                self.assertFalse(set("\r\n") & set(disposition), disposition)
                self.assertIn(kind, ("application/octet-stream", "image/png", "text/plain"), url)
                if kind != "application/octet-stream":
                    self.assertEqual(disposition, "", url)
                    continue
                saved = self.saved_name(tab, url)
                tab.open(page)
                saved_names = {chromium_name(name): name for name in meant}
                self.assertIn(saved, saved_names, disposition)
                expected = meant[saved_names[saved]]
                if expected is not None:
                    self.assertEqual(body, expected, saved)
            # What the sender's HTML and SVG would run never ran on the page.
            self.assertNotEqual(tab.title(), "ran")
            if number == 1:
                self.assertIn("File: ../../x", tab.evaluate("document.body.innerText"))

    def test_forward_carries_the_attachments(self):
        box = self.imap("ann")
        original = EmailMessage()
        original["From"], original["To"], original["Subject"] = "bob@example.test", "ann@example.test", "to forward"
        original.set_content("please pass on\n")
        files = {"Grüße 100%.bin": bytes(range(256)) * 100, 'plan "B".pdf': b"%PDF-1.4 plan"}
        for name, data in files.items():
            original.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
        box.create("Keep")
        self.assertEqual(box.append("Keep", "", None, original.as_bytes())[0], "OK")
        tab, base = self.session("ann")
        tab.open(base + "Compose.html?Operation=Forward&OrigMailbox=Keep&OrigMessage=1")
        self.assertIn("Grüße 100%.bin", tab.evaluate("document.body.innerText"))
        tab.evaluate("document.querySelector('input[name=To]').value = 'dan'; 1")
        self.choose(tab, "Attachment", 0, "Ωμέγα.bin", b"added")
        self.send_button(tab)
        forwarded, = self.arrived("dan", 1)
        self.assertEqual(str(forwarded["Subject"]), "Fwd: to forward")
        added = [(a.get_filename(), a.get_payload(decode=True)) for a in forwarded.iter_attachments()
                 if a.get_content_type() != "message/rfc822"]
        self.assertEqual(added, [("Ωμέγα.bin", b"added")])
        inner = [a for a in forwarded.iter_attachments() if a.get_content_type() == "message/rfc822"][0]
        carried = {a.get_filename(): a.get_payload(decode=True) for a in inner.get_content().iter_attachments()}
        self.assertEqual(carried, files)

    def test_names_in_a_latin1_session(self):
        # The form posts the names in its charset, a character it lacks as "&#N;"; the page
        # shows UTF-8 names of RFC 2231 parameters in its own.
        tab, session = self.session("eve")
        tab.open(session + "Compose.html")
        chosen = [("Grüße.bin", b"latin"), ("日本語.bin", b"beyond")]
        for k, (name, data) in enumerate(chosen):
            self.choose(tab, "Attachment", k, name, data)
        tab.evaluate("document.querySelector('input[name=To]').value = 'eve'; 1")
        self.send_button(tab)
        message, = self.arrived("eve", 1)
        self.assertEqual([(a.get_filename(), a.get_payload(decode=True)) for a in message.iter_attachments()], chosen)
        tab.open(session + "Message/INBOX/1.html")
        self.assertEqual(tab.evaluate("document.characterSet"), "windows-1252")
        self.assertEqual([text.strip() for _, text in self.part_links(tab)], ["File: " + name for name, _ in chosen])

    def test_web_site_uploads_keep_their_names(self):
        tab, base = self.session("carl")
        names = ["Ελληνικά.txt", "日本語.txt", "🎉.txt", 'say "hi"; now.txt', "100%41 sure.txt", "README"]
        for name in names:
            tab.open(base + "WebSite/")
            self.choose(tab, "Upload", 0, name, name.encode())
            tab.evaluate("window.leaving = true; document.querySelector('input[name=Create]').click(); 1")
            tab.wait_for("!window.leaving && document.readyState == 'complete'")
        tab.screenshot(os.path.join(SHOTS, "webuser-attachments-web-site.png"))
        listed = json.loads(tab.evaluate("JSON.stringify([...document.querySelectorAll('a[target=_blank]')]"
                                         ".map(a => [a.href, a.textContent]))"))
        self.assertEqual(sorted(text for _, text in listed), sorted(names))
        for url, text in listed:
            self.assertEqual(self.fetched(tab, url)[2], text.encode(), text)


if __name__ == "__main__":
    unittest.main()
