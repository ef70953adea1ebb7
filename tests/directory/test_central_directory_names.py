"""Real names with letters beyond ASCII, set each way an administrator has (the CLI in Latin-1
or UTF-8, the WebAdmin account page as a browser posts it, the account-list import, a domain
kept in the directory), as the central directory gives them back: in UTF-8 over our LDAP port
(ldapsearch), found by a UTF-8 filter, and shown and found on the UTF-8 WebUser Directory page.
The settings keep the name as it was given."""

import base64
import re
import subprocess
import unittest

from pelum_pwd import PWDAdmin
from pelum_web import WebClient, WebSites, form_token
from site_fixtures import directory_domain

DOMAIN = "names.test"
DIRECTORY_DOMAIN = "dir.test"
LATIN = "J\u00fcrgen Gro\u00df"
BEYOND = "\u0141ukasz \u017b\u00f3\u0142\u0107 \u5c71\u7530 \U0001f600"
WINDOWS = "\u20ac Caf\u00e9"


def references(text):
    """A text as a browser posts it from an ISO-8859-1 page: windows-1252 bytes, "&#N;" for the
    characters that charset lacks."""
    return b"".join(c.encode("cp1252") if c.encode("cp1252", "ignore") else b"&#%d;" % ord(c) for c in text)


class RealNamesInTheDirectory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"LDAP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        directory_domain(cls.sites, DOMAIN, {"ascii": "John Smith"})
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        cls.url = "ldap://127.0.0.1:%d" % cls.sites.ports["LDAP"]
        # (account, domain, the name it should have in UTF-8, the bytes its settings keep)
        cls.cases = [("ascii", DOMAIN, "John Smith", b"John Smith")]
        cli = PWDAdmin(cls.sites.pwd, "postmaster", cls.sites.password)
        cls.addClassCleanup(cli.close)
        cli.ok("UPDATEDIRECTORYINTEGRATION {DirectoryDomains = YES;}")
        cli.ok("CREATEDIRECTORYDOMAIN " + DIRECTORY_DOMAIN)
        for account, domain, name, stored in (
                ("clilatin", DOMAIN, LATIN, LATIN.encode("latin-1")),
                ("cliutf", DOMAIN, LATIN, LATIN.encode("utf-8")),
                ("clibeyond", DOMAIN, BEYOND, BEYOND.encode("utf-8")),
                ("cliwindows", DOMAIN, WINDOWS, WINDOWS.encode("cp1252")),
                ("dirlatin", DIRECTORY_DOMAIN, LATIN, None),
                ("dirutf", DIRECTORY_DOMAIN, BEYOND, BEYOND.encode("utf-8"))):
            given = (stored or LATIN.encode("latin-1")).decode("latin-1")
            cli.ok('CREATEACCOUNT %s@%s {Password = pw;}' % (account, domain))
            # A change after the creation goes through the record's update.
            cli.ok('UPDATEACCOUNT %s@%s {RealName = "%s";}' % (account, domain, given))
            cls.cases.append((account, domain, name, stored))
        # Given at the creation, in either kind of domain.
        for account, domain in (("createdlatin", DOMAIN), ("dircreated", DIRECTORY_DOMAIN)):
            cli.ok('CREATEACCOUNT %s@%s {Password = pw; RealName = "%s";}' % (account, domain, LATIN))
            cls.cases.append((account, domain, LATIN, LATIN.encode("latin-1") if domain == DOMAIN else None))
        cls.cli = cli
        # The account page as a browser posts it; a new name with a character Latin-1 lacks.
        for account, name in (("weblatin", LATIN), ("webbeyond", BEYOND)):
            cli.ok("CREATEACCOUNT %s@%s {Password = pw;}" % (account, DOMAIN))
            page = cls.admin.submit("/Domains/%s/Account/%s/AccountSettings.html" % (DOMAIN, account),
                                    {"RealName": references(name)}, button="Update")
            assert page.status == 200, page.status
            cls.cases.append((account, DOMAIN, name, name.encode("latin-1", "ignore") if name == LATIN
                              else name.encode("utf-8")))
        # The account-list import, with a Latin-1 file.
        path = "/Domains/%s/AccountList.html" % DOMAIN
        page = cls.admin.post(path, {"Batch": "Import", "NewType": "0"}, token=form_token(cls.admin.get(path).text),
                              files={"Import": ("a.txt", b"Name\tPassword\tRealName\nimported\tpw\t"
                                                + LATIN.encode("latin-1") + b"\n")})
        assert "Created" in page.text, page.text
        cls.cases.append(("imported", DOMAIN, LATIN, LATIN.encode("latin-1")))

    @classmethod
    def ldap(cls, *args):
        run = subprocess.run(["ldapsearch", "-x", "-H", cls.url, "-D", "postmaster", "-w", cls.sites.password,
                              "-LLL", *args], capture_output=True, timeout=60)
        assert run.returncode in (0, 32), (args, run.stdout, run.stderr)
        return run.stdout.decode("latin-1")

    @staticmethod
    def values(ldif, attribute):
        """The values of an attribute in ldapsearch's LDIF, as bytes (base64 ones decoded)."""
        unfolded = ldif.replace("\n ", "")
        found = []
        for name, colons, value in re.findall(r"^(\w+)(::?) ?(.*)$", unfolded, re.M):
            if name.lower() == attribute.lower():
                found.append(base64.b64decode(value) if colons == "::" else value.encode("latin-1"))
        return found

    def dn(self, account, domain):
        return "uid=%s,cn=%s,o=corp" % (account, domain)

    def test_ldap_gives_every_name_in_utf8_and_the_settings_keep_theirs(self):
        for account, domain, name, stored in self.cases:
            with self.subTest(account=account):
                ldif = self.ldap("-b", self.dn(account, domain), "-s", "base", "(objectclass=*)", "cn")
                self.assertEqual(self.values(ldif, "cn"), [name.encode("utf-8")], ldif)
                if stored is not None:
                    settings = self.cli.ask("GETACCOUNT %s@%s" % (account, domain)).encode("latin-1")
                    self.assertIn(b'RealName="' + stored + b'"', settings)

    def test_a_utf8_filter_finds_the_names(self):
        latin = sorted(a for a, d, n, _ in self.cases if n == LATIN and d == DOMAIN)
        for search, wanted in (("(cn=J\u00fcrgen*)", latin), ("(cn=*gro\u00df)", latin),
                               ("(cn=\u0141ukasz*)", ["clibeyond", "webbeyond"]), ("(cn=*Caf\u00e9)", ["cliwindows"])):
            with self.subTest(search=search):
                ldif = self.ldap("-b", "cn=%s,o=corp" % DOMAIN, search, "uid")
                self.assertEqual(sorted(v.decode() for v in self.values(ldif, "uid")), wanted, ldif)
        ldif = self.ldap("-b", "cn=%s,o=corp" % DIRECTORY_DOMAIN, "(cn=J\u00fcrgen*)", "uid")
        self.assertEqual(sorted(v.decode() for v in self.values(ldif, "uid")), ["dircreated", "dirlatin"], ldif)

    def test_a_record_holding_8_bit_bytes_is_written_again_in_utf8(self):
        # A record an earlier version wrote: the name's Latin-1 bytes as they stood.
        dn = self.dn("clilatin", DOMAIN)
        run = subprocess.run(["ldapmodify", "-x", "-H", self.url, "-D", "postmaster", "-w", self.sites.password],
                             input=("dn: %s\nchangetype: modify\nreplace: cn\ncn:: %s\n\n" % (
                                 dn, base64.b64encode(LATIN.encode("latin-1")).decode())).encode(),
                             capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        cn = lambda: self.values(self.ldap("-b", dn, "-s", "base", "(objectclass=*)", "cn"), "cn")
        self.assertEqual(cn(), [LATIN.encode("latin-1")])
        self.cli.ok("DELETEDIRECTORYRECORDS " + DOMAIN)
        self.cli.ok("INSERTDIRECTORYRECORDS " + DOMAIN)
        self.assertEqual(cn(), [LATIN.encode("utf-8")])

    def test_the_webuser_directory_shows_and_finds_the_names(self):
        guest = WebClient(self.sites.user, host_header=DOMAIN)
        fields = [("Condition", "0"), ("c000000", "0"), ("o000000", "1"), ("d000000", "J\u00fcrgen"), ("Search", "1")]
        page = guest.post("/Directory.html", fields)
        self.assertEqual(page.status, 200)
        text = page.body.decode("utf-8")
        latin = [a for a, d, n, _ in self.cases if n == LATIN and d == DOMAIN]
        self.assertIn("Records found: %d" % len(latin), text)
        self.assertEqual(text.count("<TD>%s</TD>" % LATIN), len(latin), text)
        everyone = guest.post("/Directory.html", [("Condition", "0"), ("c000000", "0"), ("o000000", "2"),
                                                  ("d000000", ""), ("Search", "1")]).body.decode("utf-8")
        for name in (BEYOND, WINDOWS, "John Smith"):
            self.assertIn("<TD>%s</TD>" % name, everyone)


if __name__ == "__main__":
    unittest.main()
