"""An account's access modes on every way in, on the real server: with one service switched off
at a time (through the PWD command line, and once through the WebAdmin account page) every login
path of that service refuses the account with its protocol's refusal, every other path still
lets it in, and switching the service back on lets it in again without a restart; without Mobile
a client outside the server's networks is refused everywhere. Then the same through the domain's
account defaults ("default" against an explicit value) and the domain's own access modes."""

import base64
import imaplib
import poplib
import re
import smtplib
import socket
import subprocess
import unittest

from pelum_acap import ACAPClient
from pelum_mail import imap_refusal, pop_refusal
from pelum_pwd import PWDLines
from pelum_web import WebClient, WebSites, webuser_login

NAME, PASSWORD = "amy", "amy-pw"
ACCOUNT_REFUSAL = "access to this account is disabled"
DOMAIN_REFUSAL = "access to this domain is disabled"
ALL_SERVICES = ("Mail", "POP", "IMAP", "PWD", "ACAP", "WebMail", "WebSite", "Relay", "Mobile")
MOBILE_REFUSAL = "your network does not have access to this account"
JUMP = re.compile(r'URL=/Session/([^/"]+)/')

# A refused login counts as a failed one, and the replies to failures of one address slow down:
# each check speaks from an address of its own in 127/8 (only 127.0.0.1 is the server's own, so
# these are outside clients, for which the Relay and Mobile services count).
_connect = socket.create_connection
SOURCE = ["127.0.0.1"]


def _from_source(address, timeout=socket._GLOBAL_DEFAULT_TIMEOUT, source_address=None, **kwargs):
    return _connect(address, timeout, source_address or (SOURCE[0], 0), **kwargs)


socket.create_connection = _from_source


class AccessModes(unittest.TestCase):
    sources = 2000

    @classmethod
    def setUpClass(cls):
        smtp = {"MaxOutputChannels": "0", "VerifyReturnPath": "nobody"}
        cls.sites = WebSites(modules={"SMTP": smtp, "POP": {}, "IMAP": {}, "ACAP": {}, "LDAP": {}}).start()
        cls.addClassCleanup(cls.sites.stop)
        # APOP and CRAM-MD5 need passwords in a form that can be read back.
        cls.sites.cli("UPDATEALLACCOUNTSDEFAULTS {PasswordEncryption = clear; PWDAllowed = YES;}",
                      'CREATEACCOUNT %s {Password = "%s"; PasswordEncryption = clear; UseAppPassword = YES;'
                      ' MaxWebSize = unlimited; MaxWebFiles = "-1";}' % (NAME, PASSWORD))
        cls.port = cls.sites.ports
        status = cls.site_put()
        assert status == 201, status

    # --- The login paths: each answers None when it let the account in, else the refusal ------

    def pop(self, how):
        box = poplib.POP3("127.0.0.1", self.port["POP"], timeout=20)

        def login():
            if how == "USER":
                box.user(self.name)
                box.pass_(self.password)
            elif how == "APOP":
                box.apop(self.name, self.password)
            else:
                secret = base64.b64encode(b"\0%s\0%s" % (self.name.encode(), self.password.encode())).decode()
                reply = box._shortcmd("AUTH PLAIN " + secret)
                assert reply.startswith(b"+OK"), reply
        return pop_refusal(box, login)

    def imap(self, how):
        box = imaplib.IMAP4("127.0.0.1", self.port["IMAP"])

        def login():
            if how == "LOGIN":
                box.login(self.name, self.password)
            elif how == "PLAIN":
                secret = b"\0%s\0%s" % (self.name.encode(), self.password.encode())
                box.authenticate("PLAIN", lambda _: secret)
            else:
                box.login_cram_md5(self.name, self.password)
        return imap_refusal(box, login)

    def acap(self, how):
        client = ACAPClient("127.0.0.1", self.port["ACAP"])
        try:
            if how == "LOGIN":
                reply = client.login(self.name, self.password)
            elif how == "PLAIN":
                reply = client.authenticate_plain(self.name, self.password)
            else:
                reply = client.authenticate_cram(self.name, self.password)
            return None if reply.status == "OK" else "%s %s" % (reply.status, reply.text)
        finally:
            client.close()

    def pwd(self, how):
        session = PWDLines(self.sites.pwd)
        try:
            assert session.ask("USER " + self.name).startswith("300 ")
            reply = session.ask("PASS " + self.password)
            if not reply.startswith("200 "):
                return reply
            if how == "PASSWORD":
                reply = session.ask("NEWPASS " + self.password)
                if not reply.startswith("200 "):
                    return reply
            return None
        finally:
            session.close()

    def smtp(self, how):
        with smtplib.SMTP("127.0.0.1", self.port["SMTP"], timeout=20) as smtp:
            try:
                smtp.login(self.name, self.password)
            except smtplib.SMTPAuthenticationError as refused:
                return str(refused)
            if how == "AUTH":
                return None
            smtp.mail("")
            code, text = smtp.rcpt("someone@elsewhere.test")
            smtp.rset()
            return None if code == 250 else "%d %s" % (code, text.decode())

    def ldap(self, how):
        run = subprocess.run(["ldapwhoami", "-x", "-H", "ldap://127.0.0.1:%d" % self.port["LDAP"],
                              "-D", self.name, "-w", self.password],
                             capture_output=True, text=True, timeout=60)
        return None if run.returncode == 0 else run.stderr.strip()

    def webuser(self, how):
        client = WebClient(self.sites.user)
        page = client.post("/", {"username": self.name, "password": self.password})
        if JUMP.search(page.text) is None:
            found = re.search(r"access to this (account|domain) is disabled|your network[^<]*", page.text)
            return found.group(0) if found else "no session"
        return None

    @classmethod
    def site_put(cls):
        run = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT",
                              "--data-binary", "@-", "-u", "%s:%s" % (NAME, PASSWORD),
                              "http://127.0.0.1:%d/~%s/a.txt" % (cls.sites.user, NAME)],
                             input=b"site text\n", capture_output=True, timeout=60)
        return int(run.stdout or b"0")

    def website(self, how):
        page = WebClient(self.sites.user).get("/~%s/a.txt" % self.name)
        return None if page.status == 200 and page.body == b"site text\n" else "%d" % page.status

    # Every path, and the service that shuts it (None: only Mobile, for a client outside).
    PATHS = (("POP USER/PASS", pop, "USER", "POP"), ("POP APOP", pop, "APOP", "POP"),
             ("POP AUTH PLAIN", pop, "AUTH", "POP"),
             ("IMAP LOGIN", imap, "LOGIN", "IMAP"), ("IMAP AUTHENTICATE PLAIN", imap, "PLAIN", "IMAP"),
             ("IMAP AUTHENTICATE CRAM-MD5", imap, "CRAM", "IMAP"),
             ("ACAP LOGIN", acap, "LOGIN", "ACAP"), ("ACAP AUTHENTICATE PLAIN", acap, "PLAIN", "ACAP"),
             ("ACAP AUTHENTICATE CRAM-MD5", acap, "CRAM", "ACAP"),
             ("PWD login", pwd, "LOGIN", "PWD"), ("PWD password change", pwd, "PASSWORD", "PWD"),
             ("WebUser login", webuser, "LOGIN", "WebMail"), ("personal site", website, "GET", "WebSite"),
             ("SMTP AUTH", smtp, "AUTH", None), ("SMTP relay after AUTH", smtp, "RELAY", "Relay"),
             ("LDAP bind", ldap, "BIND", None))

    def setUp(self):
        self.name, self.password = NAME, PASSWORD

    def check_paths(self, off, refusal=ACCOUNT_REFUSAL, only=None):
        """Every path (or those of the services in `only`) with the services in `off` switched off."""
        for label, path, how, service in self.PATHS:
            if only is not None and service not in only and label not in only:
                continue
            with self.subTest(off=off, account=self.name, path=label):
                AccessModes.sources += 1
                SOURCE[0] = "127.0.%d.%d" % (AccessModes.sources // 250, AccessModes.sources % 250 + 1)
                refused = path(self, how)
                if service in off or "Mobile" in off:
                    self.assertIsNotNone(refused, "%s let the account in" % label)
                    if service not in ("WebSite", "Relay"):
                        self.assertIn(refusal, refused)
                else:
                    self.assertIsNone(refused)

    def set_modes(self, value, command=None):
        self.sites.cli("%s {AccessModes = %s;}" % (command or "UPDATEACCOUNT " + self.name, value))

    @staticmethod
    def without(service):
        return "(9, %s)" % ", ".join(s for s in ALL_SERVICES if s != service)

    # --- The table ------------------------------------------------------------------------

    def test_each_service_switched_off_and_on_again(self):
        for service in ("POP", "IMAP", "ACAP", "PWD", "WebMail", "WebSite", "Relay"):
            self.set_modes(self.without(service))
            self.check_paths({service})
            self.set_modes("All")
            self.check_paths(set())
        # Without Mobile a client outside the server's networks is refused on every way in.
        self.set_modes(self.without("Mobile"))
        mobile = ("POP USER/PASS", "IMAP LOGIN", "WebUser login", "SMTP AUTH")
        self.check_paths({"Mobile"}, MOBILE_REFUSAL, only=mobile)
        self.set_modes("All")
        self.check_paths(set(), only=mobile)

    def test_set_through_the_webadmin_account_page(self):
        web = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        domains = web.get("/Domains/Domains.html").text
        main = re.search(r"<B>([^<]+)</B>", domains.split("<TABLE", 1)[1]).group(1)
        path = "/Domains/%s/Account/%s/AccountSettings.html" % (main, NAME)
        for access, off in (([s for s in ALL_SERVICES if s != "POP"], {"POP"}), (list(ALL_SERVICES), set())):
            page = web.submit(path, {"DefAccess": None, "Access": access}, button="Update")
            self.assertIn("Updated", page.text)
            self.check_paths(off, only=("POP", "IMAP"))

    def test_domain_defaults_and_the_domain_own_modes(self):
        self.sites.cli("CREATEDOMAIN modes.test", 'CREATEACCOUNT bea@modes.test {Password = "bea-pw";'
                       " PasswordEncryption = clear; UseAppPassword = YES;}")
        self.name, self.password = "bea@modes.test", "bea-pw"
        only = ("POP", "IMAP")
        defaults = "UPDATEACCOUNTDEFAULTS modes.test"
        # Inherited from the domain's account defaults, then the default changed.
        self.set_modes(self.without("IMAP"), defaults)
        self.check_paths({"IMAP"}, only=only)
        self.set_modes(self.without("POP"), defaults)
        self.check_paths({"POP"}, only=only)
        # An explicit value of the account wins over the default; "default" inherits it again.
        self.set_modes("All")
        self.check_paths(set(), only=only)
        self.set_modes("default")
        self.check_paths({"POP"}, only=only)
        self.set_modes("All", defaults)
        self.check_paths(set(), only=only)
        # The domain's own modes shut every account of it, whatever the account says.
        self.sites.cli("UPDATEDOMAIN modes.test {DomainAccessModes = %s;}" % self.without("IMAP"))
        self.check_paths({"IMAP"}, refusal=DOMAIN_REFUSAL, only=only)
        self.sites.cli("UPDATEDOMAIN modes.test {DomainAccessModes = All;}")
        self.check_paths(set(), only=only)
