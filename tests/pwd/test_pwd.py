"""The PWD port of the real server: greeting with its challenge, HELP and QUIT, a refused login
answered after the connection's growing delay, the postmaster's commands in both result forms,
no password in the log, and the programs' folder and system user left to a Master holder."""

import hashlib
import os
import re
import shutil
import socket
import time
import unittest

from pelum_plist import parse_plist, plist_text, read_plist
from pelum_pwd import PWDAdmin, start_with_pwd_port
from pelum_server import MailServer, free_port, wait_until

FIRST_PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)


class PWDPortOfTheServer(unittest.TestCase):
    def test_greeting_help_refused_login_and_farewell(self):
        port = free_port()
        server = MailServer()
        try:
            server.write_settings("PWD", {"LogLevel": "5", "Listener": {"MaxInputChannels": "5",
                "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
            server.start()
            self.assertTrue(server.wait_for_log(r" PWD .*accepting connections on port %d" % port))
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            f = sock.makefile("rb")

            def ask(text):
                sock.sendall(text.encode() + b"\r\n")
                return f.readline().decode().rstrip("\r\n")

            greeting = f.readline().decode().rstrip("\r\n")
            self.assertRegex(greeting, r"^200 Pelandorium Vym PWD Server \S+ ready <\d+\.\d+\.[0-9a-f]{16}@.+>$")
            self.assertEqual(ask("HELP"), "200 Valid commands: USER, APOP, AUTH, QUIT, HELP")
            self.assertEqual(ask("USER nobody"), "300 please send the PASS")
            start = time.monotonic()
            reply = ask("PASS a pass phrase")
            self.assertGreaterEqual(time.monotonic() - start, 0.95)
            self.assertTrue(reply.startswith("500 "), reply)
            self.assertEqual(ask("GETMODULE PWD"), "500 Invalid command; use HELP")
            self.assertEqual(ask("QUIT"), "200 Pelandorium Vym PWD Server connection closed")
            self.assertEqual(f.readline(), b"")
            sock.close()
            self.assertEqual(server.stop(), 0)
            text = server.log_text()
            self.assertIn("inp: USER", text)
            self.assertNotIn("pass phrase", text)
        finally:
            server.cleanup()


    def test_postmaster_runs_server_commands(self):
        port = free_port()
        server = MailServer()
        try:
            server.write_settings("PWD", {"LogLevel": "5", "Listener": {"MaxInputChannels": "5",
                "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}})
            server.start()
            self.assertTrue(server.wait_for_log(r" PWD .*accepting connections on port %d" % port))
            password = FIRST_PASSWORD.findall(server.stdout_text())[0]
            sock = socket.create_connection(("127.0.0.1", port), timeout=30)
            f = sock.makefile("rb")

            def ask(text):
                sock.sendall(text.encode() + b"\r\n")
                return f.readline().decode().rstrip("\r\n")

            challenge = f.readline().decode().split()[-1]
            # The first password is stored one-way, as every other: no APOP for it, answered
            # as a wrong password is (the log says why).
            digest = hashlib.md5((challenge + password).encode()).hexdigest()
            self.assertEqual(ask("APOP postmaster " + digest), "500 incorrect password")
            self.assertEqual(ask("USER postmaster"), "300 please send the PASS")
            self.assertEqual(ask("PASS " + password), "200 login OK, proceed")
            self.assertEqual(ask("GETMODULE PWD"), "200 data follow")
            text = ""
            for _ in range(200):
                text += f.readline().decode()
                if text.rstrip().endswith("}") and text.count("{") == text.count("}"):
                    break
            self.assertEqual(parse_plist(text)["LogLevel"], "5")
            self.assertEqual(ask("INLINE"), "200 switched to the inline mode")
            reply = ask("ROUTE postmaster")
            self.assertTrue(reply.startswith("201 "), reply)
            route = parse_plist(reply[4:])
            self.assertEqual(len(route), 3, route)
            self.assertEqual(route[0], "LOCAL", route)
            self.assertEqual(ask("QUIT"), "200 Pelandorium Vym PWD Server connection closed")
            sock.close()
            self.assertEqual(server.stop(), 0)
            self.assertNotIn(password, server.log_text())
        finally:
            server.cleanup()

    def test_a_module_change_whose_file_cannot_be_written_is_refused(self):
        # The settings file's name held by a folder: the rename that replaces the file fails,
        # as a full disk makes its write fail, with no privilege needed.
        server = MailServer(log_all=False)
        try:
            port, password = start_with_pwd_port(server)
            admin = PWDAdmin(port, "postmaster", password)
            settings = server.path("Settings", "POP.settings")
            os.unlink(settings)
            os.makedirs(os.path.join(settings, "inside"))
            for command in ("UPDATEMODULE POP {LogLevel = 1;}", "SETMODULE POP {LogLevel = 1;}"):
                self.assertEqual(admin.ask(command), "501 directory cannot be opened for i/o")
            shutil.rmtree(settings)
            admin.ok("UPDATEMODULE POP {LogLevel = 2;}")
            admin.close()
            self.assertEqual(read_plist(settings)["LogLevel"], "2")
            self.assertEqual(server.stop(), 0)
        finally:
            server.cleanup()

    def test_only_a_master_administrator_names_the_programs_and_their_system_user(self):
        # Settings keys are taken without case, so a key in another case sets the same value.
        server = MailServer(log_all=False)
        try:
            port, password = start_with_pwd_port(server)
            master = PWDAdmin(port, "postmaster", password)
            master.ok("CREATEDOMAIN other.test")
            master.ok("CREATEACCOUNT setter {Password = setter-pw;}")
            master.ok("SETACCOUNTRIGHTS setter (ServerSettings, UserAccounts)")
            setter = PWDAdmin(port, "setter", "setter-pw")
            denied = "501 you do not have the required access right"
            for command in ("UPDATEMODULE PIPE {ProgramUser = daemon;}",
                            "UPDATEMODULE PIPE {programuser = daemon;}",
                            "SETMODULE PIPE {PROGRAMUSER = daemon;}",
                            "UPDATEMODULE PIPE {ProgramUser = nobody; programUser = daemon;}",
                            "UPDATEDOMAIN other.test {osusername = daemon;}",
                            "SETDOMAIN other.test {OSUSERNAME = daemon;}",
                            "UPDATEDOMAINDEFAULTS {osUserName = daemon;}",
                            "CREATEDOMAIN third.test {osusername = daemon;}",
                            'UPDATEMODULE PIPE {AppDirectory = "/bin";}',
                            'SETMODULE PIPE {appdirectory = "/bin";}'):
                self.assertEqual(setter.ask(command), denied, command)
            # The value in force, in any case of its key, is no change.
            setter.ok('UPDATEMODULE PIPE {programuser = nobody; AppDirectory = ""; ExecTimeOut = 60;}')
            setter.close()
            self.assertEqual(master.value("GETMODULE PIPE")["ProgramUser"], "nobody")
            self.assertEqual(master.value("GETMODULE PIPE")["AppDirectory"], "")
            self.assertEqual(master.value("GETDOMAIN other.test"), {})
            self.assertEqual(master.value("GETDOMAINDEFAULTS")["OSUserName"], "*")
            self.assertTrue(master.ask("GETDOMAIN third.test").startswith("501 "))
            master.ok('UPDATEMODULE PIPE {programuser = daemon; AppDirectory = "/bin";}')
            shown = master.value("GETMODULE PIPE")
            self.assertEqual((shown["ProgramUser"], shown["AppDirectory"]), ("daemon", "/bin"))
            # Settings replaced whole by one who may not name them keep them, not their defaults.
            setter = PWDAdmin(port, "setter", "setter-pw")
            setter.ok("SETMODULE PIPE {ExecTimeOut = 90;}")
            setter.close()
            shown = master.value("GETMODULE PIPE")
            self.assertEqual((shown["ProgramUser"], shown["AppDirectory"], shown["ExecTimeOut"]), ("daemon", "/bin", "90s"))
            master.close()
        finally:
            server.cleanup()

    def test_a_module_secret_is_shown_masked_and_a_listing_set_back_keeps_it(self):
        server = MailServer()
        try:
            port, password = start_with_pwd_port(server)
            admin = PWDAdmin(port, "postmaster", password)
            stored = lambda: read_plist(server.path("Settings", "SMTP.settings")).get("ATRNPassword")
            admin.ok("UPDATEMODULE SMTP {ATRNLoginName = relay; ATRNPassword = atrn-Secret-7;}")
            self.assertEqual(stored(), "atrn-Secret-7")
            shown = admin.value("GETMODULE SMTP")
            self.assertEqual((shown["ATRNLoginName"], shown["ATRNPassword"]), ("relay", "********"))
            # The listing as it came, through either command and in any case of the key.
            admin.ok("SETMODULE SMTP " + plist_text(shown))
            admin.ok('UPDATEMODULE SMTP {atrnpassword = "********"; WakeupInterval = 600;}')
            self.assertEqual(stored(), "atrn-Secret-7")
            admin.ok("UPDATEMODULE SMTP {ATRNPassword = atrn-Other-8;}")
            self.assertEqual(stored(), "atrn-Other-8")
            admin.ok('UPDATEMODULE SMTP {ATRNPassword = "";}')
            self.assertIsNone(stored())
            self.assertNotIn("ATRNPassword", admin.value("GETMODULE SMTP"))
            # With none stored the mark is no password.
            admin.ok('SETMODULE SMTP {ATRNPassword = "********";}')
            self.assertIsNone(stored())
            admin.close()
            self.assertNotIn("atrn-", server.log_text())
        finally:
            server.cleanup()


    def test_shutdown_command_stops_the_server_as_an_orderly_stop(self):
        # A supervisor that restarts a server which failed must not bring it back after an
        # administrator stopped it.
        server = MailServer()
        try:
            port, password = start_with_pwd_port(server)
            admin = PWDAdmin(port, "postmaster", password)
            self.assertEqual(admin.ask("SHUTDOWN"), "200 OK")
            self.assertEqual(server.wait(), 0)
            self.assertIn("shutting down the server per postmaster request", server.log_text())
            self.assertIn("Server finished OK", server.stderr_text())
            self.assertNotIn("stopped after an error", server.stderr_text())
        finally:
            server.cleanup()

if __name__ == "__main__":
    unittest.main()
