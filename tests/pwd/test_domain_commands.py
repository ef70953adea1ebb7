"""Domain, group and forwarder commands on the PWD port of the real server: the shell example of
the domains and accounts page run as written; a domain, accounts, a group and a forwarder made from a Python client;
mail by SMTP to each read back by POP; renames and deletions; listings that agree with what was
made; and a domain administrator refused in another domain."""

import os
import poplib
import re
import smtplib
import subprocess
import unittest

from pelum_pwd import PWDAdmin as PWD
from pelum_server import MailServer, free_port, wait_until

PASSWORD_LINE = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                    "domains-and-accounts.md")
HEAD = b"Date: Sun, 27 Dec 2026 01:00:00 +0000\r\n"


def listener(port):
    return {"Listener": {"MaxInputChannels": 20, "Ports": [
        {"PortNumber": port, "PortAddress": "127.0.0.1"}]}}


def page_example():
    """The shell example's command line, as the page shows it."""
    with open(PAGE, encoding="utf-8") as f:
        text = f.read()
    section = text.split("## The PWD port", 1)[1].split("\n## ", 1)[0]
    lines = [line.strip() for line in section.splitlines() if line.strip().startswith("python3 -c")]
    assert len(lines) == 1, lines
    return lines[0]


class DomainCommandsOfTheServer(unittest.TestCase):
    def setUp(self):
        self.pwd_port, self.smtp_port, self.pop_port = free_port(), free_port(), free_port()
        self.server = MailServer()
        self.server.start()
        self.server.stop()
        self.password = PASSWORD_LINE.findall(self.server.stdout_text())[0]
        self.server.write_settings("PWD", listener(self.pwd_port))
        self.server.write_settings("SMTP", dict(listener(self.smtp_port), VerifyReturnPath="nobody"))
        self.server.write_settings("POP", listener(self.pop_port))
        self.server.start()
        self.assertTrue(self.server.wait_for_log(r" PWD .*accepting connections on port %d" % self.pwd_port))

    def tearDown(self):
        try:
            self.assertEqual(self.server.stop(), 0)
            log = self.server.log_text()
            for secret in (self.password, "annpass", "bobpass", "carlpass", "Password=secret"):
                self.assertNotIn(secret, log)
        finally:
            self.server.cleanup()

    def admin(self):
        session = PWD(self.pwd_port, "postmaster", self.password)
        self.assertEqual(session.login, "200 login OK, proceed")
        return session

    def pop_count(self, name, password, at_least):
        """The INBOX's message texts once it holds at least that many (None after the wait)."""
        def ready():
            pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=30)
            pop.user(name)
            pop.pass_(password)
            if pop.stat()[0] < at_least:
                pop.quit()
                return None
            texts = [b"\r\n".join(pop.retr(n)[1]) for n in range(1, pop.stat()[0] + 1)]
            pop.quit()
            return (texts,)
        found = wait_until(ready, timeout=60, interval=0.5)
        return found[0] if found else None

    def test_page_example_runs_as_written(self):
        line = page_example().replace('("127.0.0.1",106)', '("127.0.0.1",%d)' % self.pwd_port)
        self.assertIn(str(self.pwd_port), line)
        env = dict(os.environ, PASSWORD=self.password)
        run = subprocess.run(["bash", "-c", line], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        replies = run.stdout.splitlines()
        self.assertRegex(replies[0], r"^200 .*PWD Server")
        answered = dict(r.split(" ", 1) for r in replies[1:])
        self.assertEqual(answered["USER"], "300 please send the PASS")
        self.assertEqual(answered["PASS"], "200 login OK, proceed")
        self.assertEqual(answered["CREATEDOMAIN"], "200 OK")
        self.assertEqual(answered["QUIT"], "200 Pelandorium Vym PWD Server connection closed")
        self.assertNotIn(self.password, run.stdout)
        self.assertEqual(answered["CREATEACCOUNT"], "200 OK")
        session = self.admin()
        self.assertIn("example.com", session.value("LISTDOMAINS"))
        self.assertEqual(session.value("LISTACCOUNTS example.com"), {"ann": "macnt"})
        session.close()
        self.assertIsNotNone(self.pop_count("ann@example.com", "secret", 0))

    def test_domain_groups_and_forwarders_from_a_client(self):
        admin = self.admin()
        main = admin.value("LISTDOMAINS")[0]
        admin.ok("CREATEDOMAIN example.test {AccountsLimit = 10;}")
        self.assertEqual(admin.refused("CREATEDOMAIN example.test"), "domain with this name already exists")
        self.assertEqual(admin.refused('CREATEDOMAIN "../up.test"'), "illegal name for a domain")
        self.assertEqual(sorted(admin.value("LISTDOMAINS")), sorted([main, "example.test"]))
        self.assertEqual(admin.value("GETDOMAIN example.test")["AccountsLimit"], "10")
        self.assertEqual(admin.refused("CREATESHAREDDOMAIN shared.test"), "Dynamic Cluster is not active")

        admin.ok("CREATEGROUP team@example.test {Members = (ann, bob);}")
        admin.ok("CREATEFORWARDER boss@example.test TO ann@example.test")
        self.assertEqual(admin.refused("CREATEFORWARDER chief@example.test ann@example.test"), "Syntax Error")
        self.assertEqual(admin.value("LISTGROUPS example.test"), ["team"])
        self.assertEqual(admin.value("LISTFORWARDERS example.test"), ["boss"])
        self.assertEqual(admin.value("GETFORWARDER BOSS@example.test"), "ann@example.test")
        self.assertEqual(admin.value("GETGROUP team@example.test")["Members"], ["ann", "bob"])

        admin.ok("CREATEACCOUNT ann@example.test {Password = annpass;}")
        admin.ok("CREATEACCOUNT bob@example.test {Password = bobpass;}")
        self.assertEqual(admin.refused("CREATEGROUP ann@example.test"), "account with this name already exists")
        self.assertEqual(admin.value("GETDOMAININFO example.test")["NAccounts"], "2")
        # The list module takes group addresses and sends their mail on to the members.
        self.assertEqual(admin.value("ROUTE team@example.test"), ["LIST", "group", "#team@example.test"])
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.sendmail("x@client.test", ["ann@example.test"], HEAD + b"Subject: direct\r\n\r\nto ann\r\n")
            client.sendmail("x@client.test", ["bob@example.test"], HEAD + b"Subject: bob\r\n\r\nto bob\r\n")
            client.sendmail("x@client.test", ["boss@example.test"], HEAD + b"Subject: boss\r\n\r\nvia boss\r\n")
            client.sendmail("x@client.test", ["team@example.test"], HEAD + b"Subject: team\r\n\r\nto all\r\n")
        ann = self.pop_count("ann@example.test", "annpass", 3)
        self.assertIsNotNone(ann, "ann's mail did not arrive")
        self.assertEqual(len(ann), 3)
        self.assertEqual(sum(b"via boss" in t for t in ann), 1)
        self.assertEqual(sum(b"to all" in t for t in ann), 1)
        bob = self.pop_count("bob@example.test", "bobpass", 2)
        self.assertIsNotNone(bob, "bob's mail did not arrive")
        self.assertEqual(len(bob), 2)
        self.assertEqual(sum(b"to bob" in t for t in bob), 1)
        self.assertTrue(self.server.wait_for_log(r"is distributed to team@example.test \(2 addresses\)"))

        # A domain administrator of example.test: its own domain, never another one.
        admin.ok("SETACCOUNTRIGHTS bob@example.test (Domain, CanCreateAccounts)")
        bob_admin = PWD(self.pwd_port, "bob@example.test", "bobpass")
        self.assertEqual(bob_admin.login, "200 login OK, proceed")
        self.assertEqual(bob_admin.value("GETDOMAIN")["AccountsLimit"], "10")
        self.assertEqual(bob_admin.value("LISTGROUPS"), ["team"])
        denied = "you do not have the required access right"
        for line in ["GETDOMAIN " + main, "LISTGROUPS " + main, "CREATEGROUP g@" + main,
                     "CREATEFORWARDER f@%s TO bob@example.test" % main, "LISTDOMAINS",
                     "DELETEDOMAIN example.test", "CREATEGROUP crew"]:
            self.assertEqual(bob_admin.refused(line), denied, line)
        bob_admin.ok("CREATEACCOUNT carl {Password = carlpass;}")
        self.assertEqual(bob_admin.refused("CREATEACCOUNT dan@" + main), denied)
        bob_admin.close()
        self.assertEqual(sorted(admin.value("LISTACCOUNTS example.test")), ["ann", "bob", "carl"])

        # Renames: the group, then the whole domain; listings follow.
        self.assertEqual(admin.refused("RENAMEGROUP team@example.test crew"), "Syntax Error")
        admin.ok("RENAMEGROUP team@example.test INTO crew")
        self.assertEqual(admin.value("LISTGROUPS example.test"), ["crew"])
        self.assertEqual(admin.refused("RENAMEDOMAIN example.test INTO %s" % main),
                         "domain with this name already exists")
        # bob's own session has just ended; its thread gives his account back as it finishes,
        # which on a loaded machine can come after the commands above.
        def rename():
            reply = admin.ask("RENAMEDOMAIN example.test INTO example.org")
            return None if reply == "501 some domain accounts are open" else reply
        self.assertEqual(wait_until(rename, timeout=20), "200 OK")
        self.assertEqual(sorted(admin.value("LISTDOMAINS")), sorted([main, "example.org"]))
        self.assertEqual(admin.value("LISTGROUPS example.org"), ["crew"])
        self.assertEqual(admin.value("LISTFORWARDERS example.org"), ["boss"])
        self.assertEqual(admin.refused("LISTGROUPS example.test"), "unknown secondary domain name")
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.sendmail("x@client.test", ["bob@example.org"], HEAD + b"Subject: renamed\r\n\r\nnew name\r\n")
        bob = self.pop_count("bob@example.org", "bobpass", 3)
        self.assertIsNotNone(bob, "mail to the renamed domain did not arrive")

        # Deletions.
        admin.ok("DELETEGROUP crew@example.org")
        admin.ok("DELETEFORWARDER boss@example.org")
        self.assertEqual(admin.value("LISTGROUPS example.org"), [])
        self.assertEqual(admin.value("LISTFORWARDERS example.org"), [])
        self.assertEqual(admin.refused("DELETEFORWARDER boss@example.org"), "forwarder is not found")
        self.assertEqual(admin.refused("DELETEDOMAIN example.org"), "domain has some accounts")
        self.assertEqual(sorted(admin.value("LISTDOMAINS")), sorted([main, "example.org"]))
        # A list goes with its owner, so it does not hold the forced removal back.
        admin.ok("CREATELIST news@example.org FOR bob")
        # Mail to the list's name goes to the list, so no alias takes it.
        self.assertEqual(admin.refused("SETACCOUNTALIASES bob@example.org (news)"),
                         "mailing list with this name already exists")
        admin.ok("LIST news@example.org subscribe SILENTLY x@client.test")
        # A deliverer may hold an account for a moment after its last message is readable.
        self.assertTrue(wait_until(lambda: admin.ask("DELETEDOMAIN example.org force") == "200 OK",
                                   timeout=10, interval=0.2), admin.ask("DELETEDOMAIN example.org force"))
        self.assertEqual(admin.value("LISTDOMAINS"), [main])
        self.assertEqual(admin.refused("GETLIST news@example.org"), "unknown secondary domain name")
        self.assertFalse(os.path.exists(self.server.path("Domains", "example.org")))
        admin.close()


if __name__ == "__main__":
    unittest.main()
