"""The certificate page of a domain on the real server, checked with openssl: a key made on the
server (its fingerprint against the key file), a request (openssl req -verify), a temporary
certificate (openssl x509, verify), keys made by openssl in both forms and their certificates,
a certificate of another key refused; no page shows private key text. In the private network
of tests/net/netrig.py, a key pasted over plain HTTP from the far side is refused while one made
on the server or pasted over SSL 3.0 is taken, and the SSL 3.0 peer connecting to the domain's
address gets the domain's certificate."""

import base64
import hashlib
import html
import os
import re
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import netrig  # noqa: E402
from pelum_pwd import PWDLines  # noqa: E402
from pelum_server import MailServer, free_port, wait_until  # noqa: E402
from pelum_web import WebClient, WebSites, basic, form_token, split_response  # noqa: E402

PEER = os.path.join(os.environ.get("PELUM_SOURCE_DIR", "."), "..", "shared", "tools", "ssl3peer", "openssl")
if not os.access(PEER, os.X_OK):
    PEER = "/work/shared/tools/ssl3peer/openssl"


def openssl(*args, data=None):
    run = subprocess.run(["openssl"] + list(args), input=data, capture_output=True, timeout=60)
    return run


def read(path):
    with open(path) as f:
        return f.read()


def result(page):
    found = re.search(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", page.text)
    return html.unescape(found.group(1)) if found else None


def fingerprint_of(key_pem):
    """The page's form of a key's fingerprint: SHA-1 of its PKCS#1 RSAPublicKey."""
    der = openssl("rsa", "-RSAPublicKey_out", "-outform", "DER", data=key_pem).stdout
    return ":".join("%02X" % b for b in hashlib.sha1(der).digest())


def new_key(pkcs8):
    if pkcs8:
        return openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024").stdout
    return openssl("genrsa", "-traditional", "1024").stdout


def self_signed(key_pem, name, organization=None):
    """organization: its text as a UTF8String, as openssl -utf8 writes it."""
    with tempfile.NamedTemporaryFile("wb", suffix=".pem", delete=False) as f:
        f.write(key_pem)
    subject = ("/O=%s" % organization if organization else "") + "/CN=" + name
    try:
        return openssl("req", "-x509", "-utf8", "-key", f.name, "-subj", subject, "-days", "2").stdout
    finally:
        os.remove(f.name)


def expired_self_signed(key_pem, name):
    """A certificate of the key that ran out in 2021 (openssl ca sets both dates)."""
    with tempfile.TemporaryDirectory() as folder:
        config, key = os.path.join(folder, "ca.cnf"), os.path.join(folder, "key.pem")
        with open(key, "wb") as f:
            f.write(key_pem)
        with open(os.path.join(folder, "index.txt"), "w"), open(os.path.join(folder, "serial"), "w") as f:
            f.write("01\n")
        with open(config, "w") as f:
            f.write("[ca]\ndefault_ca = d\n[d]\ndatabase = %s/index.txt\nnew_certs_dir = %s\nserial = %s/serial\n"
                    "default_md = sha256\npolicy = p\n[p]\ncommonName = supplied\n" % (folder, folder, folder))
        request = openssl("req", "-new", "-key", key, "-subj", "/CN=" + name).stdout
        made = openssl("ca", "-batch", "-config", config, "-selfsign", "-keyfile", key, "-in", "/dev/stdin",
                       "-startdate", "20200101000000Z", "-enddate", "20210101000000Z", "-notext", data=request)
        return made.stdout


def with_even_factor(key_pem):
    """The key's PKCS#1 PEM with its first prime made even (n, e and d left right)."""
    der = openssl("rsa", "-outform", "DER", "-traditional", data=key_pem).stdout

    def element(at):
        length, start = der[at + 1], at + 2
        if length & 0x80:
            length, start = int.from_bytes(der[start:start + (length & 0x7F)], "big"), start + (length & 0x7F)
        return start, start + length

    def encoded(value, tag=2):
        content = value if tag != 2 else value.to_bytes(value.bit_length() // 8 + 1, "big")
        size = len(content)
        length = bytes([size]) if size < 128 else bytes([0x80 | 2]) + size.to_bytes(2, "big")
        return bytes([tag]) + length + content

    at, end = element(0)
    numbers = []
    while at < end:
        start, at = element(at)
        numbers.append(int.from_bytes(der[start:at], "big"))
    numbers[4] += 1
    body = encoded(b"".join(encoded(n) for n in numbers), 0x30)
    return (b"-----BEGIN RSA PRIVATE KEY-----\n" + base64.encodebytes(body) +
            b"-----END RSA PRIVATE KEY-----\n")


class CertificatePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites().start()
        cls.sites.cli("CREATEDOMAIN cert.test", "SETDOMAINALIASES cert.test (www.cert.test)",
                      "CREATEACCOUNT view@cert.test {Password = view-pw;}",
                      "SETACCOUNTRIGHTS view@cert.test (Domain)")
        cls.web = WebClient(cls.sites.admin, user="postmaster", password=cls.sites.password)
        cls.path = "/Domains/cert.test/DomainCertificate.html"
        cls.key_file = cls.sites.server.path("Settings", "DomainKeys", "cert.test.key")
        cls.pages = []

    @classmethod
    def tearDownClass(cls):
        cls.sites.stop()

    def post(self, fields):
        page = self.web.form(self.path, fields)
        self.pages.append(page.text)
        return page

    def stored_key_pem(self):
        with open(self.key_file, "rb") as f:
            der = base64.b64decode(f.read())
        return openssl("rsa", "-inform", "DER", "-traditional", data=der).stdout

    def stored_certificate(self):
        with open(self.sites.server.path("Domains", "cert.test", "Settings", "domain.settings")) as f:
            found = re.search(r'SecureCertificate = +"?([A-Za-z0-9+/=]+)', f.read())
        return base64.b64decode(found.group(1)) if found else None

    def assert_no_key_text(self):
        if not os.path.exists(self.key_file):
            return
        stored = read(self.key_file).strip()
        # The modulus and the public exponent are public (a request carries them): only the
        # text from the private exponent on, and the file's first characters, are secret.
        der = base64.b64decode(stored)
        modulus = openssl("rsa", "-inform", "DER", "-noout", "-modulus", data=der).stdout.decode()
        modulus = bytes.fromhex(modulus.strip().split("=", 1)[1])
        public_end = der.find(modulus) + len(modulus) + 5  # 02 03 01 00 01: the exponent
        start = -(-public_end // 3) * 4
        pieces = [stored[:24]] + [stored[i:i + 24] for i in range(start, len(stored) - 24, 24)]
        for text in self.pages:
            self.assertNotIn("PRIVATE KEY", text)
            for piece in pieces:
                self.assertNotIn(piece, text)

    def test_a_key_made_here_a_request_and_a_temporary_certificate(self):
        page = self.post({"SetKey": "1", "PrivateKey": "*"})
        self.assertEqual(result(page), "Updated")
        self.assertEqual(os.stat(self.key_file).st_mode & 0o777, 0o600)
        key = self.stored_key_pem()
        self.assertIn("<TD>2048 bits</TD>", page.text)
        self.assertIn(fingerprint_of(key), page.text)
        self.assertIn("Verification String is OK", page.text)
        self.assertIn('<OPTION VALUE="cert.test" SELECTED>', page.text)  # the domain first

        # A request for the key, verified and read by openssl.
        subject = {"CommonName": "www.cert.test", "CountryName": "DE", "CityName": "Berlin",
                   "OrgName": "Cert Test", "ContactName": "Admin <admin@cert.test>"}
        page = self.post(dict(subject, GenCSR="1", GenTemp="1"))
        request = html.unescape(re.search(r"<PRE>(.*?)</PRE>", page.text, re.S).group(1)).encode()
        checked = openssl("req", "-verify", "-text", "-noout", data=request)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn(b"verify OK", checked.stdout + checked.stderr)
        # Authorities take no request signed over MD5.
        self.assertIn(b"Signature Algorithm: sha256WithRSAEncryption", checked.stdout)
        self.assertIn(b"C = DE, L = Berlin, O = Cert Test, CN = www.cert.test, emailAddress = admin@cert.test",
                      checked.stdout)
        modulus = openssl("req", "-noout", "-modulus", data=request).stdout
        self.assertEqual(modulus, openssl("rsa", "-noout", "-modulus", data=key).stdout)
        self.assertIsNone(self.stored_certificate())  # with GenCSR, GenTemp makes nothing
        # Each value goes in the narrowest string type that holds it; a country is two letters.
        self.assertEqual(result(self.post(dict(subject, GenCSR="1", CountryName="D1"))), "Illegal Parameter Value")
        mixed = self.post(dict(subject, GenCSR="1", UnitName="ops@cert.test", OrgName="R&D"))
        request = html.unescape(re.search(r"<PRE>(.*?)</PRE>", mixed.text, re.S).group(1)).encode()
        self.assertIn(b"O = R&D, OU = ops@cert.test", openssl("req", "-verify", "-text", "-noout", data=request).stdout)
        types = openssl("asn1parse", data=request).stdout.decode()
        self.assertRegex(types, r"(?s)PRINTABLESTRING +:Berlin\n.*UTF8STRING +:R&D\n.*IA5STRING +:ops@cert.test")
        # An empty contact is refused; an empty common name makes nothing and says nothing.
        self.assertEqual(result(self.post(dict(subject, GenCSR="1", ContactName=""))), "Incorrect Email Address")
        nothing = self.post(dict(subject, GenCSR="1", CommonName=""))
        self.assertNotIn("<PRE>", nothing.text)
        self.assertIsNone(result(nothing))

        page = self.post(dict(subject, GenTemp="1"))
        self.assertEqual(result(page), "Updated")
        der = self.stored_certificate()
        pem = openssl("x509", "-inform", "DER", data=der).stdout
        text = openssl("x509", "-text", "-noout", data=pem).stdout.decode()
        self.assertIn("Subject: C = DE, L = Berlin, O = Cert Test, CN = www.cert.test", text)
        self.assertIn("Public-Key: (2048 bit)", text)
        start = openssl("x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601", data=pem).stdout.decode()
        self.assertRegex(start, r"notBefore=\d{4}-")
        with tempfile.NamedTemporaryFile("wb", suffix=".pem") as f:
            f.write(pem)
            f.flush()
            self.assertEqual(openssl("verify", "-CAfile", f.name, f.name).returncode, 0)
            days = openssl("x509", "-noout", "-checkend", str(179 * 86400), "-in", f.name).returncode
            self.assertEqual(days, 0)
            self.assertNotEqual(openssl("x509", "-noout", "-checkend", str(181 * 86400), "-in", f.name).returncode, 0)
        self.assertIn("<I>Common Name</I>:</TH><TD>www.cert.test</TD>", page.text)
        self.assertNotIn('NAME="GenCSR"', page.text)  # no request form once a certificate is in

        # The certificate is in force for the domain once its type says so.
        page = self.post({"Update": "1", "CertificateType": "2"})
        self.assertEqual(result(page), "Updated")
        self.assertRegex(read(self.sites.server.path("Domains", "cert.test", "Settings", "domain.settings")),
                         r"CertificateType = +Custom;")
        # Removing the certificate keeps the key; removing the key takes both.
        self.post({"RemoveCert": "1"})
        self.assertIsNone(self.stored_certificate())
        self.assertTrue(os.path.exists(self.key_file))
        self.assert_no_key_text()
        self.post({"RemoveKey": "1"})
        self.assertFalse(os.path.exists(self.key_file))

    def test_keys_and_certificates_made_by_openssl(self):
        for pkcs8 in (False, True):
            with self.subTest(pkcs8=pkcs8):
                self.post({"RemoveKey": "1"})
                key = new_key(pkcs8)
                self.assertIn(b"BEGIN PRIVATE KEY" if pkcs8 else b"BEGIN RSA PRIVATE KEY", key)
                page = self.post({"SetKey": "1", "PrivateKey": key.decode()})
                self.assertEqual(result(page), "Updated")
                self.assertIn("<TD>1024 bits</TD>", page.text)
                self.assertIn(fingerprint_of(key), page.text)
                self.assertEqual(openssl("rsa", "-noout", "-modulus", data=self.stored_key_pem()).stdout,
                                 openssl("rsa", "-noout", "-modulus", data=key).stdout)
                # Another key's certificate is refused before anything is stored.
                other = self.post({"SetCert": "1", "Certificate": self_signed(new_key(False), "cert.test").decode()})
                self.assertEqual(result(other), "Certificate Key does not match the Private Key")
                self.assertIsNone(self.stored_certificate())
                own = self_signed(key, "own.cert.test", "K\u00f6lner Caf\u00e9 \u2605")
                page = self.post({"SetCert": "1", "Certificate": own.decode()})
                self.assertEqual(result(page), "Updated")
                self.assertEqual(self.stored_certificate(), openssl("x509", "-outform", "DER", data=own).stdout)
                self.assertIn("<I>Common Name</I>:</TH><TD>own.cert.test</TD>", page.text)
                # A UTF8String shows by its letters on the ISO-8859-1 page, not by its bytes.
                self.assertIn("Organization:</TH><TD>K\u00f6lner Caf\u00e9 \u2605</TD>", html.unescape(page.text))
        # An expired certificate of the key is refused, and the one in place stays.
        installed = self.stored_certificate()
        expired = expired_self_signed(key, "old.cert.test").decode()
        self.assertIn("BEGIN CERTIFICATE", expired)
        self.assertEqual(result(self.post({"SetCert": "1", "Certificate": expired})), "Certificate has expired")
        self.assertEqual(self.stored_certificate(), installed)
        # Text that is no key, or no certificate, changes nothing.
        before = read(self.key_file)
        self.assertEqual(result(self.post({"SetKey": "1", "PrivateKey": "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n"
                                           "-----END RSA PRIVATE KEY-----\n"})), "Incorrect Private Key Format")
        self.assertEqual(read(self.key_file), before)
        self.post({"RemoveCert": "1"})
        self.assertEqual(result(self.post({"SetCert": "1", "Certificate": "not a certificate"})),
                         "Incorrect Certificate Format")
        self.assertIsNone(self.stored_certificate())
        self.assert_no_key_text()
        # A domain administrator without "CertificateType" sees what is there and changes nothing.
        viewer = WebClient(self.sites.admin, user="view@cert.test", password="view-pw")
        mine = viewer.get("/Admin/cert.test/Admin/DomainCertificate.html")
        self.assertIn("<TD>1024 bits</TD>", mine.text)
        self.assertNotIn("TEXTAREA", mine.text)
        self.assertNotIn('NAME="RemoveKey"', mine.text)
        viewer.post("/Admin/cert.test/Admin/DomainCertificate.html", {"RemoveKey": "1"}, token=form_token(mine.text))
        self.assertEqual(read(self.key_file), before)

    def test_a_key_whose_factor_is_even_still_shows_and_works(self):
        # Nothing checks a pasted key's primes; the page must still come, and the key work.
        self.post({"RemoveKey": "1"})
        page = self.post({"SetKey": "1", "PrivateKey": with_even_factor(new_key(False)).decode()})
        self.assertEqual(result(page), "Updated")
        self.assertIn("<TD>1024 bits</TD>", page.text)
        self.assertIn("Verification String is OK", page.text)
        self.assertIn("Verification String is OK", self.web.get(self.path).text)
        self.post({"RemoveKey": "1"})

    def test_the_key_follows_a_renamed_domain_and_goes_with_a_removed_one(self):
        self.sites.cli("CREATEDOMAIN before.test")
        keys = self.sites.server.path("Settings", "DomainKeys")
        key = new_key(False)
        page = "/Domains/%s/DomainCertificate.html"
        self.assertEqual(result(self.web.form(page % "before.test", {"SetKey": "1", "PrivateKey": key.decode()})),
                         "Updated")
        own = self_signed(key, "before.test").decode()
        self.assertEqual(result(self.web.form(page % "before.test", {"SetCert": "1", "Certificate": own})),
                         "Updated")
        renamed = self.web.submit("/Domains/before.test/DomainSettings.html", {"NewName": "after.test"},
                                  button="Rename")
        self.assertIn("Renamed into after.test", renamed.text)
        shown = self.web.get(page % "after.test")
        self.assertIn(fingerprint_of(key), shown.text)
        self.assertIn("<I>Common Name</I>:</TH><TD>before.test</TD>", shown.text)
        self.assertIsNone(result(shown))
        self.assertEqual(sorted(n for n in os.listdir(keys) if n.endswith("test.key")),
                         ["after.test.key", "cert.test.key"])

        # Removed, and made again under the same name: a new domain, without the old key.
        removed = self.web.form("/Domains/after.test/DomainRemove.html", {"Remove": "1"})
        self.assertIn("Domain after.test removed", removed.text)
        self.assertFalse(os.path.exists(os.path.join(keys, "after.test.key")))
        self.sites.cli("CREATEDOMAIN after.test")
        fresh = self.web.get(page % "after.test")
        self.assertNotIn(fingerprint_of(key), fresh.text)
        self.assertIn('NAME="PrivateKey"', fresh.text)  # the key entry form: no key yet

    def test_a_domain_named_like_the_main_domains_key_file_has_a_key_of_its_own(self):
        main, other = "/Domains/*/DomainCertificate.html", "/Domains/main-domain/DomainCertificate.html"
        key = new_key(False)
        self.assertEqual(result(self.web.form(main, {"SetKey": "1", "PrivateKey": key.decode()})), "Updated")
        self.addCleanup(self.web.form, main, {"RemoveKey": "1"})
        self.sites.cli("CREATEDOMAIN main-domain")
        shown = self.web.get(other)
        self.assertNotIn(fingerprint_of(key), shown.text)
        self.assertIn('NAME="PrivateKey"', shown.text)
        own = new_key(False)
        self.assertEqual(result(self.web.form(other, {"SetKey": "1", "PrivateKey": own.decode()})), "Updated")
        self.assertIn(fingerprint_of(own), self.web.get(other).text)
        self.assertIn(fingerprint_of(key), self.web.get(main).text)
        # Its removal leaves the main domain's key alone.
        self.assertIn("Domain main-domain removed", self.web.form("/Domains/main-domain/DomainRemove.html",
                                                                  {"Remove": "1"}).text)
        self.assertIn(fingerprint_of(key), self.web.get(main).text)
@unittest.skipIf(netrig.available() is not None, "network namespaces: %s" % netrig.available())
@unittest.skipUnless(os.access(PEER, os.X_OK), "no SSL 3.0 peer")
class KeysFromAfar(unittest.TestCase):
    def test_plain_paste_refused_and_the_domain_serves_its_certificate(self):
        with netrig.NetRig(far_addresses=1) as rig:
            near = rig.ns("near")
            domain_ip = rig.prefix + "100"
            subprocess.run(["ip", "-n", near, "addr", "add", domain_ip + "/24", "dev", rig.veth + "a"],
                           check=True, capture_output=True, timeout=30)
            plain, secure, domain_secure, pwd = free_port(), free_port(), free_port(), free_port()
            server = MailServer()
            rig.mail_server("near", server)
            server.stop()
            password = re.findall(r"password: (\S+)$", server.stdout_text(), re.M)[0]
            server.write_settings("HTTP", {"AdminListener": {"MaxInputChannels": "10", "Ports": [
                {"PortNumber": str(plain), "PortAddress": rig.near_ip},
                {"PortNumber": str(secure), "PortAddress": rig.near_ip, "InitialSecurity": "on"},
                {"PortNumber": str(domain_secure), "PortAddress": domain_ip, "InitialSecurity": "on"}]},
                "UserListener": {"MaxInputChannels": "0", "Ports": []}})
            server.write_settings("PWD", {"Listener": {"MaxInputChannels": "5", "Ports": [
                {"PortNumber": str(pwd), "PortAddress": "127.0.0.1"}]}})
            try:
                server.start()
                for port in (plain, secure, domain_secure, pwd):
                    self.assertTrue(server.wait_for_log(r"accepting connections on port %d\(" % port, 30))
                with netrig.inside(near):
                    cli = PWDLines(pwd)
                    for line in ("USER postmaster", "PASS " + password, "INLINE",
                                 "CREATEDOMAIN sec.test",
                                 'UPDATEDOMAIN sec.test {IPMode = "Manually Defined"; IPAddresses = ("[%s]");}'
                                 % domain_ip):
                        self.assertTrue(cli.ask(line)[:1] in ("2", "3"), line)
                    cli.close()
                key_file = server.path("Settings", "DomainKeys", "sec.test.key")
                path = "/Domains/sec.test/DomainCertificate.html"
                with netrig.inside(rig.ns("far")):
                    web = WebClient(plain, host=rig.near_ip, user="postmaster", password=password)
                    pasted = new_key(False).decode()
                    refused = web.form(path, {"SetKey": "1", "PrivateKey": pasted})
                    self.assertEqual(result(refused), "a private key is taken only over a secured connection")
                    self.assertFalse(os.path.exists(key_file))
                    # Over SSL 3.0 the same text is taken.
                    token = form_token(web.get(path).text)
                body = urllib.parse.urlencode({"SetKey": "1", "FormToken": token, "PrivateKey": pasted})
                request = ("POST %s HTTP/1.0\r\nHost: %s:%d\r\nAuthorization: %s\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s"
                           % (path, rig.near_ip, secure, basic("postmaster", password), len(body), body))

                def peer(address, port, data="", *options):
                    """The SSL 3.0 peer in "far", sending data and reading until the end."""
                    return subprocess.run(
                        ["ip", "netns", "exec", rig.ns("far"), "sh", "-c",
                         "(cat; sleep 1) | timeout 30 %s s_client -provider legacy -provider default "
                         "-connect %s:%d -ssl3 -cipher 'RC4-SHA:@SECLEVEL=0' -ign_eof %s"
                         % (PEER, address, port, " ".join(options))],
                        input=data.encode(), capture_output=True, timeout=60)
                answer = peer(rig.near_ip, secure, request, "-quiet")
                status, _, page = split_response(answer.stdout)
                self.assertEqual(status, 200, answer.stdout[:300])
                self.assertIn(b"Updated", page)
                self.assertTrue(os.path.exists(key_file))
                with netrig.inside(rig.ns("far")):
                    # A key made on the server is taken from anywhere.
                    self.assertEqual(result(web.form(path, {"RemoveKey": "1"})), "Updated")
                    self.assertEqual(result(web.form(path, {"SetKey": "1", "PrivateKey": "*"})), "Updated")
                    made = web.form(path, {"GenTemp": "1", "CommonName": "sec.test", "ContactName": "ca@sec.test"})
                    self.assertEqual(result(made), "Updated")
                    self.assertEqual(result(web.form(path, {"Update": "1", "CertificateType": "2"})), "Updated")
                    self.assertNotIn("PRIVATE KEY", made.text)
                # The SSL 3.0 peer on the domain's address gets the domain's own certificate.
                shown = peer(domain_ip, domain_secure, "GET /Hello.html HTTP/1.0\r\n\r\n", "-showcerts")
                certificate = re.search(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----",
                                        shown.stdout, re.S)
                self.assertIsNotNone(certificate, shown.stdout[:500] + shown.stderr[:500])
                text = openssl("x509", "-noout", "-subject", data=certificate.group(0)).stdout
                self.assertIn(b"CN = sec.test", text)
                with open(server.path("Domains", "sec.test", "Settings", "domain.settings")) as f:
                    stored = re.search(r'SecureCertificate = +"?([A-Za-z0-9+/=]+)', f.read()).group(1)
                self.assertEqual(openssl("x509", "-outform", "DER", data=certificate.group(0)).stdout,
                                 base64.b64decode(stored))
                # The server's own address still gets the server's certificate.
                other = peer(rig.near_ip, secure, "GET /Hello.html HTTP/1.0\r\n\r\n", "-showcerts")
                self.assertIn(b"-----BEGIN CERTIFICATE-----", other.stdout)
                self.assertNotIn(b"CN = sec.test", other.stdout)
            finally:
                server.stop()
                server.cleanup()


if __name__ == "__main__":
    unittest.main()
