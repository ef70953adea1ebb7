"""Golden ACAP transcripts (acap_transcripts/*.txt), the example exchanges of RFC 2244 where the
server implements the commands, replayed byte for byte against the real server. "C:" lines are
sent as they are, "S:" lines must come back exactly; <VERSION>, <TIME> and <CHALLENGE> stand for
the server version, an ACAP time (14 digits and sub-second ones) and the CRAM-MD5 challenge,
<PASSWORD> and <CRAM> for the account's password and the CRAM-MD5 response to the last
challenge."""

import glob
import hashlib
import hmac
import os
import re
import socket
import unittest

from acap_server import ACAPServer

HERE = os.path.dirname(os.path.abspath(__file__))
PLACEHOLDERS = {"<VERSION>": r"\S+", "<TIME>": r"\d{14}\d*", "<CHALLENGE>": r"(?P<challenge><[^\"\\]+>)"}


def transcripts():
    for path in sorted(glob.glob(os.path.join(HERE, "acap_transcripts", "*.txt"))):
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        account = next(l.split(":", 1)[1].strip() for l in lines if l.startswith("# account:"))
        yield os.path.basename(path), account, [l for l in lines if l[:3] in ("C: ", "S: ")]


def pattern(expected):
    parts = re.split("(" + "|".join(map(re.escape, PLACEHOLDERS)) + ")", expected)
    return re.compile("".join(PLACEHOLDERS.get(p, re.escape(p)) for p in parts) + r"\r\n\Z")


class ACAPTranscripts(unittest.TestCase):
    def test_transcripts(self):
        found = list(transcripts())
        self.assertGreaterEqual(len(found), 2)
        accounts = {account: "pw-" + account for _, account, _ in found}
        with ACAPServer(accounts) as s:
            for name, account, lines in found:
                with self.subTest(transcript=name):
                    self.replay(s, accounts[account], lines)

    def replay(self, s, password, lines):
        with socket.create_connection(("127.0.0.1", s.acap_port), 20) as sock:
            f = sock.makefile("rb")
            challenge = b""
            for number, line in enumerate(lines, 1):
                kind, text = line[:2], line[3:]
                if kind == "C:":
                    text = text.replace("<PASSWORD>", password)
                    if "<CRAM>" in text:
                        digest = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
                        text = text.replace("<CRAM>", digest)
                    sock.sendall(text.encode("utf-8") + b"\r\n")
                    continue
                got = f.readline().decode("utf-8")
                match = pattern(text).match(got)
                self.assertTrue(match, "line %d: expected %r, got %r" % (number, text, got))
                if "challenge" in match.groupdict():
                    challenge = match.group("challenge").encode()
            # After LOGOUT the server closes the connection; otherwise nothing more is said.
            if any(line.startswith("S: * BYE") for line in lines):
                self.assertEqual(f.read(), b"")


if __name__ == "__main__":
    unittest.main()
