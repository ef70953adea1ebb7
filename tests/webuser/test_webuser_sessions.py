"""WebUser sessions on the real server through http.client and curl: the login (by POST from
this site only, one answer for unknown names and wrong passwords), the session realms with every
refused look-up as a table, logout, the four SNMP counters (snmpget), the WebUser settings and
monitor pages, CGI, redirects of signed links, hostile paths, and session IDs that name another
server."""

import hashlib
import hmac
import html.parser
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from pelum_plist import read_plist
from pelum_server import MailServer, free_port, wait_until
from pelum_web import ConnectionCounter, WebClient, WebSites, form_token

PEER = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "..", "shared", "tools", "ssl3peer", "openssl")
if not os.access(PEER, os.X_OK):
    PEER = "/work/shared/tools/ssl3peer/openssl"
JUMP = re.compile(r'URL=/Session/([^/"]+)/([^"]+)"')
SNMP_BASE = "1.3.6.1.4.1.32473.2.1.3."


def code_of(address):
    """The 7-letter server code of a dotted IPv4 address."""
    value = int.from_bytes(socket.inet_aton(address), "big")
    letters = ""
    for _ in range(7):
        letters = chr(97 + value % 26) + letters
        value //= 26
    return letters


class FormFields(html.parser.HTMLParser):
    """The fields of a page's forms in order: inputs with their values, menus with their
    selected (else first) option."""

    def __init__(self):
        super().__init__()
        self.fields = []
        self.menu = None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "input" and attrs.get("type", "text").lower() in ("text", "hidden", "password"):
            self.fields.append((attrs.get("name"), attrs.get("value", "")))
        elif tag == "select":
            self.menu = [attrs.get("name"), None, None]
        elif tag == "option" and self.menu is not None:
            if self.menu[1] is None:
                self.menu[1] = attrs.get("value")
            if "selected" in attrs:
                self.menu[2] = attrs.get("value")

    def handle_endtag(self, tag):
        if tag == "select" and self.menu is not None:
            name, first, chosen = self.menu
            self.fields.append((name, chosen if chosen is not None else first))
            self.menu = None


def row_key(letter, index):
    """The field name of a settings row: the index + 1000000, its first digit the letter."""
    return letter + str(1000000 + index)[1:]


class WebUserSessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.recorder = ConnectionCounter("127.0.0.2")
        cls.snmp = free_port()
        cls.sites = sites = WebSites().start()
        sites.server.write_settings("Main", {"SNMPPortNumber": str(cls.snmp), "SNMPPassword": "c0m"})
        sites.server.write_settings("Cluster", {"HTTPUserPort": str(cls.recorder.port)})
        sites.restart()
        sites.cli("CREATEDOMAIN example.test",
                  "CREATEACCOUNT ann@example.test {Password = ann-pw;}",
                  "CREATEACCOUNT set {Password = set-pw;}",
                  "SETACCOUNTRIGHTS set (ServerSettings)")
        cls.settings_file = sites.server.path("Settings", "WebUser.settings")
        # The settings page before anything was stored.
        cls.first_settings = cls.master().get("/Settings/WebUser.html")
        cls.first_settings_by_set = WebClient(sites.admin, user="set", password="set-pw").get("/Settings/WebUser.html")
        cls.file_at_start = os.path.exists(cls.settings_file)

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()
        cls.recorder.close()

    @classmethod
    def master(cls):
        return WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)

    def user(self, source=None):
        return WebClient(self.sites.user, host_header="example.test", source=source)

    def login(self, client=None, name="ann", password="ann-pw", headers=None):
        """(client, session ID, start page) of a login by the form."""
        client = client or self.user()
        page = client.post("/", {"username": name, "password": password}, headers=headers)
        found = JUMP.search(page.text)
        return client, (found.group(1) if found else None), (found.group(2) if found else page)

    def stored(self):
        with open(self.settings_file, "rb") as f:
            return f.read()

    def log(self, pattern):
        return re.findall(pattern, self.sites.server.log_text(), re.M)

    def logged(self, pattern):
        """The lines a step has logged: the log is written behind the sessions, so wait a moment."""
        return wait_until(lambda: self.log(pattern), 10) or []

    def snmpget(self, *numbers):
        run = subprocess.run(["snmpget", "-On", "-m", "", "-t", "1", "-r", "2", "-v", "2c", "-c", "c0m",
                              "127.0.0.1:%d" % self.snmp] + [SNMP_BASE + "%d.0" % n for n in numbers],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        return [int(line.rsplit(" ", 1)[1]) for line in run.stdout.strip().splitlines()]

    def settings_form(self, client, **changes):
        """The settings page's fields as the form would post them, with changes, and the token."""
        page = client.get("/Settings/WebUser.html")
        fields = FormFields()
        fields.feed(page.text)
        body = [(name, value) for name, value in fields.fields if name != "FormToken" and name not in changes]
        body.append(("Update", "Update"))
        body += list(changes.items())
        return body, form_token(page.text)

    def post_settings(self, client, **changes):
        body, token = self.settings_form(client, **changes)
        body.append(("FormToken", token))
        encoded = urllib.parse.urlencode(body).encode("latin-1")
        return client.request("POST", "/Settings/WebUser.html", body=encoded,
                              headers={"Content-Type": "application/x-www-form-urlencoded"})

    # --- Login and the session realms ---------------------------------------------------------

    def test_login_and_the_session_realms(self):
        client, sid, target = self.login()
        self.assertIsNotNone(sid, target)
        self.assertEqual(target, "Hello.html")
        self.assertRegex(sid, r"^\d+-[0-9A-Za-z]{20}$")
        number, token = sid.split("-")
        cookie = client.cookies["WebUser" + number]
        hello = client.get("/Session/%s/Hello.html" % sid)
        self.assertEqual(hello.status, 200)
        self.assertIn("as ann@example.test", hello.text)
        self.assertEqual(hello.header("Cache-Control"), "private")
        self.assertIn("script-src 'none'", hello.header("Content-Security-Policy"))
        self.assertEqual(client.get("/Account/Hello.html?SID=" + sid).status, 200)
        self.assertRegex(self.logged(r"WEB-%05d\(ann@example\.test\) logged in from \[127\.0\.0\.1\]$" % int(number))[0], "logged in")

        other = token[:7] + ("b" if token[7] == "a" else "a") + token[8:]
        refused = [
            ("a wrong token", "/Session/%s-%s/Hello.html" % (number, other), {"WebUser" + number: cookie}, None,
             "access token is incorrect"),
            ("a 19-character token", "/Session/%s-%s/Hello.html" % (number, token[:19]), {"WebUser" + number: cookie}, None, None),
            ("no cookie", "/Session/%s/Hello.html" % sid, {}, None, "session cookie is missing"),
            ("another cookie", "/Session/%s/Hello.html" % sid, {"WebUser" + number: "x" * 32}, None, "session cookie is missing"),
            ("another address", "/Session/%s/Hello.html" % sid, {"WebUser" + number: cookie}, "127.0.0.2",
             r"accesses from \[127\.0\.0\.2\]"),
        ]
        for what, path, cookies, source, logged in refused:
            with self.subTest(what):
                stranger = self.user(source)
                stranger.cookies = dict(cookies)
                before = len(self.log(r"WEB-%05d.*has been opened" % int(number)))
                page = stranger.get(path)
                self.assertEqual(page.status, 200)
                self.assertIn("Session ended", page.text)
                self.assertNotIn("ann@example.test", page.text)
                after = self.log(r"WEB-%05d.*has been opened.*" % int(number))
                if logged:
                    self.assertTrue(wait_until(lambda: any(re.search(logged, line) for line in
                                                          self.log(r"WEB-%05d.*has been opened.*" % int(number))[before:]), 5))
                else:
                    self.assertEqual(len(after), before)
        # None of them closed the session. A browser names the page it came from, ID and all,
        # and a recovery link's token may stand in that page's query.
        came_from = "http://example.test:%d/Session/%s/Mailboxes.html?Reset=rst-4711" % (self.sites.user, sid)
        self.assertEqual(client.get("/Session/%s/Hello.html" % sid, headers={"Referer": came_from}).status, 200)

        # Logout: a GET and a token-less POST change nothing; the form's POST closes.
        ask = client.get("/Session/%s/Bye.html" % sid)
        self.assertIn("Log out of ann@example.test", ask.text)
        self.assertEqual(client.post("/Session/%s/Bye.html" % sid, {"Logout": "1"}).status, 403)
        self.assertIn("as ann@example.test", client.get("/Session/%s/Hello.html" % sid).text)
        gone = client.post("/Session/%s/Bye.html" % sid, {"Logout": "1"}, token=form_token(ask.text))
        self.assertIn("has logged out", gone.text)
        self.assertIn("Max-Age=0", gone.header("Set-Cookie"))
        client.cookies["WebUser" + number] = cookie
        self.assertIn("Session ended", client.get("/Session/%s/Hello.html" % sid).text)
        self.assertTrue(wait_until(lambda: self.log(r"WEB-%05d\(ann@example\.test\) session with \[127\.0\.0\.1\] closed" % int(number)), 5))
        # The trace of every request line (the server logs all) keeps the ID's token out.
        log = self.sites.server.log_text()
        self.assertTrue(re.search(r"inp: GET /Session/\*\*\*/Hello\.html HTTP/1\.1", log))
        self.assertFalse(token in log, "the session's token is in the log")
        self.assertNotIn("rst-4711", log)
        self.assertIn("inp: Referer: http://example.test:%d/Session/***/Mailboxes.html?Reset=***"
                      % self.sites.user, log)

    def test_logins_refused(self):
        opened = self.snmpget(10)[0]
        client = self.user()
        # A password in the address, by GET or POST, opens nothing.
        for method in ("GET", "POST"):
            with self.subTest(method):
                page = client.request(method, "/?username=ann&password=ann-pw",
                                      body=b"" if method == "POST" else None,
                                      headers={"Content-Type": "application/x-www-form-urlencoded"} if method == "POST" else None)
                self.assertIn("a password is accepted only from the login form", page.text)
                self.assertIsNone(JUMP.search(page.text))
        # Another site's form.
        for headers in ({"Origin": "http://evil.example"}, {"Origin": "null"},
                        {"Referer": "http://evil.example/login.html"},
                        {"Origin": "http://example.test:1"}):
            with self.subTest(headers=headers):
                _, sid, page = self.login(headers=headers)
                self.assertIsNone(sid)
                self.assertIn("came from another site", page.text)
        self.assertEqual(self.snmpget(10)[0], opened)
        # The client's Host names no port: its default is the origin's.
        _, sid, _ = self.login(headers={"Origin": "http://example.test", "Referer": "http://example.test/"})
        self.assertIsNotNone(sid)

        # An unknown name and a wrong password: the same page (from addresses of their own, so
        # that neither waits for the other's delay).
        unknown = self.login(self.user("127.0.0.11"), name="nobody", password="x")[2]
        wrong = self.login(self.user("127.0.0.12"), name="ann", password="wrong")[2]
        self.assertEqual(unknown.status, wrong.status)
        self.assertEqual(unknown.body, wrong.body)
        self.assertIn("incorrect user name or password", wrong.text)
        self.assertIn("letter case counts", wrong.text)

        # A password longer than the form's field is no cut one with anything after it.
        self.sites.cli("CREATEACCOUNT long@example.test {Password = %s;}" % ("p" * 100))
        for typed, opens in (("p" * 100, True), ("p" * 100 + "x", False), ("p" * 100 + "-anything", False)):
            with self.subTest(length=len(typed)):
                _, sid, page = self.login(self.user(None if opens else "127.0.0.13"), name="long", password=typed)
                self.assertEqual(sid is not None, opens)
                if not opens:
                    self.assertEqual(page.body, wrong.body.replace(b"ann", b"long"))
        # One longer than the field but as long as an account's may be opens whole.
        self.sites.cli("CREATEACCOUNT longer@example.test {Password = %s;}" % ("q" * 150))
        for typed, opens in (("q" * 150, True), ("q" * 150 + "x", False), ("q" * 100, False)):
            with self.subTest(length=len(typed)):
                self.assertEqual(self.login(self.user(None if opens else "127.0.0.14"), name="longer",
                                            password=typed)[1] is not None, opens)

    def test_password_change_takes_no_password_cut_to_its_field(self):
        old = "o" * 99
        self.sites.cli("CREATEACCOUNT cut@example.test {Password = %s; PWDAllowed = YES;}" % old)
        client, sid, _ = self.login(self.user("127.0.0.32"), name="cut", password=old)
        base = "/Session/%s/" % sid
        token = form_token(client.get(base + "Settings.html").text)
        # The old one with more after it, and a new one longer than a login takes: both
        # refused, and the password stays.
        for fields, text in [({"OldPassword": old + "xy", "NewPassword1": "n1", "NewPassword2": "n1"}, "incorrect password"),
                             ({"OldPassword": old, "NewPassword1": "n" * 120, "NewPassword2": "n" * 120},
                              "incorrect password string")]:
            with self.subTest(text):
                page = client.post(base + "Settings.html", dict(fields, ModifyPassword="1"), token=token)
                self.assertIn(text, page.text)
                self.assertNotIn("Updated", page.text)
        self.assertIsNotNone(self.login(name="cut", password=old)[1])

    def test_wrong_old_passwords_wait_without_holding_the_session(self):
        # A wrong old password's answer waits its delay; meanwhile the session serves its pages.
        self.sites.cli("CREATEACCOUNT guess@example.test {Password = guess-pw;}")
        client, sid, _ = self.login(self.user("127.0.0.31"), name="guess", password="guess-pw")
        self.assertIsNotNone(sid)
        base = "/Session/%s/" % sid
        token = form_token(client.get(base + "Settings.html").text)
        answered, answers = [], {}

        def guess(number):
            own = self.user("127.0.0.31")
            own.cookies = dict(client.cookies)
            answers[number] = own.post(base + "Settings.html", {"OldPassword": "wrong%d" % number, "NewPassword1": "n1",
                                                                "NewPassword2": "n1", "ModifyPassword": "1"}, token=token)
            answered.append(number)

        guesses = [threading.Thread(target=guess, args=(n,)) for n in range(3)]
        for thread in guesses:
            thread.start()
        time.sleep(0.5)  # the guesses reach the server first
        page = client.get(base + "Hello.html")
        answered.append("page")
        for thread in guesses:
            thread.join(60)
        self.assertEqual(page.status, 200)
        self.assertEqual(answered[0], "page", answered)
        self.assertEqual(sorted(answers), [0, 1, 2])
        for answer in answers.values():
            self.assertIn("incorrect", answer.text)
        self.assertIn("guess@example.test", client.get(base + "Hello.html").text)

    @unittest.skipUnless(os.access(PEER, os.X_OK), "no SSL 3.0 peer")
    def test_cookies_on_the_secure_port(self):
        body = "username=ann&password=ann-pw"
        request = ("POST / HTTP/1.0\\r\\nHost: example.test\\r\\nContent-Type: application/x-www-form-urlencoded"
                   "\\r\\nContent-Length: %d\\r\\n\\r\\n%s" % (len(body), body))
        run = subprocess.run(
            "(printf '%s'; sleep 2) | timeout 30 %s s_client -provider legacy -provider default "
            "-connect 127.0.0.1:%d -ssl3 -cipher 'RC4-SHA:@SECLEVEL=0' -ign_eof -quiet"
            % (request, PEER, self.sites.user_secure), shell=True, capture_output=True, timeout=60)
        cookies = re.findall(rb"^Set-Cookie: (.*)\r$", run.stdout, re.M)
        paths = {re.search(rb"Path=(/\w+/)", value).group(1): value for value in cookies}
        self.assertEqual(sorted(paths), [b"/Account/", b"/Redirect/", b"/SRedirect/", b"/Session/"], run.stdout[:500])
        for path, value in paths.items():
            strict = path in (b"/Account/", b"/Session/")
            self.assertTrue(value.endswith(b"; HttpOnly; SameSite=%s; Secure" % (b"Strict" if strict else b"Lax")), value)

    def test_hostile_info_is_text(self):
        client, sid, _ = self.login()
        cases = [("<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"),
                 ("\"><img src=x onerror=alert(1)>", "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"),
                 ("^# ^@", "&#94;# &#94;@"),
                 ("javascript:alert('1')", "javascript:alert(&#39;1&#39;)")]
        for value, shown in cases:
            with self.subTest(value):
                page = client.get("/Session/%s/Hello.html?Info=%s" % (sid, urllib.parse.quote(value)))
                self.assertIn(shown, page.text)
                self.assertNotIn("<script", page.text)
                self.assertNotIn("<img", page.text)
                # The markers in it stay text: the session ID and name are not put there.
                self.assertNotIn("%s ann@" % sid, page.text)

    def test_counters_answer_snmpget(self):
        before = self.snmpget(1, 10, 11, 12)
        client, sid, _ = self.login()
        for _ in range(3):
            client.get("/Session/%s/Hello.html" % sid)
        after = self.snmpget(1, 10, 11, 12)
        self.assertEqual(after[1] - before[1], 1)   # one more session
        self.assertGreaterEqual(after[2] - before[2], 4)   # the login and three look-ups
        self.assertEqual(after[3], before[3])
        monitor = self.master().get("/Monitors/WebUser.html").text
        self.assertIn("Open sessions: %d." % after[0], monitor)
        walk = subprocess.run(["snmpwalk", "-On", "-m", "", "-v", "2c", "-c", "c0m",
                               "127.0.0.1:%d" % self.snmp, SNMP_BASE[:-1]], capture_output=True, text=True, timeout=30)
        self.assertEqual([line.split(" = ")[0] for line in walk.stdout.strip().splitlines()],
                         ["." + SNMP_BASE + "%d.0" % n for n in (1, 10, 11, 12)])

    def test_monitor_lists_sessions_without_their_ids(self):
        client, sid, _ = self.login()
        later = [self.login() for _ in range(2)]
        # The first session used again: the rows go least recently used first.
        client.get("/Session/%s/Hello.html" % sid)
        page = self.master().get("/Monitors/WebUser.html")
        self.assertEqual(page.status, 200)
        number, token = sid.split("-")
        self.assertIn("<TR><TD>%s</TD><TD>127.0.0.1</TD><TD NOWRAP>ann@example.test</TD>" % number, page.text)
        self.assertNotIn(token, page.text)
        self.assertNotIn(client.cookies["WebUser" + number], page.text)
        rows = re.findall(r"<TR><TD>(\d+)</TD><TD>127\.0\.0\.1</TD>", page.text)
        mine = [n for n in rows if n in [number] + [s.split("-")[0] for _, s, _ in later]]
        self.assertEqual(mine, [s.split("-")[0] for _, s, _ in later] + [number])
        self.assertIn("Open sessions: %d." % len(rows), page.text)
        self.assertNotIn("^U", page.text)

    # --- Settings ---------------------------------------------------------------------------------

    def test_settings_page(self):
        # No file: the defaults, one suffix row and one empty row; the folder editable by Master.
        self.assertFalse(self.file_at_start)
        first = self.first_settings.text
        self.assertIn('NAME="PersonalWebSitePrefix" VALUE="~"', first)
        self.assertIn('VALUE="htm"', first)
        self.assertIn('VALUE="text/html"', first)
        self.assertEqual(len(re.findall(r'NAME="FileExtensions"', first)), 2)
        self.assertRegex(first, r'(?s)<SELECT NAME="MaxSessions".*?<OPTION VALUE="10000" SELECTED>')
        self.assertIn('NAME="SystemCGIDirectory"', first)
        self.assertNotIn('NAME="SystemCGIDirectory"', self.first_settings_by_set.text)

        master = self.master()
        before = self.stored() if os.path.exists(self.settings_file) else None
        self.assertEqual(master.post("/Settings/WebUser.html", {"Update": "1", "MaxSessions": "5"}).status, 403)
        shown = master.get("/Settings/WebUser.html?Update=1&MaxSessions=5&PersonalWebSitePrefix=x")
        self.assertNotIn("Updated", shown.text)
        self.assertIn('NAME="PersonalWebSitePrefix" VALUE="~"', shown.text)
        self.assertEqual(self.stored() if os.path.exists(self.settings_file) else None, before)

        # A row added (lower-cased) and stored with every key but the log level, which the
        # server running with --LogAll shows as the forced 5 and does not write.
        index = len(re.findall(r'NAME="FileExtensions"', master.get("/Settings/WebUser.html").text)) - 1
        added = self.post_settings(master, **{row_key("e", index): "HTML", row_key("m", index): "Text/Html"})
        self.assertIn("Updated", added.text)
        stored = read_plist(self.settings_file)
        self.assertEqual(sorted(stored), sorted(["MaxSessions", "Timeout", "PersonalWebSitePrefix",
                                                 "SystemCGIDirectory", "FileExtensions", "CGIExtensions"]))
        self.assertEqual(stored["FileExtensions"], {"htm": "text/html", "html": "text/html"})
        # Emptying a row's type removes it.
        page = master.get("/Settings/WebUser.html").text
        row = re.search(r'NAME="(e\d+)" VALUE="html"', page).group(1)
        removed = self.post_settings(master, **{"m" + row[1:]: ""})
        self.assertIn("Updated", removed.text)
        self.assertEqual(read_plist(self.settings_file)["FileExtensions"], {"htm": "text/html"})

        # All or nothing: a refusal stores nothing and shows what was submitted.
        before = self.stored()
        folder = tempfile.mkdtemp(prefix="pelum-cgi-")
        os.chmod(folder, 0o755)
        writable = tempfile.mkdtemp(prefix="pelum-cgi-")
        os.chmod(writable, 0o777)
        cases = [
            (master, {"PersonalWebSitePrefix": "Files", "MaxSessions": "5"}, "must not be empty"),
            (master, {"PersonalWebSitePrefix": "", "MaxSessions": "5"}, "must not be empty"),
            (master, {"PersonalWebSitePrefix": "x" * 50}, "Illegal Parameter Value"),
            (master, {"PersonalWebSitePrefix": "a/b"}, "must not be empty"),
            (master, {"Timeout": "30", "MaxSessions": "5"}, "Illegal Parameter Value"),
            (master, {"SystemCGIDirectory": "relative/folder"}, "absolute paths"),
            (master, {"SystemCGIDirectory": writable}, "absolute paths"),
            (WebClient(self.sites.admin, user="set", password="set-pw"), {"SystemCGIDirectory": folder, "MaxSessions": "5"},
             "only a Master administrator"),
        ]
        for client, changes, error in cases:
            with self.subTest(changes=changes):
                page = self.post_settings(client, **changes)
                self.assertIn(error, page.text)
                self.assertEqual(self.stored(), before)
                if "PersonalWebSitePrefix" in changes and changes["PersonalWebSitePrefix"]:
                    self.assertIn('VALUE="%s"' % changes["PersonalWebSitePrefix"], page.text)
        # MaxSessions 99 (no menu choice) is taken; 0 refuses every login.
        self.assertIn("Updated", self.post_settings(master, MaxSessions="99").text)
        self.assertEqual(read_plist(self.settings_file)["MaxSessions"], "99")
        self.assertIn("Updated", self.post_settings(master, MaxSessions="0").text)
        try:
            _, sid, page = self.login()
            self.assertIsNone(sid)
            self.assertIn("Too many sessions open, please try later", page.text)
        finally:
            self.assertIn("Updated", self.post_settings(master, MaxSessions="10000").text)
        shutil.rmtree(folder)
        shutil.rmtree(writable)

    def test_cgi_programs_of_the_folder(self):
        folder = tempfile.mkdtemp(prefix="pelum-cgi-")
        os.chmod(folder, 0o755)
        program = os.path.join(folder, "hello.sh")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello %s' \"$QUERY_STRING\"\n")
        os.chmod(program, 0o755)
        try:
            self.assertIn("Updated", self.post_settings(self.master(), SystemCGIDirectory=folder).text)
            answer = self.user().get("/cgi-bin/hello.sh?x=1")
            self.assertEqual(answer.status, 200)
            self.assertEqual(answer.body, b"hello x=1")
            for path in ("/cgi-bin/..%2Fhello.sh", "/cgi-bin/missing.sh", "/cgi-bin/.hidden"):
                with self.subTest(path):
                    self.assertNotEqual(self.user().get(path).body, b"hello ")
        finally:
            self.post_settings(self.master(), SystemCGIDirectory="")
            shutil.rmtree(folder)

    # --- Redirects, paths and other servers ---------------------------------------------------

    def test_redirects_only_of_links_signed_for_the_readers_session(self):
        client, sid, _ = self.login()
        number = sid.split("-")[0]
        key = client.cookies["WebUserLink" + number]
        with open(self.sites.server.path("Settings", "WebFormKey.data")) as f:
            server_key = bytes.fromhex(f.read().strip())
        # The realms get a digest of the session's cookie, never the cookie itself.
        self.assertEqual(key, hmac.new(server_key, b"redirect\n" + client.cookies["WebUser" + number].encode(),
                                       hashlib.sha1).hexdigest())
        target = "example.org/page?x=1"
        signature = hmac.new(key.encode(), target.encode(), hashlib.sha1).hexdigest()
        signed = client.get("/Redirect/%s/%s" % (signature, target))
        self.assertIn('CONTENT="0; URL=http://example.org/page?x=1"', signed.text)
        secure = client.get("/SRedirect/%s/%s" % (signature, target))
        self.assertIn("URL=https://example.org/page?x=1", secure.text)
        # Passed on, the link sends nobody anywhere: not a stranger, not another session of the
        # same user, not a link signed by the server's key alone (anyone could have had one
        # made by mailing it to himself).
        other, _, _ = self.login()
        stranger = self.user()
        bare = hmac.new(server_key, target.encode(), hashlib.sha1).hexdigest()
        for who, reader, path in (("stranger", stranger, "/Redirect/%s/%s" % (signature, target)),
                                  ("ann's other session", other, "/Redirect/%s/%s" % (signature, target)),
                                  ("server key", client, "/Redirect/%s/%s" % (bare, target)),
                                  ("zeros", client, "/Redirect/%s/%s" % ("0" * 40, target)),
                                  ("unsigned", client, "/Redirect/example.org/page?x=1"),
                                  ("changed", client, "/Redirect/%s/%s&y=2" % (signature, target))):
            with self.subTest(who):
                page = reader.get(path)
                self.assertEqual(page.status, 200)
                self.assertNotIn("Refresh", page.text)
                self.assertIn("does not come from a page of this site", page.text)
                self.assertIn("http://example.org/page?x=1", page.text)

    def test_hostile_paths_find_nothing(self):
        domain = self.sites.server.path("Domains", "example.test")
        os.makedirs(os.path.join(domain, "WebUser"), exist_ok=True)
        with open(os.path.join(domain, "secret.html"), "w") as f:
            f.write("SECRET")
        with open(os.path.join(domain, "WebUser", ".hidden.html"), "w") as f:
            f.write("HIDDEN")
        client = self.user()
        for path in ("/Files/..%2Fsecret.html", "/Files/../secret.html", "/Files/%2E%2E%2Fsecret.html",
                     "/Files/.hidden.html", "/Files/%2Ehidden.html", "/Files/a%5Cb", "/Files/a%00b",
                     "/Guide/..%2F..%2FSettings%2FMain.settings", "/Guide/a/b", "/Help/.x", "/Help/%5Cx",
                     "/.hidden.html", "/%2Ehidden.html", "/..%2Fsecret.html"):
            with self.subTest(path):
                page = client.get(path)
                self.assertEqual(page.status, 404, page.text[:200])
                self.assertNotIn("SECRET", page.text)
                self.assertNotIn("HIDDEN", page.text)
        self.assertEqual(client.get("/~ann").status, 301)
        self.assertTrue(client.get("/~ann").header("Location").endswith("/~ann/"))

    def test_pages_that_are_only_read_refuse_changes(self):
        # The site's files, guide, help and public pages take no PUT, DELETE or MOVE: the client
        # is told so, and is neither left without an answer nor sent the page as if changed.
        client = self.user()
        for path in ("/Files/logo.gif", "/logo.gif", "/", "/default.html", "/Guide/", "/Help/",
                     "/Directory.html", "/Signup.html", "/Lists/", "/Redirect/example.org/"):
            self.assertNotEqual(client.get(path).status, 405, path)
            for method in ("PUT", "DELETE", "MOVE"):
                with self.subTest(method + " " + path):
                    answer = client.request(method, path, body=b"x")
                    self.assertEqual(answer.status, 405, answer.body[:200])
                    self.assertEqual(answer.header("Allow"), "GET, HEAD, POST")

    def test_session_ids_of_other_servers_go_nowhere(self):
        client, sid, _ = self.login()
        number = sid.split("-")[0]
        code = code_of("127.0.0.2")
        for path in ("/Session/%s-%s/Hello.html" % (sid, code), "/Account/Hello.html?SID=%s-%s" % (sid, code)):
            with self.subTest(path):
                page = client.get(path)
                self.assertEqual(page.status, 200)
                self.assertIn("Session ended", page.text)
        time.sleep(0.5)
        self.assertEqual(self.recorder.count, 0)
        self.assertTrue(self.logged(r"session of another server \[127\.0\.0\.2\] refused"))
        # The server's own code leads to the session itself.
        self.assertIn("as ann@example.test", client.get("/Session/%s-%s/Hello.html" % (sid, code_of("127.0.0.1"))).text)
        self.assertEqual(number, sid.split("-")[0])


class WebUserSettingsFile(unittest.TestCase):
    def test_a_bad_timeout_stops_the_start(self):
        server = MailServer()
        try:
            os.makedirs(server.path("Settings"), exist_ok=True)
            server.write_settings("WebUser", {"Timeout": "30s"})
            server.start(wait=False)
            self.assertNotEqual(server.wait(60), 0)
            self.assertIn("failed to restore the WebUser settings", server.log_text())
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
