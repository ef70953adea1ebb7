"""Both sites as a newcomer finds them, by links alone. From WebAdmin's "/" the postmaster
reaches every realm and page (the Directory realm, the WebUser and list pages, the defaults of
all domains, the Guide), every page answers 200, html5lib finds no error and no caret marker in
it, and no link ends in a refusal or a missing anchor; a domain administrator's walk from its
domain page meets only its own pages or the expected refusals. The Help pages on the WebUser
site, and a user's session pages with their Help links, pass the same checks. In chromium the
start page's links open every realm and the Guide; screenshots of the Guide go under the build
tree."""

import html.parser
import os
import re
import time
import unittest
import urllib.parse

from pelum_browser import SHOTS, start_browser_and_sites
from pelum_debian import parse_errors
from pelum_web import WebClient, WebSites

DOMAIN = "links.test"

# Pages the postmaster must reach from "/", by links only.
ADMIN_PAGES = [
    # the realms an administrator may use, and the pages once left unlinked
    "/Directory/Storage.html", "/Directory/AccessRights.html", "/Directory/Browser.html",
    "/Directory/*/Settings.html", "/Directory/*/Schema.html", "/Directory/AccessElem/ReadAll.html",
    "/Settings/WebUser.html", "/Monitors/WebUser.html", "/Settings/LIST.html", "/Monitors/LIST.html",
    "/Monitors/MailLists.html", "/Monitors/LISTChannels.html",
    # the Settings realm
    "/Settings/General.html", "/Settings/Obscure.html", "/Settings/Access.html",
    "/Settings/Listener/HTTP/Admin.html", "/Settings/Listener/SMTP.html", "/Settings/IPAddresses.html",
    "/Settings/Strings.html", "/Settings/Rules.html", "/Settings/Rule/every.html", "/Settings/Router.html",
    "/Settings/LOCAL.html", "/Settings/PIPE.html", "/Settings/SMTP.html", "/Settings/TCPSchedule.html",
    "/Settings/RPOP.html", "/Settings/UUCP.html", "/Settings/UUCPHost/peer.html", "/Settings/Cluster.html",
    # the Monitors realm
    "/Monitors/Queue.html", "/Monitors/LOCAL.html", "/Monitors/LOCALStore.html", "/Monitors/LOCALWait.html",
    "/Monitors/PIPE.html", "/Monitors/SMTP.html", "/Monitors/SMTPRead.html", "/Monitors/SMTPSend.html",
    "/Monitors/SMTPWait.html", "/Monitors/RPOP.html", "/Monitors/RPOPPoll.html", "/Monitors/RPOPWait.html",
    "/Monitors/Access.html", "/Monitors/HTTP.html", "/Monitors/IMAP.html", "/Monitors/POP.html",
    "/Monitors/ACAP.html", "/Monitors/LogList.html",
    # the Domains realm: all domains, then one
    "/Domains/Domains.html", "/Domains/*Defaults.html", "/Domains/AccountSettings.html",
    "/Domains/WebUserSettings.html", "/Domains/Alerts.html", "/Domains/DomainsDirectory.html",
    "/Domains/%s/AccountList.html" % DOMAIN, "/Domains/%s/DomainSettings.html" % DOMAIN,
    "/Domains/%s/Account/*Defaults/AccountSettings.html" % DOMAIN,
    "/Domains/%s/Account/*Defaults/WebUserSettings.html" % DOMAIN,
    "/Domains/%s/Account/*Template/AccountSettings.html" % DOMAIN,
    "/Domains/%s/Account/ann/AccountSettings.html" % DOMAIN, "/Domains/%s/Account/ann/Rules.html" % DOMAIN,
    "/Domains/%s/Account/ann/Rule/sort.html" % DOMAIN, "/Domains/%s/Account/ann/RPOP.html" % DOMAIN,
    "/Domains/%s/Account/ann/WebUserSettings.html" % DOMAIN, "/Domains/%s/Account/ann/WebSite/" % DOMAIN,
    "/Domains/%s/AccountRights/ann.html" % DOMAIN, "/Domains/%s/Group/crew.html" % DOMAIN,
    "/Domains/%s/Forwarders.html" % DOMAIN, "/Domains/%s/Alerts.html" % DOMAIN,
    "/Domains/%s/DomainCertificate.html" % DOMAIN, "/Domains/%s/WebUserEditor.html" % DOMAIN,
    "/Domains/%s/WebAdmin/" % DOMAIN, "/Domains/%s/List/team/ListSettings.html" % DOMAIN,
    "/Domains/%s/List/team/ListArchiveSettings.html" % DOMAIN,
    "/Domains/%s/List/team/Subscribers.html" % DOMAIN,
    # the pages about the server
    "/Hello.html", "/PelumVym-MIB.txt",
    # the Guide, one page per realm, and the Help
    "/Guide/", "/Guide/Domains.html", "/Guide/Accounts.html", "/Guide/Lists.html", "/Guide/Admin.html",
    "/Guide/Settings.html", "/Guide/Monitors.html", "/Guide/Directory.html", "/Guide/Master.html", "/Help/",
]

# What the links of the four frame pages and of the editor lead to: the domain's interface files,
# shown as stored (their caret markers are the templates' own).
STORED_FILE = re.compile(r"^/(Domains|Admin)/[^/]+/(Admin/)?(WebAdmin|WebUser)/.*[^/]$")

def markers(text):
    """The caret markers left in a page, with a little context."""
    return [text[max(0, i - 30):i + 3] for i in range(len(text)) if text[i] == "^"][:5]


class Links(html.parser.HTMLParser):
    """The link targets of a page (a, iframe and img) and the ids it holds."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.targets, self.ids = [], set()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if a.get("id"):
            self.ids.add(a["id"])
        for name in ("href", "src"):
            if tag in ("a", "iframe", "img") and a.get(name):
                self.targets.append(a[name])


def links_of(text):
    found = Links()
    found.feed(text)
    found.close()
    return found


class Walk:
    """A walk of one site by its links from start, within follow (a path test): each page once,
    at most limit pages, within deadline seconds. pages: path -> (status, content type, text)."""

    def __init__(self, client, start, follow, limit=400, seconds=240):
        self.pages, self.links = {}, []
        queue, deadline = [start], time.monotonic() + seconds
        while queue and len(self.pages) < limit and time.monotonic() < deadline:
            path = queue.pop(0)
            if path in self.pages:
                continue
            page = client.get(path)
            kind = page.header("Content-Type") or ""
            self.pages[path] = (page.status, kind, page.text)
            if page.status != 200 or "html" not in kind:
                continue
            for target in links_of(page.text).targets:
                url = urllib.parse.urlsplit(urllib.parse.urljoin("http://site" + path, target))
                if url.netloc != "site":
                    continue
                where = url.path + ("?" + url.query if url.query else "")
                self.links.append((path, where, url.fragment))
                if follow(where) and not STORED_FILE.match(url.path) and where not in self.pages \
                        and where not in queue:
                    queue.append(where)
        assert not queue, "the walk stopped before its end: %d pages left" % len(queue)


class SiteLinks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli(
            "CREATEDOMAIN %s" % DOMAIN,
            "CREATEACCOUNT ann@%s {Password = ann-pw; RulesAllowed = Any; RPOPAllowed = YES;}" % DOMAIN,
            "SETACCOUNTRULES ann@%s ((5, sort, (), ()))" % DOMAIN,
            "CREATEACCOUNT boss@%s {Password = boss-pw;}" % DOMAIN,
            "SETACCOUNTRIGHTS boss@%s (Domain, CanCreateAccounts, BasicSettings)" % DOMAIN,
            "CREATEGROUP crew@%s" % DOMAIN, "CREATEFORWARDER fw@%s TO far@elsewhere.test" % DOMAIN,
            "CREATELIST team@%s FOR ann" % DOMAIN)
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        # A server-wide rule and a UUCP node, so that their pages have a link to them.
        for path, name in (("/Settings/Rules.html", "every"), ("/Settings/UUCP.html", "peer")):
            page = cls.admin.form(path, {"NewName": name, "Create": "Create"})
            assert page.status == 200 and name in page.text, page.text

    def check_pages(self, walk, allowed=()):
        """Every page 200 (or, for paths matching allowed, what it allows), parsed clean by
        html5lib with no caret marker; every link's target answered and holds its anchor."""
        for path, (status, kind, text) in walk.pages.items():
            with self.subTest(page=path):
                expected = next((codes for pattern, codes in allowed if re.search(pattern, path)), (200,))
                self.assertIn(status, expected)
                if status != 200 or "html" not in kind:
                    continue
                self.assertEqual(parse_errors(text), [])
                self.assertEqual(markers(text), [])
        for page, target, anchor in walk.links:
            if target not in walk.pages:
                continue
            status, kind, text = walk.pages[target]
            if anchor and status == 200:
                with self.subTest(link=target + "#" + anchor, on=page):
                    self.assertIn(anchor, links_of(text).ids)

    def test_the_postmaster_reaches_every_page_from_the_start_page(self):
        walk = Walk(self.admin, "/", lambda path: not path.startswith("/Buttons.html"))
        self.assertEqual([p for p in ADMIN_PAGES if p not in walk.pages], [])
        # The rights of a main-domain account, in the Master realm.
        self.assertTrue([p for p in walk.pages if re.match(r"/Master/AccountRights/[^/]+/postmaster\.html$", p)])
        self.check_pages(walk)
        # Every WebAdmin page links its part of the Guide (the editor's frame pages aside).
        guided = {page for page, target, _ in walk.links if target.startswith("/Guide/")}
        self.assertEqual([p for p, (_, kind, _) in walk.pages.items() if "html" in kind and p not in guided
                          and not re.search(r"^/(Guide|Help)/|(Editor|Header)\.html$", p)], [])

    def test_a_domain_administrator_meets_its_own_pages_or_refusals(self):
        client = WebClient(self.sites.admin, user="boss@" + DOMAIN, password="boss-pw")
        start = "/Admin/%s/" % DOMAIN
        walk = Walk(client, start, lambda path: path.startswith(start) or path.startswith("/Guide/"))
        self.assertIn(start + "Admin/AccountList.html", walk.pages)
        self.assertIn(start + "Admin/Account/ann/AccountSettings.html", walk.pages)
        # An account's page links the lists it owns, which this administrator may not open
        # (no "CanCreateLists"): those answer as missing, and nothing else is refused.
        self.check_pages(walk, allowed=[(r"/Admin/List/", (404,))])
        self.assertEqual(walk.pages[start + "Admin/AccountRights/ann.html"][0], 200)

    def test_help_and_session_pages_lead_to_their_help(self):
        user = WebClient(self.sites.user, host_header=DOMAIN)
        help_walk = Walk(user, "/Help/", lambda path: path.startswith("/Help/"))
        self.assertGreaterEqual(len(help_walk.pages), 8)
        self.check_pages(help_walk)
        page = user.post("/", {"username": "ann", "password": "ann-pw"})
        session = re.search(r'URL=(/Session/[^/"]+/)', page.text).group(1)
        # GET links of a session only show pages; Bye shows the logout form.
        walk = Walk(user, session + "Hello.html",
                    lambda path: path.startswith(session) or path.startswith("/Help/"), limit=150)
        self.check_pages(walk)
        reached = [name for name in ("Hello", "Mailboxes", "Mailbox/INBOX", "Compose", "Settings", "Rules",
                                     "Subscription", "AddressBook", "List/team") if session + name + ".html" in walk.pages]
        self.assertEqual(len(reached), 9, reached)
        # Every page of the session but the logout page links its part of the Help.
        helped = {page for page, target, _ in walk.links if target.startswith("/Help/")}
        self.assertEqual([p for p in walk.pages if p.startswith(session) and p not in helped
                          and not p.startswith(session + "Bye.html")], [])


class StartPageInBrowser(unittest.TestCase):
    """The start page as the postmaster sees it: each realm of the site one click away."""

    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)

    def show(self, tab, url):
        """Opens url and waits until its page stands (a late event of the page before cannot
        count for it)."""
        self.assertEqual(tab.open(url), 200)
        path = urllib.parse.urlsplit(url).path
        tab.wait_for("location.pathname == %r && document.readyState == 'complete'" % path)

    def click(self, tab, path):
        """Clicks the page's first link to path and waits for its page. The click comes after
        the answer, so that the page it leaves does not take the answer with it."""
        clicked = tab.evaluate("""(() => { const a = Array.from(document.links).find(
            l => new URL(l.href).pathname == %r); if (!a) return location.pathname;
            setTimeout(() => a.click(), 0); return true; })()""" % path)
        self.assertIs(clicked, True, "no link to %s on %s" % (path, clicked))
        tab.wait_for("location.pathname == %r && document.readyState == 'complete'" % path)

    def test_every_realm_is_a_click_away(self):
        base = "http://127.0.0.1:%d" % self.sites.admin
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        targets = {
            "/Directory/Storage.html": "Directory storage units", "/Settings/WebUser.html": "WebUser settings",
            "/Monitors/WebUser.html": "WebUser sessions", "/Settings/LIST.html": "Mailing lists",
            "/Monitors/LIST.html": "Mailing lists", "/Monitors/MailLists.html": "Mailing lists",
            "/Monitors/LISTChannels.html": "List processors", "/Domains/Domains.html": "Domains",
            "/Domains/WebUserSettings.html": "WebUser defaults of all domains",
            "/Settings/General.html": "General settings of", "/Monitors/Queue.html": "Queue",
            "/Guide/": "Administrator's Guide",
        }
        for path, heading in targets.items():
            with self.subTest(path=path):
                self.show(tab, base + "/")
                self.click(tab, path)
                self.assertTrue(tab.evaluate("document.querySelector('h1').innerText").startswith(heading))
        # The Guide as a newcomer opens it: from a page's header to its part, then to the start.
        self.show(tab, base + "/Settings/WebUser.html")
        self.click(tab, "/Guide/Settings.html")
        self.assertEqual(tab.evaluate("location.hash"), "#WebUser")
        tab.screenshot(os.path.join(SHOTS, "guide-settings.png"))
        self.click(tab, "/Guide/Domains.html")
        tab.screenshot(os.path.join(SHOTS, "guide-domains.png"))
        self.click(tab, "/Guide/default.html")
        tab.screenshot(os.path.join(SHOTS, "guide-start.png"))
        self.assertEqual(tab.errors(), [])


if __name__ == "__main__":
    unittest.main()
