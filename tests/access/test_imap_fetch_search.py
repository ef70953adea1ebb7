"""FETCH and SEARCH against the real server with imaplib: the MIME corpus (fetchcorpus/) is
appended to a mailbox and its BODYSTRUCTURE, ENVELOPE, RFC822.SIZE and sections are compared
with what Python's email package reads from the same files (fetch_oracle.py); the mailbox model
of search_model.py is appended with its flags and dates and searched with its key lists."""

import imaplib
import os
import re
import socket
import time
import unittest

import fetch_oracle as oracle
import search_model
from pelum_mail import PostmasterIMAP

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fetchcorpus")
FLAG_NAMES = {6: "\\Deleted", 7: "\\Seen", 8: "\\Answered", 9: "\\Flagged", 10: "\\Draft"}


def raw_response(data):
    """imaplib's pieces of one FETCH response put back together as sent."""
    out = b"* "
    for piece in data:
        if isinstance(piece, tuple):
            out += piece[0] + b"\r\n" + piece[1]
        else:
            out += piece
    # imaplib drops the word FETCH.
    return re.sub(rb"^\* (\d+) \(", rb"* \1 FETCH (", out) + b"\r\n"


class Raw:
    """One command at a time over a bare socket: the bytes of its untagged responses as sent."""

    def __init__(self, port, password):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.buffer = b""
        self.tag = 0
        self.line()
        self.command(f'LOGIN postmaster "{password}"')

    def line(self):
        while b"\r\n" not in self.buffer:
            got = self.sock.recv(1 << 20)
            if not got:
                raise ConnectionError("closed")
            self.buffer += got
        at = self.buffer.index(b"\r\n") + 2
        line, self.buffer = self.buffer[:at], self.buffer[at:]
        return line

    def literal(self, n):
        while len(self.buffer) < n:
            got = self.sock.recv(1 << 20)
            if not got:
                raise ConnectionError("closed")
            self.buffer += got
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def command(self, text):
        self.tag += 1
        tag = b"R%d " % self.tag
        self.sock.sendall(tag + text.encode() + b"\r\n")
        out = b""
        while True:
            line = self.line()
            if line.startswith(tag):
                if not line.startswith(tag + b"OK"):
                    raise AssertionError(f"{text}: {line!r}")
                return out
            out += line
            while (literal := re.search(rb"\{(\d+)\}\r\n$", line)):
                out += self.literal(int(literal.group(1)))
                line = self.line()
                out += line

    def close(self):
        self.sock.close()


class FetchSearch(PostmasterIMAP, unittest.TestCase):
    def fetch(self, m, uid, item):
        typ, data = m.uid("FETCH", str(uid), item)
        self.assertEqual(typ, "OK", (item, data))
        # Drop the UID item the server adds, so the oracle sees the item alone.
        items = oracle.parse_response(raw_response(data))
        items.pop("UID", None)
        return items

    def test_corpus_against_python_email(self):
        m = self.client()
        self.assertEqual(m.create("Corpus")[0], "OK")
        names = sorted(n for n in os.listdir(CORPUS) if n.endswith(".eml"))
        uids = {}
        for name in names:
            with open(os.path.join(CORPUS, name), "rb") as f:
                text = f.read()
            typ, data = m.append("Corpus", None, None, text.replace(b"\n", b"\r\n"))
            self.assertEqual(typ, "OK", data)
            uids[name] = int(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1))
        self.assertEqual(m.select("Corpus")[0], "OK")
        paths = [f"{a}" for a in range(1, 5)] + [f"{a}.{b}" for a in range(1, 4) for b in range(1, 4)]
        problems = []
        for name in names:
            with open(os.path.join(CORPUS, name), "rb") as f:
                source = f.read()
            msg = oracle.email.message_from_bytes(source, policy=oracle.email.policy.compat32)
            uid = uids[name]
            sections = {}

            def ours(path):
                key = f"BODY[{path}]"
                if key not in sections:
                    sections[key] = oracle.section_value(self.fetch(m, uid, f"BODY.PEEK[{path}]"))
                return sections[key]

            items = self.fetch(m, uid, "(BODYSTRUCTURE ENVELOPE RFC822.SIZE RFC822.PEEK)")
            oracle.check_structure(msg, items["BODYSTRUCTURE"], True, name, problems, (), ours)
            want = oracle.expected_envelope(msg)
            if want != oracle.decode_env(items["ENVELOPE"]):
                problems.append(f"{name} ENVELOPE: python {want!r}, ours {items['ENVELOPE']!r}")
            # The size is that of what FETCH sends.
            self.assertEqual(int(items["RFC822.SIZE"]), len(items["RFC822"]), name)
            self.assertEqual(bytes(items["RFC822"]), oracle.crlf(source), name)
            for section in ["", "TEXT", "HEADER", "HEADER.FIELDS (Subject To)"] + [
                    p + s for p in paths for s in ("", ".MIME", ".HEADER", ".TEXT")]:
                want = oracle.expected_section(msg, section, section)
                have = ours(section)
                if want is not None and have is not None and oracle.container(msg, section):
                    want, have = oracle.normalized(want), oracle.normalized(have)
                if want != have:
                    problems.append(f"{name} BODY[{section}]: python {want!r}, ours {have!r}")
            partial = self.fetch(m, uid, "BODY.PEEK[]<3.12>")
            self.assertEqual(bytes(partial["BODY[]<3>"]), oracle.crlf(source)[3:15], name)
        self.assertEqual(problems, [])
        # BODY.PEEK left every message unseen; BODY[TEXT] marks one and says so.
        typ, data = m.uid("FETCH", str(uids[names[0]]), "BODY[TEXT]")
        self.assertIn(b" FLAGS (\\Seen", raw_response(data))
        typ, data = m.search(None, "SEEN")
        self.assertEqual(data, [b"1"])

    def test_a_fetch_of_many_messages_answers_as_each_message_alone(self):
        # Enough small messages to fill several batches of the session's composing by count
        # and by bytes, and large ones that outgrow whatever room a batch starts with.
        m = self.client()
        self.assertEqual(m.create("Many")[0], "OK")
        texts = []
        for k in range(600):
            body = "".join(f"line {i} of message {k}, text to read\r\n" for i in range(k % 23 + 1))
            texts.append((f"From: sender{k % 7}@example.com\r\nSubject: message {k}\r\n"
                          f"Message-ID: <{k}@example.com>\r\n\r\n" + body).encode())
        for k, size in ((5, 40000), (300, 300000), (301, 1200000)):
            texts[k] = texts[k] + b"".join(b"%07d big line of filler text\r\n" % i for i in range(size // 32))
        for text in texts:
            self.assertEqual(m.append("Many", None, None, text)[0], "OK")
        raw = Raw(self.port, self.password)
        self.addCleanup(raw.close)
        raw.command("EXAMINE Many")
        for items in ("(FLAGS UID RFC822.SIZE ENVELOPE)", "(BODY.PEEK[])", "(BODY.PEEK[TEXT]<10.300>)",
                      "(UID BODY.PEEK[HEADER.FIELDS (Subject)] BODY.PEEK[]<0.40>)"):
            whole = raw.command(f"FETCH 1:* {items}")
            alone = b"".join(raw.command(f"FETCH {n} {items}") for n in range(1, len(texts) + 1))
            self.assertEqual(whole, alone, items)
        whole = raw.command("FETCH 1:* (BODY.PEEK[])")
        want = b"".join(b"* %d FETCH (BODY[] {%d}\r\n%s)\r\n" % (n, len(t), t) for n, t in enumerate(texts, 1))
        self.assertEqual(whole, want)
        # Partial fetches that start within, at the end of and past each text.
        for origin in (299990, len(texts[300]), 1199000):
            def piece(n, t):
                cut = t[origin:origin + 2000]
                return b"* %d FETCH (BODY[]<%d> %s)\r\n" % (n, origin, b"{%d}\r\n%s" % (len(cut), cut) if cut else b'""')
            want = b"".join(piece(n, texts[n - 1]) for n in (300, 301, 302))
            self.assertEqual(raw.command(f"FETCH 300:302 (BODY.PEEK[]<{origin}.2000>)"), want, origin)

    def test_search_against_model(self):
        m = self.client()
        self.assertEqual(m.create("Model")[0], "OK")
        rng = search_model.random.Random(7)
        messages = []
        for i in range(25):
            flags = 0
            for bit in FLAG_NAMES:
                if rng.random() < 0.4:
                    flags |= 1 << bit
            date = search_model.BASE + rng.randint(-1, 6) * search_model.DAY + rng.randint(0, 86399)
            raw = search_model.make_message(rng)
            flag_text = "(" + " ".join(n for b, n in FLAG_NAMES.items() if flags >> b & 1) + ")"
            typ, data = m.append("Model", flag_text, imaplib.Time2Internaldate(date), raw.replace(b"\n", b"\r\n"))
            self.assertEqual(typ, "OK", data)
            uid = int(re.search(rb"APPENDUID \d+ (\d+)", data[0]).group(1))
            # The first SELECT takes every message over as Recent.
            messages.append(search_model.Message(uid, flags | 1, date, raw))
        self.assertEqual(m.select("Model")[0], "OK")
        gen = search_model.Gen(rng, messages)
        for _ in range(150):
            text, f = gen.keys()
            want = [str(i + 1) for i, msg in enumerate(messages) if f(msg, i)]
            typ, data = m.search(None, text)
            self.assertEqual(typ, "OK", (text, data))
            self.assertEqual(data[0].split(), [w.encode() for w in want], text)
            uids = [str(msg.uid).encode() for i, msg in enumerate(messages) if f(msg, i)]
            self.assertEqual(m.uid("SEARCH", text)[1][0].split(), uids, text)
        self.assertEqual(m.uid("SEARCH", "UID", f"{messages[3].uid}:{messages[5].uid}")[1][0].split(),
                         [str(msg.uid).encode() for msg in messages[3:6]])
        # Malformed keys are a syntax error.
        for bad in ("FOO", "BEFORE notadate", "(SEEN", "NOT"):
            with self.assertRaises(imaplib.IMAP4.error):
                m.search(None, bad)


if __name__ == "__main__":
    unittest.main()
