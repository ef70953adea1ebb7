"""The WebAdmin pages of a list on the real server, through Python's http.client with the form
token: the subscribers page adds (the filter giving way to the new line), imports and stops at
a bad line naming it, bans, unsubscribes, counts a bounce and sets the posting counter, each
as the subscribers file then holds it; the table's filter and limit; hostile display names
shown as text; GET and token-less POST change nothing; the removal page; a domain
administrator without the list right gets no page."""

import glob
import html
import re
import subprocess
import unittest

from pelum_pwd import PWDAdmin
from pelum_web import WebClient, WebSites, form_token

DOMAIN = "lists.test"
BASE = "/Domains/%s/List/team/" % DOMAIN
HOSTILE = "<script>alert(1)</script> '^M &amp;"


def result(page):
    found = re.search(r"<Font color=#[0-9A-F]{6}>(.*?)</FONT>", page.text)
    return html.unescape(found.group(1)) if found else None


class ListPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEDOMAIN %s" % DOMAIN,
                      "CREATEACCOUNT owner@%s {Password = owner-pw;}" % DOMAIN,
                      "CREATEACCOUNT dadmin@%s {Password = dadmin-pw;}" % DOMAIN,
                      "SETACCOUNTRIGHTS dadmin@%s (Domain)" % DOMAIN,
                      "CREATEACCOUNT ladmin@%s {Password = ladmin-pw;}" % DOMAIN,
                      "SETACCOUNTRIGHTS ladmin@%s (Domain, CanCreateLists)" % DOMAIN,
                      "CREATELIST team@%s FOR owner" % DOMAIN,
                      "CREATELIST spare@%s FOR owner" % DOMAIN,
                      "CREATELIST crew@%s FOR owner" % DOMAIN,
                      "CREATELIST solo@%s FOR owner" % DOMAIN,
                      "CREATELIST bare@%s FOR owner" % DOMAIN,
                      "UPDATELIST bare@%s {Store = NO;}" % DOMAIN)

    def admin(self):
        return WebClient(self.sites.admin, user="postmaster", password=self.sites.password)

    def lines(self, name="team"):
        """address -> fields of the subscribers file."""
        found = glob.glob(self.sites.server.path("**", name + ".list"), recursive=True)
        if not found:
            return {}
        with open(found[0], encoding="utf-8", errors="replace") as f:
            return {line.split("\t")[0]: line.rstrip("\n").split("\t") for line in f if line.strip()}

    def post(self, web, fields, path="Subscribers.html"):
        page = web.get(BASE + path)
        self.assertEqual(page.status, 200, page.text)
        return web.post(BASE + path, fields, token=form_token(page.text))

    def test_subscribers_page(self):
        web = self.admin()
        page = web.get(BASE + "Subscribers.html")
        self.assertEqual(page.status, 200)
        self.assertIn("Subscribers of team", page.text)
        self.assertIn("Showing 0 of 0 lines", page.text)
        self.assertEqual(web.get("/Domains/%s/List/TEAM/subscribers.html" % DOMAIN).status, 200)
        self.assertEqual(web.get("/Domains/%s/List/team/Nothing.html" % DOMAIN).status, 404)
        self.assertEqual(web.get("/Domains/%s/List/nolist/Subscribers.html" % DOMAIN).status, 404)
        run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))

        # Added silently; a filter that misses the new line gives way until it matches.
        page = self.post(web, {"Create": "1", "NewName": "Ann Smith <ann@far.test>", "Welcome": "2",
                               "NewMode": "0", "Filter": "annex"})
        self.assertIsNone(result(page), page.text)
        self.assertEqual(self.lines()["ann@far.test"][1], "f___")
        self.assertEqual(self.lines()["ann@far.test"][7], "Ann Smith")
        self.assertIn('VALUE="ann"', page.text)
        self.assertIn("ann@far.test", page.text)
        bad = self.post(web, {"Create": "1", "NewName": "not an address@@"})
        self.assertEqual(result(bad), "Incorrect Email Address")
        self.assertNotIn("not an address@@", "".join(self.lines()))
        # Words apart or a second address would subscribe another than the one typed.
        for typed in ("x y@far.test", "x (note) y@far.test", "x@far.test junk", "x@far.test, z@far.test"):
            self.assertEqual(result(self.post(web, {"Create": "1", "NewName": typed})), "Incorrect Email Address", typed)
        self.assertFalse({"xy@far.test", "x@far.test"} & set(self.lines()))
        page = self.post(web, {"Create": "1", "NewName": '"%s" <evil@far.test>' % HOSTILE, "Welcome": "2"})
        self.assertIsNone(result(page), page.text)
        page = web.get(BASE + "Subscribers.html?Filter=evil")
        self.assertNotIn("<script>", page.text)
        self.assertIn("evil@far.test", page.text)
        row = re.search(r"evil@far.test</TD>.*", page.text).group(0)
        self.assertIn("&lt;script&gt;alert(1)&lt;/scri... ", row)

        # An import with a bad third line subscribes nobody and names the line.
        before = set(self.lines())
        page = self.post(web, {"Create": "1", "NewName": "", "Welcome": "2",
                               "Import": "b1@far.test\nb2@far.test\nbad address@@\nb4@far.test\n"})
        self.assertIn("Line: 3 <Font color=#CC0000>Format error in subscribers file</FONT>", page.text)
        self.assertEqual(set(self.lines()), before)
        # The same holds for an imported line as for a typed one.
        for typed in ("x y@far.test", "x@far.test junk", "x@far.test, z@far.test"):
            page = self.post(web, {"Create": "1", "Welcome": "2", "Import": "b1@far.test\n%s\n" % typed})
            self.assertIn("Line: 2 <Font color=#CC0000>Format error in subscribers file</FONT>", page.text)
            self.assertEqual(set(self.lines()), before, typed)
        page = self.post(web, {"Create": "1", "Welcome": "2", "Import": "".join("m%02d@far.test\n" % i for i in range(25))})
        self.assertIsNone(result(page), page.text)
        self.assertEqual(len(self.lines()), 27)

        # Limit 10: ten rows of the 27 lines; a filter narrows the table.
        page = web.get(BASE + "Subscribers.html?Limit=10")
        self.assertIn("Showing 10 of 27 lines", page.text)
        page = web.get(BASE + "Subscribers.html?Filter=m1")
        self.assertIn("Showing 10 of 27 lines", page.text)
        page = web.get(BASE + "Subscribers.html?Filter=Smith")
        self.assertIn("Showing 1 of 27 lines", page.text)

        # Ban, unsubscribe, a bounce and a posting counter, for the checked rows only.
        self.post(web, {"ChangeMode": "1", "NewMode": "4", "Sub": ["m00@far.test", "m01@far.test"]})
        self.post(web, {"unsubscribe": "1", "Sub": ["m02@far.test"]})
        self.post(web, {"Failed": "1", "Sub": ["m03@far.test"]})
        self.post(web, {"Postings": "1", "Posts": "10001", "Sub": ["m04@far.test"]})
        lines = self.lines()
        self.assertEqual([lines["m00@far.test"][1], lines["m01@far.test"][1]], ["b___", "b___"])
        self.assertEqual(lines["m02@far.test"][1], "u___")
        self.assertEqual(int(lines["m03@far.test"][5]), 1)
        self.assertEqual(int(lines["m04@far.test"][4]), -10001)
        self.assertEqual(lines["m05@far.test"][1], "f___")
        page = web.get(BASE + "Subscribers.html?Filter=m0")
        self.assertIn("<FONT COLOR=red><B>XXX</B></FONT>", page.text)
        self.assertEqual(page.text.count(">banned<"), 2)
        self.assertIn(">unsub<", page.text)

        # GET and a token-less POST change nothing.
        web.get(BASE + "Subscribers.html?unsubscribe=1&Sub=m05@far.test")
        self.assertEqual(web.post(BASE + "Subscribers.html", {"unsubscribe": "1", "Sub": "m05@far.test"}).status, 403)
        self.assertEqual(self.lines()["m05@far.test"][1], "f___")

    def settings(self, name="team"):
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            return session.value("GETLIST %s@%s" % (name, DOMAIN))
        finally:
            session.close()

    def test_settings_page(self):
        web = self.admin()
        path = BASE + "ListSettings.html"
        page = web.get("/Domains/%s/List/Team/LISTSETTINGS.html" % DOMAIN)
        self.assertEqual(page.status, 200)
        self.assertIn("Check digest subjects", page.text)
        # Options the settings file leaves out show as the list applies them.
        self.assertRegex(page.text, r'NAME="Store">\s*<OPTION VALUE="0">\s*Disabled<OPTION VALUE="1" SELECTED>')
        run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))
        self.assertEqual(web.post(path, {"Update": "1", "RealName": "x"}).status, 403)
        web.get(path + "?Update=1&RealName=x")
        self.assertNotEqual(self.settings().get("RealName"), "x")

        page = web.submit(path, {"RealName": "Team <Talk>", "Subscribe": "4", "MaxBounces": "3",
                                 "FatalWeight": "10", "FeedTrailer": "-- \r\n^N list", "SupplFields": ["X-Team", ""]},
                          button="Update")
        self.assertEqual(result(page), "Updated", page.text)
        stored = self.settings()
        self.assertEqual((stored["RealName"], stored["Subscribe"], stored["MaxBounces"], stored["FatalWeight"]),
                         ("Team <Talk>", "anybody", "3", "10"))
        self.assertEqual(stored["FeedTrailer"].replace("\r\n", "\n"), "-- \n^N list")
        self.assertEqual(stored["SupplFields"], ["X-Team"])
        self.assertIn("Team &lt;Talk&gt;", page.text)
        self.assertNotIn("Team <Talk>", page.text)

        # One refused value stores nothing of the submission, and the page shows what was sent.
        page = web.submit(path, {"RealName": "Other", "CoolOffPeriod": "5"}, button="Update")
        self.assertEqual(result(page), "Illegal Parameter Value")
        self.assertEqual(self.settings()["RealName"], "Team <Talk>")

        # Without the archive, digests and their modes leave the page.
        page = web.submit(path, {"Store": "0", "Distribution": "0"}, button="Update")
        self.assertEqual(result(page), "Updated", page.text)
        self.assertEqual(self.settings()["Store"], "NO")
        self.assertNotIn("Check digest subjects", page.text)
        self.assertNotIn(">digest<", page.text.replace("\r\n", ""))
        web.submit(path, {"Store": "1"}, button="Update")

    def test_archive_settings_page(self):
        web = self.admin()
        path = BASE + "ListArchiveSettings.html"
        page = web.get(path)
        self.assertEqual(page.status, 200)
        run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))
        page = web.submit(path, {"DigestSubject": "Team digest", "DigestTimeOfDay": "5400", "ArchiveSwapPeriod": "12",
                                 "TOCLine": "^N: ^S"}, button="Update")
        self.assertEqual(result(page), "Updated", page.text)
        stored = self.settings()
        self.assertEqual((stored["DigestSubject"], stored["ArchiveSwapPeriod"], stored["TOCLine"]),
                         ("Team digest", "12", "^N: ^S"))
        self.assertIn('<OPTION VALUE="5400" SELECTED>', page.text)
        page = web.submit(path, {"DigestSubject": "Changed", "DigestTimeOfDay": "100"}, button="Update")
        self.assertEqual(result(page), "Illegal Parameter Value")
        self.assertEqual(self.settings()["DigestSubject"], "Team digest")
        # A list without an archive has nothing to set here, and a submission says so.
        bare = "/Domains/%s/List/bare/ListArchiveSettings.html" % DOMAIN
        page = web.get(bare)
        self.assertEqual(page.status, 200)
        self.assertNotIn("DigestSubject", page.text)
        page = web.post(bare, {"Update": "1", "DigestSubject": "x"}, token=form_token(page.text))
        self.assertEqual(result(page), "Illegal Parameter Value")
        self.assertNotEqual(self.settings("bare").get("DigestSubject"), "x")

    def test_rename_from_the_settings_page(self):
        web = self.admin()
        path = "/Domains/%s/List/solo/ListSettings.html" % DOMAIN
        page = web.form(path, {"Rename": "1", "NewName": "duo"})
        self.assertIn("Renamed into duo", page.text)
        self.assertIn("../duo/ListSettings.html", page.text)
        self.assertEqual(web.get("/Domains/%s/List/duo/ListSettings.html" % DOMAIN).status, 200)
        self.assertEqual(web.get(path).status, 404)
        page = web.form("/Domains/%s/List/duo/ListSettings.html" % DOMAIN, {"Remove": "1"})
        self.assertIn("ListRemove.html", page.text)

    def test_module_settings_and_monitors(self):
        web = self.admin()
        page = web.get("/Settings/LIST.html")
        self.assertEqual(page.status, 200)
        self.assertIn('<A HREF="/Domains/lists.test/List/team/ListSettings.html">team</A>', page.text)
        self.assertIn('<A HREF="/Domains/lists.test/Account/owner/AccountSettings.html">owner</A>', page.text)
        run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))
        # A refused number changes nothing; an accepted one starts the processors.
        refused = web.post("/Settings/LIST.html", {"Update": "1", "ListProcessors": "99"}, token=form_token(page.text))
        self.assertEqual(result(refused), "Illegal Parameter Value")
        self.assertEqual(web.post("/Settings/LIST.html", {"Update": "1", "ListProcessors": "5"}).status, 403)
        web.get("/Settings/LIST.html?Update=1&ListProcessors=5")
        monitor = web.get("/Monitors/LISTChannels.html")
        self.assertEqual(monitor.status, 200)
        before = int(re.search(r"Running processors: (\d+)", monitor.text).group(1))
        self.assertLess(before, 5)
        page = web.get("/Settings/LIST.html")
        updated = web.post("/Settings/LIST.html", {"Update": "1", "ListProcessors": "5", "LogLevel": "3"},
                           token=form_token(page.text))
        self.assertEqual(result(updated), "Updated")
        self.assertIn('<OPTION VALUE="5" SELECTED>', updated.text)
        monitor = web.get("/Monitors/LISTChannels.html")
        self.assertIn("Running processors: 5", monitor.text)
        self.assertEqual(monitor.text.count('<TR BGCOLOR="#EEEEEE">'), 5)
        self.assertEqual(web.get("/Monitors/LIST.html").status, 200)
        # Every list with its counters; a subscribers file not loaded yet shows no count.
        web.get(BASE + "Subscribers.html")
        monitor = web.get("/Monitors/MailLists.html")
        self.assertEqual(monitor.status, 200)
        rows = {m.group(1): m.group(0) for m in re.finditer(r'TARGET="_parent">([^<]+)</A>.*?</TR>', monitor.text)}
        self.assertIn("team@lists.test", rows)
        self.assertIn("Not Yet", rows["team@lists.test"])
        self.assertRegex(rows["team@lists.test"], r"<TD ALIGN=RIGHT>\d+</TD><TD ALIGN=RIGHT>1</TD>")
        self.assertIn("<TD ALIGN=RIGHT></TD>", rows["bare@lists.test"])
        run = subprocess.run(["tidy", "-q", "-e"], input=monitor.body, capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))

    def test_owner_in_webuser(self):
        def session(name):
            client = WebClient(self.sites.user)
            page = client.post("/", {"username": name + "@" + DOMAIN, "password": name + "-pw"})
            found = re.search(r'URL=/Session/([^/"]+)/', page.text)
            self.assertIsNotNone(found, page.text)
            return client, "/Session/%s/" % found.group(1)
        client, base = session("owner")
        path = base + "Subscribers/crew.html"
        page = client.get(path)
        self.assertEqual(page.status, 200)
        self.assertIn('NAME="NewName"', page.text)
        self.assertEqual(client.post(path, {"Create": "1", "NewName": "web@far.test"}).status, 403)
        page = client.post(path, {"Create": "1", "NewName": "web@far.test", "Welcome": "2"}, token=form_token(page.text))
        self.assertEqual(page.status, 200)
        self.assertIsNone(result(page), page.text)
        self.assertEqual(self.lines("crew")["web@far.test"][1], "f___")
        # The settings body, with the same checks as the WebAdmin page's.
        settings = base + "List/crew.html"
        self.assertIn('href="/Session/%sSubscribers/crew.html"' % base.split("/Session/")[1], client.get(settings).text)
        page = client.submit(settings, {"RealName": "Crew list"}, button="Update")
        self.assertEqual(result(page), "Updated", page.text)
        self.assertEqual(self.settings("crew")["RealName"], "Crew list")
        self.assertEqual(client.post(settings, {"Update": "1", "RealName": "x"}).status, 403)
        page = client.submit(base + "ListArchive/crew.html", {"DigestSubject": "Crew digest"}, button="Update")
        self.assertEqual(result(page), "Updated", page.text)
        self.assertEqual(self.settings("crew")["DigestSubject"], "Crew digest")
        # Another account of the domain owns no list of that name.
        client, base = session("dadmin")
        self.assertEqual(client.get(base + "Subscribers/crew.html").status, 404)
        self.assertEqual(client.get(base + "List/crew.html").status, 404)
        self.assertEqual(client.get(base + "ListArchive/crew.html").status, 404)

    def test_account_page_lists_and_creates(self):
        web = self.admin()
        path = "/Domains/%s/Account/owner/AccountSettings.html" % DOMAIN
        page = web.get(path)
        self.assertEqual(page.status, 200)
        self.assertIn('<A HREF="../../List/team/ListSettings.html">team</A>', page.text)
        self.assertIn('NAME="NewListName"', page.text)
        web.get(path + "?NewList=1&NewListName=viaget")
        self.assertEqual(web.post(path, {"NewList": "1", "NewListName": "viapost"}).status, 403)
        created = web.post(path, {"NewList": "1", "NewListName": "fresh"}, token=form_token(page.text))
        self.assertEqual(result(created), "Created", created.text)
        self.assertIn('<A HREF="../../List/fresh/ListSettings.html">fresh</A>', created.text)
        names = [line for line in self.admin().get("/Settings/LIST.html").text.split("\n") if "/List/" in line]
        self.assertFalse(any("viaget" in line or "viapost" in line for line in names), names)
        self.assertEqual(web.get("/Domains/%s/List/fresh/ListSettings.html" % DOMAIN).status, 200)
        # Without the right to make lists, a domain administrator gets no creation form.
        other = WebClient(self.sites.admin, user="dadmin@" + DOMAIN, password="dadmin-pw")
        own = other.get("/Admin/%s/Account/owner/AccountSettings.html" % DOMAIN)
        if own.status == 200:
            self.assertNotIn('NAME="NewListName"', own.text)

    def test_a_list_without_archive_bans(self):
        self.sites.cli("CREATELIST lean@%s FOR owner" % DOMAIN, "UPDATELIST lean@%s {Store = NO;}" % DOMAIN,
                       "LIST lean@%s feed SILENTLY spam@far.test" % DOMAIN)
        self.addCleanup(self.sites.cli, "DELETELIST lean@%s" % DOMAIN)
        web = self.admin()
        path = "/Domains/%s/List/lean/Subscribers.html" % DOMAIN
        page = web.get(path)
        self.assertIn('<OPTION VALUE="2">\r\nbanned', page.text)
        page = web.post(path, {"ChangeMode": "1", "NewMode": "2", "Sub": "spam@far.test"}, token=form_token(page.text))
        self.assertIsNone(result(page), page.text)
        self.assertEqual(self.lines("lean")["spam@far.test"][1], "b___")

    def test_domain_administrator_needs_the_list_right(self):
        own = "/Admin/%s/List/team/Subscribers.html" % DOMAIN
        web = WebClient(self.sites.admin, user="dadmin@" + DOMAIN, password="dadmin-pw")
        self.assertEqual(web.get(own).status, 404)
        web = WebClient(self.sites.admin, user="ladmin@" + DOMAIN, password="ladmin-pw")
        self.assertEqual(web.get(own).status, 200)

    def test_remove_page(self):
        web = self.admin()
        path = "/Domains/%s/List/spare/ListRemove.html" % DOMAIN
        page = web.get(path + "?Remove=1")
        self.assertEqual(page.status, 200)
        self.assertIn("Remove the list spare", page.text)
        self.assertEqual(web.post(path, {"Remove": "1"}).status, 403)
        self.assertEqual(web.get("/Domains/%s/List/spare/Subscribers.html" % DOMAIN).status, 200)
        page = web.post(path, {"Remove": "1"}, token=form_token(page.text))
        self.assertIn("List spare removed", page.text)
        self.assertIn("AccountList.html", page.text)
        self.assertEqual(web.get("/Domains/%s/List/spare/Subscribers.html" % DOMAIN).status, 404)


if __name__ == "__main__":
    unittest.main()
