"""Every way of setting a password stores it in the form the account's PasswordEncryption asks
for, and the account then logs in with it over IMAP: sign-up, the WebUser settings page, the PWD
password change, CREATEACCOUNT, UPDATEACCOUNT, SETACCOUNT and the account template, the WebAdmin
account page and the account import. Two domains: one on the server-wide default ("U-crpt", the one-way "$6$"
form) and one whose account defaults name "A-crpt" (the scrambled form). And ldapmodify's
userPassword of an account in a directory-stored domain, whose record holds its password."""

import imaplib
import re
import subprocess
import time
import unittest

from pelum_pwd import PWDAdmin, PWDLines
from pelum_web import WebClient, WebSites, form_token

JUMP = re.compile(r'URL=/Session/([^/"]+)/')
# The stored form's first bytes under each rule.
DOMAINS = {"crypt.test": "\x02$6$", "scramble.test": "\x01"}


class PasswordSetters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sites = WebSites(modules={"IMAP": {}, "LDAP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        commands = []
        for domain in DOMAINS:
            commands += ["CREATEDOMAIN " + domain, "UPDATEDOMAIN %s {AutoSignup = YES;}" % domain]
            for name in ("cu", "cs", "pw", "wu", "wa"):
                commands.append("CREATEACCOUNT %s@%s {Password = old-pw; PWDAllowed = YES;}" % (name, domain))
        commands.append("UPDATEACCOUNTDEFAULTS scramble.test {PasswordEncryption = A-crpt;}")
        cls.sites.cli(*commands)
        cls.admin = PWDAdmin(cls.sites.pwd, "postmaster", cls.sites.password)
        cls.addClassCleanup(cls.admin.close)

    # --- The ways in; each sets password for name@domain -------------------------------------

    def signup(self, name, domain, password):
        web = WebClient(self.sites.user, host_header=domain)
        token = form_token(web.get("/Signup.html").text)
        made = web.post("/Signup.html", {"Signup": "Sign up", "username": name, "password1": password,
                                         "password2": password, "RealName": "", "ForgotPassword": ""}, token=token)
        self.assertIsNotNone(JUMP.search(made.text), made.text)

    def webuser(self, name, domain, password):
        web = WebClient(self.sites.user, host_header=domain)
        first = web.post("/", {"username": name, "password": "old-pw"})
        base = "/Session/%s/" % JUMP.search(first.text).group(1)
        token = form_token(web.get(base + "Settings.html").text)
        done = web.post(base + "Settings.html", {"OldPassword": "old-pw", "NewPassword1": password,
                                                 "NewPassword2": password, "ModifyPassword": "1"}, token=token)
        self.assertEqual(done.status, 200)

    def pwd(self, name, domain, password):
        session = PWDLines(self.sites.pwd)
        try:
            self.assertTrue(session.ask("USER %s@%s" % (name, domain)).startswith("300 "))
            self.assertTrue(session.ask("PASS old-pw").startswith("200 "))
            self.assertEqual(session.ask("NEWPASS " + password), "200 Password updated")
        finally:
            session.close()

    def cli_create(self, name, domain, password):
        self.admin.ok("CREATEACCOUNT %s@%s {Password = %s;}" % (name, domain, password))

    def cli_update(self, name, domain, password):
        self.admin.ok("UPDATEACCOUNT %s@%s {Password = %s;}" % (name, domain, password))

    def cli_set(self, name, domain, password):
        self.admin.ok("SETACCOUNT %s@%s {Password = %s; UseAppPassword = YES;}" % (name, domain, password))

    def cli_template(self, name, domain, password):
        self.admin.ok("UPDATEACCOUNTTEMPLATE %s {Password = %s;}" % (domain, password))
        self.assertTrue(self.admin.value("GETACCOUNTTEMPLATE " + domain)["Password"].startswith(DOMAINS[domain]))
        self.admin.ok("CREATEACCOUNT %s@%s" % (name, domain))
        # "Default" removes the template's password, as it removes any key.
        self.admin.ok("UPDATEACCOUNTTEMPLATE %s {Password = Default;}" % domain)
        self.assertNotIn("Password", self.admin.value("GETACCOUNTTEMPLATE " + domain))

    def webadmin(self, name, domain, password):
        web = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        page = web.submit("/Domains/%s/Account/%s/AccountSettings.html" % (domain, name), {"Password": password},
                          button="Update")
        self.assertIn("Updated", page.text)

    def webadmin_import(self, name, domain, password):
        web = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        path = "/Domains/%s/AccountList.html" % domain
        token = form_token(web.get(path).text)
        data = ("Name\tPassword\n%s\t%s\n" % (name, password)).encode()
        page = web.post(path, {"Batch": "Import", "NewType": "0"}, token=token, files={"Import": ("a.txt", data)})
        self.assertIn("Created", page.text)

    # ------------------------------------------------------------------------------------------

    def test_every_path_follows_the_encryption_rule(self):
        ways = [("su", self.signup), ("wu", self.webuser), ("pw", self.pwd), ("cc", self.cli_create),
                ("cu", self.cli_update), ("cs", self.cli_set), ("tp", self.cli_template), ("wa", self.webadmin), ("im", self.webadmin_import)]
        for domain, prefix in DOMAINS.items():
            for name, way in ways:
                with self.subTest(way=way.__name__, domain=domain):
                    password = "%s-new-%s" % (name, domain.split(".")[0])
                    way(name, domain, password)
                    stored = self.admin.value("GETACCOUNT %s@%s" % (name, domain))["Password"]
                    self.assertTrue(stored.startswith(prefix), repr(stored))
                    self.assertNotIn(password, stored)
                    box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"], timeout=30)
                    try:
                        self.assertEqual(box.login("%s@%s" % (name, domain), password)[0], "OK")
                    finally:
                        box.logout()

    def test_a_wrong_old_password_in_a_session_is_held_as_a_failed_login(self):
        web = WebClient(self.sites.user, host_header="crypt.test")
        first = web.post("/", {"username": "wa", "password": "old-pw"})
        match = JUMP.search(first.text)
        if match is None:  # the other test may have changed it already
            self.admin.ok("UPDATEACCOUNT wa@crypt.test {Password = old-pw;}")
            match = JUMP.search(web.post("/", {"username": "wa", "password": "old-pw"}).text)
        base = "/Session/%s/" % match.group(1)
        token = form_token(web.get(base + "Settings.html").text)
        started = time.monotonic()
        done = web.post(base + "Settings.html", {"OldPassword": "not-it", "NewPassword1": "x-new-pw",
                                                 "NewPassword2": "x-new-pw", "ModifyPassword": "1"}, token=token)
        self.assertGreaterEqual(time.monotonic() - started, 1.8)
        self.assertEqual(done.status, 200)
        box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"], timeout=30)
        try:
            with self.assertRaises(imaplib.IMAP4.error):
                box.login("wa@crypt.test", "x-new-pw")
        finally:
            box.shutdown()

    def test_ldap_modify_of_an_account_record(self):
        self.admin.ok("UPDATEDIRECTORYINTEGRATION {DirectoryDomains = YES;}")
        self.admin.ok("CREATEDIRECTORYDOMAIN dir.test")
        self.admin.ok("UPDATEACCOUNTDEFAULTS dir.test {PasswordEncryption = A-crpt;}")
        self.admin.ok("CREATEACCOUNT ld@dir.test {Password = old-pw;}")
        change = "dn: uid=ld,cn=dir.test\nchangetype: modify\nreplace: userPassword\nuserPassword: ld-new\n-\n"
        done = subprocess.run(["ldapmodify", "-x", "-H", "ldap://127.0.0.1:%d" % self.sites.ports["LDAP"],
                               "-D", "postmaster", "-w", self.sites.password], input=change,
                              capture_output=True, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.admin.ok("CLEARACCOUNTCACHE ld@dir.test")
        stored = self.admin.value("GETACCOUNT ld@dir.test")["Password"]
        self.assertTrue(stored.startswith("\x01"), repr(stored))
        box = imaplib.IMAP4("127.0.0.1", self.sites.ports["IMAP"], timeout=30)
        try:
            self.assertEqual(box.login("ld@dir.test", "ld-new")[0], "OK")
        finally:
            box.logout()


if __name__ == "__main__":
    unittest.main()
