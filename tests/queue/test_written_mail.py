"""Messages the server writes itself, read back strictly (pelum_rfc_check): the trace and the Date
and Message-ID fields added on SMTP and "Submitted" intake, the copies and answers of rules, and
delivery reports, including those for an 8BITMIME message whose header and text carry raw 8-bit."""

import email.header
import email.utils
import os
import re
import smtplib
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "transfer"))

from pelum_plist import plist_text  # noqa: E402
from pelum_rfc_check import dsn_problems, message_problems, parse  # noqa: E402
from pelum_server import MailServer, free_port, wait_until  # noqa: E402
from smtp_sink import Sink  # noqa: E402

DOMAIN = "written.example"


def rule(name, subject, action):
    return ["20", name, [["Subject", "is", subject]], [action]]


class WrittenMail(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sink = Sink()
        server = cls.server = MailServer(env={"PELUM_TEST_SMTP_RETRY_SECONDS": "2"})
        server.write_settings("Main", {"DomainName": DOMAIN})
        server.start()
        server.stop()
        cls.port = free_port()
        server.write_settings("SMTP", {
            "VerifyReturnPath": "nobody", "DelayFailedTime": "3s",
            "Listener": {"MaxInputChannels": "20",
                         "Ports": [{"PortNumber": str(cls.port), "PortAddress": "127.0.0.1"}]}})
        server.write_settings("PIPE", {"PollInterval": "1"})
        d = DOMAIN
        rules = [rule("redirect", "redir", ["Redirect to", "bob@" + d]),
                 rule("forward", "fwd", ["Forward to", "bob@" + d]),
                 rule("mirror", "mirror", ["Mirror to", "bob@" + d]),
                 rule("vacation", "away", ["Reply with", "I am away: ^S"]),
                 rule("all", "to all", ["Reply to All with", "Noted: ^S"]),
                 rule("react", "noted", ["React with", "To: carl@%s\nSubject: seen ^S\n\nok\n" % d])]
        for name in ("ann", "bob", "carl", "dora", "eve", "fay"):
            folder = server.path("Accounts", name + ".macnt")
            os.makedirs(folder, mode=0o700)
            settings = {"Password": "pw-" + name}
            if name == "ann":
                settings["Rules"] = rules
                settings["RealName"] = "\u00c5nna \u00d8deg\u00e5rd".encode("utf-8").decode("latin-1")
            if name == "eve":
                # As the WebAdmin pages keep a name that Latin-1 holds: in Latin-1.
                settings["Rules"] = [rule("vacation", "away", ["Reply with", "Eve is away"])]
                settings["RealName"] = "Zo\u00eb M\u00fcller"
            if name == "fay":
                # 122 bytes of UTF-8: more than an answer's From takes, cut within a character.
                settings["Rules"] = [rule("vacation", "away", ["Reply with", "Fay is away"])]
                settings["RealName"] = ("\u00e9" + "\u65e5" * 40).encode("utf-8").decode("latin-1")
            with open(os.path.join(folder, "account.settings"), "w", encoding="latin-1") as f:
                f.write(plist_text(settings) + "\n")
            open(os.path.join(folder, "INBOX.mbox"), "w").close()
        server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()
        cls.sink.close()

    def send(self, recipients, text, **options):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=30) as client:
            client.ehlo("client.example")
            client.sendmail("carl@" + DOMAIN, recipients, text, **options)

    def mailbox(self, account):
        with open(self.server.path("Accounts", account + ".macnt", "INBOX.mbox"), "rb") as f:
            text = f.read()
        # Each message after its "From " separator line.
        return [m.split(b"\n", 1)[1] for m in re.split(rb"(?m)^From ", text) if m.strip()]

    def wait_for(self, account, marker, count=1):
        def found():
            hits = [m for m in self.mailbox(account) if marker in m]
            return hits if len(hits) >= count else None
        hits = wait_until(found, timeout=60, interval=0.2)
        self.assertTrue(hits, (account, marker, self.mailbox(account)))
        return hits

    def test_intake_adds_sound_trace_date_and_message_id(self):
        self.send(["dora@" + DOMAIN], b"Subject: bare smtp\r\n\r\nno date, no id\r\n")
        folder = self.server.path("Submitted")
        with open(os.path.join(folder, "bare.tmp"), "w") as f:
            f.write("Envelope-To: dora@%s\nFrom: carl@%s\nSubject: bare submitted\n\nhi\n" % (DOMAIN, DOMAIN))
        os.rename(os.path.join(folder, "bare.tmp"), os.path.join(folder, "bare.sub"))
        for marker in (b"Subject: bare smtp", b"Subject: bare submitted"):
            text = self.wait_for("dora", marker)[0]
            self.assertEqual(message_problems(text), [], text)
            message = parse(text)
            for name in ("Return-Path", "Received", "Date", "Message-ID"):
                self.assertIsNotNone(message[name], (name, text))

    def test_rule_copies_and_answers_are_sound(self):
        d = DOMAIN
        for subject in ("redir", "fwd", "mirror", "away", "to all", "noted"):
            self.send(["ann@" + d], "From: Carl <carl@%s>\r\nTo: ann@%s, dora@%s\r\nCc: bob@%s\r\n"
                      "Reply-To: carl@%s\r\nSubject: %s\r\nMessage-ID: <%s@c.example>\r\n\r\nbody\r\n"
                      % (d, d, d, d, d, subject, subject.replace(" ", "-")))
        texts = [self.wait_for("bob", b"X-Autogenerated: " + kind)[0] for kind in (b"Redirect", b"Forward", b"Mirror")]
        texts += [self.wait_for("carl", b"X-Autogenerated: " + kind)[0] for kind in (b"Reply", b"ReplyAll", b"React")]
        for text in texts:
            self.assertEqual(message_problems(text), [], text)
        # A reply to all names Reply-To, To and Cc in one To and one Cc field.
        reply = parse(self.wait_for("dora", b"X-Autogenerated: ReplyAll")[0])
        self.assertEqual(len(reply.get_all("To")), 1, reply)
        addresses = [a for _, a in email.utils.getaddresses(reply.get_all("To") + reply.get_all("Cc"))]
        self.assertEqual(sorted(addresses), sorted(["carl@" + d, "ann@" + d, "dora@" + d, "bob@" + d]))

    def submit(self, name, text):
        folder = self.server.path("Submitted")
        with open(os.path.join(folder, name + ".tmp"), "w") as f:
            f.write(text)
        os.rename(os.path.join(folder, name + ".tmp"), os.path.join(folder, name + ".sub"))

    def test_a_mirrored_bounce_names_a_host_in_its_trace(self):
        # A report (empty return path) that a rule mirrors on keeps the empty path.
        self.submit("bounce", "Envelope-To: ann@%s\nReturn-Path: <>\nFrom: MAILER-DAEMON@%s\nSubject: mirror\n"
                    "Message-ID: <mirrored-bounce@c.example>\n\nreport\n" % (DOMAIN, DOMAIN))
        text = self.wait_for("bob", b"<mirrored-bounce@c.example>")[0]
        self.assertEqual(message_problems(text), [], text)

    def test_report_subject_keeps_a_long_encoded_subject(self):
        long_text = "Compte rendu d\u00e9taill\u00e9 de la r\u00e9union: " * 3
        folded = email.header.Header(long_text, "utf-8").encode()
        word = "=?utf-8?b?UsOpdW5pb24gZHUgY29taXTDqTogZMOpasOgIHZ1LCDDp2Egc3VmZml0?="
        cases = [  # the Subject field, what the report's Subject shows after its prefix
            (folded, long_text[:100].rstrip()),
            ("=?ISO-8859-1?Q?R=E9union_du_comit=E9_d=E9j=E0_vu_=E7a_suffit_=E0_bient=F4t_tr=E8s_cordialement?=",
             "R\u00e9union du comit\u00e9 d\u00e9j\u00e0 vu \u00e7a suffit \u00e0 bient\u00f4t tr\u00e8s cordialement"),
            ("A plain start, then more plain words and then " + word,
             "A plain start, then more plain words and then R\u00e9union du comit\u00e9: d\u00e9j\u00e0 vu, \u00e7a suffit"),
        ]
        for n, (field, shown) in enumerate(cases):
            self.submit("long%d" % n, "Envelope-To: long-subject%d@%s\nReturn-Path: <carl@%s>\nSubject: %s\n\nhi\n"
                        % (n, DOMAIN, DOMAIN, field))
        for n, (field, shown) in enumerate(cases):
            with self.subTest(field=field):
                text = self.wait_for("carl", b"Final-Recipient: rfc822;long-subject%d@" % n)[0]
                self.assertEqual(dsn_problems(text), [], text)
                subject = str(email.header.make_header(email.header.decode_header(parse(text)["Subject"])))
                self.assertEqual(subject, "Undeliverable mail: " + shown)

    def test_a_forward_keeps_an_encoded_or_folded_subject(self):
        d = DOMAIN
        cases = [  # the Subject lines, the forwarded copy's Subject lines
            (b"Subject: =?utf-8?q?fwd?=", b"Subject: FWD: =?utf-8?q?fwd?=\n"),
            (b"Subject:\r\n fwd", b"Subject: FWD:\n fwd\n"),
        ]
        for n, (field, _) in enumerate(cases):
            self.send(["ann@" + d], b"From: carl@%s\r\nTo: ann@%s\r\n%s\r\nMessage-ID: <fwd-%d@c.example>\r\n\r\nbody\r\n"
                      % (d.encode(), d.encode(), field, n))
        for n, (field, written) in enumerate(cases):
            with self.subTest(field=field):
                copy = self.wait_for("bob", b"<fwd-%d@c.example>" % n)[0]
                self.assertEqual(message_problems(copy), [], copy)
                self.assertIn(b"\n" + written, copy)

    def test_a_reply_to_all_folds_a_long_address_list(self):
        d = DOMAIN
        many = ",\r\n ".join("Person Number %d <p%d@%s>" % (n, n, d) for n in range(30))
        # From bob: carl's own reply to all is left to the test above (one reply per sender).
        self.send(["ann@" + d], ("From: =?utf-8?q?J=C3=BCrgen?= <bob@%s>\r\nTo: ann@%s,\r\n %s\r\n"
                                 "Subject: to all\r\nMessage-ID: <wide@c.example>\r\n\r\nbody\r\n" % (d, d, many)).encode())
        reply = self.wait_for("bob", b"In-Reply-To: <wide@c.example>")[0]
        self.assertEqual(message_problems(reply), [], reply)
        addresses = [a for _, a in email.utils.getaddresses(parse(reply).get_all("To"))]
        self.assertEqual(sorted(addresses), sorted(["bob@" + d, "ann@" + d] + ["p%d@%s" % (n, d) for n in range(30)]))

    def test_answers_name_the_account_as_its_real_name_reads(self):
        # One real name kept in UTF-8 (ann's), one in Latin-1 (eve's): each shows as typed.
        for account, name, marker in (("ann", "\u00c5nna \u00d8deg\u00e5rd", b"I am away: away"),
                                      ("eve", "Zo\u00eb M\u00fcller", b"Eve is away"),
                                      # cut to whole characters where it is too long
                                      ("fay", "\u00e9" + "\u65e5" * 32, b"Fay is away")):
            self.send([account + "@" + DOMAIN], "From: carl@%s\r\nSubject: away\r\n\r\nhi\r\n" % DOMAIN)
            reply = self.wait_for("carl", marker)[0]
            # decode_header joins adjacent encoded words, as RFC 2047 reads them.
            shown = str(email.header.make_header(email.header.decode_header(parse(reply)["From"])))
            self.assertEqual(email.utils.parseaddr(shown)[0], name, reply)

    def test_failure_reports_are_sound_for_eight_bit_messages(self):
        refused = "bad%%far.test@127.0.0.1.%d.smtp" % self.sink.ports[0]
        self.send([refused], ("From: carl@%s\r\nSubject: caf\u00e9 \u00e0 8 bits, d\u00e9j\u00e0 \u00e9crit \u00e0 la main, \u00e0 la l\u00e9g\u00e8re\r\n\r\nd\u00e9j\u00e0 vu\r\n"
                  % DOMAIN).encode("utf-8"), mail_options=["BODY=8BITMIME"])
        self.submit("lost", "Envelope-To: nobody-here@%s\nReturn-Path: <carl@%s>\nSubject: lost\n\nhi\n" % (DOMAIN, DOMAIN))
        eight = self.wait_for("carl", b"Original-Recipient: rfc822;bad%far.test")[0]
        lost = self.wait_for("carl", b"Final-Recipient: rfc822;nobody-here@")[0]
        for text in (eight, lost):
            self.assertEqual(dsn_problems(text), [], text)
        subject = str(email.header.make_header(email.header.decode_header(parse(eight)["Subject"])))
        self.assertEqual(subject, "Undeliverable mail: caf\u00e9 \u00e0 8 bits, d\u00e9j\u00e0 \u00e9crit \u00e0 la main, \u00e0 la l\u00e9g\u00e8re")
        returned = parse(eight).get_payload()[-1]
        self.assertEqual(returned["Content-Transfer-Encoding"], "8bit", eight)


if __name__ == "__main__":
    unittest.main()
