"""The same LDIF (a few thousand entries: domains, accounts, aliases) in a throw-away slapd and
in our server (through ldapadd), and a table of searches that must return the same DNs and
values from both; the root entry read anonymously with ldapsearch and ldap3, and binds by DN
to records holding a clear and a hashed userPassword, with ldapwhoami and ldap3.

Differences left out, on purpose:
- "mail" in a filter is searched as "uid" by our server (an account's address is its name),
  so no filter here tests "mail"; returned "mail" values are compared.
- Schemas differ: our server compares every value without case, slapd by each attribute's
  matching rule, so the values here avoid what the rules treat apart (blanks, hyphens in
  telephone numbers); operational attributes are not asked for.
- Our server keeps DNs in their normal form (lower-case attribute names) and a file unit keeps
  RDN values in lower case: the LDIF writes them that way, and DNs are compared without case.
- No attribute of these schemas has an ordering rule, so >= and <= are undefined on both; our
  approximate match is an equality, slapd's a looser phonetic one, so ours finds a subset.
- The root entry names what each server holds and supports; only what both must show is
  compared."""

import base64
import hashlib
import os
import subprocess
import tempfile
import unittest

from pelum_debian import debian_module
from pelum_server import MailServer, free_port, wait_until
from pelum_slapd import Slapd, available
SUFFIX = "o=compare"
DOMAINS, ACCOUNTS, ALIASES = 12, 150, 25
WHO_AM_I = "1.3.6.1.4.1.4203.1.11.3"
# Two records of the first domain hold a password: one clear, one hashed.
CLEAR_DN, CLEAR_PASSWORD = "uid=u1,ou=d0," + SUFFIX, "clear-pw"
HASHED_DN, HASHED_PASSWORD = "uid=u2,ou=d0," + SUFFIX, "hashed-pw"


def ssha(password, salt=b"pepper12"):
    return "{SSHA}" + base64.b64encode(hashlib.sha1(password.encode() + salt).digest() + salt).decode()


PASSWORDS = {CLEAR_DN: CLEAR_PASSWORD, HASHED_DN: ssha(HASHED_PASSWORD)}


def ldif():
    parts = ["dn: %s\nobjectclass: top\nobjectclass: organization\no: compare\n" % SUFFIX]
    for d in range(DOMAINS):
        domain = "ou=d%d,%s" % (d, SUFFIX)
        parts.append("dn: %s\nobjectclass: top\nobjectclass: organizationalUnit\nou: d%d\n"
                     "description: domain %d\n" % (domain, d, d))
        for a in range(ACCOUNTS):
            dn = "uid=u%d,%s" % (a, domain)
            parts.append("dn: %s\nobjectclass: top\nobjectclass: person\n"
                         "objectclass: organizationalPerson\nobjectclass: inetOrgPerson\nuid: u%d\n"
                         "cn: User %d of %d\nsn: Family%d\nmail: u%d@d%d.test\n"
                         "description: %s\ntelephoneNumber: %d\n"
                         % (dn, a, a, d, a % 7, a, d, "boss" if a % 10 == 0 else "staff", 5550000 + a)
                         + ("userPassword: %s\n" % PASSWORDS[dn] if dn in PASSWORDS else ""))
        for k in range(ALIASES):
            parts.append("dn: ou=alias%d,%s\nobjectclass: top\nobjectclass: organizationalUnit\n"
                         "ou: alias%d\ndescription: alias of u%d\n" % (k, domain, k, k))
    return "\n".join(parts)


def parse(text):
    """{dn: {attribute: sorted values}} of ldapsearch -LLL -o ldif-wrap=no output, all in lower case
    apart from the values."""
    entries = {}
    for block in text.strip().split("\n\n"):
        lines = [line for line in block.splitlines() if line and not line.startswith("#")]
        if not lines:
            continue
        dn = lines[0][3:].strip().lower().replace(", ", ",")
        attributes = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            value = base64.b64decode(value[2:]).decode() if value.startswith(": ") else value.strip()
            attributes.setdefault(name.lower(), []).append(value.lower() if name.lower() == "objectclass" else value)
        entries[dn] = {name: sorted(values) for name, values in attributes.items()}
    return entries


@unittest.skipUnless(available(), "no slapd")
class SameAsSlapd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="pelum-ldif-")
        data = os.path.join(cls.folder, "data.ldif")
        with open(data, "w") as f:
            f.write(ldif())
        cls.slapd = Slapd(SUFFIX, data=data).start()
        cls.slapd_port = cls.slapd.port
        cls.port = free_port()
        cls.server = MailServer(log_all=False)
        cls.server.start()
        cls.server.stop()
        cls.master = cls.server.stdout_text().split("password: ")[1].split()[0]
        cls.server.write_settings("LDAP", {"LogLevel": "1", "Listener": {"MaxInputChannels": "20", "Ports": [
            {"PortNumber": str(cls.port), "PortAddress": "127.0.0.1"}]}})
        cls.server.start()
        assert wait_until(lambda: cls.query(cls.port, ["-b", "", "-s", "base"]).returncode in (0, 32), 30)
        run = subprocess.run(["ldapadd", "-x", "-H", "ldap://127.0.0.1:%d" % cls.port, "-D", "postmaster",
                              "-w", cls.master, "-f", data], capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr[-2000:]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()
        cls.slapd.stop()
        os.remove(os.path.join(cls.folder, "data.ldif"))
        os.rmdir(cls.folder)

    @classmethod
    def query(cls, port, args):
        bind = ["-D", "postmaster", "-w", cls.master] if port == cls.port else []
        return subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", "ldap://127.0.0.1:%d" % port]
                              + bind + args, capture_output=True, text=True, timeout=60)

    def test_same_answers(self):
        one = "ou=d3," + SUFFIX
        cases = [
            ("base", ["-b", "uid=u5," + one, "-s", "base"]),
            ("base with attributes", ["-b", "uid=u5," + one, "-s", "base", "cn", "telephoneNumber"]),
            ("one level, equality", ["-b", one, "-s", "one", "(uid=u17)"]),
            ("one level, presence", ["-b", SUFFIX, "-s", "one", "(ou=*)", "ou", "description"]),
            ("subtree, and", ["-b", SUFFIX, "(&(description=boss)(sn=Family3))", "uid", "mail"]),
            ("subtree, or", ["-b", SUFFIX, "(|(uid=u1)(ou=alias2))", "dn"]),
            ("subtree, not", ["-b", one, "(&(objectclass=person)(!(description=staff)))", "uid"]),
            ("initial", ["-b", SUFFIX, "(cn=User 14*)", "cn"]),
            ("any", ["-b", one, "(cn=*of 3*)", "cn", "sn"]),
            ("final", ["-b", SUFFIX, "(description=*of u24)", "description"]),
            ("initial, any and final", ["-b", SUFFIX, "(cn=User*4*of 1)", "cn"]),
            ("every attribute", ["-b", one, "-s", "one", "(uid=u99)", "*"]),
            ("objectclass asked for", ["-b", one, "-s", "one", "(ou=alias1)", "objectclass", "ou"]),
            ("subtree holds its base", ["-b", one, "(ou=d3)", "ou", "description"]),
            ("subtree of a leaf", ["-b", "uid=u7," + one, "(objectclass=*)", "cn"]),
            ("subtree, base and below", ["-b", one, "(|(ou=d3)(uid=u8))", "dn"]),
            ("ordering without a rule, or'ed", ["-b", one, "(|(sn>=Family3)(uid=u17))", "uid"]),
        ]
        nothing = [
            ("greater or equal without a rule", ["-b", one, "(sn>=Family3)"]),
            ("less or equal, negated", ["-b", one, "(!(telephoneNumber<=5550010))"]),
            ("and with an undefined term", ["-b", one, "(&(uid=u17)(cn>=a))"]),
        ]
        for name, args in cases + nothing:
            with self.subTest(search=name):
                theirs = self.query(self.slapd_port, args)
                ours = self.query(self.port, args)
                self.assertEqual(theirs.returncode, 0, theirs.stderr)
                self.assertEqual(ours.returncode, 0, ours.stderr)
                expected = parse(theirs.stdout)
                self.assertEqual(bool(expected), (name, args) in cases, name)
                self.assertEqual(parse(ours.stdout), expected)
        # An approximate match: ours is the equality, within what slapd's looser rule finds.
        args = ["-b", one, "(cn~=user 5 OF 3)", "dn"]
        ours = set(parse(self.query(self.port, args).stdout))
        self.assertEqual(ours, {"uid=u5," + one})
        self.assertLessEqual(ours, set(parse(self.query(self.slapd_port, args).stdout)))

    def test_root_entry_read_anonymously(self):
        def root(port, *attributes):
            run = subprocess.run(["ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H", "ldap://127.0.0.1:%d" % port,
                                  "-b", "", "-s", "base"] + list(attributes), capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            return parse(run.stdout).get("")
        for port in (self.slapd_port, self.port):
            with self.subTest(port="slapd" if port == self.slapd_port else "ours"):
                self.assertIn("top", root(port)["objectclass"])
                self.assertNotIn("namingcontexts", root(port))
                every = root(port, "+")
                named = root(port, "namingContexts", "supportedLDAPVersion", "supportedExtension")
                for entry in (every, named):
                    self.assertIn(SUFFIX, entry["namingcontexts"])
                    self.assertEqual(entry["supportedldapversion"], ["3"])
                    self.assertIn(WHO_AM_I, entry["supportedextension"])
                self.assertNotIn("objectclass", named)
                self.assertIsNone(root(port, "(cn=nothing)"))
        # ldap3 reads the root entry by its attributes' names, as a client does on connecting.
        ldap3 = debian_module("ldap3")
        server = ldap3.Server("127.0.0.1", port=self.port, get_info=ldap3.DSA, connect_timeout=20)
        connection = ldap3.Connection(server, auto_bind=True, receive_timeout=30)
        try:
            self.assertIn(SUFFIX, server.info.naming_contexts)
            self.assertIn("3", [str(v) for v in server.info.supported_ldap_versions])
            self.assertIn(WHO_AM_I, [e[0] for e in server.info.supported_extensions])
        finally:
            connection.unbind()

    def test_binds_by_clear_and_hashed_passwords(self):
        cases = [
            ("clear", CLEAR_DN, CLEAR_PASSWORD, 0),
            ("hashed", HASHED_DN, HASHED_PASSWORD, 0),
            ("clear, wrong", CLEAR_DN, "wrong", 49),
            ("the stored hash as the password", HASHED_DN, ssha(HASHED_PASSWORD), 49),
            ("no password stored", "uid=u3,ou=d0," + SUFFIX, "x", 49),
        ]
        ldap3 = debian_module("ldap3")
        for name, dn, password, expected in cases:
            for port in (self.slapd_port, self.port):
                with self.subTest(bind=name, port="slapd" if port == self.slapd_port else "ours"):
                    run = subprocess.run(["ldapwhoami", "-x", "-H", "ldap://127.0.0.1:%d" % port, "-D", dn,
                                          "-w", password], capture_output=True, text=True, timeout=60)
                    self.assertEqual(run.returncode, expected, run.stdout + run.stderr)
                    if expected == 0:
                        self.assertEqual(run.stdout.strip().lower(), "dn:" + dn)
                    connection = ldap3.Connection(ldap3.Server("127.0.0.1", port=port, connect_timeout=20),
                                                  user=dn, password=password, receive_timeout=30)
                    try:
                        self.assertEqual(connection.bind(), expected == 0)
                        self.assertEqual(connection.result["result"], expected)
                    finally:
                        connection.unbind()
        # Ours keeps the clear value ldapadd sent only hashed, as accounts keep theirs.
        stored = parse(self.query(self.port, ["-b", CLEAR_DN, "-s", "base", "userPassword"]).stdout)
        self.assertTrue(stored[CLEAR_DN]["userpassword"][0].startswith("{CRYPT}$6$"), stored)
        stored = parse(self.query(self.port, ["-b", HASHED_DN, "-s", "base", "userPassword"]).stdout)
        self.assertEqual(stored[HASHED_DN]["userpassword"], [ssha(HASHED_PASSWORD)])


if __name__ == "__main__":
    unittest.main()
