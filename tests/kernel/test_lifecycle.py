"""Start-up and shutdown of the real server: base directory, lock file, log lines, options."""

import os
import subprocess
import re
import signal
import socket
import time
import unittest

from pelum_server import MailServer, free_port, wait_until

LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d\d [0-5] [^ ]+ ")


def assert_in_order(test, lines, fragments):
    """Each fragment appears in a later line than the previous one."""
    position = 0
    for fragment in fragments:
        for i in range(position, len(lines)):
            if fragment in lines[i]:
                position = i + 1
                break
        else:
            test.fail("%r not found after line %d in:\n%s" % (fragment, position, "\n".join(lines)))


class StartAndStop(unittest.TestCase):
    def test_fresh_base_start_up_and_sigterm_shutdown(self):
        server = MailServer()
        try:
            self.assertFalse(os.path.exists(server.base))
            # A start at midnight writes under the day before, the day after, or both.
            days = {time.strftime("%Y-%m-%d") + ".log"}
            server.start()
            self.assertTrue(os.path.isdir(server.path("Settings")))
            self.assertTrue(os.path.isdir(server.path("SystemLogs")))
            with open(server.path("ProcessID")) as f:
                self.assertEqual(f.read(), "%d\n" % server.process.pid)
            days.add(time.strftime("%Y-%m-%d") + ".log")
            names = [os.path.basename(p) for p in server.log_files()]
            self.assertTrue(names and set(names) <= days, names)
            assert_in_order(self, server.log_lines(), [
                "4 SYSTEM restoring settings of 12 Modules",
                "0 SYSTEM server 1.0 started under Linux, open files limit=",
                "4 SYSTEM server ",
            ])
            self.assertEqual(server.stop(), 0)
            lines = server.log_lines()
            assert_in_order(self, lines, [
                "0 SYSTEM Interrupt signal 15 has been received",
                "4 SYSTEM server ",  # "... is shutting down"
                "4 SYSTEM closing 12 Modules",
                "2 LOCAL shutting down",
                "2 ACAP shutting down",
                "2 LOCAL closing",
                "2 ACAP closed",
                "4 SYSTEM releasing 12 Modules",
                "0 SYSTEM server 1.0 stopped under Linux",
            ])
            self.assertTrue(any(l.endswith(" is shutting down") for l in lines))
            for line in lines:
                # The day's file that the log left at midnight ends with its closing mark.
                if line == "*END*" and len(names) > 1:
                    continue
                self.assertRegex(line, LINE)
                self.assertLessEqual(len(line.encode("latin-1")), 200)
            self.assertFalse(os.path.exists(server.path("ProcessID")))
            err = server.stderr_text().splitlines()
            self.assertIn("Initiating Pelandorium Vym Server", err)
            self.assertIn("Pelandorium Vym Server finished OK", err)
            self.assertLess(err.index("Initiating Pelandorium Vym Server"),
                            err.index("Pelandorium Vym Server finished OK"))
            # Start-up runs inside pools: nothing it autoreleases is leaked.
            self.assertNotIn("no pool in place, just leaking", err)
        finally:
            server.cleanup()

    def test_module_order_in_the_log(self):
        server = MailServer()
        try:
            server.start()
            server.stop()
            names = [l.split()[2] for l in server.log_lines() if l.endswith(" shutting down")
                     and " SYSTEM " not in l]
        finally:
            server.cleanup()
        self.assertEqual(names, ["LOCAL", "HTTP", "POP", "IMAP", "PWD", "SMTP", "UUCP", "LIST",
                                 "RPOP", "PIPE", "LDAP", "ACAP"])

    def test_second_server_on_the_same_base_is_refused(self):
        with MailServer() as first:
            with open(first.path("ProcessID")) as f:
                pid_text = f.read()
            second = MailServer(base=first.base)
            try:
                second.start(wait=False)
                self.assertEqual(second.wait(), 1)
                self.assertIn("Failed to set the ProcessID lock. ", second.stderr_text())
                self.assertIn("stopped after an error", second.stderr_text())
            finally:
                second.cleanup()
            self.assertIsNone(first.process.poll())
            with open(first.path("ProcessID")) as f:
                self.assertEqual(f.read(), pid_text)

    def test_sighup_is_ignored(self):
        with MailServer() as server:
            server.process.send_signal(signal.SIGHUP)
            time.sleep(0.6)
            self.assertIsNone(server.process.poll())
            self.assertEqual(server.stop(), 0)

    def test_sigint_stops_like_sigterm(self):
        with MailServer() as server:
            self.assertEqual(server.stop(signal.SIGINT), 0)
            self.assertTrue(server.wait_for_log("Interrupt signal 2 has been received", 1))


class StartedMeansAnswering(unittest.TestCase):
    def test_ports_answer_as_soon_as_the_started_line_is_written(self):
        # Whoever waits for the level-0 "started" line (an init script, an administrator)
        # connects at once; many domains make the loading before the listeners open long.
        server = MailServer(log_all=False)
        try:
            imap, http = free_port(), free_port()

            def listener(port):
                return {"MaxInputChannels": "5",
                        "Ports": [{"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}

            server.write_settings("IMAP", {"Listener": listener(imap)})
            server.write_settings("HTTP", {"UserListener": listener(http),
                                           "AdminListener": {"MaxInputChannels": "0", "Ports": []}})
            for i in range(300):
                os.makedirs(server.path("Domains", "d%d.example" % i))
            server.start(wait=False)
            self.assertTrue(wait_until(lambda: server.process.poll() is not None
                                       or "SYSTEM server 1.0 started under" in server.log_text(),
                                       60, 0.002))
            # Refused connections raise here: no retry.
            with socket.create_connection(("127.0.0.1", http), timeout=10):
                pass
            with socket.create_connection(("127.0.0.1", imap), timeout=10) as s:
                self.assertTrue(s.recv(100).startswith(b"* OK"))
            self.assertEqual(server.stop(), 0)
        finally:
            server.cleanup()


class LockFile(unittest.TestCase):
    def test_no_lock_file_neither_creates_nor_touches_process_id(self):
        for existing in (None, "junk\n"):
            with self.subTest(existing=existing):
                server = MailServer(args=["--noLockFile"])
                try:
                    if existing is not None:
                        os.makedirs(server.base)
                        with open(server.path("ProcessID"), "w") as f:
                            f.write(existing)
                    server.start()
                    self.assertEqual(server.stop(), 0)
                    if existing is None:
                        self.assertFalse(os.path.exists(server.path("ProcessID")))
                    else:
                        with open(server.path("ProcessID")) as f:
                            self.assertEqual(f.read(), existing)
                finally:
                    server.cleanup()

    def test_base_that_is_a_file_fails_start_up(self):
        server = MailServer(quiet=False)
        try:
            with open(server.base, "w") as f:
                f.write("x")
            server.start(wait=False)
            self.assertEqual(server.wait(), 1)
            self.assertIn("%s is not a directory" % server.base, server.stderr_text())
        finally:
            server.cleanup()


class OptionsAndEnvironment(unittest.TestCase):
    def test_console_echo(self):
        cases = [
            ("option", ["--LogToConsole"], {}, True),
            ("environment yes", [], {"LogToConsole": "yes"}, True),
            ("environment 1", [], {"LogToConsole": "1"}, False),
        ]
        for label, args, env, echoed in cases:
            with self.subTest(label):
                server = MailServer(args=args, env=env)
                try:
                    server.start()
                    self.assertEqual(server.stop(), 0)
                    out = server.stdout_text()
                    self.assertEqual("SYSTEM server 1.0 started under" in out, echoed, out)
                    if echoed:
                        # The postmaster's first password goes to the console only.
                        shown = [l for l in out.splitlines(True)
                                 if not l.startswith("postmaster account was created")]
                        self.assertEqual("".join(shown), server.log_text())
                finally:
                    server.cleanup()

    def test_base_from_environment_and_option(self):
        # Each case runs in its own folder (the server's working directory there), so that a
        # relative base lands inside it.
        cases = [
            ("environment only", lambda w: [], "env"),
            ("option overrides environment", lambda w: ["--PelumBase", w + "/opt"], "opt"),
            ("later option wins",
             lambda w: ["--PelumBase", w + "/env", "--PelumBase", w + "/opt"], "opt"),
            ("lower-case word, relative path", lambda w: ["--base", "rel"], "rel"),
        ]
        for label, words, expected in cases:
            with self.subTest(label):
                server = MailServer(base_option=False)
                try:
                    server.env["PelumBase"] = os.path.join(server.workdir, "env")
                    server.args = words(server.workdir) + server.args
                    server.base = os.path.join(server.workdir, expected)
                    server.start()
                    self.assertTrue(os.path.exists(server.path("ProcessID")))
                    self.assertEqual(server.stop(), 0)
                    others = {"env", "opt", "rel"} - {expected}
                    for other in others:
                        self.assertFalse(os.path.exists(os.path.join(server.workdir, other)))
                finally:
                    server.cleanup()

    def test_unknown_and_incomplete_words_stop_the_start(self):
        cases = [
            (["--Bogus"], "unknown option --Bogus"),
            (["--Bsae", "elsewhere"], "unknown option --Bsae"),
            (["--ClusterMember"], "option --ClusterMember needs a value"),
            (["--SharedBase"], "option --SharedBase needs a value"),
            (["--Base"], "option --Base needs a value"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                server = MailServer(args=args, quiet=False)
                try:
                    server.start(wait=False)
                    self.assertEqual(server.wait(), 2)
                    err = server.stderr_text()
                    self.assertIn("mailserver: " + message, err)
                    self.assertIn("usage: mailserver", err)
                    # Nothing was made in the base: the start stopped before it.
                    self.assertFalse(os.path.exists(server.base))
                finally:
                    server.cleanup()
        with MailServer(args=["--NoCatch", "--nowebcache", "--KILLSTREAMS"]) as server:
            self.assertEqual(server.stop(), 0)
            self.assertNotIn("usage", server.stderr_text())

    def test_help_prints_the_usage_and_exits_0(self):
        done = subprocess.run([os.environ["MAILSERVER"], "--help"], capture_output=True,
                              text=True, timeout=30)
        self.assertEqual(done.returncode, 0)
        self.assertIn("usage: mailserver", done.stdout)
        self.assertIn("--Base DIR", done.stdout)

    def test_cluster_member_takes_the_next_word_as_its_address(self):
        # "--LogAll" is consumed as the controller address, so level-4 lines stay out; it is
        # no dotted address, so the member stops at once after an error.
        server = MailServer(args=["--ClusterMember", "--LogAll"], log_all=False)
        try:
            server.start(wait=False)
            self.assertEqual(server.wait(30), 1)
            text = server.log_text()
            self.assertNotIn("started under", text)
            self.assertIn("the controller address '--LogAll' is not a dotted IPv4 address", text)
            self.assertNotIn("restoring settings of", text)
            self.assertNotIn("Unknown Parameter", server.stderr_text())
        finally:
            server.cleanup()


if __name__ == "__main__":
    unittest.main()
