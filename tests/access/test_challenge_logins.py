"""CRAM-MD5 and APOP are offered (SMTP EHLO, IMAP CAPABILITY, POP CAPA and the greeting's time
stamp, the ACAP greeting) only while every domain's account defaults store new passwords in a
form those logins can read: with the one-way default a client that picks the strongest method
offered (smtplib) logs in with PLAIN; with "clear" or "A-crpt" in force it picks CRAM-MD5 and
succeeds, and APOP works against the time stamp; one domain back on "U-crpt" withdraws them."""

import base64
import imaplib
import poplib
import re
import smtplib
import socket
import unittest

from pelum_acap import ACAPClient
from pelum_pwd import PWDAdmin
from line_servers import start_line_server

FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
DOMAIN, OTHER = "example.test", "other.test"
STAMP = rb"<\d+\.\d+\.[0-9a-f]{16}@.+>"


class ChallengeLogins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server, cls.ports = start_line_server(DOMAIN)
        try:
            password = FIRST_PASSWORD.findall(cls.server.stdout_text())[0]
            cls.pwd = PWDAdmin(cls.ports["PWD"], "postmaster", password)
            cls.pwd.ok("CREATEDOMAIN " + OTHER)
            cls.pwd.ok("CREATEACCOUNT ann {Password = ann-pw;}")
        except BaseException:
            cls.server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.pwd.close()
        cls.server.stop()
        cls.server.cleanup()

    def ehlo_auth_lines(self):
        with socket.create_connection(("127.0.0.1", self.ports["SMTP"]), timeout=30) as s:
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"EHLO client.test\r\n")
            lines = []
            while not lines or lines[-1][3:4] == b"-":
                lines.append(f.readline().rstrip(b"\r\n"))
            s.sendall(b"QUIT\r\n")
        return [line for line in lines if line[4:8] == b"AUTH"]

    def offers(self):
        """What each protocol offers of the challenge logins, the exact lines where they stand."""
        imap = imaplib.IMAP4("127.0.0.1", self.ports["IMAP"], timeout=30)
        imap_auth = sorted(c for c in imap.capabilities if c.startswith("AUTH="))
        imap.logout()
        pop = poplib.POP3("127.0.0.1", self.ports["POP"], timeout=30)
        welcome, sasl = pop.getwelcome(), pop.capa()["SASL"]
        pop.quit()
        acap = ACAPClient("127.0.0.1", self.ports["ACAP"])
        acap_sasl = acap.greeting["SASL"]
        acap.close()
        return {"SMTP": self.ehlo_auth_lines(), "IMAP": imap_auth, "POP": sasl,
                "POP stamp": re.search(rb" " + STAMP + rb"$", welcome) is not None, "ACAP": acap_sasl}

    def assert_offered(self, offered):
        cram = [b"CRAM-MD5"] if offered else []
        self.assertEqual(self.offers(), {
            "SMTP": [b"250-AUTH=LOGIN", b" ".join([b"250-AUTH", b"LOGIN", b"PLAIN"] + cram)],
            "IMAP": ["AUTH=CRAM-MD5"] * offered + ["AUTH=LOGIN", "AUTH=PLAIN"],
            "POP": ["LOGIN", "PLAIN"] + [c.decode() for c in cram], "POP stamp": offered,
            "ACAP": [b"LOGIN", b"PLAIN"] + cram})

    def smtp_login(self, user, password):
        """smtplib picks CRAM-MD5 first when it is offered, else PLAIN."""
        with smtplib.SMTP("127.0.0.1", self.ports["SMTP"], timeout=30) as s:
            s.ehlo("client.test")
            return s.login(user, password)[0]

    def test_offered_only_while_every_domain_keeps_passwords_readable(self):
        # The one-way default: nothing offered that cannot work, and the picking client gets in.
        self.assert_offered(False)
        self.assertEqual(self.smtp_login("ann", "ann-pw"), 235)
        self.addCleanup(self.pwd.ask, "UPDATEALLACCOUNTSDEFAULTS {PasswordEncryption = U-crpt;}")
        self.addCleanup(self.pwd.ask, "UPDATEACCOUNTDEFAULTS %s {PasswordEncryption = Default;}" % OTHER)
        for stored in ("clear", "A-crpt"):
            with self.subTest(stored=stored):
                self.pwd.ok("UPDATEALLACCOUNTSDEFAULTS {PasswordEncryption = %s;}" % stored)
                self.assert_offered(True)
                # A password set now is kept readable: every offered method logs it in.
                name = "bob-" + stored.lower()
                self.pwd.ok("CREATEACCOUNT %s {Password = %s-pw;}" % (name, name))
                self.assertEqual(self.smtp_login(name, name + "-pw"), 235)
                imap = imaplib.IMAP4("127.0.0.1", self.ports["IMAP"], timeout=30)
                self.assertEqual(imap.login_cram_md5(name, name + "-pw")[0], "OK")
                imap.logout()
                pop = poplib.POP3("127.0.0.1", self.ports["POP"], timeout=30)
                self.assertTrue(pop.apop(name, name + "-pw").startswith(b"+OK"))
                pop.quit()
                acap = ACAPClient("127.0.0.1", self.ports["ACAP"])
                self.assertEqual(acap.authenticate_cram(name, name + "-pw").status, "OK")
                acap.close()
        # One domain storing one-way again withdraws them for all; a readable form brings them back.
        self.pwd.ok("UPDATEACCOUNTDEFAULTS %s {PasswordEncryption = U-crpt;}" % OTHER)
        self.assert_offered(False)
        self.pwd.ok("UPDATEACCOUNTDEFAULTS %s {PasswordEncryption = clear;}" % OTHER)
        self.assert_offered(True)
        self.pwd.ok("UPDATEALLACCOUNTSDEFAULTS {PasswordEncryption = U-crpt;}")
        # The domain keeps "clear"; the main domain has no setting of its own.
        self.assert_offered(False)

    def challenges(self, protocol):
        """Two CRAM-MD5 exchanges in one session, each cancelled: the challenges sent."""
        with socket.create_connection(("127.0.0.1", self.ports[protocol]), timeout=30) as s:
            f = s.makefile("rb")
            f.readline()
            if protocol == "SMTP":
                s.sendall(b"EHLO client.test\r\n")
                while f.readline()[3:4] == b"-":
                    pass
            command = {"IMAP": b"a AUTHENTICATE CRAM-MD5", "ACAP": b'a AUTHENTICATE "CRAM-MD5"',
                       "POP": b"AUTH CRAM-MD5", "SMTP": b"AUTH CRAM-MD5"}[protocol]
            cancel = b'"*"' if protocol == "ACAP" else b"*"
            sent = []
            for _ in range(2):
                s.sendall(command + b"\r\n")
                challenge = f.readline().rstrip(b"\r\n")
                s.sendall(cancel + b"\r\n")
                f.readline()
                word = challenge.split(b" ", 1)[1]
                sent.append(word.strip(b'"') if protocol == "ACAP" else base64.b64decode(word))
            return sent

    def test_each_exchange_gets_a_new_challenge(self):
        # A response seen once is worth nothing for a later exchange of the same session.
        for protocol in ("IMAP", "ACAP", "POP", "SMTP"):
            with self.subTest(protocol=protocol):
                first, second = self.challenges(protocol)
                self.assertRegex(first, b"^" + STAMP + b"$")
                self.assertRegex(second, b"^" + STAMP + b"$")
                self.assertNotEqual(first, second)
        # The greeting's stamp stays the one APOP answers, after a CRAM-MD5 exchange too.
        self.addCleanup(self.pwd.ask, "UPDATEALLACCOUNTSDEFAULTS {PasswordEncryption = U-crpt;}")
        self.pwd.ok("UPDATEALLACCOUNTSDEFAULTS {PasswordEncryption = clear;}")
        self.pwd.ok("CREATEACCOUNT cleo {Password = cleo-pw;}")
        pop = poplib.POP3("127.0.0.1", self.ports["POP"], timeout=30)
        self.assertTrue(pop._shortcmd("AUTH CRAM-MD5").startswith(b"+ "))
        with self.assertRaises(poplib.error_proto):
            pop._shortcmd("*")
        self.assertTrue(pop.apop("cleo", "cleo-pw").startswith(b"+OK"))
        pop.quit()


if __name__ == "__main__":
    unittest.main()
