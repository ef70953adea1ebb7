"""SMTP delivery by the real server to a Python sink on 127.0.0.1, reached through ".smtp"
routes ("user%domain@127.0.0.1.PORT.smtp": no DNS): a message is delivered whole, a recipient
refused with 451 is retried (the fixed retry delays shortened through the server's test seam)
and delivered, one refused with 550 comes back to the sender's mailbox as an RFC 3464 report,
and 1,000 messages to 50 domains (one sink port each) arrive once each over parallel channels."""

import email
import email.policy
import os
import poplib
import re
import smtplib
import subprocess
import threading
import time
import unittest

from pelum_server import MailServer, free_port, wait_until
from smtp_sink import Sink

PASSWORD_LINE = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)


def route(local, domain, port):
    return "%s%%%s@127.0.0.1.%d.smtp" % (local, domain, port)


class Delivery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink(ports=50)
        cls.smtp_port, cls.pop_port, cls.snmp_port = free_port(), free_port(), free_port()
        cls.server = MailServer(env={"PELUM_TEST_SMTP_RETRY_SECONDS": "2"})
        cls.server.start()
        cls.server.stop()
        cls.password = PASSWORD_LINE.findall(cls.server.stdout_text())[0]
        listener = lambda port: {"Listener": {"MaxInputChannels": "100", "Ports": [
            {"PortNumber": str(port), "PortAddress": "127.0.0.1"}]}}
        cls.server.write_settings("SMTP", dict(listener(cls.smtp_port), VerifyReturnPath="nobody",
                                               MaxOutputChannels="50", ChannelsPerHost="2"))
        cls.server.write_settings("POP", listener(cls.pop_port))
        cls.server.write_settings("Main", {"SNMPPortNumber": str(cls.snmp_port), "SNMPPassword": "c0m"})
        cls.server.start()
        cls.server.wait_for_log(r"accepting connections on port %d" % cls.smtp_port)
        with smtplib.SMTP("127.0.0.1", cls.smtp_port, timeout=30) as client:
            client.ehlo("client.example")
            cls.domain = client.ehlo_resp.split(b"\n")[0].split()[0].decode()
        cls.sender = "postmaster@%s" % cls.domain

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.sink.close()
        cls.server.cleanup()

    def send(self, recipients, subject, body=b"hello\r\n"):
        text = (b"From: %s\r\nTo: someone\r\nSubject: %s\r\nMessage-ID: <%s@test>\r\n\r\n"
                % (self.sender.encode(), subject.encode(), subject.encode())) + body
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.sendmail(self.sender, recipients, text)
        return text

    def inbox(self, predicate, timeout=60):
        """The postmaster's messages once predicate holds for them."""
        def fetch():
            pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=30)
            pop.user("postmaster")
            pop.pass_(self.password)
            count = pop.stat()[0]
            messages = [b"\r\n".join(pop.retr(n)[1]) + b"\r\n" for n in range(1, count + 1)]
            pop.quit()
            return messages if predicate(messages) else None
        return wait_until(fetch, timeout=timeout, interval=0.5)

    def with_subject(self, subject):
        return [m for m in self.sink.received() if b"Subject: %s\r\n" % subject.encode() in m.data]

    def test_delivers_retries_and_bounces(self):
        port = self.sink.ports[0]
        body = b"".join(b"line %d\r\n" % i for i in range(2000)) + b".starts with a dot\r\n"
        sent = self.send([route("ann", "dest.example", port), route("busy", "dest.example", port),
                          route("bad", "dest.example", port)], "mixed", body)
        self.assertTrue(self.sink.wait_for(lambda m: len(self.with_subject("mixed")) == 2))
        first, retried = self.with_subject("mixed")
        self.assertEqual(first.recipients, ["<ann@dest.example>"])
        self.assertEqual(retried.recipients, ["<busy@dest.example>"])
        self.assertEqual(first.sender, "<%s>" % self.sender)
        # The text as the client sent it (dots doubled on the wire); the server adds only its
        # Received and Date lines.
        self.assertTrue(first.data.endswith(b"\r\n\r\n" + body.replace(b"\r\n.", b"\r\n..")), first.data[-200:])
        for line in sent.split(b"\r\n\r\n")[0].split(b"\r\n"):
            self.assertIn(line + b"\r\n", first.data)
        # The log's writer may store the line after the sink has the message.
        self.assertIsNotNone(self.server.wait_for_log("reenqueueing addresses with temporary failure"))
        # The address the client gave goes on as the original recipient, an address without
        # the angle brackets of the command's path.
        self.assertIn("RCPT TO:<ann@dest.example> NOTIFY=FAILURE,DELAY ORCPT=rfc822;%s"
                      % route("ann", "dest.example", port), self.sink.lines)

        # The refused recipient comes back to the sender as a delivery status notification.
        def has_report(messages):
            return any(b"multipart/report" in m and b"bad@dest.example" in m for m in messages)
        messages = self.inbox(has_report)
        self.assertIsNotNone(messages, "no report reached the sender's mailbox")
        raw = [m for m in messages if has_report([m])][0]
        report = email.message_from_bytes(raw, policy=email.policy.compat32)
        self.assertEqual(report.get_content_type(), "multipart/report")
        self.assertEqual(report.get_param("report-type"), "delivery-status")
        status = [p for p in report.walk() if p.get_content_type() == "message/delivery-status"]
        self.assertEqual(len(status), 1)
        fields = status[0].get_payload()
        recipient = [f for f in fields if f.get("Final-Recipient")][0]
        self.assertIn("bad@dest.example", recipient["Final-Recipient"])
        self.assertEqual(recipient["Action"].strip(), "failed")
        self.assertTrue(recipient["Status"].strip().startswith("5."), recipient["Status"])
        self.assertIn(b"550 5.1.1 no such mailbox here", raw)
        # Only the one refused recipient is reported.
        self.assertNotIn(b"ann@dest.example", b"".join(p.as_bytes() for p in status))

    def test_a_report_gives_the_envelope_id_and_original_recipients_decoded_with_their_types(self):
        port = self.sink.ports[0]
        text = (b"From: %s\r\nTo: someone\r\nSubject: orcpt types\r\n\r\nbody\r\n" % self.sender.encode())
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=30) as client:
            client.ehlo("client.example")
            # 100 characters, the most a client may send: kept whole for the report and the
            # next server.
            self.assertEqual(client.mail(self.sender, ["ENVID=env+2B1+3Dx" + "y" * 93, "RET=HDRS"])[0], 250)
            for local, orcpt in [("bad-typed", "utf-8;typed\\x{40}dest.example"),
                                 ("bad-xtext", "rfc822;a+2Bb@dest.example"),
                                 ("bad-semi", 'rfc822;"a;b"@dest.example'),
                                 ("bad-blank", 'rfc822;"a+20b"@dest.example')]:
                self.assertEqual(client.rcpt(route(local, "dest.example", port), ["ORCPT=" + orcpt])[0], 250)
            self.assertEqual(client.data(text)[0], 250)

        def report(messages):
            return [m for m in messages if b"Subject: Undeliverable mail: orcpt types" in m]
        messages = self.inbox(lambda messages: report(messages))
        self.assertIsNotNone(messages, "no report reached the sender's mailbox")
        parsed = email.message_from_bytes(report(messages)[0], policy=email.policy.strict)
        self.assertEqual(parsed.get_content_type(), "multipart/report")
        blocks = [p for p in parsed.walk() if p.get_content_type() == "message/delivery-status"][0].get_payload()
        self.assertEqual(blocks[0]["Original-Envelope-Id"], "env+1=x" + "y" * 93)
        self.assertTrue([l for l in self.sink.lines if l.startswith("MAIL FROM:<%s> RET=HDRS ENVID=env+2B1+3Dx%s "
                                                                     % (self.sender, "y" * 93))], self.sink.lines)
        originals = {b["Final-Recipient"]: b["Original-Recipient"] for b in blocks[1:]}
        # Each original keeps the one address type the client gave, none doubled.
        self.assertEqual(originals, {"rfc822;bad-typed@dest.example": "utf-8;typed\\x{40}dest.example",
                                     "rfc822;bad-xtext@dest.example": "rfc822;a+b@dest.example",
                                     "rfc822;bad-semi@dest.example": 'rfc822;"a;b"@dest.example',
                                     "rfc822;bad-blank@dest.example": 'rfc822;"a b"@dest.example'})
        self.assertEqual(parsed.get_payload()[-1].get_content_type(), "text/rfc822-headers")
        # The next server is given each original with its one type; a ";" in a quoted local
        # part names no type.
        for local, orcpt in [("bad-typed", "utf-8;typed\\x{40}dest.example"),
                             ("bad-xtext", "rfc822;a+2Bb@dest.example"),
                             ("bad-semi", 'rfc822;"a;b"@dest.example'),
                             ("bad-blank", 'rfc822;"a+20b"@dest.example')]:
            self.assertIn("RCPT TO:<%s@dest.example> NOTIFY=FAILURE,DELAY ORCPT=%s" % (local, orcpt), self.sink.lines)

    def test_a_host_cut_off_for_a_runaway_reply_waits(self):
        """A reply to the text that runs on past what the stream reads gets the connection cut;
        the host then waits like any broken one, not reconnected and sent the text again at once."""
        runaway = Sink()
        runaway.dot_reply = b"250 " + b"x" * (2 << 20)
        try:
            self.send([route("r", "runaway.test", runaway.ports[0])], "runaway")
            self.assertTrue(runaway.wait_for(lambda got: len(got) >= 1, 30))
            self.assertIsNotNone(self.server.wait_for_log(r"runs on without a line feed", 10))
            time.sleep(3)
            self.assertEqual(len(runaway.received()), 1)
        finally:
            runaway.close()

    def test_a_report_gives_the_status_the_remote_reply_carries(self):
        """Each refused recipient is reported with the remote's enhanced code when its reply has
        one that agrees with the reply code, with 5.0.0 otherwise; a recipient refused for a
        while and then for good gets the final reply's code."""
        # Local part -> the replies to its RCPT commands, in turn (the last one repeats).
        replies = {"plain": [b"550 no such user"],
                   "enhanced": [b"550 5.1.1 no such user"],
                   "contradicts": [b"550 4.2.2 odd code"],
                   "lines": [b"553-5.7.1 policy\r\n553 5.7.1 refused by policy"],
                   "later": [b"451 4.2.1 busy", b"550 5.2.1 mailbox disabled"]}
        expected = {"plain": "5.0.0", "enhanced": "5.1.1", "contradicts": "5.0.0", "lines": "5.7.1",
                    "later": "5.2.1", "text": "5.6.0"}

        class Refusing(Sink):
            def _rcpt_reply(self, address):
                local = address.strip("<>").split("@")[0]
                with self.lock:
                    n = self.offered.get(address, 0)
                    self.offered[address] = n + 1
                answers = replies.get(local, [b"250 ok"])
                return answers[min(n, len(answers) - 1)]

        refusing = Refusing()
        refusing.dot_reply = b"554 5.6.0 content refused"
        port = refusing.ports[0]
        try:
            self.send([route(local, "status.example", port) for local in expected], "status table")

            def blocks(messages):
                found = {}
                for m in messages:
                    if b"Subject: Undeliverable mail: status table" not in m:
                        continue
                    parsed = email.message_from_bytes(m, policy=email.policy.strict)
                    status = [p for p in parsed.walk() if p.get_content_type() == "message/delivery-status"]
                    for block in status[0].get_payload()[1:]:
                        found[block["Final-Recipient"]] = (block, parsed.get_payload()[0].get_content())
                return found
            messages = self.inbox(lambda messages: len(blocks(messages)) == len(expected), timeout=90)
            self.assertIsNotNone(messages, "not every refusal was reported")
            found = blocks(messages)
            for local, code in expected.items():
                block, readable = found["rfc822;%s@status.example" % local]
                self.assertEqual((local, block["Action"], block["Status"]), (local, "failed", code))
            # The readable part quotes each remote's reply.
            self.assertIn("550 5.1.1 no such user", found["rfc822;enhanced@status.example"][1])
            self.assertIn("554 5.6.0 content refused", found["rfc822;text@status.example"][1])
        finally:
            refusing.close()

    def test_thousand_messages_to_fifty_domains_arrive_once(self):
        count = 1000
        ports = self.sink.ports
        expected = {}

        def submit(start):
            with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=60) as client:
                for i in range(start, count, 4):
                    k = i % len(ports)
                    rcpt = route("u%d" % i, "d%d.example" % k, ports[k])
                    client.sendmail(self.sender, [rcpt], b"Subject: load-%d\r\n\r\nbody %d\r\n" % (i, i))
        threads = [threading.Thread(target=submit, args=(s,)) for s in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for i in range(count):
            expected["load-%d" % i] = (ports[i % len(ports)], "<u%d@d%d.example>" % (i, i % len(ports)))

        def loaded(messages):
            return sum(1 for m in messages if b"Subject: load-" in m.data) >= count
        self.assertTrue(self.sink.wait_for(loaded, timeout=240), "not every message arrived")
        seen = {}
        for m in self.sink.received():
            found = re.search(rb"Subject: (load-\d+)\r\n", m.data)
            if found:
                seen.setdefault(found.group(1).decode(), []).append((m.port, m.recipients))
        self.assertEqual(len(seen), count)
        for subject, deliveries in seen.items():
            port, rcpt = expected[subject]
            self.assertEqual(deliveries, [(port, [rcpt])], subject)
        # Many hosts were served at once.
        self.assertGreater(self.sink.most_active, 1)

        if os.path.exists("/usr/bin/snmpget"):
            result = subprocess.run(
                ["/usr/bin/snmpget", "-On", "-m", "", "-t", "1", "-r", "2", "-v", "2c", "-c", "c0m",
                 "127.0.0.1:%d" % self.snmp_port, "1.3.6.1.4.1.32473.2.1.1.2.10.0"],
                capture_output=True, text=True, timeout=20)
            self.assertIn("INTEGER: ", result.stdout, result.stdout + result.stderr)
            self.assertGreaterEqual(int(result.stdout.split("INTEGER: ")[1]), count)


if __name__ == "__main__":
    unittest.main()
