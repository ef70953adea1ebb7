"""What a new administrator meets, over the real server: a start whose ports are taken, the
administration one-liner of the domains and accounts page, the checks and refusals of the PWD commands, one reply for
every failed login, STARTTLS and STLS offered only with a certificate (mutt and fetchmail read
mail with their default settings), postmaster of every domain, the SMTP replies and Received
field, and a log and queue folder without the misleading leftovers."""

import glob
import imaplib
import os
import poplib
import re
import shutil
import smtplib
import socket
import subprocess
import tempfile
import unittest

from pelum_plist import parse_plist
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until
from pelum_tls import custom_certificate, make_pair

FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs",
                    "domains-and-accounts.md")
DOMAIN = "example.test"
OTHER = "other.test"


def listener(port):
    return {"MaxInputChannels": "10", "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}


class PWD(PWDAdmin):
    """The postmaster's session; ok() also hands back a "201" result."""

    def __init__(self, port, password):
        super().__init__(port, "postmaster", password)
        assert self.login.startswith("200 "), self.login

    def ok(self, text):
        reply = self.ask(text)
        assert reply.startswith("200 ") or reply.startswith("201 "), (text, reply)
        return parse_plist(reply[4:]) if reply.startswith("201 ") else None


class FirstAdministrator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ports = {name: free_port() for name in ("SMTP", "POP", "IMAP", "PWD")}
        cls.server = MailServer()
        server = cls.server
        try:
            # The main domain is named here so that the mail for it and its postmaster is local.
            server.write_settings("Main", {"DomainName": DOMAIN})
            for name, port in cls.ports.items():
                server.write_settings(name, {"Listener": listener(port)})
            server.start()
            for port in cls.ports.values():
                assert server.wait_for_log(r"accepting connections on port %d\b" % port)
            cls.password = FIRST_PASSWORD.findall(server.stdout_text())[0]
            cls.mark = server.log_mark()
            pwd = PWD(cls.ports["PWD"], cls.password)
            pwd.ok("CREATEDOMAIN " + OTHER)
            # A one-way password: mutt with the SASL modules picks CRAM-MD5 only where it is offered.
            pwd.ok("CREATEACCOUNT ann@%s {Password = secret;}" % OTHER)
            pwd.ok("CREATEACCOUNT bob {Password = secret;}")
            pwd.ok("CREATEACCOUNT ann@%s {Password = other;}" % DOMAIN)
            pwd.close()
        except BaseException:
            server.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def pwd(self):
        session = PWD(self.ports["PWD"], self.password)
        self.addCleanup(session.close)
        return session

    def swaks(self, *args):
        if "--from" not in args:
            args = ("--from", "bob@" + DOMAIN) + args
        result = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(self.ports["SMTP"]),
                                 "--timeout", "20", *args], capture_output=True, text=True, timeout=60)
        return result.stdout + result.stderr

    def mail(self, to, subject):
        with smtplib.SMTP("127.0.0.1", self.ports["SMTP"], timeout=30) as s:
            s.sendmail("bob@" + DOMAIN, [to], "Subject: %s\r\n\r\n%s body\r\n" % (subject, subject))

    def inbox(self, user, password):
        pop = poplib.POP3("127.0.0.1", self.ports["POP"], timeout=30)
        try:
            pop.user(user)
            pop.pass_(password)
            return [b"\n".join(pop.retr(i + 1)[1]).decode("latin-1") for i in range(pop.stat()[0])]
        finally:
            pop.quit()

    def messages_in(self, user, password):
        client = imaplib.IMAP4("127.0.0.1", self.ports["IMAP"], timeout=30)
        try:
            client.login(user, password)
            status = client.status("INBOX", "(MESSAGES)")[1][0].decode()
            return int(re.search(r"MESSAGES (\d+)", status).group(1))
        finally:
            client.logout()

    def test_one_liner_prints_whole_replies(self):
        with open(PAGE, encoding="utf-8") as f:
            line = next(l.strip() for l in f if l.strip().startswith("python3 -c 'import socket"))
        program = line.split("'")[1].replace("106", str(self.ports["PWD"]))
        result = subprocess.run(["python3", "-c", program, self.password, "CREATEDOMAIN readme.test",
                                 "CREATEACCOUNT ann@readme.test {Password=secret;}",
                                 "GETDOMAIN readme.test", "GETDOMAININFO readme.test",
                                 "LISTACCOUNTS readme.test", "HELP",
                                 "GETACCOUNT ann@readme.test"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 12, result.stdout)
        self.assertNotIn(self.password, result.stdout)
        self.assertEqual(lines[3:6], ["INLINE 200 switched to the inline mode",
                                      "CREATEDOMAIN 200 OK", "CREATEACCOUNT 200 OK"])
        # Results that take several lines outside the inline mode come whole, one a line.
        # As the page says: a new domain stores no settings of its own; its info counts.
        self.assertEqual(lines[6], "GETDOMAIN 201 {}")
        self.assertEqual(parse_plist(lines[7][len("GETDOMAININFO 201 "):])["NAccounts"], "1")
        self.assertIn("ann", parse_plist(lines[8][len("LISTACCOUNTS 201 "):]))
        self.assertIn("CREATEACCOUNT", lines[9])
        self.assertIn("UPDATEDOMAINDEFAULTS", lines[9])
        self.assertTrue(lines[10].startswith("GETACCOUNT 201 {"), lines[10])
        self.assertTrue(lines[11].startswith("QUIT 200 "), lines[11])

    def test_settings_names_and_refusals_name_their_fault(self):
        pwd = self.pwd()
        cases = [
            ("CREATEDOMAIN bad..name", "501 illegal name for a domain"),
            ("CREATEDOMAIN -lead.test", "501 "),
            ("UPDATEDOMAIN %s {MailToUnknwn = Discarded;}" % OTHER, "501 Illegal Settings Value: unknown key MailToUnknwn"),
            ("UPDATEDOMAIN %s {MailToUnknown = Bogus;}" % OTHER, "501 Illegal Settings Value: MailToUnknown = Bogus"),
            ("UPDATEDOMAINDEFAULTS {IPMode = Sometimes;}", "501 Illegal Settings Value: IPMode = Sometimes"),
            # Read as 0, such a limit would refuse every new account, list or record.
            ("UPDATEDOMAIN %s {AccountsLimit = unlimited;}" % OTHER, "501 Illegal Settings Value: AccountsLimit = unlimited"),
            ("UPDATEDOMAIN %s {ListsLimit = 10x;}" % OTHER, "501 Illegal Settings Value: ListsLimit = 10x"),
            ("UPDATEDOMAINDEFAULTS {RPOPLimit = \"\";}", "501 Illegal Settings Value: RPOPLimit = "),
            ("CREATEACCOUNT carl@%s Bogus {Password = x;}" % OTHER, "501 unknown account type: Bogus"),
            ("UPDATEACCOUNT ann@%s {PasswordEncrypton = clear;}" % OTHER, "501 Illegal Settings Value: unknown key PasswordEncrypton"),
            ("UPDATEACCOUNT ann@%s {PasswordEncryption = rot13;}" % OTHER, "501 Illegal Settings Value: PasswordEncryption = rot13"),
            ("UPDATEALLACCOUNTSDEFAULTS {MaxAcountSize = 1;}", "501 Illegal Settings Value: unknown key MaxAcountSize"),
            ("UPDATEACCOUNTDEFAULTS %s {PasswordEncryption = rot13;}" % OTHER, "501 Illegal Settings Value: PasswordEncryption = rot13"),
            # A size is read whole: "unlimted" would read as no limit, "10 MB" as ten bytes.
            ("UPDATEACCOUNT ann@%s {MaxAccountSize = unlimted;}" % OTHER, "501 Illegal Settings Value: MaxAccountSize = unlimted"),
            ("UPDATEACCOUNT ann@%s {MaxWebSize = \"10 MB\";}" % OTHER, "501 Illegal Settings Value: MaxWebSize = "),
            ("UPDATEALLACCOUNTSDEFAULTS {MaxAccountSize = 5Kx;}", "501 Illegal Settings Value: MaxAccountSize = 5Kx"),
            ("UPDATEDOMAIN %s {StorageLimit = 10abc;}" % OTHER, "501 Illegal Settings Value: StorageLimit = 10abc"),
            # Any text but "All" reads as every service, and an unknown name drops out of the set.
            ("UPDATEACCOUNT ann@%s {AccessModes = None;}" % OTHER, "501 Illegal Settings Value: AccessModes = None"),
            ("UPDATEACCOUNT ann@%s {AccessModes = (9, Mail, Imap4);}" % OTHER,
             "501 Illegal Settings Value: AccessModes names no service Imap4"),
            ("UPDATEALLACCOUNTSDEFAULTS {AccessModes = {Mail = YES;};}", "501 Illegal Settings Value: AccessModes is no list"),
            ("UPDATEDOMAIN %s {DomainAccessModes = (9, Mail, Bogus);}" % OTHER,
             "501 Illegal Settings Value: DomainAccessModes names no service Bogus"),
            ("SETDOMAIN %s {DomainAccessModes = Nothing;}" % OTHER, "501 Illegal Settings Value: DomainAccessModes = Nothing"),
            ("UPDATEDOMAIN %s {AccountsLogLevel = 9;}" % OTHER, "501 Illegal Settings Value: AccountsLogLevel = 9"),
            # One address as a text, not a list, would leave the domain none.
            ('UPDATEDOMAIN %s {IPAddresses = "127.0.0.1";}' % OTHER,
             "501 Illegal Settings Value: IPAddresses is no list of addresses"),
            # A format no mailbox has would make every new mailbox a text one.
            ("UPDATEACCOUNTDEFAULTS %s {DefaultMailboxType = MailDir;}" % OTHER,
             "501 Illegal Settings Value: DefaultMailboxType = MailDir"),
            ("CREATEACCOUNT dir@%s {Password = x; DefaultMailboxType = Maildir;}" % OTHER,
             "501 Illegal Settings Value: DefaultMailboxType = Maildir"),
            ("UPDATEDOMAINDEFAULTS {MailboxesLogLevel = high;}", "501 Illegal Settings Value: MailboxesLogLevel = high"),
            # A template's and the defaults' values mean what an account's do (a template may
            # carry keys of its own).
            ("UPDATEACCOUNTTEMPLATE %s {AccessModes = None;}" % OTHER, "501 Illegal Settings Value: AccessModes = None"),
            ("SETACCOUNTTEMPLATE %s {InitialMailboxes = (Sent); AccessModes = (9, Mail, Imap4);}" % OTHER,
             "501 Illegal Settings Value: AccessModes names no service Imap4"),
            ("UPDATEACCOUNTTEMPLATE %s {PasswordEncryption = rot13;}" % OTHER,
             "501 Illegal Settings Value: PasswordEncryption = rot13"),
            ("UPDATEACCOUNTTEMPLATE %s {DefaultMailboxType = MailDir;}" % OTHER,
             "501 Illegal Settings Value: DefaultMailboxType = MailDir"),
            ("UPDATEACCOUNTTEMPLATE %s {MaxAccountSize = unlimted;}" % OTHER,
             "501 Illegal Settings Value: MaxAccountSize = unlimted"),
            ("UPDATEACCOUNTDEFAULTS %s {AccessModes = None;}" % OTHER, "501 Illegal Settings Value: AccessModes = None"),
            ("CREATEDOMAIN none.test {AccountDefaults = {AccessModes = None;};}",
             "501 Illegal Settings Value: AccessModes = None"),
            ("CREATEDOMAIN none.test {AccountDefaults = everything;}",
             "501 Illegal Settings Value: AccountDefaults are no dictionary"),
            ("SETACCOUNTALIASES bob (ann)", "501 Name already exists in the hash table: 'ann' is held by the account 'ann'"),
            # The command would end at the NUL and never see the words after it.
            ("CREATEACCOUNT nul@%s\0 Bogus {Password = x;}" % OTHER, "501 Syntax Error"),
            # The account defaults kept in the same files have their own commands.
            ("UPDATEDOMAIN %s {AccountDefaults = {Password = ad;};}" % OTHER, "501 Illegal Settings Value: AccountDefaults"),
            ("SETDOMAIN %s {accountdefaults = {RealName = ad;};}" % OTHER, "501 Illegal Settings Value: accountdefaults"),
            ("UPDATEDOMAINDEFAULTS {AccountDefaults = {RealName = ad;};}", "501 Illegal Settings Value: AccountDefaults"),
        ]
        for command, reply in cases:
            got = pwd.ask(command)
            self.assertTrue(got.startswith(reply), (command, got))
        # Nothing of a refused command was stored.
        settings = pwd.ok("GETDOMAIN " + OTHER)
        self.assertNotIn("MailToUnknwn", settings)
        self.assertNotEqual(settings.get("MailToUnknown"), "Bogus")
        self.assertNotIn("AccountsLimit", settings)
        self.assertNotIn("AccountDefaults", settings)
        self.assertNotIn("AccountDefaults", pwd.ok("GETDOMAINDEFAULTS"))
        self.assertNotIn("nul", pwd.ok("LISTACCOUNTS " + OTHER))
        self.assertNotIn("MaxAccountSize", pwd.ok("GETACCOUNT ann@" + OTHER))
        self.assertNotIn("AccessModes", pwd.ok("GETACCOUNT ann@" + OTHER))
        self.assertNotIn("DefaultMailboxType", pwd.ok("GETACCOUNTDEFAULTS " + OTHER))
        self.assertNotIn("dir", pwd.ok("LISTACCOUNTS " + OTHER))
        self.assertNotIn("AccountsLogLevel", settings)
        self.assertNotIn("IPAddresses", settings)
        self.assertNotIn("DomainAccessModes", settings)
        self.assertNotIn("AccessModes", pwd.ok("GETACCOUNTTEMPLATE " + OTHER))
        self.assertNotIn("AccessModes", pwd.ok("GETACCOUNTDEFAULTS " + OTHER))
        self.assertNotIn("none.test", pwd.ok("LISTDOMAINS"))
        pwd.ok("UPDATEACCOUNT ann@%s {MaxAccountSize = Unlimited; MaxWebSize = 10MB;}" % OTHER)
        pwd.ok("CREATEACCOUNT limit@%s {Password = x;}" % OTHER)
        self.assertNotIn("bad..name", pwd.ok("LISTDOMAINS"))
        # Good values and the kinds still go through.
        pwd.ok("UPDATEDOMAIN %s {MailToUnknown = Discarded;}" % OTHER)
        pwd.ok("UPDATEDOMAIN %s {MailToUnknown = Rejected;}" % OTHER)
        pwd.ok("UPDATEDOMAIN %s {AccountsLimit = -1; ListsLimit = 20;}" % OTHER)
        pwd.ok("UPDATEDOMAIN %s {ListsLimit = Default;}" % OTHER)
        pwd.ok("CREATEACCOUNT text@%s TextMailbox {Password = x;}" % OTHER)
        pwd.ok("UPDATEACCOUNT ann@%s {AccessModes = (9, Mail, IMAP);}" % OTHER)
        pwd.ok("UPDATEACCOUNT ann@%s {AccessModes = (Mail, POP, Mobile);}" % OTHER)
        pwd.ok("UPDATEACCOUNT ann@%s {AccessModes = all;}" % OTHER)
        pwd.ok("UPDATEACCOUNT ann@%s {DefaultMailboxType = maildirmailbox;}" % OTHER)
        pwd.ok("UPDATEACCOUNT ann@%s {DefaultMailboxType = Default;}" % OTHER)
        pwd.ok("UPDATEDOMAIN %s {DomainAccessModes = Default; AccountsLogLevel = 5; MailboxesLogLevel = 0;}" % OTHER)
        pwd.ok("SETACCOUNTALIASES bob (robert)")
        # A template with a set of services and a key of its own hands the set on.
        pwd.ok("UPDATEACCOUNTTEMPLATE %s {AccessModes = (9, Mail, POP); InitialMailboxes = (Sent);}" % OTHER)
        pwd.ok("CREATEACCOUNT made@%s {Password = x;}" % OTHER)
        self.assertEqual(pwd.ok("GETACCOUNT made@" + OTHER)["AccessModes"], ["9", "Mail", "POP"])
        pwd.ok("UPDATEACCOUNTTEMPLATE %s {AccessModes = Default; InitialMailboxes = Default;}" % OTHER)
        self.assertEqual(pwd.ok("GETACCOUNTTEMPLATE " + OTHER), {})

    def test_a_refusal_names_a_line_break_inside_its_one_reply_line(self):
        # A key or value holding a line break, named as it was written, would end the reply
        # early and answer the next command with the rest.
        pwd = self.pwd()
        for command, prefix, named in [
            ('UPDATEDOMAIN %s {"a\\r\\n200 OK" = b;}' % OTHER, "unknown key ", "a\r\n200 OK"),
            ('UPDATEDOMAIN %s {AccountsLimit = "1\\r\\n200 OK";}' % OTHER, "AccountsLimit = ", "1\r\n200 OK"),
            ('UPDATEACCOUNT ann@%s {PasswordEncryption = "x\\n201 {}";}' % OTHER, "PasswordEncryption = ", "x\n201 {}"),
        ]:
            reply = pwd.ask(command)
            self.assertTrue(reply.startswith("501 Illegal Settings Value: " + prefix), (command, reply))
            self.assertEqual(parse_plist(reply[len("501 Illegal Settings Value: " + prefix):]), named)
            self.assertEqual(pwd.ask("NOOP"), "200 cool", command)

    def test_domain_settings_read_back_store_again(self):
        # Keys the domain page stores that the built-in defaults do not hold.
        pwd = self.pwd()
        pwd.ok("CREATEDOMAIN keys.test")
        own = {"StorageLimit": "5M", "FolderIndex": "YES", "AccountsLogLevel": "2", "MailboxesLogLevel": "4"}
        for key, value in own.items():
            pwd.ok("UPDATEDOMAIN keys.test {%s = %s;}" % (key, value))
        read = pwd.ok("GETDOMAIN keys.test")
        self.assertEqual({key: read.get(key) for key in own}, own)
        pwd.ok("SETDOMAIN keys.test {%s}" % "".join("%s = %s;" % item for item in read.items()))
        self.assertEqual(pwd.ok("GETDOMAIN keys.test"), read)

    def test_a_server_wide_default_reset_takes_the_built_in_value(self):
        pwd = self.pwd()
        pwd.ok("CREATEDOMAIN limits.test")
        pwd.ok("UPDATEDOMAINDEFAULTS {AccountsLimit = 0;}")
        self.assertIn("No more accounts", pwd.refused("CREATEACCOUNT one@limits.test {Password = x;}"))
        pwd.ok("UPDATEDOMAINDEFAULTS {AccountsLimit = Default;}")
        self.assertEqual(pwd.ok("GETDOMAINDEFAULTS")["AccountsLimit"], "-1")
        pwd.ok("CREATEACCOUNT one@limits.test {Password = x;}")
        # The same for the defaults of every account: without its built-in YES no account
        # that keeps no value of its own could log in with its password.
        pwd.ok("UPDATEALLACCOUNTSDEFAULTS {UseAppPassword = NO;}")
        pwd.ok("UPDATEALLACCOUNTSDEFAULTS {UseAppPassword = Default;}")
        self.assertEqual(pwd.ok("GETALLACCOUNTSDEFAULTS").get("UseAppPassword"), "YES")

    def test_one_failure_reply_for_every_login(self):
        # Each attempt comes from an address of its own: failed logins from one address wait
        # longer each time and are then refused, which is not what this test looks at.
        sources = iter("127.0.0.%d" % i for i in range(10, 250))

        class SourcedIMAP(imaplib.IMAP4):
            def __init__(self, host, port, source):
                self.source = source
                super().__init__(host, port, timeout=30)

            def _create_socket(self, timeout):
                return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))

        class SourcedPOP(poplib.POP3):
            def __init__(self, host, port, source):
                self.source = source
                super().__init__(host, port, timeout=30)

            def _create_socket(self, timeout):
                return socket.create_connection((self.host, self.port), timeout, source_address=(self.source, 0))

        def imap(user, password):
            client = SourcedIMAP("127.0.0.1", self.ports["IMAP"], next(sources))
            try:
                client.login(user, password)
                return "OK"
            except imaplib.IMAP4.error as e:
                return str(e)
            finally:
                client.shutdown()

        def pop(user, password):
            client = SourcedPOP("127.0.0.1", self.ports["POP"], next(sources))
            try:
                client.user(user)
                client.pass_(password)
                return "OK"
            except poplib.error_proto as e:
                return e.args[0].decode()
            finally:
                client.close()

        def smtp(user, password):
            out = self.swaks("--auth", "PLAIN", "--auth-user", user, "--auth-password", password,
                             "--quit-after", "AUTH", "--local-interface", next(sources))
            replies = re.findall(r"^<(?:-|\*\*) +((?:235|[45]\d\d) .*)$", out, re.M)
            return replies[-1] if replies else out

        def pwd(user, password):
            sock = socket.create_connection(("127.0.0.1", self.ports["PWD"]), timeout=30,
                                            source_address=(next(sources), 0))
            f = sock.makefile("rb")
            f.readline()
            sock.sendall(("USER %s\r\nPASS %s\r\n" % (user, password)).encode())
            f.readline()
            reply = f.readline().decode().rstrip()
            sock.close()
            return reply

        for name, login in (("IMAP", imap), ("POP", pop), ("SMTP", smtp), ("PWD", pwd)):
            # Unknown names of each protocol's own: every failure of a name (whatever its
            # domain) lengthens that name's next delay; ann's right login ends its count.
            nobody = "nobody-" + name.lower()
            replies = {login(user, password) for user, password in (
                ("ann@" + OTHER, "wrong"), (nobody + "@" + OTHER, "secret"), (nobody, "secret"),
                ("ann@nowhere.test", "secret"))}
            self.assertEqual(len(replies), 1, (name, replies))
            reply = replies.pop()
            self.assertIn("incorrect password", reply, name)
            self.assertNotIn("REFERRAL", reply, name)
            self.assertIn(login("ann@" + OTHER, "secret").split()[0], ("OK", "235", "200"), name)
        # The log keeps what the client is not told, with the domain of the account (stored by
        # the log's writer, perhaps after the replies).
        self.assertIsNotNone(self.server.wait_for_log("unknown user account"))
        self.assertIsNotNone(self.server.wait_for_log(r"ACCOUNT\(ann@%s\) incorrect password" % re.escape(OTHER)))

    def test_postmaster_and_smtp_replies(self):
        out = self.swaks("--to", "postmaster@" + OTHER)
        self.assertIn("<-  250 ", out.split("RCPT TO:<postmaster@%s>" % OTHER)[1].splitlines()[1])
        self.assertTrue(wait_until(lambda: any("postmaster@" + OTHER in m
                                               for m in self.inbox("postmaster", self.password))))
        # A local recipient is not said to leave the Internet; RCPT without a transaction is
        # out of sequence; the verified client is named in single brackets.
        cases = [
            (["--to", "ann@" + OTHER, "--quit-after", "RCPT"], "250 ann@%s will be delivered locally" % OTHER),
            (["--to", "nobody@" + OTHER, "--quit-after", "RCPT"], "550 "),
        ]
        for args, expected in cases:
            out = self.swaks(*args)
            self.assertIn(expected, out, (args, out))
        # The default settings verify the EHLO name: an address is checked without a name server.
        with smtplib.SMTP("127.0.0.1", self.ports["SMTP"], timeout=30) as s:
            s.ehlo("127.0.0.1")
            self.assertEqual(s.docmd("MAIL FROM:<bad address>")[0] // 100, 5)
            self.assertEqual(s.docmd("RCPT TO:<ann@%s>" % OTHER), (503, b"bad sequence of commands"))
            self.assertEqual(s.docmd("DATA")[0], 503)
        self.swaks("--to", "bob@" + DOMAIN, "--ehlo", "127.0.0.1", "--header", "Subject: received")
        messages = wait_until(lambda: [m for m in self.inbox("bob", "secret") if "received" in m])
        self.assertTrue(messages)
        self.assertIn("([127.0.0.1] verified)", messages[0])
        self.assertNotIn("[[", messages[0])

    def test_starttls_offered_only_with_a_certificate_and_default_clients_read_mail(self):
        self.mail("ann@" + OTHER, "for-the-clients")
        # Delivery follows the SMTP reply: the clients read once the message is in (counted
        # over IMAP, which leaves it unread for them).
        self.assertTrue(wait_until(lambda: self.messages_in("ann@" + OTHER, "secret"), timeout=30))
        home = tempfile.mkdtemp(prefix="clients-")
        self.addCleanup(shutil.rmtree, home, True)
        self.read_with_fetchmail(home)
        self.read_with_mutt(home)

        def offers():
            with smtplib.SMTP("127.0.0.1", self.ports["SMTP"], timeout=30) as s:
                s.ehlo("127.0.0.1")
                smtp = s.has_extn("starttls")
            client = imaplib.IMAP4("127.0.0.1", self.ports["IMAP"], timeout=30)
            imap = "STARTTLS" in client.capabilities
            client.shutdown()
            client = poplib.POP3("127.0.0.1", self.ports["POP"], timeout=30)
            pop = "STLS" in client.capa()
            client.quit()
            return {"SMTP": smtp, "IMAP": imap, "POP": pop}

        self.assertEqual(offers(), {"SMTP": False, "IMAP": False, "POP": False})
        key, cert = make_pair(home, DOMAIN)
        pwd = self.pwd()
        pwd.ok("UPDATEDOMAIN %s %s" % (DOMAIN, custom_certificate(key, cert)))
        try:
            self.assertEqual(offers(), {"SMTP": True, "IMAP": True, "POP": True})
        finally:
            pwd.ok("UPDATEDOMAIN %s {CertificateType = No;}" % DOMAIN)
        self.assertEqual(offers(), {"SMTP": False, "IMAP": False, "POP": False})

    # Both clients' current releases insist on TLS by default whatever the server offers
    # (fetchmail's sslcertck, mutt's ssl_force_tls): with only that switched off they take
    # STARTTLS or STLS when offered, so they read mail once it is not offered in vain.
    def read_with_fetchmail(self, home):
        rc = os.path.join(home, "fetchmailrc")
        out = os.path.join(home, "fetched")
        with open(rc, "w") as f:
            f.write('poll 127.0.0.1 service %d protocol POP3 user "ann@%s" password "secret" '
                    'no sslcertck keep mda "/bin/sh -c \'cat >> %s\'"\n' % (self.ports["POP"], OTHER, out))
        os.chmod(rc, 0o600)
        env = dict(os.environ, HOME=home)
        # Its own lock file: as root fetchmail would share /var/run's with parallel tests.
        result = subprocess.run(["fetchmail", "-f", rc, "--nosyslog", "-N", "-d0", "-i",
                                 os.path.join(home, "ids"), "--pidfile", os.path.join(home, "pid")],
                                capture_output=True, text=True,
                                env=env, timeout=60)
        self.assertIn(result.returncode, (0, 1), result.stdout + result.stderr)
        with open(out) as f:
            self.assertIn("for-the-clients", f.read())

    def read_with_mutt(self, home):
        rc = os.path.join(home, "muttrc")
        with open(rc, "w") as f:
            f.write('set imap_user="ann@%s"\nset imap_pass="secret"\n'
                    'set folder="imap://127.0.0.1:%d/"\nset spoolfile="+INBOX"\n'
                    'set ssl_force_tls=no\nset imap_passive=no\nset header_cache=""\n'
                    'set message_cachedir=""\n'
                    % (OTHER, self.ports["IMAP"]))
        # A tmux server of the test's own, its socket in the test's folder (removed with it).
        tmux = ["tmux", "-S", os.path.join(home, "tmux")]
        env = dict(os.environ, HOME=home, TERM="xterm")
        subprocess.run(tmux + ["new-session", "-d", "-x", "200", "-y", "40",
                               "mutt -n -F %s" % rc], check=True, env=env, timeout=30)
        try:
            def screen():
                return subprocess.run(tmux + ["capture-pane", "-p"],
                                      capture_output=True, text=True, timeout=30).stdout

            text = wait_until(lambda: "for-the-clients" in screen() and screen(), timeout=30)
            self.assertTrue(text, screen())
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True, timeout=30)

    def test_zz_log_and_queue_hold_no_misleading_leftovers(self):
        # After the other tests' sessions (the name sorts last).
        self.mail("ann@" + OTHER, "leftovers")
        for _ in range(3):
            self.assertTrue(self.inbox("ann@" + OTHER, "secret"))
        self.assertEqual(self.server.stop(), 0)
        text = self.server.log_text_since(self.mark)
        self.assertNotIn("Account size data damaged", text)
        self.assertNotRegex(text, r" [0-3] .*read failed\. .*connection closed by peer")
        # The queue's ready-made files go with the server; no other work left one.
        self.assertEqual(glob.glob(self.server.path("Queue", "*.tmp")), [])


class TakenPorts(unittest.TestCase):
    def test_daemon_start_with_ports_taken_fails_naming_them(self):
        smtp, pwd = free_port(), free_port()
        first = MailServer()
        second = MailServer(args=["--DAEMON"])
        try:
            for server in (first, second):
                server.write_settings("SMTP", {"Listener": listener(smtp)})
                server.write_settings("PWD", {"Listener": listener(pwd)})
            first.start()
            self.assertTrue(first.wait_for_log(r"accepting connections on port %d\b" % pwd))
            second.start(wait=False)
            code = second.wait(60)
            self.assertEqual(code, 1, second.stderr_text())
            console = second.stdout_text() + second.stderr_text()
            for port in (smtp, pwd):
                self.assertRegex(console, r"failed to open the listening port %d\(\[127\.0\.0\.1\]\): .*in use" % port)
            # The daemon's child is gone too: nothing runs on the second base.
            gone = wait_until(lambda: not [p for p in os.listdir("/proc") if p.isdigit() and
                                           second.base.encode() in _cmdline(p)], timeout=30)
            self.assertTrue(gone)
            self.assertEqual(first.process.poll(), None)
        finally:
            second.cleanup()
            first.cleanup()

    def test_foreground_start_on_a_locked_base_exits_1(self):
        with MailServer() as first:
            second = MailServer(base=first.base)
            try:
                second.start(wait=False)
                self.assertEqual(second.wait(60), 1)
                console = second.stdout_text() + second.stderr_text()
                self.assertIn("Failed to set the ProcessID lock", console)
                self.assertIn("stopped after an error", console)
            finally:
                second.cleanup()


def _cmdline(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


if __name__ == "__main__":
    unittest.main()
