"""The same LDIF (a few thousand entries: domains, accounts, aliases) in a throw-away slapd and
in our server (through ldapadd), and a table of searches that must return the same DNs and
values from both.

Differences left out, on purpose:
- "mail" in a filter is searched as "uid" by our server (an account's address is its name),
  so no filter here tests "mail"; returned "mail" values are compared.
- Schemas differ: our server compares every value without case, slapd by each attribute's
  matching rule, so the values here avoid what the rules treat apart (blanks, hyphens in
  telephone numbers); operational attributes are not asked for.
- Our server keeps DNs in their normal form (lower-case attribute names) and a file unit keeps
  RDN values in lower case: the LDIF writes them that way, and DNs are compared without case."""

import os
import subprocess
import tempfile
import unittest

from pelum_server import MailServer, free_port, wait_until
from pelum_slapd import Slapd, available
SUFFIX = "o=compare"
DOMAINS, ACCOUNTS, ALIASES = 12, 150, 25


def ldif():
    parts = ["dn: %s\nobjectclass: top\nobjectclass: organization\no: compare\n" % SUFFIX]
    for d in range(DOMAINS):
        domain = "ou=d%d,%s" % (d, SUFFIX)
        parts.append("dn: %s\nobjectclass: top\nobjectclass: organizationalUnit\nou: d%d\n"
                     "description: domain %d\n" % (domain, d, d))
        for a in range(ACCOUNTS):
            parts.append("dn: uid=u%d,%s\nobjectclass: top\nobjectclass: person\n"
                         "objectclass: organizationalPerson\nobjectclass: inetOrgPerson\nuid: u%d\n"
                         "cn: User %d of %d\nsn: Family%d\nmail: u%d@d%d.test\n"
                         "description: %s\ntelephoneNumber: %d\n"
                         % (a, domain, a, a, d, a % 7, a, d, "boss" if a % 10 == 0 else "staff", 5550000 + a))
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
        dn = lines[0].split(": ", 1)[1].lower().replace(", ", ",")
        attributes = {}
        for line in lines[1:]:
            name, value = line.split(": ", 1)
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
        ]
        for name, args in cases:
            with self.subTest(search=name):
                theirs = self.query(self.slapd_port, args)
                ours = self.query(self.port, args)
                self.assertEqual(theirs.returncode, 0, theirs.stderr)
                self.assertEqual(ours.returncode, 0, ours.stderr)
                expected = parse(theirs.stdout)
                self.assertTrue(expected, name)
                self.assertEqual(parse(ours.stdout), expected)


if __name__ == "__main__":
    unittest.main()
