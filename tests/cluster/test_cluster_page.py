"""The WebAdmin Cluster page and the shared-domain controls of the domain list, on a real
cluster controller over http.client with the form token: the page shows and stores the whole
cluster configuration, refuses a bad submission whole (nothing stored, the fields as posted, a
bad address line marked "*ERROR*"), survives a restart, keeps the stored level under --LogAll,
never shows the cluster secret and shows hostile names and addresses as text; GET and a
token-less POST change nothing. A shared domain made on the domain list exists on the
controller. Headless Chromium renders both pages (screenshots under the build tree)."""

import os
import re
import shutil
import tempfile
import unittest

from pelum_browser import SHOTS, Browser, BrowserChecks
from pelum_hostile import HOSTILE, escaped, shown_as_text
from pelum_plist import read_plist
from pelum_pwd import PWDAdmin
from pelum_server import wait_until
from pelum_web import WebClient, WebSites, form_fields, form_token

PAGE = "/Settings/Cluster.html"
DOMAINS = "/Domains/Domains.html"

DEFAULTS = {"ClusterPort": "106", "DeliveryPort": "25", "POPPort": "110", "IMAPPort": "143",
            "ACAPPort": "674", "PWDPort": "106", "HTTPUserPort": "8100", "HTTPAdminPort": "8010",
            "DeliveryCache": "10", "AdminCache": "5", "FrontendAdmin": "1", "DirectoryCluster": "0",
            "BackendAddresses": "", "FrontendAddresses": ""}


def result(page):
    found = re.search(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", page.text)
    return found.group(1) if found else None


def rows(fields):
    """The names table of a served form: [(old, name, address)] in row order."""
    elems = fields.get("Elem", [])
    elems = elems if isinstance(elems, list) else [elems]
    return [(fields["o%06d" % int(i)], fields["k%06d" % int(i)], fields["v%06d" % int(i)]) for i in elems]


class ClusterPage(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="pelum-shared-")
        cls.sites = WebSites(args=("--ClusterController", "--SharedBase", cls.shared), log_all=False).start()
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        try:
            cls.browser = Browser().start()
        except unittest.SkipTest:
            cls.browser = None

    @classmethod
    def tearDownClass(cls):
        if cls.browser is not None:
            cls.browser.stop()
        cls.sites.stop()
        shutil.rmtree(cls.shared, ignore_errors=True)

    def settings_file(self):
        return self.sites.server.path("Settings", "Cluster.settings")

    def stored(self):
        path = self.settings_file()
        return read_plist(path) if os.path.exists(path) else {}

    def stored_bytes(self):
        path = self.settings_file()
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def restart(self):
        # An earlier run's log lines already name the ports: wait until the page answers.
        self.sites.restart()

        def answers():
            try:
                return self.admin.get(PAGE).status == 200
            except OSError:
                return False
        self.assertTrue(wait_until(answers, timeout=30, interval=0.1))

    def fields(self):
        return form_fields(self.admin.get(PAGE).text)

    def update(self, changes):
        return self.admin.submit(PAGE, changes, button="Update")

    def setUp(self):
        # Each test starts from the built-in values and an empty names table.
        page = self.admin.get(PAGE)
        fields = {name: value for name, value in form_fields(page.text).items()
                  if not re.match(r"^(Elem|[okv]\d{6}|FormToken)$", name)}
        fields.update(DEFAULTS, Elem="0", o000000="", k000000="", v000000="", LogLevel="1", Update="Update")
        answer = self.admin.post(PAGE, fields, token=form_token(page.text))
        self.assertEqual(result(answer), "Updated")

    def test_shows_stores_and_restores_the_settings(self):
        fields = self.fields()
        for key, value in DEFAULTS.items():
            self.assertEqual(fields[key], value, key)
        # A fresh table is one empty row, row 0.
        self.assertEqual(rows(fields), [("", "", "")])
        self.assertEqual(fields["Elem"], "0")

        changes = {"k000000": "Back1.Example", "v000000": "10.0.0.5",
                   "BackendAddresses": "10.0.0.5\r\n10.0.0.6-10.0.0.9", "FrontendAddresses": "10.1.0.1",
                   "ClusterPort": "1106", "DeliveryPort": "2525", "POPPort": "1110", "IMAPPort": "1143",
                   "ACAPPort": "1674", "PWDPort": "1107", "HTTPUserPort": "18100", "HTTPAdminPort": "18010",
                   "DeliveryCache": "15", "AdminCache": "0", "FrontendAdmin": "0", "DirectoryCluster": "1",
                   "LogLevel": "3"}
        page = self.update(changes)
        self.assertEqual(result(page), "Updated")
        stored = self.stored()
        flags = {"0": "NO", "1": "YES"}
        for key, value in changes.items():
            if key in ("FrontendAdmin", "DirectoryCluster"):
                self.assertEqual(stored[key], flags[value], key)
            elif key[0] not in "kv":
                self.assertEqual(stored[key].replace("\r\n", "\n"), value.replace("\r\n", "\n"), key)
        # The name is kept in lower case, the address as typed.
        self.assertEqual(stored["BackendNames"], {"back1.example": "10.0.0.5"})
        shown = form_fields(page.text)
        self.assertEqual(rows(shown), [("back1.example", "back1.example", "10.0.0.5"), ("", "", "")])
        self.assertEqual(shown["ClusterPort"], "1106")
        self.assertEqual(shown["BackendAddresses"], "10.0.0.5\r\n10.0.0.6-10.0.0.9")

        # A second server in the empty row; the first renamed: one entry under the new name.
        page = self.update({"k000000": "back3", "k000001": "b2", "v000001": "10.0.0.6"})
        self.assertEqual(result(page), "Updated")
        self.assertEqual(self.stored()["BackendNames"], {"b2": "10.0.0.6", "back3": "10.0.0.5"})
        # Two servers trading names keep both.
        page = self.update({"k000000": "back3", "k000001": "b2"})
        self.assertEqual(self.stored()["BackendNames"], {"b2": "10.0.0.5", "back3": "10.0.0.6"})
        # A row whose address is cleared drops its server.
        page = self.update({"v000000": ""})
        self.assertEqual(self.stored()["BackendNames"], {"back3": "10.0.0.6"})
        # Values the form leaves out stay as they are, in force and in the file.
        page = self.admin.form(PAGE, {"Update": "Update", "POPPort": "2110"})
        self.assertEqual(result(page), "Updated")
        stored = self.stored()
        self.assertEqual((stored["POPPort"], stored["IMAPPort"], stored["BackendNames"]),
                         ("2110", "1143", {"back3": "10.0.0.6"}))

        # After a restart the page shows what was stored; under --LogAll the level shows 5
        # and a submitted level changes neither the running one nor the stored one.
        before = self.stored()
        server = self.sites.server
        try:
            server.args.append("--LogAll")
            server.log_all = True
            self.restart()
            fields = self.fields()
            self.assertEqual(fields["LogLevel"], "5")
            self.assertEqual((fields["ClusterPort"], fields["POPPort"], fields["FrontendAddresses"]),
                             ("1106", "2110", "10.1.0.1"))
            self.assertEqual(rows(fields)[0], ("back3", "back3", "10.0.0.6"))
            self.assertEqual(fields["BackendAddresses"].replace("\r\n", "\n"), "10.0.0.5\n10.0.0.6-10.0.0.9")
            page = self.update({"LogLevel": "1"})
            self.assertEqual(result(page), "Updated")
            self.assertEqual(form_fields(page.text)["LogLevel"], "5")
            self.assertEqual(self.stored(), before)
        finally:
            server.args.remove("--LogAll")
            server.log_all = False
            self.restart()
        self.assertEqual(self.fields()["LogLevel"], "3")

    def test_a_refused_submission_stores_nothing(self):
        self.assertEqual(result(self.update({"k000000": "keep", "v000000": "10.0.0.7",
                                             "BackendAddresses": "10.0.0.7"})), "Updated")
        saved = self.stored_bytes()
        cases = [
            ({"BackendAddresses": "10.0.0.5\r\nnot an address"}, "Syntax Error"),
            ({"FrontendAddresses": "10.0.0.300", "POPPort": "1110"}, "Syntax Error"),
            ({"ClusterPort": "0"}, "Illegal Parameter Value"),
            ({"ClusterPort": "70000", "k000000": "other"}, "Illegal Parameter Value"),
            ({"HTTPAdminPort": "x"}, "Illegal Parameter Value"),
            ({"DeliveryCache": "251"}, "Illegal Parameter Value"),
            ({"LogLevel": "9"}, "Illegal Parameter Value"),
            ({"FrontendAdmin": "2"}, "Illegal Parameter Value"),
            ({"k000001": "new\x01name", "v000001": "10.0.0.8"}, "control characters are not allowed"),
        ]
        for changes, refusal in cases:
            with self.subTest(changes=changes):
                page = self.update(changes)
                self.assertEqual(result(page), refusal)
                self.assertEqual(self.stored_bytes(), saved)
                shown = form_fields(page.text)
                # The text fields come back as posted (a menu cannot show a value it lacks).
                for key, value in changes.items():
                    if key.endswith("Addresses"):
                        self.assertIn("*ERROR*", shown[key])
                    elif key.endswith("Port") or key == "k000000":
                        self.assertEqual(shown[key], value, key)
                # Nothing of it is in force either.
                now = self.fields()
                self.assertEqual((now["POPPort"], now["ClusterPort"], rows(now)[0]),
                                 ("110", "106", ("keep", "keep", "10.0.0.7")))
        # "*ERROR*" stands where reading stopped, in the bad line.
        page = self.update({"BackendAddresses": "10.0.0.5\r\nnot an address"})
        lines = form_fields(page.text)["BackendAddresses"].split("\r\n")
        self.assertEqual(lines[0], "10.0.0.5")
        self.assertIn("*ERROR*", lines[1])

        # GET, even with every field, and a POST without the token change nothing.
        query = "?Update=Update&ClusterPort=999&Elem=0&o000000=keep&k000000=keep&v000000="
        page = self.admin.get(PAGE + query)
        self.assertEqual(page.status, 200)
        self.assertIsNone(result(page))
        answer = self.admin.post(PAGE, {"Update": "Update", "ClusterPort": "999", "Elem": "0",
                                        "o000000": "keep", "k000000": "keep", "v000000": ""})
        self.assertEqual(answer.status, 403)
        self.assertEqual(self.stored_bytes(), saved)
        self.assertEqual(self.fields()["ClusterPort"], "106")

    def test_hostile_values_show_as_text_and_the_secret_never(self):
        names = {"k%06d" % i: value for i, value in enumerate(HOSTILE)}
        addresses = {"v%06d" % i: value for i, value in enumerate(HOSTILE)}
        # Comment lines of an address list may hold any text.
        listed = "10.0.0.5\r\n" + "\r\n".join(";" + value for value in HOSTILE)
        fields = self.fields()
        token = fields.pop("FormToken")
        page = self.admin.post(PAGE, dict(fields, Update="Update", BackendAddresses=listed,
                                          Elem=[str(i) for i in range(len(HOSTILE))],
                                          **{"o%06d" % i: "" for i in range(len(HOSTILE))},
                                          **names, **addresses),
                               token=token)
        self.assertEqual(result(page), "Updated")
        self.assertEqual(self.stored()["BackendNames"],
                         {value.lower(): value for value in HOSTILE})
        page = self.admin.get(PAGE)
        for value in HOSTILE:
            with self.subTest(value=value):
                self.assertTrue(shown_as_text(page.text, value), value)
                self.assertIn(escaped(value.lower()), page.text)
        # A refused list comes back as posted, escaped too.
        refused = self.update({"FrontendAddresses": "\r\n".join(HOSTILE)})
        self.assertEqual(result(refused), "Syntax Error")
        self.assertNotIn(HOSTILE[0], refused.text)

        with open(self.sites.server.path("Settings", "Cluster.secret")) as f:
            secret = f.read().strip()
        self.assertEqual(len(secret), 64)
        with open(self.settings_file()) as f:
            stored = f.read()
        for text in (page.text, refused.text, self.admin.get(PAGE).text, stored):
            self.assertNotIn(secret, text)
            self.assertNotIn(secret.upper(), text)

        if self.browser is None:
            self.skipTest("no Chromium")
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        try:
            self.assertEqual(tab.open("http://127.0.0.1:%d%s" % (self.sites.admin, PAGE)), 200)
            self.assertEqual(tab.evaluate("typeof window.pelumOwned"), "undefined")
            self.check_dom(tab, [value.lower() for value in HOSTILE] + HOSTILE, "Cluster page")
            self.assert_tidy(page.body)
            tab.screenshot(os.path.join(SHOTS, "webadmin-cluster.png"))
            self.assertEqual(tab.errors(), [])
        finally:
            tab.close()

    def test_shared_domain_made_on_the_domain_list(self):
        def listed():
            session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
            try:
                return session.value("LISTDOMAINS")
            finally:
                session.close()
        before = listed()
        # Neither a GET nor a POST without the token makes one.
        self.admin.get(DOMAINS + "?NewName=byget.test&CreateShared=1")
        self.assertEqual(self.admin.post(DOMAINS, {"NewName": "notoken.test", "CreateShared": "1"}).status, 403)
        self.assertEqual(listed(), before)
        page = self.admin.get(DOMAINS)
        self.assertIn('NAME="CreateShared"', page.text)
        # A hostile name is refused and shown as text.
        for value in HOSTILE:
            with self.subTest(value=value):
                refused = self.admin.form(DOMAINS, {"NewName": value, "CreateShared": "1"})
                self.assertEqual(result(refused), "illegal name for a domain")
                # The refused name stays in its field, escaped, and nowhere else.
                rest = re.sub(r'NAME="NewName" VALUE="[^"<>]*"', "", refused.text)
                self.assertNotIn(value, rest.replace('NAME="CreateShared"', ""))
        self.assertEqual(listed(), before)

        made = self.admin.form(DOMAINS, {"NewName": " Team.test ", "CreateShared": "1"})
        self.assertEqual(result(made), "Created")
        self.assertIn("team.test", listed())
        self.assertTrue(os.path.isdir(os.path.join(self.shared, "team.test", "Settings")))
        self.assertEqual(result(self.admin.form(DOMAINS, {"NewName": "team.test", "CreateShared": "1"})),
                         "domain with this name already exists")
        # Its row shows the accounts and, for a shared domain, the open accounts of the domain,
        # a slash and those open on this server.
        self.sites.cli("CREATEACCOUNT ann@team.test {Password = ann-pw;}",
                       "CREATEACCOUNT bob@team.test {Password = bob-pw;}")
        page = self.admin.get(DOMAINS)
        row = re.search(r'<TR><TD><A HREF="team.test/AccountList.html">.*?</TR>', page.text).group(0)
        self.assertRegex(row, r"<TD ALIGN=RIGHT>2</TD><TD ALIGN=RIGHT>\d+/\d+</TD>")
        # Its links lead to its pages.
        accounts = self.admin.get("/Domains/team.test/AccountList.html")
        self.assertEqual(accounts.status, 200)
        self.assertIn("ann", accounts.text)
        self.assertIn("bob", accounts.text)
        self.assertEqual(self.admin.get("/Domains/team.test/DomainSettings.html").status, 200)
        self.assert_tidy(page.body)

        if self.browser is None:
            self.skipTest("no Chromium")
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        try:
            self.assertEqual(tab.open("http://127.0.0.1:%d%s" % (self.sites.admin, DOMAINS)), 200)
            self.assertIn("team.test", tab.evaluate("document.body.innerText"))
            tab.screenshot(os.path.join(SHOTS, "webadmin-domains-shared.png"))
            self.assertEqual(tab.errors(), [])
        finally:
            tab.close()


if __name__ == "__main__":
    unittest.main()
