"""An account's access modes through a frontend (tests/net/clusterrig.py: the controller, one
backend, one frontend): with a service of a shared-domain account switched off on the
controller's PWD port, every login through the frontend for that service (IMAP LOGIN and
AUTHENTICATE PLAIN, POP USER/PASS and APOP, relaying after SMTP AUTH, WebUser) is refused, and
let in again at once when the service is back, without a restart; the same for the domain's
own modes and for Mobile, from addresses outside the servers' networks. IMAP and POP tell the
client that the backend refused it (POP names the domain's refusal); WebUser gives the reason.
"""

import imaplib
import os
import poplib
import re
import smtplib
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import clusterrig  # noqa: E402
import netrig  # noqa: E402
from pelum_mail import imap_refusal, pop_refusal  # noqa: E402

UNAVAILABLE = clusterrig.available()
DOMAIN = "shared.test"
# Refusals count per name as well: each account is switched off once, so that no check waits on
# the holds an earlier one left.
NAMES = ("amy", "bea", "cal", "dot", "eli", "fay", "gus")
WEB_USER = 2100
ALL_SERVICES = ("Mail", "POP", "IMAP", "PWD", "ACAP", "WebMail", "WebSite", "Relay", "Mobile")
ACCOUNT_REFUSAL = "access to this account is disabled"
DOMAIN_REFUSAL = "access to this domain is disabled"
MOBILE_REFUSAL = "your network does not have access to this account"
BACKEND_REFUSAL = "negative response from the backend server"
# What the frontend answers, by service, when the backend refused the relayed login.
RELAYED = {None: BACKEND_REFUSAL}
RELAYED_MOBILE = {None: BACKEND_REFUSAL, "WebMail": MOBILE_REFUSAL}
RELAYED_DOMAIN = {None: BACKEND_REFUSAL, "POP": DOMAIN_REFUSAL}
JUMP = re.compile(r'URL=/Session/([^/"]+)/|HREF="/Session/([^/"]+)/')
# How long a changed setting may take to reach the frontend's logins.
SETTLE = 30
# Each refused login is counted and its answer held, up to 30 s once the name has failed often.
WAIT = 60
# Refused logins count as failed ones, whose replies slow down per address and whose budget
# runs out: each check speaks from a client host of its own, outside every server's networks.
CLIENTS = tuple("client%d" % i for i in range(14))


def without(service):
    return "(9, %s)" % ", ".join(s for s in ALL_SERVICES if s != service)


@unittest.skipIf(UNAVAILABLE is not None, "cluster rig: %s" % UNAVAILABLE)
class FrontendAccess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        rig = cls.rig = clusterrig.ClusterRig(backends=1, frontends=1, extra_hosts=CLIENTS,
                                              accounts={DOMAIN: list(NAMES)}, web_user_port=WEB_USER)
        rig.__enter__()
        cls.addClassCleanup(rig.__exit__, None, None, None)
        assert rig.wait_registered(timeout=30)
        # APOP needs passwords that can be read back, on every server (a POP greeting offers it
        # only then).
        for host in ("controller", "backend1", "frontend1"):
            cls.cli("UPDATEALLACCOUNTSDEFAULTS {PasswordEncryption = clear;}", host)
        for name in NAMES:
            cls.cli('UPDATEACCOUNT %s@%s {PasswordEncryption = clear; Password = "%s";}'
                    % (name, DOMAIN, rig.account_password(name)))
        cls.front = rig.ips["frontend1"]

    @classmethod
    def cli(cls, line, host="controller"):
        admin = cls.rig.admin(host)
        try:
            admin.ok(line)
        finally:
            admin.close()

    turn = 0

    @property
    def client(self):
        return CLIENTS[FrontendAccess.turn % len(CLIENTS)]

    def use(self, name):
        self.user, self.password = "%s@%s" % (name, DOMAIN), self.rig.account_password(name)

    def inside(self):
        return self.rig.inside(self.client)

    # --- The login paths through the frontend: None when let in, else the refusal ---------

    def pop(self, how):
        with self.inside():
            box = poplib.POP3(self.front, self.rig.PORTS["POP"], timeout=WAIT)

        def login():
            if how == "USER":
                box.user(self.user)
                box.pass_(self.password)
            else:
                box.apop(self.user, self.password)
        return pop_refusal(box, login)

    def imap(self, how):
        with self.inside():
            box = imaplib.IMAP4(self.front, self.rig.PORTS["IMAP"], timeout=WAIT)
        user = self.user

        def login():
            if how == "LOGIN":
                box.login(user, self.password)
            else:
                box.authenticate("PLAIN", lambda _: b"\0%s\0%s" % (user.encode(), self.password.encode()))
        return imap_refusal(box, login)

    def smtp(self, how):
        with self.inside():
            smtp = smtplib.SMTP(self.front, self.rig.PORTS["SMTP"], timeout=WAIT)
        with smtp:
            try:
                smtp.login(self.user, self.password)
            except smtplib.SMTPAuthenticationError as refused:
                return str(refused)
            smtp.mail("")
            code, text = smtp.rcpt("someone@[192.0.2.1]")
            smtp.rset()
            return None if code == 250 else "%d %s" % (code, text.decode())

    def webuser(self, how):
        web = netrig.NearClient(self.rig.ns(self.client), WEB_USER, host=self.front, host_header=DOMAIN,
                                timeout=WAIT)
        page = web.post("/", {"username": self.user, "password": self.password})
        if JUMP.search(page.text) is None:
            found = re.search(r"access to this (account|domain) is disabled|your network[^<]*", page.text)
            return found.group(0) if found else "no session (%d)" % page.status
        return None

    PATHS = (("IMAP LOGIN", imap, "LOGIN", "IMAP"), ("IMAP AUTHENTICATE PLAIN", imap, "PLAIN", "IMAP"),
             ("POP USER/PASS", pop, "USER", "POP"), ("POP APOP", pop, "APOP", "POP"),
             ("SMTP relay after AUTH", smtp, "RELAY", "Relay"),
             ("WebUser login", webuser, "LOGIN", "WebMail"))

    def outcomes(self, only=None):
        found = {}
        for label, path, how, service in self.PATHS:
            if only is None or service in only:
                found[label] = (service, path(self, how))
        return found

    def check(self, off, refusal, only=None):
        """Every path (of the services in only) refused when its service is in off, with the
        text refusal gives for its service (key None: any other), let in otherwise; waits up to
        SETTLE seconds for the settings to be seen."""
        FrontendAccess.turn += 1
        deadline = time.monotonic() + SETTLE
        while True:
            found = self.outcomes(only)
            wrong = {label: refused for label, (service, refused) in found.items()
                     if (refused is None) == (service in off or "Mobile" in off)}
            if not wrong or time.monotonic() > deadline:
                break
            time.sleep(2)
        for label, (service, refused) in found.items():
            with self.subTest(off=off, path=label):
                if service in off or "Mobile" in off:
                    self.assertIsNotNone(refused, "%s let the account in" % label)
                    if service != "Relay":
                        self.assertIn(refusal.get(service, refusal.get(None)), refused)
                else:
                    self.assertIsNone(refused)

    def test_account_services_off_and_on(self):
        names = iter(NAMES)
        for service, refusal in (("IMAP", RELAYED), ("POP", RELAYED), ("Relay", None),
                                 ("WebMail", {None: ACCOUNT_REFUSAL}), ("Mobile", RELAYED_MOBILE)):
            name = next(names)
            self.use(name)
            account = "UPDATEACCOUNT %s@%s" % (name, DOMAIN)
            self.cli("%s {AccessModes = %s;}" % (account, without(service)))
            self.check({service}, refusal)
            self.cli("%s {AccessModes = All;}" % account)
            self.check(set(), None)

    def test_domain_modes(self):
        for service, name in (("IMAP", NAMES[5]), ("POP", NAMES[6])):
            self.use(name)
            self.cli("UPDATEDOMAIN %s {DomainAccessModes = %s;}" % (DOMAIN, without(service)))
            self.check({service}, RELAYED_DOMAIN, only=("IMAP", "POP"))
        self.cli("UPDATEDOMAIN %s {DomainAccessModes = All;}" % DOMAIN)
        self.check(set(), None, only=("IMAP", "POP"))


if __name__ == "__main__":
    unittest.main()
