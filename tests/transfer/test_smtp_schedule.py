"""Outgoing delivery as an administrator tunes it, against local peers reached through ".smtp"
routes (no DNS): a peer per behaviour (accepts, 451 then accepts, 554, never speaks, drops the
text) with short retry delays and MaxAttemptsTime, the delivery status notifications read by
Python's email package as RFC 3464/3462 reports, none to a null sender and none looping; the
channel limits per host and in total; and the schedule that holds mail until its window."""

import email
import email.policy
import mailbox
import os
import re
import smtplib
import time
import unittest

import pelum_clock
from pelum_server import MailServer, free_port, stop_and_remove, tear_down_if_failed, wait_until
from pelum_web import WebClient
from schedule_peers import Group, Peer

DOMAIN = "here.test"
SENDER = "postmaster@" + DOMAIN
STATUS = re.compile(r"^[245]\.\d{1,3}\.\d{1,3}$")


def route(local, port):
    return "%s%%far.test@127.0.0.1.%d.smtp" % (local, port)


def start_server(smtp, env=None, settings=None, admin=False):
    """A started server on a new base, SMTP in on a free port; (server, port, admin port)."""
    server = MailServer(env=env)
    server.start()
    server.stop()
    server.password = server.first_password()
    port = free_port()
    listen = lambda p: {"MaxInputChannels": "20", "Ports": [{"PortNumber": str(p), "PortAddress": "127.0.0.1"}]}
    server.write_settings("SMTP", dict({"Listener": listen(port), "VerifyReturnPath": "nobody", "LogLevel": "5"},
                                       **smtp))
    server.write_settings("Main", {"DomainName": DOMAIN})
    admin_port = None
    if admin:
        admin_port = free_port()
        server.write_settings("HTTP", {"AdminListener": listen(admin_port),
                                       "UserListener": {"MaxInputChannels": "0", "Ports": []}})
    for name, value in (settings or {}).items():
        server.write_settings(name, value)
    server.start()
    server.wait_for_log(r"accepting connections on port %d" % port)
    return server, port, admin_port


def send(port, recipients, subject, sender=SENDER):
    text = ("From: %s\r\nTo: someone\r\nSubject: %s\r\nMessage-ID: <%s@here.test>\r\n\r\nbody of %s\r\n"
            % (SENDER, subject, subject.replace(" ", "."), subject))
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as client:
        client.sendmail(sender, recipients, text)


def mailbox_reports(server, subject):
    """The reports about the message with the subject in the postmaster's INBOX, as bytes."""
    path = server.path("Accounts", "postmaster.macnt", "INBOX.mbox")
    if not os.path.exists(path):
        return []
    box = mailbox.mbox(path)
    try:
        return [m.as_bytes() for m in box if subject in (m.get("Subject") or "")]
    finally:
        box.close()


def check_report(test, raw, recipient, action, status_class, said=None):
    """The report read as RFC 3462 multipart/report with an RFC 3464 delivery-status part."""
    report = email.message_from_bytes(raw, policy=email.policy.default)
    test.assertEqual(report.get_content_type(), "multipart/report")
    test.assertEqual(report.get_param("report-type"), "delivery-status")
    test.assertTrue(report["From"].startswith("MAILER-DAEMON"), report["From"])
    parts = report.get_payload()
    test.assertEqual(parts[0].get_content_type(), "text/plain")
    test.assertEqual(parts[1].get_content_type(), "message/delivery-status")
    blocks = parts[1].get_payload()
    test.assertTrue(blocks[0]["Reporting-MTA"].startswith("dns;"), blocks[0].items())
    test.assertEqual(len(blocks), 2, [b.items() for b in blocks])
    fields = blocks[1]
    final = fields["Final-Recipient"].split(";", 1)
    test.assertEqual(final[0].strip().lower(), "rfc822")
    test.assertEqual(final[1].strip(), recipient)
    test.assertEqual(fields["Action"], action)
    test.assertRegex(fields["Status"], STATUS)
    test.assertEqual(fields["Status"][0], status_class, fields.items())
    if said is not None:
        test.assertIn(said, parts[0].get_content())
    # The original's header comes back.
    test.assertIn(parts[2].get_content_type(), ("text/rfc822-headers", "message/rfc822"))
    test.assertIn(b"Message-ID: <", parts[2].as_bytes())
    return report


class PeerBehaviours(unittest.TestCase):
    """One message to each kind of peer, followed to its end."""

    @classmethod
    def setUpClass(cls):
        cls.peers = {
            "accept": Peer("accept"),
            "tempfail-once": Peer("tempfail", fails=1),
            "reject": Peer("reject"),
            "tempfail-always": Peer("tempfail", fails=10 ** 6),
            "silent": Peer("silent"),
            "dropdata-once": Peer("dropdata", fails=1),
        }
        cls.server = None
        with tear_down_if_failed(cls):
            cls.server, cls.port, cls.admin = start_server(
                {"DelayFailedTime": "3", "MaxAttemptsTime": "25", "ChangeDelayAfter": "0"},
                env={"PELUM_TEST_SMTP_RETRY_SECONDS": "2", "PELUM_TEST_SMTP_REPLY_SECONDS": "3"},
                admin=True)
            cls.web = WebClient(cls.admin, user="postmaster", password=cls.server.password)
            cls.sent = time.time()
            for name, peer in cls.peers.items():
                send(cls.port, [route(name, peer.port)], "to " + name)

    @classmethod
    def tearDownClass(cls):
        stop_and_remove(cls.server)
        for peer in cls.peers.values():
            peer.close()

    def test_delivered_once_after_what_the_peer_did(self):
        # name: the peer's MAIL commands at least (a refused try and the one that took it).
        for name, tries in [("accept", 1), ("tempfail-once", 2), ("dropdata-once", 2)]:
            with self.subTest(name):
                peer = self.peers[name]
                self.assertIsNotNone(wait_until(lambda: peer.taken(), 60, 0.2), name)
                time.sleep(1)
                taken = peer.taken()
                self.assertEqual(len(taken), 1, name)
                self.assertEqual(taken[0].recipients, ["<%s@far.test>" % name])
                self.assertIn(b"Subject: to %s\r\n" % name.encode(), taken[0].data)
                self.assertGreaterEqual(len(peer.mail_times), tries)
                if tries > 1:
                    # Tried again after the (shortened) retry delay of 2 s, counted in whole
                    # seconds, not at once.
                    self.assertGreaterEqual(peer.mail_times[1] - peer.mail_times[0], 0.9, name)
        # A delivered message gives no report.
        for name in ("accept", "tempfail-once", "dropdata-once"):
            self.assertEqual(mailbox_reports(self.server, "to " + name), [], name)

    def test_failures_come_back_as_one_report_each(self):
        # name: the report's status class and what its readable part must quote.
        for name, status_class, said in [("reject", "5", "554 5.7.1 no mail from you here"),
                                         ("tempfail-always", "5", "451 4.3.0 try again later"),
                                         ("silent", "5", None)]:
            with self.subTest(name):
                got = wait_until(lambda: mailbox_reports(self.server, "to " + name), 120, 0.5)
                self.assertIsNotNone(got, "no report for " + name)
                check_report(self, got[0], "%s@far.test" % name, "failed", status_class, said)
                self.assertEqual(self.peers[name].taken(), [])
        # Temporary failures end only once MaxAttemptsTime has passed.
        expired = self.server.wait_for_log(r"tempfail-always@far\.test failed", 5)
        self.assertIsNotNone(expired)
        time.sleep(3)
        for name in ("reject", "tempfail-always", "silent"):
            self.assertEqual(len(mailbox_reports(self.server, "to " + name)), 1, name)

    def test_a_waiting_host_shows_why(self):
        host = "127.0.0.1:%d" % self.peers["tempfail-always"].port
        # While the message has time left, its host waits with the peer's reply as the reason.
        if time.time() - self.sent > 15:
            self.skipTest("the message has expired already")
        page = wait_until(lambda: (lambda t: t if host in t else None)(self.web.get("/Monitors/SMTPWait.html").text),
                          15, 0.3)
        self.assertIsNotNone(page)
        # The batch's row tells the refusal (cut to the page's width).
        shown = self.web.get("/Monitors/SMTPHost/%s.html" % host).text
        self.assertIn("return-path address &lt;%s&gt; rejected by" % SENDER, shown)

    def test_no_report_to_a_null_sender_nor_a_loop(self):
        reject = self.peers["reject"]
        before = len(reject.mail_times)
        send(self.port, [route("nullsender", reject.port)], "from nobody", sender="<>")
        # A sender whose own host refuses everything: its report fails there and stops.
        send(self.port, [route("loop", reject.port)], "bounced home", sender=route("home", reject.port))
        self.assertIsNotNone(self.server.wait_for_log(r"nullsender@far\.test failed", 30))
        self.assertTrue(wait_until(lambda: len(reject.mail_times) >= before + 3, 60, 0.2))
        time.sleep(5)
        # The two messages and one report for the second, from the null sender; nothing more.
        self.assertEqual(len(reject.mail_times), before + 3)
        self.assertEqual(reject.senders[before:].count("<>"), 2, reject.senders[before:])
        self.assertEqual(mailbox_reports(self.server, "from nobody"), [])
        self.assertTrue(wait_until(lambda: not [f for f in os.listdir(self.server.path("Queue"))
                                                if f.endswith(".msg")], 30, 0.3))


class Channels(unittest.TestCase):
    """ChannelsPerHost and MaxOutputChannels hold however much mail waits."""

    def run_load(self, smtp, hosts, messages_each, reply_delay):
        group = Group()
        peers = [Peer("accept", reply_delay=reply_delay, group=group) for _ in range(hosts)]
        server = None
        try:
            server, port, _ = start_server(smtp)
            with smtplib.SMTP("127.0.0.1", port, timeout=60) as client:
                for i in range(messages_each):
                    for k, peer in enumerate(peers):
                        client.sendmail(SENDER, [route("u%d" % i, peer.port)],
                                        "Subject: load %d-%d\r\n\r\nbody\r\n" % (k, i))
            done = wait_until(lambda: all(len(p.taken()) >= messages_each for p in peers), 240, 0.3)
            self.assertIsNotNone(done, [len(p.taken()) for p in peers])
            return peers, group
        finally:
            if server is not None:
                server.stop()
                server.cleanup()
            for peer in peers:
                peer.close()

    def test_channels_per_host(self):
        # 60 messages for one host, queued faster than its one channel sends them: 50 due
        # ones start a second channel, never a third.
        peers, _ = self.run_load({"ChannelsPerHost": "2", "StartParallel": "15"}, 1, 60, 1.0)
        self.assertEqual(peers[0].most_active, 2)
        self.assertEqual(len(peers[0].taken()), 60)

    def test_channels_in_total(self):
        peers, group = self.run_load({"MaxOutputChannels": "3", "ChannelsPerHost": "1"}, 6, 4, 0.3)
        self.assertTrue(all(p.most_active == 1 for p in peers), [p.most_active for p in peers])
        self.assertEqual(group.most_active, 3)
        self.assertEqual(sum(len(p.taken()) for p in peers), 24)


class Schedule(unittest.TestCase):
    """Mail sent before the schedule's window waits, and goes when it opens."""

    def wait_for_window(self, opens_after_midnight=None):
        """The window opens a minute from now; with opens_after_midnight the server's own clock
        (libfaketime) is set so that it opens that many seconds after the server's midnight."""
        peer = Peer("accept")
        clock = server = None
        try:
            now = time.time()
            opens = now + 60
            env = {"TZ": "UTC"}
            offset = 0
            if opens_after_midnight is not None:
                clock = pelum_clock.SteppedClock()
                offset = (opens_after_midnight - int(opens)) % 86400
                clock.step(offset)
                env.update(clock.env())
            second = int(opens + offset) % 86400
            table = [{"From": str(second), "Till": str((second + 900) % 86400), "Period": "0",
                      "WeekDay": "Every Day"}]
            server, port, admin = start_server({}, env=env, admin=True,
                                               settings={"TCPSchedule": {"LogLevel": "5", "Table": table}})
            send(port, [route("later", peer.port)], "at the window")
            if time.time() > opens - 15:
                self.skipTest("the server took too long to start")
            self.assertIsNotNone(server.wait_for_log(r"activity delayed for \d+ seconds", 20))
            # The administrator sees why the host waits.
            web = WebClient(admin, user="postmaster", password=server.password)
            page = web.get("/Monitors/SMTPWait.html").text
            self.assertIn("TCP activity cannot be started now", page)
            self.assertIn("127.0.0.1:%d" % peer.port, page)
            time.sleep(3)
            self.assertEqual(peer.taken(), [])
            self.assertIsNotNone(wait_until(lambda: peer.taken(), 120, 0.3))
            self.assertGreaterEqual(peer.taken()[0].at, opens - 2)
            self.assertIsNotNone(server.wait_for_log(r"activity started by the 0 schedule line", 10))
        finally:
            if server is not None:
                server.stop()
                server.cleanup()
            if clock is not None:
                clock.remove()
            peer.close()

    def test_mail_waits_for_the_window(self):
        self.wait_for_window()

    @unittest.skipUnless(pelum_clock.available(), "libfaketime (faketime) is missing")
    def test_a_window_opening_just_after_midnight(self):
        # Asked in the last minute of the day, the server waits for the window, not the cap.
        self.wait_for_window(opens_after_midnight=30)


if __name__ == "__main__":
    unittest.main()
