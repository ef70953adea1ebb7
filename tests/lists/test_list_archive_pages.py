"""The WebUser "Lists/" realm on the real server, through Python's http.client and html.parser:
the list directory (browsable lists in name order, the empty row), the login page's list link,
the archive index and its jump parameters, the archived message pages with their next and
previous links and sandboxed parts, a hostile HTML posting shown as text, and the Browse
policy with subscriber logins (a wrong, empty or banned ID refused)."""

import base64
import glob
import re
import smtplib
import subprocess
import time
import unittest
from html.parser import HTMLParser

from pelum_web import WebClient, WebSites

DOMAIN = "lists.test"
EMPTY = "nolists.test"


def links(text):
    class Reader(HTMLParser):
        found = []

        def handle_starttag(self, tag, attrs):
            if tag == "a":
                self.found.append(dict(attrs).get("href"))
    reader = Reader()
    reader.found = []
    reader.feed(text)
    return reader.found


def auth(address, password):
    return {"Authorization": "Basic " + base64.b64encode(("%s:%s" % (address, password)).encode()).decode()}


class ListArchivePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"SMTP": {"VerifyReturnPath": "nobody"}}).start()
        cls.addClassCleanup(cls.sites.stop)
        anybody = 'Postings = "from anybody"; Browse = anybody;'
        cls.sites.cli("CREATEDOMAIN %s" % DOMAIN, "CREATEDOMAIN %s" % EMPTY,
                      "CREATEACCOUNT owner@%s {Password = owner-pw;}" % DOMAIN,
                      "CREATEACCOUNT owner@%s {Password = owner-pw;}" % EMPTY,
                      "CREATELIST team@%s FOR owner" % DOMAIN,
                      "UPDATELIST team@%s {%s RealName = \"Team <b>talk</b>\";}" % (DOMAIN, anybody),
                      "CREATELIST alpha@%s FOR owner" % DOMAIN,
                      "UPDATELIST alpha@%s {Browse = subscribers;}" % DOMAIN,
                      "CREATELIST hidden@%s FOR owner" % DOMAIN,
                      "UPDATELIST hidden@%s {Browse = nobody;}" % DOMAIN,
                      "CREATELIST near@%s FOR owner" % DOMAIN,
                      "UPDATELIST near@%s {Browse = clients;}" % DOMAIN,
                      "CREATELIST quiet@%s FOR owner" % EMPTY,
                      "UPDATELIST quiet@%s {Browse = nobody;}" % EMPTY,
                      "LIST alpha@%s feed SILENTLY ann@far.test" % DOMAIN,
                      "LIST alpha@%s feed SILENTLY bob@far.test" % DOMAIN,
                      "LIST alpha@%s banned SILENTLY bob@far.test" % DOMAIN)
        cls.web = WebClient(cls.sites.user, host_header=DOMAIN)
        cls.subjects = ["first plain", "second hostile", "third plain"]
        hostile = ("Content-Type: text/html; charset=utf-8\r\n\r\n"
                   "<html><body><p>shown</p><script>alert(1)</script>"
                   "<img src=x onerror=alert(2)><a href=\"javascript:alert(3)\">x</a></body></html>\r\n")
        with smtplib.SMTP("127.0.0.1", cls.sites.ports["SMTP"], timeout=30) as smtp:
            for subject in cls.subjects:
                body = ("From: Poster <poster@far.test>\r\nTo: team@%s\r\nSubject: %s\r\nMIME-Version: 1.0\r\n"
                        % (DOMAIN, subject))
                body += hostile if "hostile" in subject else "Content-Type: text/plain\r\n\r\nbody of %s\r\n" % subject
                smtp.sendmail("poster@far.test", ["team@" + DOMAIN], body)
                # One at a time: the archive keeps them in the order sent.
                deadline = time.time() + 20
                while time.time() < deadline and subject not in cls.web.get("/Lists/team/List.html").text:
                    time.sleep(0.1)

    def confirmation_id(self, address, name="alpha"):
        found = glob.glob(self.sites.server.path("**", name + ".list"), recursive=True)
        with open(found[0], encoding="utf-8", errors="replace") as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if fields[0] == address:
                    return fields[2]
        raise AssertionError(address)

    def test_directory_and_login_link(self):
        page = self.web.get("/Lists/")
        self.assertEqual(page.status, 200)
        rows = re.findall(r'<A HREF="([^"]*)/List.html">([^<]*)</A></TD><TD>([^<]*)</TD><TD>([^<]*)</TD>', page.text)
        self.assertEqual([r[0] for r in rows], ["alpha", "near", "team"])
        self.assertEqual(rows[2][2], "Team &lt;b&gt;talk&lt;/b&gt;")
        self.assertEqual(rows[2][3], "anybody")
        self.assertNotIn("colspan=0", page.text)
        self.assertEqual(self.web.get("/Lists/DEFAULT.HTML").text, page.text)
        run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))
        self.assertIn("/Lists/", links(self.web.get("/").text))

        # A domain whose only list is hidden: one empty row; its login page still links them.
        other = WebClient(self.sites.user, host_header=EMPTY)
        page = other.get("/Lists/")
        self.assertEqual(page.status, 200)
        self.assertIn("<TR><TD colspan=0>&nbsp;</TD></TR>", page.text)
        self.assertNotIn("quiet", page.text)
        self.sites.cli("DELETELIST quiet@%s" % EMPTY)
        self.assertNotIn("/Lists/", links(other.get("/").text))

    def test_archive_index_and_jumps(self):
        for path in ("/Lists/team/", "/Lists/team/LIST.HTML", "/Lists/TEAM/List.html"):
            page = self.web.get(path)
            self.assertEqual(page.status, 200, path)
            for subject in self.subjects:
                self.assertIn(subject, page.text)
        self.assertIn("Team &lt;b&gt;talk&lt;/b&gt;", page.text)
        self.assertIn("Message/1.html", links(page.text))
        self.assertEqual(self.web.get("/Lists/team/Index.html").status, 404)
        self.assertEqual(self.web.get("/Lists/nolist/List.html").status, 404)
        self.assertEqual(self.web.get("/Lists/team").status, 404)
        run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))

        last = self.web.get("/Lists/team/List.html?NextMessage=3")
        self.assertIn("third plain", last.text)
        jump = self.web.get("/Lists/team/List.html?NextMessage=1")
        self.assertIn("URL=Message/2.html", jump.text)
        back = self.web.get("/Lists/team/List.html?PrevMessage=3")
        self.assertIn("URL=Message/2.html", back.text)
        first = self.web.get("/Lists/team/List.html?PrevMessage=1")
        self.assertIn("first plain", first.text)

    def test_archive_follows_the_owners_viewer_settings(self):
        def headings(text):
            return re.findall(r"<TH NOWRAP ALIGN=\w+ BGCOLOR=\"#[A-F0-9]+\">(?:<A [^>]*>)?([A-Za-z]+)", text)

        def shown_fields(text):
            return re.findall(r"<B>(From|To|Subject|Date|Sender):</B>", text, re.I)

        # No preferences of the owner's own: the stock columns and header fields.
        stock = self.web.get("/Lists/team/List.html").text
        self.assertEqual(headings(stock), ["From", "Subject", "Size", "Received"])
        self.sites.cli("SETWEBUSER owner@%s {Columns = (Subject, Size); SortCol = 1; DescSort = YES;"
                       " MessagesInView = 2; Fields = (To, Subject);}" % DOMAIN)
        self.addCleanup(self.sites.cli, "SETWEBUSER owner@%s {}" % DOMAIN)
        page = self.web.get("/Lists/team/List.html").text
        self.assertEqual(headings(page), ["Subject", "Size"])
        # Newest subject first (descending by subject), two to a page.
        self.assertLess(page.find("third plain"), page.find("second hostile"))
        self.assertNotIn("first plain", page)
        message = self.web.get("/Lists/team/Message/1.html").text
        self.assertEqual([f.lower() for f in shown_fields(message)], ["to", "subject"], message)

    def test_message_pages(self):
        first = self.web.get("/Lists/team/Message/1.html")
        self.assertEqual(first.status, 200)
        self.assertIn("body of first plain", first.text)
        self.assertIn("../Message/2.html", links(first.text))
        self.assertNotIn("Previous", first.text)
        last = self.web.get("/Lists/team/Message/3.html")
        self.assertNotIn("Next", last.text)
        self.assertIn("../Message/2.html", links(last.text))
        self.assertEqual(self.web.get("/Lists/team/Message/1/anything").status, 200)
        self.assertEqual(self.web.get("/Lists/team/Message/1").status, 404)
        self.assertEqual(self.web.get("/Lists/team/Message/9.html").status, 404)
        self.assertEqual(self.web.get("/Lists/team/Message/x.html").status, 404)

        # The hostile posting is rendered, never served raw: no script, handler or javascript: link.
        page = self.web.get("/Lists/team/Message/2.html")
        self.assertEqual(page.status, 200)
        self.assertIn("shown", page.text)
        lowered = page.text.lower()
        self.assertNotIn("<script", lowered)
        self.assertNotIn("onerror", lowered)
        self.assertNotIn("javascript:", lowered)
        run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))
        # Parts are decoded on their own sandboxed URLs; HTML only in its sanitised form.
        parts = [href for href in links(page.text) if href and "/Message/2-" in href]
        self.assertTrue(parts)
        for href in parts:
            part = self.web.get(href)
            self.assertEqual(part.status, 200, href)
            html = part.header("Content-Type").startswith("text/html")
            # The sanitised HTML keeps the origin for its images and opens its links; no script runs.
            self.assertEqual(part.header("Content-Security-Policy"),
                             "sandbox allow-same-origin allow-popups allow-popups-to-escape-sandbox" if html
                             else "sandbox", href)
            if html:
                self.assertNotIn(b"<script", part.body.lower())
            else:
                self.assertTrue(part.header("Content-Type").startswith("text/plain"), href)

    def test_browse_policy_and_subscriber_logins(self):
        self.assertEqual(self.web.get("/Lists/hidden/List.html").status, 404)
        refused = self.web.get("/Lists/alpha/List.html")
        self.assertEqual(refused.status, 401)
        self.assertIn('realm="Lists/alpha"', refused.header("WWW-Authenticate"))
        ann = self.confirmation_id("ann@far.test")
        self.assertEqual(self.web.get("/Lists/alpha/List.html", auth("ann@far.test", ann)).status, 200)
        self.assertEqual(self.web.get("/Lists/alpha/List.html", auth("ANN@far.test", ann)).status, 200)
        # Each refusal from an address of its own: failures slow the address that made them.
        cases = (("ann@far.test", ""), ("ann@far.test", "0000000000"), ("ann@far.test", ann + "1"),
                 ("nobody@far.test", ann), ("bob@far.test", self.confirmation_id("bob@far.test")))
        for n, (address, password) in enumerate(cases):
            client = WebClient(self.sites.user, host_header=DOMAIN, source="127.0.0.%d" % (20 + n))
            answer = client.get("/Lists/alpha/List.html", auth(address, password))
            self.assertEqual(answer.status, 401, (address, password))
        client = WebClient(self.sites.user, host_header=DOMAIN, source="127.0.0.30")
        self.assertEqual(client.get("/Lists/alpha/List.html", {"Authorization": "Basic !!!"}).status, 401)
        started = time.time()
        for _ in range(3):
            self.assertEqual(client.get("/Lists/alpha/List.html", auth("ann@far.test", "1")).status, 401)
        self.assertGreater(time.time() - started, 0.9)
        # "clients": this server's own address is trusted; another needs a subscriber's login.
        self.assertEqual(self.web.get("/Lists/near/List.html").status, 200)
        outside = WebClient(self.sites.user, host_header=DOMAIN, source="127.0.0.40")
        self.assertEqual(outside.get("/Lists/near/List.html").status, 401)


if __name__ == "__main__":
    unittest.main()
