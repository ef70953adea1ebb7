"""Delivery reports that reach a list, in the private network of tests/net/netrig.py: the
server in "near", a throw-away Postfix in "far" (tests/net/postfix_peer.py) that takes the
list's copies for remote.test. Postfix bounces one subscriber as unknown (5.1.1) and, with
maximal_queue_lifetime = 0, returns another that it could only defer as failed with 4.4.1;
it refuses a third at RCPT, so our own queue reports that one. Each report comes back to the
distribution's return path and counts as it should (fatal, temporary, the owner and the
subscriber told); Postfix's own reports sent again count as cool-off, not confirmed and already
unsubscribed, and a sendmail-style text report counts as fatal. A forged report from outside,
to the plain report address or a made-up return path, with an invented Message-ID, counts
nothing."""

import mailbox
import os
import re
import smtplib
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "net"))

import netrig  # noqa: E402
from pelum_mail import listener  # noqa: E402
from pelum_pwd import PWDLines  # noqa: E402
from pelum_server import MailServer, free_port, wait_until  # noqa: E402
from postfix_peer import PostfixPeer, available as postfix_available  # noqa: E402

WHY_NOT = netrig.available() or (None if postfix_available() else "needs postfix")
SUBSCRIBERS = ["ok", "gone", "later", "refused", "text"]
TEXT_REPORT = ("From: MAILER-DAEMON@old.remote.test\r\nTo: far-report@near.test\r\n"
               "Subject: Returned mail: User unknown\r\n\r\nThe original message was received.\r\n\r\n"
               "   ----- The following addresses had permanent fatal errors -----\r\n"
               "<text@remote.test>\r\n\r\n   ----- Transcript of session follows -----\r\n"
               "550 text@remote.test... User unknown\r\n")


class PWD(PWDLines):
    def __init__(self, rig, port, password):
        import socket
        self.sock = None
        with netrig.inside(rig.ns("near")):
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.file = self.sock.makefile("rb")
        self.greeting = self.line()
        assert self.ask("USER postmaster").startswith("300 ")
        assert self.ask("PASS " + password) == "200 login OK, proceed"
        assert self.ask("INLINE") == "200 switched to the inline mode"

    def ok(self, text):
        reply = self.ask(text)
        assert reply == "200 OK", (text, reply)


@unittest.skipIf(WHY_NOT, WHY_NOT)
class RealReports(unittest.TestCase):
    def send(self, sender, recipients, text):
        with netrig.inside(self.rig.ns("near")):
            with smtplib.SMTP("127.0.0.1", 25, timeout=60) as client:
                client.sendmail(sender, recipients, text)

    def modes(self):
        path = self.server.path("Accounts", "LISTS", "far.list")
        out = {}
        with open(path) as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                out[fields[0].split("@")[0]] = (fields[1][0], int(fields[5]))
        return out

    def saw(self, pattern, timeout=60):
        found = self.server.wait_for_log(pattern, timeout=timeout)
        self.assertIsNotNone(found, "%s\n%s\n%s" % (pattern, self.server.log_text()[-4000:], self.postfix.log()[-3000:]))

    def postfix_at(self, rig, main):
        """Postfix for remote.test at the rig's second far address, started; near.test is ours."""
        self.rig = rig
        pf_ip = rig.far_ips[1]
        rig.dns(mx={"remote.test": [(10, "mx.remote.test")], "near.test": [(10, "mx.near.test")]},
                a={"mx.remote.test": pf_ip, "mx.near.test": rig.near_ip})
        return PostfixPeer(rig, "far", ["%s:25" % pf_ip], virtual_domains=["remote.test"], main=main).start()

    def near_server(self, rig, env=None):
        """Our server, to run inside the rig's near namespace."""
        self.server = server = MailServer(env=env)
        server.args = ["netns", "exec", rig.ns("near"), server.binary] + server.args
        server.binary = "ip"
        return server

    def start_near(self, rig, smtp):
        """Sets the server up for near.test, with SMTP on port 25 at both its addresses and smtp's
        other settings, and starts it; the PWD client."""
        server = self.server
        pwd_port = free_port()
        server.start()
        server.stop()
        password = server.first_password()
        server.write_settings("PWD", listener(pwd_port))
        server.write_settings("Main", {"DomainName": "near.test"})
        ports = [{"PortNumber": "25", "PortAddress": address} for address in ("127.0.0.1", rig.near_ip)]
        smtp = dict(smtp)
        smtp_listener = dict(smtp.pop("Listener", {}), Ports=ports)
        server.write_settings("SMTP", dict({"VerifyReturnPath": "nobody"}, **smtp, Listener=smtp_listener))
        server.start()
        self.saw(r"accepting connections on port %d" % pwd_port, 30)
        return PWD(rig, pwd_port, password)

    def test_reports_from_postfix_and_from_our_queue(self):
        with netrig.NetRig(far_addresses=2) as rig:
            self.postfix = self.postfix_at(rig, {
                "maximal_queue_lifetime": "0", "bounce_queue_lifetime": "0", "smtpd_reject_unlisted_recipient": "no",
                "transport_maps": "inline:{ {gone@remote.test = error:5.1.1 User unknown} "
                                  "{later@remote.test = retry:4.4.1 Try again later} }",
                "smtpd_recipient_restrictions": "check_recipient_access inline:{ {refused@remote.test = "
                                                "REJECT no such user} }, permit_mynetworks, reject_unauth_destination",
                "mynetworks": "127.0.0.0/8, %s0/24" % rig.prefix})
            server = self.near_server(rig)
            try:
                admin = self.start_near(rig, {"Listener": {"MaxInputChannels": "50"}})
                for address in ("127.0.0.1", rig.near_ip):
                    self.saw(r"accepting connections on port 25\(\[%s\]\)" % address.replace(".", r"\."), 30)
                admin.ok("CREATEACCOUNT owner {Password = ownerpass;}")
                admin.ok("CREATELIST far FOR owner")
                # One address still waiting for its confirmation, then the list needs none.
                admin.ok("LIST far subscribe CONFIRM pending@remote.test")
                admin.ok('UPDATELIST far {Confirmation = NO; Postings = "from anybody"; SaveReports = all;}')
                for name in SUBSCRIBERS:
                    admin.ok("LIST far feed SILENTLY %s@remote.test" % name)
                admin.close()

                self.send("poster@outside.test", ["far@near.test"],
                          "From: poster@outside.test\r\nSubject: to far\r\nMessage-ID: <p1@near.test>\r\n\r\nhello\r\n")
                self.saw(r"Address gone@remote.test has bounced\(fatal\), unsubscribing. Counter=20")
                self.saw(r"Address refused@remote.test has bounced\(fatal\), unsubscribing. Counter=20")
                self.saw(r"Address later@remote.test has bounced\(temp\). Counter=1")
                self.assertTrue(wait_until(lambda: any("to far" in t for t in self.postfix.delivered()), 30))
                copy = [t for t in self.postfix.delivered() if "to far" in t][0]
                tied = re.search(r"^Return-Path: <(far-report-[^>]+@near\.test)>", copy, re.M).group(1)
                # Forged from outside: a 5.1.1 for "ok" with an invented Message-ID, to the plain
                # report address and to a made-up mark.
                forged = ("From: MAILER-DAEMON@evil.test\r\nMIME-Version: 1.0\r\nContent-Type: multipart/report; "
                          "report-type=delivery-status; boundary=B\r\n\r\n--B\r\nContent-Type: message/delivery-status"
                          "\r\n\r\nReporting-MTA: dns; evil.test\r\n\r\nFinal-Recipient: rfc822; ok@remote.test\r\n"
                          "Action: failed\r\nStatus: 5.1.1\r\n\r\n--B\r\nContent-Type: text/rfc822-headers\r\n\r\n"
                          "Message-ID: <list-12345@near.test>\r\nSubject: to far\r\n\r\n--B--\r\n")
                for address in ("far-report@near.test", "far-report-" + tied.split("-")[2] + "-0123456789ab@near.test"):
                    mark = self.server.log_mark()
                    self.send("", [address], forged)
                    self.assertTrue(wait_until(lambda: "report is not from a distribution of this list: no bounce is counted"
                                               in self.server.log_text_since(mark), 30), address)
                self.assertEqual(self.modes()["ok"], ("f", 0))
                self.send("", [tied], TEXT_REPORT)
                self.saw(r"Address text@remote.test has bounced\(fatal\), unsubscribing")
                modes = self.modes()
                self.assertEqual(modes["ok"], ("f", 0))
                self.assertEqual(modes["gone"], ("u", 0))
                self.assertEqual(modes["refused"], ("u", 0))
                self.assertEqual(modes["text"], ("u", 0))
                self.assertEqual(modes["later"], ("f", 1))
                self.assertEqual(modes["pending"], ("s", 0))

                def told():
                    path = server.path("Accounts", "owner.macnt", "INBOX.mbox")
                    if not os.path.exists(path):
                        return None
                    subjects = sorted(str(m["Subject"]) for m in mailbox.mbox(path))
                    return subjects if len(subjects) >= 3 else None
                self.assertEqual(wait_until(told, 30, 0.3), ["Subscriber %s@remote.test Failed" % n
                                                             for n in ("gone", "refused", "text")])
                # The one subscriber Postfix still takes mail for hears of it too.
                self.assertTrue(wait_until(lambda: any(
                    "Subject: Unsubscribed from the 'far' list" in t and "text@remote.test failed" in t
                    for t in self.postfix.delivered()), 30))

                # Postfix's reports, kept with SaveReports = all, sent again.
                import glob
                kept = glob.glob(os.path.join(server.path("Accounts", "owner.macnt"), "**", "reports*"), recursive=True)
                self.assertTrue(kept, os.listdir(server.path("Accounts", "owner.macnt")))
                reports = list(mailbox.mbox(kept[0]))
                self.assertGreaterEqual(len(reports), 4)
                later = [m for m in reports if "later@remote.test" in m.as_string() and "postfix" in m.as_string()]
                gone = [m for m in reports if "gone@remote.test" in m.as_string() and "postfix" in m.as_string()]
                self.assertTrue(later and gone, [m["Subject"] for m in reports])
                self.assertIn("Status: 4.4.1", later[0].as_string())
                self.assertIn("Status: 5.1.1", gone[0].as_string())
                again = later[0].as_bytes().replace(b"\n", b"\r\n")
                self.send("", [tied], again)
                self.saw(r"Address later@remote.test bounced, this bounce is ignored: cooling off")
                self.send("", [tied], again.replace(b"later@remote.test", b"pending@remote.test"))
                self.saw(r"Address pending@remote.test has not been confirmed, this bounce is ignored")
                self.send("", [tied], gone[0].as_bytes().replace(b"\n", b"\r\n"))
                self.saw(r"Address gone@remote.test is unsubscribed, this bounce is ignored")
                self.assertEqual(self.modes()["later"], ("f", 1))
            finally:
                self.assertEqual(server.stop(), 0)
                self.assertNotIn("+++", server.log_text())
                server.cleanup()
                self.postfix.stop()

    def test_greylisted_and_full_subscribers_are_retried_not_counted_and_a_rewritten_one_is_found(self):
        # Postfix answers 450 (greylisting) for one subscriber and 452 for another at RCPT, then
        # takes both once its rule is lifted: our queue tries again and the list counts nothing
        # for them. A subscriber Postfix rewrites to an unknown address is still found.
        with netrig.NetRig(far_addresses=2) as rig:
            self.postfix = self.postfix_at(rig, {
                "smtpd_recipient_restrictions": "check_recipient_access inline:{ {grey@remote.test = 450 4.7.1 "
                                                "Greylisted} {full@remote.test = 452 4.2.2 Mailbox full} }, "
                                                "permit_mynetworks, reject_unauth_destination",
                "mynetworks": "127.0.0.0/8, %s0/24" % rig.prefix, "smtpd_reject_unlisted_recipient": "no",
                "virtual_alias_maps": "inline:{ {moved@remote.test = new@remote.test} }",
                "transport_maps": "inline:{ {new@remote.test = error:5.1.1 User unknown} }"})
            server = self.near_server(rig, env={"PELUM_TEST_SMTP_RETRY_SECONDS": "2"})
            try:
                admin = self.start_near(rig, {"DelayFailedTime": "3", "ChangeDelayAfter": "0"})
                admin.ok("CREATEACCOUNT owner {Password = ownerpass;}")
                admin.ok("CREATELIST far FOR owner")
                admin.ok('UPDATELIST far {Confirmation = NO; Postings = "from anybody";}')
                for name in ("ok", "grey", "full", "moved"):
                    admin.ok("LIST far feed SILENTLY %s@remote.test" % name)
                admin.close()
                self.send("poster@outside.test", ["far@near.test"],
                          "From: poster@outside.test\r\nSubject: to far\r\nMessage-ID: <g1@near.test>\r\n\r\nhi\r\n")
                self.assertTrue(wait_until(lambda: "Greylisted" in self.postfix.log()
                                           and "Mailbox full" in self.postfix.log(), 60), self.postfix.log()[-3000:])
                lifted = self.postfix.run(["postconf", "-c", self.postfix.top + "/etc", "-e",
                                           "smtpd_recipient_restrictions = permit_mynetworks, reject_unauth_destination"])
                self.assertEqual(lifted.returncode, 0, lifted.stderr)
                self.assertEqual(self.postfix.run(["postfix", "-c", self.postfix.top + "/etc", "reload"]).returncode, 0)

                def copies():
                    return [t for t in self.postfix.delivered() if "to far" in t]
                self.assertTrue(wait_until(lambda: len(copies()) >= 3, 90, 0.5),
                                (len(copies()), server.log_text()[-4000:], self.postfix.log()[-3000:]))
                # Postfix's report names the address it rewrote to, and the one it was given.
                self.saw(r"Address moved@remote.test has bounced\(fatal\), unsubscribing. Counter=20")
                self.assertEqual(self.modes(), {"ok": ("f", 0), "grey": ("f", 0), "full": ("f", 0), "moved": ("u", 0)})
                self.assertEqual(len(re.findall("has bounced", server.log_text())), 1)
            finally:
                self.assertEqual(server.stop(), 0)
                self.assertNotIn("+++", server.log_text())
                server.cleanup()
                self.postfix.stop()


if __name__ == "__main__":
    unittest.main()
