"""The remote POP pages on the real server: the module's settings page with the server-wide
records, the three monitors, and the record rows of the WebAdmin account page and the WebUser
RPOP page. Records made there poll a scripted POP3 server on loopback (pop3_script); the files
hold what the forms said (owner-only, passwords never shown; a row edited to another user or
host needs its password typed); editors get their own rules (read-only without the right, port
110 and no loopback for users and domain administrators);
GET, token-less POST and hostile values change nothing and run no script (headless Chromium).
The module runs without channels except while a test polls: no record ever reaches out."""

import html
import json
import os
import re
import stat
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "transfer"))

import pop3_script  # noqa: E402
from pelum_browser import SHOTS, Browser, BrowserChecks  # noqa: E402
from pelum_hostile import HOSTILE, SCRIPT_FLAG, escaped  # noqa: E402
from pelum_plist import read_plist  # noqa: E402
from pelum_pwd import PWDAdmin  # noqa: E402
from pelum_server import wait_until  # noqa: E402
from pelum_web import WebClient, WebSites, form_fields, form_token  # noqa: E402

MAIN = "main.test"
JUMP = re.compile(r'URL=/Session/([^/"]+)/([^"]+)"')
SETTINGS = "/Settings/RPOP.html"
RETYPE = "type the password of the new or changed remote POP record"


def result(page):
    found = re.search(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", page.text)
    return html.unescape(found.group(1)) if found else None


def message(subject):
    return ("From: far@remote.test\r\nTo: someone@remote.test\r\nSubject: %s\r\n"
            "Message-ID: <%s@remote.test>\r\n\r\nbody\r\n" % (subject, subject.replace(" ", "."))).encode()


class RPOPPages(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.environ["PELUM_TEST_RPOP_TIMEOUT_SECONDS"] = "3"
        cls.sites = WebSites().start()
        server = cls.sites.server
        server.stop()
        server.write_settings("Main", {"DomainName": MAIN})
        server.write_settings("RPOP", {"LogLevel": "5", "MaxChannels": "0", "SelfPollAllowed": "YES"})
        cls.sites._started()
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw; RPOPAllowed = YES;}",
                      "CREATEACCOUNT bob {Password = bob-pw;}",
                      "CREATEDOMAIN corp.test",
                      "CREATEACCOUNT cy@corp.test {Password = cy-pw;}",
                      "CREATEACCOUNT da@corp.test {Password = da-pw;}",
                      "SETACCOUNTRIGHTS da@corp.test (Domain, BasicSettings)",
                      "CREATEACCOUNT dr@corp.test {Password = dr-pw;}",
                      "SETACCOUNTRIGHTS dr@corp.test (Domain, BasicSettings, RPOPAllowed)",
                      "CREATEACCOUNT mr {Password = mr-pw;}",
                      "SETACCOUNTRIGHTS mr (Domain, BasicSettings, RPOPAllowed)")
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    # Helpers.
    def command(self, text, value=False):
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            return session.value(text) if value else session.ok(text)
        finally:
            session.close()

    def account_records(self, account):
        return self.command("GETACCOUNTRPOP " + account, value=True)

    def server_records(self):
        path = self.sites.server.path("Settings", "RPOP.data")
        return read_plist(path) if os.path.exists(path) else []

    def stored(self):
        files = {}
        for path in (self.sites.server.path("Settings", "RPOP.data"),
                     self.sites.server.path("Settings", "RPOP.settings")):
            if os.path.exists(path):
                with open(path, "rb") as f:
                    files[path] = f.read()
        return files

    def inbox(self, account):
        path = self.sites.server.path("Accounts", account + ".macnt", "INBOX.mbox")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="latin-1") as f:
            return f.read()

    def rows(self, page):
        return form_fields(page.text).get("RPOPID", [])

    def row(self, n, period, user, host, password="", leave=False, header=None):
        fields = {"f%06d" % n: str(period), "a%06d" % n: user, "h%06d" % n: host, "p%06d" % n: password,
                  "l%06d" % n: "1" if leave else None}
        if header is not None:
            fields["s%06d" % n] = header
        return fields

    def user_form(self, n, period, user, host, password):
        # The WebUser page's first form is the session's own: the record form by its fields.
        fields = {k: v for k, v in self.row(n, period, user, host, password).items() if v is not None}
        return dict(fields, RPOPID=str(n), Update="Update")

    def channels(self, count):
        page = self.admin.submit(SETTINGS, {"MaxChannels": str(count)}, button="Update")
        self.assertEqual(result(page), "Updated")

    def clear(self):
        self.command("SETACCOUNTRPOP ann ()")
        self.command("SETACCOUNTRPOP bob ()")
        page = self.admin.get(SETTINGS)
        changes = {"f%06d" % int(n): "0" for n in self.rows(page)}
        self.assertEqual(result(self.admin.submit(SETTINGS, changes, button="Update")), "Updated")
        self.assertEqual(self.server_records(), [])

    def webuser(self, name):
        client = WebClient(self.sites.user)
        page = client.post("/", {"username": name, "password": name + "-pw"})
        found = JUMP.search(page.text)
        self.assertIsNotNone(found, page.text)
        return client, "/Session/%s/RPOP.html" % found.group(1)

    # The settings page and its server-wide records.
    def test_settings_page_and_server_wide_records(self):
        self.clear()
        page = self.admin.get(SETTINGS)
        # Without records only the row for a new one, no empty-table row.
        self.assertEqual(self.rows(page), "0")
        self.assertNotIn("colspan=0", page.text)
        changes = {"FailedSessionDelay": "60", "MaxUserPollAccounts": "5", "UseAPOP": None}
        changes.update(self.row(0, 3600, " fetch ", "127.0.0.1:1", "secret-pw", header="X-Original-To:"))
        page = self.admin.submit(SETTINGS, changes, button="Update")
        self.assertEqual(result(page), "Updated")
        settings = read_plist(self.sites.server.path("Settings", "RPOP.settings"))
        self.assertEqual((settings["FailedSessionDelay"], settings["MaxUserPollAccounts"], settings["UseAPOP"]),
                         ("1m", "5", "NO"))
        self.assertEqual(self.server_records(),
                         [["0", "*X-Original-To", "127.0.0.1:1", "fetch", "secret-pw", "3600", ""]])
        mode = os.stat(self.sites.server.path("Settings", "RPOP.data")).st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600)
        self.assertNotIn("secret-pw", page.text)
        fields = form_fields(page.text)
        self.assertEqual((fields["p000000"], fields["s000000"], fields["RPOPID"]), ("********", "X-Original-To",
                                                                                  ["0", "1"]))
        # Posting the page back as it stands keeps the stored password.
        self.assertEqual(result(self.admin.submit(SETTINGS, {}, button="Update")), "Updated")
        self.assertEqual(self.server_records()[0][4], "secret-pw")
        # The waiting-records monitor names the record as the system's, linked to this page.
        wait = self.admin.get("/Monitors/RPOPWait.html")
        self.assertIn('<A HREF="/Settings/RPOP.html" TARGET="_parent"><I>SYSTEM</I></A>', wait.text)
        self.assertIn("fetch@127.0.0.1:1", wait.text)
        self.assertIn("Records waiting: 1.", wait.text)
        self.assertIn("cannot allocate a stream", wait.text)

        # Refusals store nothing: a setting out of range, a row with a period but no host,
        # a row field missing.
        before = self.stored()
        refusals = [({"FailedConnectionDelay": "5"}, "Illegal Parameter Value"),
                    (self.row(1, 600, "u", "", "pw", header=""), "Illegal Parameter Value"),
                    (dict(self.row(1, 600, "u", "h.test", "pw", header=""), h000001=None), "Illegal Parameter Value"),
                    (self.row(1, 600, "u" * 60, "h.test", "pw", header=""), "Illegal Parameter Value"),
                    ({"f000000": "0", "a000001": "x", "h000001": "h.test", "f000001": "600",
                      "s000001": "x\x01y"}, "illegal symbols in a remote POP record"),
                    ({"h000000": "127.0.0.1:2"}, RETYPE)]
        for changes, text in refusals:
            with self.subTest(changes=changes):
                page = self.admin.submit(SETTINGS, changes, button="Update")
                self.assertEqual(result(page), text)
                self.assertEqual(self.stored(), before)
        # A new row with a user and host but "never" adds nothing; "never" on a record removes it.
        page = self.admin.submit(SETTINGS, self.row(1, 0, "u", "h.test", "pw", header=""), button="Update")
        self.assertEqual(result(page), "Updated")
        self.assertEqual(len(self.server_records()), 1)
        page = self.admin.submit(SETTINGS, {"f000000": "0"}, button="Update")
        self.assertEqual(self.server_records(), [])
        self.assertEqual(self.rows(page), "0")

    # The account page of WebAdmin: a record that polls, and both monitors.
    def test_account_page_record_polls_and_the_monitors_show_it(self):
        self.clear()
        good = pop3_script.Server(pop3_script.Script(messages=[("u1", message("fetched by the page"))]))
        self.addCleanup(good.close)
        hanging = pop3_script.Script(messages=[("h1", message("never comes"))],
                                     retr=lambda sock, stop: stop.wait(30))
        slow = pop3_script.Server(hanging)
        self.addCleanup(slow.close)
        path = "/Domains/%s/Account/ann/RPOP.html" % MAIN
        page = self.admin.get(path)
        self.assertIn("never", page.text)
        page = self.admin.submit(path, self.row(0, 3600, "remote", "127.0.0.1:%d" % good.port, "pop-pw"),
                                 button="Update")
        self.assertEqual(result(page), "Updated")
        self.assertNotIn("pop-pw", page.text)
        page = self.admin.submit("/Domains/%s/Account/bob/RPOP.html" % MAIN,
                                 self.row(0, 3600, "slowuser", "127.0.0.1:%d" % slow.port, "pw"), button="Update")
        self.assertEqual(result(page), "Updated")
        try:
            self.channels(5)
            self.assertTrue(wait_until(lambda: "fetched by the page" in self.inbox("ann"), 40), self.inbox("ann"))
            self.assertIn("PASS", good.script.sessions[0])

            # bob's poll hangs in RETR: the running-polls page shows it, linked to bob's page.
            def running():
                text = self.admin.get("/Monitors/RPOPPoll.html").text
                return text if "Polls running: 1." in text and "1 of 1" in text else None
            text = wait_until(running, 30)
            self.assertIsNotNone(text)
            self.assertIn('<A HREF="/Domains/*/Account/bob/RPOP.html" TARGET="_parent">bob</A>', text)
            self.assertIn("slowuser@127.0.0.1:%d" % slow.port, text)
            self.assertIn("retrieving a message", text)
            self.assertIn("Polls running: 1.", text)
            # The host gives up: the record waits with its error, shown in red.
            slow.close()

            def failed():
                text = self.admin.get("/Monitors/RPOPWait.html").text
                return text if 'BGCOLOR="#FFEEEE"' in text else None
            text = wait_until(failed, 30)
            self.assertIsNotNone(text)
            self.assertRegex(text, r'<TR BGCOLOR="#FFEEEE"><TD><A HREF="/Domains/\*/Account/bob/RPOP.html"')
            self.assertIn('BGCOLOR="#EEEEEE"><TD><A HREF="/Domains/*/Account/ann/RPOP.html"', text)
            # The account page shows the status column.
            page = self.admin.get(path)
            self.assertNotIn("Not Yet", page.text)
        finally:
            self.channels(0)
            self.clear()
        self.assertIn("Remote POP", self.admin.get("/Monitors/RPOP.html").text)

    # WebUser's page and the editors' rules.
    def test_webuser_page_and_the_editors_rules(self):
        self.clear()
        client, path = self.webuser("ann")
        page = client.get(path)
        self.assertEqual(page.status, 200)
        self.assertIn("FormToken", page.text)
        token = form_token(page.text)
        cases = [("127.0.0.2", "polling accounts on the same server is not allowed"),
                 ("127.0.0.1:110", "polling accounts on the same server is not allowed"),
                 ("198.51.100.1:25", "only port 110 may be polled")]
        for host, text in cases:
            with self.subTest(host=host):
                answer = client.post(path, self.user_form(0, 3600, "me", host, "pw"), token=token)
                self.assertEqual(result(answer), text)
                self.assertEqual(self.account_records("ann"), [])
        answer = client.post(path, self.user_form(0, 3600, "me", "198.51.100.1", "user-pw"), token=token)
        self.assertEqual(result(answer), "Updated")
        self.assertNotIn("user-pw", answer.text)
        self.assertEqual(self.account_records("ann"), [["0", "", "198.51.100.1", "me", "********", "3600", "",
                                                        "Not Yet"]])
        # Below the users' least period: the menu does not offer it, and the store raises it.
        self.assertNotIn('VALUE="60"', answer.text)
        fields = self.user_form(0, 60, "me", "198.51.100.1", "********")
        self.assertEqual(result(client.post(path, fields, token=form_token(answer.text))), "Updated")
        self.assertEqual(self.account_records("ann")[0][5], "900")

        # Without RPOPAllowed the page is read-only and a crafted post stores nothing.
        client, path = self.webuser("bob")
        page = client.get(path)
        self.assertNotIn("RPOPID", page.text)
        self.assertNotIn("Update", page.text)
        self.assertIn("colspan=0", page.text)
        answer = client.post(path, self.user_form(0, 3600, "me", "198.51.100.1", "pw"),
                             token=form_token(page.text))
        self.assertNotEqual(result(answer), "Updated")
        self.assertEqual(self.account_records("bob"), [])

        # Domain administrators: read-only without the right, port 110 only with it.
        self.command("SETACCOUNTRPOP cy@corp.test ((0, \"\", \"198.51.100.1\", u, \"cy-secret\", 3600, \"\"))")
        path = "/Admin/corp.test/Admin/Account/cy/RPOP.html"
        read_only = WebClient(self.sites.admin, user="da@corp.test", password="da-pw").get(path)
        self.assertEqual(read_only.status, 200)
        self.assertNotIn("RPOPID", read_only.text)
        self.assertIn("<TD>********</TD>", read_only.text)
        self.assertNotIn("cy-secret", read_only.text)
        editor = WebClient(self.sites.admin, user="dr@corp.test", password="dr-pw")
        answer = editor.submit(path, {"h000000": "198.51.100.1:2525", "p000000": "cy-new"}, button="Update")
        self.assertEqual(result(answer), "only port 110 may be polled")
        answer = editor.submit(path, {"h000000": "198.51.100.2:110", "p000000": "cy-new"}, button="Update")
        self.assertEqual(result(answer), "Updated")
        self.assertEqual(self.account_records("cy@corp.test")[0][2], "198.51.100.2:110")
        stored = read_plist(self.sites.server.path("Domains", "corp.test", "Settings", "RPOP.data"))
        self.assertEqual([r[2:5] for r in stored], [["198.51.100.2:110", "u", "cy-new"]])
        self.command("SETACCOUNTRPOP cy@corp.test ()")
        self.clear()

    def test_records_of_an_account_holding_server_rights_stay_with_their_holders(self):
        # The main domain's administrator may edit its accounts' records, but the postmaster
        # holds "Master", which that administrator lacks.
        self.clear()
        self.command('SETACCOUNTRPOP postmaster ((0, "", "198.51.100.1", pm, "pm-secret", 3600, ""))')
        self.addCleanup(self.command, "SETACCOUNTRPOP postmaster ()")
        before = self.account_records("postmaster")
        editor = WebClient(self.sites.admin, user="mr", password="mr-pw")
        answer = editor.submit("/Admin/%s/Admin/Account/postmaster/RPOP.html" % MAIN,
                               {"h000000": "198.51.100.9", "a000000": "taken"}, button="Update")
        self.assertEqual(result(answer), "you do not have the required access right")
        self.assertNotIn("RPOPID", answer.text)
        self.assertEqual(self.account_records("postmaster"), before)
        answer = editor.submit("/Admin/%s/Admin/Account/bob/RPOP.html" % MAIN,
                               self.row(0, 3600, "u", "198.51.100.2", "pw"), button="Update")
        self.assertEqual(result(answer), "Updated")
        self.assertEqual(self.account_records("bob")[0][2], "198.51.100.2")
        self.clear()

    # Text beyond ASCII: WebAdmin's pages are ISO-8859-1, WebUser's UTF-8, typed in a browser.
    def test_non_ascii_texts_typed_on_one_site_survive_a_post_from_either(self):
        self.clear()
        self.addCleanup(self.clear)
        records = self.sites.server.path("Accounts", "Settings", "RPOP.data")

        def stored():
            return sorted(r[2:6] for r in read_plist(records) if r[1] == "ann")

        def utf8(text):
            return text.encode().decode("latin-1")

        def users(tab):
            return sorted(tab.evaluate("Array.from(document.querySelectorAll('input[name^=a]'))"
                                       ".map(e => e.value)"))

        # A record whose user was written in Latin-1 (by the command interface, say).
        self.command('SETACCOUNTRPOP ann ((0, "", "198.51.100.3", "j\xf6rg", "old-pw", 3600, ""))')
        legacy = ["198.51.100.3", "j\xf6rg", "old-pw", "3600"]
        browser = Browser().start()
        try:
            admin = browser.page(authorization=("postmaster", self.sites.password))
            path = "http://127.0.0.1:%d/Domains/%s/Account/ann/RPOP.html" % (self.sites.admin, MAIN)
            click = "document.querySelector('input[name=Update]').click(); 1"
            # Posted back unchanged from WebAdmin, it stays as it was.
            self.assertEqual(admin.open(path), 200)
            admin.evaluate(click)
            admin.wait_for("document.body.innerText.includes('Updated')")
            self.assertEqual(stored(), [legacy])

            # Typed on WebAdmin: stored in UTF-8, and shown there as typed.
            self.assertEqual(admin.open(path), 200)
            for name, text in (("a000001", "müller"), ("h000001", "198.51.100.4"), ("p000001", "pässwörd")):
                admin.evaluate("document.getElementsByName(%s)[0].focus(); 1" % json.dumps(name))
                admin.send("Input.insertText", {"text": text})
            admin.evaluate("document.getElementsByName('f000001')[0].value = '3600'; 1")
            admin.evaluate(click)
            admin.wait_for("document.body.innerText.includes('Updated')")
            both = sorted([legacy, ["198.51.100.4", utf8("müller"), utf8("pässwörd"), "3600"]])
            self.assertEqual(stored(), both)
            self.assertEqual(users(admin), ["", "jörg", "müller"])
            self.assertEqual(admin.open("http://127.0.0.1:%d/Monitors/RPOPWait.html" % self.sites.admin), 200)
            for shown in ("jörg@198.51.100.3", "müller@198.51.100.4"):
                self.assertIn(shown, admin.evaluate("document.body.innerText"))

            # The user's page shows both and posts them back as the same records, passwords kept.
            user = browser.page()
            user.webuser_login("http://127.0.0.1:%d" % self.sites.user, "ann", "ann-pw")
            user.open(user.evaluate("location.href").replace("Hello.html", "RPOP.html"))
            self.assertEqual(users(user), ["", "jörg", "müller"])
            user.evaluate(click)
            user.wait_for("document.body.innerText.includes('Updated')")
            self.assertEqual(stored(), both)
            self.assertEqual(admin.errors() + user.errors(), [])
        finally:
            browser.stop()

    # A row shows "********" for its password: edited to another user or host it is a new
    # record, which must not poll with the mark as its password.
    def test_a_row_edited_to_another_user_or_host_needs_its_password_typed(self):
        self.clear()
        self.addCleanup(self.clear)
        records = self.sites.server.path("Accounts", "Settings", "RPOP.data")

        def stored():
            return [r[2:5] for r in read_plist(records) if r[1] == "ann"]

        self.command('SETACCOUNTRPOP ann ((0, "", "198.51.100.5", "old-user", "old-pw", 3600, ""))')
        original = [["198.51.100.5", "old-user", "old-pw"]]
        click = "document.querySelector('input[name=Update]').click(); 1"

        def edit(tab, changes):
            for name, text in changes:
                tab.evaluate("var e = document.getElementsByName(%s)[0]; e.focus(); e.select(); 1" % json.dumps(name))
                tab.send("Input.insertText", {"text": text})
            tab.evaluate(click)

        browser = Browser().start()
        try:
            admin = browser.page(authorization=("postmaster", self.sites.password))
            path = "http://127.0.0.1:%d/Domains/%s/Account/ann/RPOP.html" % (self.sites.admin, MAIN)
            user = browser.page()
            user.webuser_login("http://127.0.0.1:%d" % self.sites.user, "ann", "ann-pw")
            user_path = user.evaluate("location.href").replace("Hello.html", "RPOP.html")
            for name, tab, url in (("webadmin", admin, path), ("webuser", user, user_path)):
                for field, text in (("a000000", "new-user"), ("h000000", "198.51.100.6")):
                    with self.subTest(page=name, field=field):
                        self.assertEqual(tab.open(url), 200)
                        edit(tab, [(field, text)])
                        tab.wait_for("document.body.innerText.includes(%s)" % json.dumps(RETYPE))
                        self.assertEqual(stored(), original)
                        # The page shows the record as stored, still with its mark.
                        shown = tab.evaluate("[document.getElementsByName('a000000')[0].value,"
                                             " document.getElementsByName('h000000')[0].value,"
                                             " document.getElementsByName('p000000')[0].value]")
                        self.assertEqual(shown, ["old-user", "198.51.100.5", "********"])
                        tab.screenshot(os.path.join(SHOTS, "rpop-retype-%s-%s.png" % (name, field)))
                # Unchanged, the mark keeps the stored password.
                self.assertEqual(tab.open(url), 200)
                tab.evaluate(click)
                tab.wait_for("document.body.innerText.includes('Updated')")
                self.assertEqual(stored(), original)
            # With the password typed, the edited row is stored with it.
            self.assertEqual(admin.open(path), 200)
            edit(admin, [("a000000", "new-user"), ("p000000", "new-pw")])
            admin.wait_for("document.body.innerText.includes('Updated')")
            self.assertEqual(stored(), [["198.51.100.5", "new-user", "new-pw"]])
            self.assertEqual(admin.errors() + user.errors(), [])
        finally:
            browser.stop()

    # GET, token-less POST and hostile values.
    def test_get_tokenless_post_and_hostile_values(self):
        self.clear()
        before = self.stored()
        self.admin.get(SETTINGS + "?Update=1&RPOPID=0&f000000=600&a000000=x&h000000=h.test&p000000=&s000000=")
        self.assertEqual(self.admin.post(SETTINGS, dict(Update="1", RPOPID="0", f000000="600", a000000="x",
                                                        h000000="h.test", p000000="", s000000="")).status, 403)
        self.admin.get("/Domains/%s/Account/ann/RPOP.html?Update=1&RPOPID=0&f000000=600&a000000=x"
                       "&h000000=h.test&p000000=" % MAIN)
        self.assertEqual(self.stored(), before)
        self.assertEqual(self.account_records("ann"), [])

        # Hostile users, hosts and header names are stored as given and shown as text.
        changes = {"RPOPID": [str(n) for n in range(len(HOSTILE) + 1)]}
        for n, value in enumerate(HOSTILE):
            changes.update(self.row(n, 3600, value[:59], value[:64], "", header=value[:64].rstrip(":")))
        page = self.admin.get(SETTINGS)
        fields = form_fields(page.text)
        fields.pop("FormToken", None)
        fields.update({k: v for k, v in changes.items() if v is not None})
        for n in range(len(HOSTILE) + 1):
            fields.setdefault("f%06d" % n, "0")
            for letter in "ahps":
                fields.setdefault("%s%06d" % (letter, n), "")
        fields["Update"] = "Update"
        answer = self.admin.post(SETTINGS, fields, token=form_token(page.text))
        self.assertEqual(result(answer), "Updated")
        self.assertEqual(len(self.server_records()), len(HOSTILE))
        wait = self.admin.get("/Monitors/RPOPWait.html")
        for value in HOSTILE:
            with self.subTest(value=value):
                self.assertIn(escaped(value[:59]) + "@" + escaped(value[:64]), wait.text)
                self.assertIn('VALUE="%s"' % escaped(value[:64]), answer.text)
        browser = Browser().start()
        try:
            tab = browser.page(authorization=("postmaster", self.sites.password))
            for name, path in (("settings", SETTINGS), ("wait", "/Monitors/RPOPWait.html"),
                               ("poll", "/Monitors/RPOPPoll.html"), ("monitor", "/Monitors/RPOP.html"),
                               ("account", "/Domains/%s/Account/ann/RPOP.html" % MAIN)):
                with self.subTest(page=name):
                    served = self.admin.get(path)
                    self.assert_tidy(served.body)
                    self.assertEqual(tab.open("http://127.0.0.1:%d%s" % (self.sites.admin, path)), 200)
                    self.assertEqual(tab.evaluate("typeof window.%s" % SCRIPT_FLAG), "undefined")
                    self.assertEqual(tab.evaluate("document.scripts.length"), 0)
                    tab.screenshot(os.path.join(SHOTS, "webadmin-rpop-%s.png" % name))
            self.assertEqual(tab.errors(), [])
            tab.close()
        finally:
            browser.stop()
        self.clear()


if __name__ == "__main__":
    unittest.main()
