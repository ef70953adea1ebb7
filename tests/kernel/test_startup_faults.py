"""Start-up faults as an administrator meets them from the shell: a damaged settings file kept
aside, a wrong value named with its key, a second "--DAEMON" instance, failed starts that say
why, and a base whose parent folders do not exist yet."""

import glob
import os
import shutil
import signal
import subprocess
import unittest

from pelum_pwd import PWDAdmin, start_with_pwd_port
from pelum_server import MailServer, free_port, wait_until

BINARY = os.environ.get("MAILSERVER")


# Damaged files kept aside at the start: the file under the base, its text, the lines that
# name it (regular expressions) and the streams that show them, and the commands that write
# the file anew (with a mark of what they wrote).
KEPT_ASIDE = (
    dict(name="Settings/Log.settings", log_all=True,
         damaged="{\n  SwapInterval = 1h;\n  SizeLimit = ;\n}\n",
         lines=(r"Failed to read settings from \S*Settings/Log\.settings\. ",
                r"damaged at line 3; kept as \S*Log\.settings\.bad-\d{8}-\d{6}, using the defaults")),
    dict(name="Settings/Rules.settings",
         damaged='((1, "#first", (("Subject", "is", "x")), (("Discard", ""))),\n (2, "#second"\n',
         commands=('SETSERVERRULES ((1,"#new",(("Human Generated","---")),(("Discard",""))))',),
         written="#new",
         lines=(r"failed to read the Server-Wide Rules\.",
                r"damaged at line 3; kept as \S*Rules\.settings\.bad-\d{8}-\d{6}, using no server rules")),
    dict(name="Domains/other.test/Settings/RPOP.data", main="main.test", owner_only=True,
         damaged='((ann, 0, "", "pop.example:110", ann, secret, 3600, Leave),\n (carl, 0\n',
         commands=("CREATEACCOUNT bob@other.test",
                   'SETACCOUNTRPOP bob@other.test ((0, "", "127.0.0.1:1", bob, pw, 3600, ""))'),
         streams=("log",),
         lines=(r"DOMAIN\(other\.test\) damaged at line 3; kept as \S*RPOP\.data\.bad-\d{8}-\d{6}, "
                r"using no records",)),
    dict(name="Directory/AccessRights.settings", damaged='((Name, "*", Allow\n', streams=("stderr",),
         lines=(r"DIRECTORY damaged at line 2; kept as \S*AccessRights\.settings\.bad-\d{8}-\d{6}, "
                r"using no access rights",)),
)


def traced_server_signal(server, sig):
    """Signals the server that runs under strace (the process the test started is the tracer)."""
    if server.process is None or server.process.poll() is not None:
        return
    try:
        with open("/proc/%d/task/%d/children" % (server.process.pid, server.process.pid)) as f:
            children = [int(word) for word in f.read().split()]
    except OSError:
        return
    for pid in children:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass

class DamagedSettings(unittest.TestCase):
    def test_a_damaged_file_is_kept_as_bad_and_named_with_its_line(self):
        # Each ran without the file's settings, and the next change (or save) wrote over it:
        # the server rules went with the administrator's rules, the RPOP list with the other
        # accounts' remote passwords, the directory rights with every grant.
        for case in KEPT_ASIDE:
            with self.subTest(name=case["name"]):
                self.check_kept_aside(**case)

    def check_kept_aside(self, name, damaged, lines, streams=("stderr", "log"), log_all=False,
                         main=None, commands=(), written=None, owner_only=False):
        server = MailServer(log_all=log_all)
        path = server.path(*name.split("/"))
        try:
            if main is not None:
                server.write_settings("Main", {"DomainName": main})
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(damaged)
            if commands:
                port, password = start_with_pwd_port(server)
                admin = PWDAdmin(port, "postmaster", password)
                try:
                    for command in commands:
                        admin.ok(command)
                finally:
                    admin.close()
            else:
                server.start()
            self.assertEqual(server.stop(), 0)
            kept = glob.glob(path + ".bad-*")
            self.assertEqual(len(kept), 1, os.listdir(os.path.dirname(path)))
            with open(kept[0]) as f:
                self.assertEqual(f.read(), damaged)
            if owner_only:
                self.assertEqual(os.stat(kept[0]).st_mode & 0o077, 0)
            if written is not None:
                with open(path) as f:
                    self.assertIn(written, f.read())
            texts = {"stderr": server.stderr_text(), "log": server.log_text()}
            for stream in streams:
                for line in lines:
                    self.assertRegex(texts[stream], line)
        finally:
            server.cleanup()

    def test_a_settings_link_to_nothing_is_named(self):
        # Read as a missing file: the defaults, and not a word of the link.
        server = MailServer(log_all=False)
        try:
            os.makedirs(server.path("Settings"))
            target = os.path.join(server.workdir, "etc", "Router.settings")
            os.symlink(target, server.path("Settings", "Router.settings"))
            server.start()
            self.assertEqual(server.stop(), 0)
            line = ("Failed to read settings from Settings/Router.settings. Error Code=file is not "
                    "found (a link to nothing), using the defaults")
            self.assertIn(line, server.stderr_text())
            self.assertIn(line, server.log_text())
            self.assertEqual(os.readlink(server.path("Settings", "Router.settings")), target)
        finally:
            server.cleanup()

    def test_domain_folders_the_server_cannot_serve_are_named(self):
        # A folder under the main domain's name was listed twice and got none of its mail; one
        # whose name is no domain name was passed over; neither said a word.
        server = MailServer(log_all=False)
        try:
            server.write_settings("Main", {"DomainName": "main.test"})
            for folder in ("main.test", "bad name.test", "other.test"):
                os.makedirs(server.path("Domains", folder, "Settings"))
            port, password = start_with_pwd_port(server)
            admin = PWDAdmin(port, "postmaster", password)
            try:
                self.assertEqual(admin.value("LISTDOMAINS"), ["main.test", "other.test"])
            finally:
                admin.close()
            self.assertEqual(server.stop(), 0)
            err = server.stderr_text()
            self.assertIn("SYSTEM Domains/main.test: the name of the main domain (DomainName in "
                          "Main.settings), the folder is left alone", err)
            self.assertIn("SYSTEM Domains/bad name.test: not a domain name, the folder is left alone", err)
            self.assertNotIn("other.test", err)
            self.assertTrue(os.path.isdir(server.path("Domains", "main.test", "Settings")))
        finally:
            server.cleanup()

    def test_a_list_file_whose_read_fails_stays_and_is_not_written_over(self):
        # A read that failed for the moment (out of descriptors) and a second that succeeded
        # renamed the intact list aside; one that kept failing let the next change write the
        # list anew. The RPOP list held the other accounts' remote passwords.
        if shutil.which("strace") is None:
            self.skipTest("needs strace")
        rpop = '((0, ann, "pop.example:110", ann, secret, 3600, Leave))\n'
        rules = '((1, "#mine", (("Subject", "is", "x")), (("Discard", ""))))\n'
        # A change of bob's records keeps ann's; a new rule set replaces the old one whole, so
        # it is made only where it must be refused.
        cases = (("Domains/other.test/Settings/RPOP.data", rpop, "ann",
                  ["CREATEACCOUNT bob@other.test"],
                  'SETACCOUNTRPOP bob@other.test ((0, "", "127.0.0.1:1", bob, pw, 3600, ""))'),
                 ("Settings/Rules.settings", rules, "#mine", [], None))
        for name, text, mark, setup, change in cases:
            for fault in ("EMFILE:when=1", "EIO"):
                with self.subTest(name=name, fault=fault):
                    self.check_unread_list(name, text, mark, setup, change, fault)

    def check_unread_list(self, name, text, mark, setup, change, fault):
        server = MailServer(log_all=False)
        path = server.path(*name.split("/"))
        server.prefix = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=openat",
                         "-e", "inject=openat:error=" + fault, "-P", path, "-P", name]
        try:
            server.write_settings("Main", {"DomainName": "main.test"})
            os.makedirs(os.path.dirname(path), exist_ok=True)
            os.makedirs(server.path("Domains", "other.test", "Settings"), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
            port, password = start_with_pwd_port(server)
            admin = PWDAdmin(port, "postmaster", password)
            try:
                for command in setup:
                    admin.ok(command)
                if fault == "EIO":
                    self.assertIn("could not be read", admin.refused(
                        change or 'SETSERVERRULES ((1,"#new",(("Human Generated","---")),(("Discard",""))))'))
                elif change:
                    admin.ok(change)
            finally:
                admin.close()
            # The server, not the tracer, is told to stop; the tracer exits with its code.
            traced_server_signal(server, signal.SIGTERM)
            self.assertEqual(server.wait(), 0)
            folder = os.path.dirname(path)
            self.assertEqual(glob.glob(path + ".bad-*"), [], os.listdir(folder))
            with open(path) as f:
                self.assertIn(mark, f.read())
        finally:
            # The tracer's cleanup would leave the server running on a failure before the stop.
            traced_server_signal(server, signal.SIGKILL)
            server.cleanup()

    def test_a_wrong_main_value_names_key_and_value_and_fails_the_run(self):
        # A main domain name with blanks went on to name every greeting.
        for settings, line in (({"LogLevel": "9"}, "LogLevel = 9 is out of range 0..5"),
                               ({"DomainName": "mail example.test"},
                                "DomainName = mail example.test is not a domain name")):
            with self.subTest(line=line):
                server = MailServer(log_all=False)
                try:
                    server.write_settings("Main", settings)
                    server.start(wait=False)
                    self.assertEqual(server.wait(), 1)
                    err = server.stderr_text()
                    self.assertIn(line, err)
                    self.assertIn(line, server.log_text())
                    self.assertNotIn("finished OK", err)
                    self.assertIn("stopped after an error", err)
                finally:
                    server.cleanup()

    def test_a_main_name_the_settings_page_takes_starts(self):
        # The page takes any name of letters, digits, dots, dashes and underscores that does
        # not begin with a dot: what it stored must not stop the next start.
        for name in ("mail..example.test", "Mail_1.Example.TEST.", "localhost"):
            with self.subTest(name=name):
                server = MailServer(log_all=False)
                try:
                    server.write_settings("Main", {"DomainName": name})
                    server.start()
                    self.assertNotIn("not a domain name", server.stderr_text())
                    self.assertEqual(server.stop(), 0)
                finally:
                    server.cleanup()


class FailedStarts(unittest.TestCase):
    def run_server(self, *args, timeout=60):
        return subprocess.run([BINARY] + list(args), capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=timeout)

    def test_daemon_reports_the_childs_start(self):
        with MailServer(log_all=False) as first:
            # A second instance on the held base: the parent prints the child's error.
            done = self.run_server("--Base", first.base, "--DAEMON")
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn("Failed to set the ProcessID lock", done.stderr)
            self.assertIn("held by process %d" % first.process.pid, done.stderr)
            self.assertNotIn("All Objects Dump", done.stderr + done.stdout)
            self.assertEqual(first.stop(), 0)
        # On a free base the parent returns 0 once the child holds the lock.
        server = MailServer()
        try:
            # Off the standard ports, which tests running beside this one may hold.
            os.makedirs(server.base, exist_ok=True)
            server.quiet_listeners()
            done = self.run_server("--Base", server.base, "--DAEMON")
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(server.path("ProcessID")) as f:
                pid = int(f.read().split()[0])
            os.kill(pid, 15)
            self.assertTrue(wait_until(lambda: not os.path.exists(server.path("ProcessID"))))
        finally:
            server.cleanup()

    def test_failed_starts_say_why_without_an_object_dump(self):
        server = MailServer()
        try:
            plain_file = os.path.join(server.workdir, "afile")
            open(plain_file, "w").close()
            done = self.run_server("--Base", plain_file)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn(plain_file + " is not a directory", done.stderr)
            self.assertNotIn("All Objects Dump", done.stderr)
            # The folders above a new base are made.
            deep = os.path.join(server.workdir, "new", "parent", "base")
            deep_server = MailServer(base=deep, log_all=False)
            if os.geteuid() == 0 and shutil.which("unshare"):
                # Nothing may be made in the base before the start, so the server keeps its
                # standard listeners: in a network namespace of its own it holds no port
                # another server on this machine wants.
                deep_server.args = ["--net", "sh", "-c", 'ip link set lo up && exec "$0" "$@"',
                                    deep_server.binary] + deep_server.args
                deep_server.binary = "unshare"
            # Under an operator's umask that leaves the group write access, the folders the
            # server makes above its base still let no one else move the base away.
            before = os.umask(0o002)
            try:
                deep_server.start()
            finally:
                os.umask(before)
            with deep_server:
                self.assertTrue(os.path.isdir(os.path.join(deep, "Settings")))
                for folder in (os.path.join(server.workdir, "new"), os.path.dirname(deep)):
                    self.assertEqual(os.stat(folder).st_mode & 0o022, 0, folder)
                self.assertEqual(deep_server.stop(), 0)
                self.assertIn("finished OK", deep_server.stderr_text())
        finally:
            server.cleanup()

    def test_a_base_others_may_write_is_named_at_the_start(self):
        # Whoever may write the base or its settings can change what the server runs; the start
        # went on without a word.
        with MailServer(log_all=False) as server:
            self.assertEqual(server.stop(), 0)
            os.chmod(server.base, 0o777)
            os.chmod(server.path("Settings"), 0o775)
            server.start()
            self.assertEqual(server.stop(), 0)
            err = server.stderr_text()
            self.assertIn("SYSTEM %s is writable by users other than its owner (mode 777)"
                          % server.base, err)
            # Group write alone is an installation's umask, not a risk to name at every start.
            self.assertNotIn("Settings is writable", err)
            self.assertIn("is writable by users other", server.log_text())
            self.assertIn("finished OK", err)
            if os.geteuid() == 0:
                os.chmod(server.base, 0o700)
                os.chmod(server.path("Settings"), 0o700)
                os.chown(server.base, 65534, 65534)
                server.start()
                self.assertEqual(server.stop(), 0)
                self.assertIn("%s belongs to another user (uid 65534)" % server.base,
                              server.stderr_text())
                self.assertNotIn("is writable", server.stderr_text())

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a mount")
    def test_a_read_only_base_fails_the_start_and_says_so(self):
        with MailServer(log_all=False) as server:
            self.assertEqual(server.stop(), 0)
            before = sorted(os.listdir(server.base))
            # A read-only bind mount of the base in a mount namespace of its own.
            script = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && '
                      'exec "$2" --Base "$1" --DAEMON')
            done = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", server.base, BINARY],
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                  timeout=60)
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn("Failed to set the ProcessID lock. Error Code=read-only file system",
                          done.stderr)
            self.assertIn("stopped after an error", done.stderr)
            self.assertEqual(sorted(os.listdir(server.base)), before)

    def test_a_start_the_server_stops_itself_names_the_reason_on_the_console(self):
        # Reasons that only the system log held: the console said "stopped after an error".
        cases = [("--ClusterMember", "notanaddress",
                  "SLAVE the controller address 'notanaddress' is not a dotted IPv4 address"),
                 ("--ClusterFrontEnd", "127.0.0.1",
                  "failed to connect to controller [127.0.0.1]. Error Code=connection refused")]
        for option, value, reason in cases:
            with self.subTest(option=option):
                server = MailServer()
                try:
                    os.makedirs(server.base, exist_ok=True)
                    server.quiet_listeners()
                    server.write_settings("Cluster", {"ClusterPort": str(free_port())})
                    done = self.run_server("--Base", server.base, option, value, "--DAEMON")
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(reason, done.stderr)
                    self.assertIn(reason, server.log_text())
                    self.assertIn("stopped after an error", done.stderr)
                    # The shutdown's own level-0 lines stay in the log.
                    self.assertNotIn("stopped under", done.stderr)
                finally:
                    server.cleanup()
        # A start that goes well puts none of its log on the console.
        with MailServer(log_all=False) as server:
            server.write_settings("Cluster", {"ClusterPort": str(free_port())})
            self.assertEqual(server.stop(), 0)
            self.assertNotIn("SYSTEM", server.stderr_text())

    def test_a_port_address_that_is_no_ipv4_address_fails_the_start(self):
        # Read as 0, such an address bound the port on every address: "::1" for loopback
        # only opened it to the whole network.
        for address in ("::1", "[::1]", "::ffff:127.0.0.1", "127.0.0.l"):
            with self.subTest(address=address):
                server = MailServer()
                try:
                    os.makedirs(server.base, exist_ok=True)
                    server.quiet_listeners()
                    port = free_port()
                    server.write_settings("SMTP", {"Listener": {"MaxInputChannels": "5", "Ports": [
                        {"PortNumber": str(port), "PortAddress": address}]}})
                    done = self.run_server("--Base", server.base, "--DAEMON")
                    if done.returncode == 0:
                        with open(server.path("ProcessID")) as f:
                            os.kill(int(f.read().split()[0]), 15)
                        wait_until(lambda: not os.path.exists(server.path("ProcessID")))
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn("failed to open the listening port %d: address '%s' is no IPv4 "
                                  "address" % (port, address), done.stderr)
                finally:
                    server.cleanup()
    def test_one_port_written_without_the_list_fails_the_start(self):
        # Read as no "Ports" at all, it opened the default port 25 on every address instead
        # of the one asked for on 127.0.0.1, and said nothing.
        server = MailServer()
        try:
            os.makedirs(server.base, exist_ok=True)
            server.quiet_listeners()
            port = free_port()
            text = ("{ Listener = { MaxInputChannels = 5; Ports = { PortNumber = %d; "
                    "PortAddress = 127.0.0.1; }; }; }\n" % port)
            with open(server.path("Settings", "SMTP.settings"), "w") as f:
                f.write(text)
            done = self.run_server("--Base", server.base, "--DAEMON")
            if done.returncode == 0:
                with open(server.path("ProcessID")) as f:
                    os.kill(int(f.read().split()[0]), 15)
                wait_until(lambda: not os.path.exists(server.path("ProcessID")))
            self.assertEqual(done.returncode, 1, done.stderr)
            self.assertIn("SMTP Ports is not a list of ports; no port opened", done.stderr)
            self.assertIn("failed to open the listening ports of SMTP: Ports is not a list",
                          done.stderr)
            self.assertNotIn("accepting connections on port 25", server.log_text())
            with open(server.path("Settings", "SMTP.settings")) as f:
                self.assertEqual(f.read(), text)
        finally:
            server.cleanup()

if __name__ == "__main__":
    unittest.main()
