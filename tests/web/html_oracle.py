"""Reads back what the page buffer and the form writers wrote, with Python's own parsers.

Each line of the listing: kind, hex of the input, hex of the output, hex of the expectation.
  text   the output, read as HTML text, is the input (CR LF read as LF); no markup or marker survives
  attr   the output, read as a double-quoted attribute value, is the input
  url    unquote_plus of the output is the input
  form   the output parsed into "tag name=value ..." pieces (see describe) is the expectation
  tidy   the output is a whole page that tidy -q -e accepts
  hmac   the expectation is HMAC-SHA1 (hex) of the output keyed by the input
Prints every mismatch; exits 1 when there was one.
"""
import hashlib
import hmac
import html.parser
import re
import subprocess
import sys
import urllib.parse


class Collect(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.text = ""

    def handle_starttag(self, tag, attrs):
        self.parts.append(" ".join([tag] + [k if v is None else f"{k}={v}" for k, v in attrs]))

    def handle_endtag(self, tag):
        self.parts.append("/" + tag)

    def handle_data(self, data):
        self.text += data
        if data.strip():
            self.parts.append("#" + data.strip())


def parse(text):
    p = Collect()
    p.feed(text)
    p.close()
    return p


def check(kind, given, out, expected):
    if kind == "text":
        # A "^" may stand (half of a two-byte character) where it can start no marker.
        if any(c in out for c in "<>\"'") or re.search(r"\^([A-Za-z0-9#$*@=?_]|$)", out):
            return "markup or a marker survived"
        got = parse(out).text.replace("\r\n", "\n")
        return None if got == given.replace("\r\n", "\n") or got == given else f"read back {got!r}"
    if kind == "attr":
        p = parse(f"<x a={out}>")
        got = p.parts[0][len("x a="):] if p.parts and p.parts[0].startswith("x a=") else None
        return None if got == given else f"attribute read back {got!r}"
    if kind == "url":
        if any(c in out for c in "<>\"'^&=?/# "):
            return "a URL character survived"
        got = urllib.parse.unquote_plus(out, encoding="latin-1")
        return None if got == given else f"unquoted {got!r}"
    if kind == "form":
        got = "|".join(parse(out).parts)
        return None if got == expected else f"parsed {got!r}, expected {expected!r}"
    if kind == "tidy":
        run = subprocess.run(["tidy", "-q", "-e"], input=out.encode("latin-1"), capture_output=True)
        return None if run.returncode < 2 else run.stderr.decode("latin-1")
    if kind == "hmac":
        got = hmac.new(given.encode("latin-1"), out.encode("latin-1"), hashlib.sha1).hexdigest()
        return None if got == expected else f"HMAC {got}"
    return f"unknown kind {kind}"


def main():
    failures = 0
    with open(sys.argv[1], encoding="ascii") as listing:
        for number, line in enumerate(listing, 1):
            kind, *fields = line.rstrip("\n").split("\t")
            given, out, expected = (bytes.fromhex(f).decode("latin-1") for f in (fields + ["", "", ""])[:3])
            problem = check(kind, given, out, expected)
            if problem:
                failures += 1
                print(f"line {number} {kind} {given!r} -> {out!r}: {problem}")
    sys.exit(1 if failures else 0)


main()
