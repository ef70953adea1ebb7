"""Rights saved on an account's rights page while another administrator removes the account are
not left behind under its name, where the next account made under that name would have them:
the page is posted as the account is deleted on the PWD port, round after round, and after
each round the rights file holds no entry for the name."""

import re
import threading
import time
import unittest

from pelum_pwd import PWDAdmin
from pelum_web import WebClient, WebSites, form_token

ROUNDS = 150
LEFT_FOR_A = re.compile(r"(^|[\s{;])a = ")
PAGE = "/Domains/*/AccountRights/a.html"


class RightsPageOfAGoneAccount(unittest.TestCase):
    def test_rights_saved_during_a_removal_stay_with_no_name(self):
        sites = WebSites().start()
        try:
            web = WebClient(sites.admin, user="postmaster", password=sites.password)
            pwd = PWDAdmin(sites.pwd, "postmaster", sites.password)
            rights_file = sites.server.path("Accounts", "Settings", "access.settings")
            ends = time.monotonic() + 120
            for round_number in range(ROUNDS):
                if time.monotonic() > ends:
                    break
                pwd.ok("CREATEACCOUNT a")
                token = form_token(web.get(PAGE).text)
                start = threading.Barrier(2, timeout=30)

                def save():
                    start.wait()
                    web.post(PAGE, {"Update": "Update", "Domain": "1"}, token=token)

                thread = threading.Thread(target=save)
                thread.start()
                start.wait()
                removed = pwd.ask("DELETEACCOUNT a")
                thread.join(60)
                self.assertEqual(removed, "200 OK")
                with open(rights_file) as f:
                    self.assertIsNone(LEFT_FOR_A.search(f.read()), round_number)
            pwd.ok("CREATEACCOUNT a")
            self.assertEqual(pwd.value("GETACCOUNTRIGHTS a"), [])
            pwd.close()
            self.assertEqual(sites.server.stop(), 0)
        finally:
            sites.server.cleanup()


if __name__ == "__main__":
    unittest.main()
