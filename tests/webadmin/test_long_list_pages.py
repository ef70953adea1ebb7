"""Pages that show a list of any length, saved as a browser saves them (the form's own encoding)
with lists whose form runs past what a URL-encoded body may hold: the IP address lists, a
group of thousands of members, a domain's thousand forwarders, rule sets of thousands of rules (server-wide and an
account's, in WebAdmin and WebUser) and an account's hundreds of remote POP records (in WebAdmin and WebUser)."""

import re
import unittest

from pelum_plist import read_plist
from pelum_pwd import PWDAdmin
from pelum_web import WebClient, WebSites, form_fields

RESULT = re.compile(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>")
POST_FORM = re.compile(r"<FORM\b[^>]*\bMETHOD=\"?POST\b[^>]*>", re.I)


def save_as_browser(client, path, changes):
    """GET the page and post its form (the POST form that names the page, else the first) with
    the changes, encoded as the form says."""
    page = client.get(path)
    assert page.status == 200, (path, page.status)
    forms = list(POST_FORM.finditer(page.text))
    named = [f for f in forms if path.rsplit("/", 1)[-1] in f.group(0)]
    form = (named or forms)[0]
    multipart = "multipart/form-data" in form.group(0).lower()
    fields = form_fields(page.text[form.start():])
    fields.update(changes)
    token = fields.pop("FormToken", None)
    pairs = [(name, value) for name, given in fields.items()
             for value in (given if isinstance(given, list) else [given])]
    answer = client.post(path, pairs, token=token, multipart=multipart)
    found = RESULT.search(answer.text)
    return answer.status, found.group(1) if found else None


class LongListPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(log_all=False).start()
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def test_ip_lists_of_thousands(self):
        hosts = ["10.%d.%d.%d" % (i >> 16, (i >> 8) & 255, i & 255) for i in range(1, 6001)]
        text = "\r\n".join(hosts)
        status, result = save_as_browser(self.admin, "/Settings/IPAddresses.html",
                                         {"Update": "1", "BlackListed": text, "ClientHosts": text})
        self.assertEqual((status, result), (200, "Updated"))
        for name in ("BlackListed", "ClientHosts"):
            with open(self.sites.server.path("Settings", name + ".data")) as f:
                self.assertEqual(f.read().split("\n"), hosts, name)

    def test_group_of_thousands(self):
        members = ["member%d" % i for i in range(5000)]
        self.sites.cli("CREATEDOMAIN crowd.test",
                       "CREATEGROUP crowd@crowd.test {Members = (%s);}" % ", ".join(members))
        status, result = save_as_browser(self.admin, "/Domains/crowd.test/Group/crowd.html",
                                         {"Update": "1", "RealName": "The Crowd"})
        self.assertEqual((status, result), (200, "Updated"))
        admin = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            record = admin.value("GETGROUP crowd@crowd.test")
        finally:
            admin.close()
        self.assertEqual(record["RealName"], "The Crowd")
        self.assertEqual(record["Members"], members)
    def test_a_thousand_forwarders(self):
        table = {"f%d" % i: "to%d@far.test" % i for i in range(1500)}
        self.sites.cli("CREATEDOMAIN fwd.test", "SETDOMAINFORWARDERS fwd.test {%s}" % " ".join(
            "%s = \"%s\";" % item for item in table.items()))
        page = self.admin.get("/Domains/fwd.test/Forwarders.html").text
        row = re.search(r'NAME="a(\d{6})" VALUE="f7"', page).group(1)
        status, result = save_as_browser(self.admin, "/Domains/fwd.test/Forwarders.html",
                                         {"Update": "1", "f" + row: "moved@far.test"})
        self.assertEqual((status, result), (200, "Updated"))
        table["f7"] = "moved@far.test"
        admin = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            self.assertEqual(admin.value("GETDOMAINFORWARDERS fwd.test"), table)
        finally:
            admin.close()

    def test_rule_sets_of_thousands(self):
        rules = "(%s)" % ", ".join("(5, r%d, (), ())" % i for i in range(2000))
        self.sites.cli("CREATEDOMAIN rules.test", "CREATEACCOUNT ann@rules.test {Password = ann-pw; RulesAllowed = Any;}",
                       "SETACCOUNTRULES ann@rules.test " + rules, "SETSERVERRULES " + rules)
        user = WebClient(self.sites.user, timeout=120)
        login = user.post("/", {"username": "ann@rules.test", "password": "ann-pw"})
        session = re.search(r"/Session/([^/\"]+)/", login.text)
        self.assertIsNotNone(session, login.text)
        pages = [(self.admin, "/Settings/Rules.html", "GETSERVERRULES", {"Update": "1"}),
                 (self.admin, "/Domains/rules.test/Account/ann/Rules.html", "GETACCOUNTRULES ann@rules.test",
                  {"Update": "1", "VacationText": "away"}),
                 (user, "/Session/%s/Rules.html" % session.group(1), "GETACCOUNTRULES ann@rules.test",
                  {"Update": "1", "VacationText": "still away"})]
        admin = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            for client, path, command, changes in pages:
                with self.subTest(path=path):
                    status, result = save_as_browser(client, path, changes)
                    self.assertEqual((status, result), (200, "Updated"))
                    stored = admin.value(command)
                    self.assertEqual(["r%d" % i for i in range(2000)], [r[1] for r in stored if r[1][0] != "#"])
                    if "VacationText" in changes:
                        self.assertIn(["0", "#Vacation", [["Human Generated", "---"]],
                                       [["Reply with", changes["VacationText"]]]], stored)
        finally:
            admin.close()

    def test_hundreds_of_remote_pop_records(self):
        # No channels: the records are never polled; users may keep any number of them.
        page = self.admin.submit("/Settings/RPOP.html", {"MaxChannels": "0", "MaxUserPollAccounts": "10000"},
                                 button="Update")
        self.assertEqual(RESULT.search(page.text).group(1), "Updated")
        records = ", ".join('(%d, "", "198.51.%d.%d", u%d, "pw%d", 3600, "")' % (i, i >> 8, i & 255, i, i)
                            for i in range(1000))
        self.sites.cli("CREATEDOMAIN far.test", "CREATEACCOUNT bo@far.test {Password = bo-pw; RPOPAllowed = YES;}",
                       "SETACCOUNTRPOP bo@far.test (%s)" % records)
        user = WebClient(self.sites.user, timeout=120)
        login = user.post("/", {"username": "bo@far.test", "password": "bo-pw"})
        session = re.search(r"/Session/([^/\"]+)/", login.text)
        self.assertIsNotNone(session, login.text)
        pages = [(self.admin, "/Domains/far.test/Account/bo/RPOP.html", "u7", "moved7"),
                 (user, "/Session/%s/RPOP.html" % session.group(1), "u9", "moved9")]
        admin = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            for client, path, old, new in pages:
                with self.subTest(path=path):
                    page = client.get(path).text
                    row = re.search(r'NAME="a(\d{6})" VALUE="%s"' % old, page).group(1)
                    # Another user is another record: its password is typed again.
                    status, result = save_as_browser(client, path, {"Update": "Update", "a" + row: new,
                                                                    "p" + row: "pw-" + new})
                    self.assertEqual((status, result), (200, "Updated"))
                    users = [r[3] for r in admin.value("GETACCOUNTRPOP bo@far.test")]
                    self.assertEqual(len(users), 1000)
                    self.assertIn(new, users)
                    self.assertNotIn(old, users)
                    stored = read_plist(self.sites.server.path("Domains", "far.test", "Settings", "RPOP.data"))
                    self.assertIn(["bo", new, "pw-" + new], [r[1:2] + r[3:5] for r in stored])
        finally:
            admin.close()


if __name__ == "__main__":
    unittest.main()
