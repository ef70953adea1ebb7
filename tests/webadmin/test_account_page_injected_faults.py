"""The WebAdmin account page of the real server with the store of the account's settings failing
(an I/O error injected by strace into the rename that puts its new file in place): the update is
refused as a whole, so the aliases posted with it are not in force either. Skipped without strace
or where it cannot attach."""

import unittest

from pelum_inject import inject
from pelum_pwd import PWDAdmin
from pelum_web import WebClient, WebSites


class AccountPageInjectedFaults(unittest.TestCase):
    def test_aliases_are_not_kept_when_the_settings_cannot_be_stored(self):
        sites = WebSites().start()
        self.addCleanup(sites.server.cleanup)
        self.addCleanup(sites.stop)
        sites.cli("CREATEDOMAIN corp.test", "CREATEACCOUNT ann@corp.test {Password = ann-pw;}",
                  "SETACCOUNTALIASES ann@corp.test (annie)")
        # The page stores the aliases (the first rename of the thread), then the settings.
        detach = inject(self, sites.server, "rename", "error=EIO:when=2")
        web = WebClient(sites.admin, user="postmaster", password=sites.password)
        page = web.submit("/Domains/corp.test/Account/ann/AccountSettings.html",
                          {"RealName": "Ann B", "AliasName": "ann.b"}, button="Update")
        self.assertEqual(page.status, 200)
        self.assertNotIn("Updated", page.text)
        detach()
        admin = PWDAdmin(sites.pwd, "postmaster", sites.password)
        self.addCleanup(admin.close)
        self.assertEqual(admin.value("GETACCOUNTALIASES ann@corp.test"), ["annie"])
        self.assertNotEqual(admin.value("GETACCOUNT ann@corp.test").get("RealName"), "Ann B")


if __name__ == "__main__":
    unittest.main()
