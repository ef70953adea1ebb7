"""The WebAdmin Directory realm of the real server, through http.client with the form token: the
unit list and unit creation, a file unit's schema, class and settings pages, its move and its
removal behind the confirmation page, and the access-right list and element pages; and the
Domains realm's central directory settings page. Every change is checked through the directory
service itself, over LDAP (ldap-utils), or over the PWD port; GET and token-less POST change
nothing; hostile DNs, names and values show as text."""

import os
import re
import subprocess
import unittest
import urllib.parse

from admin_pages import HOSTILE, injected
from pelum_pwd import PWDAdmin
from pelum_web import WebClient, WebSites, form_token

RESULT = re.compile(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", re.I)


def result(page):
    found = RESULT.search(page.text)
    return found.group(1) if found else None


def unit_path(base, page):
    return "/Directory/%s/%s" % (urllib.parse.quote(base, safe="") if base else "*", page)


class DirectoryPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"LDAP": {}}).start()
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw; UseAppPassword = YES;}")
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        cls.url = "ldap://127.0.0.1:%d" % cls.sites.ports["LDAP"]
        cls.ldap("ldapadd", input="dn: o=test\nobjectclass: organization\no: test\n\n"
                 "dn: cn=Carl,o=test\nobjectclass: person\ncn: Carl\nsn: Smith\ndescription: old\n\n")

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    @classmethod
    def ldap(cls, tool, *args, input=None, bind=None, check=True):
        bind = bind or ("-D", "postmaster", "-w", cls.sites.password)
        run = subprocess.run([tool, "-x", "-H", cls.url, *bind, *args], input=input,
                             capture_output=True, text=True, timeout=60)
        if check:
            assert run.returncode == 0, (tool, args, run.stdout, run.stderr)
        return run

    def search(self, base, *args):
        return self.ldap("ldapsearch", "-LLL", "-b", base, *args, check=False)

    def storage(self):
        return self.admin.get("/Directory/Storage.html").text

    def test_unit_list_paths(self):
        for path in ("/Directory/.html", "/Directory/Storage.html"):
            page = self.admin.get(path)
            self.assertEqual(page.status, 200, path)
            self.assertIn('<A HREF="*/Settings.html">&lt;root&gt;</A></TD><TD>Main</TD>', page.text)
        self.assertEqual(self.admin.get("/Directory/Nothing.html").status, 404)
        self.assertEqual(self.admin.get("/Directory/cn%3Dnowhere/Settings.html").status, 404)
        self.assertEqual(self.admin.get("/Directory/*/Other.html").status, 404)
        self.assertEqual(self.admin.get("/Directory/AccessElem/NoSuchElement.html").status, 404)
        self.assertEqual(self.admin.get("/Directory/AccessElem/readall.html").status, 200)
        self.assertEqual(self.admin.get("/Directory/*/Class/nosuch.html").status, 404)
        self.assertIn("Class person", self.admin.get("/Directory/*/Class/person.html").text)
        # Nobody without the Directory right gets in.
        self.assertEqual(WebClient(self.sites.admin, user="ann", password="ann-pw").get(
            "/Directory/Storage.html").status, 401)

    def test_a_unit_made_changed_moved_and_removed(self):
        fields = {"Create": "1", "NewName": "people", "NewLocation": "o=people"}
        # Neither a GET nor a POST without the token makes it.
        self.admin.get("/Directory/Storage.html?" + urllib.parse.urlencode(fields))
        self.assertEqual(self.admin.post("/Directory/Storage.html", fields).status, 403)
        self.assertNotIn("people", self.storage())
        self.assertEqual(result(self.admin.form("/Directory/Storage.html", dict(fields, NewName=""))), None)
        page = self.admin.form("/Directory/Storage.html", fields)
        self.assertEqual(result(page), "Created")
        self.assertIn('<A HREF="o%3Dpeople/Settings.html">o=people</A></TD><TD>people</TD>', page.text)
        self.assertEqual(result(self.admin.form("/Directory/Storage.html", fields)),
                         "Directory Store with this name already exists")
        listed = self.admin.get("/Directory/Storage.html?Filter=PEOP").text
        self.assertIn("Shown: 1 of 2 units", listed)
        # The new unit keeps records of its own.
        self.ldap("ldapadd", input="dn: o=people\nobjectclass: organization\no: people\n\n")
        self.assertTrue(os.path.isfile(self.sites.server.path("Directory", "people.data")))

        schema = unit_path("o=people", "Schema.html")
        bad = self.admin.form(schema, {"CreateAttribute": "1", "NewAttributeName": "badge",
                                       "NewAttributeID": "1.2.x"})
        self.assertEqual(result(bad), "schema file error: bad object ID")
        self.assertNotIn("<TD>badge</TD>", bad.text)
        made = self.admin.form(schema, {"CreateAttribute": "1", "NewAttributeName": "badge",
                                        "NewAttributeID": "1.3.6.1.4.1.99999.1x"})
        self.assertEqual(result(made), "Created")
        self.assertIn("<TR><TD>badge</TD><TD>1.3.6.1.4.1.99999.1</TD><TD></TD></TR>", made.text)
        made = self.admin.form(schema, {"CreateClass": "1", "NewClassName": "badgeHolder",
                                        "ParentClass": "person"})
        self.assertEqual(result(made), "Created")
        self.assertRegex(made.text, r'<A HREF="Class/badgeHolder.html">badgeHolder</A></TD><TD>[0-9.]*</TD>'
                                    r'<TD>person</TD>')
        self.assertEqual(self.admin.post(unit_path("o=people", "Class/badgeHolder.html"),
                                         {"CreateOptional": "1", "NewAttributeName": "badge"}).status, 403)
        page = self.admin.form(unit_path("o=people", "Class/badgeholder.html"),
                               {"CreateOptional": "1", "NewAttributeName": "badge"})
        self.assertEqual(page.status, 200)
        self.assertRegex(page.text, r"<TD>Optional</TD><TD>badge</TD>")
        self.assertRegex(page.text, r"<TD>Required by its ancestors</TD><TD>[^<]*cn")
        # The schema is the unit's: a record of the new class with the new attribute.
        self.ldap("ldapadd", input="dn: cn=Dora,o=people\nobjectclass: badgeHolder\ncn: Dora\nsn: D\n"
                                   "badge: 42\n\n")
        self.assertIn("badge: 42", self.search("o=people", "(cn=dora)").stdout)
        with open(self.sites.server.path("Directory", "people.schema")) as f:
            self.assertIn("badge", f.read())

        settings = unit_path("o=people", "Settings.html")
        page = self.admin.get(settings)
        self.assertIn("Mounted at: o=people", page.text)
        self.assertNotIn("Mounted at", self.admin.get(unit_path("", "Settings.html")).text)
        page = self.admin.form(settings, {"Update": "1", "LogLevel": "4"})
        self.assertEqual(result(page), "Updated")
        with open(self.sites.server.path("Directory", "people.settings")) as f:
            self.assertRegex(f.read(), r"LogLevel\s*=\s*4")
        self.assertEqual(result(self.admin.form(settings, {"Relocate": "1", "NewLocation": ""})),
                         "Directory Store for this base DN already exists")
        self.assertEqual(result(self.admin.form(settings, {"Relocate": "1", "NewLocation": " o=staff "})), "Updated")
        self.assertIn("cn=dora,o=staff", self.search("o=staff", "(cn=dora)", "dn").stdout.lower())
        self.assertEqual(self.search("o=people", "(cn=dora)").returncode, 32)

        settings = unit_path("o=staff", "Settings.html")
        jump = self.admin.form(settings, {"Remove": "1"})
        self.assertIn("../RemoveUnit/people.html", jump.text)
        confirm = "/Directory/RemoveUnit/people.html"
        self.assertIn("Remove the directory unit people", self.admin.get(confirm + "?Remove=1").text)
        self.assertEqual(self.admin.post(confirm, {"Remove": "1"}).status, 403)
        self.assertIn("o=staff", self.storage())
        gone = self.admin.form(confirm, {"Remove": "1"})
        self.assertIn("Unit people removed", gone.text)
        self.assertIn("../Storage.html", gone.text)
        self.assertNotIn("o=staff", self.storage())
        self.assertNotEqual(self.search("o=staff", "(cn=dora)").returncode, 0)
        self.assertFalse(os.path.exists(self.sites.server.path("Directory", "people.data")))

    def test_base_dns_longer_than_kept_are_refused_not_cut(self):
        # The fields count letters, the pages keep bytes: a DN beyond ASCII fits the field
        # but not what is kept, and cut it would be another DN.
        page = self.admin.form("/Directory/Storage.html", {"Create": "1", "NewName": "long",
                                                           "NewLocation": "o=" + "\u00fc" * 100})
        self.assertEqual(result(page), "Illegal Parameter Value")
        self.assertNotIn("long", self.storage())
        self.assertEqual(result(self.admin.form("/Directory/Storage.html", {
            "Create": "1", "NewName": "long", "NewLocation": "o=" + "\u00fc" * 10})), "Created")
        settings = unit_path("o=" + "\u00fc" * 10, "Settings.html")
        page = self.admin.form(settings, {"Relocate": "1", "NewLocation": "o=" + "\u00fc" * 50})
        self.assertEqual(result(page), "Illegal Parameter Value")
        self.assertIn(("Mounted at: o=" + "\u00fc" * 10 + "<").encode(), page.body)
        page = self.admin.form(settings, {"Relocate": "1", "NewLocation": "o=" + "\u00fc" * 49})
        self.assertEqual(result(page), "Updated")
        self.admin.form("/Directory/RemoveUnit/long.html", {"Remove": "1"})
        self.assertNotIn("long", self.storage())

    def test_over_long_rights_fields_are_refused_not_cut(self):
        # The fields take 255 characters in the browser; a name or DN cut to what the list
        # keeps would name another element or subject.
        rights = "/Directory/AccessRights.html"
        path = self.sites.server.path("Directory", "AccessRights.settings")
        with open(path, "rb") as f:
            before = f.read()
        keep = [("Elem", "0"), ("N000000", "HidePasswords"), ("T000000", "*"), ("B000000", "*"), ("R000000", "0"),
                ("Elem", "1"), ("N000001", "ReadAll"), ("T000001", "*"), ("B000001", "*"), ("R000001", "1")]
        dn = "uid=ann," + ",".join("ou=unit%02d" % i for i in range(23)) + ",o=corp"
        self.assertGreater(len(dn), 200)
        self.assertLessEqual(len(dn), 255)
        row = {"N": "Helpdesk", "T": "*", "B": "*"}
        for letter, value in (("N", "Helpdesk staff may change the phone numbers of staff"), ("T", dn), ("B", dn)):
            with self.subTest(field=letter):
                fields = dict(row, **{letter: value})
                pairs = keep + [("Elem", "2")] + [(k + "000002", v) for k, v in fields.items()]
                page = self.admin.post(rights, pairs, token=form_token(self.admin.get(rights).text))
                self.assertEqual(result(page), "Illegal Parameter Value")
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), before)
        # At their limits the texts are kept whole.
        fields = {"N": "n" * 50, "T": dn[:200], "B": dn[:200]}
        pairs = keep + [("Elem", "2")] + [(k + "000002", v) for k, v in fields.items()]
        page = self.admin.post(rights, pairs, token=form_token(self.admin.get(rights).text))
        self.assertEqual(result(page), "Updated")
        self.assertIn('VALUE="%s"' % dn[:200], page.text)
        self.assertIn('VALUE="%s"' % ("n" * 50), page.text)
        self.admin.post(rights, keep, token=form_token(page.text))

    def test_rights_list_lets_one_account_modify_one_attribute(self):
        as_ann = ("-D", "ann", "-w", "ann-pw")
        change = "dn: cn=Carl,o=test\nchangetype: modify\nreplace: %s\n%s: new\n\n"
        self.assertEqual(self.ldap("ldapmodify", input=change % ("description", "description"),
                                   bind=as_ann, check=False).returncode, 50)
        rights = "/Directory/AccessRights.html"
        page = self.admin.get(rights)
        self.assertIn('NAME="N000000" VALUE="HidePasswords"', page.text)
        # Token-less, nothing changes; then the empty row becomes an element.
        row = {"Elem": ["0", "1", "2"], "N000000": "HidePasswords", "T000000": "*", "B000000": "*",
               "R000000": "0", "N000001": "ReadAll", "T000001": "*", "B000001": "*", "R000001": "1",
               "N000002": "AnnEditsCarl", "T000002": "cn=carl,o=test", "B000002": "uid=ann,*",
               "R000002": "1"}
        pairs = [(k, v) for k, values in row.items() for v in (values if isinstance(values, list) else [values])]
        self.assertEqual(self.admin.post(rights, pairs).status, 403)
        self.assertNotIn("AnnEditsCarl", self.admin.get(rights).text)
        page = self.admin.post(rights, pairs, token=form_token(page.text))
        self.assertEqual(result(page), "Updated")
        self.assertIn('<A HREF="AccessElem/AnnEditsCarl.html">specifications</A>', page.text)
        # Up on row 2 exchanges places 1 and 2; the element still covers no attribute.
        page = self.admin.post(rights, pairs + [("U000002", " Up ")], token=form_token(page.text))
        self.assertIn('NAME="N000001" VALUE="AnnEditsCarl"', page.text)
        self.assertIn('NAME="N000002" VALUE="ReadAll"', page.text)
        self.assertEqual(self.ldap("ldapmodify", input=change % ("description", "description"),
                                   bind=as_ann, check=False).returncode, 50)

        element = "/Directory/AccessElem/AnnEditsCarl.html"
        page = self.admin.form(element, {"Update": "1", "Modifiable": " description ,, ", "Readable": "cn, sn ,,description"})
        self.assertEqual(result(page), "Updated")
        self.assertIn(">cn,sn,description</TEXTAREA>", page.text)
        self.assertIn(">description</TEXTAREA>", page.text)
        self.assertEqual(self.ldap("ldapmodify", input=change % ("description", "description"),
                                   bind=as_ann, check=False).returncode, 0)
        self.assertEqual(self.ldap("ldapmodify", input=change % ("sn", "sn"), bind=as_ann,
                                   check=False).returncode, 50)
        self.assertIn("description: new", self.search("o=test", "(cn=carl)").stdout)
        # Clearing the element's name removes it, and with it the right.
        pairs = [("Elem", "0"), ("N000000", "HidePasswords"), ("T000000", "*"), ("B000000", "*"), ("R000000", "0"),
                 ("Elem", "1"), ("N000001", ""), ("T000001", "cn=carl,o=test"), ("B000001", "uid=ann,*"),
                 ("Elem", "2"), ("N000002", "ReadAll"), ("T000002", "*"), ("B000002", "*"), ("R000002", "1")]
        page = self.admin.post(rights, pairs, token=form_token(self.admin.get(rights).text))
        self.assertNotIn("AnnEditsCarl", page.text)
        self.assertEqual(self.ldap("ldapmodify", input=change % ("description", "description"),
                                   bind=as_ann, check=False).returncode, 50)

    def integration(self):
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            return session.value("GETDIRECTORYINTEGRATION")
        finally:
            session.close()

    def test_domains_directory_over_long_fields_are_refused_not_cut(self):
        # The settings keep 99 bytes of the base and row fields and 49 of DomainRDN and
        # DomainClass: a cut DN or attribute name would be another one, or end inside a letter.
        path = "/Domains/DomainsDirectory.html"
        before = self.integration()
        long_dn = "o=" + "x" * 98
        refused = [
            [("BaseObject", long_dn)],
            [("BaseObject", "o=" + "\u00fc" * 60)],
            [("DomainRDN", "a" * 60)],
            [("DomainClass", "c" * 50)],
            [("CustomAttributes", "0"), ("n000000", "a" * 100)],
            [("RenameAttributes", "0"), ("o000000", "RealName"), ("r000000", "b" * 100)],
        ]
        for fields in refused:
            with self.subTest(fields=fields[-1][0]):
                page = self.admin.post(path, [("Update", "1")] + fields, token=form_token(self.admin.get(path).text))
                self.assertEqual(result(page), "Illegal Parameter Value")
                self.assertEqual(self.integration(), before)
        page = self.admin.post(path, [("Update", "1"), ("BaseObject", long_dn[:99]), ("DomainClass", "c" * 49)],
                               token=form_token(self.admin.get(path).text))
        self.assertEqual(result(page), "Updated")
        self.assertEqual(self.integration()["BaseObject"], long_dn[:99])
        self.assertEqual(self.integration()["DomainClass"], "c" * 49)
        self.admin.post(path, [("Update", "1"), ("BaseObject", before.get("BaseObject", "")),
                               ("DomainClass", before["DomainClass"])], token=form_token(page.text))
        self.assertEqual(self.integration()["DomainClass"], before["DomainClass"])

    def test_domains_directory_settings(self):
        path = "/Domains/DomainsDirectory.html"
        page = self.admin.get(path)
        self.assertIn("Disabled", page.text)
        self.assertIn('NAME="enableDomains" VALUE="Enable"', page.text)
        before = self.integration()
        self.admin.get(path + "?enableDomains=1&DomainRDN=dc")
        self.assertEqual(self.admin.post(path, {"enableDomains": "1", "DomainRDN": "dc"}).status, 403)
        self.assertEqual(self.integration(), before)

        # A base without "=" keeps the current one; custom rows are trimmed and taken once.
        rows = [("CustomAttributes", "0"), ("n000000", "mobile"), ("CustomAttributes", "1"),
                ("n000001", " mobile "), ("CustomAttributes", "2"), ("n000002", "telephoneNumber"),
                ("CustomAttributes", "3"), ("n000003", ""),
                ("RenameAttributes", "0"), ("o000000", "RealName"), ("r000000", "displayName"),
                ("RenameAttributes", "1"), ("o000001", "same"), ("r000001", "SAME")]
        fields = [("Update", "1"), ("BaseObject", "corp"), ("DomainRDN", "cn"), ("DomainClass", "organizationalUnit")]
        page = self.admin.post(path, fields + rows, token=form_token(page.text))
        self.assertEqual(result(page), "Updated")
        stored = self.integration()
        self.assertEqual(stored["BaseObject"], before["BaseObject"])
        self.assertEqual(stored["CustomAttributes"], ["mobile", "telephoneNumber"])
        self.assertEqual(stored["RenameAttributes"].get("RealName"), "displayName")
        self.assertNotIn("same", stored["RenameAttributes"])
        self.assertEqual(stored["DomainClass"], "organizationalUnit")
        self.assertEqual(page.text.count('NAME="CustomAttributes"'), 3)
        self.assertIn('NAME="n000000" VALUE="mobile"', page.text)
        self.assertIn('NAME="n000002" VALUE=""', page.text)

        # The base record: none for an empty base, made once for o=corp.
        page = self.admin.post(path, [("CreateBase", "1"), ("BaseObject", "")] + rows, token=form_token(page.text))
        self.assertEqual(result(page), "Updated")
        page = self.admin.post(path, [("CreateBase", "1"), ("BaseObject", "o=corp")] + rows,
                               token=form_token(page.text))
        self.assertEqual(result(page), "Created")
        self.assertIn("dn: o=corp", self.search("o=corp", "-s", "base", "dn").stdout)
        self.assertEqual(self.integration()["BaseObject"], "o=corp")
        page = self.admin.post(path, [("CreateBase", "1"), ("BaseObject", "o=corp")] + rows,
                               token=form_token(page.text))
        self.assertEqual(result(page), "directory record has a duplicate DN")

        # A custom attribute is an import column of the account list; a mirrored domain's
        # record carries it.
        self.sites.cli('CREATEDOMAIN sync.test {CentralDirectory = "Keep In Sync";}')
        listing = "/Domains/sync.test/AccountList.html"
        imported = self.admin.post(listing, {"Batch": "Import", "NewType": "0"},
                                   token=form_token(self.admin.get(listing).text),
                                   files={"Import": ("a.txt", b"Name\ttelephoneNumber\nzed\t555-1234\n")})
        self.assertEqual(imported.status, 200)
        record = self.search("o=corp", "(uid=zed)", "telephoneNumber").stdout
        self.assertIn("dn: uid=zed,cn=sync.test,o=corp", record)
        self.assertIn("telephoneNumber: 555-1234", record)

        # Directory-stored domains: on at once, then off until the next start.
        page = self.admin.post(path, [("enableDomains", "1")] + rows, token=form_token(page.text))
        self.assertIn("<TD>Enabled ", page.text)
        self.assertEqual(self.integration()["DirectoryDomains"], "YES")
        made = self.admin.form("/Domains/Domains.html", {"CreateDirectory": "1", "NewName": "dir.test"})
        self.assertEqual(result(made), "Created")
        page = self.admin.post(path, [("disableDomains", "1")] + rows, token=form_token(page.text))
        self.assertIn("Enabled till Restart", page.text)
        self.assertIn('NAME="enableDomains"', page.text)
        self.assertEqual(self.integration()["DirectoryDomains"], "NO")

        # A refused value changes nothing and says why; hostile texts show as text.
        page = self.admin.post(path, [("Update", "1"), ("DomainRDN", "no such name")] + rows,
                               token=form_token(page.text))
        self.assertNotEqual(result(page), "Updated")
        self.assertEqual(self.integration()["DomainRDN"], "cn")
        hostile = [("Update", "1")] + [x for i, value in enumerate(HOSTILE) for x in (
            ("CustomAttributes", str(i)), ("n%06d" % i, value))] + [
            ("RenameAttributes", "0"), ("o000000", HOSTILE[0]), ("r000000", HOSTILE[1])]
        page = self.admin.post(path, hostile, token=form_token(page.text))
        self.assertEqual(injected(page.text), [])
        self.assertNotIn("^", page.text.replace("&#94;", ""))
        run = subprocess.run(["tidy", "-q", "-e"], input=page.body, capture_output=True)
        self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))
        self.admin.post(path, [("Update", "1"), ("BaseObject", "")] + rows, token=form_token(page.text))

    def test_hostile_values_show_as_text(self):
        rights = "/Directory/AccessRights.html"
        current = self.admin.get(rights).text
        pairs = [("Elem", "0"), ("N000000", "HidePasswords"), ("T000000", "*"), ("B000000", "*"), ("R000000", "0"),
                 ("Elem", "1"), ("N000001", "ReadAll"), ("T000001", "*"), ("B000001", "*"), ("R000001", "1")]
        for i, value in enumerate(HOSTILE):
            n = i + 2
            pairs += [("Elem", str(n)), ("N%06d" % n, "h%d%s" % (i, value)[:50]), ("T%06d" % n, value),
                      ("B%06d" % n, "nobody")]
        page = self.admin.post(rights, pairs, token=form_token(current))
        self.assertEqual(result(page), "Updated")
        pages = [page]
        for i, value in enumerate(HOSTILE):
            path = "/Directory/AccessElem/" + urllib.parse.quote(("h%d%s" % (i, value))[:50], safe="") + ".html"
            shown = self.admin.get(path)
            self.assertEqual(shown.status, 200, path)
            pages.append(shown)
        for i, value in enumerate(HOSTILE[:3]):
            name = "evil%d" % i
            made = self.admin.form("/Directory/Storage.html", {"Create": "1", "NewName": name,
                                                               "NewLocation": "o=" + value})
            pages += [made, self.admin.get(unit_path("o=" + value, "Settings.html")),
                      self.admin.get(unit_path("o=" + value, "Schema.html"))]
            self.assertEqual(pages[-1].status, 200, value)
        for shown in pages:
            self.assertEqual(injected(shown.text), [])
            self.assertNotIn("^", shown.text.replace("&#94;", ""))
            run = subprocess.run(["tidy", "-q", "-e"], input=shown.body, capture_output=True)
            self.assertLess(run.returncode, 2, run.stderr.decode("latin-1"))
        for i in range(3):
            self.admin.form("/Directory/RemoveUnit/evil%d.html" % i, {"Remove": "1"})
        self.admin.post(rights, pairs[:10], token=form_token(self.admin.get(rights).text))


if __name__ == "__main__":
    unittest.main()
