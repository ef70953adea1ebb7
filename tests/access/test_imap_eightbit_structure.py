"""8-bit and RFC 2231 texts in BODYSTRUCTURE, BODY and ENVELOPE: each such string comes as a
literal (a quoted string holds 7-bit only), with the value a client shows: RFC 2231 values joined
and decoded, raw 8-bit bytes as the message holds them. Raw sockets through the RFC 3501 grammar,
and Python's imaplib reading the same responses."""

import imaplib
import unittest

import imap_grammar as grammar
from pelum_mail import MailPath
from test_imap_grammar import smtp_deliver

HEAD = b"From: a@example.org\r\nSubject: t\r\nMIME-Version: 1.0\r\n"


def in_mixed(part_header):
    """A message whose one part has the given header lines."""
    return (HEAD + b"Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\n" + part_header
            + b"\r\n\r\nAAAA\r\n--BB--\r\n")


def part(body):
    return body["parts"][0]


def by_name(pairs):
    return {bytes(name).decode().lower(): value for name, value in pairs}


def params(node):
    return by_name(node["params"])


def disposition(node):
    return by_name(node["disposition"][1])


U_TXT = "\u00fc.txt".encode()
E = "\u00e9".encode()

# label, message, item, what to read from the item's value, the value.
CASES = [
    ("filename* gives the file name and the part's name",
     in_mixed(b"Content-Type: text/plain\r\nContent-Disposition: attachment; filename*=UTF-8''%C3%BC.txt"),
     "BODYSTRUCTURE", lambda b: (params(part(b))["name"], disposition(part(b))["filename"]), (U_TXT, U_TXT)),
    ("filename*0* and filename*1 joined",
     in_mixed(b"Content-Type: text/plain\r\nContent-Disposition: attachment;\r\n"
              b" filename*0*=UTF-8''%C3%BC; filename*1=.txt"),
     "BODYSTRUCTURE", lambda b: disposition(part(b))["filename"], U_TXT),
    ("name* in ISO-8859-1 comes in UTF-8",
     in_mixed(b"Content-Type: text/plain; name*=iso-8859-1''%FC.txt"),
     "BODY", lambda b: params(part(b))["name"], U_TXT),
    ("raw 8-bit name",
     in_mixed(b"Content-Type: text/plain; name=\"\xfc.txt\""), "BODY", lambda b: params(part(b))["name"],
     b"\xfc.txt"),
    ("raw 8-bit description, charset and other parameters",
     in_mixed(b"Content-Type: text/plain; charset=\"" + E + b"\"; foo=\"b" + E + b"r\"\r\n"
              b"Content-Description: caf" + E),
     "BODY", lambda b: (part(b)["description"], params(part(b))["charset"], params(part(b))["foo"]),
     (b"caf" + E, E, b"b" + E + b"r")),
    ("raw 8-bit and RFC 2231 disposition parameters",
     in_mixed(b"Content-Type: text/plain\r\nContent-Disposition: inline; size=\"" + E
              + b"\"; creation-date*=UTF-8''%C3%A9"),
     "BODYSTRUCTURE", lambda b: (disposition(part(b))["size"], disposition(part(b))["creation-date"]), (E, E)),
    ("raw 8-bit id, language, location and boundary",
     HEAD + b"Content-Type: multipart/mixed; boundary=\"b" + E + b"\"\r\n\r\n--b" + E + b"\r\n"
     b"Content-Type: text/plain\r\nContent-ID: <" + E + b"@x>\r\nContent-Language: d" + E + b"\r\n"
     b"Content-Location: " + E + b"\r\n\r\nx\r\n--b" + E + b"--\r\n",
     "BODYSTRUCTURE",
     lambda b: (part(b)["id"], part(b)["language"], part(b)["location"], params(b)["boundary"]),
     (b"<" + E + b"@x>", b"d" + E, E, b"b" + E)),
    ("raw 8-bit Subject and phrase in the ENVELOPE",
     HEAD.replace(b"Subject: t", b"Subject: caf" + E).replace(b"From: a@", b"From: J" + E + b"rg <a@")
     .replace(b"example.org\r\n", b"example.org>\r\n", 1) + b"\r\nx\r\n",
     "ENVELOPE", lambda env: (env[1], env[2][0][0]), (b"caf" + E, b"J" + E + b"rg")),
    ("message/rfc822 part: its ENVELOPE and its body's name",
     HEAD + b"Content-Type: message/rfc822\r\n\r\nFrom: \"J" + E + b"rg\" <j@x.example>\r\nSubject: "
     + E + b"\r\nContent-Type: text/plain; name*=UTF-8''%C3%A9\r\n\r\nx\r\n",
     "BODYSTRUCTURE", lambda b: (b["envelope"][1], b["envelope"][2][0][0], params(b["body"])["name"]),
     (E, b"J" + E + b"rg", E)),
]


def eight_bit_strings(value):
    """Every string within a parsed value that holds a byte above 0x7F."""
    if isinstance(value, (list, tuple)):
        return [s for v in value for s in eight_bit_strings(v)]
    if isinstance(value, dict):
        return eight_bit_strings(list(value.values()))
    if isinstance(value, bytes) and any(c > 0x7F for c in value):
        return [value]
    return []


class EightBitStructure(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mail = MailPath().__enter__()
        for case in CASES:
            answer = smtp_deliver(cls.mail.smtp_port, case[1])
            assert answer.startswith(b"250"), (case[0], answer)
        assert cls.mail.wait_messages(len(CASES), 60), "the cases did not reach the INBOX"

    @classmethod
    def tearDownClass(cls):
        cls.mail.__exit__(None, None, None)

    def test_eight_bit_texts_come_as_literals_with_their_values(self):
        s = grammar.Session(self.mail.imap_port)
        self.addCleanup(s.close)
        s.ok(b"LOGIN postmaster " + self.mail.password.encode())
        s.ok(b"EXAMINE INBOX")
        for number, (label, _, item, read, expected) in enumerate(CASES, 1):
            with self.subTest(label):
                # The grammar refuses a quoted string with an 8-bit byte.
                _, untagged = s.ok(b"FETCH %d %s" % (number, item.encode()))
                value = grammar.fetches(untagged)[number][item]
                self.assertEqual(read(value), expected)
                strings = eight_bit_strings(value)
                self.assertTrue(strings)
                for text in strings:
                    self.assertIsInstance(text, grammar.Literal, text)

    def test_imaplib_reads_the_literals(self):
        m = imaplib.IMAP4("127.0.0.1", self.mail.imap_port, timeout=20)
        self.addCleanup(m.logout)
        m.login("postmaster", self.mail.password)
        m.select("INBOX", readonly=True)
        typ, data = m.fetch("1", "(BODYSTRUCTURE)")
        self.assertEqual(typ, "OK")
        literals = [piece[1] for piece in data if isinstance(piece, tuple)]
        self.assertEqual(literals, [U_TXT, U_TXT])
        self.assertTrue(data[0][0].endswith(b'("name" {%d}' % len(U_TXT)), data[0][0])


if __name__ == "__main__":
    unittest.main()
