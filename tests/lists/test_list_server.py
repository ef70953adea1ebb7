"""The listserver address of every domain on the real server: a table of requests (each
command and short form, comments, unknown words, QUIT in the middle, over-long lines,
quoted-printable and base64 bodies, multipart/alternative, HTML only, a 2 MB body) sent with
smtplib, each "Request Results" reply read over IMAP and parsed with Python's email package,
with the subscriptions the requests made; a confirmation by request, a request to two
domains, no reply to the empty return path nor to automatic mail, and the reply limit."""

import base64
import email.header
import re
import unittest

from list_rig import DOMAIN, ListRig, message, report_text
from pelum_server import wait_until

OTHER = "other.test"
ROWS = 16


def blocks(reply):
    """The reply's body as (echoed line, result text or None) pairs."""
    body = reply.get_content().replace("\r\n", "\n")
    lines = body.split("\n")
    pairs, i = [], 0
    while i < len(lines):
        if lines[i].startswith("-> "):
            pairs.append([lines[i][3:], None])
            i += 1
        elif lines[i] == "" and i + 1 < len(lines) and pairs and pairs[-1][1] is None and lines[i + 1] != "":
            end = lines.index("", i + 1)
            pairs[-1][1] = "\n".join(lines[i + 1:end])
            i = end + 1
        else:
            i += 1
    return [tuple(p) for p in pairs]


def request(sender, body, to=None, headers="", content_type=None, subject="request"):
    return message(sender, subject, body, headers=headers, content_type=content_type,
                   to=to or "listserver@" + DOMAIN)


class ListServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # At the default log levels: logging everything, a burst of requests outgrew the log's
        # ring whenever its writer was left unscheduled a moment, and the lines counted were
        # lost to "***" lines.
        cls.rig = ListRig(["owner"] + ["r%d" % n for n in range(ROWS + 8)], log_all=False).__enter__()
        rig = cls.rig
        rig.make_list("team", options="Confirmation = NO;")
        rig.make_list("open")
        rig.make_list("mod", options='Confirmation = NO; Subscribe = "moderated";')
        rig.admin.ok("CREATEDOMAIN " + OTHER)
        rig.admin.ok("CREATEACCOUNT oowner@%s {Password = x;}" % OTHER)
        rig.admin.ok("CREATELIST olist@%s FOR oowner" % OTHER)
        rig.admin.ok("UPDATELIST olist@%s {Confirmation = NO;}" % OTHER)

    @classmethod
    def tearDownClass(cls):
        cls.rig.__exit__(None, None, None)

    def reply(self, account, count=1):
        """The account's messages once it holds at least count of them."""
        found = self.rig.wait_mailbox(account, count, timeout=30)
        self.assertIsNotNone(found, "%s got no reply: %s" % (account, self.rig.server.log_text()[-2000:]))
        return found

    def results(self, account, count=1):
        """The account's "Request Results" replies once it has at least count of them."""
        def ready():
            got = [m for m in self.rig.mailbox(account) if str(m["Subject"]) == "Request Results"]
            return (got,) if len(got) >= count else None
        found = wait_until(ready, timeout=30, interval=0.3)
        self.assertIsNotNone(found, "%s got no reply: %s" % (account, self.rig.server.log_text()[-2000:]))
        return found[0]

    def modes(self, name, domain=DOMAIN):
        """Subscriber -> mode word, from the list's subscribers file."""
        import os
        path = os.path.join(self.rig.server.path("Domains", domain, "LISTS"), name + ".list")
        codes = {"f": "feed", "d": "digest", "i": "index", "n": "null", "b": "banned", "u": "unsubscribe",
                 "s": "subscribe"}
        out = {}
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    fields = line.rstrip("\n").split("\t")
                    out[fields[0]] = codes[fields[1][0]]
        return out

    def test_request_table(self):
        rig = self.rig
        a = lambda n: "r%d@%s" % (n, DOMAIN)  # noqa: E731
        b64 = base64.b64encode(b"SUB team\r\nWHICH\r\n").decode()
        long_word = "x" * 300
        comment = "#" + "y" * 299 + "\n"
        big = "SUB team\n" + comment * 7000 + "SUB open\n"
        rows = [
            # (account, text, expected blocks, expected team mode or None)
            (0, request(a(0), "subscribe team\n"), [("subscribe team", "subscribed in the feed mode")], "feed"),
            (1, request(a(1), "SUB team x digest\n"), [("SUB team x digest", "subscribed in the digest mode")], "digest"),
            (2, request(a(2), "SUBSCRIBE team digest\n"),
             [("SUBSCRIBE team digest", "subscribed in the feed mode")], "feed"),
            (3, request(a(3), "SUBSCRIBER team\nsubscribe\tteam\t\tindex\n"),
             [("SUBSCRIBER team", "Unknown List Server command"),
              ("subscribe\tteam\t\tindex", "subscribed in the feed mode")], "feed"),
            (4, request(a(4), "# hello\n  * star\nfoo bar\nSUB team\n\nQUIT\nSUB mod\n"),
             [("# hello", None), ("  * star", None), ("foo bar", "Unknown List Server command"),
              ("SUB team", "subscribed in the feed mode"), ("", None), ("QUIT", "End Of Request")], "feed"),
            (5, request(a(5), "SUB %s\nSUB nolist\nSUB mod\n" % long_word),
             [("SUB " + long_word[:250], "Unknown Mailing List"), ("SUB nolist", "Unknown Mailing List"),
              ("SUB mod", "Approval required, send directly to the subscription address")], None),
            (6, request(a(6), "SUB=\n team=20\nCHECK\n", content_type="text/plain; charset=us-ascii",
                        headers="Content-Transfer-Encoding: quoted-printable\n"),
             [("SUB team ", "subscribed in the feed mode"),
              ("CHECK", "you are subscribed to the team mailing list in the feed mode")], "feed"),
            (7, request(a(7), b64 + "\n", content_type="text/plain", headers="Content-Transfer-Encoding: base64\n"),
             [("SUB team", "subscribed in the feed mode"),
              ("WHICH", "you are subscribed to the team mailing list in the feed mode")], "feed"),
            (8, request(a(8), "--a1\nContent-Type: text/plain\n\nSUB team index\nCHECK\n--a1\n"
                        "Content-Type: text/html\n\n<p>SUB open</p>\n--a1--\n",
                        content_type='multipart/alternative; boundary="a1"'),
             [("SUB team index", "subscribed in the feed mode"),
              ("CHECK", "you are subscribed to the team mailing list in the feed mode")], "feed"),
            # 8-bit display names: the reply's To field names them in the request's charset.
            (9, request("Zo\u00eb <%s>" % a(9), "CHECK\nWHO team\nUNSUB team x\n"),
             [("CHECK", "you are not subcribed to any mailing list"),
              ("WHO team", "you do not have the required access right"),
              ("UNSUB team x", "you have not been subscribed")], None),
            (10, request(a(10), big), [("SUB team", "subscribed in the feed mode")] +
             [(comment[:-1][:254], None)] * ((20480 - 9) // 301), "feed"),
            (11, request(a(11), "".join("# %d\n" % n for n in range(150))),
             [("# %d" % n, None) for n in range(100)], None),
            (12, request(a(12), "SUB team\nUNSUBSCRIBE team x\nCHECK\n"),
             [("SUB team", "subscribed in the feed mode"), ("UNSUBSCRIBE team x", "you have been unsubscribed"),
              ("CHECK", "you are not subcribed to any mailing list")], "unsubscribe"),
            # An 8-bit signature is echoed in the request's charset.
            (13, request('"J\u00fcrgen (x)" <%s>' % a(13), "CHECK\n--=20\nGr=C3=BC=C3=9Fe\n",
                         content_type="text/plain; charset=utf-8",
                         headers="Content-Transfer-Encoding: quoted-printable\n"),
             [("CHECK", "you are not subcribed to any mailing list"), ("-- ", None),
              ("Grüße", "Unknown List Server command")], None),
            # A name longer than the reply keeps is cut before a UTF-8 character, not through it.
            (21, request("%s <%s>" % ("\u540d" * 34, a(21)), "CHECK\n", content_type="text/plain; charset=utf-8"),
             [("CHECK", "you are not subcribed to any mailing list")], None),
        ]
        for account, text, _, _ in rows:
            rig.send("r%d" % account, ["listserver"], text)
        for account, _, expected, team_mode in rows:
            reply = self.results("r%d" % account)[0]
            self.assertEqual(str(reply["Subject"]), "Request Results", account)
            self.assertEqual(reply["From"].addresses[0].addr_spec, "listserver@" + DOMAIN)
            self.assertIn(("\r\nFrom: listserver@%s (List Server)\r\n" % DOMAIN).encode(), reply.raw)
            self.assertEqual(reply["To"].addresses[0].addr_spec, "r%d@%s" % (account, DOMAIN))
            self.assertEqual(str(reply["Auto-Submitted"]), "auto-replied")
            self.assertEqual(str(reply["Return-Path"]), "<>")
            self.assertRegex(str(reply["Message-ID"]), r"^<lserv-\d+@")
            self.assertTrue(str(reply["X-ListServer"]).startswith("Pelandorium Vym LIST "))
            header = reply.raw.split(b"\r\n\r\n")[0]
            self.assertTrue(header.isascii(), header)
            got = blocks(reply)
            if account == 11:
                self.assertEqual(got[:99], expected[:99])
                self.assertEqual(got[99:], [("# 99", "End Of Request: only the first 100 lines are processed")])
                continue
            self.assertEqual(got, expected, account)
            self.assertEqual(self.modes("team").get("r%d@%s" % (account, DOMAIN)), team_mode, account)
        self.assertNotIn("r10@" + DOMAIN, self.modes("open"))
        to = {n: [line for line in re.sub(rb"\r\n(?=[ \t])", b"", self.results("r%d" % n)[0].raw).split(b"\r\n")
                  if line.startswith(b"To:")][0] for n in (9, 13, 21)}
        long_name = to.pop(21)
        self.assertEqual(to, {9: b"To: r9@lists.test (=?unknown-8bit?Q?Zo=C3=AB?=)",
                              13: b"To: r13@lists.test (=?utf-8?Q?J=C3=BCrgen?= x)"})
        comment = long_name.decode()[long_name.index(b"(") + 1:-1]
        decoded = "".join(part.decode(charset or "ascii", "replace")
                          for part, charset in email.header.decode_header(comment))
        self.assertEqual(decoded, "\u540d" * 33)
        self.assertNotIn("r4@" + DOMAIN, self.modes("mod"))

        # HTML only: no request; the failure goes back to the return path.
        rig.send("r14", ["listserver"], request(a(14), "<p>SUB team</p>\n", content_type="text/html"))
        failure = self.reply("r14")[0]
        self.assertIn("message should be in the plain text format", report_text(failure))
        self.assertNotEqual(str(failure["Subject"]), "Request Results")

    def test_confirmation_owner_and_two_domains(self):
        rig = self.rig
        me = "r15@" + DOMAIN
        rig.send("r15", ["listserver"], request(me, "SUB open\n"))
        got = self.reply("r15", 2)
        confirm = [m for m in got if str(m["Subject"]).startswith("Confirmation Request")]
        results = [m for m in got if str(m["Subject"]) == "Request Results"]
        self.assertEqual(len(confirm), 1)
        self.assertEqual(blocks(results[0]), [("SUB open", "confirmation request has been sent to your address")])
        self.assertEqual(self.modes("open")[me], "subscribe")
        ident = re.search(r"\((\d{10})\)", str(confirm[0]["Subject"])).group(1)
        rig.send("r15", ["listserver"], request(me, "SUB open %s\nGETID open\n" % ident))
        answer = self.results("r15", 2)[-1]
        # Within the hour GETID sends nothing, and says so rather than claim a request went.
        self.assertEqual(blocks(answer), [("SUB open " + ident, "subscribed in the feed mode"),
                                          ("GETID open", "a confirmation request was sent to your address "
                                                         "less than an hour ago: it is not sent again yet")])
        self.assertEqual(self.modes("open")[me], "feed")

        # The owner may ask WHO; nobody else may.
        rig.send("owner", ["listserver"], request("owner@" + DOMAIN, "WHO team\n"), login="owner")
        self.assertEqual(blocks(self.results("owner")[-1]), [("WHO team", "not implemented")])

        # One request to two domains: one reply from each, about its own lists only.
        other = "r16@" + DOMAIN
        rig.admin.ok("LIST olist@%s feed SILENTLY %s" % (OTHER, other))
        rig.admin.ok("LIST team@%s digest SILENTLY %s" % (DOMAIN, other))
        rig.send("r16", ["listserver", "listserver@" + OTHER, "LISTSERVER"],
                 request(other, "CHECK\n", to="listserver@%s, listserver@%s" % (DOMAIN, OTHER)))
        self.results("r16", 2)
        self.assertTrue(rig.queue_idle())
        replies = self.results("r16")
        self.assertEqual(len(replies), 2)
        by_domain = {r["From"].addresses[0].domain: blocks(r) for r in replies}
        self.assertEqual(by_domain, {
            DOMAIN: [("CHECK", "you are subscribed to the team mailing list in the digest mode")],
            OTHER: [("CHECK", "you are subscribed to the olist mailing list in the feed mode")]})

    def test_no_reply_to_automatic_requests_and_the_limit(self):
        rig = self.rig
        me = "r17@" + DOMAIN
        rig.send("r17", ["listserver"], request(me, "SUB team\n"), mail_from="")
        rig.send("r17", ["listserver"], request(me, "SUB team\n", headers="Auto-Submitted: auto-replied\n"))
        self.assertTrue(rig.server.wait_for_log(r"an automatically generated request is not processed"))
        # A burst from one address: five replies within the hour, the rest run unanswered.
        burst = "r18@" + DOMAIN
        for n in range(8):
            rig.send("r18", ["listserver"], request(burst, "CHECK\n", subject="burst %d" % n))
        self.results("r18", 5)
        self.assertTrue(wait_until(lambda: len(re.findall(r"the reply to r18@\S+ is not sent",
                                                          rig.server.log_text())) == 3, timeout=30))
        self.assertEqual(len(rig.mailbox("r18")), 5)
        self.assertEqual(rig.mailbox("r17"), [])
        self.assertNotIn(me, self.modes("team"))

    def test_automatic_replies_to_a_subscription_address(self):
        # r20 asks for r19; r19's auto-responder answers the confirmation request, quoting its
        # Subject with the ID, and so does a reply with the empty return path: neither confirms.
        rig = self.rig
        me = "r19@" + DOMAIN
        rig.send("r20", ["open-on"], message(me, "join"))
        subject = str(self.reply("r19")[0]["Subject"])
        self.assertRegex(subject, r"^Confirmation Request \(\d{10}\)$")
        rig.send("r19", ["open-on"], message(me, "Out of office: " + subject, headers="Auto-Submitted: auto-replied\n"))
        rig.send("r19", ["open-on"], message(me, "Re: " + subject), mail_from="")
        self.assertTrue(wait_until(lambda: len(re.findall(r"from 'r19@\S+': an automatically generated request is "
                                                          r"not processed", rig.server.log_text())) == 2, timeout=30))
        self.assertTrue(rig.queue_idle())
        self.assertEqual(self.modes("open")[me], "subscribe")
        self.assertEqual(len(rig.mailbox("r19")), 1)
        self.assertEqual(rig.mailbox("r20"), [])
        # The person's own reply does.
        rig.send("r19", ["open-on"], message(me, "Re: " + subject))
        self.assertTrue(wait_until(lambda: self.modes("open")[me] == "feed", timeout=30))

    def test_a_quoted_local_part_is_the_same_subscriber(self):
        # "r22"@ is r22@: a second request finds the first line, and the plain form may post.
        rig = self.rig
        rig.send("r22", ["team-on"], message('R22 <"r22"@%s>' % DOMAIN, "join"))
        self.assertTrue(wait_until(lambda: self.modes("team").get('"r22"@' + DOMAIN) == "feed", timeout=30))
        rig.send("r22", ["team-on"], message("R22@" + DOMAIN.upper(), "join again"))
        rig.send("r22", ["team"], message("r22@" + DOMAIN, "quoted poster"))
        posted = self.reply("r22", 2)
        self.assertTrue(rig.queue_idle())
        self.assertEqual([a for a in self.modes("team") if "r22" in a.lower()], ['"r22"@' + DOMAIN])
        self.assertEqual(sorted(str(m["Subject"]) for m in rig.mailbox("r22")), ["Welcome!", "quoted poster"])
        self.assertNotIn(b"not subscribed", b"".join(m.raw for m in posted))


if __name__ == "__main__":
    unittest.main()
