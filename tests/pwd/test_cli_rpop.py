"""GETACCOUNTRPOP and SETACCOUNTRPOP on the PWD port of the real server, for a table of callers
(the account's own user without and with "RPOPAllowed", its domain's administrator holding
"RPOPAllowed", the server administrator) and records (a remote host on port 110, the host on
port 25, 127.0.0.2:25, the server's own address): the user and the domain administrator may
name neither this server nor another port and get the user's shortest period, the server
administrator may; a refused list stores nothing; passwords come back as "********", which
keeps a stored password but cannot be a changed record's; the list files are owner-only;
renaming and removing the account renames and removes its records.
Nothing polls (MaxChannels 0)."""

import os
import socket
import stat
import unittest

from pelum_plist import parse_plist
from pelum_pwd import PWDAdmin
from pelum_server import MailServer, free_port, wait_until

DENIED = "you do not have the required access right"


def rec(host, period=60, password="remote pw"):
    return '(0, "", "%s", "remote user", "%s", %d, "")' % (host, password, period)


def own_address():
    """An address of one of this host's interfaces other than loopback, or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.connect(("198.51.100.1", 9))
            address = s.getsockname()[0]
            return None if address.startswith("127.") else address
    except OSError:
        return None


class AccountRemotePOPCommands(unittest.TestCase):
    def test_callers_and_records(self):
        server = MailServer()
        try:
            server.start()
            server.stop()
            port = free_port()
            password = server.stdout_text().split("password: ")[1].split()[0]
            server.write_settings("PWD", {"Listener": {"MaxInputChannels": "5",
                "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
            server.write_settings("RPOP", {"MaxChannels": "0"})
            os.makedirs(server.path("Domains", "other.test", "Settings"))
            server.start()
            admin = PWDAdmin(port, "postmaster", password)
            for name in ("user", "boss"):
                admin.ok('CREATEACCOUNT %s@other.test {Password = "%s pw"; UseAppPassword = YES;}'
                         % (name, name))
            admin.ok("SETACCOUNTRIGHTS boss@other.test (Domain, RPOPAllowed)")
            self.assertEqual(admin.ask("GETACCOUNTRPOP user@other.test"), "201 ()")

            user = PWDAdmin(port, "user@other.test", "user pw")
            boss = PWDAdmin(port, "boss@other.test", "boss pw")
            own = own_address()
            hostile = [rec("127.0.0.2:25"), rec("mail.far.test:25"), rec("127.0.0.1")]
            if own is not None:
                hostile.append(rec(own))
            # The user without "RPOPAllowed": refused whatever the record; reading is its own.
            self.assertEqual(user.refused("SETACCOUNTRPOP user (%s)" % rec("198.51.100.1")), DENIED)
            self.assertEqual(user.value("GETACCOUNTRPOP user"), [])
            admin.ok("UPDATEACCOUNT user@other.test {RPOPAllowed = YES;}")
            for caller in (user, boss):
                for record in hostile:
                    reply = caller.refused("SETACCOUNTRPOP user (%s, %s)" % (rec("198.51.100.1"), record))
                    self.assertIn(reply, ("only port 110 may be polled",
                                          "polling accounts on the same server is not allowed"), record)
                    self.assertEqual(admin.value("GETACCOUNTRPOP user@other.test"), [], record)
            # Accepted: a remote host on port 110, the period raised to the user's shortest.
            user.ok("SETACCOUNTRPOP user (%s)" % rec("198.51.100.1:110"))
            boss.ok("SETACCOUNTRPOP user (%s, %s)" % (rec("198.51.100.1:110", password="********"),
                                                      rec("198.51.100.2", 30)))
            listed = admin.value("GETACCOUNTRPOP user@other.test")
            self.assertEqual([r[:7] for r in listed],
                             [["0", "", "198.51.100.1:110", "remote user", "********", "900", ""],
                              ["0", "", "198.51.100.2", "remote user", "********", "900", ""]])
            self.assertEqual([r[7] for r in listed], ["Not Yet", "Not Yet"])
            # The listing sent back with a user changed: the mark names no password of that
            # record, so the list is refused and the stored passwords stay.
            edited = rec("198.51.100.1:110", 900, "********").replace("remote user", "other user")
            for caller, name in ((user, "user"), (boss, "user"), (admin, "user@other.test")):
                self.assertEqual(caller.refused("SETACCOUNTRPOP %s (%s, %s)"
                                                % (name, edited, rec("198.51.100.2", 900, "********"))),
                                 "type the password of the new or changed remote POP record")
                self.assertEqual(admin.value("GETACCOUNTRPOP user@other.test"), listed)
            with open(server.path("Domains", "other.test", "Settings", "RPOP.data")) as f:
                self.assertEqual([r[3:5] for r in parse_plist(f.read())],
                                 [["remote user", "remote pw"], ["remote user", "remote pw"]])
            # A list with an element naming no host and user is refused whole, not stored in part.
            for bad in ("x", "(1)", '(0, "", "", "remote user", pw, 900, "")'):
                self.assertEqual(admin.refused("SETACCOUNTRPOP user@other.test (%s, %s)" % (rec("198.51.100.9"), bad)),
                                 "Illegal Settings Value: record 2 names no host and user", bad)
                self.assertEqual(admin.value("GETACCOUNTRPOP user@other.test"), listed, bad)
            # Three records at most for the user's own edits.
            self.assertEqual(user.refused("SETACCOUNTRPOP user (%s, %s, %s, %s)" % (
                rec("198.51.100.1:110"), rec("198.51.100.2"), rec("198.51.100.3"), rec("198.51.100.4"))),
                "Too many account RPOP records")
            # The server administrator may name this server and any port, and poll every minute.
            admin.ok("SETACCOUNTRPOP user@other.test (%s)" % ", ".join(
                [rec("127.0.0.2:25", 60)] + hostile[1:]))
            listed = admin.value("GETACCOUNTRPOP user@other.test")
            self.assertEqual([(r[2], r[5]) for r in listed],
                             [(r.split('"')[3], "60") for r in [rec("127.0.0.2:25")] + hostile[1:]])
            self.assertTrue(all(r[4] == "********" for r in listed))
            stored_path = server.path("Domains", "other.test", "Settings", "RPOP.data")
            self.assertEqual(stat.S_IMODE(os.stat(stored_path).st_mode), 0o600)
            with open(stored_path) as f:
                self.assertIn('"remote pw"', f.read())

            user.close()
            boss.close()
            # The sessions end after their QUIT is answered: the account closes soon after.
            self.assertTrue(wait_until(lambda: admin.ask("RENAMEACCOUNT user@other.test INTO eve@other.test")
                                       == "200 OK", timeout=10, interval=0.1))
            self.assertEqual(len(admin.value("GETACCOUNTRPOP eve@other.test")), len(listed))
            with open(stored_path) as f:
                stored = parse_plist(f.read())
            self.assertEqual({r[1] for r in stored}, {"eve"})
            admin.ok("DELETEACCOUNT eve@other.test")
            with open(stored_path) as f:
                self.assertEqual(parse_plist(f.read()), [])
            self.assertIn(admin.ask("GETACCOUNTRPOP eve@other.test"), ("501 unknown user account",))
            admin.close()
            self.assertEqual(server.stop(), 0)
            self.assertNotIn("remote pw", server.log_text())
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
