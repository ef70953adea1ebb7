"""What a list sends, read with imaplib and Python's email package on the real server: the
copies local subscribers get (the list's header fields, the subject prefix in both
FeedPrefixMode settings, the original Message-ID, To and Cc folded into Cc, dropped fields,
the feed header and trailer of text, base64 and multipart/mixed postings, multipart/alternative
untouched); the archive in the text format (read with mailbox.mbox) and the directory format
(plain files); loops between lists, through an alias and with an auto-replying subscriber;
the routing table from the PWD port; digests in the three formats; a raw 8-bit subject on an
ISO-8859-1 list."""

import base64
import email
import email.policy
import glob
import html.parser
import mailbox
import os
import unittest

from list_rig import DOMAIN, ListRig, message, subjects
from pelum_rfc_check import message_problems


def find_files(base, pattern):
    return sorted(glob.glob(os.path.join(base, "**", pattern), recursive=True))


class Copies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = ListRig(["owner", "ann", "bob", "vac", "digest1", "index1", "plain1", "emb1",
                           "std1", "poster", "many1", "cafe1", "cafe2", "lat1", "tr1", "ix1", "ix2", "splain1", "splain2", "sstd1", "sstd2", "semb1", "semb2", "raw1", "ht1", "hj1", "u81"]).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.rig.__exit__(None, None, None)

    def test_feed_copies_and_archive(self):
        rig = self.rig
        rig.make_list("copy", options='Confirmation = NO; Postings = "from anybody"; KeepToAndCc = YES; '
                      'FeedSubject = "[copy] "; FeedHeader = "HEADER of ^N"; FeedTrailer = "TRAILER of ^N"; '
                      'SupplFields = (X-Keep, Sender, Reply-To); RealName = "Copy Team"; Format = anything;', feed=["ann"])
        extra = ("Cc: Bob B <bob@lists.test>, copy@lists.test,\n\tfar <someone@far.example>\n"
                 "Return-Receipt-To: poster@lists.test\nX-Keep: kept\nX-Drop: dropped\nSender: s@lists.test\n"
                 "Reply-To: Home <home@lists.test>\n")
        base64_body = base64.b64encode(b"aaaa").decode() + "\n"
        postings = [
            message("poster@lists.test", "Re: [copy] Re: plain", "the text\n", headers=extra, to="copy@lists.test"),
            message("poster@lists.test", "b64", base64_body, content_type="text/plain; charset=us-ascii",
                    headers="Content-Transfer-Encoding: base64\n", to="copy@lists.test"),
            message("poster@lists.test", "mixed", "preamble\n--m1\nContent-Type: text/plain\n\nfirst part\n"
                    "--m1\nContent-Type: application/octet-stream\n\nBINARY\n--m1--\nepilogue\n",
                    content_type='multipart/mixed; boundary="m1"', to="copy@lists.test"),
            message("poster@lists.test", "alt", "--a1\nContent-Type: text/plain\n\nplain\n--a1\n"
                    "Content-Type: text/html\n\n<p>html</p>\n--a1--\n",
                    content_type='multipart/alternative; boundary="a1"', to="copy@lists.test"),
        ]
        for text in postings:
            rig.send("poster", ["copy"], text)
        copies = rig.wait_mailbox("ann", 4)
        self.assertIsNotNone(copies)
        plain, b64, mixed, alt = copies[:4]
        for copy in copies[:4]:
            self.assertEqual(str(copy["List-Id"]).split()[0], "<copy.lists.test>")
            self.assertEqual(str(copy["List-Unsubscribe"]), "<mailto:copy-off@lists.test>")
            self.assertIsNone(copy["List-Archive"])  # Browse "nobody"
            for field in ("Reply-To", "Sender", "To"):
                self.assertEqual(copy[field].addresses[0].addr_spec, "copy@lists.test", field)
            self.assertEqual(str(copy["Precedence"]), "list")
            # The report address with the distribution's mark: time and MAC.
            self.assertRegex(copy["Return-Path"], r"^<copy-report-[0-9a-z]{1,7}-[0-9a-f]{12}@lists\.test>$")
            self.assertTrue(str(copy["Message-ID"]).startswith("<list-"))
            self.assertIsNotNone(copy["X-Original-Message-ID"])
        self.assertEqual(str(plain["Subject"]), "[copy] Re: plain")
        self.assertEqual(sorted(a.addr_spec for a in plain["Cc"].addresses),
                         ["bob@lists.test", "someone@far.example"])
        self.assertIsNone(plain["Return-Receipt-To"])
        self.assertIsNone(plain["X-Drop"])
        self.assertEqual(str(plain["X-Keep"]), "kept")
        self.assertEqual(str(plain["X-Original-Sender"]), "s@lists.test")
        # Kept beside the list's own Reply-To, the posting's is renamed: one Reply-To field.
        self.assertEqual(len(plain.get_all("Reply-To")), 1, plain.raw)
        self.assertEqual(str(plain["X-Original-Reply-To"]), "Home <home@lists.test>")
        self.assertEqual(plain.get_content().replace("\r\n", "\n"), "HEADER of copy\nthe text\n\nTRAILER of copy\n")
        decoded = b64.get_payload(decode=True)
        # The header is a line of its own, not the start of the posting's first line.
        self.assertTrue(decoded.startswith(b"HEADER of copy\naaaa"), decoded)
        self.assertTrue(decoded.endswith(b"aaaa\n\nTRAILER of copy\n") or decoded.endswith(b"aaaa\t \nTRAILER of copy\n"),
                        decoded)
        parts = [p.get_payload(decode=True).replace(b"\r\n", b"\n") for p in mixed.iter_parts()]
        self.assertEqual(parts, [b"HEADER of copy", b"first part", b"BINARY", b"TRAILER of copy"])
        self.assertEqual([p.get_content_type() for p in mixed.iter_parts()],
                         ["text/plain", "text/plain", "application/octet-stream", "text/plain"])
        self.assertEqual([p.get_content().strip() for p in alt.iter_parts()], ["plain", "<p>html</p>"])
        # The prefix after the reply prefix.
        rig.admin.ok("UPDATELIST copy@%s {FeedPrefixMode = YES;}" % DOMAIN)
        rig.send("poster", ["copy"], message("poster@lists.test", "Re: [copy] again", to="copy@lists.test"))
        copies = rig.wait_mailbox("ann", 5)
        self.assertEqual(str(copies[4]["Subject"]), "Re: [copy] again")

        # The archive holds each posting once: the text mailbox as mbox.
        files = find_files(rig.server.base, "copy.mbox")
        self.assertEqual(len(files), 1, files)
        archive = mailbox.mbox(files[0])
        archived = [str(m["Subject"]) for m in archive]
        archive.close()
        self.assertEqual(sorted(archived), sorted(["Re: [copy] Re: plain", "b64", "mixed", "alt", "Re: [copy] again"]))

    def test_a_posting_of_more_parts_than_a_tree_holds_keeps_every_part(self):
        # The parser describes at most 10,000 parts: a copy made from its first part to the last
        # it holds dropped the rest, so the posting goes on as it came, without header or trailer.
        rig = self.rig
        rig.make_list("manyp", options='Confirmation = NO; Postings = "from anybody"; Format = anything; '
                      'SizeLimit = unlimited; FeedHeader = "HEADER"; FeedTrailer = "TRAILER";', feed=["many1"])
        count = 10050
        body = "".join("--m\nContent-Type: text/plain\n\npart %d\n" % n for n in range(count)) + "--m--\n"
        rig.send("poster", ["manyp"], message("poster@lists.test", "many parts", body,
                                              content_type='multipart/mixed; boundary="m"', to="manyp@lists.test"))
        copies = rig.wait_mailbox("many1", 1, timeout=60)
        self.assertIsNotNone(copies)
        parts = [p.get_content().strip() for p in copies[0].iter_parts()]
        self.assertEqual(parts, ["part %d" % n for n in range(count)])

    def test_directory_archive(self):
        rig = self.rig
        rig.make_list("dirl", options='Confirmation = NO; Postings = "from anybody";', feed=["bob"])
        imap = rig.imap("owner")
        for name in ("dirl/reports", "dirl/requests", "dirl/approval", "dirl"):
            self.assertEqual(imap.delete(name)[0], "OK", name)
        self.assertEqual(imap.create("dirl.mdir")[0], "OK")
        imap.logout()
        for n in range(3):
            rig.send("poster", ["dirl"], message("poster@lists.test", "dir %d" % n, to="dirl@lists.test"))
        self.assertIsNotNone(rig.wait_mailbox("bob", 3))
        folders = find_files(rig.server.base, "dirl.mdir")
        self.assertEqual(len(folders), 1)
        texts = []
        for root, _, names in os.walk(folders[0]):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                if b"Subject: dir " in data:
                    texts.append(email.message_from_bytes(data, policy=email.policy.default))
        self.assertEqual(sorted(str(m["Subject"]) for m in texts), ["dir 0", "dir 1", "dir 2"])

    def test_loops(self):
        rig = self.rig
        options = 'Confirmation = NO; Postings = "from anybody";'
        rig.make_list("loopa", options=options, feed=["ann"])
        rig.make_list("loopb", options=options, feed=["bob", "loopa"])
        rig.subscribe("loopa", "feed", "loopb")
        rig.admin.ok("CREATEFORWARDER selfalias@%s TO selfl@%s" % (DOMAIN, DOMAIN))
        rig.make_list("selfl", options=options, feed=["vac", "selfalias"])
        rig.admin.ok('SETACCOUNTRULES vac@%s ((1, vacation, ((Subject, is, "*")), (("Reply with", away))))' % DOMAIN)
        before_ann, before_bob = len(rig.mailbox("ann")), len(rig.mailbox("bob"))
        rig.send("poster", ["loopa"], message("poster@lists.test", "loop a", to="loopa@lists.test"))
        rig.send("poster", ["selfl"], message("poster@lists.test", "loop self", to="selfl@lists.test"))
        self.assertIsNotNone(rig.wait_mailbox("ann", before_ann + 1))
        self.assertIsNotNone(rig.wait_mailbox("vac", 1))
        self.assertTrue(rig.queue_idle())
        self.assertEqual(subjects(rig.mailbox("ann")).count("loop a"), 1)
        # loopb posts loopa's copy; loopb's copy names loopa, which takes it as its own.
        bob = rig.mailbox("bob")[before_bob:]
        self.assertEqual(subjects(bob), ["loop a"])
        self.assertEqual(str(bob[0]["List-Id"]).split()[0], "<loopb.lists.test>")
        self.assertEqual(str(bob[0]["X-Original-List-Id"]).split()[0], "<loopa.lists.test>")
        self.assertEqual(subjects(rig.mailbox("vac")).count("loop self"), 1)
        self.assertEqual(subjects(rig.mailbox("owner", "selfl")), ["loop self"])
        self.assertEqual(subjects(rig.mailbox("owner", "loopb")), ["loop a"])
        self.assertEqual(subjects(rig.mailbox("owner", "loopa")), ["loop a"])
        log = rig.server.log_text()
        self.assertNotIn("generating a 'Undeliverable mail' message", "\n".join(
            line for line in log.splitlines() if "<>" in line))
        self.assertEqual([m for m in rig.mailbox("poster")
                          if str(m["From"]).startswith("MAILER-DAEMON") and "loop" in str(m["Subject"])], [])

    def test_routing_table(self):
        rig = self.rig
        rig.make_list("abc", options="Confirmation = NO;")
        rig.make_list("abc-x", options="Confirmation = NO;")
        rig.admin.ok("CREATEGROUP crew@%s" % DOMAIN)
        rig.make_list("grp", options="Confirmation = NO;")
        rig.admin.ok("CREATEGROUP grpx@%s" % DOMAIN)
        table = [
            ("ListServer", ["LIST", DOMAIN, "*"]),
            ("LISTSERVER", ["LIST", DOMAIN, "*"]),
            ("crew", ["LIST", "group", "#crew@" + DOMAIN]),
            ("abc", ["LIST", "submit", "abc@" + DOMAIN]),
            ("ABC-on", ["LIST", "on", "abc@" + DOMAIN]),
            ("abc-digest", ["LIST", "digest", "abc@" + DOMAIN]),
            ("abc-x", ["LIST", "submit", "abc-x@" + DOMAIN]),
            ("abc-x-off", ["LIST", "off", "abc-x@" + DOMAIN]),
            ("abc-", ["LIST", "", "abc@" + DOMAIN]),
            ("abc-requests", ["LIST", "requests", "abc@" + DOMAIN]),
            ("abc-REQUEST", ["LOCAL", "owner", "owner@" + DOMAIN]),
            ("abc-x-Admin", ["LOCAL", "owner", "owner@" + DOMAIN]),
        ]
        for local, expected in table:
            value = rig.admin.value("ROUTE %s@%s" % (local, DOMAIN))
            if expected[0] == "LOCAL":
                self.assertEqual(value[0], "LOCAL", local)
                self.assertEqual(value[2].lower(), expected[2], local)
            else:
                self.assertEqual(value, expected, local)

    def test_digest_formats(self):
        rig = self.rig
        # A digest goes out when the next posting would pass DigestSizeLimit.
        for name, fmt, reader in [("dplain", "plain text", "plain1"), ("dstd", "standard MIME", "std1"),
                                  ("demb", "embedded MIME", "emb1")]:
            rig.make_list(name, options='Confirmation = NO; Postings = "from anybody"; DigestSizeLimit = 0; '
                          'DigestFormat = "%s"; RealName = "R %s";' % (fmt, name), modes={reader: "digest"})
            for n in range(3):
                rig.send("poster", [name], message("poster@lists.test", "%s %d" % (name, n), "body %d\n" % n,
                                                   to="%s@lists.test" % name))
        for name, fmt, reader in [("dplain", "plain text", "plain1"), ("dstd", "standard MIME", "std1"),
                                  ("demb", "embedded MIME", "emb1")]:
            digests = rig.wait_mailbox(reader, 2)
            self.assertIsNotNone(digests, name)
            first = digests[0]
            self.assertEqual(str(first["Subject"]), "%s Digest #1" % name)
            self.assertEqual(first["From"].addresses[0].addr_spec, "%s@lists.test" % name)
            if fmt == "plain text":
                self.assertEqual(first.get_content_type(), "text/plain")
                text = first.get_content()
                self.assertIn("%s 0" % name, text)
                self.assertIn("body 0", text)
                self.assertNotIn("Content-Type", text)
                continue
            top = first
            if fmt == "embedded MIME":
                self.assertEqual(top.get_content_type(), "multipart/mixed")
                inner = list(top.iter_parts())
                self.assertEqual([p.get_content_type() for p in inner], ["text/plain", "multipart/digest"])
                top = inner[1]
                toc = inner[0].get_content()
            else:
                self.assertEqual(top.get_content_type(), "multipart/digest")
                toc = list(top.iter_parts())[0].get_content()
            self.assertIn(" 1) %s 0" % name, toc)
            messages = [p for p in top.iter_parts() if p.get_content_type() == "message/rfc822"]
            self.assertEqual(len(messages), 1)
            posted = messages[0].get_payload()[0]
            self.assertEqual(str(posted["Subject"]), "%s 0" % name)
            self.assertEqual(posted.get_content().strip(), "body 0")

    def test_digests_and_indexes_read_strictly(self):
        # Every digest format and the index, with a UTF-8 name, decoded words in the contents
        # and an 8-bit posting: short boundaries, and 8-bit parts labelled so.
        rig = self.rig
        real_name = "Équipe".encode("utf-8").decode("latin-1")  # the PWD lines are latin-1
        for name, fmt in [("splain", "plain text"), ("sstd", "standard MIME"), ("semb", "embedded MIME")]:
            rig.make_list(name, options='Confirmation = NO; Postings = "from anybody"; DigestSizeLimit = 0; '
                          'Charset = "UTF-8"; DigestFormat = "%s"; RealName = "%s";' % (fmt, real_name),
                          modes={name + "1": "digest", name + "2": "index"})
            for n in range(2):
                rig.send("poster", [name], message("poster@lists.test", "=?utf-8?q?caf=C3=A9_%d?=" % n,
                                                   "d\u00e9j\u00e0 %d\n" % n, to="%s@lists.test" % name,
                                                   content_type="text/plain; charset=utf-8",
                                                   headers="Content-Transfer-Encoding: 8bit\n"))
        for name in ("splain", "sstd", "semb"):
            for reader in (name + "1", name + "2"):
                received = rig.wait_mailbox(reader, 1)
                self.assertIsNotNone(received, reader)
                self.assertEqual(message_problems(received[0].raw), [], received[0].raw)
                contents = next(p for p in received[0].walk() if p.get_content_type() == "text/plain")
                self.assertIn(" 1) café 0", contents.get_content(), reader)
                # A MIME posting inside a MIME digest is a MIME message of its own.
                for part in received[0].walk():
                    if part.get_content_type() == "message/rfc822":
                        self.assertEqual(str(part.get_payload()[0]["MIME-Version"]), "1.0", received[0].raw)

    def test_non_ascii_real_name_and_subjects(self):
        # Header fields carry no raw 8-bit bytes: the RealName comments, the digest's Subject
        # and file name are RFC 2047 or RFC 2231 encoded, and a long encoded subject is cut,
        # not dropped.
        rig = self.rig
        real_name = "Équipe Café".encode("utf-8").decode("latin-1")  # the PWD lines are latin-1
        rig.make_list("cafe", options='Confirmation = NO; Postings = "from anybody"; DigestSizeLimit = 0; '
                      'DigestFormat = "standard MIME"; RealName = "%s"; Charset = "UTF-8"; '
                      'DigestSubject = "^E Digest #^X"; FeedSubject = "[c] ";' % real_name,
                      feed=["cafe1"], modes={"cafe2": "digest"})
        long_subject = "=?UTF-8?B?%s?=" % base64.b64encode(("é" * 60).encode()).decode()
        for subject in ("one", long_subject):
            rig.send("poster", ["cafe"], message("poster@lists.test", subject, to="cafe@lists.test"))
        copies = rig.wait_mailbox("cafe1", 2)
        digest = rig.wait_mailbox("cafe2", 1)
        self.assertIsNotNone(copies)
        self.assertIsNotNone(digest)
        for copy in copies[:2] + digest[:1]:
            header = copy.raw.split(b"\r\n\r\n")[0]
            self.assertTrue(header.isascii(), header)
            for name in copy.keys():
                self.assertEqual(copy[name].defects, (), name)
            self.assertEqual(str(copy["List-Id"]), "<cafe.lists.test> (Équipe Café)")
        self.assertEqual(str(copies[1]["Subject"]), "[c] " + "é" * 47)
        self.assertTrue(str(digest[0]["Subject"]).startswith("Équipe Café Digest #"), digest[0]["Subject"])
        self.assertEqual(digest[0].get_filename(), str(digest[0]["Subject"]))

    def test_prefix_inside_a_word_of_another_charset(self):
        # A reply whose whole subject a mailer encoded in UTF-8 to an ISO-8859-1 list: the list
        # prefix inside the word is found, so it is not doubled.
        rig = self.rig
        rig.make_list("lat", options='Confirmation = NO; Postings = "from anybody"; FeedSubject = "[l] ";',
                      feed=["lat1"])
        for subject in ("=?utf-8?q?Re=3A_=5Bl=5D_caf=C3=A9?=", "Re: [l] =?iso-8859-1?q?caf=E9?=",
                        "=?utf-8?b?w6k=?= =?iso-8859-1?q?=E9?="):
            rig.send("poster", ["lat"], message("poster@lists.test", subject, to="lat@lists.test"))
        copies = rig.wait_mailbox("lat1", 3)
        self.assertIsNotNone(copies)
        self.assertEqual(subjects(copies), ["[l] Re: café", "[l] Re: café", "[l] éé"])
        # The same reply in ISO-8859-1 to a UTF-8 list whose prefix is 8-bit: the word is read,
        # not written as text inside the new one.
        prefix = "[ü] ".encode("utf-8").decode("latin-1")  # the PWD lines are latin-1
        rig.make_list("u8", options='Confirmation = NO; Postings = "from anybody"; Charset = "utf-8"; '
                      'FeedSubject = "%s";' % prefix, feed=["u81"])
        rig.send("poster", ["u8"], message("poster@lists.test", "=?iso-8859-1?q?Re=3A_=5B=FC=5D_caf=E9?=",
                                           to="u8@lists.test"))
        copies = rig.wait_mailbox("u81", 1)
        self.assertIsNotNone(copies)
        self.assertEqual(subjects(copies), ["[ü] Re: café"])
        self.assertEqual(message_problems(copies[0].raw), [], copies[0].raw)

    def test_raw_eight_bit_subject_on_a_latin1_list(self):
        # A subject written in raw UTF-8 (as an internationalised mailer does) keeps its
        # characters; raw bytes that are no UTF-8 are read in the list's charset.
        rig = self.rig
        rig.make_list("raw", options='Confirmation = NO; Postings = "from anybody"; FeedSubject = "[r] ";',
                      feed=["raw1"])
        for subject in ("Gr\u00fc\u00dfe \u65e5\u672c".encode("utf-8"), "Re: caf\u00e9".encode("latin-1")):
            text = message("poster@lists.test", "SUBJECT", to="raw@lists.test").encode().replace(b"SUBJECT", subject, 1)
            rig.send("poster", ["raw"], text)
        copies = rig.wait_mailbox("raw1", 2)
        self.assertIsNotNone(copies)
        self.assertEqual(subjects(copies), ["[r] Gr\u00fc\u00dfe \u65e5\u672c", "[r] Re: caf\u00e9"])

    def test_non_ascii_header_and_trailer_in_the_posting_encoding(self):
        # An 8-bit feed header and trailer reach the reader as the text they are: a plain
        # ASCII posting gets the list's charset, a posting in another charset gets them
        # converted, a quoted-printable one gets them quoted-printable.
        rig = self.rig
        text = "Grüße vom ^N".encode("utf-8").decode("latin-1")  # the PWD lines are latin-1
        rig.make_list("tr", options='Confirmation = NO; Postings = "from anybody"; Charset = "UTF-8"; '
                      'FeedHeader = "%s"; FeedTrailer = "%s"; Format = anything;' % (text, text), feed=["tr1"])
        postings = [
            ("hello\n", None, ""),
            ("Gr=C3=BC=C3=9Fe\n", "utf-8", "quoted-printable"),
            ("Gr\xfc\xdfe\n", "iso-8859-1", "8bit"),
            (base64.b64encode("Grüße\n".encode("latin-1")).decode() + "\n", "iso-8859-1", "base64"),
        ]
        for n, (body, charset, encoding) in enumerate(postings):
            posting = message("poster@lists.test", "t%d" % n, body, to="tr@lists.test",
                              content_type="text/plain; charset=%s" % charset if charset else None,
                              headers="Content-Transfer-Encoding: %s\n" % encoding if encoding else "")
            rig.send("poster", ["tr"], posting.encode("latin-1"))
        # The parts added around a multipart posting's parts say they are 8-bit.
        rig.send("poster", ["tr"], message("poster@lists.test", "t4", "--m\nContent-Type: text/plain\n\nx\n--m--\n",
                                           to="tr@lists.test", content_type='multipart/mixed; boundary="m"'))
        found = rig.wait_mailbox("tr1", 5)
        self.assertIsNotNone(found)
        copies = {str(copy["Subject"]): copy for copy in found}
        self.assertEqual(message_problems(copies["t4"].raw), [], copies["t4"].raw)
        self.assertEqual(str(copies["t4"]["Content-Transfer-Encoding"]), "8bit")
        self.assertEqual([p.get_content().replace("\r\n", "\n") for p in copies["t4"].iter_parts()],
                         ["Grüße vom tr", "x", "Grüße vom tr"])
        self.assertEqual(copies["t3"].get_content().count("Grüße vom tr"), 2, copies["t3"].raw)
        # The 8-bit posting's copy still says it is 8-bit.
        self.assertEqual(str(copies["t2"]["Content-Transfer-Encoding"]), "8bit")
        for n, body in enumerate(["hello", "Grüße", "Grüße"]):
            copy = copies["t%d" % n]
            self.assertEqual(copy.get_content().replace("\r\n", "\n"), "Grüße vom tr\n%s\n\nGrüße vom tr\n" % body,
                             copy.raw)

    def test_an_html_posting_shows_its_header_and_trailer(self):
        # The header and trailer of an HTML-only posting read as typed: the addresses in angle
        # brackets are no tags, and the lines stay lines.
        rig = self.rig
        rig.make_list("ht", options='Confirmation = NO; Postings = "from anybody"; Format = anything; '
                      'FeedHeader = "From <^N@^D> & co";', feed=["ht1"])
        rig.send("poster", ["ht"], message("poster@lists.test", "html", "<html><body><p>hi</p></body></html>\n",
                                           to="ht@lists.test", content_type="text/html; charset=utf-8"))
        found = rig.wait_mailbox("ht1", 1)
        self.assertIsNotNone(found)

        class Shown(html.parser.HTMLParser):
            def __init__(self):
                super().__init__()
                self.text = ""

            def handle_data(self, data):
                self.text += data
        shown = Shown()
        shown.feed(found[0].get_content())
        text = shown.text.replace("\r\n", "\n")
        self.assertIn("From <ht@lists.test> & co\n", text)
        self.assertIn("\nTo unsubscribe, E-mail to: <ht-off@lists.test>\n", text)
        self.assertIn("hi", text)
        self.assertIn(b"<pre>", found[0].get_payload(decode=True))
        # In ISO-2022-JP the halves of a character may be "&", "<" or ">": they stay bytes.
        rig.make_list("hj", options='Confirmation = NO; Postings = "from anybody"; Format = anything; '
                      'Charset = "ISO-2022-JP"; FeedHeader = "\\027$B$&$<\\027(B <^N@^D>";', feed=["hj1"])
        rig.send("poster", ["hj"], message("poster@lists.test", "html", "<html><body><p>hi</p></body></html>\n",
                                           to="hj@lists.test", content_type="text/html; charset=iso-2022-jp"))
        found = rig.wait_mailbox("hj1", 1)
        self.assertIsNotNone(found)
        self.assertIn(b"<pre>\x1b$B$&$<\x1b(B &lt;hj@lists.test&gt;", found[0].get_payload(decode=True))

    def test_table_of_contents_decodes_words_of_any_charset(self):
        # The index of an ISO-8859-1 list shows a UTF-8 encoded subject and sender as text.
        rig = self.rig
        rig.make_list("dtoc", options='Confirmation = NO; Postings = "from anybody"; DigestSizeLimit = 0; '
                      'FeedSubject = "[d] ";', modes={"ix1": "index"})
        for n in range(2):
            rig.send("poster", ["dtoc"], message("=?utf-8?q?Jos=C3=A9?= <poster@lists.test>",
                                                 "=?utf-8?q?Re=3A_=5Bd=5D_caf=C3=A9_%d?=" % n, to="dtoc@lists.test"))
        index = rig.wait_mailbox("ix1", 1)
        self.assertIsNotNone(index)
        toc = index[0].get_content()
        self.assertIn(" 1) Re: café 0\r\n    by José <poster@lists.test>", toc)
        # A width that ends inside a UTF-8 character leaves it out whole.
        rig.make_list("dtoc8", options='Confirmation = NO; Postings = "from anybody"; DigestSizeLimit = 0; '
                      'Charset = "UTF-8"; TOCLine = "^X02) ^S7.";', modes={"ix2": "index"})
        for n in range(2):
            rig.send("poster", ["dtoc8"], message("poster@lists.test", "=?utf-8?q?=C3=A9=C3=A9=C3=A9=C3=A9?=",
                                                  to="dtoc8@lists.test"))
        index = rig.wait_mailbox("ix2", 1)
        self.assertIsNotNone(index)
        self.assertIn(" 1) ééé.\r\n", index[0].get_content())


if __name__ == "__main__":
    unittest.main()
