"""The WebAdmin account pages of the real server through http.client with the form helper, as
three administrators: "mas" (Master), "ua" (UserAccounts) and the administrator of corp.test
("dadmin", who may create accounts and set RealName-level basics but not AccessModes). Each
action is checked from outside: imaplib logins, smtplib deliveries, the PWD port; a refused
submission shows its error and changes nothing; GET and token-less POST change nothing."""

import crypt
import html
import imaplib
import re
import smtplib
import unittest
import urllib.parse

from pelum_pwd import PWDAdmin
from pelum_server import wait_until
from pelum_web import HOSTILE_TEXTS, WebClient, WebSites, form_token

DADMIN_RIGHTS = ("Domain", "CanCreateAccounts", "CanCreateGroups", "BasicSettings", "MaxAccountSize")


def result(page):
    """The text at the page's "^M" with what the page adds behind it (" Line 4"), or None."""
    found = re.search(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>([^<]*)", page.text)
    return html.unescape(found.group(1) + found.group(2)).strip() if found else None


class AccountPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"SMTP": {"VerifyReturnPath": "nobody"}, "IMAP": {}}).start()
        commands = ["CREATEDOMAIN corp.test"]
        for name, right in (("mas", "Master"), ("ua", "UserAccounts")):
            commands += ["CREATEACCOUNT %s {Password = %s-pw;}" % (name, name),
                         "SETACCOUNTRIGHTS %s (%s)" % (name, right)]
        commands += ["CREATEACCOUNT boss {Password = boss-pw;}", "SETACCOUNTRIGHTS boss (Master)",
                     "CREATEACCOUNT dadmin@corp.test {Password = dadmin-pw;}",
                     "SETACCOUNTRIGHTS dadmin@corp.test (%s)" % ", ".join(DADMIN_RIGHTS),
                     # A second domain administrator holding a right dadmin lacks.
                     "CREATEACCOUNT lead@corp.test {Password = lead-pw;}",
                     "SETACCOUNTRIGHTS lead@corp.test (Domain, CanCreateAccounts, CanCreateLists)"]
        for name in ("ann", "bob", "cy", "dee"):
            commands.append("CREATEACCOUNT %s@corp.test {Password = %s-pw;}" % (name, name))
        cls.sites.cli(*commands)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def pwd(self, who="postmaster", password=None):
        return PWDAdmin(self.sites.pwd, who, password or self.sites.password)

    def exists(self, name):
        session = self.pwd()
        try:
            return session.ask("GETACCOUNT %s@corp.test" % name).startswith("201 ")
        finally:
            session.close()

    def existing(self, names):
        return {name for name in names if self.exists(name)}

    def client(self, who):
        password = self.sites.password if who == "postmaster" else who.split("@")[0] + "-pw"
        return WebClient(self.sites.admin, user=who, password=password)

    def path(self, who, page):
        if "@" in who:
            return "/Admin/corp.test/Admin/" + page
        return "/Domains/corp.test/" + page

    def imap_login(self, user, password):
        imap = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        try:
            imap.login(user, password)
            return imap
        except imaplib.IMAP4.error:
            imap.shutdown()
            return None

    def can_login(self, user, password):
        imap = self.imap_login(user, password)
        if imap is None:
            return False
        imap.logout()
        return True

    def import_file(self, who, data, extra=None):
        web = self.client(who)
        list_path = self.path(who, "AccountList.html")
        page = web.get(list_path)
        fields = {"Batch": "Import", "NewType": "0"}
        fields.update(extra or {})
        return web.post(list_path, fields, token=form_token(page.text), files={"Import": ("a.txt", data)})

    # -------------------------------------------------------------------------------------

    def test_import_results_and_line_numbers(self):
        cases = [
            (b"Name", "Accounts file has no lines", None),
            (b"Name\r\n", "Created", set()),
            (b"Name\tPassword\r\nMiXed1\tmx-pw\r\n\r\nlater1\tx\r\n", "Created", {"mixed1"}),
            (b"Name\tIgnore\tIgnore\nign1\ta\tb\n", "Created", {"ign1"}),
            (b"Name\tName\r\nx\ty\r\n", "Duplicate Column Name Line 1 Column 2", set()),
            (b"Name\tColour\nx\n", "Unknown Column Name Line 1 Column 2", set()),
            (b"Password\nx\n", "The 'Name' Column is absent Line 1", set()),
            (b"Name\tType\nln1\tMultiMailbox\nln2\tTextMailbox\nln3\tNoSuchKind\n",
             "Format error in accounts file Line 4 Column 2", set()),
            (b"Name\tAliases\nal1\tgood, x@else.test\n",
             "Address in the Aliases field should not have a domain part Line 2 Column 2", set()),
            (b"Name\tAliases\nal2\t<<bad\n", "Address in the Aliases field cannot be parsed Line 2 Column 2", set()),
            (b"Name\n" + b"n" * 255 + b"\n", "Field too long in accounts file Line 2 Column 1", set()),
            (b"Name\tRealName\nrn1\t" + b"r" * 200 + b"\n", "Field too long in accounts file Line 2 Column 2", set()),
            (b"Name\nann\n", "account with this name already exists Line 2", set()),
            (b"Name\ndup1\nDUP1\n", "Name used twice in accounts file Line 3", set()),
            # An alias that another line names, or that is given twice, is refused at its line.
            (b"Name\tAliases\nad1\tad2\nad2\t\nad3\n", "Name used twice in accounts file Line 3", set()),
            (b"Name\tAliases\nad1\tsame\nad2\tSame\n", "Name used twice in accounts file Line 3", set()),
            (b"Name\tAliases\nad1\tad1\n", "Name used twice in accounts file Line 2", set()),
            (b"Name\tAliases\nad1\ttwin, twin\n", "Name used twice in accounts file Line 2", set()),
            # A text editor's UTF-8 byte order mark is no part of the first heading.
            (b"\xef\xbb\xbfName\tPassword\r\nbom1\tbom-pw\r\n", "Created", {"bom1"}),
        ]
        names = {"mixed1", "later1", "ign1", "x", "ln1", "ln2", "ln3", "al1", "al2", "rn1", "dup1", "ad1", "ad2",
                 "ad3", "bom1"}
        for data, expected, made in cases:
            with self.subTest(data=data[:40]):
                page = self.import_file("mas", data)
                self.assertEqual(result(page), expected)
                if made is not None:
                    self.assertEqual(self.existing(names), made)
                for name in made or ():
                    self.sites.cli("DELETEACCOUNT %s@corp.test" % name)
        self.assertFalse(self.can_login("ln1@corp.test", "x"))

    def test_good_import_logs_in_with_clear_and_crypt_passwords(self):
        hashed = crypt.crypt("crypt-pw", crypt.mksalt(crypt.METHOD_SHA256))
        data = ("Name\tPassword\tUnixPassword\tAliases\tRealName\r\n"
                "imp1\tclear-pw\t\tone1, two1\tImp One\r\n"
                "Imp2\t\t%s\t\t\r\n" % hashed).encode()
        page = self.import_file("mas", data)
        self.assertEqual(result(page), "Created")
        self.assertTrue(self.can_login("imp1@corp.test", "clear-pw"))
        self.assertTrue(self.can_login("two1@corp.test", "clear-pw"))
        self.assertTrue(self.can_login("imp2@corp.test", "crypt-pw"))
        self.assertFalse(self.can_login("imp2@corp.test", hashed))
        self.assertEqual(self.sites.value("GETACCOUNTALIASES imp1@corp.test"), ["one1", "two1"])

    def test_imported_access_modes_limit_the_services(self):
        # The column's services, comma separated; "All" is every service.
        cases = [("am1", "Mail, POP", "Created", False), ("am2", "imap", "Created", True),
                 ("am3", "All", "Created", True),
                 ("am4", "Mail, Telepathy", "Format error in accounts file Line 2 Column 3", None)]
        for name, modes, expected, imap in cases:
            with self.subTest(modes=modes):
                data = "Name\tPassword\tAccessModes\n%s\t%s-pw\t%s\n" % (name, name, modes)
                page = self.import_file("mas", data.encode())
                self.assertEqual(result(page), expected)
                self.assertEqual(self.exists(name), imap is not None)
                if imap is not None:
                    self.assertEqual(self.can_login(name + "@corp.test", name + "-pw"), imap)

    def test_imported_setting_values_read_as_the_settings_page_reads_them(self):
        # Each value is stored as the settings page writes it; one that does not read is refused.
        cases = [("Storage", "10240k", "10M"), ("Storage", "Unlimited", "unlimited"), ("Storage", "banana", None),
                 ("Storage", "5 MB", None), ("MaxWebSize", "300", "300"), ("MaxWebFiles", "12", "12"),
                 ("MaxWebFiles", "many", None), ("MaxWebFiles", "-3", None), ("MailToAll", "no", "NO"),
                 ("RPOPAllowed", "Yes", "YES"), ("PWDAllowed", "perhaps", None),
                 ("RulesAllowed", "filter only", "Filter Only"), ("RulesAllowed", "Everything", None),
                 ("PasswordEncryption", "CLEAR", "clear"), ("PasswordEncryption", "rot13", None),
                 ("DefaultMailboxType", "NoSuchBox", None)]
        for n, (column, value, stored) in enumerate(cases):
            with self.subTest(column=column, value=value):
                name = "sv%d" % n
                key = "MaxAccountSize" if column == "Storage" else column
                data = "Name\tPassword\t%s\n%s\t%s-pw\t%s\n" % (column, name, name, value)
                page = self.import_file("mas", data.encode())
                if stored is None:
                    self.assertEqual(result(page), "Format error in accounts file Line 2 Column 3")
                    self.assertFalse(self.exists(name))
                    continue
                self.assertEqual(result(page), "Created")
                self.assertEqual(self.sites.value("GETACCOUNT %s@corp.test" % name).get(key), stored)
                self.sites.cli("DELETEACCOUNT %s@corp.test" % name)

    def test_import_columns_pass_the_domain_administrators_rights(self):
        for heading in (b"AccessModes", b"PasswordEncryption", b"UseSysPassword", b"RulesAllowed", b"Aliases"):
            with self.subTest(column=heading):
                page = self.import_file("dadmin@corp.test", b"Name\t" + heading + b"\ndad1\tx\n")
                self.assertEqual(result(page), "Column not allowed for this administrator Line 1 Column 2")
                self.assertFalse(self.exists("dad1"))
        page = self.import_file("dadmin@corp.test", b"Name\tPassword\tStorage\ndad2\td2-pw\t1M\n")
        self.assertEqual(result(page), "Created")
        self.assertTrue(self.can_login("dad2@corp.test", "d2-pw"))

    def test_create_account_and_group_on_the_list(self):
        web = self.client("ua")
        made = web.form(self.path("ua", "AccountList.html"), {"NewName": " New1 ", "NewType": "0", "Create": "1"})
        self.assertIn("Account/new1/AccountSettings.html", made.text)
        self.assertTrue(self.exists("new1"))
        bad = web.form(self.path("ua", "AccountList.html"), {"NewName": "../x", "Create": "1"})
        self.assertIsNotNone(result(bad))
        self.assertNotEqual(result(bad), "Created")
        group = web.form(self.path("ua", "AccountList.html"), {"NewGroupName": "Crew1", "CreateGroup": "1"})
        self.assertIn("Group/crew1.html", group.text)
        listed = web.get(self.path("ua", "AccountList.html") + "?Filter=crew&ShowGroups=1")
        self.assertIn(">crew1</A>", listed.text)
        self.assertNotIn(">ann</A>", listed.text)
        # A filter longer than its field still filters.
        long_filter = web.get(self.path("ua", "AccountList.html") + "?Filter=" + "zq" * 30 + "&ShowAccounts=1")
        self.assertNotIn(">ann</A>", long_filter.text)
        every = web.get(self.path("ua", "AccountList.html"))
        self.assertIn(">ann</A>", every.text)
        self.assertIn(">crew1</A>", every.text)

    def test_details_show_the_last_login_and_its_address(self):
        self.assertTrue(self.can_login("dee@corp.test", "dee-pw"))
        page = self.client("mas").get(self.path("mas", "AccountList.html?Filter=dee&ShowAccounts=1&Details=1"))
        row = re.search(r'<TR><TD><A HREF="Account/dee/AccountSettings.html">dee</A>.*?</TR>', page.text).group(0)
        cells = re.findall(r"<TD[^>]*>([^<]*)</TD>", row)  # type, storage, login, address
        self.assertNotEqual(cells[2], "Not Yet")
        self.assertEqual(cells[3], "127.0.0.1")

    def test_settings_by_caller(self):
        # field x caller: whether the change is stored.
        table = [("mas", "ann", {"RealName": "Ann by mas"}, True),
                 ("ua", "ann", {"RealName": "Ann by ua"}, True),
                 ("dadmin@corp.test", "ann", {"RealName": "Ann by dadmin"}, True),
                 ("dadmin@corp.test", "ann", {"PWDAllowed": "0"}, False)]
        for who, target, fields, stored in table:
            with self.subTest(who=who, fields=fields):
                page = self.client(who).submit(self.path(who, "Account/%s/AccountSettings.html" % target),
                                               fields, button="Update")
                self.assertEqual(result(page), "Updated")
                settings = self.sites.value("GETACCOUNT %s@corp.test" % target)
                key, value = next(iter(fields.items()))
                if stored:
                    self.assertEqual(settings.get(key), value)
                else:
                    self.assertNotEqual(settings.get(key), "NO")
        # "********" keeps the password; a new one replaces it.
        path = "/Domains/corp.test/Account/bob/AccountSettings.html"
        page = self.client("mas").submit(path, {"Password": "********"}, button="Update")
        self.assertEqual(result(page), "Updated")
        self.assertTrue(self.can_login("bob@corp.test", "bob-pw"))
        page = self.client("mas").submit(path, {"Password": "bob-new"}, button="Update")
        self.assertTrue(self.can_login("bob@corp.test", "bob-new"))
        self.assertNotIn("bob-new", page.text)

    def test_domain_administrator_cannot_take_over_a_stronger_one(self):
        # lead holds "CanCreateLists", which dadmin lacks: neither port lets dadmin set lead's
        # password, rename or remove lead; a plain account stays dadmin's to change.
        session = self.pwd("dadmin@corp.test", "dadmin-pw")
        try:
            for line in ("UPDATEACCOUNT lead {Password = taken;}", "SETACCOUNT lead {Password = taken;}",
                         "RENAMEACCOUNT lead INTO lead2", "DELETEACCOUNT lead"):
                self.assertEqual(session.ask(line), "501 you do not have the required access right", line)
            self.assertTrue(session.ask("UPDATEACCOUNT cy {Password = cy-pw;}").startswith("200 "))
        finally:
            session.close()
        web = self.client("dadmin@corp.test")
        page = web.submit(self.path("dadmin@corp.test", "Account/lead/AccountSettings.html"),
                          {"Password": "taken"}, button="Update")
        self.assertEqual(result(page), "you do not have the required access right")
        renamed = web.submit(self.path("dadmin@corp.test", "Account/lead/AccountSettings.html"),
                             {"NewName": "lead2"}, button="Rename")
        self.assertIn("Failed to rename", renamed.text)
        removal = self.path("dadmin@corp.test", "AccountRemove/lead.html")
        confirm = web.get(removal)
        removed = web.post(removal, {"Remove": "Remove"}, token=form_token(confirm.text))
        self.assertEqual(result(removed), "you do not have the required access right")
        self.assertTrue(self.exists("lead"))
        self.assertTrue(self.can_login("lead@corp.test", "lead-pw"))
        # The postmaster is not limited.
        self.sites.cli("UPDATEACCOUNT lead@corp.test {Password = lead-pw;}")

    def test_user_accounts_holder_cannot_touch_a_master_account(self):
        path = "/Domains/%s/Account/boss/AccountSettings.html"
        main = self.sites.value("GETDOMAIN")  # main domain's settings exist
        self.assertIsNotNone(main)
        session = self.pwd("ua", "ua-pw")
        try:
            reply = session.ask("UPDATEACCOUNT boss {Password = taken;}")
            self.assertTrue(reply.startswith("501 "), reply)
            reply = session.ask("RENAMEACCOUNT boss INTO boss2")
            self.assertTrue(reply.startswith("501 "), reply)
            reply = session.ask("DELETEACCOUNT boss")
            self.assertTrue(reply.startswith("501 "), reply)
        finally:
            session.close()
        web = self.client("ua")
        domains = web.get("/Domains/Domains.html").text
        main_name = re.search(r'<B>([^<]+)</B>', domains.split("<TABLE", 1)[1]).group(1)
        page = web.submit(path % main_name, {"Password": "taken"}, button="Update")
        self.assertNotEqual(result(page), "Updated")
        renamed = web.submit(path % main_name, {"NewName": "boss2"}, button="Rename")
        self.assertIn("Failed to rename", renamed.text)
        self.assertTrue(self.can_login("boss", "boss-pw"))
        # Nor the files of its personal web site: the page is read-only and a post with the
        # realm's token stores nothing.
        self.sites.cli("UPDATEACCOUNT boss {MaxWebSize = 1M; MaxWebFiles = 10;}")
        site = "/Domains/%s/Account/boss/WebSite/" % main_name
        self.assertNotIn('NAME="Upload"', web.get(site).text)
        token = form_token(web.get(path % main_name).text)
        web.post(site, {"Create": "Upload"}, token=token, files={"Upload": ("page.html", b"<p>taken</p>")})
        self.assertNotIn("page.html", web.get(site).text)
        # A Master holder may.
        page = self.client("mas").submit(path % main_name, {"RealName": "The Boss"}, button="Update")
        self.assertEqual(result(page), "Updated")
        owner = self.client("mas")
        token = form_token(owner.get(site).text)
        owner.post(site, {"Create": "Upload"}, token=token, files={"Upload": ("page.html", b"<p>mine</p>")})
        self.assertIn("page.html", owner.get(site).text)

    def test_changes_take_effect_for_mail(self):
        path = "/Domains/corp.test/Account/cy/AccountSettings.html"
        self.assertTrue(self.can_login("cy@corp.test", "cy-pw"))
        page = self.client("mas").submit(path, {"MaxAccountSize": "10K"}, button="Update")
        self.assertEqual(result(page), "Updated")
        with smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=30) as smtp:
            body = "Subject: big\r\n\r\n" + ("x" * 70 + "\r\n") * 400
            try:
                refused = smtp.sendmail("someone@sender.test", ["cy@corp.test"], body)
            except smtplib.SMTPRecipientsRefused:
                refused = {"cy@corp.test": "refused"}
            except smtplib.SMTPDataError:
                refused = {"cy@corp.test": "refused"}
        imap = self.imap_login("cy@corp.test", "cy-pw")
        imap.select("INBOX")
        count = int(imap.select("INBOX")[1][0])
        imap.logout()
        self.assertTrue(refused or count == 0, (refused, count))
        # Access modes without IMAP: imaplib is refused.
        fields = self.client("mas").get(path).text
        self.assertIn("IMAP", fields)
        page = self.client("mas").submit(path, {"DefAccess": None, "Access": ["Mail", "POP", "IMAP"]},
                                         button="Update")
        self.assertEqual(result(page), "Updated")
        self.assertTrue(self.can_login("cy@corp.test", "cy-pw"))
        page = self.client("mas").submit(path, {"Access": ["Mail", "POP"]}, button="Update")
        self.assertEqual(result(page), "Updated")
        self.assertFalse(self.can_login("cy@corp.test", "cy-pw"))

    def test_storage_quotas_past_2_and_4_gb_survive_a_save_and_can_be_typed(self):
        path = "/Domains/corp.test/Account/dee/AccountSettings.html"
        # stored by the CLI, then saved unchanged: the stored text stays.
        for stored in ("3000M", "10000M", "5242881K", "5000000001", "unlimited", "100M"):
            with self.subTest(stored=stored):
                self.sites.cli("UPDATEACCOUNT dee@corp.test {MaxAccountSize = %s;}" % stored)
                page = self.client("mas").submit(path, button="Update")
                self.assertEqual(result(page), "Updated")
                self.assertEqual(self.sites.value("GETACCOUNT dee@corp.test").get("MaxAccountSize"), stored)
        # typed in the form; a refused text leaves the value stored before
        for typed, stored, taken in (("6000M", "6000M", True), ("4194304K", "4096M", True),
                                     ("2147483648", "2048M", True), ("20 M", "2048M", False),
                                     ("99999999999999999999", "2048M", False)):
            with self.subTest(typed=typed):
                page = self.client("mas").submit(path, {"MaxAccountSize": typed}, button="Update")
                self.assertEqual(result(page) == "Updated", taken)
                self.assertEqual(self.sites.value("GETACCOUNT dee@corp.test").get("MaxAccountSize"), stored)

    def test_template_gives_new_accounts_mailboxes_subscriptions_and_aliases(self):
        web = self.client("mas")
        path = "/Domains/corp.test/Account/*Template/AccountSettings.html"
        page = web.submit(path, {"InitialMailboxes": ["Sent", "inbox", " ", "Drafts"],
                                 "InitialSubscription": ["INBOX", "Sent"],
                                 "a000000": "Junk", "m000000": "Drafts"}, button="Update")
        self.assertEqual(result(page), "Updated")
        shown = web.get(path).text
        self.assertEqual(shown.count('NAME="InitialMailboxes"'), 3)
        web.form("/Domains/corp.test/AccountList.html", {"NewName": "tpl1", "Create": "1"})
        imap = self.imap_login("tpl1@corp.test", "")
        if imap is None:
            self.client("mas").submit("/Domains/corp.test/Account/tpl1/AccountSettings.html",
                                      {"Password": "tpl1-pw"}, button="Update")
            imap = self.imap_login("tpl1@corp.test", "tpl1-pw")
        listed = b" ".join(imap.list()[1])
        subscribed = b" ".join(x for x in imap.lsub()[1] if x)
        imap.logout()
        self.assertIn(b"Sent", listed)
        self.assertIn(b"Drafts", listed)
        self.assertIn(b"Sent", subscribed)
        self.assertIn(b"INBOX", subscribed)

    def test_figures_of_an_account_never_opened(self):
        session = self.pwd()
        try:
            self.assertTrue(session.ask("CREATEACCOUNT fig@corp.test").startswith("200"))
        finally:
            session.close()
        page = self.client("postmaster").get("/Domains/corp.test/Account/fig/AccountSettings.html").text
        # Its size is counted now, not shown as unknown.
        self.assertRegex(page, r"Account storage</TD><TD>0 used")
        self.assertNotIn("???", page)
        # The personal site lies at the domain's name on the WebUser port.
        self.assertIn('href="http://corp.test:%d/~fig/"' % self.sites.user, page)

    def test_defaults_pages(self):
        web = self.client("mas")
        page = web.submit("/Domains/corp.test/Account/*Defaults/AccountSettings.html",
                          {"RPOPAllowed": "0"}, button="Update")
        self.assertEqual(result(page), "Updated")
        self.assertEqual(self.sites.value("GETACCOUNTDEFAULTS corp.test").get("RPOPAllowed"), "NO")
        page = web.submit("/Domains/AccountSettings.html", {"PWDAllowed": "0"}, button="Update")
        self.assertEqual(result(page), "Updated")
        self.assertNotIn("default (", page.text)
        import glob
        stored = "".join(open(f, encoding="latin-1").read()
                         for f in glob.glob(self.sites.server.path("Settings", "DomainDefault*")))
        self.assertRegex(stored, r"PWDAllowed =\s+NO;")

    def test_rules_page(self):
        web = self.client("mas")
        path = "/Domains/corp.test/Account/dee/Rules.html"
        page = web.form(path, {"NewName": "tofolder", "Create": "1"})
        self.assertEqual(result(page), "Created")
        self.assertEqual(self.sites.value("GETACCOUNTRULES dee@corp.test")[0][1], "tofolder")
        imap = self.imap_login("dee@corp.test", "dee-pw")
        imap.create("Filed")
        imap.logout()
        rule = "/Domains/corp.test/Account/dee/Rule/tofolder.html"
        shown = web.get(rule).text

        def option(select, label):
            block = re.search(r'<SELECT NAME="%s"[^>]*>(.*?)</SELECT>' % select, shown, re.S | re.I).group(1)
            return re.search(r'VALUE="(-?\d+)"[^>]*>\s*%s\s*(?:<|$)' % re.escape(label), block, re.I).group(1)
        changes = {"c000000": option("c000000", "Subject"), "o000000": option("o000000", "is"),
                   "p000000": "*filed*", "a000000": option("a000000", "Store in"), "r000000": "Filed"}
        page = web.submit(rule, changes, button="Update")
        self.assertEqual(result(page), "Updated")
        with smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=30) as smtp:
            smtp.sendmail("someone@sender.test", ["dee@corp.test"], "Subject: to be filed here\r\n\r\nbody\r\n")

        def filed():
            imap = self.imap_login("dee@corp.test", "dee-pw")
            try:
                return int(imap.select("Filed")[1][0]) == 1
            finally:
                imap.logout()
        self.assertTrue(wait_until(filed, timeout=30))

    def test_tokens_and_get_change_nothing(self):
        web = self.client("mas")
        before = (self.existing({"tok1", "tok2", "tok3"}), self.sites.value("GETACCOUNT ann@corp.test"),
                  self.sites.value("GETACCOUNTDEFAULTS corp.test"),
                  self.sites.value("GETACCOUNTTEMPLATE corp.test"),
                  self.sites.value("GETACCOUNTRULES ann@corp.test"),
                  self.sites.value("GETACCOUNTALIASES ann@corp.test"))
        actions = [("/Domains/corp.test/AccountList.html", {"NewName": "tok1", "Create": "1"}),
                   ("/Domains/corp.test/AccountList.html", {"NewGroupName": "tokg", "CreateGroup": "1"}),
                   ("/Domains/corp.test/Account/ann/AccountSettings.html", {"Rename": "1", "NewName": "tok2"}),
                   ("/Domains/corp.test/Account/ann/AccountSettings.html", {"Update": "1", "RealName": "tok",
                                                                           "AliasName": "tokalias"}),
                   ("/Domains/corp.test/Account/*Defaults/AccountSettings.html", {"Update": "1", "RPOPAllowed": "1"}),
                   ("/Domains/corp.test/Account/*Template/AccountSettings.html", {"Update": "1",
                                                                               "InitialMailboxes": "tok"}),
                   ("/Domains/corp.test/Account/ann/Rules.html", {"Create": "1", "NewName": "tok"})]
        for path, fields in actions:
            with self.subTest(path=path, fields=fields):
                self.assertEqual(web.get(path + "?" + urllib.parse.urlencode(fields)).status, 200)
                self.assertEqual(web.post(path, fields).status, 403)
                self.assertEqual(web.post(path, fields, token="0" * 40).status, 403)
        imported = web.post("/Domains/corp.test/AccountList.html", {"Batch": "1"},
                            files={"Import": ("a.txt", b"Name\ntok3\n")})
        self.assertEqual(imported.status, 403)
        after = (self.existing({"tok1", "tok2", "tok3"}), self.sites.value("GETACCOUNT ann@corp.test"),
                 self.sites.value("GETACCOUNTDEFAULTS corp.test"),
                 self.sites.value("GETACCOUNTTEMPLATE corp.test"),
                 self.sites.value("GETACCOUNTRULES ann@corp.test"),
                 self.sites.value("GETACCOUNTALIASES ann@corp.test"))
        self.assertEqual(after, before)

    def test_hostile_values_show_as_text(self):
        web = self.client("mas")
        path = "/Domains/corp.test/Account/ann/AccountSettings.html"
        for text in HOSTILE_TEXTS:
            with self.subTest(text=text):
                page = web.submit(path, {"RealName": text}, button="Update")
                self.assertEqual(result(page), "Updated")
                shown = web.get(path).text
                self.assertIn(html.escape(text, quote=True).replace("^", "&#94;").replace("&#x27;", "&#39;")[:6],
                              shown)
                self.assertNotIn(text, shown) if "<" in text else None


if __name__ == "__main__":
    unittest.main()
