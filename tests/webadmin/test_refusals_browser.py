"""Refused submissions as an administrator meets them in headless Chromium: a value typed into
one field of a long settings page is refused, the page names that field beside "Illegal
Parameter Value", and the field still holds what was typed, non-ASCII letters included."""

import os
import unittest

from pelum_browser import SHOTS, start_browser_and_sites

# (page, script run before typing (a default choice turned off), field typed into, text typed,
# text shown after (None: as typed))
CASES = [
    ("/Settings/Obscure.html", None, "SNMPPortNumber", "70000", None),
    # Blanks around a name are dropped before it is checked.
    ("/Settings/General.html", None, "DomainName", "   ", ""),
    ("/Domains/typed.test/DomainSettings.html",
     "document.querySelector('input[name=\"ExternalLocation-def\"][value=\"0\"]').click()",
     "ExternalLocation", "Postf\u00e4cher/*", None),
    ("/Domains/typed.test/DomainSettings.html", None, "IPAddresses", "10.0.0.1, n\u00e4chste", None),
    # The list's charset (Latin-1) lacks the snowman.
    ("/Domains/typed.test/List/team/ListSettings.html", None, "RealName", "Schnee \u2603", None),
]


class RefusalsInBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEDOMAIN typed.test", "CREATEACCOUNT ann@typed.test",
                      "CREATELIST team@typed.test FOR ann", "UPDATELIST team@typed.test {Charset = iso-8859-1;}")

    def test_a_refusal_names_its_field_and_keeps_the_text_typed(self):
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        base = "http://127.0.0.1:%d" % self.sites.admin
        for n, (path, before, name, typed, kept) in enumerate(CASES):
            with self.subTest(field=name):
                self.assertEqual(tab.open(base + path), 200)
                if before:
                    tab.evaluate(before + "; 1")
                field = "document.querySelector('input[name=%s]')" % name
                tab.evaluate("%s.focus(); %s.select(); 1" % (field, field))
                tab.send("Input.insertText", {"text": typed})
                tab.evaluate("window.before = 1; document.querySelector('input[name=Update]').click(); 1")
                tab.wait_for("!window.before && document.readyState == 'complete'")
                shown = tab.evaluate("document.body.innerText")
                self.assertIn("Illegal Parameter Value in the field %s" % name, shown)
                self.assertEqual(tab.evaluate(field + ".value"), typed if kept is None else kept)
                tab.screenshot(os.path.join(SHOTS, "refused-%d-%s.png" % (n, name)))


    def test_a_refused_certificate_request_names_its_field(self):
        """The request form of a domain with a key: an empty Contact, then a country typed with
        a letter beyond ASCII; each answer names the field, the fields keep the text."""
        self.sites.cli("CREATEDOMAIN cert.test")
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        path = "http://127.0.0.1:%d/Domains/cert.test/DomainCertificate.html" % self.sites.admin
        self.assertEqual(tab.open(path), 200)
        tab.evaluate("document.querySelector('textarea[name=PrivateKey]').value = '*'; window.before = 1;"
                     "document.querySelector('input[name=SetKey]').click(); 1")
        tab.wait_for("!window.before && document.readyState == 'complete' && "
                     "document.querySelector('input[name=GenCSR]') != null", 120)
        requests = [
            ((("CityName", "Bern"),), "Incorrect Email Address in the field ContactName"),
            ((("CountryName", "D\u00dc"), ("ContactName", "ops@cert.test")),
             "Illegal Parameter Value in the field CountryName"),
        ]
        for n, (typed, refused) in enumerate(requests):
            with self.subTest(refused=refused):
                for name, text in typed:
                    field = "document.querySelector('input[name=%s]')" % name
                    tab.evaluate("%s.focus(); %s.select(); 1" % (field, field))
                    tab.send("Input.insertText", {"text": text})
                tab.evaluate("window.before = 1; document.querySelector('input[name=GenCSR]').click(); 1")
                tab.wait_for("!window.before && document.readyState == 'complete'")
                self.assertIn(refused, tab.evaluate("document.body.innerText"))
                for name, text in typed:
                    self.assertEqual(tab.evaluate("document.querySelector('input[name=%s]').value" % name), text)
                tab.screenshot(os.path.join(SHOTS, "refused-certificate-%d.png" % n))


if __name__ == "__main__":
    unittest.main()
