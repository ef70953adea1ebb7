"""FETCH and SEARCH against the real server with imaplib: the MIME corpus (fetchcorpus/) is
appended to a mailbox and its BODYSTRUCTURE, ENVELOPE, RFC822.SIZE and sections are compared
with what Python's email package reads from the same files (fetch_oracle.py); the mailbox model
of search_model.py is appended with its flags and dates and searched with its key lists."""

import imaplib
import os
import re
import time
import unittest

import fetch_oracle as oracle
import search_model
from pelum_server import MailServer

PASSWORD = re.compile(r"^postmaster account was created with the password: (\S+)$", re.M)
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fetchcorpus")
FLAG_NAMES = {6: "\\Deleted", 7: "\\Seen", 8: "\\Answered", 9: "\\Flagged", 10: "\\Draft"}


def listener(port):
    return {"Listener": {"MaxInputChannels": 40, "Ports": [
        {"PortNumber": port, "PortAddress": "127.0.0.1"}]}}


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


class FetchSearch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from pelum_server import free_port
        cls.port = free_port()
        cls.server = MailServer()
        cls.server.start()
        cls.server.stop()
        cls.password = PASSWORD.findall(cls.server.stdout_text())[0]
        cls.server.write_settings("IMAP", listener(cls.port))
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.server.cleanup()

    def client(self):
        m = imaplib.IMAP4("127.0.0.1", self.port, timeout=20)
        m.login("postmaster", self.password)
        self.addCleanup(m.logout)
        return m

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
        self.assertEqual(m.uid("SEARCH", "UID", f"{messages[3].uid}:{messages[5].uid}")[1][0].split(),
                         [str(msg.uid).encode() for msg in messages[3:6]])
        # Malformed keys are a syntax error.
        for bad in ("FOO", "BEFORE notadate", "(SEEN", "NOT"):
            with self.assertRaises(imaplib.IMAP4.error):
                m.search(None, bad)


if __name__ == "__main__":
    unittest.main()
