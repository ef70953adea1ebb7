"""The certificate page of a domain in headless Chromium, as an administrator fills it: a key
made on the server, then subject fields typed with letters beyond ASCII and the characters
names quote (,+=;"\\), a request and a temporary certificate made from them and read back by
openssl; the fields come back as typed and the certificate's rows show the same text."""

import html
import os
import re
import subprocess
import tempfile
import unittest

from pelum_browser import SHOTS, BrowserChecks, WebUserTabs, start_browser_and_sites


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, capture_output=True, timeout=60)


def subject_of(kind, pem):
    """The subject openssl reads, "type=value" for each component, its letters as UTF-8."""
    run = openssl(kind, "-noout", "-subject", "-nameopt", "sep_multiline,utf8,-esc_msb", data=pem)
    return [line.strip() for line in run.stdout.decode("utf-8").splitlines()[1:]]


class CertificatePageInBrowser(BrowserChecks, WebUserTabs, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_browser_and_sites(cls)
        cls.sites.cli("CREATEDOMAIN cert.test")
        cls.url = "http://127.0.0.1:%d/Domains/cert.test/DomainCertificate.html" % cls.sites.admin

    # Typed as a user would; each must reach the request and the certificate unchanged.
    typed = {"CountryName": "DE", "ProvinceName": "Th\u00fcringen", "CityName": "M\u00fcnchen",
             "OrgName": 'R&D "Nord", Inc.; A+B=C\\D', "UnitName": "\u65e5\u672c \u00c5s",
             "ContactName": "admin@cert.test"}
    expected = ["C=DE", "ST=Th\u00fcringen", "L=M\u00fcnchen", 'O=R&D "Nord", Inc.; A+B=C\\D',
                "OU=\u65e5\u672c \u00c5s", "CN=cert.test", "emailAddress=admin@cert.test"]

    def fill_and_press(self, tab, button):
        for name, text in self.typed.items():
            self.type_into(tab, "input[name=%s]" % name, text)
        self.click(tab, "input[name=%s]" % button)

    def test_a_subject_beyond_printable_letters(self):
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(self.url), 200)
        self.type_into(tab, "textarea[name=PrivateKey]", "*")
        # A 2048-bit key takes its time to make on a loaded machine.
        tab.evaluate("window.leaving = true; document.querySelector('input[name=SetKey]').click(); 1")
        tab.wait_for("!window.leaving && document.readyState == 'complete' && "
                     "!!document.querySelector('input[name=GenCSR]')", 120)

        self.fill_and_press(tab, "GenCSR")
        tab.screenshot(os.path.join(SHOTS, "certificate-request-typed.png"))
        request = tab.evaluate("(document.querySelector('pre') || {}).textContent")
        self.assertIsNotNone(request, tab.evaluate("document.body.innerText"))
        checked = openssl("req", "-verify", "-noout", data=request.encode())
        self.assertIn(b"verify OK", checked.stdout + checked.stderr)
        self.assertEqual(subject_of("req", request.encode()), self.expected)
        # The form shows the fields as they were typed.
        for name, text in self.typed.items():
            self.assertEqual(tab.evaluate("document.querySelector('input[name=%s]').value" % name), text, name)

        self.fill_and_press(tab, "GenTemp")
        tab.screenshot(os.path.join(SHOTS, "certificate-temporary-typed.png"))
        self.assertIn("Updated", tab.evaluate("document.body.innerText"))
        with open(self.sites.server.path("Domains", "cert.test", "Settings", "domain.settings")) as f:
            stored = re.search(r'SecureCertificate = +"?([A-Za-z0-9+/=]+)', f.read()).group(1)
        pem = "-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % stored
        self.assertEqual(subject_of("x509", pem.encode()), self.expected)
        shown = tab.evaluate("document.body.innerText")
        for text in ("M\u00fcnchen", 'R&D "Nord", Inc.; A+B=C\\D', "\u65e5\u672c \u00c5s"):
            self.assertIn(text, shown)
        self.assertEqual(tab.errors(), [])

    def test_a_pasted_certificate_with_names_in_ucs2_shows_their_letters(self):
        # Older authorities write names as BMPString (two bytes a letter), as openssl's "pkix" mask does.
        self.sites.cli("CREATEDOMAIN bmp.test")
        with tempfile.TemporaryDirectory() as folder:
            key, config = os.path.join(folder, "key.pem"), os.path.join(folder, "req.cnf")
            with open(config, "w") as f:
                f.write("[req]\ndistinguished_name = dn\nstring_mask = pkix\nutf8 = yes\n[dn]\n")
            openssl("genrsa", "-traditional", "-out", key, "1024")
            made = openssl("req", "-x509", "-config", config, "-key", key, "-subj", "/O=\u0141\u00f3d\u017a B\u00fcro/CN=bmp.test",
                           "-days", "30")
            self.assertIn(b"BMPSTRING", openssl("asn1parse", data=made.stdout).stdout)
            with open(key) as f:
                key_pem = f.read()
        tab = self.browser.page(authorization=("postmaster", self.sites.password))
        self.addCleanup(tab.close)
        self.assertEqual(tab.open(self.url.replace("cert.test", "bmp.test")), 200)
        self.type_into(tab, "textarea[name=PrivateKey]", key_pem.strip())
        self.click(tab, "input[name=SetKey]")
        self.type_into(tab, "textarea[name=Certificate]", made.stdout.decode().strip())
        self.click(tab, "input[name=SetCert]")
        tab.screenshot(os.path.join(SHOTS, "certificate-pasted-ucs2.png"))
        shown = tab.evaluate("document.body.innerText")
        self.assertIn("Updated", shown)
        self.assertIn("Organization:\t\u0141\u00f3d\u017a B\u00fcro", shown)
