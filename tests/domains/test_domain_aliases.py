"""Domain aliases changed from the PWD port, the same table of commands on a server whose alias
table is a text data base and on one whose table is an LDAP data base on slapd: setting,
repeating, shrinking, refusals, a domain rename and a removal; on slapd the entries left must be
the aliases the server answers."""

import os
import shutil
import subprocess
import tempfile
import unittest

import pelum_slapd
from pelum_plist import write_plist
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port

BASE = "o=aliases"


class AliasTable:
    """One server with its PWD port; the alias table in a text base, or on slapd when given."""

    def __init__(self, slapd=None):
        self.pwd = free_port()
        self.server = MailServer()
        self.server.start()
        self.server.stop()
        self.password = self.server.stdout_text().split("password: ")[1].split()[0]
        self.server.write_settings("PWD", {"Listener": {"MaxInputChannels": "5", "Ports": [
            {"PortNumber": str(self.pwd), "PortAddress": "127.0.0.1"}]}})
        if slapd is not None:
            os.remove(self.server.path("Settings", "DomainAliases.tdb"))
            ldb = self.server.path("Settings", "DomainAliases.ldb")
            write_plist(ldb, {"Server": "127.0.0.1:%d" % slapd.port, "BaseObject": BASE,
                              "LoginName": slapd.root_dn, "LoginPassword": slapd.password,
                              "Fields": ["sample", "mapto"], "ObjectClass": "pelumDomainAlias"})
            os.chmod(ldb, 0o600)
        self.server.start()
        assert self.server.wait_for_log(r"PWD .*accepting connections on port %d\(" % self.pwd, 30)
        self.admin = PWDAdmin(self.pwd, "postmaster", self.password)

    def stop(self):
        try:
            self.admin.close()
        finally:
            self.server.stop()
            self.server.cleanup()


@unittest.skipUnless(pelum_slapd.available(), "slapd is not installed")
class DomainAliasesOnEachBase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(prefix="pelum-aliases-")
        cls.addClassCleanup(shutil.rmtree, folder, True)
        data = os.path.join(folder, "aliases.ldif")
        with open(data, "w") as f:
            f.write("dn: %s\nobjectClass: organization\no: aliases\n" % BASE)
        cls.slapd = pelum_slapd.Slapd(BASE, data=data, schema=pelum_slapd.ALIAS_SCHEMA, bind_v2=True).start()
        cls.addClassCleanup(cls.slapd.stop)

    def slapd_aliases(self):
        run = subprocess.run(["ldapsearch", "-x", "-LLL", "-H", "ldap://127.0.0.1:%d" % self.slapd.port,
                              "-b", BASE, "-s", "one", "(objectClass=pelumDomainAlias)", "sample", "mapto"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        entries = {}
        for block in run.stdout.strip().split("\n\n"):
            fields = dict(line.split(": ", 1) for line in block.splitlines() if ": " in line)
            if "sample" in fields:
                entries[fields["sample"]] = fields.get("mapto")
        return entries

    def test_every_alias_operation_on_each_kind_of_base(self):
        exists = "domain alias with this name already exists"
        # (command, the refusal or None for 200, the aliases of each domain afterwards)
        steps = [
            ("SETDOMAINALIASES real.test (one.test, two.test)", None,
             {"real.test": ["one.test", "two.test"], "other.test": []}),
            ("SETDOMAINALIASES real.test (one.test, two.test)", None,
             {"real.test": ["one.test", "two.test"], "other.test": []}),
            ("SETDOMAINALIASES real.test (two.test, Three.test)", None,
             {"real.test": ["three.test", "two.test"], "other.test": []}),
            ("SETDOMAINALIASES other.test (four.test, two.test)", exists,
             {"real.test": ["three.test", "two.test"], "other.test": []}),
            ("SETDOMAINALIASES other.test (real.test)", "domain with this name already exists",
             {"real.test": ["three.test", "two.test"], "other.test": []}),
            ("SETDOMAINALIASES other.test (four.test)", None,
             {"real.test": ["three.test", "two.test"], "other.test": ["four.test"]}),
            ("RENAMEDOMAIN real.test INTO renamed.test", None,
             {"renamed.test": ["three.test", "two.test"], "other.test": ["four.test"]}),
            ("DELETEDOMAIN renamed.test", None, {"other.test": ["four.test"]}),
            ("SETDOMAINALIASES other.test (two.test)", None, {"other.test": ["two.test"]}),
            ("SETDOMAINALIASES other.test ()", None, {"other.test": []}),
        ]
        for kind in ("text", "ldap"):
            with self.subTest(base=kind):
                table = AliasTable(self.slapd if kind == "ldap" else None)
                try:
                    table.admin.ok("CREATEDOMAIN real.test")
                    table.admin.ok("CREATEDOMAIN other.test")
                    for command, refusal, expected in steps:
                        if refusal is None:
                            table.admin.ok(command)
                        else:
                            self.assertEqual(table.admin.refused(command), refusal, command)
                        for domain, aliases in expected.items():
                            got = table.admin.value("GETDOMAINALIASES " + domain)
                            self.assertEqual(sorted(got), aliases, (command, domain))
                        if kind == "ldap":
                            kept = {alias: domain for domain, aliases in expected.items() for alias in aliases}
                            self.assertEqual(self.slapd_aliases(), kept, command)
                finally:
                    table.stop()


if __name__ == "__main__":
    unittest.main()
