"""The WebAdmin server-wide settings pages in the real server, from http.client with the form
helper: General, Obscure, Access, Strings and IPAddresses, each shown, submitted and read back
from its stored file; a table of submissions per page (valid, each refused field, a mixed one
that stores nothing); the effects real clients see (an IMAP channel limit, a custom IMAP
greeting, an SNMP port answering snmpget); who may set the external authenticator; and every
action refused without its form token or by GET."""

import imaplib
import os
import re
import stat
import struct
import subprocess
import unittest

from admin_pages import field, form_fields, result, with_fields
from pelum_plist import read_plist
from pelum_server import free_port, free_udp_port, wait_until
from pelum_web import WebClient, WebSites, form_token

UPDATED = "Updated"
ILLEGAL = "Illegal Parameter Value"


def snmpget(port, community):
    run = subprocess.run(["/usr/bin/snmpget", "-On", "-m", "", "-t", "1", "-r", "0", "-v", "2c",
                          "-c", community, "127.0.0.1:%d" % port, "1.3.6.1.2.1.1.5.0"],
                         capture_output=True, text=True, timeout=20)
    return run.stdout + run.stderr


class SettingsPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        server = cls.sites.server
        cls.imap = free_port()
        server.write_settings("IMAP", {"Listener": {"MaxInputChannels": "10", "Ports": [
            {"PortNumber": str(cls.imap), "PortAddress": "127.0.0.1"}]}})
        cls.sites.restart()
        assert server.wait_for_log(r"IMAP .*accepting connections on port %d\(" % cls.imap, 30)
        cls.sites.cli("CREATEDOMAIN other.test", "CREATEACCOUNT set {Password = set-pw;}",
                      "SETACCOUNTRIGHTS set (ServerSettings)")
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        cls.settings_holder = WebClient(cls.sites.admin, user="set", password="set-pw")

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def stored(self, name):
        path = self.sites.server.path("Settings", name + ".settings")
        return read_plist(path) if os.path.exists(path) else {}

    def submit(self, path, changes, client=None):
        """The page as shown, with the changes, posted with its token; the answer."""
        client = client or self.admin
        page = client.get(path)
        self.assertEqual(page.status, 200, path)
        return client.post(path, with_fields(form_fields(page.text), Update="1", **changes),
                           token=form_token(page.text))

    def check_table(self, path, file, cases):
        """Each case: (changes, expected result, {key: stored value} or None for unchanged)."""
        for changes, expected, stored in cases:
            with self.subTest(path=path, changes=changes):
                before = self.stored(file)
                page = self.submit(path, changes)
                self.assertEqual(page.status, 200)
                self.assertEqual(result(page.text), expected)
                after = self.stored(file)
                if stored is None:
                    self.assertEqual(after, before)
                    # A refused text field is shown as posted.
                    shown = form_fields(page.text)
                    for name in ("DomainName", "SNMPPortNumber"):
                        if name in changes and changes[name].strip():
                            self.assertEqual(field(shown, name), changes[name])
                else:
                    for key, value in stored.items():
                        self.assertEqual(after.get(key), value, key)

    def test_general_page(self):
        page = self.admin.get("/Settings/General.html")
        name = field(form_fields(page.text), "DomainName")
        self.assertIn(name, page.text)
        # The machine as the system names it, and the width the server runs with.
        self.assertRegex(page.text, r"Processor</TD><TD>\w+ %s \(%d bits\)" % (
            re.escape(os.uname().machine), struct.calcsize("P") * 8))
        self.check_table("/Settings/General.html", "Main", [
            ({"LogLevel": "4", "CrashRecovery": "0"}, UPDATED, {"LogLevel": None, "CrashRecovery": "NO"}),
            ({"CrashRecovery": "1"}, UPDATED, {"CrashRecovery": "YES"}),
            # Only the letter case differs: no uniqueness check, the name as given.
            ({"DomainName": name.upper()}, UPDATED, {"DomainName": name.upper()}),
            ({"DomainName": name}, UPDATED, {"DomainName": name}),
            # The server runs with --LogAll: the log-level menus change nothing, even a bad one,
            # and the forced 5 is not written.
            ({"LogLevel": "9"}, UPDATED, {"LogLevel": None}),
            ({"DomainName": "  "}, ILLEGAL, None),
            ({"DomainName": "other.test"}, "domain with this name already exists", None),
            ({"DomainName": "<b>x</b>"}, "illegal name for a domain", None),
            # A mixed one: the valid switch is not stored either.
            ({"CrashRecovery": "0", "DomainName": "OTHER.test"}, "domain with this name already exists", None),
        ])
        self.assertEqual(self.stored("Main")["CrashRecovery"], "YES")
        # Refresh re-reads the addresses; it is a POST of its own.
        page = self.admin.form("/Settings/General.html", {"Refresh": "1"})
        self.assertEqual(page.status, 200)

    def test_obscure_page_and_the_snmp_agent(self):
        port = free_udp_port()
        self.check_table("/Settings/Obscure.html", "Main", [
            ({"DNRMaxRequests": "25", "TLSTimeToLive": "300", "DequeuerProcessors": "3",
              "DequeuerReject": "2", "DequeuerWaitTime": "60", "TempFilesReuse": "0",
              "SNMPPortNumber": str(port), "SNMPPassword": "c0mm-unity", "QueueLogLevel": "2",
              "SaveInfoUpdates": None},
             UPDATED, {"DNRMaxRequests": "25", "TLSTimeToLive": "5m", "DequeuerProcessors": "3",
                       "DequeuerReject": "always headers", "DequeuerWaitTime": "1m",
                       "TempFilesReuse": "NO", "SNMPPortNumber": str(port),
                       "SNMPPassword": "c0mm-unity", "SaveInfoUpdates": "NO"}),
            ({"DNRMaxRequests": "0"}, ILLEGAL, None),
            ({"TLSTimeToLive": "5"}, ILLEGAL, None),
            ({"DequeuerProcessors": "99"}, ILLEGAL, None),
            ({"DequeuerReject": "7"}, ILLEGAL, None),
            ({"SNMPPortNumber": "70000"}, ILLEGAL, None),
            ({"SNMPPassword": "x" * 60}, ILLEGAL, None),
            ({"DNRMaxRequests": "50", "DequeuerWaitTime": "99999"}, ILLEGAL, None),
        ])
        out = wait_until(lambda: (lambda o: o if "STRING" in o else None)(snmpget(port, "c0mm-unity")), 10)
        self.assertIsNotNone(out)
        self.assertIn("Timeout", snmpget(port, "public"))
        # The community is never shown, and an empty field keeps it.
        page = self.admin.get("/Settings/Obscure.html")
        self.assertNotIn("c0mm-unity", page.text)
        self.assertEqual(field(form_fields(page.text), "SNMPPassword"), "")
        self.assertEqual(result(self.submit("/Settings/Obscure.html", {"SNMPPortNumber": "0"}).text), UPDATED)
        self.assertEqual(self.stored("Main")["SNMPPassword"], "c0mm-unity")
        self.assertIn("Timeout", snmpget(port, "c0mm-unity"))

    def test_external_authenticator_needs_master(self):
        folder = self.sites.server.path("programs")
        os.makedirs(folder, exist_ok=True)
        program = os.path.join(folder, "auth.sh")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nexec cat >/dev/null\n")
        os.chmod(program, 0o755)
        loose = os.path.join(folder, "loose.sh")
        with open(loose, "w") as f:
            f.write("#!/bin/sh\nexec cat >/dev/null\n")
        os.chmod(loose, 0o777)
        path = "/Settings/Obscure.html"
        # A ServerSettings holder sees it read-only and cannot post it.
        page = self.settings_holder.get(path)
        self.assertNotIn('NAME="ExternalAuthenticator"', page.text)
        shown = form_fields(page.text)
        answer = self.settings_holder.post(path, with_fields(shown, Update="1", ExternalAuthenticator=program),
                                           token=form_token(page.text))
        self.assertIn("Master right", result(answer.text))
        self.assertNotIn("ExternalAuthenticator", self.stored("Main"))
        # The holder's other settings go through.
        answer = self.settings_holder.post(path, with_fields(shown, Update="1", QueueLogLevel="1"),
                                           token=form_token(page.text))
        self.assertEqual(result(answer.text), UPDATED)
        for command, expected in (("auth.sh", "absolute path"), (loose, "other users"),
                                  (folder + "/missing", "not an executable file"),
                                  ('"%s" -x' % program, UPDATED)):
            with self.subTest(command=command):
                answer = self.submit(path, {"ExternalAuthenticator": command, "UseExternalAuthenticator": "1"})
                self.assertIn(expected, result(answer.text))
        self.assertEqual(self.stored("Main")["ExternalAuthenticator"], '"%s" -x' % program)
        self.assertEqual(self.stored("Main")["UseExternalAuthenticator"], "YES")
        self.assertTrue(self.sites.server.wait_for_log(r"EXTAUTH .*launched", 10))
        answer = self.submit(path, {"ExternalAuthenticator": "", "UseExternalAuthenticator": None})
        self.assertEqual(result(answer.text), UPDATED)
        self.assertNotIn("ExternalAuthenticator", self.stored("Main"))

    def test_access_page_limits_imap_clients(self):
        path = "/Settings/Access.html"
        self.check_table(path, "IMAP", [
            ({"IMAPChannels": "1", "IMAPLog": "4"}, UPDATED, {"Listener": {"MaxInputChannels": "1", "Ports": [
                {"PortNumber": str(self.imap), "PortAddress": "[127.0.0.1]"}]}}),
            ({"IMAPChannels": "x9x"}, ILLEGAL, None),
            ({"IMAPChannels": "100001"}, ILLEGAL, None),
            # Under --LogAll the menu changes nothing, and the forced 5 is not written.
            ({"IMAPLog": "6"}, UPDATED, {"LogLevel": None}),
            # Mixed: a valid IMAP limit beside a refused POP one stores neither.
            ({"IMAPChannels": "50", "POPChannels": "-5"}, ILLEGAL, None),
        ])
        # The channel menu reaches the kernel's limit.
        self.assertIn('<OPTION VALUE="100000"', self.admin.get(path).text)
        first = imaplib.IMAP4("127.0.0.1", self.imap, timeout=10)
        try:
            # Turned away with "* BYE", which imaplib reports as an error.
            with self.assertRaises((imaplib.IMAP4.error, OSError, EOFError)):
                second = imaplib.IMAP4("127.0.0.1", self.imap, timeout=10)
                second.noop()
        finally:
            first.logout()
        self.assertEqual(result(self.submit(path, {"IMAPChannels": "10"}).text), UPDATED)
        client = wait_until(lambda: _connects(self.imap), 10)
        self.assertTrue(client)

    def test_strings_page_and_the_imap_greeting(self):
        path = "/Settings/Strings.html"
        page = self.admin.get(path)
        pairs = form_fields(page.text)
        index = [v for n, v in pairs if n.startswith("n") and v == "IMAPPrompt"]
        self.assertTrue(index)
        number = [n for n, v in pairs if n.startswith("n") and v == "IMAPPrompt"][0][1:]

        def custom(text):
            return with_fields(pairs, Update="1", **{"r" + number: "1", "s" + number: text})
        answer = self.admin.post(path, custom("Custom ^0 greeting"), token=form_token(page.text))
        self.assertEqual(result(answer.text), UPDATED)
        self.assertEqual(read_plist(self.sites.server.path("Settings", "Strings.data")),
                         {"IMAPPrompt": "Custom ^0 greeting"})
        client = imaplib.IMAP4("127.0.0.1", self.imap, timeout=10)
        self.assertIn(b"Custom", client.welcome)
        client.logout()
        # A line break would split a protocol reply, and the replies are ASCII: each refused,
        # nothing stored.
        for text in ("two\r\nlines", "Bienvenue \u00e0 vous", "caf\u00e9 \u2019s", "del\x7f"):
            with self.subTest(text=text):
                answer = self.admin.post(path, custom(text), token=form_token(page.text))
                self.assertEqual(result(answer.text), ILLEGAL)
                self.assertEqual(read_plist(self.sites.server.path("Settings", "Strings.data")),
                                 {"IMAPPrompt": "Custom ^0 greeting"})
        # An unknown key is ignored; the built-in texts everywhere leave an empty dictionary.
        extra = [("String", "9999"), ("n009999", "NoSuchString"), ("r009999", "1"), ("s009999", "x")]
        answer = self.admin.post(path, with_fields(pairs, Update="1") + extra, token=form_token(page.text))
        self.assertEqual(result(answer.text), UPDATED)
        self.assertEqual(read_plist(self.sites.server.path("Settings", "Strings.data")), {})
        client = imaplib.IMAP4("127.0.0.1", self.imap, timeout=10)
        self.assertIn(b"Pelandorium Vym IMAP Server", client.welcome)
        client.logout()

    def test_ip_addresses_page(self):
        path = "/Settings/IPAddresses.html"
        def data(name):
            file = self.sites.server.path("Settings", name + ".data")
            if not os.path.exists(file):
                return None
            with open(file) as f:
                return f.read()
        answer = self.submit(path, {"BlackListed": "10.0.0.1\n10.1.0.0-10.1.255.255 ; nets\n",
                                    "ClientHosts": "192.168.1.0-192.168.1.255", "UseRBL": "1",
                                    "RBLDomain": " rbl.*example@.test# ", "TempClientTime": "600",
                                    "MaxTempClients": "100"})
        self.assertEqual(result(answer.text), UPDATED)
        self.assertEqual(data("BlackListed"), "10.0.0.1\n10.1.0.0-10.1.255.255 ; nets\n")
        self.assertEqual(data("ClientHosts"), "192.168.1.0-192.168.1.255")
        stored = self.stored("IPAddresses")
        self.assertEqual((stored["UseRBL"], stored["RBLDomain"], stored["TempClientTime"],
                          stored["MaxTempClients"]), ("YES", ["rbl.example.test"], "10m", "100"))
        # Shown again: the zone and an empty row for another.
        shown = form_fields(self.admin.get(path).text)
        self.assertEqual([v for n, v in shown if n == "RBLDomain"], ["rbl.example.test", ""])
        for changes, expected in (({"BlackListed": "10.0.0.1\nnot an address\n", "UseRBL": None}, "Syntax Error"),
                                  ({"ClientHosts": "10.0.0.9-10.0.0.1"}, "Syntax Error"),
                                  ({"TempClientTime": "0"}, ILLEGAL),
                                  ({"MaxTempClients": "20000"}, ILLEGAL),
                                  ({"MaxTempClients": "10abc"}, ILLEGAL)):
            with self.subTest(changes=changes):
                answer = self.submit(path, changes)
                self.assertEqual(result(answer.text), expected)
                self.assertEqual(self.stored("IPAddresses"), stored)
                self.assertEqual(data("BlackListed"), "10.0.0.1\n10.1.0.0-10.1.255.255 ; nets\n")
        self.assertIn("10.0.0.1\r\n*ERROR*not an address", self.submit(path, {"BlackListed": "10.0.0.1\nnot an address\n"}).text)

    def test_every_action_needs_its_token_and_a_post(self):
        cases = [
            ("/Settings/General.html", {"Update": "1", "LogLevel": "1"}, "Main"),
            ("/Settings/General.html", {"Refresh": "1"}, None),
            ("/Settings/Obscure.html", {"Update": "1", "DNRMaxRequests": "3"}, "Main"),
            ("/Settings/Access.html", {"Update": "1", "IMAPChannels": "3"}, "IMAP"),
            ("/Settings/Strings.html", {"Update": "1", "String": "0", "n000000": "ACAPByeBye",
                                        "r000000": "1", "s000000": "bye"}, None),
            ("/Settings/IPAddresses.html", {"Update": "1", "UseRBL": "1", "BlackListed": "10.9.9.9"}, "IPAddresses"),
            ("/Settings/Rules.html", {"Create": "1", "NewName": "viaGET"}, None),
            ("/Settings/Listener/IMAP.html", {"Update": "1", "Ports": "0", "p000000": "0"}, "IMAP"),
            ("/Monitors/LogList.html", {"Update": "1", "SwapInterval": "3600"}, "Log"),
        ]
        for path, fields, file in cases:
            with self.subTest(path=path, fields=fields):
                before = self.stored(file) if file else None
                strings = self.sites.server.path("Settings", "Strings.data")
                strings_before = _read(strings)
                query = "&".join("%s=%s" % item for item in fields.items())
                self.assertEqual(self.admin.get(path + "?" + query).status, 200)
                self.assertEqual(self.admin.post(path, fields).status, 403)
                self.assertEqual(self.admin.post(path, fields, token="0" * 40).status, 403)
                if file:
                    self.assertEqual(self.stored(file), before)
                self.assertEqual(_read(strings), strings_before)
        self.assertNotIn("viaGET", self.admin.get("/Settings/Rules.html").text)


class LevelsOverRestart(unittest.TestCase):
    def test_log_levels_set_on_the_pages_survive_a_restart(self):
        # Without --LogAll, so the stored levels are the ones the server runs with.
        sites = WebSites(log_all=False).start()
        try:
            admin = WebClient(sites.admin, user="postmaster", password=sites.password)
            pages = {"/Settings/General.html": {"LogLevel": "4"},
                     "/Settings/Obscure.html": {"TempFilesLogLevel": "4", "QueueLogLevel": "1",
                                                "EnqueuerLogLevel": "5", "DequeuerLogLevel": "4",
                                                "DNRLogLevel": "1", "SNMPLogLevel": "4",
                                                "TLSLogLevel": "5", "ExternalAuthenticatorLog": "4"}}
            for path, levels in pages.items():
                page = admin.get(path)
                answer = admin.post(path, with_fields(form_fields(page.text), Update="1", **levels),
                                    token=form_token(page.text))
                self.assertEqual(result(answer.text), UPDATED, path)
            sites.restart()
            for path, levels in pages.items():
                shown = form_fields(admin.get(path).text)
                for name, value in levels.items():
                    self.assertEqual(field(shown, name), value, name)
        finally:
            sites.stop()


class LevelsUnderLogAll(unittest.TestCase):
    def test_a_save_under_log_all_keeps_the_stored_levels(self):
        """"--LogAll" shows every level as 5; saving a page as served then writes the levels
        the files held (or none), not the forced 5, so they are back once the option is gone."""
        sites = WebSites()
        try:
            sites.start()
            server = sites.server
            server.stop()
            server.write_settings("Main", {"LogLevel": "2", "DNRLogLevel": "1", "TLSLogLevel": "4"})
            server.write_settings("LOCAL", {"LogLevel": "1"})
            sites.restart()
            admin = WebClient(sites.admin, user="postmaster", password=sites.password)
            for path in ("/Settings/General.html", "/Settings/Obscure.html", "/Settings/LOCAL.html",
                         "/Settings/RPOP.html", "/Settings/Listener/POP.html", "/Settings/WebUser.html"):
                page = admin.get(path)
                answer = admin.post(path, with_fields(form_fields(page.text), Update="1"),
                                    token=form_token(page.text))
                self.assertEqual(result(answer.text), UPDATED, path)
            settings = lambda name: read_plist(server.path("Settings", name + ".settings"))
            main = settings("Main")
            self.assertEqual({k: v for k, v in main.items() if "Log" in k},
                             {"LogLevel": "2", "DNRLogLevel": "1", "TLSLogLevel": "4"})
            self.assertEqual(settings("LOCAL").get("LogLevel"), "1")
            for name in ("RPOP", "POP", "WebUser"):
                self.assertNotIn("LogLevel", settings(name), name)
        finally:
            sites.stop()

def _read(path):
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return f.read()


def _connects(port):
    try:
        client = imaplib.IMAP4("127.0.0.1", port, timeout=5)
        client.logout()
        return True
    except (imaplib.IMAP4.error, OSError, EOFError):
        return False


if __name__ == "__main__":
    unittest.main()
