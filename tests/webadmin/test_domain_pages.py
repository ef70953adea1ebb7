"""The WebAdmin domain pages of the real server, through http.client with the form helper, as
three administrators: "mas" (Master), "ua" (UserAccounts) and the administrator of corp.test,
whose rights list holds TrailerText, CanCreateForwarders and CanPostAlerts only. Each action is
checked from outside: over the PWD port, by smtplib and imaplib, and in the stored files; a
refused submission shows its error and changes nothing; GET and token-less POST change
nothing."""

import html
import http.client
import imaplib
import os
import re
import shutil
import socket
import smtplib
import subprocess
import tempfile
import time
import unittest

from pelum_plist import parse_plist, read_plist
from pelum_pwd import PWDAdmin
from pelum_server import wait_until
from pelum_web import WebClient, WebSites, form_token

DUMP = os.path.join(os.environ.get("PELUM_BUILD_DIR", ""), "tests", "directory", "pelum_dirdump")
DADMIN_RIGHTS = ("Domain", "TrailerText", "CanCreateForwarders", "CanPostAlerts")


def host_address():
    """An address of this host other than the loopback one (None when it has none): a domain
    may own it without taking the tests' own 127.0.0.1."""
    run = subprocess.run(["ip", "-4", "-o", "addr", "show"], capture_output=True, text=True)
    for line in run.stdout.splitlines():
        found = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", line)
        if found and not found.group(1).startswith("127."):
            return found.group(1)
    return None


def result(page):
    """The text at the page's "^M", or None."""
    found = re.search(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", page.text)
    return html.unescape(found.group(1)) if found else None


class DomainPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"SMTP": {"VerifyReturnPath": "nobody"}, "IMAP": {}}).start()
        commands = ["CREATEDOMAIN corp.test", "CREATEDOMAIN other.test"]
        for name, right in (("mas", "Master"), ("ua", "UserAccounts"), ("mon", "")):
            commands.append("CREATEACCOUNT %s {Password = %s-pw;}" % (name, name))
            if right:
                commands.append("SETACCOUNTRIGHTS %s (%s)" % (name, right))
        for name in ("dadmin", "ann", "bob"):
            commands.append("CREATEACCOUNT %s@corp.test {Password = %s-pw;}" % (name, name))
        commands += ["SETACCOUNTRIGHTS dadmin@corp.test (%s)" % ", ".join(DADMIN_RIGHTS),
                     "SETACCOUNTALIASES bob@corp.test (robert)",
                     "CREATEACCOUNT carl@other.test {Password = carl-pw;}",
                     "CREATEGROUP team@corp.test"]
        cls.sites.cli(*commands)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    @classmethod
    def pwd(cls):
        return PWDAdmin(cls.sites.pwd, "postmaster", cls.sites.password)

    def client(self, who):
        password = self.sites.password if who == "postmaster" else who.split("@")[0] + "-pw"
        return WebClient(self.sites.admin, user=who, password=password)

    def page_path(self, who, domain, page):
        """Where the caller reaches a domain's page: its own realm for the domain
        administrator, the Domains realm for the others."""
        if "@" in who:
            return "/Admin/%s/Admin/%s" % (domain, page)
        return "/Domains/%s/%s" % (domain, page)

    def imap_alerts(self, user, password):
        imap = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        imap.login(user, password)
        found = [t for t in imap.response("OK")[1] if t is not None and t.startswith(b"[ALERT] ")]
        imap.logout()
        return found

    def inbox_subjects(self, user, password):
        imap = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
        imap.login(user, password)
        imap.select("INBOX")
        _, data = imap.fetch("1:*", "(BODY[HEADER.FIELDS (SUBJECT)])")
        imap.logout()
        return [part[1].decode().strip() for part in data if isinstance(part, tuple)]

    def send(self, recipient, subject):
        with smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=30) as smtp:
            smtp.sendmail("someone@sender.test", [recipient],
                          "From: someone@sender.test\r\nSubject: %s\r\n\r\nbody\r\n" % subject)

    def delivered(self, user, password, subject):
        return wait_until(lambda: "Subject: " + subject in self.inbox_subjects(user, password), timeout=30)

    # -------------------------------------------------------------------------------------

    def test_domain_life_cycle_for_administrators_of_all_domains(self):
        for who in ("mas", "ua"):
            with self.subTest(who=who):
                web = self.client(who)
                name = "life-%s.test" % who
                made = web.form("/Domains/Domains.html", {"NewName": " %s " % name, "Create": "Create",
                                                          "Filter": "zz-nothing", "Limit": "30"})
                self.assertEqual(result(made), "Created")
                # The filter gave way to the new name: it is listed.
                self.assertIn('HREF="%s/DomainSettings.html"' % name, made.text)
                self.sites.cli("CREATEACCOUNT eve@%s {Password = eve-pw;}" % name)
                self.send("eve@%s" % name, "to the new domain")
                self.assertTrue(self.delivered("eve@" + name, "eve-pw", "to the new domain"))

                settings = "/Domains/%s/DomainSettings.html" % name
                self.assertIn('NAME="Rename"', web.get(settings).text)
                # The delivery and the login may hold the account open a moment longer.
                renamed = wait_until(lambda: "Renamed into" in web.form(
                    settings, {"Rename": "Rename", "NewName": "moved-%s.test" % who}).text, timeout=20)
                self.assertTrue(renamed)
                self.assertEqual(web.get(settings).status, 404)
                name = "moved-%s.test" % who
                imap = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"])
                imap.login("eve@" + name, "eve-pw")
                imap.logout()

                # Removal goes through the confirmation page; a domain with accounts stays
                # while "only when empty" is asked.
                jump = web.form("/Domains/%s/DomainSettings.html" % name, {"Remove": "Remove"})
                self.assertIn("DomainRemove.html", jump.text)
                confirm = "/Domains/%s/DomainRemove.html" % name
                kept = web.form(confirm, {"Remove": "Remove", "IfEmpty": "1"})
                self.assertEqual(result(kept), "domain has some accounts")
                gone = web.form(confirm, {"Remove": "Remove"})
                self.assertIn("Domain %s removed..." % name, gone.text)
                self.assertEqual(web.get(settings.replace("life-", "moved-")).status, 404)
                self.assertNotIn(name, web.get("/Domains/Domains.html").text)

        # The domain administrator has no way into the Domains realm.
        dadmin = self.client("dadmin@corp.test")
        self.assertEqual(dadmin.get("/Domains/Domains.html").status, 401)
        self.assertEqual(dadmin.post("/Domains/Domains.html", {"NewName": "x.test", "Create": "1"}).status, 401)
        self.assertEqual(self.client("mon").get("/Domains/Domains.html").status, 401)

    def test_what_each_administrator_may_change(self):
        """Page x field x caller: the field posted by each administrator, and whether it
        changed what the server keeps."""
        def domain_setting(key):
            return lambda: self.sites.value("GETDOMAIN corp.test").get(key)

        def forwarders():
            return self.sites.value("GETDOMAINFORWARDERS corp.test")

        def group_name():
            return sorted(self.sites.value("GETDOMAINGROUPS corp.test"))

        def alerts():
            return sorted(self.sites.value("GETDOMAINALERTS corp.test").values())

        def rights(account):
            return lambda: self.sites.value("GETACCOUNTRIGHTS " + account)

        def key_file():
            return os.path.exists(self.sites.server.path("Settings", "DomainKeys", "corp.test.key"))

        dadmin = "dadmin@corp.test"
        settings = "DomainSettings.html"
        # page, how ("submit": the page's form as a browser sends it, with these changes and
        # the button; "post": only these fields), fields, read-back, {caller: changes it?}
        table = [
            (settings, "submit", {"AutoSignup": "1"}, domain_setting("AutoSignup"), {"mas": True, dadmin: False}),
            (settings, "submit", {"AccountsLimit": "30"}, domain_setting("AccountsLimit"), {"ua": True, dadmin: False}),
            # The system user of the domain's programs is a Master administrator's alone.
            (settings, "submit", {"OSUserName-def": "0", "OSUserName": "daemon"}, domain_setting("OSUserName"),
             {"ua": False, "mas": True}),
            (settings, "submit", {"TrailerText": "-- %s"}, domain_setting("TrailerText"), {dadmin: True, "ua": True}),
            (settings, "submit", {"IPMode": "1", "IPAddresses": host_address() or "127.0.0.1"},
             domain_setting("IPAddresses"), {dadmin: False}),
            (settings, "submit", {"AccountsLogLevel": "1"}, domain_setting("AccountsLogLevel"),
             {dadmin: False, "mas": True}),
            (settings, "submit", {"AliasName": "a-%s.test"},
             lambda: self.sites.value("GETDOMAINALIASES corp.test"), {dadmin: False, "ua": True}),
            ("Forwarders.html", "post", {"Update": "1", "Elem": "0", "a000000": "desk-%s", "Z000000": "",
                                         "f000000": "ann@corp.test", "Y000000": ""}, forwarders,
             {dadmin: True, "mas": True}),
            ("Alerts.html", "post", {"Post": "1", "Text": "notice %s"}, alerts, {dadmin: True, "ua": True}),
            ("Group/team.html", "post", {"Rename": "1", "NewName": "crew%s"}, group_name, {dadmin: False}),
            ("DomainCertificate.html", "post", {"SetKey": "1", "PrivateKey": "*"}, key_file, {dadmin: False}),
            ("AccountRights/ann.html", "submit", {"Domain": "1", "CanCreateGroups": "1"},
             rights("ann@corp.test"), {dadmin: False, "ua": True}),
        ]
        for page, how, fields, read, callers in table:
            for who, changes in callers.items():
                with self.subTest(page=page, who=who, fields=sorted(fields)):
                    tag = re.sub(r"[^a-z]", "", who)[:6]
                    posted = {k: (v % tag if "%s" in v else v) for k, v in fields.items()}
                    before = read()
                    web = self.client(who)
                    path = self.page_path(who, "corp.test", page)
                    shown = web.get(path)
                    self.assertEqual(shown.status, 200, path)
                    if how == "submit":
                        answer = web.submit(path, posted, "Update")
                    else:
                        answer = web.post(path, posted, token=form_token(shown.text))
                    self.assertEqual(answer.status, 200, path)
                    after = read()
                    if changes:
                        self.assertNotEqual(after, before)
                    else:
                        self.assertEqual(after, before)
        # The page an administrator lacks the right for is not there.
        self.assertEqual(self.client(dadmin).get(self.page_path(dadmin, "corp.test", "AccountRemove/ann.html")).status, 404)
        # A domain administrator sees no server-only part of the settings page.
        own = self.client(dadmin).get(self.page_path(dadmin, "corp.test", "DomainSettings.html")).text
        for name in ("IPMode", "AccountsLogLevel", "AliasName", 'NAME="Remove"', 'NAME="AccountsLimit"'):
            self.assertNotIn(name, own)
        self.assertIn('NAME="TrailerText"', own)
        self.assertEqual(self.client(dadmin).get(self.page_path(dadmin, "other.test", "DomainSettings.html")).status, 401)

    def test_rights_page(self):
        mas, ua = self.client("mas"), self.client("ua")
        self.sites.cli("CREATEACCOUNT rita {Password = rita-pw;}", "CREATEACCOUNT ron@other.test {Password = ron-pw;}")

        def update(web, path, boxes):
            fields = dict({"Update": "1"}, **{box: "1" for box in boxes})
            return web.form(path, fields)

        def stored(account):
            return self.sites.value("GETACCOUNTRIGHTS " + account)

        main = "/Domains/*/AccountRights/rita.html"
        cases = [
            (("Domain", "CanCreateAccounts", "UserAccounts"), ["UserAccounts"]),
            (("Master", "ServerSettings"), ["Master"]),
            (("CanCreateAccounts",), []),
            (("Monitor", "ServerSettings"), ["ServerSettings", "Monitor"]),
        ]
        for boxes, expected in cases:
            with self.subTest(boxes=boxes):
                self.assertEqual(result(update(mas, main, boxes)), "Updated")
                self.assertEqual(stored("rita"), expected)
        # A right granted on the page opens its realm at once.
        self.assertEqual(WebClient(self.sites.admin, user="rita", password="rita-pw").get("/Monitors/HTTP.html").status, 200)
        # On a secondary domain the server rights are ignored.
        other = "/Domains/other.test/AccountRights/ron.html"
        self.assertEqual(result(update(ua, other, ("Domain", "Master", "UserAccounts", "Monitor", "CanPostAlerts"))), "Updated")
        self.assertEqual(stored("ron@other.test"), ["Domain", "CanPostAlerts"])
        # A UserAccounts holder changes no main-domain account's rights, its own included.
        before = stored("rita"), stored("ua")
        for path in (main, "/Domains/*/AccountRights/ua.html"):
            refused = update(ua, path, ("Master",))
            self.assertEqual(result(refused), "you do not have the required access right")
            self.assertNotIn('NAME="Master"', refused.text)
        self.assertEqual((stored("rita"), stored("ua")), before)
        # The page of an alias shows its account, and an account holding Master shows no rows
        # of domain rights even with "Domain" in its list.
        alias = mas.get("/Domains/corp.test/AccountRights/robert.html").text
        self.assertIn("Access rights of bob (corp.test)", alias)
        self.sites.cli("SETACCOUNTRIGHTS rita (Master, Domain)")
        page = mas.get(main).text
        self.assertNotIn("CanCreateAccounts", page)
        self.assertIn('NAME="Master" VALUE="1" CHECKED', page.replace("checked", "CHECKED"))
        # The Master realm's page: the same for a Master holder, no way in for the others.
        master = mas.form("/Master/AccountRights/other.test/ron.html", {"Update": "1", "Domain": "1"})
        self.assertEqual(result(master), "Updated")
        self.assertEqual(stored("ron@other.test"), ["Domain"])
        self.assertEqual(ua.get("/Master/AccountRights/other.test/ron.html").status, 401)
        self.assertEqual(mas.get("/Master/AccountRights/other.test/nobody.html").status, 404)
        self.assertEqual(mas.get("/Master/AccountRights/other.test").status, 404)
        # A domain administrator sees the rights of its domain's accounts, read-only.
        own = self.client("dadmin@corp.test").get("/Admin/corp.test/Admin/AccountRights/dadmin.html").text
        self.assertIn("<B>+</B> CanPostAlerts", own)
        self.assertNotIn('NAME="Update"', own)

    def test_account_removal_through_its_confirmation_page(self):
        self.sites.cli("CREATEACCOUNT gone@corp.test {Password = gone-pw;}")
        ua = self.client("ua")
        confirm = ua.get("/Domains/corp.test/AccountRemove/gone.html")
        self.assertIn('NAME="Remove"', confirm.text)
        gone = ua.post("/Domains/corp.test/AccountRemove/gone.html", {"Remove": "Remove"},
                       token=form_token(confirm.text))
        self.assertIn("Account gone removed", gone.text)
        self.assertIn("../AccountList.html", gone.text)
        with self.assertRaises(imaplib.IMAP4.error):
            imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"]).login("gone@corp.test", "gone-pw")
        self.assertEqual(ua.get("/Domains/corp.test/AccountRemove/gone.html").status, 404)
        # An account holding server rights is removed only by a Master holder.
        refused = ua.form("/Domains/*/AccountRemove/mas.html", {"Remove": "Remove"})
        self.assertEqual(result(refused), "you do not have the required access right")
        self.assertEqual(self.sites.value("GETACCOUNTRIGHTS mas"), ["Master"])

    def test_aliases_route_mail_and_a_bad_list_stores_nothing(self):
        web = self.client("ua")
        path = "/Domains/corp.test/DomainSettings.html"
        ok = web.submit(path, {"AliasName": " Corp-Alias.test "}, "Update")
        self.assertEqual(result(ok), "Updated")
        self.assertEqual(self.sites.value("GETDOMAINALIASES corp.test"), ["corp-alias.test"])
        self.send("ann@corp-alias.test", "by the alias")
        self.assertTrue(self.delivered("ann@corp.test", "ann-pw", "by the alias"))
        for bad, error in ((["fine.test", "bad name.test"], "illegal name for a domain"),
                           (["fine.test", "x" * 65], "illegal name for a domain"),
                           (["fine.test", "other.test"], "domain with this name already exists")):
            with self.subTest(bad=bad):
                answer = web.submit(path, {"AliasName": bad}, "Update")
                self.assertEqual(result(answer), error)
                self.assertIn('VALUE="fine.test"', answer.text)  # the fields as submitted
                self.assertEqual(self.sites.value("GETDOMAINALIASES corp.test"), ["corp-alias.test"])
        # An alias of another domain is refused whole too.
        self.sites.cli("SETDOMAINALIASES other.test (other-alias.test)")
        taken = web.submit(path, {"AliasName": ["fine.test", "other-alias.test"]}, "Update")
        self.assertEqual(result(taken), "domain alias with this name already exists")
        self.assertEqual(self.sites.value("GETDOMAINALIASES corp.test"), ["corp-alias.test"])

    def test_settings_refusals_store_nothing(self):
        web = self.client("mas")
        path = "/Domains/other.test/DomainSettings.html"

        def contents():
            return self.sites.value("GETDOMAIN other.test")
        before = contents()
        cases = [
            ({"IPMode": "1", "IPAddresses": "127.0.0.1, x"}, "Illegal Parameter Value"),
            ({"IPMode": "1", "IPAddresses": "10.250.251.252"}, "IP address is not local"),
            ({"ExternalLocation-def": "0", "ExternalLocation": "relative/*"}, "Illegal Parameter Value"),
            ({"OSUserName-def": "0", "OSUserName": "root"}, "Illegal Parameter Value"),
            ({"AccountsLogLevel": "9"}, "Illegal Parameter Value"),
        ]
        for fields, error in cases:
            with self.subTest(fields=fields):
                answer = web.submit(path, dict({"AutoSignup": "1", "TrailerText": "t"}, **fields), "Update")
                self.assertEqual(result(answer), error)
                self.assertEqual(contents(), before)
                self.assertNotEqual(contents().get("AutoSignup"), "YES")
        # An address is kept bracketed; an empty trailer leaves the default.
        address = host_address()
        if address is not None:
            good = web.submit(path, {"IPMode": "1", "IPAddresses": " [%s] " % address, "TrailerText": "own"}, "Update")
            self.assertEqual(result(good), "Updated")
            self.assertEqual(self.sites.value("GETDOMAIN other.test")["IPAddresses"], ["[%s]" % address])
            self.assertIn("[%s]" % address, web.get(path).text)
            # A second domain cannot take it.
            corp = self.sites.value("GETDOMAIN corp.test")
            taken = web.submit("/Domains/corp.test/DomainSettings.html",
                               {"IPMode": "1", "IPAddresses": address}, "Update")
            self.assertEqual(result(taken), "IP address is already assigned")
            self.assertEqual(self.sites.value("GETDOMAIN corp.test"), corp)
        web.submit(path, {"IPAddresses": "", "TrailerText": ""}, "Update")
        settings = self.sites.value("GETDOMAIN other.test")
        self.assertNotIn("TrailerText", settings)
        self.assertEqual(settings.get("IPAddresses"), [])
        # The main domain has no rename or remove block, and a Remove does nothing there.
        main = web.get("/Domains/*/DomainSettings.html")
        self.assertNotIn('NAME="Rename"', main.text)
        self.assertNotIn("DomainRemove", web.post("/Domains/*/DomainSettings.html", {"Remove": "1"},
                                                  token=form_token(main.text)).text)
        # "Rename" without "NewName" is the ordinary settings page.
        plain = web.post(path, {"Rename": "1"}, token=form_token(web.get(path).text))
        self.assertIn('NAME="Rename"', plain.text)
        self.assertIsNone(result(plain))

    def test_defaults_page(self):
        web = self.client("ua")
        page = web.get("/Domains/*Defaults.html")
        self.assertIn("<H1><I>Default</I></H1>", page.text)
        for absent in ("IPMode", "AliasName", "TrailerText", "AccountsLogLevel"):
            self.assertNotIn(absent, page.text)
        changed = web.submit("/Domains/*Defaults.html", {"MailToUnknown": "1"}, "Update")
        self.assertEqual(result(changed), "Updated")
        stored = read_plist(self.sites.server.path("Settings", "DomainDefault.settings"))
        self.assertEqual(stored["MailToUnknown"], "Discarded")
        self.assertEqual(self.sites.value("GETDOMAINDEFAULTS")["MailToUnknown"], "Discarded")
        web.submit("/Domains/*Defaults.html", {"MailToUnknown": "-1"}, "Update")
        self.assertEqual(self.sites.value("GETDOMAINDEFAULTS")["MailToUnknown"], "Rejected")
        # Nor does a holder of UserAccounts set the system user of every domain's programs.
        self.assertNotIn('NAME="OSUserName"', page.text)
        web.submit("/Domains/*Defaults.html", {"OSUserName-def": "0", "OSUserName": "daemon"}, "Update")
        self.assertEqual(self.sites.value("GETDOMAINDEFAULTS")["OSUserName"], "*")

    def test_forwarders_groups_and_alerts_from_outside(self):
        web = self.client("mas")
        path = "/Domains/corp.test/Forwarders.html"
        made = web.form(path, {"Update": "1", "Elem": "0", "a000000": "Sales", "Z000000": "",
                               "f000000": "Bob <bob@corp.test>", "Y000000": ""})
        self.assertEqual(result(made), "Updated")
        self.assertEqual(self.sites.value("GETFORWARDER sales@corp.test"), "bob@corp.test")
        self.send("sales@corp.test", "for sales")
        self.assertTrue(self.delivered("bob@corp.test", "bob-pw", "for sales"))
        # A change that would clash stores nothing and shows the rows as submitted.
        page = web.get(path)
        clash = web.post(path, {"Update": "1", "Elem": ["0", "1"], "a000000": "ann", "Z000000": "sales",
                                "f000000": "ann@corp.test", "Y000000": "bob@corp.test",
                                "a000001": "", "Z000001": "", "f000001": "", "Y000001": ""},
                         token=form_token(page.text))
        self.assertEqual(result(clash), "account with this name already exists")
        self.assertIn('VALUE="ann"', clash.text)
        self.assertEqual(self.sites.value("GETFORWARDER sales@corp.test"), "bob@corp.test")
        # A forwarder takes one address: a second one is refused, not dropped.
        # Nor are words apart outside quotes read as one ("ann x@" as annx@).
        for typed in ("ann@corp.test, carl@other.test", "ann x@other.test", "ann (c) x@other.test"):
            two = web.form(path, {"Update": "1", "Elem": "0", "a000000": "pair", "Z000000": "",
                                  "f000000": typed, "Y000000": ""})
            self.assertEqual(result(two), "Incorrect Email Address", typed)
        self.assertNotIn("pair", self.sites.value("GETDOMAINFORWARDERS corp.test"))
        # Changing only the address moves the forwarder; clearing the name removes it.
        page = web.get(path)
        web.post(path, {"Update": "1", "Elem": "0", "a000000": "sales", "Z000000": "sales",
                        "f000000": "ann@corp.test", "Y000000": "bob@corp.test"}, token=form_token(page.text))
        self.assertEqual(self.sites.value("GETFORWARDER sales@corp.test"), "ann@corp.test")
        self.send("sales@corp.test", "for sales again")
        self.assertTrue(self.delivered("ann@corp.test", "ann-pw", "for sales again"))
        web.form(path, {"Update": "1", "Elem": "0", "a000000": "", "Z000000": "sales",
                        "f000000": "ann@corp.test", "Y000000": "ann@corp.test"})
        self.assertNotIn("sales", self.sites.value("GETDOMAINFORWARDERS corp.test"))

        # Groups: members of this domain lose their domain part; a bad one stores nothing.
        group = "/Domains/corp.test/Group/team.html"
        page = web.get(group)
        updated = web.post(group, {"Update": "1", "RealName": "The Team", "SetReplyTo": "1",
                                   "Members": ["ann@CORP.test", " carl@other.test ", ""]},
                           token=form_token(page.text))
        self.assertEqual(result(updated), "Updated")
        record = self.sites.value("GETGROUP team@corp.test")
        self.assertEqual(record["Members"], ["ann", "carl@other.test"])
        self.assertEqual((record["RealName"], record["SetReplyTo"], record["Expand"]), ("The Team", "YES", "NO"))
        page = web.get(group)
        bad = web.post(group, {"Update": "1", "RealName": "Changed", "Members": ["bob", "not an address@@"]},
                       token=form_token(page.text))
        self.assertEqual(result(bad), "Incorrect Email Address")
        self.assertIn('VALUE="Changed"', bad.text)
        self.assertEqual(self.sites.value("GETGROUP team@corp.test")["RealName"], "The Team")
        # Renaming onto an account's name fails on the jump page back to the group.
        clash = web.form(group, {"Rename": "1", "NewName": "ann"})
        self.assertIn("Failed to rename into ann: account with this name already exists", clash.text)
        self.assertIn("team.html", clash.text)

        # Alerts: a domain's alert reaches its users; one for all domains reaches every domain.
        alerts = "/Domains/corp.test/Alerts.html"
        web.form(alerts, {"Post": "1", "Text": "\x01\"maintenance\" tonight"})
        self.assertEqual(self.imap_alerts("ann@corp.test", "ann-pw"), [b"[ALERT] maintenance tonight"])
        web.form(alerts, {"Post": "1", "Text": "\"'\x02"})
        self.assertEqual(self.imap_alerts("bob@corp.test", "bob-pw"), [b"[ALERT] maintenance tonight"])
        # Alerts are told apart by their second: one for all domains posted in the second a
        # domain's alert was would pass unseen by those who saw that one.
        time.sleep(1.1)
        web.form("/Domains/Alerts.html", {"Post": "1", "Text": "everyone"})
        self.assertEqual(self.imap_alerts("carl@other.test", "carl-pw"), [b"[ALERT] everyone"])
        self.assertEqual(self.imap_alerts("ann@corp.test", "ann-pw"), [b"[ALERT] everyone"])
        server_page = web.get("/Domains/Alerts.html").text
        self.assertIn("everyone", server_page)
        self.assertNotIn("maintenance", server_page)
        stamp = re.findall(r'NAME="Stamp" VALUE="(\d{14})"', web.get(alerts).text)
        self.assertEqual(len(stamp), 1)  # the server-wide one is not removable here
        page = web.get(alerts)
        web.post(alerts, {"Remove": "1", "Stamp": stamp}, token=form_token(page.text))
        self.assertEqual(self.sites.value("GETDOMAINALERTS corp.test"), {})

    def test_tokens_and_links_change_nothing(self):
        web = self.client("mas")
        before = (self.sites.value("LISTDOMAINS"), self.sites.value("GETACCOUNTRIGHTS ann@corp.test"),
                  self.sites.value("GETDOMAINFORWARDERS corp.test"),
                  self.sites.value("GETDOMAINALERTS corp.test"))
        key = self.sites.server.path("Settings", "DomainKeys", "other.test.key")
        actions = [
            ("/Domains/Domains.html", {"NewName": "tok.test", "Create": "1"}),
            ("/Domains/other.test/DomainSettings.html", {"Rename": "1", "NewName": "tok2.test"}),
            ("/Domains/other.test/DomainRemove.html", {"Remove": "1"}),
            ("/Domains/corp.test/AccountRights/ann.html", {"Update": "1", "Domain": "1"}),
            ("/Domains/other.test/DomainCertificate.html", {"SetKey": "1", "PrivateKey": "*"}),
            ("/Domains/corp.test/Forwarders.html", {"Update": "1", "Elem": "0", "a000000": "tok",
                                                    "Z000000": "", "f000000": "ann@corp.test", "Y000000": ""}),
            ("/Domains/corp.test/Alerts.html", {"Post": "1", "Text": "by token"}),
            ("/Domains/Alerts.html", {"Post": "1", "Text": "by token"}),
            ("/Domains/corp.test/AccountRemove/bob.html", {"Remove": "1"}),
        ]
        import urllib.parse
        for path, fields in actions:
            with self.subTest(path=path):
                query = urllib.parse.urlencode(fields)
                self.assertEqual(web.get(path + "?" + query).status, 200)
                self.assertEqual(web.post(path, fields).status, 403)
                self.assertEqual(web.post(path, fields, token="0" * 40).status, 403)
                # Another realm's token does not pass either (the domain administrator's realm:
                # there "mas" names no account, and failed logins would only slow the loop).
                other = form_token(self.client("dadmin@corp.test").get("/Admin/corp.test/Admin/Alerts.html").text)
                self.assertIsNotNone(other)
                self.assertEqual(web.post(path, fields, token=other).status, 403)
        after = (self.sites.value("LISTDOMAINS"), self.sites.value("GETACCOUNTRIGHTS ann@corp.test"),
                 self.sites.value("GETDOMAINFORWARDERS corp.test"),
                 self.sites.value("GETDOMAINALERTS corp.test"))
        self.assertEqual(after, before)
        self.assertFalse(os.path.exists(key))
        self.assertNotIn("by token", open(self.sites.server.path("Settings", "Alerts.data")).read()
                         if os.path.exists(self.sites.server.path("Settings", "Alerts.data")) else "")

    def test_unknown_domain_of_the_admin_realm_gets_an_answer(self):
        # A name not installed, and an installed one with a final dot, are unknown: 404 rather
        # than a connection closed without a word.
        for path, status in (("/Admin/nowhere.test/", 404), ("/Admin/corp.test./", 404),
                             ("/Admin/nowhere.test/Admin/AccountList.html", 404), ("/Admin/corp.test/", 200)):
            with self.subTest(path=path), socket.create_connection(("127.0.0.1", self.sites.admin), timeout=30) as conn:
                conn.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n"
                              % path).encode())
                answer = http.client.HTTPResponse(conn)
                answer.begin()
                answer.read()
                self.assertEqual(answer.status, status)

    def test_dispatch_and_the_domain_list(self):
        web = self.client("ua")
        for status, method, path in [
                (404, "GET", "/Domains/corp.test/AccountList"),
                (404, "GET", "/Domains/nowhere.test/DomainSettings.html"),
                (404, "GET", "/Domains/corp.test/List/x/ListSettings.html"),
                (404, "PUT", "/Domains/corp.test/AccountList.html"),
                (404, "GET", "/Domains/Unknown.html"),
                (200, "GET", "/Domains/corp.test/domainsettings.HTML"),
                (200, "GET", "/Domains/*/Forwarders.html"),
        ]:
            with self.subTest(method=method, path=path):
                self.assertEqual(web.request(method, path, body=b"" if method == "PUT" else None).status, status)
        # Eight domains and five aliases at a limit of 10: ten rows in name order.
        names = ["lim%d.test" % i for i in range(6)]
        self.sites.cli(*["CREATEDOMAIN " + n for n in names],
                       "SETDOMAINALIASES lim0.test (lim0a.test, lim0b.test, lim3a.test, lim5z.test, lim9.test)")
        page = web.get("/Domains/Domains.html?Filter=lim&Limit=10&ShowAliases=1").text
        rows = re.findall(r'<TR><TD>(?:<A HREF="[^"]*">)?(?:<B>)?([a-z0-9.-]+)', page)
        self.assertEqual(rows, sorted(rows))
        self.assertEqual(len(rows), 10)
        shown = re.search(r"Shown: (\d+) of (\d+) domains .* Aliases: (\d+) selected", page)
        self.assertEqual(int(shown.group(1)) + int(shown.group(3)), 10)
        # A filter shortened until the new name passes; none in common ends empty.
        made = web.form("/Domains/Domains.html", {"NewName": "qq.test", "Create": "1", "Filter": "zzz"})
        self.assertEqual(result(made), "Created")
        self.assertIn('NAME="Filter" VALUE=""', made.text)
        self.assertIn("corp.test", made.text)
        # Making domains this server cannot make is refused with its reason.
        self.assertNotIn('NAME="CreateDirectory"', made.text)
        refused = web.form("/Domains/Domains.html", {"NewName": "dir.test", "CreateDirectory": "1"})
        self.assertEqual(result(refused), "DirectoryDomains are not enabled")
        refused = web.form("/Domains/Domains.html", {"NewName": "Bad Name", "Create": "1"})
        self.assertEqual(result(refused), "illegal name for a domain")
        self.assertNotIn("CreateShared", refused.text)


class TheCentralDirectory(unittest.TestCase):
    """The pages' directory parts: a directory-stored domain made on the list once the central
    directory keeps domains, and a domain's records put into the directory and taken out from
    its settings page, which then saves nothing else."""

    def test_directory_domain_and_a_domains_records(self):
        sites = WebSites(modules={"SMTP": {"VerifyReturnPath": "nobody"}, "IMAP": {}}).start()
        try:
            sites.cli("CREATEDOMAIN corp.test", "CREATEACCOUNT ann@corp.test {Password = ann-pw;}",
                      "CREATEACCOUNT dadmin@corp.test {Password = dadmin-pw;}",
                      "SETACCOUNTRIGHTS dadmin@corp.test (Domain, AutoSignup)",
                      "UPDATEDIRECTORYINTEGRATION {DirectoryDomains = YES;}")
            web = WebClient(sites.admin, user="postmaster", password=sites.password)
            page = web.get("/Domains/Domains.html")
            self.assertIn('NAME="CreateDirectory"', page.text)
            made = web.form("/Domains/Domains.html", {"NewName": "Dir.test", "CreateDirectory": "1"})
            self.assertEqual(result(made), "Created")
            self.assertIn('HREF="dir.test/DomainSettings.html"', made.text)
            # The new domain takes mail for an account made in it.
            sites.cli("CREATEACCOUNT eve@dir.test {Password = eve-pw;}")
            with smtplib.SMTP("127.0.0.1", sites.ports["SMTP"], timeout=30) as smtp:
                smtp.sendmail("someone@sender.test", ["eve@dir.test"],
                              "From: someone@sender.test\r\nSubject: to the directory domain\r\n\r\nbody\r\n")

            def subjects():
                with imaplib.IMAP4("127.0.0.1", sites.ports["IMAP"], timeout=30) as imap:
                    imap.login("eve@dir.test", "eve-pw")
                    imap.select("INBOX")
                    _, data = imap.fetch("1:*", "(BODY[HEADER.FIELDS (SUBJECT)])")
                return b"".join(part[1] for part in data if isinstance(part, tuple))
            self.assertTrue(wait_until(lambda: b"Subject: to the directory domain" in subjects(), timeout=30))

            path = "/Domains/corp.test/DomainSettings.html"
            self.assertIn('NAME="InsertDir"', web.get(path).text)
            # With "Update" posted too, only the directory action runs.
            for button, shown in (("InsertDir", "Created"), ("DeleteDir", "Deleted"), ("InsertDir", "Created")):
                answer = web.submit(path, {"AutoSignup": "1", "Update": "Update"}, button)
                self.assertEqual(result(answer), shown, button)
            # A domain administrator without "CentralDirectory" has no such part and no such
            # action.
            own = WebClient(sites.admin, user="dadmin@corp.test", password="dadmin-pw")
            mine = own.get("/Admin/corp.test/Admin/DomainSettings.html")
            self.assertNotIn('NAME="DeleteDir"', mine.text)
            self.assertIsNone(result(own.post("/Admin/corp.test/Admin/DomainSettings.html", {"DeleteDir": "1"},
                                              token=form_token(mine.text))))
            session = PWDAdmin(sites.pwd, "postmaster", sites.password)
            try:
                self.assertNotEqual(session.value("GETDOMAIN corp.test").get("AutoSignup"), "YES")
                self.assertIn("dir.test", session.value("LISTDOMAINS"))
            finally:
                session.close()

            self.assertEqual(sites.server.stop(), 0)
            out = subprocess.run([DUMP, sites.server.base], capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            records = parse_plist(out.stdout)
            self.assertIn("uid=ann,cn=corp.test", records)
            self.assertIn("cn=dir.test", records)
        finally:
            sites.stop()


class SharedDomainsOnAController(unittest.TestCase):
    def test_shared_domain_made_on_the_list_page(self):
        shared = tempfile.mkdtemp(prefix="pelum-shared-")
        sites = WebSites(args=("--ClusterController", "--SharedBase", shared)).start()
        try:
            web = WebClient(sites.admin, user="postmaster", password=sites.password)
            page = web.get("/Domains/Domains.html")
            self.assertIn('NAME="CreateShared"', page.text)
            self.assertNotIn('NAME="CreateDirectory"', page.text)
            made = web.form("/Domains/Domains.html", {"NewName": "Team.test", "CreateShared": "1"})
            self.assertEqual(result(made), "Created")
            self.assertTrue(os.path.isdir(os.path.join(shared, "team.test", "Settings")))
            # Its row: the open accounts of the domain, a slash, those open on this server.
            row = re.search(r'<TR><TD><A HREF="team.test/AccountList.html">.*?</TR>', made.text).group(0)
            self.assertRegex(row, r"<TD ALIGN=RIGHT>0</TD><TD ALIGN=RIGHT>0/0</TD>")
        finally:
            sites.stop()
            shutil.rmtree(shared, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
