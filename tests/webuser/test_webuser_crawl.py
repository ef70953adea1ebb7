"""Every WebUser page a user can reach by following links: from the login page, and from the
start page of a session whose account has messages (a mailto link, an HTML part, attachments,
UTF-8 names), a second mailbox, a mailing list with an archive and a personal site. Each
answer is 2xx or 3xx; each HTML page holds no unexpanded caret marker and parses in html5lib
without an error (an error is where a browser repairs the page, and browsers differ in how)."""

import collections
import html
import html.parser
import imaplib
import re
import unittest
import urllib.parse

from pelum_debian import debian_module
from pelum_web import WebClient, WebSites

JUMP = re.compile(r'URL=/Session/([^/"]+)/([^"]+)"')
MARKER = re.compile(r"\^[A-Za-z0-9#$*@=?_]")
MAX_PAGES = 400
VARIANTS = 4  # query variants followed per path (sort and paging links multiply)

MESSAGES = [
    b"From: Bob <bob@elsewhere.test>\r\nTo: ann@elsewhere.test\r\nSubject: plain with links\r\n\r\n"
    b"write to mailto:bob@elsewhere.test or see http://example.org/a?b=c.\r\n> quoted\r\n",
    "From: =?UTF-8?Q?J=C3=BCrgen?= <j@elsewhere.test>\r\nSubject: =?UTF-8?B?R3LDvMOfZSDigJMg4piD?=\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\n"
    "Content-Type: multipart/alternative; boundary=YY\r\n\r\n--YY\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
    "plain\r\n--YY\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><head><title>t</title></head><body>"
    "<p>Hi <b>there</b><img src=\"http://example.org/x.png\"></p></body></html>\r\n--YY--\r\n--XX\r\n"
    "Content-Type: application/pdf; name=\"=?UTF-8?Q?r=C3=A9sum=C3=A9.pdf?=\"\r\nContent-Disposition: attachment\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--XX\r\nContent-Type: message/rfc822\r\n\r\n"
    "From: inner@elsewhere.test\r\nSubject: inner\r\n\r\ninner text\r\n--XX--\r\n".encode(),
]


class Links(html.parser.HTMLParser):
    """The URLs a page leads to: links, frames, images, and GET forms' actions."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.found = []

    def handle_starttag(self, tag, attrs):
        given = dict(attrs)
        for name in ("href", "src"):
            if given.get(name):
                self.found.append(given[name])
        if tag == "form" and (given.get("method") or "get").lower() == "get" and given.get("action"):
            self.found.append(given["action"])


class Crawl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.html5lib = debian_module("html5lib")
        cls.sites = WebSites(modules={"IMAP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli('CREATEACCOUNT ann {Password = ann-pw; RulesAllowed = Any; PWDAllowed = YES; '
                      'MaxWebSize = unlimited; MaxWebFiles = "-1";}',
                      "CREATELIST team FOR ann", "UPDATELIST team {Browse = anybody;}")
        box = imaplib.IMAP4("127.0.0.1", cls.sites.ports["IMAP"])
        box.login("ann", "ann-pw")
        box.create("Projects")
        box.create("team")
        for message in MESSAGES:
            assert box.append("INBOX", "", None, message)[0] == "OK"
        assert box.append("team", "", None, MESSAGES[0])[0] == "OK"
        box.logout()
        site = WebClient(cls.sites.user, user="ann", password="ann-pw")
        assert site.request("PUT", "/~ann/page.html", body=b"<!DOCTYPE html><p>my page</p>").status == 201

    def crawl(self, client, start):
        """{path: status} of every page reached from start, and the problems found."""
        seen, problems = {}, []
        queue = collections.deque([start])
        while queue and len(seen) < MAX_PAGES:
            path = queue.popleft()
            if path in seen:
                continue
            answer = client.get(path)
            seen[path] = answer.status
            if not 200 <= answer.status < 400:
                problems.append("%s answered %d" % (path, answer.status))
            if "text/html" not in (answer.header("Content-Type") or ""):
                continue
            text = answer.body.decode("utf-8", "replace")
            problems += ["%s holds %s" % (path, marker) for marker in sorted(set(MARKER.findall(text)))]
            parser = self.html5lib.HTMLParser(strict=False, namespaceHTMLElements=False)
            parser.parse(answer.body)
            problems += ["%s: html5lib %s at %s" % (path, error, where) for where, error, _ in parser.errors]
            links = Links()
            links.feed(text)
            for link in links.found:
                target = urllib.parse.urlsplit(urllib.parse.urljoin("http://site" + path, html.unescape(link)))
                if target.netloc != "site":
                    continue
                follow = target.path + ("?" + target.query if target.query else "")
                # Not pages of the site: the logout, the jump off-site, a user's stored files.
                if re.search(r"/Bye\.html$|^/S?Redirect/|/WebSite/.|^/~", target.path):
                    continue
                if sum(1 for known in seen if known.split("?")[0] == target.path) >= VARIANTS:
                    continue
                if follow not in seen:
                    queue.append(follow)
        return seen, problems

    def test_every_reachable_page(self):
        public, problems = self.crawl(WebClient(self.sites.user), "/")
        self.assertIn("/Lists/", public)
        client = WebClient(self.sites.user)
        first = client.post("/", {"username": "ann", "password": "ann-pw"})
        found = JUMP.search(first.text)
        self.assertIsNotNone(found, first.text)
        base = "/Session/%s/" % found.group(1)
        session, more = self.crawl(client, base + found.group(2))
        problems += more
        self.assertEqual(problems, [])
        # What the session's pages lead to, each at least once.
        reached = " ".join(session)
        for page in ("Mailboxes.html", "Mailbox/INBOX.html", "Mailbox/Projects.html", "Message/INBOX/1.html",
                     "Message/INBOX/2-2-B/r%C3%A9sum%C3%A9.pdf", "Message/INBOX/2-H.txt", "Compose.html?", "Settings.html",
                     "Rules.html", "RPOP.html", "AddressBook.html", "Subscription.html", "Public.html",
                     "WebSite/", "List/team.html", "MailboxSettings/INBOX.html"):
            self.assertIn(base + page, reached)
        self.assertGreater(len(session), 60)


if __name__ == "__main__":
    unittest.main()
