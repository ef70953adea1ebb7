"""What an administrator types into WebAdmin and the server refuses stays in its field, in
headless Chromium (one browser for the file): a new domain's, account's, group's or list's
name that breaks the naming rules or is too long, the PIPE page's program folder and user, a
UUCP LocalName and an SMTP ForeignServer their peers could not be given (the CLI refuses them
too), a size typed into the size field of an account, a domain and a list archive that is no
size, and the lines of a subscriber import from the one that stopped it on (a single line,
sent without its line end, being one address). The page says
why (naming the field where the reply does not), the server changed nothing (the CLI and the
files under the base agree) and the field holds the text as typed, letters beyond ASCII
included, to be corrected; an accepted value is stored. Screenshots go under the build tree."""

import os
import unittest

from pelum_browser import SHOTS, BrowserChecks, start_browser_and_sites


class RefusedFieldsInBrowser(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEDOMAIN beispiel.test", "CREATEDOMAIN sizes.test",
                      "UPDATEDOMAIN sizes.test {StorageLimit = 300M;}",
                      "CREATEACCOUNT anna@sizes.test {MaxAccountSize = 300M;}",
                      "CREATELIST news@sizes.test FOR anna", "CREATEACCOUNT owner@beispiel.test",
                      "CREATEDOMAIN alt.test", "CREATEACCOUNT owner@alt.test",
                      "CREATEACCOUNT ladmin@alt.test {Password = ladmin-pw;}",
                      "SETACCOUNTRIGHTS ladmin@alt.test (Domain, CanCreateLists)")
        # A domain's own copy of the account page from before its new-list field had a marker.
        own = cls.sites.server.path("Domains", "alt.test", "WebAdmin", "Accounts")
        os.makedirs(own, exist_ok=True)
        stock = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "interface",
                             "WebAdmin", "Accounts", "AccountSettings.html")
        with open(stock, "rb") as f:
            page = f.read().replace(b"New list ^n ", b'New list <INPUT TYPE="text" NAME="NewListName"> ')
        with open(os.path.join(own, "AccountSettings.html"), "wb") as f:
            f.write(page)
        cls.base = "http://127.0.0.1:%d" % cls.sites.admin

    def tab(self, user="postmaster", password=None):
        tab = self.browser.page(authorization=(user, password or self.sites.password))
        self.addCleanup(tab.close)
        return tab

    def type_and_click(self, tab, field, text, button):
        tab.evaluate("var e = document.querySelector(%r); e.focus(); e.value = ''; 1" % field)
        tab.send("Input.insertText", {"text": text})
        tab.evaluate("window.leaving = true; document.querySelector(%r).click(); 1" % button)
        tab.wait_for("!window.leaving && document.readyState == 'complete'")
        return tab.evaluate("document.body.innerText")

    def value(self, tab, field):
        return tab.evaluate("document.querySelector(%r).value" % field)

    def value_of(self, command, key):
        from pelum_plist import parse_plist
        reply = self.listed(command)
        self.assertTrue(reply.startswith("201 "), reply)
        return parse_plist(reply[4:]).get(key)

    def listed(self, command):
        from pelum_pwd import PWDLines
        session = PWDLines(self.sites.pwd)
        try:
            for line in ("USER postmaster", "PASS " + self.sites.password, "INLINE"):
                session.ask(line)
            return session.ask(command)
        finally:
            session.close()

    def test_refused_names_stay_typed(self):
        tab = self.tab()
        domains = self.base + "/Domains/Domains.html"
        accounts = self.base + "/Domains/beispiel.test/AccountList.html"
        owner = self.base + "/Domains/beispiel.test/Account/owner/AccountSettings.html"
        uucp = self.base + "/Settings/UUCP.html"
        cases = [
            # page, field, button, refused text, its reply, an accepted name
            (domains, "input[name=NewName]", "input[name=Create]", "münchen.test",
             "illegal name for a domain", "muenchen.test"),
            (accounts, "input[name=NewName]", "input[name=Create]", "jörg müller",
             "illegal name for an account", None),
            (accounts, "input[name=NewGroupName]", "input[name=CreateGroup]", "grüppe",
             "illegal name for an account", None),
            (owner, "input[name=NewListName]", "input[name=NewList]", "<b>liste</b> für alle",
             "illegal name", "liste"),
            (owner, "input[name=NewListName]", "input[name=NewList]", "liste",
             "mailing list with this name already exists", None),
            # Longer than a list name may be: whole in bytes, and as the page posts a letter it
            # lacks ("&#322;", six bytes each).
            (owner, "input[name=NewListName]", "input[name=NewList]", "l" * 255,
             "Illegal Parameter Value in the field NewListName", None),
            (owner, "input[name=NewListName]", "input[name=NewList]", "ł" * 100,
             "Illegal Parameter Value in the field NewListName", None),
            (uucp, "input[name=NewName]", "input[name=Create]", "knötchen", "incorrect uucp node name", "knoten"),
            (uucp, "input[name=NewName]", "input[name=Create]", "knoten", "uucp host descriptor already exists", None),
        ]
        for number, (page, field, button, refused, reply, accepted) in enumerate(cases):
            with self.subTest(field=field, text=refused):
                self.assertEqual(tab.open(page), 200)
                shown = self.type_and_click(tab, field, refused, button)
                self.assertIn(reply, shown)
                self.assertEqual(self.value(tab, field), refused)
                tab.screenshot(os.path.join(SHOTS, "webadmin-refused-%d.png" % number))
                if accepted:
                    self.type_and_click(tab, field, accepted, button)
                    self.assertIn("Created", tab.evaluate("document.body.innerText"))
                    self.assertEqual(self.value(tab, field), "")
        self.assertEqual(self.listed("LISTDOMAINS"), "201 (alt.test,beispiel.test,muenchen.test,sizes.test,vm)")
        self.assertEqual(self.listed("LISTACCOUNTS beispiel.test"), "201 {owner=macnt;}")
        self.assertEqual(self.listed("LISTGROUPS beispiel.test"), "201 ()")
        self.assertFalse(os.path.exists(self.sites.server.path("Domains", "münchen.test")))
        self.assertEqual(self.listed("LISTLISTS beispiel.test"), "201 (liste)")
        with open(self.sites.server.path("Settings", "UUCPHosts.data"), "rb") as f:
            nodes = f.read()
        self.assertIn(b"knoten", nodes)
        self.assertNotIn("knötchen".encode(), nodes)
        self.assertEqual(tab.errors(), [])

    def test_an_own_page_without_the_marker_keeps_its_field(self):
        # The domain's older copy, which its administrators see, keeps its own empty field as
        # it always did.
        tab = self.tab("ladmin@alt.test", "ladmin-pw")
        self.assertEqual(tab.open(self.base + "/Admin/alt.test/Account/owner/AccountSettings.html"), 200)
        field = "input[name=NewListName]"
        self.assertIn("illegal name", self.type_and_click(tab, field, "ab cd", "input[name=NewList]"))
        self.assertEqual(self.value(tab, field), "")
        self.assertNotIn("^n", tab.evaluate("document.body.innerHTML"))
        self.assertEqual(self.listed("LISTLISTS alt.test"), "201 ()")
        self.assertEqual(tab.errors(), [])

    def test_refused_program_settings_stay_typed(self):
        tab = self.tab()
        self.assertEqual(tab.open(self.base + "/Settings/PIPE.html"), 200)
        folder = self.value(tab, "input[name=AppDirectory]")
        user = self.value(tab, "input[name=ProgramUser]")
        stored = self.sites.server.path("Settings", "PIPE.settings")

        def settings_file():
            try:
                with open(stored, "rb") as f:
                    return f.read()
            except FileNotFoundError:
                return None

        before = settings_file()
        cases = [
            ("input[name=AppDirectory]", "/kein Ordner/Programme für Post",
             "AppDirectory must be the absolute path of an existing folder"),
            ("input[name=ProgramUser]", "root", "ProgramUser must name an existing account other than root"),
        ]
        for field, typed, reply in cases:
            with self.subTest(field=field):
                self.assertEqual(tab.open(self.base + "/Settings/PIPE.html"), 200)
                shown = self.type_and_click(tab, field, typed, "input[name=Update]")
                self.assertIn(reply, shown)
                self.assertEqual(self.value(tab, field), typed)
                tab.screenshot(os.path.join(SHOTS, "webadmin-refused-pipe-%s.png" % field.split("=")[1][:-1]))
                self.assertEqual(settings_file(), before)
        # The values in force are what a fresh page shows.
        self.assertEqual(tab.open(self.base + "/Settings/PIPE.html"), 200)
        self.assertEqual((self.value(tab, "input[name=AppDirectory]"), self.value(tab, "input[name=ProgramUser]")),
                         (folder, user))
        self.assertEqual(tab.errors(), [])


    def test_refused_relay_and_uucp_names_stay_typed(self):
        tab = self.tab()
        cases = [
            # page, module, field, refused as typed, accepted
            ("/Settings/UUCP.html", "UUCP", "LocalName", "mein knoten", "gate-1.uucp"),
            ("/Settings/UUCP.html", "UUCP", "LocalName", "knötchen", None),
            ("/Settings/SMTP.html", "SMTP", "ForeignServer", "bad host:99999", "[relay.test]:2525"),
            ("/Settings/SMTP.html", "SMTP", "ForeignServer", "relay.test:0", None),
        ]
        for page, module, name, refused, accepted in cases:
            field = "input[name=%s]" % name
            with self.subTest(field=name, text=refused):
                stored = self.value_of("GETMODULE " + module, name)
                self.assertEqual(tab.open(self.base + page), 200)
                shown = self.type_and_click(tab, field, refused, "input[name=Update]")
                self.assertIn("Illegal Parameter Value in the field " + name, shown)
                self.assertEqual(self.value(tab, field), refused)
                tab.screenshot(os.path.join(SHOTS, "webadmin-refused-%s.png" % name))
                self.assertEqual(self.value_of("GETMODULE " + module, name), stored)
                # The command interface refuses it as well.
                reply = self.listed('UPDATEMODULE %s {%s = "%s";}' % (module, name, refused))
                self.assertFalse(reply.startswith("200"), reply)
                self.assertEqual(self.value_of("GETMODULE " + module, name), stored)
                if accepted:
                    self.assertIn("Updated", self.type_and_click(tab, field, accepted, "input[name=Update]"))
                    self.assertEqual(self.value_of("GETMODULE " + module, name), accepted)
        self.assertEqual(tab.errors(), [])

    def test_sizes_that_are_no_size_are_refused(self):
        tab = self.tab()
        cases = [
            # page, field, the CLI that reads it, the value in force
            ("/Domains/sizes.test/Account/anna/AccountSettings.html", "MaxAccountSize",
             "GETACCOUNT anna@sizes.test", "300M"),
            ("/Domains/sizes.test/DomainSettings.html", "StorageLimit", "GETDOMAIN sizes.test", "300M"),
            ("/Domains/sizes.test/List/news/ListArchiveSettings.html", "ArchiveSizeLimit",
             "GETLIST news@sizes.test", None),
        ]
        for page, name, command, before in cases:
            field = "input[name=%s]" % name
            with self.subTest(field=name):
                stored = self.value_of(command, name)
                if before is not None:
                    self.assertEqual(stored, before)
                self.assertEqual(tab.open(self.base + page), 200)
                shown = self.type_and_click(tab, field, "zwölf MB", "input[name=Update]")
                self.assertIn("Illegal Parameter Value in the field " + name, shown)
                self.assertEqual(self.value(tab, field), "zwölf MB")
                tab.screenshot(os.path.join(SHOTS, "webadmin-refused-size-%s.png" % name))
                self.assertEqual(self.value_of(command, name), stored)
                shown = self.type_and_click(tab, field, "12M", "input[name=Update]")
                self.assertIn("Updated", shown)
                self.assertEqual(self.value_of(command, name), "12M")
        self.assertEqual(tab.errors(), [])


    def test_an_import_that_stops_keeps_the_lines_not_taken(self):
        tab = self.tab()
        page = self.base + "/Domains/sizes.test/List/news/Subscribers.html"
        lines = ["Zoë Ñandú <zoe@example.net>", "nobody@sizes.test", "plain@example.net"]
        cases = [
            # the lines typed, the reply, the lines kept, the subscribers after
            (["<<<"] + lines, "Line: 1 Format error in subscribers file", ["<<<"] + lines, []),
            (lines, "Line: 2 address cannot be subscribed because it cannot be routed", lines[1:],
             ["zoe@example.net"]),
            # One line, which the browser sends without a line end.
            (lines[1:2], "Line: 1 address cannot be subscribed because it cannot be routed", lines[1:2],
             ["zoe@example.net"]),
            (["solo@example.net"], "", [], ["zoe@example.net", "solo@example.net"]),
        ]
        for typed, reply, kept, subscribed in cases:
            with self.subTest(typed=typed):
                self.assertEqual(tab.open(page), 200)
                shown = self.type_and_click(tab, "textarea[name=Import]", "\n".join(typed),
                                            "input[name=Create][value=Subscribe]:not([hidden])")
                self.assertIn(reply, shown)
                self.assertEqual(self.value(tab, "textarea[name=Import]").splitlines(), kept)
                tab.screenshot(os.path.join(SHOTS, "webadmin-refused-import-%d.png" % len(kept)))
                with open(self.sites.server.path("Domains", "sizes.test", "LISTS", "news.list"), "rb") as f:
                    self.assertEqual([line.split(b"\t")[0].decode() for line in f.read().splitlines()], subscribed)
        self.assertIn("Zoë Ñandú", tab.evaluate("document.body.innerText"))
        self.assertEqual(tab.errors(), [])


if __name__ == "__main__":
    unittest.main()
