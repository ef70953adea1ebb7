"""A strict reader of IMAP4rev1 server responses: every line a session receives is parsed
against RFC 3501's formal syntax (with the UIDPLUS, NAMESPACE, QUOTA and ACL replies the server
offers), literals included, and a line that does not parse raises GrammarError naming the
rule and the place. Parsed FETCH data comes back as Python values so a test can compare sizes,
line counts and sections with the message itself."""

import re
import socket

MONTHS = {m.encode() for m in "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()}
ATOM_SPECIALS = set(b'(){ %*"\\]') | set(range(0x00, 0x20)) | {0x7F}
NIL = None


class GrammarError(AssertionError):
    pass


class Literal(bytes):
    """A string that came as a literal (its form matters to some checks)."""


class Parser:
    """Recursive descent over one whole response (its literals inlined)."""

    def __init__(self, data):
        self.data, self.pos = data, 0

    def fail(self, rule):
        start = max(0, self.pos - 60)
        raise GrammarError("%s at byte %d: ...%r|%r..." % (rule, self.pos, self.data[start:self.pos],
                                                          self.data[self.pos:self.pos + 60]))

    def peek(self, text):
        return self.data.startswith(text, self.pos)

    def peek_ci(self, word):
        return self.data[self.pos:self.pos + len(word)].upper() == word.upper()

    def take(self, text, rule=None):
        if not self.peek(text):
            self.fail(rule or "expected %r" % text)
        self.pos += len(text)

    def take_ci(self, word):
        if not self.peek_ci(word):
            return False
        self.pos += len(word)
        return True

    def sp(self):
        self.take(b" ", "SP")

    def crlf(self):
        self.take(b"\r\n", "CRLF")
        if self.pos != len(self.data):
            self.fail("data after CRLF")

    # -- strings and atoms ---------------------------------------------------------------
    def number(self, nonzero=False):
        m = re.compile(rb"\d+").match(self.data, self.pos)
        if not m:
            self.fail("number")
        value = int(m.group())
        if value > 0xFFFFFFFF or (nonzero and (value == 0 or m.group()[:1] == b"0")):
            self.fail("nz-number" if nonzero else "number")
        self.pos = m.end()
        return value

    def quoted(self):
        self.take(b'"', "DQUOTE")
        out = bytearray()
        while True:
            if self.pos >= len(self.data):
                self.fail("unterminated quoted")
            c = self.data[self.pos]
            if c == 0x22:
                self.pos += 1
                return bytes(out)
            if c == 0x5C:
                nxt = self.data[self.pos + 1:self.pos + 2]
                if nxt not in (b'"', b"\\"):
                    self.fail("backslash before a non-special in quoted")
                out += nxt
                self.pos += 2
                continue
            if c in (0x0D, 0x0A) or c == 0 or c > 0x7F:
                self.fail("QUOTED-CHAR (byte 0x%02x is not allowed in a quoted string)" % c)
            out.append(c)
            self.pos += 1

    def literal(self):
        m = re.compile(rb"\{(\d+)\}\r\n").match(self.data, self.pos)
        if not m:
            self.fail("literal")
        self.pos = m.end()
        n = int(m.group(1))
        body = self.data[self.pos:self.pos + n]
        if len(body) != n:
            self.fail("short literal")
        if 0 in body:
            self.fail("CHAR8 (NUL inside a literal)")
        self.pos += n
        return Literal(body)

    def string(self):
        if self.peek(b'"'):
            return self.quoted()
        if self.peek(b"{"):
            return self.literal()
        self.fail("string")

    def nstring(self):
        if self.peek_ci(b"NIL") and not self.atom_char_at(self.pos + 3):
            self.pos += 3
            return NIL
        return self.string()

    def atom_char_at(self, pos):
        return pos < len(self.data) and self.data[pos] not in ATOM_SPECIALS and self.data[pos] < 0x80

    def atom(self, extra=b""):
        start = self.pos
        while self.atom_char_at(self.pos) or (self.pos < len(self.data) and self.data[self.pos] in extra):
            self.pos += 1
        if self.pos == start:
            self.fail("atom")
        return self.data[start:self.pos]

    def astring(self):
        if self.peek(b'"') or self.peek(b"{"):
            return self.string()
        return self.atom(extra=b"]")

    def text(self):
        start = self.pos
        while self.pos < len(self.data) and self.data[self.pos] not in (0x0D, 0x0A):
            if self.data[self.pos] == 0 or self.data[self.pos] > 0x7F:
                self.fail("TEXT-CHAR")
            self.pos += 1
        if self.pos == start:
            self.fail("text (1*TEXT-CHAR)")
        return self.data[start:self.pos]

    def flag(self, allowed):
        """A flag: a keyword atom or "\\" atom; "\\*" only where `allowed` holds it."""
        if self.peek(b"\\"):
            self.pos += 1
            if self.peek(b"*"):
                if b"\\*" not in allowed:
                    self.fail("\\* outside PERMANENTFLAGS")
                self.pos += 1
                return b"\\*"
            return b"\\" + self.atom()
        return self.atom()

    def flag_list(self, allowed=()):
        self.take(b"(", "flag-list (")
        flags = []
        while not self.peek(b")"):
            if flags:
                self.sp()
            flags.append(self.flag(allowed))
        self.pos += 1
        return flags

    # -- response structure ----------------------------------------------------------------
    def response(self):
        if self.peek(b"+ ") or self.peek(b"+\r\n"):
            self.pos += 1
            if self.peek(b" "):
                self.pos += 1
                self.text_rest()
            self.crlf()
            return ("+",)
        if self.peek(b"* "):
            self.pos += 2
            value = self.untagged()
            self.crlf()
            return value
        tag = self.atom(extra=b"]")
        if b"+" in tag:
            self.fail("tag (no '+')")
        self.sp()
        state = self.atom()
        if state not in (b"OK", b"NO", b"BAD"):
            self.fail("tagged resp-cond-state")
        self.sp()
        code = self.resp_text()
        self.crlf()
        return ("tagged", tag, state, code)

    def text_rest(self):
        while self.pos < len(self.data) and self.data[self.pos] not in (0x0D, 0x0A):
            self.pos += 1

    def resp_text(self):
        code = None
        if self.peek(b"["):
            self.pos += 1
            code = self.resp_text_code()
            self.take(b"]", "] of resp-text-code")
            # RFC 3501 needs SP text after the code; a lone code is a common slip.
            self.sp()
        self.text()
        return code

    def resp_text_code(self):
        word = self.atom()
        up = word.upper()
        if up in (b"ALERT", b"PARSE", b"READ-ONLY", b"READ-WRITE", b"TRYCREATE", b"UIDNOTSTICKY"):
            return (up,)
        if up in (b"UIDNEXT", b"UIDVALIDITY", b"UNSEEN"):
            self.sp()
            return (up, self.number(nonzero=True))
        if up == b"PERMANENTFLAGS":
            self.sp()
            return (up, self.flag_list(allowed=(b"\\*",)))
        if up == b"CAPABILITY":
            return (up, self.capabilities())
        if up == b"BADCHARSET":
            if self.peek(b" ("):
                self.pos += 2
                names = [self.astring()]
                while self.peek(b" "):
                    self.pos += 1
                    names.append(self.astring())
                self.take(b")")
            return (up,)
        if up == b"APPENDUID":
            self.sp()
            validity = self.number(nonzero=True)
            self.sp()
            return (up, validity, self.uid_set())
        if up == b"COPYUID":
            self.sp()
            validity = self.number(nonzero=True)
            self.sp()
            source = self.uid_set()
            self.sp()
            target = self.uid_set()
            if len(expand(source)) != len(expand(target)):
                self.fail("COPYUID sets of different sizes")
            return (up, validity, source, target)
        if self.peek(b" "):
            self.pos += 1
            start = self.pos
            while self.pos < len(self.data) and self.data[self.pos] not in b"]\r\n":
                self.pos += 1
            if self.pos == start:
                self.fail("resp-text-code text")
        return (up,)

    def uid_set(self):
        m = re.compile(rb"[1-9]\d*(:[1-9]\d*)?(,[1-9]\d*(:[1-9]\d*)?)*").match(self.data, self.pos)
        if not m:
            self.fail("uid-set")
        self.pos = m.end()
        return m.group()

    def capabilities(self):
        caps = []
        while self.peek(b" "):
            self.pos += 1
            caps.append(self.atom())
        if b"IMAP4REV1" not in [c.upper() for c in caps]:
            self.fail("capability-data without IMAP4rev1")
        return caps

    def untagged(self):
        if self.peek(b"CAPABILITY"):
            self.pos += 10
            return ("CAPABILITY", self.capabilities())
        m = re.compile(rb"\d+").match(self.data, self.pos)
        if m:
            n = self.number()
            self.sp()
            word = self.atom()
            if word in (b"EXISTS", b"RECENT"):
                return (word.decode(), n)
            if n == 0:
                self.fail("nz-number of message-data")
            if word == b"EXPUNGE":
                return ("EXPUNGE", n)
            if word == b"FETCH":
                self.sp()
                return ("FETCH", n, self.msg_att())
            self.fail("message-data")
        word = self.atom()
        if word in (b"OK", b"NO", b"BAD", b"BYE", b"PREAUTH"):
            self.sp()
            return (word.decode(), self.resp_text())
        if word == b"FLAGS":
            self.sp()
            return ("FLAGS", self.flag_list())
        if word in (b"LIST", b"LSUB"):
            self.sp()
            return (word.decode(),) + self.mailbox_list()
        if word == b"SEARCH":
            out = []
            while self.peek(b" "):
                self.pos += 1
                out.append(self.number(nonzero=True))
            return ("SEARCH", out)
        if word == b"STATUS":
            self.sp()
            name = self.mailbox()
            self.sp()
            self.take(b"(")
            items = {}
            while not self.peek(b")"):
                if items:
                    self.sp()
                att = self.atom()
                if att not in (b"MESSAGES", b"RECENT", b"UIDNEXT", b"UIDVALIDITY", b"UNSEEN"):
                    self.fail("status-att")
                self.sp()
                items[att.decode()] = self.number()
            self.pos += 1
            return ("STATUS", name, items)
        if word in (b"NAMESPACE", b"QUOTA", b"QUOTAROOT", b"ACL", b"MYRIGHTS", b"LISTRIGHTS"):
            return (word.decode(), self.generic_rest())
        self.fail("untagged response word %r" % word)

    def generic_rest(self):
        """The extension replies: any sequence of atoms, strings, NIL and lists."""
        out = []
        while self.peek(b" "):
            self.pos += 1
            out.append(self.generic())
        return out

    def generic(self):
        if self.peek(b"("):
            self.pos += 1
            items = []
            while not self.peek(b")"):
                if items:
                    self.sp()
                items.append(self.generic())
            self.pos += 1
            return items
        if self.peek(b'"') or self.peek(b"{"):
            return self.string()
        return self.atom(extra=b"]")

    def mailbox(self):
        return self.astring()

    def mailbox_list(self):
        self.take(b"(")
        flags = []
        while not self.peek(b")"):
            if flags:
                self.sp()
            self.take(b"\\", "mbx-list-flag")
            flags.append(b"\\" + self.atom())
        self.pos += 1
        self.sp()
        if self.peek(b'"'):
            delimiter = self.quoted()
            if len(delimiter) != 1:
                self.fail("hierarchy delimiter of one character")
        elif self.take_ci(b"NIL"):
            delimiter = None
        else:
            self.fail("delimiter")
        self.sp()
        return flags, delimiter, self.mailbox()

    # -- FETCH ------------------------------------------------------------------------------
    def msg_att(self):
        self.take(b"(", "msg-att (")
        atts = {}
        while not self.peek(b")"):
            if atts:
                self.sp()
            name, value = self.msg_att_item()
            while name in atts:  # RFC822.HEADER.LINES and .LINES.NOT both answer RFC822.HEADER
                name += "'"
            atts[name] = value
        self.pos += 1
        if not atts:
            self.fail("empty msg-att")
        return atts

    def msg_att_item(self):
        for name in ("RFC822.HEADER", "RFC822.TEXT", "RFC822.SIZE", "RFC822", "BODYSTRUCTURE",
                     "INTERNALDATE", "ENVELOPE", "FLAGS", "UID", "BINARY.SIZE", "BINARY", "BODY"):
            if self.peek(name.encode()):
                self.pos += len(name)
                break
        else:
            self.fail("msg-att name")
        if name == "FLAGS":
            self.sp()
            return name, self.flag_list(allowed=(b"\\Recent",))
        if name == "UID":
            self.sp()
            return name, self.number(nonzero=True)
        if name == "RFC822.SIZE":
            self.sp()
            return name, self.number()
        if name == "INTERNALDATE":
            self.sp()
            return name, self.date_time()
        if name == "ENVELOPE":
            self.sp()
            return name, self.envelope()
        if name == "BODYSTRUCTURE":
            self.sp()
            return name, self.body(extended=True)
        if name in ("RFC822", "RFC822.HEADER", "RFC822.TEXT"):
            self.sp()
            return name, self.nstring()
        if name == "BODY" and self.peek(b" "):
            self.sp()
            return name, self.body(extended=False)
        section = self.section(binary=name.startswith("BINARY"))
        label = name + section
        if self.peek(b"<"):
            self.pos += 1
            label += "<%d>" % self.number()
            self.take(b">")
        self.sp()
        if name == "BINARY.SIZE":
            return label, self.number()
        if name == "BINARY" and self.peek(b"~{"):
            self.pos += 1
            m = re.compile(rb"\{(\d+)\}\r\n").match(self.data, self.pos)
            if not m:
                self.fail("literal8")
            self.pos = m.end() + int(m.group(1))
            return label, self.data[m.end():self.pos]
        return label, self.nstring()

    def section(self, binary):
        start = self.pos
        self.take(b"[", "section [")
        if binary:
            m = re.compile(rb"(\d+(\.\d+)*)?").match(self.data, self.pos)
        else:
            m = re.compile(rb"(\d+(\.\d+)*(\.(HEADER\.FIELDS(\.NOT)?|HEADER|TEXT|MIME))?"
                           rb"|HEADER\.FIELDS(\.NOT)?|HEADER|TEXT)?", re.I).match(self.data, self.pos)
        self.pos = m.end()
        if m.group().upper().endswith(b"FIELDS") or m.group().upper().endswith(b".NOT"):
            self.sp()
            self.take(b"(")
            self.astring()
            while self.peek(b" "):
                self.pos += 1
                self.astring()
            self.take(b")")
        self.take(b"]", "section ]")
        return self.data[start:self.pos].decode("latin-1")

    def date_time(self):
        m = re.compile(rb'"([ \d]\d)-([A-Z][a-z]{2})-(\d{4}) (\d\d):(\d\d):(\d\d) ([+-]\d{4})"').match(
            self.data, self.pos)
        if not m or m.group(2) not in MONTHS:
            self.fail("date-time")
        self.pos = m.end()
        return m.group()[1:-1]

    def envelope(self):
        self.take(b"(", "envelope (")
        fields = [self.nstring()]
        self.sp()
        fields.append(self.nstring())
        for _ in range(6):
            self.sp()
            fields.append(self.address_list())
        for _ in range(2):
            self.sp()
            fields.append(self.nstring())
        self.take(b")", "envelope )")
        return fields

    def address_list(self):
        if self.take_ci(b"NIL"):
            return NIL
        self.take(b"(", "address list (")
        out, depth = [], 0
        while True:
            self.take(b"(", "address (")
            address = [self.nstring()]
            for _ in range(3):
                self.sp()
                address.append(self.nstring())
            self.take(b")", "address )")
            name, adl, mailbox, host = address
            if host is NIL and mailbox is not NIL:
                depth += 1  # group start
            elif host is NIL and mailbox is NIL:
                if depth == 0:
                    self.fail("group end without a group start")
                depth -= 1
            elif mailbox is NIL:
                self.fail("address with a host and no mailbox")
            out.append(tuple(address))
            if self.peek(b")"):
                break
        self.pos += 1
        if depth:
            self.fail("group not ended")
        return out

    def body_params(self):
        if self.take_ci(b"NIL"):
            return NIL
        self.take(b"(", "body-fld-param (")
        params = []
        while True:
            key = self.string()
            self.sp()
            params.append((key, self.string()))
            if self.peek(b")"):
                break
            self.sp()
        self.pos += 1
        return params

    def body(self, extended):
        self.take(b"(", "body (")
        if self.peek(b"("):
            parts = []
            while self.peek(b"("):
                parts.append(self.body(extended))
            self.sp()
            node = {"type": b"MULTIPART", "subtype": self.string(), "parts": parts}
            if self.peek(b" "):
                if not extended:
                    self.fail("extension data in BODY (only BODYSTRUCTURE has it)")
                self.sp()
                node["params"] = self.body_params()
                self.body_ext_rest(node)
            elif extended:
                self.fail("BODYSTRUCTURE of a multipart without extension data")
            self.take(b")", "body )")
            return node
        node = {"type": self.string()}
        self.sp()
        node["subtype"] = self.string()
        self.sp()
        node["params"] = self.body_params()
        self.sp()
        node["id"] = self.nstring()
        self.sp()
        node["description"] = self.nstring()
        self.sp()
        node["encoding"] = self.string()
        self.sp()
        node["octets"] = self.number()
        kind = (node["type"].upper(), node["subtype"].upper())
        if kind == (b"MESSAGE", b"RFC822"):
            self.sp()
            node["envelope"] = self.envelope()
            self.sp()
            node["body"] = self.body(extended)
            self.sp()
            node["lines"] = self.number()
        elif kind[0] == b"TEXT":
            self.sp()
            node["lines"] = self.number()
        if self.peek(b" "):
            if not extended:
                self.fail("extension data in BODY (only BODYSTRUCTURE has it)")
            self.sp()
            node["md5"] = self.nstring()
            self.body_ext_rest(node)
        self.take(b")", "body )")
        return node

    def body_ext_rest(self, node):
        if not self.peek(b" "):
            return
        self.sp()
        if self.take_ci(b"NIL"):
            node["disposition"] = NIL
        else:
            self.take(b"(", "body-fld-dsp (")
            kind = self.string()
            self.sp()
            node["disposition"] = (kind, self.body_params())
            self.take(b")", "body-fld-dsp )")
        if not self.peek(b" "):
            return
        self.sp()
        if self.peek(b"("):
            self.pos += 1
            langs = [self.string()]
            while self.peek(b" "):
                self.pos += 1
                langs.append(self.string())
            self.take(b")")
            node["language"] = langs
        else:
            node["language"] = self.nstring()
        if self.peek(b" "):
            self.sp()
            node["location"] = self.nstring()
            while self.peek(b" "):
                self.pos += 1
                self.generic()


def expand(uid_set):
    out = []
    for piece in uid_set.split(b","):
        a, _, b = piece.partition(b":")
        lo, hi = sorted((int(a), int(b or a)))
        out.extend(range(lo, hi + 1))
    return out


class Session:
    """A raw IMAP connection whose every response is checked; `log` keeps them all."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout)
        self.buffer = b""
        self.counter = 0
        self.log = []
        greeting = self.response()
        if greeting[0] not in ("OK", "PREAUTH"):
            raise GrammarError("greeting %r" % (greeting,))

    def close(self):
        self.sock.close()

    def _line(self):
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise GrammarError("connection closed mid-response: %r" % self.buffer[-200:])
            self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\r\n")
        return line + b"\r\n"

    def _bytes(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise GrammarError("connection closed inside a literal")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def raw_response(self):
        data = self._line()
        while True:
            m = re.search(rb"~?\{(\d+)\}\r\n$", data)
            if not m:
                return data
            data += self._bytes(int(m.group(1)))
            data += self._line()

    def response(self):
        raw = self.raw_response()
        self.log.append(raw)
        try:
            return Parser(raw).response()
        except GrammarError as e:
            raise GrammarError("%s\nin response: %r" % (e, raw[:600])) from None

    def send(self, line):
        self.sock.sendall(line)

    def command(self, text, literals=()):
        """Sends "tag text"; each {n} in text is followed by one of `literals` after the
        continuation request. Gives (state, code, untagged responses)."""
        self.counter += 1
        tag = b"g%d" % self.counter
        pieces = re.split(rb"(\{\d+\})", tag + b" " + text)
        untagged = []
        literals = list(literals)
        line = b""
        for piece in pieces:
            line += piece
            if not (piece.startswith(b"{") and piece.endswith(b"}")):
                continue
            self.send(line + b"\r\n")
            line = b""
            while True:
                r = self.response()
                if r[0] == "+":
                    break
                if r[0] == "tagged":
                    return r[2].decode(), r[3], untagged
                untagged.append(r)
            self.send(literals.pop(0))
        self.send(line + b"\r\n")
        while True:
            try:
                r = self.response()
            except GrammarError:
                self.resync(tag)
                raise
            if r[0] == "tagged":
                if r[1] != tag:
                    raise GrammarError("tagged reply %r for %r" % (r[1], tag))
                return r[2].decode(), r[3], untagged
            if r[0] == "+":
                raise GrammarError("continuation request with no literal pending")
            untagged.append(r)

    def resync(self, tag):
        """After a bad response: reads on to the tagged reply, so the session stays usable."""
        while not self.raw_response().startswith(tag + b" "):
            pass

    def ok(self, text, literals=()):
        state, code, untagged = self.command(text, literals)
        if state != "OK":
            raise AssertionError("%r answered %s %r" % (text, state, self.log[-1]))
        return code, untagged


def fetches(untagged):
    """{sequence number: attributes} of the FETCH responses among `untagged`."""
    out = {}
    for r in untagged:
        if r[0] == "FETCH":
            out.setdefault(r[1], {}).update(r[2])
    return out
