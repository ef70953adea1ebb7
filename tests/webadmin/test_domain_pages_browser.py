"""The domain pages in headless Chromium (one browser for the file) with the shared hostile
values stored in every place a page shows them: quoted local parts of forwarder addresses and
group members, group real names, alert texts, a reroute address and a trailer, a filter, and the
fields of refused submissions (aliases, a group rename, certificate names). Each page shows
them as text: no element, handler or script comes from them, with and without the pages'
Content-Security-Policy. Every page passes tidy; screenshots go under the build tree."""

import base64
import os
import re
import unittest
import urllib.parse

from pelum_browser import SHOTS, BrowserChecks, start_browser_and_sites
from pelum_web import HOSTILE_TEXTS, WebClient, form_token


def quoted(text):
    """A quoted local part holding the text, as an address of hostile.test."""
    return '"%s"@hostile.test' % text.replace("\\", "\\\\").replace('"', '\\"')


class DomainPagesInBrowser(BrowserChecks, unittest.TestCase):
    # Markup in a value would also make the "bold" elements of its class.
    made = "img[src=x], b.bold"

    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEDOMAIN hostile.test", "CREATEGROUP crew@hostile.test",
                      "CREATEACCOUNT dadmin@hostile.test {Password = dadmin-pw;}",
                      "SETACCOUNTRIGHTS dadmin@hostile.test (Domain, CanCreateForwarders, CanPostAlerts, "
                      "TrailerText, CanCreateGroups, CertificateType)")
        cls.sites.cli("CREATEACCOUNT ua {Password = ua-pw;}", "SETACCOUNTRIGHTS ua (UserAccounts)")
        cls.admin = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        cls.dadmin = WebClient(cls.sites.admin, user="dadmin@hostile.test", password="dadmin-pw")
        base = "/Domains/hostile.test/"
        rows = {"Update": "1", "Elem": [str(i) for i in range(len(HOSTILE_TEXTS))]}
        for i, text in enumerate(HOSTILE_TEXTS):
            key = "%06d" % i
            rows.update({"a" + key: "f%d" % i, "Z" + key: "", "f" + key: quoted(text), "Y" + key: ""})
        assert "Updated" in cls.admin.form(base + "Forwarders.html", rows).text
        # The domain administrator's own forwarder, seen later on the server administrator's page.
        cls.dadmin.form("/Admin/hostile.test/Admin/Forwarders.html", {
            "Update": "1", "Elem": "0", "a000000": "mine", "Z000000": "", "f000000": '"<script>"@x.test',
            "Y000000": ""})
        assert "Updated" in cls.admin.form(base + "Group/crew.html", {
            "Update": "1", "RealName": HOSTILE_TEXTS[0] + HOSTILE_TEXTS[1],
            "Members": [quoted(t) for t in HOSTILE_TEXTS]}).text
        for text in HOSTILE_TEXTS:
            cls.admin.form(base + "Alerts.html", {"Post": "1", "Text": text})
        cls.admin.form("/Domains/Alerts.html", {"Post": "1", "Text": HOSTILE_TEXTS[1]})
        settings = cls.admin.submit(base + "DomainSettings.html", {
            "MailRerouteAddress-def": "0", "MailRerouteAddress": HOSTILE_TEXTS[1],
            "TrailerText": "</TEXTAREA>" + HOSTILE_TEXTS[0]}, "Update")
        assert "Updated" in settings.text, settings.text

    def test_stored_values_show_as_text(self):
        no_quotes = [t.replace('"', "").replace("'", "") for t in HOSTILE_TEXTS]
        base = "http://127.0.0.1:%d/Domains/hostile.test/" % self.sites.admin
        pages = [
            ("Forwarders.html", [quoted(t) for t in HOSTILE_TEXTS] + ['"<script>"@x.test'], "forwarders"),
            # Members of the group's own domain are kept without it.
            ("Group/crew.html", [HOSTILE_TEXTS[0] + HOSTILE_TEXTS[1]] +
             [quoted(t)[:-len("@hostile.test")] for t in HOSTILE_TEXTS], "group"),
            ("Alerts.html", no_quotes, "alerts"),
            ("DomainSettings.html", [HOSTILE_TEXTS[1], "</TEXTAREA>" + HOSTILE_TEXTS[0]], "settings"),
            ("../Alerts.html", [no_quotes[1]], "server-alerts"),
            ("../Domains.html?Filter=" + urllib.parse.quote(HOSTILE_TEXTS[1]), [HOSTILE_TEXTS[1]], "domains"),
        ]
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        for path, shown, shot in pages:
            with self.subTest(page=path):
                self.assertEqual(tab.open(base + path), 200)
                self.check_dom(tab, shown, path)
                tab.screenshot(os.path.join(SHOTS, "domain-%s.png" % shot))
        self.assertEqual(tab.errors(), [])
        tab.close()
        # The domain administrator's own pages, in its realm.
        own = self.browser.page(authorization=("dadmin@hostile.test", "dadmin-pw"))
        mine = "http://127.0.0.1:%d/Admin/hostile.test/Admin/" % self.sites.admin
        for path, shown in (("Forwarders.html", ['"<script>"@x.test']), ("Alerts.html", no_quotes[:1]),
                            ("DomainSettings.html", ["</TEXTAREA>" + HOSTILE_TEXTS[0]]),
                            ("Group/crew.html", [HOSTILE_TEXTS[0] + HOSTILE_TEXTS[1]])):
            with self.subTest(own=path):
                self.assertEqual(own.open(mine + path), 200)
                self.check_dom(own, shown, path)
        own.screenshot(os.path.join(SHOTS, "domain-admin-group.png"))
        self.assertEqual(own.errors(), [])
        own.close()

    def test_an_alert_typed_beyond_latin1_is_stored_in_utf8(self):
        # The page is ISO-8859-1: Western letters stay Latin-1, a character it lacks comes as
        # "&#N;", which Latin-1 cannot keep, so that alert goes in UTF-8 and shows as typed.
        from pelum_pwd import PWDAdmin
        self.sites.cli("CREATEDOMAIN alerts.test")
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open("http://127.0.0.1:%d/Domains/alerts.test/Alerts.html" % self.sites.admin), 200)
        typed = ("Gr\u00fc\u00dfe aus K\u00f6ln", "Schnee \u2603 & M\u00e4rz")
        for text in typed:
            tab.evaluate("document.querySelector('input[name=Text]').focus(); 1")
            tab.send("Input.insertText", {"text": text})
            tab.evaluate("window.before = 1; document.querySelector('input[name=Post]').click(); 1")
            tab.wait_for("!window.before && document.readyState == 'complete'")
            self.assertIn(text, tab.evaluate("document.body.innerText"))
        tab.screenshot(os.path.join(SHOTS, "domain-alerts-utf8.png"))
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            stored = session.ask("GETDOMAINALERTS alerts.test").encode("latin-1")
        finally:
            session.close()
        self.assertIn(b'"' + typed[0].encode("latin-1") + b'"', stored)
        self.assertIn(b'"' + typed[1].encode("utf-8") + b'"', stored)

    def test_only_a_master_types_the_system_user_of_programs(self):
        """The domain settings page as each administrator of all domains uses it: the Master
        holder types a user into the field and updates; the holder of UserAccounts sees the
        user as text, and its Update keeps it."""
        path = "http://127.0.0.1:%d/Domains/hostile.test/DomainSettings.html" % self.sites.admin
        field = "document.querySelector('input[name=OSUserName]')"

        def stored():
            return re.search(r"OSUserName=([^;]*);", self.sites_value("GETDOMAIN hostile.test"))

        for who, password, typed in (("postmaster", self.sites.password, "daemon"), ("ua", "ua-pw", "nobody")):
            with self.subTest(who=who):
                tab = self.browser.page(authorization=(who, password))
                self.addCleanup(tab.close)
                self.assertEqual(tab.open(path), 200)
                if who == "postmaster":
                    tab.evaluate("document.querySelector('input[name=OSUserName-def][value=\"0\"]').click();"
                                 "%s.select(); 1" % field)
                    tab.send("Input.insertText", {"text": typed})
                else:
                    self.assertIsNone(tab.evaluate(field))
                    self.assertIn("daemon", tab.evaluate("document.body.innerText"))
                tab.evaluate("document.querySelector('input[name=Update]').click(); 1")
                tab.wait_for("document.readyState == 'complete' && document.body.innerText.includes('Updated')")
                tab.evaluate("[...document.querySelectorAll('td')].find(t => t.textContent.startsWith("
                             "'Operating-system')).scrollIntoView(); 1")
                tab.screenshot(os.path.join(SHOTS, "domain-program-user-%s.png" % who))
                self.assertEqual(stored().group(1), "daemon")

    def test_a_first_save_keeps_the_inherited_ip_mode_and_log_levels(self):
        """A new domain's page saved as served leaves the IP mode, the addresses and the log
        levels to their defaults (the server logs everything here, so the menus show 5); a
        level picked in the menu is stored."""
        from pelum_plist import read_plist
        self.sites.cli("CREATEDOMAIN fresh.test")
        stored = self.sites.server.path("Domains", "fresh.test", "Settings", "domain.settings")
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        path = "http://127.0.0.1:%d/Domains/fresh.test/DomainSettings.html" % self.sites.admin
        pinned = ("IPMode", "IPAddresses", "AccountsLogLevel", "MailboxesLogLevel")
        for pick, kept in ((None, {}), ("MailboxesLogLevel", {"MailboxesLogLevel": "2"})):
            with self.subTest(pick=pick):
                self.assertEqual(tab.open(path), 200)
                if pick:
                    tab.evaluate("document.querySelector('select[name=%s]').value = '2'; 1" % pick)
                tab.evaluate("window.before = 1; document.querySelector('input[name=Update]').click(); 1")
                tab.wait_for("!window.before && document.readyState == 'complete'")
                self.assertIn("Updated", tab.evaluate("document.body.innerText"))
                settings = read_plist(stored) if os.path.exists(stored) else {}
                self.assertEqual({k: settings[k] for k in pinned if k in settings}, kept)
        tab.screenshot(os.path.join(SHOTS, "domain-first-save.png"))

    def sites_value(self, command):
        from pelum_pwd import PWDAdmin
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            return session.ask(command)
        finally:
            session.close()

    def test_a_group_typed_in_twice_shows_its_members_once(self):
        self.sites.cli("CREATEDOMAIN typed.test", "CREATEGROUP team@typed.test")
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open("http://127.0.0.1:%d/Domains/typed.test/Group/team.html" % self.sites.admin), 200)
        fields = "Array.from(document.querySelectorAll('input[name=Members]')).map(e => e.value)"
        for member in ("ann", "bob@elsewhere.test"):
            # Typed into the empty row the page offers last, then "Update".
            tab.evaluate("var m = document.querySelectorAll('input[name=Members]'); m[m.length - 1].focus(); 1")
            tab.send("Input.insertText", {"text": member})
            tab.evaluate("window.before = 1; document.querySelector('input[name=Update]').click(); 1")
            tab.wait_for("!window.before && document.readyState == 'complete'")
            self.assertIn("Updated", tab.evaluate("document.body.innerText"))
        tab.screenshot(os.path.join(SHOTS, "domain-group-typed.png"))
        self.assertEqual(tab.evaluate(fields), ["ann", "bob@elsewhere.test", ""])
        from pelum_pwd import PWDAdmin
        session = PWDAdmin(self.sites.pwd, "postmaster", self.sites.password)
        try:
            self.assertEqual(session.value("GETGROUP team@typed.test")["Members"], ["ann", "bob@elsewhere.test"])
        finally:
            session.close()

    def test_refused_submissions_show_their_fields_as_text(self):
        """Pages answering a POST, loaded as they came, without the server's policy header."""
        base = "/Domains/hostile.test/"
        answers = [
            (self.admin.submit(base + "DomainSettings.html", {"AliasName": list(HOSTILE_TEXTS)}, "Update"),
             HOSTILE_TEXTS, "aliases"),
            (self.admin.form(base + "Group/crew.html", {"Rename": "1", "NewName": HOSTILE_TEXTS[1]}),
             [], "group-rename"),
            (self.admin.form(base + "DomainCertificate.html", {"SetKey": "1", "PrivateKey": "*"}), [], "key"),
            (self.admin.form(base + "DomainCertificate.html", dict(
                {"GenCSR": "1", "CommonName": "hostile.test", "ContactName": "a@hostile.test"},
                OrgName=HOSTILE_TEXTS[2], UnitName=HOSTILE_TEXTS[0])), HOSTILE_TEXTS[2:3], "certificate"),
            (self.admin.form(base + "Forwarders.html", {"Update": "1", "Elem": "0", "a000000": HOSTILE_TEXTS[0],
                                                         "Z000000": "", "f000000": HOSTILE_TEXTS[1],
                                                         "Y000000": ""}), HOSTILE_TEXTS[:2], "forwarder-refused"),
        ]
        tab = self.browser.page()
        for answer, shown, shot in answers:
            with self.subTest(page=shot):
                self.assertEqual(answer.status, 200)
                url = "data:text/html;base64," + base64.b64encode(answer.body).decode()
                tab.open(url)
                self.check_dom(tab, shown, shot)
                tab.screenshot(os.path.join(SHOTS, "domain-refused-%s.png" % shot))
        tab.close()
        self.assertIn("Failed to rename into", answers[1][0].text)

    def test_every_page_passes_tidy(self):
        admin, dadmin = self.admin, self.dadmin
        base = "/Domains/hostile.test/"
        pages = [(admin, "/"), (admin, "/Domains/Domains.html?ShowAliases=1"), (admin, "/Domains/*Defaults.html"),
                 (admin, "/Domains/Alerts.html"), (admin, base + "DomainRemove.html"),
                 (admin, base + "AccountRemove/dadmin.html"), (admin, base + "AccountRights/dadmin.html"),
                 (admin, "/Master/AccountRights/hostile.test/dadmin.html"), (admin, "/Domains/*/AccountRights/postmaster.html")]
        for page in ("DomainSettings.html", "Forwarders.html", "Alerts.html", "DomainCertificate.html",
                     "Group/crew.html"):
            pages += [(admin, base + page), (dadmin, "/Admin/hostile.test/Admin/" + page)]
        pages.append((WebClient(self.sites.admin), "/Admin/hostile.test/"))
        for client, path in pages:
            with self.subTest(path=path, user=client.user):
                page = client.get(path)
                self.assertEqual(page.status, 200)
                self.assert_tidy(page.body)
                self.assertNotIn("^", page.text.replace("&#94;", ""))
        # A jump page, the answer of an action, passes too.
        jump = admin.form(base + "Group/crew.html", {"Rename": "1", "NewName": "crew"})
        self.assert_tidy(jump.body)
        self.assertIsNotNone(form_token(admin.get(base + "Forwarders.html").text))


if __name__ == "__main__":
    unittest.main()
