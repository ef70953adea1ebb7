"""External LDAP directory units on the real server, with a second instance of the server (its
LDAP module) as the LDAP server: a unit made on the Directory realm's unit list, set on its
Settings page (the password never shown, kept when posted back as shown, refused input changing
nothing), browsed, filtered and removed from on the Browser page, moved and removed; and the unit
mounted at a base DN serving both ends, requests through the first server's LDAP module seen on
the second without the mount point and entries of the second found through the first; and the
domain alias table kept in an LDAP data base on slapd, mail to an alias domain reaching its
account."""

import os
import poplib
import re
import shutil
import smtplib
import stat
import subprocess
import tempfile
import unittest
import urllib.parse

import pelum_slapd
from admin_pages import HOSTILE, injected
from pelum_browser import SHOTS, Browser
from pelum_plist import read_plist, write_plist
from pelum_server import wait_until
from pelum_web import WebClient, WebSites, form_token

RESULT = re.compile(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", re.I)
# A server name no look-up can find, refused without asking a name server (a label over 63
# bytes): the test needs none, and one that never answers would hold the page for minutes.
NO_SUCH_HOST = "no-such-host-" + "x" * 60 + ".invalid"


def result(page):
    found = RESULT.search(page.text)
    return found.group(1) if found else None


def settings_path(base):
    return "/Directory/%s/Settings.html" % urllib.parse.quote(base, safe="")


def browse(**fields):
    return "/Directory/Browser.html?" + urllib.parse.urlencode(fields)


class LDAPUnits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The LDAP server: a second instance with its LDAP module.
        cls.remote = WebSites(modules={"LDAP": {}}).start()
        cls.addClassCleanup(cls.remote.stop)
        cls.remote_url = "ldap://127.0.0.1:%d" % cls.remote.ports["LDAP"]
        cls.ldap(cls.remote_url, cls.remote.password, "ldapadd", input=(
            "dn: ou=people\nobjectclass: organizationalUnit\nou: people\n\n"
            "dn: cn=ann,ou=people\nobjectclass: person\ncn: ann\nsn: Smith\n\n"
            "dn: cn=bob,ou=people\nobjectclass: person\ncn: bob\nsn: Jones\n\n"))
        cls.sites = WebSites(modules={"LDAP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        cls.local_url = "ldap://127.0.0.1:%d" % cls.sites.ports["LDAP"]
        cls.server = "127.0.0.1:%d" % cls.remote.ports["LDAP"]
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)

    @classmethod
    def ldap(cls, url, password, tool, *args, input=None, check=True):
        run = subprocess.run([tool, "-x", "-H", url, "-D", "postmaster", "-w", password] + list(args),
                             input=input, capture_output=True, text=True, timeout=60)
        if check:
            assert run.returncode == 0, (tool, args, run.stdout, run.stderr)
        return run

    def remote_search(self, base, *args):
        return self.ldap(self.remote_url, self.remote.password, "ldapsearch", "-LLL", "-b", base, *args,
                         check=False)

    def local_search(self, base, *args):
        return self.ldap(self.local_url, self.sites.password, "ldapsearch", "-LLL", "-b", base, *args,
                         check=False)

    def unit_file(self, name):
        return self.sites.server.path("Directory", name + ".ldap")

    def create_unit(self, name, base):
        page = self.admin.form("/Directory/Storage.html", {"CreateRemote": "1", "NewName": name, "NewLocation": base})
        self.assertEqual(result(page), "Created", page.text)
        return settings_path(base)

    def set_unit(self, path, **changes):
        fields = {"LogLevel": "2", "Server": self.server, "BINDName": "postmaster",
                  "BINDPassword": self.remote.password, "LDAPVersion": "2", "ChannelCache": "2", "Update": "1"}
        fields.update(changes)
        fields = {name: value for name, value in fields.items() if value is not None}
        return self.admin.form(path, fields)

    def assertClean(self, page):
        self.assertEqual(page.status, 200)
        self.assertNotRegex(page.text, r"\^[A-Za-z0-9$#=*]")
        self.assertEqual(injected(page.text), [])
        self.assertNotIn(self.remote.password, page.text)
        run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True, timeout=30)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))

    def test_unit_made_set_browsed_and_removed_on_the_pages(self):
        path = self.create_unit("pages", "o=pages")
        storage = self.admin.get("/Directory/Storage.html")
        self.assertIn('<A HREF="o%3Dpages/Settings.html">o=pages</A></TD><TD>pages</TD>', storage.text)
        fresh = self.admin.get(path)
        self.assertClean(fresh)
        self.assertIn('NAME="Server" VALUE=""', fresh.text)
        self.assertIn('NAME="BINDName" VALUE=""', fresh.text)
        self.assertRegex(fresh.text, r'TYPE="?password"? NAME="BINDPassword" VALUE="\*{8}"')
        self.assertIn("external LDAP server is not specified", self.admin.get(browse(BaseDN="o=pages")).text)
        self.assertEqual(stat.S_IMODE(os.stat(self.unit_file("pages")).st_mode), 0o600)

        # Refused input changes nothing and shows as posted.
        before = read_plist(self.unit_file("pages"))
        # A password or server name longer than the unit keeps would be cut: the fields take
        # no more.
        self.assertRegex(fresh.text, r'NAME="BINDPassword" VALUE="\*{8}"[^>]*MAXLENGTH="?63"?')
        self.assertRegex(fresh.text, r'NAME="Server" VALUE=""[^>]*MAXLENGTH="?63"?')
        for bad in ({"LDAPVersion": "4"}, {"ChannelCache": "600"}, {"LogLevel": "9"},
                    {"Server": NO_SUCH_HOST}, {"BINDName": None}, {"BINDPassword": "p" * 64},
                    # Longer than the unit keeps (a post need not come from the form): cut,
                    # they would name another identity or port.
                    {"BINDName": "cn=" + "b" * 97},
                    {"Server": self.server.replace(":", ":" + "0" * (64 - len(self.server)))}):
            page = self.set_unit(path, **bad)
            self.assertIsNotNone(result(page), bad)
            self.assertNotIn(result(page), ("Updated", None), bad)
            self.assertEqual(read_plist(self.unit_file("pages")), before, bad)
        shown = self.set_unit(path, ChannelCache="600", BINDName="uid=typed")
        self.assertIn('NAME="BINDName" VALUE="uid=typed"', shown.text)
        # GET and a token-less POST change nothing.
        self.admin.get(path + "?" + urllib.parse.urlencode({"Update": "1", "Server": self.server}))
        self.assertEqual(self.admin.post(path, {"Update": "1", "Server": self.server, "LDAPVersion": "2",
                                                "ChannelCache": "2", "LogLevel": "2", "BINDName": "x",
                                                "BINDPassword": "x"}).status, 403)
        self.assertEqual(read_plist(self.unit_file("pages")), before)

        self.assertEqual(result(self.set_unit(path, BINDPassword="p" * 63)), "Updated")
        self.assertEqual(read_plist(self.unit_file("pages"))["BINDPassword"], "p" * 63)
        page = self.set_unit(path, LDAPVersion="3")
        self.assertEqual(result(page), "Updated", page.text)
        self.assertClean(page)
        stored = read_plist(self.unit_file("pages"))
        self.assertEqual((stored["Server"], stored["BINDName"], stored["BINDPassword"], stored["LDAPVersion"]),
                         (self.server, "postmaster", self.remote.password, "3"))
        self.assertEqual(stat.S_IMODE(os.stat(self.unit_file("pages")).st_mode), 0o600)
        self.assertRegex(page.text, r'NAME="LDAPVersion">\s*<OPTION VALUE="2">\s*LDAPv2<OPTION VALUE="3" SELECTED>')
        # Posted back as shown, the password stays.
        page = self.admin.submit(path, {"LDAPVersion": "2", "ChannelCache": "5"}, "Update")
        self.assertEqual(result(page), "Updated", page.text)
        stored = read_plist(self.unit_file("pages"))
        self.assertEqual((stored["BINDPassword"], stored["LDAPVersion"], stored["ChannelCache"]),
                         (self.remote.password, "2", "5"))

        # Browsed: the remote tree below the mount point, walked and filtered.
        people = self.admin.get(browse(BaseDN="ou=people,o=pages"))
        self.assertClean(people)
        self.assertIn('<A HREF="?BaseDN=cn%3Dann,ou%3Dpeople,o%3Dpages">cn=ann</A>', people.text)
        self.assertIn(">cn=bob</A>", people.text)
        self.assertIn("<TR><TD>ou</TD><TD>people</TD></TR>", people.text)
        ann = self.admin.get(browse(BaseDN="cn=ann,ou=people,o=pages"))
        self.assertIn("<TR><TD>sn</TD><TD>Smith</TD></TR>", ann.text)
        only = self.admin.get(browse(BaseDN="ou=people,o=pages", Filter="(sn=Jones)"))
        self.assertIn(">cn=bob</A>", only.text)
        self.assertNotIn(">cn=ann</A>", only.text)
        self.assertIn(">cn=people</A>".replace("cn", "ou"), self.admin.get(browse(BaseDN="o=pages")).text)

        # Removed on the browser: gone from the remote server.
        self.ldap(self.remote_url, self.remote.password, "ldapadd",
                  input="dn: cn=gone,ou=people\nobjectclass: person\ncn: gone\nsn: Soon\n")
        record = "cn=gone,ou=people,o=pages"
        page = self.admin.post("/Directory/Browser.html", {"BaseDN": record, "Up": "1", "Remove": "1"},
                               token=form_token(self.admin.get(browse(BaseDN=record)).text))
        self.assertEqual(result(page), "Deleted", page.text)
        self.assertNotIn(">cn=gone</A>", page.text)
        self.assertEqual(self.remote_search("cn=gone,ou=people", "-s", "base").returncode, 32)

        schema = self.admin.get("/Directory/o%3Dpages/Schema.html")
        self.assertClean(schema)
        self.assertIn(os.path.join("Directory", "pages") + ".ldap", schema.text)

        # Moved to another base DN, then removed through the unit's own confirmation.
        page = self.admin.form(path, {"Relocate": "1", "NewLocation": "o=moved"})
        self.assertEqual(result(page), "Updated", page.text)
        self.assertIn(">cn=ann</A>", self.admin.get(browse(BaseDN="ou=people,o=moved")).text)
        moved = settings_path("o=moved")
        jump = self.admin.form(moved, {"Remove": "1"})
        self.assertIn("RemoveUnit/pages.html", jump.text)
        self.assertTrue(os.path.exists(self.unit_file("pages")))
        page = self.admin.form("/Directory/RemoveUnit/pages.html", {"Remove": "1"})
        self.assertIn("Storage.html", page.text)
        self.assertNotIn(">o=moved</A>", self.admin.get("/Directory/Storage.html").text)
        self.assertFalse(os.path.exists(self.unit_file("pages")))
        # The remote records stay where they were.
        self.assertIn("dn: cn=ann,ou=people", self.remote_search("ou=people", "-s", "one").stdout)

    def test_hostile_settings_show_as_text(self):
        path = self.create_unit("evil", "o=evil")
        for value in HOSTILE:
            page = self.set_unit(path, BINDName=value, BINDPassword=value)
            self.assertEqual(result(page), "Updated", page.text)
            self.assertClean(page)
            stored = read_plist(self.unit_file("evil"))
            self.assertEqual((stored["BINDName"], stored["BINDPassword"]), (value, value))
        # Led by an empty label, so that it too is refused without a look-up.
        refused = self.set_unit(path, Server="." + "".join(HOSTILE)[:98])
        self.assertClean(refused)
        self.assertClean(self.admin.get(browse(BaseDN="o=evil", Filter="".join(HOSTILE))))

    def test_unit_at_a_base_dn_serves_both_ends(self):
        path = self.create_unit("ends", "o=ends")
        self.assertEqual(result(self.set_unit(path)), "Updated")
        # Through this server's LDAP module, seen on the remote one without the mount point.
        self.ldap(self.local_url, self.sites.password, "ldapadd", input=(
            "dn: ou=staff,o=ends\nobjectclass: organizationalUnit\nou: staff\n\n"
            "dn: cn=carl,ou=staff,o=ends\nobjectclass: person\ncn: carl\nsn: Meyer\ndescription: one\n\n"))
        found = self.remote_search("cn=carl,ou=staff", "-s", "base")
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertIn("sn: Meyer", found.stdout)
        self.ldap(self.local_url, self.sites.password, "ldapmodify", input=(
            "dn: cn=carl,ou=staff,o=ends\nchangetype: modify\nreplace: sn\nsn: Miller\n-\n"
            "add: telephoneNumber\ntelephoneNumber: 555\n-\ndelete: description\n"))
        shown = self.remote_search("cn=carl,ou=staff", "-s", "base").stdout
        self.assertIn("sn: Miller", shown)
        self.assertIn("telephoneNumber: 555", shown)
        self.assertNotIn("description", shown)
        self.ldap(self.local_url, self.sites.password, "ldapmodrdn", "-r", "cn=carl,ou=staff,o=ends", "cn=karl")
        self.assertIn("dn: cn=karl,ou=staff", self.remote_search("ou=staff", "-s", "one").stdout)
        self.assertEqual(self.remote_search("cn=carl,ou=staff", "-s", "base").returncode, 32)
        self.ldap(self.local_url, self.sites.password, "ldapdelete", "cn=karl,ou=staff,o=ends")
        self.assertEqual(self.remote_search("cn=karl,ou=staff", "-s", "base").returncode, 32)

        # Entries of the remote server found here below the mount point, with full DNs.
        self.ldap(self.remote_url, self.remote.password, "ldapadd",
                  input="dn: cn=dora,ou=staff\nobjectclass: person\ncn: dora\nsn: Remote\n")
        listed = self.local_search("ou=staff,o=ends", "-s", "one", "(sn=Remote)").stdout
        self.assertIn("dn: cn=dora,ou=staff,o=ends", listed)
        self.assertIn("sn: Remote", listed)
        self.assertIn("dn: cn=dora,ou=staff,o=ends", self.local_search("o=ends", "-s", "sub", "(cn=dora)").stdout)
        missing = self.local_search("cn=nobody,ou=staff,o=ends", "-s", "base")
        self.assertEqual(missing.returncode, 32, missing.stderr)
        # A search the remote server cuts at the client's size limit says so here too.
        cut = self.local_search("o=ends", "-s", "sub", "-z", "1", "(objectclass=*)")
        self.assertEqual(cut.returncode, 4, cut.stdout + cut.stderr)
        self.assertEqual(cut.stdout.count("dn: "), 1, cut.stdout)


    def test_pages_in_chromium(self):
        browser = Browser().start()
        self.addCleanup(browser.stop)
        self.assertEqual(result(self.set_unit(self.create_unit("shown", "o=shown"))), "Updated")
        # A unit whose bind name is hostile (it then cannot bind).
        path = self.create_unit("hostile", "o=hostile")
        self.assertEqual(result(self.set_unit(path, BINDName=HOSTILE[1])), "Updated")
        base = "http://127.0.0.1:%d" % self.sites.admin
        tab = browser.page(authorization=("postmaster", self.sites.password))
        try:
            for name, page in (("settings", path), ("schema", "/Directory/o%3Dhostile/Schema.html"),
                               ("browser", browse(BaseDN="ou=people,o=shown")), ("storage", "/Directory/Storage.html")):
                with self.subTest(page=name):
                    self.assertEqual(tab.open(base + page), 200)
                    self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined")
                    self.assertEqual(tab.evaluate("document.scripts.length"), 0)
                    tab.screenshot(os.path.join(SHOTS, "webadmin-directory-ldap-%s.png" % name))
            self.assertEqual(tab.open(base + path), 200)
            self.assertEqual(tab.evaluate("document.querySelector('input[name=BINDName]').value"), HOSTILE[1])
            self.assertEqual(tab.evaluate("document.querySelector('input[name=BINDPassword]').value"), "********")
            self.assertEqual(tab.errors(), [])
        finally:
            tab.close()

@unittest.skipUnless(pelum_slapd.available(), "slapd is not installed")
class AliasesOnSlapd(unittest.TestCase):
    """The domain alias table kept in an LDAP data base on slapd (LDAP version 2, a bind)."""

    @classmethod
    def setUpClass(cls):
        data = os.path.join(tempfile.mkdtemp(prefix="pelum-aliases-"), "aliases.ldif")
        cls.addClassCleanup(shutil.rmtree, os.path.dirname(data), True)
        with open(data, "w") as f:
            f.write("dn: o=aliases\nobjectClass: organization\no: aliases\n\n"
                    "dn: sample=alias.test,o=aliases\nobjectClass: pelumDomainAlias\nsample: alias.test\n"
                    "mapto: real.test\n\n")
        cls.slapd = pelum_slapd.Slapd("o=aliases", data=data, schema=pelum_slapd.ALIAS_SCHEMA, bind_v2=True).start()
        cls.addClassCleanup(cls.slapd.stop)
        cls.sites = WebSites(modules={"SMTP": {"VerifyReturnPath": "nobody"}, "POP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        cls.sites.cli("CREATEDOMAIN real.test", "CREATEACCOUNT carl@real.test {Password = carl-pw;}")
        # The table moves to the LDAP data base (the server never writes that file).
        tdb = cls.sites.server.path("Settings", "DomainAliases.tdb")
        assert os.path.exists(tdb), os.listdir(cls.sites.server.path("Settings"))
        os.remove(tdb)
        ldb = cls.sites.server.path("Settings", "DomainAliases.ldb")
        write_plist(ldb, {"Server": "127.0.0.1:%d" % cls.slapd.port, "BaseObject": "o=aliases",
                          "LoginName": cls.slapd.root_dn, "LoginPassword": cls.slapd.password,
                          "Fields": ["sample", "mapto"]})
        os.chmod(ldb, 0o600)
        cls.sites.restart()

    def test_alias_domain_from_an_ldap_data_base_takes_mail(self):
        def send(recipient):
            with smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=30) as client:
                client.sendmail("a@example.org", [recipient], b"From: a@example.org\r\nTo: %s\r\n"
                                b"Subject: alias\r\n\r\nvia %s\r\n" % (recipient.encode(), recipient.encode()))

        def delivered(count):
            def check():
                pop = poplib.POP3("127.0.0.1", self.sites.ports["POP"], timeout=30)
                try:
                    pop.user("carl@real.test")
                    pop.pass_("carl-pw")
                    if pop.stat()[0] < count:
                        return None
                    return b"\r\n".join(pop.retr(count)[1])
                finally:
                    pop.quit()
            return wait_until(check, timeout=60, interval=0.5)

        send("carl@alias.test")
        message = delivered(1)
        self.assertIsNotNone(message, "the message did not reach carl@real.test")
        self.assertIn(b"via carl@alias.test", message)
        # An alias added on the LDAP server counts at once: the data base keeps nothing.
        added = subprocess.run(
            ["ldapadd", "-x", "-H", "ldap://127.0.0.1:%d" % self.slapd.port, "-D", self.slapd.root_dn,
             "-w", self.slapd.password], capture_output=True, text=True, timeout=60,
            input="dn: sample=other-alias.test,o=aliases\nobjectClass: pelumDomainAlias\n"
                  "sample: other-alias.test\nmapto: real.test\n")
        self.assertEqual(added.returncode, 0, added.stderr)
        send("carl@other-alias.test")
        message = delivered(2)
        self.assertIsNotNone(message, "the second message did not reach carl@real.test")
        self.assertIn(b"via carl@other-alias.test", message)


if __name__ == "__main__":
    unittest.main()
