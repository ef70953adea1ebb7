"""The mail modules' settings pages on the real server (WebAdmin over http.client): Router,
LOCAL, PIPE, SMTP and the outgoing schedule. Each gets a table of submissions (valid, each
invalid field, mixed): a valid one takes effect at once and is stored, a refused one stores
nothing and shows its error; GET and token-less POST of every action change nothing."""

import glob
import imaplib
import os
import re
import shutil
import smtplib
import socket
import tempfile
import time
import unittest
import urllib.parse

from pelum_forms import form_fields
from pelum_hostile import HOSTILE, escaped
from pelum_plist import read_plist
from pelum_server import free_port, wait_until
from pelum_web import WebClient, WebSites, form_token

MAIN = "main.test"


class MailSettingsPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites()
        cls.smtp, cls.imap = free_port(), free_port()
        server = cls.sites.server
        server.write_settings("IMAP", {"Listener": {
            "MaxInputChannels": "5", "Ports": [{"PortNumber": str(cls.imap), "PortAddress": "127.0.0.1"}]}})
        server.write_settings("Main", {"DomainName": MAIN})
        server.write_settings("SMTP", {"VerifyReturnPath": "nobody", "Listener": {
            "MaxInputChannels": "5", "Ports": [{"PortNumber": str(cls.smtp), "PortAddress": "127.0.0.1"}]}})
        cls.sites.start()
        cls.sites.cli("CREATEACCOUNT ann {Password = ann-pw;}", "CREATEACCOUNT setter {Password = set-pw;}",
                      "SETACCOUNTRIGHTS setter (ServerSettings)")
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        cls.setter = WebClient(cls.sites.admin, user="setter", password="set-pw")
        cls.folders = []

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()
        for folder in cls.folders:
            shutil.rmtree(folder, ignore_errors=True)

    # Helpers.
    def submit(self, path, changes, drop=(), client=None):
        """Posts the page's settings form as a browser would, with the changes."""
        client = client or self.admin
        page = client.get(path)
        self.assertEqual(page.status, 200, path)
        fields = form_fields(page.text, "Update")
        fields.update(changes)
        for name in drop:
            fields.pop(name, None)
        fields["Update"] = "Update"
        return client.post(path, fields, token=form_token(page.text))

    def settings(self, name):
        path = self.sites.server.path("Settings", name + ".settings")
        return read_plist(path) if os.path.exists(path) else {}

    def stored(self):
        """Every settings and data file of the base, as bytes."""
        files = {}
        for path in sorted(glob.glob(self.sites.server.path("Settings", "*"))):
            if path.endswith((".settings", ".data")) and not path.endswith("WebFormKey.data"):
                with open(path, "rb") as f:
                    files[os.path.basename(path)] = f.read()
        return files

    def inbox(self, account):
        path = self.sites.server.path("Accounts", account + ".macnt", "INBOX.mbox")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="latin-1") as f:
            return f.read()

    def send(self, recipients, subject):
        with smtplib.SMTP("127.0.0.1", self.smtp, timeout=30) as client:
            client.sendmail("someone@outside.test", recipients,
                            "From: someone@outside.test\r\nSubject: %s\r\n\r\nbody\r\n" % subject)

    def assertRefused(self, page, text="Illegal Parameter Value"):
        self.assertEqual(page.status, 200)
        self.assertIn("#CC0000>" + text, page.text)

    def test_router_table_test_lines_and_refused_tables(self):
        path = "/Settings/Router.html"
        page = self.admin.get(path)
        self.assertIn("&lt;root&gt;    = postmaster", page.text)
        table = form_fields(page.text, "Update")["Router"]
        page = self.submit(path, {"Router": "<boss> = ann\n" + table})
        self.assertIn(">Updated<", page.text)
        self.assertIn("&lt;boss&gt; = ann", page.text)
        self.send(["boss@" + MAIN], "routed by the page")
        self.assertTrue(wait_until(lambda: "routed by the page" in self.inbox("ann"), 30))

        # A table that does not parse changes nothing and shows where it stopped.
        before = self.stored()
        page = self.submit(path, {"Router": "<x> = y\nbad line here\n"})
        self.assertRefused(page, "&#39;=&#39; is missing")
        self.assertIn("bad *ERROR*line here", page.text)
        page = self.submit(path, {"Router": "<x> = \n"})
        self.assertRefused(page, "syntax error")
        self.assertEqual(self.stored(), before)
        self.assertIn("Routed to LOCAL host ann", self.route_line(1, "boss"))

        # The test lines, every value escaped.
        self.assertEqual(self.route_line(0, "Ann <a@b.example>"), "Address a at b.example, comment: Ann")
        self.assertEqual(self.route_line(0, "<<<"), "incorrect E-mail address")
        self.assertEqual(self.route_line(1, "x@[1.2.3]"), "Rejected with SYSTEM: bad IP address format")
        for hostile in HOSTILE:
            with self.subTest(hostile=hostile):
                line = self.route_line(0, hostile, raw=True)
                self.assertNotIn("<script", line)
                self.assertNotIn("<img", line)
                self.assertNotIn("<b>", line)

    def route_line(self, kind, address, raw=False):
        query = urllib.parse.urlencode({"Test": "Test", "TestType": str(kind), "TestAddress": address})
        text = self.admin.get("/Settings/Router.html?" + query).text
        line = text.split("</FORM>")[-1].split("<P>", 1)[1].split("</P>", 1)[0]
        return line if raw else line.replace("&lt;", "<").replace("&gt;", ">").replace("&#39;", "'")

    def test_a_settings_file_that_cannot_be_written_is_the_page_s_error(self):
        # The file's name held by a folder: the rename that replaces the file fails, as the
        # write does on a full disk.
        for name in ("Router", "SMTP"):
            with self.subTest(name):
                file = self.sites.server.path("Settings", name + ".settings")
                had = os.path.exists(file)
                if had:
                    os.rename(file, file + ".kept")
                os.makedirs(os.path.join(file, "inside"))
                try:
                    page = self.submit("/Settings/%s.html" % name, {})
                    self.assertRefused(page, "directory cannot be opened for i/o")
                finally:
                    shutil.rmtree(file)
                    if had:
                        os.rename(file + ".kept", file)

    def test_local_settings_table(self):
        path = "/Settings/LOCAL.html"
        page = self.submit(path, {"MaxChannels": "3", "QuotaEnabled": "1", "PercentQuotaAlert": "80",
                                  "EnvelopeField": "  X-Envelope-To:  ", "A000000": "Chief", "I000000": "ann"})
        self.assertIn(">Updated<", page.text)
        stored = self.settings("LOCAL")
        self.assertEqual((stored["MaxChannels"], stored["PercentQuotaAlert"], stored["EnvelopeField"]),
                         ("3", "80", "X-Envelope-To"))
        self.assertEqual(stored["GlobalAliases"], {"chief": "ann"})
        # One deliverer waits for mail; more start as it comes, up to the maximum. An extra one
        # that an earlier test's mail started under load ends after its 60 s idle.
        def deliverers():
            m = re.search(r"Running deliverers: \d+\.", self.admin.get("/Monitors/LOCALStore.html").text)
            return m.group(0) if m else None
        self.assertTrue(wait_until(lambda: deliverers() == "Running deliverers: 1.", 75), deliverers())

        def channels():
            return self.admin.get(path).text.split('NAME="MaxChannels"')[1].split("</SELECT>")[0]
        self.assertIn('<OPTION VALUE="3" SELECTED>', channels())
        # The alias routes at once, and the alias rows end with one empty row.
        self.assertIn("Routed to LOCAL host ann", self.route_line(1, "chief@" + MAIN))
        self.assertIn('NAME="A000001" VALUE=""', page.text)

        before = self.stored()
        refused = [
            ({"PercentFull": "101"}, "Illegal Parameter Value"),
            ({"WaitIfFull": "-5"}, "Illegal Parameter Value"),
            ({"WaitIfDisabled": "2592001"}, "Illegal Parameter Value"),
            ({"EnvelopeField": "X Bad"}, "Illegal Parameter Value"),
            ({"EnvelopeField": ""}, "Illegal Parameter Value"),
            ({"EnvelopeField": "X-R\u00e9el-To"}, "Illegal Parameter Value"),
            ({"QuotaAlertText": "over\x01quota"}, "control characters are not allowed"),
            ({"QuotaAlertText": "x" * 200}, "Illegal Parameter Value"),
            ({"MaxChannels": "51"}, "Illegal Parameter Value"),
            ({"Detailing": "9"}, "Illegal Parameter Value"),
            ({"DirectMailboxes": "2"}, "Illegal Parameter Value"),
            ({"A000001": "boss\x7f", "I000001": "ann", "GlobalAliases": ["0", "1"]}, "control characters are not allowed"),
            # Mixed: the valid change goes with the refused one.
            ({"MaxChannels": "5", "PercentFull": "abc"}, "Illegal Parameter Value"),
        ]
        for changes, error in refused:
            with self.subTest(changes=changes):
                page = self.submit(path, changes)
                self.assertRefused(page, error)
                self.assertEqual(self.stored(), before)
        self.assertIn('<OPTION VALUE="3" SELECTED>', channels())
        # A refused text comes back as posted.
        page = self.submit(path, {"EnvelopeField": "X Bad", "QuotaAlertText": "<b>full</b>"})
        self.assertIn('VALUE="&lt;b&gt;full&lt;/b&gt;"', page.text)

        # Without the box the alerts are off, and the menu shows 95.
        page = self.submit(path, {"PercentQuotaAlert": "80"}, drop=("QuotaEnabled",))
        self.assertEqual(self.settings("LOCAL")["PercentQuotaAlert"], "-1")
        self.assertIn('NAME="QuotaEnabled" VALUE="1">', page.text)
        self.assertIn('<OPTION VALUE="95" SELECTED>', page.text.split('NAME="PercentQuotaAlert"')[1])
        self.submit(path, {"MaxChannels": "1"})

    def test_local_quota_alert_level_reaches_the_accounts(self):
        self.sites.cli("CREATEACCOUNT quota {Password = quota-pw; MaxAccountSize = 10K;}")
        self.send(["quota@" + MAIN], "filler " + "x" * 6000)
        self.assertTrue(wait_until(lambda: "filler" in self.inbox("quota"), 30))
        self.assertEqual(self.alerts(), [])
        page = self.submit("/Settings/LOCAL.html", {"QuotaEnabled": "1", "PercentQuotaAlert": "50",
                                                    "QuotaAlertText": "quota alert from the page"})
        self.assertIn(">Updated<", page.text)
        self.assertEqual(self.alerts(), [b"[ALERT] quota alert from the page"])

    def alerts(self):
        client = imaplib.IMAP4("127.0.0.1", self.imap)
        try:
            client.login("quota", "quota-pw")
            return [line for line in client.untagged_responses.get("OK", []) if line.startswith(b"[ALERT]")]
        finally:
            client.logout()

    def test_pipe_folder_and_user_are_the_master_s(self):
        path = "/Settings/PIPE.html"
        folder = tempfile.mkdtemp(prefix="pelum-apps-")
        open_folder = tempfile.mkdtemp(prefix="pelum-open-")
        self.folders += [folder, open_folder]
        os.chmod(folder, 0o755)
        os.chmod(open_folder, 0o777)
        # A "ServerSettings" holder sees both read-only; posting either is refused.
        page = self.setter.get(path)
        self.assertEqual(page.status, 200)
        self.assertNotIn('NAME="AppDirectory"', page.text)
        before = self.stored()
        for field, value in (("AppDirectory", folder), ("ProgramUser", "daemon")):
            with self.subTest(field=field):
                page = self.submit(path, {field: value}, client=self.setter)
                self.assertRefused(page, "only an administrator with the Master right may change")
                self.assertEqual(self.stored(), before)
        page = self.submit(path, {"MaxChannels": "3"}, client=self.setter)
        self.assertIn(">Updated<", page.text)

        before = self.stored()
        refused = [
            ({"AppDirectory": "apps"}, "AppDirectory must be the absolute path"),
            ({"AppDirectory": open_folder}, "AppDirectory must be the absolute path"),
            ({"AppDirectory": folder + "/missing"}, "AppDirectory must be the absolute path"),
            ({"ProgramUser": "root"}, "ProgramUser must name an existing account"),
            ({"ProgramUser": "no-such-user-here"}, "ProgramUser must name an existing account"),
            ({"ExecTimeOut": "43201"}, "Illegal Parameter Value"),
            ({"PollInterval": "0"}, "Illegal Parameter Value"),
            ({"AppDirectory": folder, "MaxChannels": "99"}, "Illegal Parameter Value"),
        ]
        for changes, error in refused:
            with self.subTest(changes=changes):
                self.assertRefused(self.submit(path, changes), error)
                self.assertEqual(self.stored(), before)
        page = self.submit(path, {"AppDirectory": folder, "ProgramUser": "nobody", "MaxChannels": "2"})
        self.assertIn(">Updated<", page.text)
        stored = self.settings("PIPE")
        self.assertEqual((stored["AppDirectory"], stored["ProgramUser"], stored["MaxChannels"]), (folder, "nobody", "2"))
        self.assertTrue(wait_until(lambda: self.admin.get("/Monitors/PIPE.html").text.count("<TD>idle</TD>") == 2, 20))

    def test_smtp_settings_table(self):
        path = "/Settings/SMTP.html"
        listener = lambda: self.settings("SMTP")["Listener"]["MaxInputChannels"]  # noqa: E731
        page = self.submit(path, {"MaxInputChannels": "1", "HoldHosts": "a.test, b.test\r\nc.test",
                                  "ATRNPassword": "atrn-secret-1", "ChannelsPerHost": "3"})
        self.assertIn(">Updated<", page.text)
        stored = self.settings("SMTP")
        self.assertEqual((listener(), stored["HoldHosts"], stored["ATRNPassword"], stored["ChannelsPerHost"]),
                         ("1", ["a.test", "b.test", "c.test"], "atrn-secret-1", "3"))
        self.assertNotIn("atrn-secret-1", page.text)
        self.assertIn(">\na.test,b.test,c.test</TEXTAREA>", page.text)
        # The channel limit holds for real clients: a second session is turned away busy.
        first = smtplib.SMTP("127.0.0.1", self.smtp, timeout=30)
        try:
            self.assertEqual(self.greeting(), b"421 server busy, try later\r\n")
        finally:
            first.quit()
        # An empty password field keeps the password; the box removes it.
        self.submit(path, {"ATRNPassword": ""})
        self.assertEqual(self.settings("SMTP")["ATRNPassword"], "atrn-secret-1")
        self.submit(path, {"RemoveATRNPassword": "1"})
        self.assertNotIn("ATRNPassword", self.settings("SMTP"))
        # The relay box means "strangers may relay": a form without it keeps relaying closed.
        self.submit(path, {"RelayStrangers": "1"})
        self.assertEqual(self.settings("SMTP")["RelayStrangers"], "YES")
        self.submit(path, {}, drop=("RelayStrangers",))
        self.assertEqual(self.settings("SMTP")["RelayStrangers"], "NO")
        self.submit(path, {"HoldHosts": ""})
        self.assertEqual(self.settings("SMTP").get("HoldHosts"), None)

        before = self.stored()
        refused = [
            ({"ChannelsPerHost": "0"}, "Illegal Parameter Value"),
            ({"RecipientsLimit": "many"}, "Illegal Parameter Value"),
            ({"InputSizeLimit": "-7"}, "Illegal Parameter Value"),
            ({"VerifyReturnPath": "7"}, "Illegal Parameter Value"),
            ({"StartParallel": "5"}, "Illegal Parameter Value"),
            ({"WakeupInterval": "30"}, "Illegal Parameter Value"),
            ({"MaxInputChannels": "100001"}, "Illegal Parameter Value"),
            ({"HoldHosts": "good.test bad\x7f.test"}, "a host name holds characters other than printable ASCII"),
            ({"BackupServer": "backup\x01.test"}, "control characters are not allowed"),
            ({"ATRNPassword": "x" * 100}, "Illegal Parameter Value"),
            ({"MaxInputChannels": "5", "DelayFailedTime": "259201"}, "Illegal Parameter Value"),
        ]
        for changes, error in refused:
            with self.subTest(changes=changes):
                self.assertRefused(self.submit(path, changes), error)
                self.assertEqual(self.stored(), before)
        self.submit(path, {"MaxInputChannels": "5"})
        self.assertEqual(listener(), "5")
        first = smtplib.SMTP("127.0.0.1", self.smtp, timeout=30)
        try:
            self.assertTrue(self.greeting().startswith(b"220 "))
        finally:
            first.quit()

    def greeting(self):
        with socket.create_connection(("127.0.0.1", self.smtp), timeout=30) as connection:
            try:
                return connection.recv(200)
            except ConnectionResetError:
                return b""

    def test_schedule_table(self):
        path = "/Settings/TCPSchedule.html"
        page = self.admin.get(path)
        self.assertEqual(form_fields(page.text, "Update")["Elem"], ["0", "1"])
        # Line 0 becomes Tuesdays 08:00-18:00; the empty "Never" row adds nothing.
        page = self.submit(path, {"w0": "1", "f0": "28800", "t0": "64800", "p0": "3600"})
        self.assertIn(">Updated<", page.text)
        self.assertEqual(self.settings("TCPSchedule")["Table"],
                         [{"From": "8h", "Till": "18h", "Period": "1h", "WeekDay": "Tuesday"}])
        before = self.stored()
        for changes in ({"p0": "604801"}, {"f0": "-1"}, {"w0": "11"}, {"t0": "x"}, {"w0": "2", "Elem": ["0", "x"]}):
            with self.subTest(changes=changes):
                self.assertRefused(self.submit(path, changes))
                self.assertEqual(self.stored(), before)
        self.submit(path, {"w0": "9", "f0": "0", "t0": "0", "p0": "0"})
        self.assertNotIn("Table", self.settings("TCPSchedule"))

    def test_get_and_tokenless_posts_change_nothing(self):
        folder = tempfile.mkdtemp(prefix="pelum-apps-")
        self.folders.append(folder)
        actions = [
            ("/Settings/Router.html", {"Update": "1", "Router": "<t> = ann\n"}),
            ("/Settings/LOCAL.html", {"Update": "1", "MaxChannels": "7", "PercentFull": "50"}),
            ("/Settings/PIPE.html", {"Update": "1", "MaxChannels": "9", "AppDirectory": folder}),
            ("/Settings/SMTP.html", {"Update": "1", "RelayStrangers": "1", "ChannelsPerHost": "9"}),
            ("/Settings/TCPSchedule.html", {"Update": "1", "Elem": "0", "w0": "10"}),
            ("/Monitors/Queue.html", {"Remove": "1", "DMsg": "1"}),
            ("/Monitors/LOCALHost/ann.html", {"Release": "1"}),
            ("/Monitors/SMTPHost/x.test.html", {"Reject": "1", "RejText": "gone"}),
        ]
        before = self.stored()
        for path, fields in actions:
            with self.subTest(path=path):
                got = self.admin.get(path + "?" + urllib.parse.urlencode(fields))
                self.assertNotIn(">Updated<", got.text)
                posted = self.admin.post(path, fields)
                self.assertEqual(posted.status, 403)
                self.assertEqual(self.stored(), before)
        # The pages need their rights: a settings holder sees no monitor, nobody sees anything.
        self.assertEqual(self.setter.get("/Monitors/Queue.html").status, 401)
        self.assertEqual(WebClient(self.sites.admin).get("/Settings/LOCAL.html").status, 401)


if __name__ == "__main__":
    unittest.main()
