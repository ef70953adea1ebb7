"""The directory browser of WebAdmin and the directory search pages of WebUser (the session's
Directory page and the guest Directory.html) on the real server, through http.client: walking,
filtering and removing records; condition rows renumbered, removed and combined; the searcher's
access rights (a guest searches as "anyone", a user as its account); hostile values as text."""

import html
import re
import subprocess
import unittest
import urllib.parse

from admin_pages import HOSTILE, injected
from pelum_web import WebClient, WebSites, form_fields, form_token, webuser_login
from site_fixtures import directory_domain

RESULT = re.compile(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", re.I)
DOMAIN_DN = "cn=sync.test,o=corp"


def result(page):
    found = RESULT.search(page.text)
    return found.group(1) if found else None


def browse(**fields):
    return "/Directory/Browser.html?" + urllib.parse.urlencode(fields)


def rows(*conditions, **extra):
    """Form pairs: each condition (number, column, operation, value)."""
    pairs = []
    for number, column, operation, value in conditions:
        pairs += [("Condition", str(number)), ("c%06d" % number, str(column)),
                  ("o%06d" % number, str(operation)), ("d%06d" % number, value)]
    return pairs + list(extra.items())


def rights_rows(text):
    """The access-right list page's rows as it would post them (its empty last row left out)."""
    pairs = []
    for n in range(text.count('NAME="Elem"') - 1):
        pairs.append(("Elem", str(n)))
        for letter in "NTB":
            value = re.search(r'NAME="%s%06d" VALUE="([^"]*)"' % (letter, n), text).group(1)
            pairs.append(("%s%06d" % (letter, n), html.unescape(value)))
        menu = re.search(r'NAME="R%06d">(.*?)</SELECT>' % n, text, re.S).group(1)
        pairs.append(("R%06d" % n, re.search(r'VALUE="(\d)" SELECTED', menu).group(1)))
    return pairs


class DirectoryFixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.addClassCleanup(cls.sites.stop)
        page = directory_domain(cls.sites, "sync.test", {"ann": "Ann Smith", "bob": "Bob Jones",
                                                         "joe": "Joe Brown", "zoe": "Zoe Gone"})
        assert result(page) == "Created", page.text
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)

    def login(self, name):
        client = WebClient(self.sites.user, host_header="sync.test")
        return client, webuser_login(client, name + "@sync.test", name + "-pw") + "Directory.html"

    def assertClean(self, page):
        self.assertEqual(page.status, 200)
        self.assertNotRegex(page.text, r"\^[A-Za-z0-9$#=*]")
        # The guest page's own logo is the one image.
        self.assertEqual(injected(page.text.replace('<IMG src="/Files/logo.gif"', "<X")), [])
        run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True, timeout=30)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))


class DirectorySearchPages(DirectoryFixture):
    def test_browser_walks_filters_and_removes(self):
        root = self.admin.get("/Directory/Browser.html")
        self.assertClean(root)
        self.assertIn('<A HREF="?BaseDN=o%3Dcorp">o=corp</A>', root.text)
        corp = self.admin.get(browse(BaseDN="o=corp"))
        self.assertIn('<A HREF="?BaseDN=cn%3Dsync.test,o%3Dcorp">cn=sync.test</A>', corp.text)
        self.assertIn("<TD>(top,organizationalUnit)</TD>", corp.text)
        domain = self.admin.get(browse(BaseDN=DOMAIN_DN))
        self.assertIn('?BaseDN=uid%3Dbob,cn%3Dsync.test,o%3Dcorp">uid=bob</A>', domain.text)
        self.assertIn("<TR><TD>cn</TD><TD>Bob Jones</TD></TR>", self.admin.get(browse(BaseDN="uid=bob," + DOMAIN_DN)).text)
        # Up twice from an account: its domain, then the base.
        self.assertIn("Record: <A href=\"Browser.html?BaseDN=cn%3Dsync.test,o%3Dcorp\">",
                      self.admin.get(browse(BaseDN="uid=bob," + DOMAIN_DN, Up="Up")).text)
        self.assertIn('<A HREF="?BaseDN=o%3Dcorp">o=corp</A>', self.admin.get(browse(BaseDN="o=corp", Up="Up")).text)
        # A filter keeps some children; a bad one is said so; the limit menu stays in range.
        only = self.admin.get(browse(BaseDN=DOMAIN_DN, Filter="  (uid=ann) ", Limit="3"))
        self.assertIn(">uid=ann</A>", only.text)
        self.assertNotIn(">uid=bob</A>", only.text)
        for bad in ("(uid=ann", "(uid=ann))", "cn"):
            self.assertIn("Filter String syntax error", self.admin.get(browse(BaseDN=DOMAIN_DN, Filter=bad)).text, bad)
        self.assertIn("<TD colspan=0>&nbsp;</TD>", self.admin.get(browse(BaseDN=DOMAIN_DN, Filter="(cn=nobody)")).text)
        self.assertIn("<FONT COLOR=red><I>", self.admin.get(browse(BaseDN="o=nowhere")).text)

        # Removal: never by GET or a token-less POST; the form removes it and shows the parent.
        record = "uid=zoe," + DOMAIN_DN
        self.admin.get(browse(BaseDN=record, Remove="1"))
        self.assertEqual(self.admin.post("/Directory/Browser.html", {"BaseDN": record, "Remove": "1"}).status, 403)
        self.assertIn(">uid=zoe</A>", self.admin.get(browse(BaseDN=DOMAIN_DN)).text)
        page = self.admin.post("/Directory/Browser.html", {"BaseDN": record, "Up": "1", "Remove": "1"},
                               token=form_token(self.admin.get(browse(BaseDN=record)).text))
        self.assertEqual(result(page), "Deleted")
        self.assertIn('NAME="BaseDN" VALUE="cn=sync.test,o=corp"', page.text)
        self.assertNotIn(">uid=zoe</A>", page.text)

    def test_a_list_cut_by_its_limit_says_so(self):
        self.sites.cli('CREATEDOMAIN many.test {CentralDirectory = "Keep In Sync";}',
                       *['CREATEACCOUNT u%d@many.test {Password = pw;}' % n for n in range(11)])
        base = "cn=many.test,o=corp"
        for limit, shown, cut in (("10", 10, True), ("30", 11, False)):
            page = self.admin.get(browse(BaseDN=base, Limit=limit))
            self.assertClean(page)
            self.assertEqual(len(re.findall(r">uid=u\d+</A>", page.text)), shown, limit)
            self.assertEqual("search record limit exceeded" in page.text, cut, limit)
        client, path = self.login("ann")
        form = client.get(path)
        for limit, cut in (("1", True), ("50", False)):
            page = client.post(path, rows((0, 0, 2, "o"), Limit=limit, Search="1"), token=form_token(form.text))
            self.assertClean(page)
            self.assertEqual("search record limit exceeded" in page.text, cut, limit)
        self.assertIn("Records found: 1", client.post(path, rows((0, 0, 2, "o"), Limit="1", Search="1"),
                                                      token=form_token(form.text)).text)

    def test_session_search_rows_and_links(self):
        client, path = self.login("ann")
        page = client.get(path)
        self.assertClean(page)
        self.assertIn('NAME="c000000"', page.text)
        self.assertIn('NAME="d000000"', page.text)
        self.assertNotIn('NAME="ORed"', page.text)
        self.assertNotIn("Records found", page.text)

        # "mail" starts with "bo": the uid is searched; the address links to compose.
        found = client.post(path, rows((0, 1, 1, "bo"), Search="Search"), token=form_token(page.text))
        self.assertClean(found)
        self.assertIn("<TH ALIGN=LEFT>cn</TH><TH ALIGN=LEFT>mail</TH>", found.text)
        self.assertIn("<TD>Bob Jones</TD>", found.text)
        self.assertRegex(found.text, r'<A HREF="/Session/[^/]+/Compose.html\?To=bob@sync.test">bob@sync.test</A>')
        self.assertNotIn("Ann Smith", found.text)
        self.assertIn("Records found: 1", found.text)

        # Rows 5 and 9 come back as 0 and 1 with the AND/OR choice; "*none*" drops a row.
        both = client.post(path, rows((5, 0, 2, "o"), (9, 0, 0, "Ann Smith"), (12, 2, 0, "x"), ORed="1", Search="1"),
                           token=form_token(page.text))
        self.assertIn('NAME="d000000" VALUE="o"', both.text)
        self.assertIn('NAME="d000001" VALUE="Ann Smith"', both.text)
        self.assertNotIn('NAME="d000002"', both.text)
        self.assertRegex(both.text, r'NAME="ORed" VALUE="1" CHECKED')
        for name in ("Ann Smith", "Bob Jones", "Joe Brown"):
            self.assertIn(name, both.text)
        anded = client.post(path, rows((0, 0, 2, "o"), (1, 0, 0, "Ann Smith"), ORed="0", Search="1"),
                            token=form_token(page.text))
        self.assertIn("Records found: 0", anded.text)
        more = client.post(path, rows((0, 0, 2, "o"), More="1"), token=form_token(page.text))
        self.assertIn('NAME="d000001" VALUE=""', more.text)
        self.assertEqual(client.post(path, rows((0, 0, 2, "o"), Search="1")).status, 403)

    def test_mail_equals_an_address(self):
        # An account's address is its name and its domain: the whole address finds it, the name
        # at another domain does not.
        guest = WebClient(self.sites.user, host_header="sync.test")
        for value, found in (("bob@sync.test", 1), ("BOB@Sync.Test", 1), ("bob@other.test", 0), ("bob", 1)):
            with self.subTest(value=value):
                page = guest.post("/Directory.html", rows((0, 1, 0, value), Search="1"))
                self.assertIn("Records found: %d" % found, page.text)
                self.assertEqual("Bob Jones" in page.text, found == 1)

    def test_hostile_values_show_as_text(self):
        for n, value in enumerate(HOSTILE):
            text = value.replace("\\", "\\\\").replace('"', '\\"')
            self.sites.cli('CREATEACCOUNT evil%d@sync.test {Password = x; RealName = "%s";}' % (n, text))
        guest = WebClient(self.sites.user, host_header="sync.test")
        page = guest.post("/Directory.html", rows((0, 0, 2, ""), (1, 0, 0, "".join(HOSTILE)), ORed="1", Search="1"))
        self.assertClean(page)
        client, path = self.login("ann")
        found = client.post(path, rows((0, 1, 1, "evil"), Search="1"), token=form_token(client.get(path).text))
        self.assertClean(found)
        self.assertIn("Records found: %d" % len(HOSTILE), found.text)
        for base in ("uid=evil0," + DOMAIN_DN, DOMAIN_DN, "".join(HOSTILE)):
            shown = self.admin.get(browse(BaseDN=base, Filter="".join(HOSTILE)))
            self.assertClean(shown)


# A domain asking for the password as a column: a server of its own, as the fields are read at start.
class PasswordColumn(DirectoryFixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(cls.sites.server.path("Domains", "sync.test", "WebUser", "Strings.data"), "w") as f:
            f.write("{ SessionDirectoryFields = (cn, mail, userPassword); }\n")
        cls.sites.restart()

    def test_search_never_shows_the_password(self):
        client, path = self.login("ann")
        page = client.get(path)
        self.assertClean(page)
        token = form_token(page.text)
        for column in (0, 1):
            found = client.post(path, rows((0, column, 2, ""), (1, 1, 1, "bo"), ORed="0", Search="1"), token=token)
            self.assertClean(found)
            self.assertIn("Records found: 1", found.text)
            row = re.search(r"<TR><TD>[^\n]*Bob Jones[^\n]*</TR>", found.text)
            self.assertIsNotNone(row, found.text)
            self.assertTrue(row.group(0).endswith("<TD></TD></TR>"), row.group(0))
            for secret in ("bob-pw", "ann-pw", "{"):
                self.assertNotIn(secret, row.group(0))
            self.assertNotIn("-pw", found.text)
        # Nor can the password be guessed by a condition on it.
        for guess in ("bob-pw", "b", ""):
            probed = client.post(path, rows((0, 2, 1, guess), (1, 1, 1, "bo"), ORed="0", Search="1"), token=token)
            self.assertClean(probed)
            self.assertNotIn("Bob Jones", probed.text)


# The rights list changes for the whole server: a server of its own.
class SearcherRights(DirectoryFixture):
    def test_guest_and_user_see_what_the_rights_allow(self):
        guest = WebClient(self.sites.user, host_header="sync.test")
        page = guest.get("/Directory.html")
        self.assertClean(page)
        everyone = guest.post("/Directory.html", rows((0, 0, 2, ""), Search="1"))
        self.assertIn("Bob Jones", everyone.text)
        self.assertIn("<TD>bob@sync.test</TD>", everyone.text)
        # An element denying Ann Bob's record: Ann's search leaves it out, a guest's does not.
        rights = "/Directory/AccessRights.html"
        listed = self.admin.get(rights)
        kept = rights_rows(listed.text)
        count = len(kept) // 5

        def deny_bob_to(subject):
            new = [("Elem", str(count)), ("N%06d" % count, "HideBob"), ("T%06d" % count, "uid=bob," + DOMAIN_DN),
                   ("B%06d" % count, subject), ("R%06d" % count, "0")]
            stored = self.admin.post(rights, new + kept, token=form_token(self.admin.get(rights).text))
            self.assertEqual(result(stored), "Updated")
            element = "/Directory/AccessElem/HideBob.html"
            page = self.admin.post(element, {"Update": "1", "Readable": "*", "Searchable": "*"},
                                   token=form_token(self.admin.get(element).text))
            self.assertEqual(result(page), "Updated")

        client, path = self.login("ann")
        token = form_token(client.get(path).text)
        deny_bob_to("uid=ann,*")
        mine = client.post(path, rows((0, 0, 2, ""), Search="1"), token=token)
        self.assertIn("Ann Smith", mine.text)
        self.assertNotIn("Bob", mine.text)
        self.assertNotIn("bob@", mine.text)
        self.assertIn("Bob Jones", guest.post("/Directory.html", rows((0, 0, 2, ""), Search="1")).text)
        # Denied to anyone: the guest no longer sees it either.
        deny_bob_to("anyone")
        hidden = guest.post("/Directory.html", rows((0, 0, 2, ""), Search="1"))
        self.assertNotIn("Bob", hidden.text)
        self.assertNotIn("bob@", hidden.text)


if __name__ == "__main__":
    unittest.main()
