"""The Directory realm and the directory integration page in headless Chromium (one browser for
the file), with the shared table of hostile values as access-right names, targets and attribute
lists, unit base DNs and custom attribute names: each page shows them as text, no script runs
(window.pwned, read over DevTools, stays unset), and a screenshot of each is kept under the build
tree; the Browser page's filter typed in as the LDAP filter syntax writes it; and DNs with
letters beyond ASCII typed into the unit list, the access rights and the integration page reach
the directory in UTF-8, so that LDAP clients name the same records."""

import os
import subprocess
import unittest
import urllib.parse

from admin_pages import HOSTILE
from pelum_browser import SHOTS, Browser, start_browser_and_sites
from pelum_web import WebClient, form_token


class DirectoryInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls, modules={"LDAP": {}})
        cls.admin = admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        rights = "/Directory/AccessRights.html"
        pairs = [("Elem", "0"), ("N000000", "HidePasswords"), ("T000000", "*"), ("B000000", "*"), ("R000000", "0")]
        for i, value in enumerate(HOSTILE):
            n = i + 1
            pairs += [("Elem", str(n)), ("N%06d" % n, ("h%d%s" % (i, value))[:50]), ("T%06d" % n, value),
                      ("B%06d" % n, value), ("R%06d" % n, "1")]
        answer = admin.post(rights, pairs, token=form_token(admin.get(rights).text))
        assert answer.status == 200, answer
        cls.element = "/Directory/AccessElem/%s.html" % urllib.parse.quote("h0" + HOSTILE[0], safe="")
        admin.form(cls.element, {"Update": "1", "Readable": ",".join(HOSTILE), "delete": "1"})
        cls.unit = "o=" + HOSTILE[1]
        admin.form("/Directory/Storage.html", {"Create": "1", "NewName": "evil", "NewLocation": cls.unit})
        schema = "/Directory/%s/Schema.html" % urllib.parse.quote(cls.unit, safe="")
        admin.form(schema, {"CreateClass": "1", "NewClassName": "pwnedClass", "NewClassID": HOSTILE[2]})
        rows = [x for i, value in enumerate(HOSTILE) for x in (("CustomAttributes", str(i)), ("n%06d" % i, value))]
        path = "/Domains/DomainsDirectory.html"
        admin.post(path, [("Update", "1")] + rows, token=form_token(admin.get(path).text))

    def test_hostile_values_show_as_text(self):
        base = "http://127.0.0.1:%d" % self.sites.admin
        unit = urllib.parse.quote(self.unit, safe="")
        pages = [("storage", "/Directory/Storage.html"), ("rights", "/Directory/AccessRights.html"),
                 ("element", self.element), ("settings", "/Directory/%s/Settings.html" % unit),
                 ("schema", "/Directory/%s/Schema.html" % unit), ("class", "/Directory/*/Class/person.html"),
                 ("remove", "/Directory/RemoveUnit/evil.html"), ("integration", "/Domains/DomainsDirectory.html")]
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        try:
            for name, path in pages:
                with self.subTest(page=name):
                    self.assertEqual(tab.open(base + path), 200)
                    self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined")
                    self.assertEqual(tab.evaluate("document.scripts.length"), 0)
                    tab.screenshot(os.path.join(SHOTS, "webadmin-directory-%s.png" % name))
            self.assertEqual(tab.open(base + "/Directory/AccessRights.html"), 200)
            shown = tab.evaluate("Array.from(document.querySelectorAll('input')).map(e => e.value).join('\\n')")
            for value in HOSTILE:
                self.assertIn(value, shown)
            self.assertEqual(tab.open(base + "/Directory/Storage.html"), 200)
            # The base DN in its normal form, escapes and all.
            self.assertIn('o=\\"\\>\\<img src=x onerror=', tab.evaluate("document.body.innerText"))
            self.assertEqual(tab.errors(), [])
        finally:
            tab.close()


    def test_filter_typed_into_the_browser_page(self):
        """The children filter as an administrator types it, in the LDAP filter syntax."""
        people = "".join("dn: cn=%s,o=people\nobjectclass: person\ncn: %s\nsn: %s\n\n" % (cn, cn, sn)
                         for cn, sn in (("anna", "A"), ("annette", "Zo\u00eb Ann"), ("bob", "B")))
        added = subprocess.run(["ldapadd", "-x", "-H", "ldap://127.0.0.1:%d" % self.sites.ports["LDAP"], "-D",
                                "postmaster", "-w", self.sites.password],
                               input="dn: o=people\nobjectclass: organization\no: people\n\n" + people,
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(added.returncode, 0, added.stderr)
        base = "http://127.0.0.1:%d" % self.sites.admin
        domain = "o=people"
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        try:
            cases = [
                ("(cn=ann*)", ["cn=anna", "cn=annette"]),
                ("(cn=*ette)", ["cn=annette"]),
                ("(&(cn=a*)(sn=*A))", ["cn=anna"]),
                ("(sn=Zo\u00eb*)", ["cn=annette"]),
                ("(cn>=b)", []),
                ("(|(cn>=b)(cn=bob))", ["cn=bob"]),
                ("(cn~=BOB)", ["cn=bob"]),
                ("(cn=an\\6e*)", ["cn=anna", "cn=annette"]),
            ]
            for typed, expected in cases:
                with self.subTest(filter=typed):
                    self.assertEqual(tab.open(base + "/Directory/Browser.html?" + urllib.parse.urlencode(
                        {"BaseDN": domain})), 200)
                    tab.evaluate("document.querySelector('input[name=Filter]').value = %r;"
                                 "document.querySelector('input[name=Display]').click(); 1" % typed)
                    tab.wait_for("location.search.includes('Display') && document.readyState == 'complete'")
                    shown = tab.evaluate("Array.from(document.querySelectorAll('table')[1].querySelectorAll('a'))"
                                         ".map(a => a.textContent)")
                    self.assertEqual(sorted(shown), expected)
                    self.assertNotIn("syntax error", tab.evaluate("document.body.innerText"))
            tab.screenshot(os.path.join(SHOTS, "webadmin-directory-browser-filter.png"))
            self.assertEqual(tab.errors(), [])
        finally:
            tab.close()

    def ldap(self, tool, *args, input=None):
        return subprocess.run([tool, "-x", "-H", "ldap://127.0.0.1:%d" % self.sites.ports["LDAP"], "-D", "postmaster",
                               "-w", self.sites.password] + list(args), input=input, capture_output=True, text=True,
                              timeout=60)

    def type_and_press(self, tab, typed, button):
        for name, text in typed:
            field = "document.querySelector('input[name=%s]')" % name
            tab.evaluate("%s.focus(); %s.select(); 1" % (field, field))
            tab.send("Input.insertText", {"text": text})
        tab.evaluate("window.before = 1; document.querySelector('input[name=%s]').click(); 1" % button)
        tab.wait_for("!window.before && document.readyState == 'complete'")

    def test_dns_typed_beyond_ascii(self):
        base = "http://127.0.0.1:%d" % self.sites.admin
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        mount = "o=Z\u00fcrich"
        self.assertEqual(tab.open(base + "/Directory/Storage.html"), 200)
        self.type_and_press(tab, [("NewName", "zurich"), ("NewLocation", mount)], "Create")
        self.assertIn("Created", tab.evaluate("document.body.innerText"))
        tab.screenshot(os.path.join(SHOTS, "webadmin-directory-storage-typed.png"))
        link = tab.evaluate("Array.from(document.querySelectorAll('a')).filter(a => a.textContent == %r)"
                            ".map(a => a.getAttribute('href'))" % mount)
        self.assertEqual(link, ["o%3DZ%C3%BCrich/Settings.html"])
        # A record an LDAP client adds at the mount point lands in the unit, not in Main.
        added = self.ldap("ldapadd", input="dn: %s\nobjectclass: organization\no: Z\u00fcrich\n" % mount)
        self.assertEqual(added.returncode, 0, added.stderr)
        self.assertEqual(tab.open(base + "/Directory/Browser.html"), 200)
        self.assertNotIn("z\u00fcrich", tab.evaluate("document.querySelectorAll('table')[1].innerText").lower())

        self.assertEqual(tab.open(base + "/Directory/AccessRights.html"), 200)
        rows = tab.evaluate("document.querySelectorAll('input[name=Elem]').length")
        row = "%06d" % (rows - 1)
        self.type_and_press(tab, [("N" + row, "Z\u00fcrcher"), ("T" + row, mount), ("B" + row, "cn=J\u00f6rg," + mount)],
                            "Update")
        shown = tab.evaluate("Array.from(document.querySelectorAll('input')).map(e => e.value)")
        self.assertIn(mount, shown)
        self.assertIn("cn=J\u00f6rg," + mount, shown)
        with open(self.sites.server.path("Directory", "AccessRights.settings"), "rb") as f:
            self.assertIn(("cn=J\u00f6rg," + mount).encode(), f.read())

        self.assertEqual(tab.open(base + "/Domains/DomainsDirectory.html"), 200)
        self.type_and_press(tab, [("BaseObject", "o=D\u00f6m\u00e4ne")], "CreateBase")
        self.assertIn("Created", tab.evaluate("document.body.innerText"))
        self.assertEqual(tab.evaluate("document.querySelector('input[name=BaseObject]').value"), "o=D\u00f6m\u00e4ne")
        tab.screenshot(os.path.join(SHOTS, "webadmin-directory-integration-typed.png"))
        found = self.ldap("ldapsearch", "-LLL", "-b", "o=D\u00f6m\u00e4ne", "-s", "base", "(objectclass=*)", "dn")
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(tab.errors(), [])


if __name__ == "__main__":
    unittest.main()
