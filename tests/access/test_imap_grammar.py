"""Every response line of scripted IMAP sessions parsed against RFC 3501's formal syntax
(imap_grammar.py): a corpus of awkward messages delivered by SMTP (8-bit, NUL and CR in headers,
quotes and backslashes, empty and missing boundaries, message/rfc822 three deep, multiparts twenty
deep, RFC 2231 parameters, groups, a 20 KB header, lone CR and LF, no body) fetched by every item,
with sizes and line counts checked against the sections themselves; mailbox names that need quoting
or a literal in LIST, LSUB, STATUS and the ACL replies; APPEND, COPY, STORE and EXPUNGE across two
sessions, the other one's view kept by its untagged EXPUNGE and EXISTS; SEARCH with literals; lines
whose tag cannot be used."""

import socket
import unittest

import imap_grammar as grammar
from pelum_mail import MailPath

NESTED = (b"From: c@x.example\r\nSubject: three\r\n\r\ndeepest\r\n")
for depth in ("two", "one"):
    NESTED = (b"From: b@x.example\r\nSubject: %s\r\nContent-Type: message/rfc822\r\n\r\n" % depth.encode()
              + NESTED)

# Multiparts nested as deep as the parser opens them: the leaf needs twenty part numbers.
DEEP = b"Content-Type: text/plain\r\n\r\nleaf\r\n"
for level in range(20, 0, -1):
    DEEP = (b"Content-Type: multipart/mixed; boundary=x%dy\r\n\r\n--x%dy\r\n" % (level, level) + DEEP
            + b"--x%dy--\r\n" % level)

CORPUS = {
    "8bit": b"From: \"J\xf6rg\" <j\xf6rg@ex\xe4mple.org>\r\nSubject: caf\xe9\r\nContent-Type: text/plain;"
            b" charset=\"ut\xe9f\"; name=\"n\xe9.txt\"\r\nContent-ID: <i\xe9d@x>\r\n\r\nbody \xe9\r\n",
    "nul": b"From: a@example.org\r\nSubject: a\x00b\r\nX-N: \x00\r\n\r\nbo\x00dy\r\n",
    "quotes": b"From: \"a \\\"q\\\" b\" <\"odd\\\\local\"@x.example>\r\nTo: \"Back\\\\slash\" <b@x.example>\r\n"
              b"Subject: say \"hi\" \\ back\r\nContent-Type: text/plain; charset=\"us\\\"ascii\"; name=\"a\\\"b\"\r\n"
              b"Content-ID: <a\"b@x>\r\n\r\nx\r\n",
    "cr": b"From: a@example.org\r\nSubject: one\rtwo\r\nTo: b@x.example\r\n\r\nx\r\n",
    "emptyboundary": b"From: a@example.org\r\nContent-Type: multipart/mixed; boundary=\"\"\r\n\r\n--\r\n"
                     b"Content-Type: text/plain\r\n\r\nin\r\n----\r\n",
    "noboundary": b"From: a@example.org\r\nContent-Type: multipart/mixed\r\n\r\nplain text\r\n",
    "nested": b"From: top@example.org\r\nContent-Type: message/rfc822\r\n\r\n" + NESTED,
    "rfc2231": b"From: a@example.org\r\nContent-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\n"
               b"Content-Type: application/octet-stream; name*0=\"long\"; name*1=\"name.txt\"\r\n"
               b"Content-Disposition: attachment; filename*=utf-8''%E2%82%AC.txt\r\n\r\nAAAA\r\n--BB\r\n"
               b"Content-Type: text/plain; charset*=us-ascii'en'us-ascii\r\n\r\ntext\r\n--BB--\r\n",
    "empty": b"From: a@example.org\r\nSubject: \r\nTo: \r\nCc:\r\n\r\nx\r\n",
    "group": b"From: a@example.org\r\nTo: Friends: a@b.example, \"C D\" <c@d.example>;, Empty:;\r\n\r\nx\r\n",
    "bighead": b"From: a@example.org\r\nX-Long: " + b"y" * 20000 + b"\r\nX-Folded: "
               + b"\r\n ".join([b"z" * 70] * 300) + b"\r\n\r\nbody\r\n",
    "lone": b"From: a@example.org\r\n\r\nline\rwith cr\nline with lf\r\nend\r\n",
    "nobody": b"From: a@example.org\r\nSubject: nobody\r\n",
    "alternative": b"From: a@example.org\r\nContent-Type: multipart/alternative; boundary=\"x\\\"y\xe9\"\r\n\r\n"
                   b"--x\"y\xe9\r\nContent-Type: text/plain\r\n\r\nA\r\n--x\"y\xe9\r\nContent-Type: text/html;"
                   b" charset=utf-8\r\nContent-Disposition: inline; filename=\"f \\\"q\\\"\"\r\n\r\n<b>B</b>\r\n"
                   b"--x\"y\xe9--\r\n",
    "extensions": b"From: a@example.org\r\nContent-Type: multipart/related; boundary=R; type=\"text/html\"\r\n"
                  b"Content-Language: de\r\n\r\n--R\r\nContent-Type: text/html; charset=utf-8; format=flowed\r\n"
                  b"Content-Description: a \"quoted\" caf\xe9\r\nContent-Language: en, de\r\n"
                  b"Content-Location: http://x.example/a b\r\nContent-MD5: Q2hlY2s=\r\n\r\n<p>x</p>\r\n--R--\r\n",
    "nochildren": b"From: a@example.org\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\nno parts\r\n",
    "deep": b"From: a@example.org\r\n" + DEEP,
    "odddate": b"From: a@example.org\r\nDate: Tue, 1 Jan 2030 \"10:00\" \xe9\r\nMessage-ID: <\"q\"@x>\r\n"
               b"In-Reply-To: <a\\b@x>\r\n\r\nx\r\n",
}

ITEMS = [b"FAST", b"ALL", b"FULL", b"(BODYSTRUCTURE UID)", b"(RFC822.HEADER RFC822.TEXT)",
         b"(BODY.PEEK[HEADER.FIELDS (Subject From)] BODY.PEEK[header.fields.not (subject)])",
         b"(BODY.PEEK[1.MIME] BODY.PEEK[1] BODY.PEEK[1.1] BODY.PEEK[1.1.1.TEXT] BODY.PEEK[2.HEADER])",
         b"(BODY.PEEK[]<0.10> BODY.PEEK[TEXT]<2.5> BODY.PEEK[HEADER]<10000.5>)",
         b"(RFC822.HEADER.LINES (Subject))", b"(RFC822.HEADER.LINES.NOT (Subject))", b"(RFC822)"]


def smtp_deliver(port, text):
    """One message through a bare SMTP session (so NUL and lone CR reach the server as sent)."""
    with socket.create_connection(("127.0.0.1", port), 20) as s:
        f = s.makefile("rb")

        def reply():
            while True:
                line = f.readline()
                if line[3:4] != b"-":
                    return line
        reply()
        for command in (b"EHLO grammar.example", b"MAIL FROM:<a@example.org>", b"RCPT TO:<postmaster>", b"DATA"):
            s.sendall(command + b"\r\n")
            reply()
        s.sendall(text.replace(b"\r\n.", b"\r\n..") + (b"" if text.endswith(b"\r\n") else b"\r\n") + b".\r\n")
        answer = reply()
        s.sendall(b"QUIT\r\n")
        return answer


def text_lines(data):
    return data.count(b"\n") + (1 if data and not data.endswith(b"\n") else 0)


class Grammar(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mail = MailPath().__enter__()
        cls.names = list(CORPUS)
        for name in cls.names:
            answer = smtp_deliver(cls.mail.smtp_port, CORPUS[name])
            assert answer.startswith(b"250"), (name, answer)
        assert cls.mail.wait_messages(len(cls.names), 60), "the corpus did not reach the INBOX"

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)

    def session(self):
        s = grammar.Session(self.mail.imap_port)
        self.addCleanup(s.close)
        s.ok(b"LOGIN postmaster " + self.mail.password.encode())
        return s

    def test_every_fetch_item_of_the_corpus_parses(self):
        s = self.session()
        s.ok(b"EXAMINE INBOX")
        for items in ITEMS:
            with self.subTest(items=items):
                _, untagged = s.ok(b"FETCH 1:* " + items)
                self.assertEqual(sorted(grammar.fetches(untagged)), list(range(1, len(self.names) + 1)))

    def test_sections_come_back_in_the_response_grammar(self):
        # A section is echoed as written, its case too, unless its blanks are not the response
        # grammar's; then it comes back in the plain form.
        s = self.session()
        s.ok(b"EXAMINE INBOX")
        for asked, echoed in ((b"[ HEADER ]", "[HEADER]"), (b"[HEADER.FIELDS(From)]", "[HEADER.FIELDS (From)]"),
                              (b"[header.fields  ( From   to )]", "[HEADER.FIELDS (From to)]"),
                              (b"[1. MIME]", "[1.MIME]"), (b"[header.fields.not (\"From\" to)]", None),
                              (b"[1.mime]", None), (b"[]", None)):
            with self.subTest(section=asked):
                _, untagged = s.ok(b"FETCH 1 (BODY.PEEK%s<0.20>)" % asked)
                self.assertEqual(list(grammar.fetches(untagged)[1]), ["BODY%s<0>" % (echoed or asked.decode())])

    def test_sizes_and_lines_match_the_sections(self):
        s = self.session()
        s.ok(b"EXAMINE INBOX")
        for number, name in enumerate(self.names, 1):
            _, untagged = s.ok(b"FETCH %d (BODYSTRUCTURE RFC822.SIZE BODY.PEEK[])" % number)
            facts = grammar.fetches(untagged)[number]
            self.assertEqual(facts["RFC822.SIZE"], len(facts["BODY[]"]), name)
            leaves = []

            def walk(node, path):
                if "parts" in node:
                    for k, part in enumerate(node["parts"], 1):
                        walk(part, path + [k])
                else:
                    leaves.append((".".join(map(str, path)) or "1", node))
            walk(facts["BODYSTRUCTURE"], [])
            for section, node in leaves:
                _, untagged = s.ok(b"FETCH %d (BODY.PEEK[%s])" % (number, section.encode()))
                data = grammar.fetches(untagged)[number]["BODY[%s]" % section] or b""
                self.assertEqual(node["octets"], len(data), (name, section))
                if "lines" in node:
                    self.assertEqual(node["lines"], text_lines(data), (name, section))

    def test_mailbox_names_in_every_reply(self):
        # Names read back as created, whatever form they need: bare, quoted or (8-bit) a literal.
        s = self.session()
        names = [b"with space", b'quo"te', b"br]ace", b"par(en", b"nil", b"&AOk-t&AOk-", b"caf\xc3\xa9",
                 b"\xc3\xa9/sub"]
        for name in names:
            s.ok(b"CREATE {%d}" % len(name), [name])
            s.ok(b"SUBSCRIBE {%d}" % len(name), [name])
        for command in (b'LIST "" *', b'LSUB "" *'):
            _, untagged = s.ok(command)
            listed = {r[3] for r in untagged}
            self.assertLessEqual(set(names), listed, command)
        for name in names:
            literal = [name]
            _, untagged = s.ok(b"STATUS {%d} (MESSAGES UIDNEXT)" % len(name), literal)
            self.assertEqual([(r[0], r[1]) for r in untagged], [("STATUS", name)])
            for command in (b"GETACL {%d}", b"MYRIGHTS {%d}", b"GETQUOTAROOT {%d}"):
                _, untagged = s.ok(command % len(name), literal)
                self.assertEqual(untagged[0][1][0], name, command)
        _, untagged = s.ok(b'LIST "" {3}', [b"~\xc3\xa9"])
        self.assertEqual(untagged[0][3], b"~\xc3\xa9")

    def test_names_that_are_not_modified_utf7_are_refused(self):
        # An "&" opens Base64 of UTF-16 up to "-": an open, undecodable or ASCII-encoding
        # section is no name a client can show or send back. "&-", real sections and raw UTF-8
        # names are made as before.
        s = self.session()
        s.ok(b"CREATE Utf7Source")
        for name in (b"&Jjo", b"a&AOk", b"&AGE-", b"&&-", b"x&AOk/y-", b"&2D0-"):
            with self.subTest(name=name):
                self.assertEqual(s.command(b"CREATE {%d}" % len(name), [name])[:2], ("NO", None))
                self.assertEqual(s.command(b"RENAME Utf7Source {%d}" % len(name), [name])[:2], ("NO", None))
        s.ok(b"CREATE Utf7Kept")
        for name in (b"&-amp", b"&ZeVnLIqe-", b"caf&AOk-/&AOkA6Q-"):
            s.ok(b"CREATE {%d}" % len(name), [name])
        s.ok(b"RENAME Utf7Kept {6}", [b"&AOk-x"])
        listed = {r[3] for r in s.ok(b'LIST "" *')[1]}
        self.assertLessEqual({b"&-amp", b"&ZeVnLIqe-", b"caf&AOk-", b"caf&AOk-/&AOkA6Q-", b"&AOk-x"}, listed)
        self.assertFalse({b"&Jjo", b"a&AOk", b"&AGE-", b"&&-", b"x&AOk"} & listed)

    def test_lines_without_a_usable_tag(self):
        # A stray empty line (after IDLE's DONE, say) or a tag with a forbidden character gets an
        # untagged BAD, and the session goes on.
        s = self.session()
        for line in (b"", b"a{b NOOP", b"t" * 41 + b" NOOP", b"(x) NOOP"):
            s.send(line + b"\r\n")
            self.assertEqual(s.response(), ("BAD", None), line)
        s.ok(b"NOOP")

    def test_malformed_arguments_are_refused(self):
        # RFC 3501's nz-number: no message is numbered 0, and no UID passes 32 bits; a 0 at an
        # end of a UID range stands, as clients send "0:*" for every message. No number passes
        # 32 bits.
        s = self.session()
        s.ok(b"SELECT INBOX")
        for command in (b"FETCH 0 FLAGS", b"FETCH 0:3 FLAGS", b"FETCH 2,0 UID", b"STORE 0 +FLAGS (\\Seen)",
                        b"COPY 0 INBOX", b"SEARCH 0", b"SEARCH 0:2", b"UID FETCH 0 FLAGS",
                        b"UID FETCH 4294967296 UID", b"UID SEARCH UID 1:4294967296", b"SEARCH LARGER 4294967296",
                        b"SEARCH SMALLER 99999999999", b"FETCH 1 BODY.PEEK[]<4294967296.1>",
                        b"FETCH 1 BODY.PEEK[]<0.4294967296>", b"FETCH 1 ()", b"FETCH 1 ( )"):
            with self.subTest(command=command):
                self.assertEqual(s.command(command)[0], "BAD")
        _, untagged = s.ok(b"UID FETCH 0:* UID")
        self.assertEqual(len(grammar.fetches(untagged)), len(self.names))
        # The UID of a UID FETCH is an item of its own: "()" still answers with it.
        _, untagged = s.ok(b"UID FETCH 1:* ()")
        self.assertEqual(len(grammar.fetches(untagged)), len(self.names))
        _, untagged = s.ok(b"UID FETCH 4294967295 UID")
        self.assertEqual(untagged, [])
        self.assertEqual(s.ok(b"SEARCH LARGER 4294967295")[1], [("SEARCH", [])])

    def test_part_numbers_no_message_has_address_no_part(self):
        # A part number is any 32-bit nz-number, and a path deeper than any parsed tree is still
        # a path: both name a part that is not there, never a syntax error.
        s = self.session()
        s.ok(b"EXAMINE INBOX")
        deep = self.names.index("deep") + 1
        leaf = b".".join([b"1"] * 20)
        self.assertEqual(grammar.fetches(s.ok(b"FETCH %d BODY.PEEK[%s]" % (deep, leaf))[1])[deep]
                         ["BODY[%s]" % leaf.decode()], b"leaf")
        for section in (b"50000", b"32768", b"4294967295", b"1.40000", b"1.4294967295.MIME", b"70000.TEXT",
                        leaf + b".1.1", b".".join([b"1"] * 200) + b".HEADER"):
            with self.subTest(section=section[:40]):
                _, untagged = s.ok(b"FETCH %d BODY.PEEK[%s]" % (deep, section))
                self.assertIn(grammar.fetches(untagged)[deep]["BODY[%s]" % section.decode()], (None, b""))
        self.assertEqual(s.command(b"FETCH 1 BODY.PEEK[4294967296]")[0], "BAD")

    def test_text_after_a_command_without_arguments_is_refused(self):
        # "CLOSE junk" is no CLOSE: the message flagged \\Deleted stays.
        s = self.session()
        s.ok(b"CREATE Bare")
        text = b"From: a@example.org\r\nSubject: bare\r\n\r\nx\r\n"
        s.ok(b"APPEND Bare (\\Deleted) {%d}" % len(text), [text])
        s.ok(b"SELECT Bare")
        for command in (b"CLOSE now", b"EXPUNGE all", b"CHECK x", b"NOOP x", b"CAPABILITY x", b"NAMESPACE x",
                        b"IDLE x", b"LOGOUT x", b"STARTTLS x"):
            with self.subTest(command=command):
                self.assertEqual(s.command(command)[0], "BAD")
        s.ok(b"NOOP")
        _, untagged = s.ok(b"SELECT Bare")
        self.assertIn(("EXISTS", 1), untagged)

    def test_text_after_the_arguments_of_a_command_is_refused(self):
        # A name with a blank that was not quoted, a second flag list, a second UID: each line
        # is no command of the grammar, and none of it is carried out.
        s = self.session()
        s.ok(b"CREATE Sent")
        s.ok(b"CREATE Tail")
        text = b"From: a@example.org\r\nSubject: tail\r\n\r\nx\r\n"
        s.ok(b"APPEND Tail (\\Deleted) {%d}" % len(text), [text])
        s.ok(b"APPEND Tail (\\Deleted) {%d}" % len(text), [text])
        s.ok(b"SELECT Tail")
        for command, literals in ((b"STORE 1 -FLAGS (\\Deleted) (\\Seen)", ()), (b"UID EXPUNGE 1 2", ()),
                                  (b"UID EXPUNGE 1:* x", ()), (b"APPEND Tail {%d}" % len(text), [text + b" more"]),
                                  (b"STATUS Tail (MESSAGES) x", ()), (b'LIST "" * x', ()), (b'LSUB "" * x', ()),
                                  (b"GETQUOTAROOT INBOX x", ()), (b"GETQUOTA #Account x", ()), (b"GETACL Tail x", ()),
                                  (b"MYRIGHTS Tail x", ()), (b"LISTRIGHTS Tail anyone x", ()),
                                  (b"EXAMINE Tail x", ()), (b"SELECT Sent Items", ())):
            with self.subTest(command=command):
                self.assertEqual(s.command(command, literals)[0], "BAD")
        # The failed SELECT left nothing selected; Tail still holds its two deleted messages.
        self.assertEqual(s.command(b"FETCH 1 FLAGS")[0], "BAD")
        _, untagged = s.ok(b"SELECT Tail")
        self.assertIn(("EXISTS", 2), untagged)
        flags = grammar.fetches(s.ok(b"FETCH 1:* FLAGS")[1])
        self.assertEqual([[f for f in a["FLAGS"] if f != b"\\Recent"] for _, a in sorted(flags.items())],
                         [[b"\\Deleted"], [b"\\Deleted"]])

    def test_dates_by_their_grammar(self):
        # SEARCH takes a date (1*2DIGIT day, month name, 4DIGIT year) of any year, a time or a
        # short year being no date; APPEND's date-time needs its time and numeric zone.
        s = self.session()
        s.ok(b"CREATE Dates")
        s.ok(b"SELECT INBOX")
        every = [("SEARCH", list(range(1, len(self.names) + 1)))]
        for key, found in ((b"BEFORE 1-Jan-2100", every), (b'BEFORE "1-jan-2200"', every), (b"SINCE 31-Dec-1969", every),
                           (b"SINCE 1-Jan-1900", every), (b"ON 1-Jan-1970", [("SEARCH", [])]),
                           (b"NOT SINCE 1-Jan-2100", every)):
            with self.subTest(key=key):
                self.assertEqual(s.ok(b"SEARCH " + key)[1], found)
        self.assertEqual(s.ok(b"SEARCH SENTBEFORE 1-Jan-9999")[1], s.ok(b"SEARCH SENTSINCE 01-JAN-1000")[1])
        day = grammar.fetches(s.ok(b"FETCH 1 INTERNALDATE")[1])[1]["INTERNALDATE"].split()[0]
        self.assertIn(1, s.ok(b"SEARCH ON " + day)[1][0][1])
        self.assertNotIn(1, s.ok(b"SEARCH BEFORE " + day)[1][0][1])
        for key in (b'SINCE "1-Jan-2000 10:00:00 +0000"', b"SINCE 1-Jan-27", b"ON 32-Jan-2000", b"ON 1-Jan-02000",
                    b"BEFORE 1-Jan", b"ON 100-Jan-2000"):
            with self.subTest(key=key):
                self.assertEqual(s.command(b"SEARCH " + key)[0], "BAD")
        text = b"From: a@example.org\r\nSubject: dated\r\n\r\nx\r\n"
        for date in (b"02-Jan-2027", b"02-Jan-2027 10:00:00", b"02-Jan-2027 10:00:00 XYZ", b"02-Jan-27 10:00:00 +0000",
                     b"02-Jan-2027 10:00 +0000", b"02-Jan-2027 10:00:00 +01", b"02-Jan-2027  10:00:00 +0000"):
            with self.subTest(date=date):
                self.assertEqual(s.command(b'APPEND Dates "%s" {%d}' % (date, len(text)), [text])[0], "BAD")
        for date in (b" 2-Jan-2027 10:00:00 +0000", b"2-jan-2027 10:00:00 -0130"):
            s.ok(b'APPEND Dates "%s" {%d}' % (date, len(text)), [text])
        s.ok(b"SELECT Dates")
        _, untagged = s.ok(b"FETCH 1:* INTERNALDATE")
        self.assertEqual([f["INTERNALDATE"] for _, f in sorted(grammar.fetches(untagged).items())],
                         [b"02-Jan-2027 10:00:00 +0000", b"02-Jan-2027 11:30:00 +0000"])

    def test_two_sessions_follow_append_copy_and_expunge(self):
        a, b = self.session(), self.session()
        a.ok(b"CREATE Pair")
        a.ok(b"CREATE PairCopy")
        messages = [b"From: a@example.org\r\nSubject: n%d caf\xc3\xa9\r\n\r\nbody %d \xc3\xa9t\xc3\xa9\r\n" % (i, i)
                    for i in range(5)]
        code, _ = a.ok(b'APPEND Pair (\\Seen \\Flagged) " 5-Mar-2020 10:11:12 +0100" {%d}' % len(messages[0]),
                       [messages[0]])
        self.assertEqual(code[0], b"APPENDUID")
        for text in messages[1:]:
            a.ok(b"APPEND Pair (\\Draft) {%d}" % len(text), [text])
        for s in (a, b):
            s.ok(b"SELECT Pair")
        _, untagged = a.ok(b"FETCH 1 (FLAGS INTERNALDATE)")
        facts = grammar.fetches(untagged)[1]
        self.assertEqual(facts["INTERNALDATE"], b"05-Mar-2020 09:11:12 +0000")
        self.assertEqual(set(facts["FLAGS"]) - {b"\\Recent"}, {b"\\Seen", b"\\Flagged"})

        code, _ = a.ok(b"COPY 2:3 PairCopy")
        self.assertEqual(code[0], b"COPYUID")
        self.assertEqual(a.command(b"COPY 1 Nowhere")[:2], ("NO", (b"TRYCREATE",)))
        a.ok(b"STORE 1,3,5 +FLAGS.SILENT (\\Deleted)")
        _, untagged = a.ok(b"EXPUNGE")
        self.assertEqual([r for r in untagged if r[0] == "EXPUNGE"], [("EXPUNGE", 5), ("EXPUNGE", 3), ("EXPUNGE", 1)])
        text = b"From: a@example.org\r\nSubject: late\r\n\r\nlate\r\n"
        a.ok(b"APPEND Pair {%d}" % len(text), [text])

        # b applies what it is told in order; its view must then match what it fetches.
        view = [1, 2, 3, 4, 5]
        _, untagged = b.ok(b"NOOP")
        for r in untagged:
            if r[0] == "EXPUNGE":
                del view[r[1] - 1]
            elif r[0] == "EXISTS":
                self.assertGreaterEqual(r[1], len(view))
                view += [None] * (r[1] - len(view))
        _, untagged = b.ok(b"UID FETCH 1:* (UID FLAGS)")
        uids = {n: facts["UID"] for n, facts in grammar.fetches(untagged).items()}
        self.assertEqual(len(view), 3)
        self.assertEqual([uids[n] for n in (1, 2)], view[:2])
        _, untagged = b.ok(b"SEARCH CHARSET UTF-8 BODY {4}", ["été".encode()[:4]])
        self.assertEqual(untagged, [("SEARCH", [1, 2])])
        _, untagged = b.ok(b"UID SEARCH CHARSET UTF-8 SUBJECT {5} NOT DELETED", ["café".encode()])
        self.assertEqual(untagged, [("SEARCH", view[:2])])


if __name__ == "__main__":
    unittest.main()
