"""Binds by DN on our LDAP port to a record kept on an LDAP unit whose server (a throw-away
slapd) is then stopped: while it answers, the right password binds and a wrong one is
invalidCredentials (49); once it is down, no password can be checked, so every bind is
unavailable (52), as the login of any other protocol is told to come back later, and none of
them counts as a guess, however many come from one address."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

import pelum_slapd
from pelum_web import WebClient, WebSites

RESULT = re.compile(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", re.I)
RECORD = "cn=carl,o=kept"


@unittest.skipUnless(pelum_slapd.available(), "slapd is not installed")
class BindWhileTheUnitIsDown(unittest.TestCase):
    def setUp(self):
        folder = tempfile.mkdtemp(prefix="pelum-outage-")
        self.addCleanup(shutil.rmtree, folder, True)
        data = os.path.join(folder, "kept.ldif")
        with open(data, "w") as f:
            f.write("dn: cn=carl\nobjectClass: person\ncn: carl\nsn: Meyer\nuserPassword: carl-pw\n\n")
        # The unit asks its server by the DN below its mount point: the record is slapd's suffix.
        self.slapd = pelum_slapd.Slapd("cn=carl", data=data).start()
        self.addCleanup(self.slapd.stop)
        self.sites = WebSites(modules={"LDAP": {}}).start()
        self.addCleanup(self.sites.stop)
        admin = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        page = admin.form("/Directory/Storage.html", {"CreateRemote": "1", "NewName": "kept", "NewLocation": "o=kept"})
        self.assertEqual(self.result(page), "Created", page.text)
        page = admin.form("/Directory/%s/Settings.html" % urllib.parse.quote("o=kept", safe=""), {
            "LogLevel": "2", "Server": "127.0.0.1:%d" % self.slapd.port, "BINDName": self.slapd.root_dn,
            "BINDPassword": self.slapd.password, "LDAPVersion": "3", "ChannelCache": "2", "Update": "1"})
        self.assertEqual(self.result(page), "Updated", page.text)

    @staticmethod
    def result(page):
        found = RESULT.search(page.text)
        return found.group(1) if found else None

    def bind(self, password):
        run = subprocess.run(["ldapwhoami", "-x", "-H", "ldap://127.0.0.1:%d" % self.sites.ports["LDAP"],
                              "-D", RECORD, "-w", password], capture_output=True, text=True, timeout=60)
        return run.returncode, run.stdout + run.stderr

    def test_binds_are_told_to_come_back(self):
        self.assertEqual(self.bind("carl-pw")[0], 0)
        self.assertEqual(self.bind("wrong-pw")[0], 49)
        self.slapd.stop()
        # More binds than the failed-login budget allows: none is taken for a guess.
        for attempt in range(12):
            for password in ("carl-pw", "wrong-pw"):
                code, text = self.bind(password)
                self.assertEqual(code, 52, (attempt, password, text))
                self.assertNotIn("incorrect password", text)
        log = self.sites.server.log_text()
        self.assertNotIn("carl-pw", log)
        self.assertNotIn("wrong-pw", log)


if __name__ == "__main__":
    unittest.main()
