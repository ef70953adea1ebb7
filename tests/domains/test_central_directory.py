"""A domain kept in files whose "CentralDirectory" is "Keep In Sync", driven on the PWD port of
the real server: accounts created (with a full name and a custom attribute), given aliases,
changed, renamed and deleted, the domain renamed, its records deleted and inserted again. After
every step the server is stopped and its directory read through the directory service
(pelum_dirdump): the records are exactly the expected ones, and none holds a password."""

import os
import re
import subprocess
import unittest

from pelum_plist import parse_plist, write_plist
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
DUMP = os.path.join(os.environ.get("PELUM_BUILD_DIR", ""), "tests", "directory", "pelum_dirdump")
HOST = "main.test"


def account(name, domain, real_name="", **custom):
    record = {"objectclass": "PelandoriumAccount", "uid": name, "cn": real_name, "sn": "",
              "hostserver": HOST}
    record.update({k.lower(): v for k, v in custom.items()})
    return "uid=%s,cn=%s" % (name, domain), record


def placeholder(domain):
    return "cn=%s" % domain, {"objectclass": "PelandoriumDomain", "cn": domain}


class KeepInSync(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.server = MailServer()
        self.server.write_settings("PWD", {"Listener": {"MaxInputChannels": "5", "Ports": [
            {"PortNumber": str(self.port), "PortAddress": "127.0.0.1"}]}})
        self.server.write_settings("Main", {"DomainName": HOST})
        self.server.write_settings("DomainsDirectory", {"CustomAttributes": ["telephoneNumber",
                                                                             "MaxAccountSize"]})
        os.makedirs(self.server.path("Domains", "sync.test", "Settings"))
        write_plist(self.server.path("Domains", "sync.test", "Settings", "domain.settings"),
                    {"CentralDirectory": "Keep In Sync"})
        self.server.start()
        self.password = FIRST_PASSWORD.findall(self.server.stdout_text())[0]
        self.login()

    def tearDown(self):
        self.admin.close()
        self.server.stop()
        text = self.server.log_text()
        self.server.cleanup()
        self.assertNotIn("secret-1", text)

    def login(self, mark=None):
        ready = re.compile(r"accepting connections on port %d" % self.port)
        self.assertTrue(wait_until(lambda: ready.search(self.server.log_text_since(mark or {}))))
        self.admin = PWDAdmin(self.port, "postmaster", self.password)

    def records(self):
        """Every record of the directory, read with the server stopped (then started again):
        DN -> record, attribute names in lower case, the class chain as its last class."""
        self.admin.close()
        self.assertEqual(self.server.stop(), 0)
        out = subprocess.run([DUMP, self.server.base], capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        found = parse_plist(out.stdout)
        mark = self.server.log_mark()
        self.server.start()
        self.login(mark)
        result = {}
        for dn, record in found.items():
            record = {k.lower(): v for k, v in record.items()}
            if isinstance(record.get("objectclass"), list):
                record["objectclass"] = record["objectclass"][-1]
            result[dn] = record
        return result

    maxDiff = None

    def assertRecords(self, *expected):
        found = self.records()
        self.assertEqual(found, dict(expected))
        for record in found.values():
            for key in record:
                self.assertNotIn(key, ("userpassword", "password"))

    def test_records_follow_accounts_and_the_domain(self):
        a = self.admin
        # A custom attribute is an account key; one that is not listed is refused.
        self.assertEqual(a.ask('CREATEACCOUNT ann@sync.test {Password = secret-1; Fax = 9;}'),
                         "501 Illegal Settings Value: unknown key Fax")
        a.ok('CREATEACCOUNT ann@sync.test {RealName = "Ann A"; Password = secret-1; '
             'telephoneNumber = "+1 555"; MaxAccountSize = 5M;}')
        a.ok("CREATEACCOUNT bob@sync.test {Password = secret-1;}")
        # The main domain is not mirrored.
        a.ok("CREATEACCOUNT cy {Password = secret-1;}")
        ann = account("ann", "sync.test", "Ann A", telephoneNumber="+1 555")
        bob = account("bob", "sync.test")
        self.assertRecords(placeholder("sync.test"), ann, bob)

        # Aliases of a domain kept in files are not records; settings changes are.
        self.admin.ok("SETACCOUNTALIASES ann@sync.test (annie)")
        self.admin.ok('UPDATEACCOUNT ann@sync.test {RealName = "Ann B"; telephoneNumber = Default;}')
        self.admin.ok("UPDATEACCOUNT bob@sync.test {Password = secret-2;}")
        ann = account("ann", "sync.test", "Ann B")
        self.assertRecords(placeholder("sync.test"), ann, bob)

        self.admin.ok("RENAMEACCOUNT ann@sync.test INTO anna@sync.test")
        self.admin.ok("DELETEACCOUNT bob@sync.test")
        anna = account("anna", "sync.test", "Ann B")
        self.assertRecords(placeholder("sync.test"), anna)

        self.admin.ok("RENAMEDOMAIN sync.test INTO synced.test")
        moved = account("anna", "synced.test", "Ann B")
        self.assertRecords(placeholder("synced.test"), moved)

        self.admin.ok("DELETEDIRECTORYRECORDS synced.test")
        self.assertRecords()
        self.admin.ok("INSERTDIRECTORYRECORDS synced.test")
        self.assertRecords(placeholder("synced.test"), moved)

    def test_a_change_not_stored_leaves_the_record_as_the_account(self):
        a = self.admin
        a.ok('CREATEACCOUNT ann@sync.test {RealName = "Ann A"; Password = secret-1;}')
        # The settings file cannot be replaced: a folder stands in its place.
        settings = self.server.path("Domains", "sync.test", "ann.macnt", "account.settings")
        with open(settings, "rb") as f:
            kept = f.read()
        os.remove(settings)
        os.mkdir(settings)
        try:
            reply = a.ask('UPDATEACCOUNT ann@sync.test {RealName = "Ann C";}')
            self.assertFalse(reply.startswith("200 "), reply)
            self.assertEqual(a.value("GETACCOUNT ann@sync.test").get("RealName"), "Ann A")
        finally:
            os.rmdir(settings)
            with open(settings, "wb") as f:
                f.write(kept)
        self.assertRecords(placeholder("sync.test"), account("ann", "sync.test", "Ann A"))


if __name__ == "__main__":
    unittest.main()
