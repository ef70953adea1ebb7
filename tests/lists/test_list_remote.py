"""A list with remote subscribers, in the private network of tests/net/netrig.py: the server in
"near", a python3-aiosmtpd sink in "far" found through dnsmasq's MX records. The copies the
sink takes parse with Python's email package and carry the list's fields, the return path of
the list's report address, and the feed trailer. A posting to 5,000 remote subscribers with the
server stopped part-way through the sending reaches each of them once after the restart."""

import collections
import email
import email.policy
import glob
import json
import os
import re
import sys
import textwrap
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import netrig  # noqa: E402
from pelum_mail import listener  # noqa: E402
from pelum_pwd import PWDLines  # noqa: E402
from pelum_server import MailServer, free_port, wait_until  # noqa: E402

SINK = textwrap.dedent("""
    import asyncio, json, sys
    from aiosmtpd.controller import Controller

    class Keep:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            # A slow peer: the sending is still going on when the server is stopped.
            await asyncio.sleep(float(sys.argv[4]) if len(sys.argv) > 4 else 0)
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            with open(sys.argv[3], "a") as f:
                f.write(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                                    "data": envelope.content.decode("latin-1")}) + "\\n")
            return "250 kept"

    controller = Controller(Keep(), hostname=sys.argv[1], port=int(sys.argv[2]))
    controller.start()
    asyncio.get_event_loop().run_forever()
""")


def sink_python():
    """An interpreter that has aiosmtpd (the Debian package installs it for the system one)."""
    import subprocess
    for candidate in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(candidate) and subprocess.run([candidate, "-c", "import aiosmtpd"],
                                                        capture_output=True).returncode == 0:
            return candidate
    return None


class PWD(PWDLines):
    def __init__(self, address, port, name, password):
        self.sock = None
        import socket
        with netrig.inside(RemoteSubscribers.rig.ns("near")):
            self.sock = socket.create_connection((address, port), timeout=30)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()
        assert self.ask("USER " + name).startswith("300 ")
        assert self.ask("PASS " + password) == "200 login OK, proceed"
        assert self.ask("INLINE") == "200 switched to the inline mode"

    def ok(self, text):
        reply = self.ask(text)
        assert reply == "200 OK", (text, reply)


def taken_recipients(record):
    if not os.path.exists(record):
        return []
    with open(record) as f:
        return [a for line in f if line.strip() for a in json.loads(line)["to"]]


def remembered_delays(server):
    """The host delays a stop left for the next start (the text of the file), or None."""
    delayed = server.path("Settings", "SMTP.delayed")
    if not os.path.exists(delayed):
        return None
    with open(delayed, encoding="latin-1") as f:
        return f.read().strip()


def quiet_log(server):
    """The log's lines below the chatty levels (the SMTP module's from level 4): the log ring
    drops lines under load, so the files of the base say more than the log alone."""
    log = server.log_lines()
    quiet = re.compile(r"^\S+ [0-4] SMTP|^\S+ [0-3] ")
    lines = ["log lines dropped by the ring: %d" % log.count("***")]
    return lines + [line for line in log if quiet.search(line) and "relayed" not in line][-60:]


def missing_report(server, record, addresses):
    """Why a wait for every copy ran out: what is missing by domain, the host delays the stop
    remembers, the queue file's lines of a few missing recipients, the quiet log."""
    taken = collections.Counter(taken_recipients(record))
    missing = [a for a in addresses if a not in taken]
    twice = sorted(a for a, n in taken.items() if n > 1)
    domains = collections.Counter(a.split("@")[1] for a in missing)
    lines = ["%d of %d taken, %d missing, %d taken twice" % (len(taken), len(addresses), len(missing), len(twice)),
             "missing by domain: %s" % ", ".join("%s %d" % d for d in sorted(domains.items()))]
    server.stop()
    lines.append("remembered host delays at %s: %s" % (time.strftime("%d-%m-%Y %H:%M:%S"), remembered_delays(server)))
    wanted = set("<%s>" % a for a in missing[:5])
    for name in glob.glob(server.path("Queue", "**", "*.msg"), recursive=True):
        with open(name, encoding="latin-1") as f:
            for line in f:
                if line.startswith("R ") and line.split()[-1] in wanted:
                    lines.append("%s: %s" % (os.path.basename(name), line.rstrip()))
    return "\n".join(lines + quiet_log(server))


@unittest.skipIf(netrig.available() is not None, "network namespaces: %s" % netrig.available())
class RemoteSubscribers(unittest.TestCase):
    rig = None

    def server_in_near(self, rig, settings):
        """A first-started server in "near" with a PWD port and the settings; its PWD port and
        postmaster password."""
        pwd_port = free_port()
        server = MailServer()
        server.args = ["netns", "exec", rig.ns("near"), server.binary] + server.args
        server.binary = "ip"
        server.start()
        server.stop()
        password = server.first_password()
        self.assertIsNotNone(password, server.stdout_text())
        server.write_settings("PWD", listener(pwd_port))
        for name, value in settings.items():
            server.write_settings(name, value)
        return server, pwd_port, password

    def test_a_restart_mid_send_to_five_thousand(self):
        python = sink_python()
        if python is None:
            self.skipTest("needs python3-aiosmtpd")
        domains, total = 20, 5000
        addresses = ["u%d@d%d.test" % (i, i % domains) for i in range(total)]
        with netrig.NetRig(far_addresses=2) as rig:
            RemoteSubscribers.rig = rig
            sink_ip = rig.far_ips[1]
            rig.dns(mx={"d%d.test" % n: [(10, "mx.sink.test")] for n in range(domains)}, a={"mx.sink.test": sink_ip})
            script = os.path.join(rig.workdir, "sink.py")
            record = os.path.join(rig.workdir, "sink.jsonl")
            with open(script, "w") as f:
                f.write(SINK)
            rig.spawn("far", [python, script, sink_ip, "25", record, "0.02"], name="sink")
            rig.wait_port("far", sink_ip, 25)
            # Few channels, so that the stop finds most recipients still waiting.
            server, pwd_port, password = self.server_in_near(rig, {"SMTP": {"MaxOutputChannels": "3", "Listener": {"Ports": []}}})
            try:
                server.start()
                assert wait_until(lambda: "accepting connections on port %d" % pwd_port in server.log_text(), timeout=30)
                admin = PWD("127.0.0.1", pwd_port, "postmaster", password)
                admin.ok("CREATELIST big FOR postmaster")
                admin.ok('UPDATELIST big {Confirmation = NO; Postings = "from anybody"; SizeLimit = unlimited;}')
                admin.close()
                self.assertEqual(server.stop(), 0)
                # The subscribers as an import leaves them: one line each.
                with open(server.path("Accounts", "LISTS", "big.list"), "w") as f:
                    f.writelines("%s\tf___\t1234567890\t27-12-2026 10:00:00\t0000000\t0000000\t01-01-1970 00:00:00\t\n" % a
                                 for a in addresses)
                server.start()
                folder = server.path("Submitted")
                with open(os.path.join(folder, "p.tmp"), "wb") as f:
                    f.write(b"Envelope-To: big\nFrom: poster@far.test\nSubject: to all\n"
                            b"Message-ID: <all@far.test>\n\nto every subscriber\n")
                os.rename(os.path.join(folder, "p.tmp"), os.path.join(folder, "p.sub"))
                self.assertTrue(wait_until(lambda: len(taken_recipients(record)) > 0, timeout=60, interval=0.05),
                                server.log_text()[-3000:])
                self.assertEqual(server.stop(), 0)
                # No host failed: the stop has no delay to remember past the restart.
                self.assertIsNone(remembered_delays(server), "\n".join(quiet_log(server)))
                before = len(taken_recipients(record))
                self.assertLess(before, total)
                server.start()
                if not wait_until(lambda: len(taken_recipients(record)) >= total, timeout=300, interval=0.5):
                    self.fail(missing_report(server, record, addresses))
                time.sleep(2)  # a copy sent twice would come now
                taken = taken_recipients(record)
                self.assertEqual(sorted(taken), sorted(addresses))
            finally:
                server.stop()
                self.assertNotIn("+++", server.log_text())
                server.cleanup()

    def test_remote_copies(self):
        python = sink_python()
        if python is None:
            self.skipTest("needs python3-aiosmtpd")
        with netrig.NetRig(far_addresses=2) as rig:
            RemoteSubscribers.rig = rig
            sink_ip = rig.far_ips[1]
            rig.dns(mx={"remote.test": [(10, "mx.remote.test")]}, a={"mx.remote.test": sink_ip})
            script = os.path.join(rig.workdir, "sink.py")
            record = os.path.join(rig.workdir, "sink.jsonl")
            with open(script, "w") as f:
                f.write(SINK)
            rig.spawn("far", [python, script, sink_ip, "25", record], name="sink")
            rig.wait_port("far", sink_ip, 25)

            server, pwd_port, password = self.server_in_near(rig, {"SMTP": {"Listener": {"Ports": []}}})
            try:
                server.start()
                assert wait_until(lambda: "accepting connections on port %d" % pwd_port in server.log_text(),
                                  timeout=30)
                admin = PWD("127.0.0.1", pwd_port, "postmaster", password)
                admin.ok("CREATEDOMAIN lists.test")
                admin.ok("CREATEACCOUNT owner@lists.test {Password = ownerpass;}")
                admin.ok("CREATELIST far@lists.test FOR owner")
                admin.ok('UPDATELIST far@lists.test {Confirmation = NO; Postings = "from anybody"; '
                         'FeedTrailer = "leave: ^N-off@^D";}')
                for name in ("one", "two"):
                    admin.ok("LIST far@lists.test feed SILENTLY %s@remote.test" % name)
                # A posting dropped into the submission folder.
                folder = server.path("Submitted")
                with open(os.path.join(folder, "p.tmp"), "wb") as f:
                    f.write(b"Envelope-To: far@lists.test\nFrom: one@remote.test\nSubject: far away\n"
                            b"Message-ID: <far@remote.test>\n\nto the remote subscribers\n")
                os.rename(os.path.join(folder, "p.tmp"), os.path.join(folder, "p.sub"))

                def taken():
                    if not os.path.exists(record):
                        return None
                    with open(record) as f:
                        rows = [json.loads(line) for line in f if line.strip()]
                    return rows if sum(len(r["to"]) for r in rows) >= 2 else None
                rows = wait_until(taken, timeout=60, interval=0.3)
                self.assertIsNotNone(rows, server.log_text()[-3000:])
                self.assertEqual(sorted(a for r in rows for a in r["to"]), ["one@remote.test", "two@remote.test"])
                for row in rows:
                    self.assertRegex(row["from"], r"^far-report-[0-9a-z]{1,7}-[0-9a-f]{12}@lists\.test$")
                    copy = email.message_from_string(row["data"], policy=email.policy.default)
                    self.assertEqual(str(copy["List-Id"]).split()[0], "<far.lists.test>")
                    self.assertEqual(str(copy["Subject"]), "far away")
                    self.assertEqual(str(copy["X-Original-Message-ID"]), "<far@remote.test>")
                    self.assertEqual(copy["Reply-To"].addresses[0].addr_spec, "far@lists.test")
                    self.assertEqual(str(copy["Precedence"]), "list")
                    self.assertEqual(copy.get_content().replace("\r\n", "\n"),
                                     "to the remote subscribers\n\nleave: far-off@lists.test\n")
                admin.close()
            finally:
                self.assertEqual(server.stop(), 0)
                self.assertNotIn("+++", server.log_text())
                server.cleanup()
                time.sleep(0)


if __name__ == "__main__":
    unittest.main()
