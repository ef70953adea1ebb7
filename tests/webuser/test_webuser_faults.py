"""What a new WebUser user met, one row a fault, on the real server: Reply to all without the
user's own address, an empty listing that counts from 0, an attachment's saved size, uploads
named by a raw Windows path, personal sites of accounts without the service, sign-up switched
off, a CGI program with a path after its name and one on the secure port, the login page's list
link, the message page's session bar and neighbours, a Drafts mailbox made on first use, and
pages that say what the administrator has not enabled. Then the explicit Latin-1 choice: what the page cannot hold still
shows (references in the listing, the message page switched to UTF-8)."""

import html
import imaplib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from pelum_web import WebClient, WebSites, form_token, raw_request, split_response, webuser_login

JUMP = re.compile(r'URL=/Session/([^/"]+)/([^"]+)"')
PEER = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "..", "shared", "tools", "ssl3peer", "openssl")
if not os.access(PEER, os.X_OK):
    PEER = "/work/shared/tools/ssl3peer/openssl"
LATIN1 = 'UseUTF8Mode = Nothing; Charset = "ISO-8859-1";'


def attachment_message(name_field, data, subject="with a file"):
    import base64
    return ("From: Zed <zed@elsewhere.test>\r\nTo: ann@vm.test\r\nSubject: %s\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\n"
            "Content-Type: text/plain; charset=us-ascii\r\n\r\nsee the file\r\n--XX\r\n"
            "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"%s\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n%s--XX--\r\n" % (
                subject, name_field, base64.encodebytes(data).decode().replace("\n", "\r\n"))).encode()


class Faults(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"IMAP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli(
            "CREATEACCOUNT ann {Password = ann-pw; MaxWebSize = unlimited; MaxWebFiles = \"-1\"; RulesAllowed = Any;}",
            "CREATEACCOUNT bob {Password = bob-pw;}",
            "CREATEACCOUNT empty {Password = empty-pw;}",
            "CREATEACCOUNT lat {Password = lat-pw;}", "SETWEBUSER lat {%s}" % LATIN1,
            "CREATEACCOUNT noweb {Password = noweb-pw; AccessModes = (Mail, IMAP, WebMail);}",
            "CREATEDOMAIN quiet.test", "UPDATEDOMAIN quiet.test {AutoSignup = NO;}",
            "CREATEACCOUNT own@quiet.test {Password = own-pw;}", "CREATELIST hidden@quiet.test FOR own",
            "CREATEDOMAIN open.test", "CREATEACCOUNT own@open.test {Password = own-pw;}",
            "CREATELIST news@open.test FOR own", "UPDATELIST news@open.test {Browse = anybody;}")
        # A CGI folder the server reads at start (mode 755, as the settings page demands).
        cls.cgi = tempfile.mkdtemp(prefix="pelum-cgi-")
        cls.addClassCleanup(shutil.rmtree, cls.cgi)
        os.chmod(cls.cgi, 0o755)
        with open(os.path.join(cls.cgi, "env.sh"), "w") as f:
            f.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s|%s' \"$SCRIPT_NAME\" \"$PATH_INFO\"\n")
        os.chmod(os.path.join(cls.cgi, "env.sh"), 0o755)
        with open(os.path.join(cls.cgi, "port.sh"), "w") as f:
            f.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s:%s' \"$SERVER_NAME\" \"$SERVER_PORT\"\n")
        os.chmod(os.path.join(cls.cgi, "port.sh"), 0o755)
        cls.sites.server.stop()
        cls.sites.server.write_settings("WebUser", {"SystemCGIDirectory": cls.cgi})
        cls.sites._started()
        # The main domain's name, as the session bar shows it.
        client = WebClient(cls.sites.user)
        start = client.post("/", {"username": "ann", "password": "ann-pw"})
        hello = client.get("/Session/%s/%s" % JUMP.search(start.text).groups())
        cls.main = re.search(r"<B>ann@([^<]+)</B>", hello.text).group(1)
        box = cls.imap_login("ann")
        cls.blob = bytes(range(256)) * 3
        for message in (attachment_message("data.bin", cls.blob),
                        attachment_message("big.bin", b"z" * 3000, "a bigger file"),
                        ("From: Bob <bob@{0}>\r\nTo: ann@{0}, Bob <bob@{0}>, carl@elsewhere.test\r\n"
                         "Cc: ANN@{0}, dora@elsewhere.test\r\nSubject: to all\r\n\r\nhi all\r\n").format(cls.main).encode()):
            assert box.append("INBOX", "", None, message)[0] == "OK"
        box.logout()

    @classmethod
    def imap_login(cls, name):
        box = imaplib.IMAP4("127.0.0.1", cls.sites.ports["IMAP"])
        box.login(name, name + "-pw")
        return box

    def login(self, name, host=None):
        client = WebClient(self.sites.user, host_header=host)
        return client, webuser_login(client, name, name.split("@")[0] + "-pw")

    def uid_of(self, name, subject):
        box = self.imap_login(name)
        self.addCleanup(box.logout)
        box.select("INBOX")
        number = box.search(None, "SUBJECT", '"%s"' % subject)[1][0].split()[-1]
        return box.fetch(number, "(UID)")[1][0].decode().split("UID ")[1].rstrip(")")

    def text(self, page):
        return html.unescape(re.sub(r"<[^>]+>", " ", page.body.decode("utf-8", "replace")))

    # --- The table ---------------------------------------------------------------------------

    def reply_to_all_leaves_out_the_user(self):
        client, base = self.login("ann")
        page = client.get(base + "Compose.html?Operation=ReplyAll&OrigMailbox=INBOX&OrigMessage=" +
                          self.uid_of("ann", "to all"))
        to = html.unescape(re.search(r'NAME="To" VALUE="([^"]*)"', page.text).group(1))
        cc = html.unescape(re.search(r'NAME="Cc" VALUE="([^"]*)"', page.text).group(1))
        self.assertNotIn("ann@", (to + cc).lower())
        self.assertEqual(to, "Bob <bob@%s>,Bob <bob@%s>, carl@elsewhere.test" % (self.main, self.main))
        self.assertEqual(cc, "dora@elsewhere.test")

    def empty_listing_counts_from_zero(self):
        client, base = self.login("empty")
        self.assertIn("Messages 0 to 0 of 0", self.text(client.get(base + "Mailbox/INBOX.html")))
        client, base = self.login("ann")
        searched = client.get(base + "Mailbox/INBOX.html?Search=no-such-text-anywhere")
        self.assertIn("Messages 0 to 0 of 0 (3 in the mailbox", self.text(searched))

    def attachment_shows_its_saved_size(self):
        client, base = self.login("ann")
        small = self.text(client.get(base + "Message/INBOX/%s.html" % self.uid_of("ann", "with a file")))
        self.assertIn("data.bin (768 bytes)", " ".join(small.split()))
        big = self.text(client.get(base + "Message/INBOX/%s.html" % self.uid_of("ann", "a bigger file")))
        self.assertIn("big.bin (2K)", " ".join(big.split()))

    def windows_path_upload_keeps_its_last_component(self):
        # As an old browser sends it: the client path, its backslashes unescaped.
        client, base = self.login("ann")
        page = client.get(base + "WebSite/")
        boundary = "b0undary"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"FormToken\"\r\n\r\n%s\r\n"
                "--%s\r\nContent-Disposition: form-data; name=\"Create\"\r\n\r\nUpload\r\n"
                "--%s\r\nContent-Disposition: form-data; name=\"Upload\"; filename=\"C:\\Users\\x\\report.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\nreport\r\n--%s--\r\n" % (
                    boundary, form_token(page.text), boundary, boundary, boundary)).encode()
        done = client.request("POST", base + "WebSite/", body=body,
                              headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        self.assertIn("Created", done.text)
        self.assertIn('HREF="report.txt"', done.text)
        self.assertEqual(client.get(base + "WebSite/report.txt").body, b"report")

    def site_without_the_service(self):
        for path in ("/~noweb/index.html", "/~noweb/page.html"):
            request = "GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, self.main)
            status, fields, body = split_response(raw_request(self.sites.user, request.encode()))
            self.assertEqual(status, 404, path)
            self.assertNotIn("www-authenticate", fields)
            self.assertIn(b"not enabled", body)
            self.assertNotIn(b"Web mail", body)
        client, base = self.login("noweb")
        self.assertEqual(client.get(base + "WebSite/").status, 404)
        self.assertNotIn("WebSite/", client.get(base + "Hello.html").text)
        client, base = self.login("ann")
        self.assertIn("WebSite/", client.get(base + "Hello.html").text)

    def signup_switched_off_answers(self):
        status, _, body = split_response(raw_request(self.sites.user, b"GET /Signup.html HTTP/1.0\r\nHost: quiet.test\r\n\r\n"))
        self.assertEqual(status, 404)
        self.assertIn(b"Not Found", body)

    def cgi_program_with_a_path_after_it(self):
        for path, shown in (("/cgi-bin/env.sh/extra/more", b"/cgi-bin/env.sh|/extra/more"),
                            ("/cgi-bin/env.sh/caf%C3%A9", "/cgi-bin/env.sh|/café".encode()),
                            ("/cgi-bin/env.sh", b"/cgi-bin/env.sh|")):
            answer = WebClient(self.sites.user).get(path)
            self.assertEqual((answer.status, answer.body), (200, shown), path)
        self.assertNotEqual(WebClient(self.sites.user).get("/cgi-bin/env.sh%00/x").status, 200)

    def cgi_program_on_the_secure_port(self):
        # A Host without a port names the scheme's own: 443 on the secure port.
        request = "GET /cgi-bin/port.sh HTTP/1.0\\r\\nHost: open.test\\r\\n\\r\\n"
        run = subprocess.run(
            "(printf '%s'; sleep 2) | timeout 30 %s s_client -provider legacy -provider default "
            "-connect 127.0.0.1:%d -ssl3 -cipher 'RC4-SHA:@SECLEVEL=0' -ign_eof -quiet"
            % (request, PEER, self.sites.user_secure), shell=True, capture_output=True, timeout=60)
        self.assertEqual(split_response(run.stdout)[::2], (200, b"open.test:443"), run.stdout[:300])
        plain = WebClient(self.sites.user, host_header="open.test").get("/cgi-bin/port.sh")
        self.assertEqual(plain.body, b"open.test:80")

    def list_link_only_for_browsable_lists(self):
        for host, linked in (("quiet.test", False), ("open.test", True)):
            page = WebClient(self.sites.user, host_header=host).get("/")
            self.assertEqual('href="/Lists/"' in page.text.replace("HREF", "href"), linked, host)
        directory = WebClient(self.sites.user, host_header="open.test").get("/Lists/")
        self.assertIn("news", directory.text)

    def message_page_has_the_bar_and_neighbours(self):
        client, base = self.login("ann")
        first, middle = self.uid_of("ann", "with a file"), self.uid_of("ann", "a bigger file")
        page = client.get(base + "Message/INBOX/%s.html" % middle)
        for link in ("Compose.html", "Mailboxes.html", "Bye.html", "Message/INBOX/%s.html" % first):
            self.assertIn(link, page.text)
        self.assertRegex(page.text, r'Message/INBOX/%d\.html">Next' % (int(middle) + 1))
        self.assertNotIn(">Previous<", client.get(base + "Message/INBOX/%s.html" % first).text)

    def drafts_made_on_first_use(self):
        client, base = self.login("bob")
        page = client.get(base + "Compose.html")
        self.assertIn('name="Save"', page.text)
        saved = client.post(base + "Compose.html", {"To": "ann", "Subject": "later", "Body": "x", "Filled": "1",
                                                    "Save": "1"}, token=form_token(page.text))
        self.assertIn("Info=Draft+saved", saved.text)
        box = self.imap_login("bob")
        self.addCleanup(box.logout)
        self.assertEqual(box.select("Drafts")[0], "OK")
        self.assertEqual(len(box.search(None, "DRAFT")[1][0].split()), 1)

    def pages_say_what_is_not_enabled(self):
        client, base = self.login("bob")
        self.assertIn("not enabled by the administrator", self.text(client.get(base + "Settings.html")))
        self.assertIn("not enabled for this account", self.text(client.get(base + "Rules.html")))
        client, base = self.login("ann")
        self.assertNotIn("not enabled", self.text(client.get(base + "Rules.html")))

    def test_faults_a_new_user_met(self):
        for row in (self.reply_to_all_leaves_out_the_user, self.empty_listing_counts_from_zero,
                    self.attachment_shows_its_saved_size, self.windows_path_upload_keeps_its_last_component,
                    self.site_without_the_service, self.signup_switched_off_answers,
                    self.cgi_program_with_a_path_after_it, self.cgi_program_on_the_secure_port,
                    self.list_link_only_for_browsable_lists,
                    self.message_page_has_the_bar_and_neighbours, self.drafts_made_on_first_use,
                    self.pages_say_what_is_not_enabled):
            with self.subTest(row.__name__):
                row()

    def test_webadmin_webuser_pages_edit_the_columns(self):
        admin = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        for path in ("/Domains/WebUserSettings.html", "/Domains/open.test/Account/*Defaults/WebUserSettings.html",
                     "/Domains/open.test/Account/own/WebUserSettings.html"):
            page = admin.get(path)
            self.assertEqual(page.status, 200, path)
            self.assertNotRegex(page.text, r"\^[A-Za-z0-9#$*@=?_]", path)
            # Every level shows the mailbox page's columns, and the sort column is marked.
            self.assertRegex(page.text, r"(?s)Mailbox columns.*Status.*From.*Subject.*Size.*Received", path)
            self.assertIn('NAME="SortCol" VALUE="1" CHECKED', page.text.replace("checked", "CHECKED"), path)
        page = admin.get("/Domains/WebUserSettings.html")
        self.assertEqual(page.text.count('NAME="Column"'), 6)

    # --- An explicit Latin-1 choice ----------------------------------------------------------

    def test_latin1_pages_still_show_what_they_cannot_hold(self):
        box = self.imap_login("lat")
        self.addCleanup(box.logout)
        subject = "Grüße aus Köln – ☃"
        listed = "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4g4oCTIOKYgw==?=\r\n\r\nx\r\n".encode()
        # ASCII header fields, text parts in two charsets, a name in UTF-8 words.
        mixed = (b"Subject: mixed parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
                 b"--XX\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\n" + "Grüße\r\n".encode("latin-1") +
                 b"--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + "Snow ☃\r\n".encode() +
                 b"--XX\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Disposition: attachment; filename=\"=?UTF-8?Q?r=C3=A9sum=C3=A9_=E2=98=83.bin?=\"\r\n\r\n"
                 b"xyz\r\n--XX--\r\n")
        named = (b"Subject: a name\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
                 b"--XX\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nsee\r\n"
                 b"--XX\r\nContent-Type: application/octet-stream\r\n"
                 b"Content-Disposition: attachment; filename=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.bin?=\"\r\n\r\n"
                 b"xyz\r\n--XX--\r\n")
        for message in (listed, mixed, named):
            self.assertEqual(box.append("INBOX", "", None, message)[0], "OK")
        client, base = self.login("lat")
        listing = client.get(base + "Mailbox/INBOX.html")
        self.assertIn(b'charset="ISO-8859-1"', listing.body)
        self.assertIn(b"&#9731;", listing.body)
        self.assertIn(subject, html.unescape(listing.body.decode("latin-1")))

        def shown(number):
            page = client.get(base + "Message/INBOX/%d.html" % number)
            charset = re.search(rb'<META charset="([^"]+)"', page.body).group(1).decode()
            return charset.lower(), html.unescape(page.body.decode(charset))
        charset, text = shown(2)
        self.assertEqual(charset, "utf-8")
        for part in ("Grüße", "Snow ☃", "résumé ☃.bin"):
            self.assertIn(part, text)
        charset, text = shown(3)
        self.assertIn("résumé.bin", text)


if __name__ == "__main__":
    unittest.main()
