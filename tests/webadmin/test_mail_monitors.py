"""The mail monitors with real traffic. Our server runs in the "near" namespace of the network
rig (tests/net) with scripted hosts in "far": one refuses its greeting, one refuses every
recipient with a hostile text, one never speaks. Mail comes from smtplib (and one slow raw
client), IMAP and POP clients log in; WebAdmin is read over http.client and in headless
Chromium from inside the namespace. The steps build on each other, in name order: queue and
message monitors, the SMTP monitors, the browser's view of hostile values, Release, Reject,
the operator's removal, the deliverer monitors, the session monitors, closed relaying and the
schedule holding a delivery."""

import email
import json
import mailbox
import os
import re
import shutil
import smtplib
import socket
import stat
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))

from netrig import PEER, NearClient, NetRig, available, inside, read_record  # noqa: E402
from pelum_browser import SHOTS, Browser, BrowserChecks  # noqa: E402
from pelum_forms import form_fields  # noqa: E402
from pelum_hostile import HOSTILE, SCRIPT_FLAG, escaped  # noqa: E402
from pelum_pwd import PWDLines  # noqa: E402
from pelum_server import MailServer, free_port, stop_and_remove, tear_down_if_failed, wait_until  # noqa: E402
from pelum_web import form_token, postmaster_commands  # noqa: E402

WHY_NOT = available()
DOMAIN = "near.test"
# A remote refusal (of DATA, so that it stays with the batch) that carries markup, quotes and a
# marker.
REMOTE_TEXT = "451 <script>window.%s=9</script> ^0 \"full\" & more" % SCRIPT_FLAG
GREETING_TEXT = "421 <b>not now</b> & 'later'"


@unittest.skipIf(WHY_NOT, WHY_NOT)
class MailMonitors(BrowserChecks, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = NetRig(far_addresses=4)
        cls.server = None
        cls.browser = None
        cls.folder = tempfile.mkdtemp(prefix="pelum-apps-")
        with tear_down_if_failed(cls):
            cls.rig.__enter__()
            cls.build()

    @classmethod
    def tearDownClass(cls):
        if cls.browser is not None:
            cls.browser.stop()
        stop_and_remove(cls.server)
        cls.rig.close()
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def build(cls):
        rig = cls.rig
        far = rig.far_ips
        rig.dns(mx={"hold.test": [(10, "mx.hold.test")], "busy.test": [(10, "mx.busy.test")],
                    "silent.test": [(10, "mx.silent.test")]},
                a={"mx.hold.test": far[1], "mx.busy.test": far[2], "mx.silent.test": far[3]})
        cls.hold = cls.peer(far[1], {"greeting": GREETING_TEXT}, "hold-refusing")
        cls.busy_record = cls.peer(far[2], {"replies": {"DATA": REMOTE_TEXT}}, "busy")[1]
        cls.peer(far[3], {"greeting": None}, "silent")

        # A first start outside the namespace makes the base and tells the postmaster's password.
        server = cls.server = MailServer()
        server.start()
        server.stop()
        cls.password = re.findall(r"^postmaster account was created with the password: (\S+)$",
                                  server.stdout_text(), re.M)[0]
        cls.admin, cls.pwd, cls.imap, cls.pop = free_port(), free_port(), free_port(), free_port()

        def listen(port, *addresses):
            return {"MaxInputChannels": "10",
                    "Ports": [{"PortNumber": str(port), "PortAddress": a} for a in addresses]}
        server.write_settings("Main", {"DomainName": DOMAIN})
        server.write_settings("SMTP", {"VerifyReturnPath": "nobody", "LogLevel": "5", "DelayFailedTime": "600",
                                       "Listener": listen(25, "127.0.0.1", rig.near_ip)})
        server.write_settings("HTTP", {"AdminListener": listen(cls.admin, "127.0.0.1"),
                                       "UserListener": {"MaxInputChannels": "0", "Ports": []}})
        server.write_settings("PWD", {"Listener": listen(cls.pwd, "127.0.0.1")})
        server.write_settings("IMAP", {"Listener": listen(cls.imap, "127.0.0.1")})
        server.write_settings("POP", {"Listener": listen(cls.pop, "127.0.0.1")})
        os.chmod(cls.folder, 0o755)
        program = os.path.join(cls.folder, "slow")
        with open(program, "w") as f:
            f.write("#!/bin/sh\ncat > /dev/null\nsleep 4\nexit 0\n")
        os.chmod(program, 0o755)
        # Programs run as an account with a home folder ("nobody" has none to start in).
        server.write_settings("PIPE", {"AppDirectory": cls.folder, "ProgramUser": "daemon"})
        rig.mail_server("near", server)
        for module, port in (("SMTP", 25), ("HTTP", cls.admin), ("PWD", cls.pwd), ("IMAP", cls.imap), ("POP", cls.pop)):
            if not server.wait_for_log(r"%s .*accepting connections on port %d\(" % (module, port), 30):
                raise AssertionError("%s did not listen on %d" % (module, port))
        cls.cli("CREATEACCOUNT ann {Password = ann-pw;}", "UPDATEDOMAIN %s {OSUserName = daemon;}" % DOMAIN)
        cls.web = NearClient(rig.ns("near"), cls.admin, user="postmaster", password=cls.password)

    @classmethod
    def peer(cls, address, script, name):
        """A scripted SMTP peer on address:25 in "far": (process, record path)."""
        record = os.path.join(cls.rig.workdir, name + ".jsonl")
        script_path = os.path.join(cls.rig.workdir, name + ".json")
        with open(script_path, "w") as f:
            json.dump(script, f)
        process = cls.rig.spawn("far", [sys.executable, PEER, "--listen", "%s:25" % address,
                                        "--script", script_path, "--record", record], name=name)
        cls.rig.wait_port("far", address, 25)
        return process, record

    @classmethod
    def cli(cls, *commands):
        with inside(cls.rig.ns("near")):
            session = PWDLines(cls.pwd)
        postmaster_commands(session, cls.password, commands)

    # Helpers.
    def send(self, sender, recipients, subject, address="127.0.0.1"):
        text = "From: %s\r\nTo: someone\r\nSubject: %s\r\n\r\nbody\r\n" % (sender, subject)
        with inside(self.rig.ns("near")):
            with smtplib.SMTP(address, 25, timeout=60) as client:
                client.ehlo("client.near.test")
                client.sendmail(sender, recipients, text.encode("latin-1"))

    def page(self, path):
        page = self.web.get(path)
        self.assertEqual(page.status, 200, path)
        return page.text

    def queued(self):
        """Message numbers of the queue page, in queue order."""
        return [int(n) for n in re.findall(r'<A HREF="Message/(\d+)\.html">', self.page("/Monitors/Queue.html"))]

    def wait_page(self, path, predicate, timeout=30):
        return wait_until(lambda: (lambda text: text if predicate(text) else None)(self.page(path)), timeout, 0.2)

    def reports(self, text):
        """The delivery reports in the postmaster's INBOX that hold the text, parsed."""
        path = self.server.path("Accounts", "postmaster.macnt", "INBOX.mbox")
        if not os.path.exists(path):
            return []
        box = mailbox.mbox(path)
        try:
            return [m for m in box if text in m.as_string()]
        finally:
            box.close()

    def post_host(self, host, fields):
        path = "/Monitors/SMTPHost/%s.html" % urllib.parse.quote(host)
        token = form_token(self.page(path))
        return self.web.post(path, fields, token=token)

    # The steps.
    def test_a_queue_and_message_monitors(self):
        hostile = HOSTILE[0]
        # Quoted local parts carry the markup; smtplib passes addresses in angle brackets as they are.
        self.send('<"%s"@outside.test>' % HOSTILE[2].replace('"', ""),
                  ["one@hold.test", '<"%s"@busy.test>' % HOSTILE[1].replace('"', "")], hostile)
        self.send("postmaster@" + DOMAIN, ["two@busy.test"], "plain one")
        numbers = wait_until(lambda: (lambda q: q if len(q) >= 2 else None)(self.queued()), 30)
        self.assertIsNotNone(numbers)
        type(self).hostile_message, type(self).plain_message = numbers[0], numbers[1]
        queue = self.page("/Monitors/Queue.html")
        self.assertIn("Messages shown: 2 of 2 in the queue.", queue)
        self.assertNotIn("<b>quoted</b>", queue)
        self.assertIn("&lt;b&gt;quoted&lt;/b&gt;", queue)
        # The filter shows only matching numbers; the count stays the whole queue's.
        filtered = self.page("/Monitors/Queue.html?Filter=%d" % numbers[1])
        self.assertIn("Messages shown: 1 of 2", filtered)

        # Each waiting recipient with its module, host and state (once the hosts were tried).
        text = self.wait_page("/Monitors/Message/%d.html" % numbers[0],
                              lambda t: "Processing" not in t and t.count("<A HREF=\"../SMTPHost/") == 2)
        self.assertIsNotNone(text)
        self.assertIn('<A HREF="../SMTP.html">SMTP</A>', text)
        self.assertIn('<A HREF="../SMTPHost/hold.test.html">hold.test</A>', text)
        self.assertRegex(text, r"<TD>(Delayed|Suspended|Ready)</TD>")
        self.assertIn("&lt;script&gt;", text)
        self.assertNotIn("<script>", text)
        self.assertIn("not in the queue", self.page("/Monitors/Message/99999999.html"))
        self.assertEqual(self.web.get("/Monitors/Message/x.html").status, 404)

    def test_b_smtp_waiting_sending_and_one_host(self):
        wait = self.wait_page("/Monitors/SMTPWait.html", lambda t: "hold.test" in t and "busy.test" in t)
        self.assertIsNotNone(wait)
        self.assertIn('HREF="SMTPHost/hold.test.html"', wait)
        self.assertIn("Bad SMTP prompt at the host", wait)
        host = self.page("/Monitors/SMTPHost/hold.test.html")
        self.assertIn('NAME="Release"', host)
        self.assertIn('NAME="Reject"', host)
        self.assertIn('NAME="RejText"', host)
        # A refusal with markup, quotes and a marker shows as text on the host page.
        busy = self.wait_page("/Monitors/SMTPHost/busy.test.html", lambda t: "&lt;script&gt;" in t)
        self.assertIsNotNone(busy)
        self.assertNotIn("<script>", busy)
        # A host with nothing waiting is released or rejected by nobody: the log claims neither.
        mark = self.server.log_mark()
        self.post_host("nowhere.test", {"Release": "Release Now"})
        self.post_host("nowhere.test", {"Reject": "Reject", "RejText": ""})
        self.page("/Monitors/SMTPWait.html?after-nowhere")
        self.assertTrue(self.server.wait_for_log(r"Request for /Monitors/SMTPWait\.html\?after-nowhere", 20, since=mark))
        self.assertNotRegex(self.server.log_text_since(mark), r"has (released|rejected) the nowhere\.test queue")
        # A host that never speaks keeps its job open.
        self.send("postmaster@" + DOMAIN, ["three@silent.test"], "to the silent host")
        send = self.wait_page("/Monitors/SMTPSend.html", lambda t: "silent.test" in t)
        self.assertIsNotNone(send)
        self.assertIn('<A HREF="SMTPHost/silent.test.html" TARGET="_parent">silent.test</A>', send)
        self.assertRegex(send, r"Jobs: [1-9]\d*, channels: [1-9]")

    def test_c_browser_shows_hostile_values_as_text(self):
        binary = shutil.which("chromium")
        if binary is None:
            self.skipTest("no chromium")
        wrapper = os.path.join(self.rig.workdir, "chromium-near")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec ip netns exec %s %s "$@"\n' % (self.rig.ns("near"), binary))
        os.chmod(wrapper, 0o755)
        type(self).browser = Browser(binary=wrapper).start()
        tab = self.browser.page(authorization=("postmaster", self.password))
        base = "http://127.0.0.1:%d" % self.admin
        pages = ["Queue", "Message/%d" % self.hostile_message, "SMTP", "SMTPWait", "SMTPSend", "SMTPRead",
                 "SMTPHost/busy.test", "SMTPHost/hold.test", "LOCAL", "LOCALStore", "LOCALWait", "PIPE",
                 "IMAP", "POP", "ACAP"]
        for name in pages:
            with self.subTest(page=name):
                self.assertEqual(tab.open(base + "/Monitors/%s.html" % name), 200)
                self.assertIsNone(tab.evaluate("window.%s" % SCRIPT_FLAG))
                self.assertEqual(tab.errors(), [])
                # Every link stays one well-formed relative or site path.
                hrefs = tab.evaluate("Array.from(document.links).map(a => a.getAttribute('href'))")
                for href in hrefs:
                    self.assertRegex(href, r"^(/|\.\./|[A-Za-z]+(/|\.html))[^\s\"'<>]*$")
                tab.screenshot(os.path.join(SHOTS, "webadmin-monitor-%s.png" % name.replace("/", "-")))
                served = self.web.get("/Monitors/%s.html" % name)
                self.assert_tidy(served.body)
        tab.open(base + "/Monitors/Message/%d.html" % self.hostile_message)
        self.assertIn(HOSTILE[0], tab.evaluate("document.body.innerText"))
        tab.close()

    def test_d_reject_fails_the_batches_with_the_text(self):
        before = self.page("/Monitors/SMTPHost/busy.test.html")
        self.assertIn("two@busy.test", self.page("/Monitors/Message/%d.html" % self.plain_message))
        refused = self.post_host("busy.test", {"Reject": "Reject", "RejText": "no\x01control"})
        self.assertIn("control characters are not allowed", refused.text)
        self.assertEqual(before.count("../Message/"), refused.text.count("../Message/"))
        done = self.post_host("busy.test", {"Reject": "Reject", "RejText": "  <b>gone</b> for \"good\"  "})
        self.assertEqual(done.status, 200)
        self.assertIn("removed", done.text)
        reports = wait_until(lambda: self.reports("two@busy.test"), 30)
        self.assertTrue(reports)
        report = reports[-1]
        self.assertEqual(report.get_content_type(), "multipart/report")
        self.assertIn('<b>gone</b> for "good"', report.as_string())
        self.assertNotIn(self.plain_message, self.queued())

    def test_e_removal_and_release(self):
        self.send("postmaster@" + DOMAIN, ["four@busy.test"], "to be removed")
        self.send("postmaster@" + DOMAIN, ["five@hold.test"], "to be released")
        numbers = wait_until(lambda: (lambda q: q if len(q) >= 4 else None)(self.queued()), 30)
        removed, kept = numbers[-2], numbers[-1]
        page = self.page("/Monitors/Queue.html")
        # A number given twice (a reloaded or hand-made form) is one message.
        answer = self.web.post("/Monitors/Queue.html", [("Remove", "Remove"), ("DMsg", str(removed)), ("DMsg", str(removed))],
                               token=form_token(page))
        self.assertIn("1 message(s) removed, 1 recipient(s) failed<", answer.text)
        reports = wait_until(lambda: self.reports("four@busy.test"), 30)
        self.assertTrue(reports)
        self.assertIn("removed by the operator", reports[-1].as_string())
        self.assertNotIn(removed, self.queued())
        self.assertIn(kept, self.queued())
        self.assertTrue(self.server.wait_for_log(r"removed by postmaster", 20))

        # The refusing host answers again: Release makes it try at once.
        process = self.hold[0]
        self.rig.stop(process)
        _, record = self.peer(self.rig.far_ips[1], {}, "hold-accepting")
        self.assertIn("Delayed till", self.page("/Monitors/SMTPHost/hold.test.html"))
        self.post_host("hold.test", {"Release": "Release Now"})
        delivered = wait_until(lambda: [m for s in read_record(record) for m in s["messages"]
                                        if "to be released" in m["data"]], 30, 0.2)
        self.assertTrue(delivered)
        self.assertTrue(wait_until(lambda: kept not in self.queued(), 30))
        self.assertTrue(self.server.wait_for_log(r"has released the hold\.test queue", 20))

    def test_f_deliverer_monitors(self):
        # A program that takes its time shows on the PIPE monitor, its command line as text.
        command = "slow <b>x</b> " + HOSTILE[0]
        self.send("postmaster@" + DOMAIN, ['<"%s"@pipe>' % command], "to a program")
        pipe = self.wait_page("/Monitors/PIPE.html", lambda t: escaped(command) in t, 20)
        self.assertIsNotNone(pipe)
        self.assertIn("<TD>processing</TD>", pipe)
        self.assertRegex(pipe, r'<A HREF="PIPEHost/\d+\.html">\d+</A>')
        if self.browser is not None:
            tab = self.browser.page(authorization=("postmaster", self.password))
            self.assertEqual(tab.open("http://127.0.0.1:%d/Monitors/PIPE.html" % self.admin), 200)
            self.assertIsNone(tab.evaluate("window.%s" % SCRIPT_FLAG))
            self.assertIn(command, tab.evaluate("document.body.innerText"))
            tab.screenshot(os.path.join(SHOTS, "webadmin-monitor-PIPE-running.png"))
            tab.close()
        # An account rule that runs the program holds a LOCAL deliverer on the account.
        self.cli('SETACCOUNTRULES ann ((1, slow, ((Subject, is, "*")), ((Execute, slow))))')
        self.send("postmaster@" + DOMAIN, ["ann@" + DOMAIN], "to a slow account")
        # The row shows "opening account" first, then "delivering" while the rule runs.
        store = self.wait_page("/Monitors/LOCALStore.html",
                               lambda t: "<TD>ann</TD>" in t and "<TD>delivering</TD>" in t, 20)
        self.assertIsNotNone(store)

    def test_g_session_monitors(self):
        import imaplib
        import poplib
        with inside(self.rig.ns("near")):
            imap = imaplib.IMAP4("127.0.0.1", self.imap)
            pop = poplib.POP3("127.0.0.1", self.pop)
        try:
            imap.login("ann", "ann-pw")
            pop.user("ann")
            pop.pass_("ann-pw")
            self.assertIsNotNone(self.wait_page("/Monitors/IMAP.html", lambda t: "<TD NOWRAP>ann</TD>" in t, 10))
            self.assertIsNotNone(self.wait_page("/Monitors/POP.html", lambda t: "<TD NOWRAP>ann</TD>" in t, 10))
            self.assertIn("Sessions: 0.", self.page("/Monitors/ACAP.html"))
        finally:
            imap.logout()
            pop.quit()

        # A session in DATA shows how much of its declared size came in.
        with inside(self.rig.ns("near")):
            client = socket.create_connection(("127.0.0.1", 25), timeout=30)
        try:
            reader = client.makefile("rb")

            def say(line):
                client.sendall(line + b"\r\n")
                while True:
                    answer = reader.readline()
                    if answer[3:4] != b"-":
                        return answer
            reader.readline()
            say(b"EHLO slow.near.test")
            self.assertTrue(say(b"MAIL FROM:<postmaster@near.test> SIZE=1000").startswith(b"250"))
            self.assertTrue(say(b"RCPT TO:<ann@near.test>").startswith(b"250"))
            self.assertTrue(say(b"DATA").startswith(b"354"))
            client.sendall((b"x" * 48 + b"\r\n") * 10)
            read = self.wait_page("/Monitors/SMTPRead.html", lambda t: "receiving a message" in t, 10)
            self.assertRegex(read, r"<TD>receiving a message \d+%</TD><TD>\d+</TD>")
            self.assertIn("<TD NOWRAP>postmaster@near.test</TD><TD>ann@near.test</TD>", read)
            self.assertTrue(say(b".").startswith(b"250"))
        finally:
            client.close()

    def test_h_relay_stays_closed_without_the_box(self):
        page = self.page("/Settings/SMTP.html")
        fields = form_fields(page, "Update")
        fields.pop("RelayStrangers", None)
        fields["Update"] = "Update"
        self.assertIn(">Updated<", self.web.post("/Settings/SMTP.html", fields, token=form_token(page)).text)
        with inside(self.rig.ns("far")):
            with smtplib.SMTP(self.rig.near_ip, 25, timeout=30) as client:
                client.ehlo("stranger.far.test")
                client.mail("stranger@far.test")
                code, _ = client.rcpt("someone@elsewhere.test")
        self.assertGreaterEqual(code, 500)

    def test_i_schedule_window_holds_a_delivery(self):
        # Only a day that is not today: no window matches, outgoing connections wait.
        today = time.localtime().tm_wday
        page = self.page("/Settings/TCPSchedule.html")
        fields = form_fields(page, "Update")
        fields.update({"Update": "Update", "w0": str((today + 3) % 7), "f0": "0", "t0": "0", "p0": "0"})
        self.assertIn(">Updated<", self.web.post("/Settings/TCPSchedule.html", fields, token=form_token(page)).text)
        record = os.path.join(self.rig.workdir, "hold-accepting.jsonl")
        self.send("postmaster@" + DOMAIN, ["six@hold.test"], "held by the schedule")
        wait = self.wait_page("/Monitors/SMTPWait.html", lambda t: "TCP activity cannot be started now" in t, 20)
        self.assertIsNotNone(wait)
        time.sleep(2)
        self.assertFalse([m for s in read_record(record) for m in s["messages"] if "held by the schedule" in m["data"]])


if __name__ == "__main__":
    unittest.main()
