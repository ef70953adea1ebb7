"""Rights given to an account while another administrator removes it are not left behind under
its name, where the next account made under that name would have them: the two commands are
sent at the same moment, round after round, and after each round the rights file holds no
entry for the name."""

import re
import threading
import unittest

from pelum_pwd import PWDAdmin, start_with_pwd_port
from pelum_server import MailServer

ROUNDS = 40
LEFT_FOR_A = re.compile(r"(^|[\s{;])a = ")


class RightsOfAGoneAccount(unittest.TestCase):
    def test_rights_given_during_a_removal_stay_with_no_name(self):
        server = MailServer()
        try:
            port, password = start_with_pwd_port(server)
            remover = PWDAdmin(port, "postmaster", password)
            granter = PWDAdmin(port, "postmaster", password)
            rights_file = server.path("Accounts", "Settings", "access.settings")
            for round_number in range(ROUNDS):
                remover.ok("CREATEACCOUNT a")
                start = threading.Barrier(2, timeout=30)
                granted = []

                def grant():
                    start.wait()
                    granted.append(granter.ask("SETACCOUNTRIGHTS a (Domain)"))

                thread = threading.Thread(target=grant)
                thread.start()
                start.wait()
                removed = remover.ask("DELETEACCOUNT a")
                thread.join(60)
                self.assertEqual(removed, "200 OK")
                self.assertIn(granted[0], ("200 OK", "501 unknown user account"))
                with open(rights_file) as f:
                    self.assertIsNone(LEFT_FOR_A.search(f.read()), round_number)
            # The user-visible side: a new account under the name holds no rights.
            remover.ok("CREATEACCOUNT a")
            self.assertEqual(remover.value("GETACCOUNTRIGHTS a"), [])
            remover.close()
            granter.close()
            self.assertEqual(server.stop(), 0)
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
