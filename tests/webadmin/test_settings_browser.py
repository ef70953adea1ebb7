"""The settings and log pages in headless Chromium (one browser for the file), with the shared
table of hostile values put into server strings, RBL zones, rule names and values, a listener's
restriction text and a log line: each page shows them as text, no script runs (window.pwned,
read over DevTools, stays unset), html.parser finds no injected element, tidy accepts the page,
and a screenshot of each is kept under the build tree."""

import os
import re
import socket
import subprocess
import unittest

from admin_pages import HOSTILE, form_fields, injected, result, with_fields
from pelum_browser import SHOTS, BrowserChecks, WebUserTabs, start_browser_and_sites
from pelum_plist import plist_text
from pelum_server import free_port
from pelum_web import WebClient, form_token, raw_request


class SettingsInBrowser(BrowserChecks, WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        server = cls.sites.server
        cls.imap = free_port()
        restriction = "10.0.0.1\n" + "\n".join(HOSTILE)
        server.write_settings("IMAP", {"Listener": {"MaxInputChannels": "10", "Ports": [
            {"PortNumber": str(cls.imap), "PortAddress": "127.0.0.1", "RestrictionType": "Deny",
             "RestrictionData": restriction}]}})
        cls.sites.restart()
        # Rules written from the shell may carry any name; the pages must still show it as text.
        rules = [["5", value, [["Subject", "is", value]], [["Add Header", "X-Note: " + value]]]
                 for value in HOSTILE]
        cls.sites.cli("SETSERVERRULES " + plist_text(rules))
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        # Server strings, one hostile value each.
        page = cls.admin.get("/Settings/Strings.html")
        pairs = form_fields(page.text)
        numbers = [n[1:] for n, v in pairs if n.startswith("n") and v.startswith("SMTP")][:len(HOSTILE)]
        changes = {}
        for number, value in zip(numbers, HOSTILE):
            changes["r" + number] = "1"
            changes["s" + number] = value
        answer = cls.admin.post("/Settings/Strings.html", with_fields(pairs, Update="1", **changes),
                                token=form_token(page.text))
        assert result(answer.text) == "Updated", result(answer.text)
        # RBL zones, one row each.
        page = cls.admin.get("/Settings/IPAddresses.html")
        pairs = [p for p in form_fields(page.text) if p[0] != "RBLDomain"] + \
            [("RBLDomain", value) for value in HOSTILE] + [("Update", "1")]
        answer = cls.admin.post("/Settings/IPAddresses.html", pairs, token=form_token(page.text))
        assert result(answer.text) == "Updated", result(answer.text)
        # A log line: the HTTP module traces every request line as it came.
        for value in HOSTILE:
            raw_request(cls.sites.admin, b"GET /pwned-" + value.encode() + b" HTTP/1.0\r\n\r\n")

    def pages(self):
        rules = self.admin.get("/Settings/Rules.html").text
        links = re.findall(r'<A HREF="(Rule/[^"]*)">Edit</A>', rules)
        self.assertEqual(len(links), len(HOSTILE))
        logs = self.admin.get("/Monitors/LogList.html").text
        current = re.findall(r'<B>\*</B></TH><TD><A HREF="(Log/[^"]*)"', logs)[0]
        return [("general", "/Settings/General.html"), ("obscure", "/Settings/Obscure.html"),
                ("access", "/Settings/Access.html"), ("strings", "/Settings/Strings.html"),
                ("rules", "/Settings/Rules.html"), ("rule", "/Settings/" + links[0]),
                ("rule-2", "/Settings/" + links[1]), ("listener", "/Settings/Listener/IMAP.html"),
                ("ipaddresses", "/Settings/IPAddresses.html"), ("loglist", "/Monitors/LogList.html"),
                ("log", "/Monitors/" + current + "?Filter=pwned")]

    def test_hostile_values_show_as_text(self):
        base = "http://127.0.0.1:%d" % self.sites.admin
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        try:
            for name, path in self.pages():
                with self.subTest(page=name):
                    served = self.admin.get(path)
                    self.assertEqual(served.status, 200)
                    self.assertEqual(injected(served.text), [])
                    self.assert_tidy(served.body)
                    self.assertEqual(tab.open(base + path), 200)
                    self.assertEqual(tab.evaluate("typeof window.pwned"), "undefined")
                    self.assertEqual(tab.evaluate("document.scripts.length"), 0)
                    tab.screenshot(os.path.join(SHOTS, "webadmin-settings-%s.png" % name))
            # The values came back as text where they were put.
            checks = [("/Settings/Strings.html", "value"), ("/Settings/IPAddresses.html", "value"),
                      ("/Settings/Listener/IMAP.html", "text"), ("/Settings/Rules.html", "value")]
            for path, kind in checks:
                self.assertEqual(tab.open(base + path), 200)
                if kind == "value":
                    shown = tab.evaluate("Array.from(document.querySelectorAll('input')).map(e => e.value).join('\\n')")
                else:
                    shown = tab.evaluate("Array.from(document.querySelectorAll('textarea')).map(e => e.value).join('\\n')")
                for value in HOSTILE:
                    if path.endswith("IPAddresses.html"):
                        value = value.replace("#", "").replace("@", "").replace("*", "").strip()
                    with self.subTest(path=path, value=value):
                        self.assertIn(value, shown)
            self.assertEqual(tab.open(base + self.pages()[-1][1]), 200)
            text = tab.evaluate("document.body.innerText")
            self.assertIn("pwned-<script>window.pwned=1</script>", text)
            self.assertEqual(tab.errors(), [])
        finally:
            tab.close()

    # Managers send the community in UTF-8, whatever the charset of the page it was typed on;
    # a letter the page lacks comes back from the browser as "&#N;".
    def test_a_community_with_letters_outside_ascii(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        base = "http://127.0.0.1:%d" % self.sites.admin
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)

        def snmpget(community):
            run = subprocess.run(["/usr/bin/snmpget", "-On", "-m", "", "-t", "1", "-r", "0", "-v", "2c",
                                  "-c", community, "127.0.0.1:%d" % port, "1.3.6.1.2.1.1.7.0"],
                                 capture_output=True, text=True, timeout=20)
            return run.stdout + run.stderr

        try:
            for community in ("Gemeinschäft", "сообщество"):
                with self.subTest(community=community):
                    self.assertEqual(tab.open(base + "/Settings/Obscure.html"), 200)
                    self.type_into(tab, "input[name=SNMPPortNumber]", str(port))
                    self.type_into(tab, "input[name=SNMPPassword]", community)
                    self.click(tab, "input[name=Update]")
                    self.assertIn("Updated", tab.evaluate("document.body.innerText"))
                    self.assertIn("INTEGER: 64", snmpget(community))
                    self.assertIn("Timeout", snmpget("public"))
            tab.screenshot(os.path.join(SHOTS, "webadmin-settings-snmp-community.png"))
            self.assertEqual(tab.errors(), [])
        finally:
            self.assertEqual(tab.open(base + "/Settings/Obscure.html"), 200)
            self.type_into(tab, "input[name=SNMPPortNumber]", "0")
            self.click(tab, "input[name=Update]")


if __name__ == "__main__":
    unittest.main()
