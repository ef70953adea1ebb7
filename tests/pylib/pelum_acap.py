"""An ACAP client for tests, written from RFC 2244 alone: its own tokenizer for atoms, quoted
strings, literals and parenthesised lists, parsers of the ENTRY, MODTIME, BYE and tagged
replies, and LOGIN, AUTHENTICATE (PLAIN, CRAM-MD5), NOOP, LOGOUT, SEARCH and STORE.

    client = ACAPClient("127.0.0.1", port)
    client.greeting["SASL"]                       # [b"LOGIN", b"PLAIN", b"CRAM-MD5"]
    client.login("ann", "secret")
    client.store(["/addressbook/~/fred", "addressbook.Email", "fred@example.org"])
    reply = client.search("/addressbook/~/", returns=["addressbook.Email"], criteria="ALL")
    reply.entries                                 # [(b"fred", [b"fred@example.org"])]

Strings come back as bytes, atoms as Atom (a str), NIL as None, lists as Python lists.
"""

import hashlib
import hmac
import socket


class Atom(str):
    """A bare word of a reply or of a command (DEPTH, NIL, OK)."""


class Literal(bytes):
    """A command string that must go as a literal; sync=False sends it "{n+}". announce: the
    size to announce in place of the real one (a test of the server's limits; the bytes are
    never sent)."""

    def __new__(cls, value, sync=True, announce=None):
        obj = super().__new__(cls, value)
        obj.sync = sync
        obj.announce = announce
        return obj


class Raw(str):
    """Command text sent as it is (a criterion written out)."""


class ACAPError(Exception):
    pass


class Reply:
    """What one command answered: status (OK, NO, BAD), the response code list, the text, the
    ENTRY data (entry path, values), MODTIME, other tagged intermediate responses (LANGUAGE) and
    the untagged responses."""

    def __init__(self):
        self.status = None
        self.code = None
        self.text = None
        self.entries = []
        self.modtime = None
        self.untagged = []
        self.intermediate = []

    def __repr__(self):
        return "Reply(%s %r %r, %d entries)" % (self.status, self.code, self.text, len(self.entries))


NEEDS_LITERAL = set(b"\r\n\0")


def encode_string(value):
    """A Python value as an ACAP string: quoted when it can be, else a literal."""
    if isinstance(value, str):
        value = value.encode("utf-8")
    if any(b in NEEDS_LITERAL for b in value):
        return Literal(value)
    return b'"' + value.replace(b"\\", b"\\\\").replace(b'"', b'\\"') + b'"'


def encode(value):
    """The command pieces of a value: a list of bytes and Literal objects."""
    if value is None:
        return [b"NIL"]
    if isinstance(value, Atom):
        return [value.encode()]
    if isinstance(value, Raw):
        return [value.encode("latin-1")]
    if isinstance(value, Literal):
        return [value]
    if isinstance(value, (list, tuple)):
        parts = [b"("]
        for i, item in enumerate(value):
            if i:
                parts.append(b" ")
            parts.extend(encode(item))
        parts.append(b")")
        return parts
    if isinstance(value, int):
        return [str(value).encode()]
    piece = encode_string(value)
    return [piece]


class Tokenizer:
    """Reads server responses from a socket: one response is a line, extended past each
    literal by the line that follows the literal's bytes."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ACAPError("connection closed")
        self.buffer += data

    def read_line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def read_bytes(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_response(self):
        """The tokens of the next response (nested lists for parentheses)."""
        line = self.read_line()
        pos = 0
        stack = [[]]
        while True:
            while pos < len(line) and line[pos:pos + 1] == b" ":
                pos += 1
            if pos >= len(line):
                break
            c = line[pos:pos + 1]
            if c == b"(":
                stack.append([])
                pos += 1
            elif c == b")":
                if len(stack) < 2:
                    raise ACAPError("unbalanced ) in %r" % line)
                done = stack.pop()
                stack[-1].append(done)
                pos += 1
            elif c == b'"':
                pos += 1
                out = bytearray()
                while True:
                    if pos >= len(line):
                        raise ACAPError("unterminated quoted string in %r" % line)
                    ch = line[pos]
                    pos += 1
                    if ch == 0x22:
                        break
                    if ch == 0x5C:
                        if pos >= len(line) or line[pos] not in (0x22, 0x5C):
                            raise ACAPError("bad escape in %r" % line)
                        ch = line[pos]
                        pos += 1
                    out.append(ch)
                stack[-1].append(bytes(out))
            elif c == b"{":
                end = line.index(b"}", pos)
                count = int(line[pos + 1:end].rstrip(b"+"))
                if end + 1 != len(line):
                    raise ACAPError("literal not at the end of %r" % line)
                stack[-1].append(self.read_bytes(count))
                line, pos = self.read_line(), 0
            else:
                end = pos
                while end < len(line) and line[end:end + 1] not in (b" ", b"(", b")"):
                    end += 1
                word = line[pos:end].decode("latin-1")
                stack[-1].append(None if word.upper() == "NIL" else Atom(word))
                pos = end
        if len(stack) != 1:
            raise ACAPError("unbalanced ( in response")
        return stack[0]


def parse_status(tokens):
    """(status, code list or None, text) of an OK/NO/BAD/BYE response's tokens after the tag."""
    status = tokens[0]
    rest = tokens[1:]
    code = None
    if rest and isinstance(rest[0], list):
        code, rest = rest[0], rest[1:]
    text = rest[0] if rest else None
    return status, code, text


def parse_greeting(tokens):
    """The capability lists of "* ACAP (NAME args...) ..." as {NAME: [args]}."""
    if tokens[:2] != ["*", "ACAP"]:
        raise ACAPError("not an ACAP greeting: %r" % tokens)
    caps = {}
    for item in tokens[2:]:
        if not isinstance(item, list) or not item:
            raise ACAPError("bad capability %r" % item)
        caps[str(item[0]).upper()] = item[1:]
    return caps


class ACAPClient:
    def __init__(self, host, port, timeout=30, sock=None):
        self.sock = sock or socket.create_connection((host, port), timeout)
        self.sock.settimeout(timeout)
        self.tokens = Tokenizer(self.sock)
        self.counter = 0
        self.greeting = parse_greeting(self.tokens.read_response())

    def close(self):
        self.sock.close()

    def next_tag(self):
        self.counter += 1
        return "t%03d" % self.counter

    def send_pieces(self, tag, pieces):
        """Sends command pieces; before a synchronizing literal's bytes waits for the server's
        continuation. None when all went, else the server's tagged refusal tokens."""
        out = b""
        for piece in pieces:
            if isinstance(piece, Literal):
                size = len(piece) if piece.announce is None else piece.announce
                out += b"{%d%s}\r\n" % (size, b"" if piece.sync else b"+")
                if piece.sync:
                    self.sock.sendall(out)
                    out = b""
                    # Responses to earlier commands may come first.
                    tokens = self.tokens.read_response()
                    while tokens[0] not in ("+", tag):
                        tokens = self.tokens.read_response()
                    if tokens[0] != "+":
                        return tokens
                    if piece.announce is not None:
                        raise ACAPError("the server took a literal of %d bytes" % size)
                out += bytes(piece)
            else:
                out += piece
        self.sock.sendall(out + b"\r\n")
        return None

    def command(self, name, *args):
        tag = self.next_tag()
        pieces = [tag.encode(), b" ", name.encode()]
        for arg in args:
            pieces.append(b" ")
            pieces.extend(encode(arg))
        refused = self.send_pieces(tag, pieces)
        return self.collect(tag, refused)

    def collect(self, tag, first=None):
        """Reads responses up to the tagged completion of tag."""
        reply = Reply()
        while True:
            tokens = first if first is not None else self.tokens.read_response()
            first = None
            if not tokens:
                raise ACAPError("empty response")
            if tokens[0] == tag:
                kind = str(tokens[1]).upper()
                if kind == "ENTRY":
                    reply.entries.append((tokens[2], tokens[3:]))
                    continue
                if kind == "MODTIME":
                    reply.modtime = tokens[2]
                    continue
                if kind not in ("OK", "NO", "BAD"):
                    reply.intermediate.append(tokens[1:])
                    continue
                reply.status, reply.code, reply.text = parse_status(tokens[1:])
                return reply
            reply.untagged.append(tokens)

    # Commands.
    def noop(self):
        return self.command("NOOP")

    def logout(self):
        reply = self.command("LOGOUT")
        return reply

    def login(self, user, password):
        return self.command("LOGIN", user, password)

    def authenticate_plain(self, user, password, initial=True):
        secret = b"\0" + user.encode() + b"\0" + password.encode()
        if initial:
            return self.command("AUTHENTICATE", "PLAIN", Literal(secret, sync=False))
        tag = self.next_tag()
        self.sock.sendall(tag.encode() + b' AUTHENTICATE "PLAIN"\r\n')
        tokens = self.tokens.read_response()
        if tokens[0] != "+":
            return self.collect(tag, tokens)
        self.sock.sendall(b"{%d+}\r\n" % len(secret) + secret + b"\r\n")
        return self.collect(tag)

    @staticmethod
    def cram_response(user, password, challenge):
        digest = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
        return user.encode() + b" " + digest.encode()

    def authenticate_cram(self, user, password):
        tag = self.next_tag()
        self.sock.sendall(tag.encode() + b' AUTHENTICATE "CRAM-MD5"\r\n')
        tokens = self.tokens.read_response()
        if tokens[0] != "+":
            return self.collect(tag, tokens)
        self.challenge = tokens[1]
        self.sock.sendall(b"".join(encode(self.cram_response(user, password, tokens[1]))) + b"\r\n")
        return self.collect(tag)

    def search(self, dataset, depth=None, returns=None, criteria=None, modifiers=()):
        args = [dataset]
        if depth is not None:
            args += [Atom("DEPTH"), depth]
        args += list(modifiers)
        if returns is not None:
            args += [Atom("RETURN"), returns]
        if isinstance(criteria, tuple):
            args.extend(criteria)
        elif criteria is not None:
            args.append(Raw(criteria) if isinstance(criteria, str) else criteria)
        return self.command("SEARCH", *args)

    def store(self, *lists):
        return self.command("STORE", *lists)

    def starttls(self):
        return self.command("STARTTLS")
