"""Directory-stored domains kept on an external LDAP unit whose server is down when the mail
server starts: once the LDAP server answers, the domains load without a restart and their
accounts are known again. The LDAP server is a second instance of the mail server (its LDAP
module)."""

import re
import smtplib
import unittest

from pelum_server import wait_until
from pelum_web import WebClient, WebSites

RESULT = re.compile(r"<Font color=#[0-9A-F]{6}>([^<]*)</FONT>", re.I)


def result(page):
    found = RESULT.search(page.text)
    return found.group(1) if found else None


class DirectoryDomainsOnDownLDAP(unittest.TestCase):
    def setUp(self):
        self.remote = WebSites(modules={"LDAP": {}}).start()
        self.addCleanup(self.remote.stop)
        self.sites = WebSites(modules={"SMTP": {"VerifyReturnPath": "nobody"}}).start()
        self.addCleanup(self.sites.stop)
        admin = WebClient(self.sites.admin, user="postmaster", password=self.sites.password)
        page = admin.form("/Directory/Storage.html", {"CreateRemote": "1", "NewName": "dirs", "NewLocation": "o=dirs"})
        self.assertEqual(result(page), "Created", page.text)
        page = admin.form("/Directory/o%3Ddirs/Settings.html", {
            "LogLevel": "2", "Server": "127.0.0.1:%d" % self.remote.ports["LDAP"], "BINDName": "postmaster",
            "BINDPassword": self.remote.password, "LDAPVersion": "3", "ChannelCache": "2", "Update": "1"})
        self.assertEqual(result(page), "Updated", page.text)
        self.sites.cli('UPDATEDIRECTORYINTEGRATION {BaseObject = "o=dirs"; DirectoryDomains = YES;}',
                       "CREATEDIRECTORYDOMAIN dir.test",
                       'CREATEACCOUNT ann@dir.test {Password = "ann-pw";}')

    def rcpt(self, address):
        smtp = smtplib.SMTP("127.0.0.1", self.sites.ports["SMTP"], timeout=60)
        try:
            smtp.ehlo("client.test")
            self.assertEqual(smtp.mail("")[0], 250)
            return smtp.rcpt(address)
        finally:
            smtp.close()

    def test_loaded_without_a_restart_once_the_ldap_server_answers(self):
        self.assertEqual(self.rcpt("ann@dir.test")[0], 250)
        self.assertGreaterEqual(self.rcpt("nobody@dir.test")[0], 500)
        self.remote.server.stop()
        self.sites.restart()
        self.remote._started()
        # A loaded domain knows its accounts: an unknown one is refused, not relayed.
        self.assertTrue(wait_until(lambda: self.rcpt("nobody@dir.test")[0] >= 500, 90))
        self.assertEqual(self.rcpt("ann@dir.test")[0], 250)

if __name__ == "__main__":
    unittest.main()
